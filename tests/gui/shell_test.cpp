/*
 * Exercises the frame around the screens: window size and placement, the fade between screens,
 * language switching, closing with and without a tray, and the helpers for delayed and posted
 * calls. Most of the window tests start from newShell, which stores a language, builds the GUI and
 * shows it. Work moves through the Qt event loop, so the tests run it with spin or waitUntil
 * before they look at a result, and hold it still where the order of events is the point.
 * Preferences, current language and log file are shared by the whole process, and each test sets
 * those it depends on.
 */
#include <QActionGroup>
#include <QApplication>
#include <QLabel>
#include <QLockFile>
#include <QTimer>
#include <QMenu>
#include <QSettings>
#include <QTest>
#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

#include "gui/gui.h"
#include "gui_main.h"
#include "testutil.h"
#include "utils/log.h"

using namespace gui;
using guitest::spin;
using guitest::waitUntil;

namespace {

// The offscreen desktop has no tray; the shell is told whether it has one.
std::unique_ptr<CommonGUI> newShell(const QString& storedLanguage, bool tray = true) {
    setPreference("ui.language", storedLanguage);
    // Resets the language left by an earlier test, so that what a test finds after prepare() comes
    // from the stored preference.
    setCurrentLanguage("en");
    auto g = CommonGUI::New();
    // Set before prepare(), so that the answer is in place when the shell is built.
    g->setTrayAvailable([tray] { return tray; });
    g->prepare();
    g->showWindow();
    return g;
}

TEST(Shell, StoredLanguageIsReadExactly) {
    // Only an exact code is accepted: "FA" in capitals, the unknown "es" and an empty value all
    // fall back to "fa". newShell has just set "en", so "fa" cannot be a leftover.
    for (const auto& [stored, want] : std::vector<std::pair<QString, Language>>{
             {"FA", "fa"}, {"es", "fa"}, {"", "fa"}, {"de", "de"}, {"zh", "zh"}}) {
        auto g = newShell(stored);
        EXPECT_EQ(currentLanguage(), want) << stored.toStdString();
        EXPECT_EQ(preference("ui.language").toString(), stored) << "the preference is not rewritten";
    }
}

TEST(Shell, WindowIsFixedAndTitled) {
    auto g = newShell("en");
    EXPECT_EQ(g->window()->windowTitle(), "Tunvora");
    EXPECT_EQ(g->window()->size(), QSize(300, 600));
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    EXPECT_EQ(g->window()->minimumSize(), g->window()->maximumSize());
    EXPECT_TRUE(g->loginScreen()->isVisible());
    EXPECT_FALSE(g->mainScreen()->isVisible());
    EXPECT_FALSE(g->registerScreen()->isVisible());
    EXPECT_FALSE(g->overlay()->isVisible());
}

// A width change keeps the edge on the column's side and then the window on
// the available area (here 0..799 × 0..599).
TEST(Shell, ResizedWindowFrame) {
    const QRect area(0, 0, 800, 600);
    struct Case {
        QRect frame;
        int width;
        bool growLeft;
        QRect want;
        const char* what;
    } cases[] = {
        {{100, 0, 300, 600}, 612, false, {100, 0, 612, 600}, "room on the right: grows there"},
        {{250, 0, 300, 600}, 612, true, {0, 0, 612, 600}, "no room on the left: shifted just enough"},
        {{400, 0, 300, 600}, 612, true, {88, 0, 612, 600}, "room on the left: the right edge stays"},
        {{450, 0, 300, 600}, 612, false, {188, 0, 612, 600}, "no room on the right: shifted just enough"},
        {{88, 0, 612, 600}, 300, true, {400, 0, 300, 600}, "closing in RTL: the right edge stays"},
        {{188, 0, 612, 600}, 300, false, {188, 0, 300, 600}, "closing: the left edge stays"},
        {{-50, 0, 300, 600}, 300, false, {0, 0, 300, 600}, "already past the edge: brought in"},
        {{0, 0, 300, 600}, 1000, true, {0, 0, 1000, 600}, "wider than the screen: its left edge in view"},
    };
    // Two rows traced: a frame at 250 has its right edge at 550, and growing left to 612 gives 550
    // - 612 = -62, which is shifted to 0. A frame at 450 growing right would end at 1062, so it
    // moves to 800 - 612 = 188.
    for (const Case& c : cases) {
        EXPECT_EQ(resizedWindowFrame(c.frame, QSize(c.width, c.frame.height()), c.growLeft, area), c.want) << c.what;
    }
    // A null area turns the shifting off, so the frame may end at 1312 without being moved.
    EXPECT_EQ(resizedWindowFrame({700, 0, 300, 600}, {612, 600}, false, QRect()), QRect(700, 0, 612, 600))
        << "no screen known: no shifting";
}

TEST(Shell, FadePeaksAt200AndSwitchesAtTheDarkestPoint) {
    auto g = newShell("en");
    QWidget* login = g->loginScreen();
    QWidget* signup = g->registerScreen();
    int alphaAtSwitch = -1;
    // Watches the signup screen for its Show event and records the veil's opacity at that very
    // moment. Returning false passes the event on, so the screen is shown as usual.
    struct ShowSpy : QObject {
        std::function<void()> onShow;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Show) onShow();
            return false;
        }
    } spy;
    spy.onShow = [&] { alphaAtSwitch = g->overlay()->fill().alpha(); };
    signup->installEventFilter(&spy);

    QElapsedTimer t;
    t.start();
    g->fadeTo(signup, login);
    g->fadeTo(g->mainScreen(), login);  // within 440 ms: ignored
    int peak = 0;
    std::vector<int> seen;
    // The condition doubles as the sampler: each poll records the current opacity, so the peak and
    // the order of the values come from what was seen on the way.
    ASSERT_TRUE(waitUntil([&] {
        int a = g->overlay()->fill().alpha();
        peak = std::max(peak, a);
        seen.push_back(a);
        return !g->animating();
    }, 3000));
    // The fade lasts 440 ms; the lower limit leaves some room for timer inaccuracy.
    EXPECT_GE(t.elapsed(), 400);
    EXPECT_EQ(peak, 200);
    EXPECT_EQ(alphaAtSwitch, 200);
    // Only the samples before the first 200 are compared, because the veil gets lighter again
    // after its peak.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.begin() + long(std::find(seen.begin(), seen.end(), 200) - seen.begin())))
        << "the veil darkens steadily up to its peak";
    EXPECT_TRUE(signup->isVisible());
    EXPECT_FALSE(login->isVisible());
    EXPECT_FALSE(g->mainScreen()->isVisible()) << "the second switch was ignored";
    EXPECT_FALSE(g->overlay()->isVisible());
    EXPECT_EQ(g->overlay()->fill().alpha(), 0);

    // Once the fade has ended, the next one runs.
    g->fadeTo(login, signup);
    ASSERT_TRUE(waitUntil([&] { return !g->animating(); }, 3000));
    EXPECT_TRUE(login->isVisible());
}

TEST(Shell, DebouncerRunsOnceAfterTheBurst) {
    Debouncer d;
    int runs = 0;
    QElapsedTimer sinceLast;
    qint64 ranAfter = -1;
    for (int i = 0; i < 5; ++i) {
        // The pauses of 50 ms are shorter than the delay of 200 ms, so each call must put off the
        // one before. If the delay counted from the first call, the action would run at about the
        // time of the last one and ranAfter would be near 0.
        d.Do(std::chrono::milliseconds(200), [&] {
            ++runs;
            ranAfter = sinceLast.elapsed();
        });
        sinceLast.start();
        if (i < 4) spin(50);
    }
    ASSERT_TRUE(waitUntil([&] { return runs > 0; }, 2000));
    // Longer than the delay, so a second run still pending would happen here and be counted.
    spin(300);
    EXPECT_EQ(runs, 1);
    // Allows for a timer that fires a few milliseconds early; the upper limit is wide for slow
    // machines.
    EXPECT_GE(ranAfter, 190);
    EXPECT_LT(ranAfter, 600);
}

TEST(Shell, DebouncerFromAnotherThread) {
    Debouncer d;
    std::atomic<int> runs{0};
    // The thread has ended before the delay is over, so the action cannot depend on an event loop
    // in the thread that asked for it.
    std::thread([&] {
        for (int i = 0; i < 3; ++i) d.Do(std::chrono::milliseconds(50), [&] { ++runs; });
    }).join();
    ASSERT_TRUE(waitUntil([&] { return runs == 1; }, 2000));
    spin(150);
    EXPECT_EQ(runs, 1);
}

TEST(Shell, OneFontResourcePerKeyAcrossThreads) {
    FontRef a, b;
    // Both threads may find the cache empty at the same time; they must still end up with one
    // shared resource and not load the face twice.
    std::thread t1([&] { a = getStaticResource("IRANYEKAN-MEDIUM"); });
    std::thread t2([&] { b = getStaticResource("IRANYEKAN-MEDIUM"); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(getStaticResource("IRANYEKAN-MEDIUM"), a);
    EXPECT_EQ(a->weight, QFont::Medium);
    EXPECT_FALSE(getStaticResource("NO-SUCH-FACE"));
    ASSERT_TRUE(themeFont());
    EXPECT_EQ(themeFont(), getStaticResource("IRANYEKAN")) << "the theme's face is the cache's";
}

TEST(Shell, CloseHidesAndTheProgramRunsOn) {
    auto g = newShell("en");
    bool lastClosed = false;
    QObject::connect(qApp, &QGuiApplication::lastWindowClosed, [&] { lastClosed = true; });
    ASSERT_TRUE(g->window()->isVisible());
    // close() returns false because the window refuses the close event and hides itself instead.
    EXPECT_FALSE(g->window()->close());
    EXPECT_FALSE(g->window()->isVisible());
    bool ran = false;
    // A posted call that still runs shows that the event loop is alive, and gives a
    // lastWindowClosed signal time to arrive before it is checked.
    postTo(qApp, [&] { ran = true; });
    ASSERT_TRUE(waitUntil([&] { return ran; }));
    EXPECT_FALSE(lastClosed);
    g->showWindow();
    EXPECT_TRUE(g->window()->isVisible());
    EXPECT_TRUE(g->loginScreen()->isVisible()) << "shown again unchanged";
}

TEST(Shell, WithoutATrayClosingTheWindowEndsTheProgram) {
    auto g = newShell("en", false);
    // Delayed until the loop runs: an exit requested before exec() has no effect on it.
    QTimer::singleShot(0, [&] { g->window()->close(); });
    QTimer failsafe;
    failsafe.setSingleShot(true);
    // If closing the window does not end the loop, this does after 15 seconds, and the exit code 7
    // makes the check fail instead of letting the test hang.
    QObject::connect(&failsafe, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    failsafe.start(15000);
    ASSERT_EQ(QCoreApplication::exec(), 0) << "the event loop ends";
    EXPECT_TRUE(g->quitting());
    EXPECT_FALSE(g->window()->isVisible());
    EXPECT_TRUE(g->Cleanup());
}

TEST(Shell, PreferencesAreWrittenWithoutTheUIThreadWaiting) {
    auto g = newShell("en");
    // Empties the queue of pending writes first, so that the writer does not hold the lock when
    // the test tries to take it.
    ASSERT_TRUE(flushPreferences(std::chrono::seconds(10)));
    // Another holder of the store's lock: a write on the UI thread would wait for it for ever.
    QLockFile held(preferences()->fileName() + ".lock");
    ASSERT_TRUE(held.tryLock(0));
    // Has to return although the lock is taken, which is possible only if the write does not
    // happen on this thread.
    g->setLanguage("de");
    EXPECT_EQ(preference("ui.language").toString(), "de") << "read back before it is written";
    EXPECT_EQ(g->login().loginLbl()->text(), "Anmelden");
    // Released before the flush, since the pending write cannot finish while the lock is held.
    held.unlock();
    ASSERT_TRUE(flushPreferences(std::chrono::seconds(10)));
    // Reads the settings store itself, whereas preference() above also answers with values not yet
    // written.
    EXPECT_EQ(preferences()->value("ui.language").toString(), "de");
}

TEST(Shell, AFadeOutlivedByItsControllerDoesNothing) {
    auto g = newShell("en");
    g->fadeTo(g->registerScreen(), g->loginScreen());
    g.reset();
    // Longer than the 440 ms of a fade, so a step still scheduled for the destroyed controller
    // would run during this pause.
    spin(600);
    g = newShell("en");
    EXPECT_TRUE(g->loginScreen()->isVisible());
}

TEST(Shell, UIPanicIsLoggedAndTheLoopCarriesOn) {
    testutil::TempDir dir;
    std::FILE* log = std::fopen(dir.file("log").c_str(), "w+");
    utils::log::setFile(log);
    bool after = false;
    postTo(qApp, [] { throw std::runtime_error("boom"); });
    // Calls posted to one receiver run in the order they were posted, so once this one has run,
    // the throwing one has had its turn.
    postTo(qApp, [&] { after = true; });
    ASSERT_TRUE(waitUntil([&] { return after; }));
    utils::log::setFile(nullptr);
    std::fclose(log);
    std::string text = testutil::ReadFile(dir.file("log"));
    EXPECT_NE(text.find("[ui panic] boom\n"), std::string::npos) << text;
}

// A result posted from a background task to a receiver that is gone before
// its turn is dropped; one for a receiver that lives runs.
TEST(Shell, APostedCallGoesOnlyToAReceiverThatStillExists) {
    // On the heap, so that the test decides when it is destroyed: after the call was posted, but
    // before the event loop can deliver it.
    auto* gone = new QObject;
    QObject kept;
    std::atomic<int> posted = 0;
    bool toGone = false, toKept = false;
    Go([&] {
        postTo(gone, [&] { toGone = true; });
        postTo(&kept, [&] { toKept = true; });
        ++posted;
    });
    // Without running the event loop, so that nothing is delivered yet.
    while (posted != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    delete gone;
    // The call for the live receiver was posted second. Once it has run, the first would have been
    // delivered too if it had not been dropped.
    ASSERT_TRUE(waitUntil([&] { return toKept; }));
    EXPECT_FALSE(toGone);
}

TEST(Shell, LanguageSwitchRebuildsAndKeepsTheVisibleScreen) {
    // Starts in "fa", the language of the last row, so each row is a real change and the first
    // cannot pass by doing nothing.
    auto g = newShell("fa");
    struct Case {
        Language lang;
        QString title;
        QString buttonName;
    } cases[] = {
        {"de", "Anmelden", "Sprache"},     {"ar", "تسجيل الدخول", "اللغة"}, {"zh", "登录", "语言"},
        {"ru", "Вход", "Язык"},            {"en", "Sign in", "Language"},   {"fa", "ورود به سیستم", "زبان"},
    };
    for (const auto& c : cases) {
        g->setLanguage(c.lang);
        ASSERT_TRUE(g->login().loginLbl());
        EXPECT_EQ(g->login().loginLbl()->text(), c.title) << c.lang;
        EXPECT_EQ(g->login().languageBtn()->accessibleName(), c.buttonName);
        EXPECT_TRUE(g->loginScreen()->isVisible());
        EXPECT_EQ(preference("ui.language").toString(), QString::fromStdString(c.lang));
    }

    // The same language again rebuilds nothing.
    QPointer<QLabel> before = g->login().loginLbl();
    g->setLanguage("fa");
    EXPECT_EQ(g->login().loginLbl(), before);

    // The signup screen stays the visible one.
    g->fadeTo(g->registerScreen(), g->loginScreen());
    ASSERT_TRUE(waitUntil([&] { return !g->animating(); }, 3000));
    g->setLanguage("en");
    spin(20);
    EXPECT_TRUE(g->registerScreen()->isVisible());
    EXPECT_FALSE(g->loginScreen()->isVisible());
}

TEST(Shell, TheLanguageMenuStaysInsideTheWindow) {
    const QRect window(100, 50, 300, 600);
    const QSize menu(120, 180);
    struct {
        QRect button;
        bool rtl;
        QPoint want;
    } cases[] = {
        {{110, 60, 32, 32}, false, {110, 92}},  // left to right: under the button
        {{358, 60, 32, 32}, true, {270, 92}},   // right to left: right edges together
        {{358, 60, 32, 32}, false, {280, 92}},  // would pass the right edge
        {{110, 60, 32, 32}, true, {100, 92}},   // would pass the left edge
    };
    // The menu opens at the button's lower edge, 60 + 32 = 92. In the second row x is 358 + 32 -
    // 120 = 270; in the third the menu would end at 478, past the window's edge at 400, so it
    // moves to 400 - 120 = 280.
    for (const auto& c : cases) EXPECT_EQ(languageMenuPosition(c.button, menu, window, c.rtl), c.want);
}

TEST(Shell, LanguageMenuListsSixWithTheCurrentChecked) {
    auto g = newShell("de");
    CustomIconButton* btn = g->login().languageBtn();
    ASSERT_TRUE(waitUntil([&] { return btn->isVisible(); }));
    btn->Tapped();
    QMenu* menu = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        // The menu is created as a child of the button by the tap, so it is looked up again until
        // it exists and is visible.
        menu = btn->findChild<QMenu*>();
        return menu && menu->isVisible();
    }));
    QStringList labels, checked;
    for (QAction* a : menu->actions()) {
        labels << a->text();
        if (a->isChecked()) checked << a->text();
    }
    EXPECT_EQ(labels, (QStringList{"فارسی", "العربية", "English", "Deutsch", "Русский", "中文"}));
    EXPECT_EQ(checked, QStringList{"Deutsch"});
    EXPECT_TRUE(menu->actions().at(0)->actionGroup() && menu->actions().at(0)->actionGroup()->isExclusive());
    EXPECT_EQ(menu->pos(), btn->mapToGlobal(QPoint(0, btn->height())));
    menu->actions().at(2)->trigger();
    EXPECT_EQ(currentLanguage(), "en");
    menu->close();
    // The switch rebuilds the form that owns the button and its menu, so neither pointer is used
    // after this pause; the title is read through g, which gives the new label.
    spin(20);
    EXPECT_EQ(g->login().loginLbl()->text(), "Sign in");
}

}  // namespace
