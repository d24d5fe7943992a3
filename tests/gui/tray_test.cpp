// The tray menu on the offscreen platform: the desktop's tray is faked as
// present, so the menu and the icon are built as they would be for a real one.

#include <QAction>
#include <QComboBox>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

#include "api/api.h"
#include "assets/assets.h"
#include "gui/gui.h"
#include "gui/i18n.h"
#include "gui/subscriptions.h"
#include "gui/tray.h"
#include "gui_main.h"
#include "testutil.h"
#include "utils/log.h"

using namespace gui;
using guitest::spin;
using guitest::waitUntil;

namespace {

// The leading space is part of the mark, so an expected label is simply the remark followed by
// kCheck.
const QString kCheck = QString::fromUtf8(" \u2713");

// Each case checks the entries and the signature made from one state. The signature joins the
// connected flag as 0 or 1, the selection and the sorted remarks with "::", and the remarks among
// themselves with "|": not connected, "B" selected and {C, A, B} listed gives "0::B::A|B|C".
TEST(TrayModel, EntriesAndSignature) {
    // The two characters sort differently in the two encodings. By UTF-16 units the emoji comes
    // first (D83D is below FF21), by UTF-8 bytes it comes last (F0 is above EF). The case that
    // uses them expects it last.
    const QString emoji = QString::fromUtf8("\U0001F600");     // UTF-16 D83D..., UTF-8 F0...
    const QString fullwidthA = QString::fromUtf8("\uFF21");    // UTF-16 FF21,    UTF-8 EF...
    struct Case {
        const char* name;
        TrayState state;
        QStringList labels;
        bool enabled;
        QString sig;
    };
    // A figure is part of the signature, set off by a tab, so a changed figure alone gives a new
    // signature. "A" with "42 ms" reads "A · 42 ms" in the menu and "A\t42 ms" in the signature,
    // and the mark goes after the figure. A selection that isn't listed still counts in the
    // signature but marks nothing.
    const Case cases[] = {
        {"sorted, selection marked", {false, "B", {"C", "A", "B"}}, {"A", "B" + kCheck, "C"}, true, "0::B::A|B|C"},
        {"example", {false, "B", {"A", "B"}}, {"A", "B" + kCheck}, true, "0::B::A|B"},
        {"case differs: two entries, upper first", {false, "", {"b", "B", "a", "A"}}, {"A", "B", "a", "b"}, true,
         "0::::A|B|a|b"},
        {"connected: all disabled", {true, "A", {"B", "A"}}, {"A" + kCheck, "B"}, false, "1::A::A|B"},
        {"map keys are unique", {false, "A", {"A", "A"}}, {"A" + kCheck}, true, "0::A::A"},
        {"selection not listed", {false, "Z", {"A"}}, {"A"}, true, "0::Z::A"},
        {"UTF-8 byte order, not UTF-16", {false, "", {emoji, fullwidthA}}, {fullwidthA, emoji}, true,
         "0::::" + fullwidthA + "|" + emoji},
        {"empty", {}, {}, true, "0::::"},
        {"figures beside their remarks", {false, "B", {"A", "B", "C"}, {{"A", "42 ms"}, {"B", "timeout"}}},
         {"A · 42 ms", "B · timeout" + kCheck, "C"}, true, "0::B::A\t42 ms|B\ttimeout|C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(traySignature(c.state), c.sig);
        auto entries = trayEntries(c.state);
        QStringList labels;
        for (const auto& e : entries) {
            labels << e.label;
            EXPECT_EQ(e.enabled, c.enabled);
            // Figure and mark are only added behind the remark, so the remark must be a prefix of
            // its label.
            EXPECT_TRUE(e.label.startsWith(e.remark));
        }
        EXPECT_EQ(labels, c.labels);
    }
}

// The dashboard as the tray sees it.
struct FakeDashboard {
    // Tests change this directly and then ask for a rebuild; the tray learns of a change when it
    // next calls the state hook.
    TrayState state;
    // Counts calls of the state hook. Comparing it before and after tells how many rebuild passes
    // a number of requests led to.
    int stateReads = 0;
    QStringList shows, selects, quits;
    // Atomic because these hooks are expected on a background thread while the test polls the
    // counts from its own.
    std::atomic<int> connects{0}, disconnects{0};
    // Starts true and is only ever cleared, so a single call on the UI thread is enough to fail
    // the check at the end, whichever action made it.
    std::atomic<bool> actionOffUIThread{true};

    // The hooks capture this, so the dashboard has to outlive the tray. The tests declare it
    // before the tray, which destroys it afterwards.
    TrayHooks hooks() {
        TrayHooks h;
        h.state = [this] {
            ++stateReads;
            return state;
        };
        h.show = [this] { shows << "show"; };
        // Only writes the state and asks for no rebuild. When the mark moves after a choice, the
        // tray requested that rebuild itself.
        h.select = [this](const QString& r) { state.selection = r; };
        auto background = [this] {
            if (QThread::currentThread() == qApp->thread()) actionOffUIThread = false;
        };
        h.connect = [this, background] {
            // The thread is checked before the count goes up: a test that has seen the new count
            // can then rely on the flag.
            background();
            ++connects;
        };
        h.disconnect = [this, background] {
            background();
            ++disconnects;
        };
        h.quit = [this] { quits << "quit"; };
        h.available = [] { return true; };
        return h;
    }
};

// A tray whose menu is built and has had its first rebuild.
std::unique_ptr<Tray> readyTray(TrayHooks hooks) {
    auto t = std::make_unique<Tray>(std::move(hooks));
    t->setupTray();
    // The signature is empty until the first rebuild, and even an empty state yields "0::::", so
    // any text means the rebuild is done. EXPECT is used because ASSERT can't return from a
    // function with a result.
    EXPECT_TRUE(waitUntil([&] { return !t->lastTraySig().isEmpty(); }, 5000));
    return t;
}

// A separator has no text of its own to compare, so it is written as "---" to fix its place in the
// order.
QStringList labelsOf(const QList<QAction*>& actions) {
    QStringList out;
    for (QAction* a : actions) out << (a->isSeparator() ? QString("---") : a->text());
    return out;
}

// Both image helpers convert to ARGB32, so the comparison is between pixels of the same format and
// not between two ways of storing them.
QImage iconImage(const Tray& t) {
    return t.desk()->icon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
}
QImage payloadImage(const char* name) {
    auto res = assets::GetResource(name);
    EXPECT_TRUE(res.has_value());
    return QImage::fromData(QByteArray::fromStdString(res->bytes)).convertToFormat(QImage::Format_ARGB32);
}

TEST(Tray, SetUpAfterTheDelayWithTheFixedEntriesAndTheDisconnectedIcon) {
    // The language is global and the expected texts are English, so the test can't rely on what an
    // earlier one left behind.
    setCurrentLanguage("en");
    FakeDashboard d;
    d.state = {false, "B", {"C", "A&B", "B"}};
    Tray t(d.hooks());
    t.setupTray();
    ASSERT_NE(t.desk(), nullptr);
    // Well inside the 1.2 s delay. The icon object already exists, but there is no menu yet and
    // the state hook hasn't been called.
    spin(900);
    EXPECT_FALSE(t.ready()) << "the menu comes 1.2 s after setup";
    EXPECT_EQ(d.stateReads, 0);
    ASSERT_TRUE(waitUntil([&] { return t.ready(); }, 3000));
    EXPECT_EQ(t.trayMenu()->title(), "Tunvora");
    EXPECT_EQ(t.desk()->contextMenu(), t.trayMenu());
    EXPECT_EQ(labelsOf(t.trayMenu()->actions()),
              (QStringList{"Show", "Select server", "---", "Connect", "Disconnect", "---", "Quit"}));
    EXPECT_EQ(t.traySelectItem()->menu(), t.selectMenu());
    EXPECT_TRUE(t.desk()->isVisible());
    EXPECT_EQ(iconImage(t), payloadImage(kTrayIconDisconnected));

    ASSERT_TRUE(waitUntil([&] { return !t.lastTraySig().isEmpty(); }));
    // The signature keeps the remark as it is, "A&B"; only the menu text doubles the ampersand.
    EXPECT_EQ(t.lastTraySig(), "0::B::A&B|B|C");
    EXPECT_EQ(t.selectMenu()->title(), "Select server");
    // "&&" is how a menu shows a literal "&".
    EXPECT_EQ(labelsOf(t.subscriptionItems()), (QStringList{"A&&B", "B" + kCheck, "C"}));
    // Checked a second time because the rebuild has run since: the entry must open whatever menu
    // selectMenu() returns now.
    EXPECT_EQ(t.traySelectItem()->menu(), t.selectMenu());
}

TEST(Tray, NoSystemTrayMeansNoTray) {
    FakeDashboard d;
    // Only the availability answer is replaced. The state hook still counts, so a rebuild without
    // a tray would show up in stateReads.
    TrayHooks h = d.hooks();
    h.available = [] { return false; };
    Tray t(h);
    t.setupTray();
    t.setTrayConnected(true);
    t.updateTrayMenu();
    // Longer than the 1.2 s setup delay and several 350 ms icon retries, so anything built late
    // would be there by now.
    spin(1600);
    EXPECT_EQ(t.desk(), nullptr);
    EXPECT_FALSE(t.ready());
    EXPECT_EQ(t.trayMenu(), nullptr);
    EXPECT_EQ(d.stateReads, 0);
}

TEST(Tray, ConnectionStateDrivesTheEntriesAndTheActionsReachTheHooks) {
    setCurrentLanguage("en");
    FakeDashboard d;
    d.state = {false, "A", {"A", "B"}};
    auto t = readyTray(d.hooks());
    // The entry that opens the server list stays enabled while connected; only the servers in it
    // are disabled. An ASSERT in here leaves just this lambda, not the test.
    auto check = [&](bool connected) {
        SCOPED_TRACE(connected ? "connected" : "disconnected");
        EXPECT_EQ(t->trayConnectItem()->isEnabled(), !connected);
        EXPECT_EQ(t->trayDisconnectItem()->isEnabled(), connected);
        EXPECT_TRUE(t->traySelectItem()->isEnabled());
        ASSERT_EQ(t->subscriptionItems().size(), 2);
        for (QAction* a : t->subscriptionItems()) EXPECT_EQ(a->isEnabled(), !connected) << a->text().toStdString();
    };
    check(false);

    t->trayConnectItem()->trigger();
    ASSERT_TRUE(waitUntil([&] { return d.connects == 1; }));
    // The fake's connect hook only counts, so the test plays the dashboard's part: it sets the
    // flag, then asks for the rebuild. The "1::" at the start of the signature shows that the
    // rebuild saw the flag.
    d.state.connected = true;
    t->updateTrayMenu();
    ASSERT_TRUE(waitUntil([&] { return t->lastTraySig().startsWith("1::"); }));
    check(true);

    t->trayDisconnectItem()->trigger();
    ASSERT_TRUE(waitUntil([&] { return d.disconnects == 1; }));
    d.state.connected = false;
    t->updateTrayMenu();
    ASSERT_TRUE(waitUntil([&] { return t->lastTraySig().startsWith("0::"); }));
    check(false);
    // Both counts have been waited for by now, so the flag speaks for the connect and the
    // disconnect call.
    EXPECT_TRUE(d.actionOffUIThread) << "connect and disconnect block: they run on a background task";

    // Unlike connect and disconnect, these two are checked without waiting: their hooks must have
    // run by the time trigger() returns.
    t->trayShowItem()->trigger();
    t->trayQuitItem()->trigger();
    EXPECT_EQ(d.shows, QStringList{"show"});
    EXPECT_EQ(d.quits, QStringList{"quit"});
}

TEST(Tray, ChoosingAnEntrySelectsItAndMovesTheMark) {
    setCurrentLanguage("en");
    FakeDashboard d;
    d.state = {false, "A", {"C", "A", "B"}};
    auto t = readyTray(d.hooks());
    ASSERT_EQ(labelsOf(t->subscriptionItems()), (QStringList{"A" + kCheck, "B", "C"}));
    // The index follows the sorted menu, not the state's list: position 2 is "C" although the
    // state names it first.
    t->subscriptionItems().at(2)->trigger();
    EXPECT_EQ(d.state.selection, "C");
    ASSERT_TRUE(waitUntil([&] { return t->lastTraySig() == "0::C::A|B|C"; }));
    EXPECT_EQ(labelsOf(t->subscriptionItems()), (QStringList{"A", "B", "C" + kCheck}));
}

TEST(Tray, ABurstRebuildsOnceAndAnUnchangedSignatureCreatesNoEntries) {
    setCurrentLanguage("en");
    FakeDashboard d;
    d.state = {false, "", {"A"}};
    auto t = readyTray(d.hooks());
    // The baseline is taken after the first rebuild, so the counts below cover only what this test
    // asks for.
    int reads = d.stateReads;

    // A connect flow: several changes, each with its request, 30 ms apart.
    const QStringList steps[] = {{"A", "B"}, {"A", "B", "C"}, {"A", "B", "C", "D"}, {"D"}, {"D", "E"}};
    for (const QStringList& remarks : steps) {
        d.state.remarks = remarks;
        // Five requests spread over about 150 ms. The state changes before each, so entries "D"
        // and "E" at the end mean that the one rebuild read the state after the last change.
        t->updateTrayMenu();
        spin(30);
    }
    ASSERT_TRUE(waitUntil([&] { return d.stateReads > reads; }));
    // Waits on after the first rebuild, because a second one could only be noticed by giving it
    // time to come.
    spin(400);
    EXPECT_EQ(d.stateReads, reads + 1) << "one rebuild for the burst";
    EXPECT_EQ(labelsOf(t->subscriptionItems()), (QStringList{"D", "E"}));

    // Requests from other threads fold the same way; nothing changed, so nothing is rebuilt.
    QPointer<QMenu> before = t->selectMenu();
    QList<QAction*> entries = t->subscriptionItems();
    std::thread other([&] {
        for (int i = 0; i < 3; ++i) t->updateTrayMenu();
    });
    // Joining holds up this thread until all three requests are in, so its event loop can't serve
    // one of them in between.
    other.join();
    ASSERT_TRUE(waitUntil([&] { return d.stateReads == reads + 2; }));
    spin(300);
    EXPECT_EQ(d.stateReads, reads + 2);
    // The QPointer turns null when its menu is deleted, so a new menu that happens to get the old
    // address isn't taken for the old one.
    EXPECT_EQ(t->selectMenu(), before.data());
    // Compares pointers: the same QAction objects must still be there, not just equal texts.
    EXPECT_EQ(t->subscriptionItems(), entries);
}

TEST(Tray, LanguageSwitchRelabelsTheFixedEntries) {
    setCurrentLanguage("en");
    FakeDashboard d;
    d.state = {false, "A", {"A"}};
    auto t = readyTray(d.hooks());
    QList<QAction*> entries = t->subscriptionItems();
    int reads = d.stateReads;

    setCurrentLanguage("de");
    // The fixed entries are relabelled within this call; the checks follow without running the
    // event loop.
    t->refreshTrayLanguage();
    EXPECT_EQ(labelsOf(t->trayMenu()->actions()),
              (QStringList{Tr("tray.show", "de"), Tr("tray.select", "de"), "---", Tr("tray.connect", "de"),
                           Tr("tray.disconnect", "de"), "---", Tr("tray.quit", "de")}));
    // One literal text, since the checks around it take their expected values from Tr and would
    // hold whatever it returned.
    EXPECT_EQ(t->trayShowItem()->text(), "Anzeigen");
    EXPECT_EQ(t->selectMenu()->title(), Tr("tray.select", "de"));
    // The signature holds no language: the rebuild it asks for stops early.
    ASSERT_TRUE(waitUntil([&] { return d.stateReads > reads; }));
    EXPECT_EQ(t->subscriptionItems(), entries);
    setCurrentLanguage("en");
}

TEST(Tray, IconFollowsTheLatestRequestFromAnyThread) {
    FakeDashboard d;
    auto t = std::make_unique<Tray>(d.hooks());
    t->setupTray();
    // Asked for before the tray is ready: retried every 350 ms. The older
    // request's retries come due after the newer one's and must not undo it.
    t->setTrayConnected(false);
    // The times show the conflict: the first request is due about 1050 and 1400 ms after setup,
    // this one at about 1350. With the tray ready near 1200, the older request comes up last and
    // would bring back the disconnected icon.
    spin(1000);
    t->setTrayConnected(true);
    ASSERT_TRUE(waitUntil([&] { return t->ready(); }, 3000));
    EXPECT_EQ(iconImage(*t), payloadImage(kTrayIconDisconnected)) << "the tray starts disconnected";
    ASSERT_TRUE(waitUntil([&] { return iconImage(*t) == payloadImage(kTrayIconConnected); }, 1000));
    // Long enough for the older request's next retry to come due and be ignored.
    spin(500);
    EXPECT_EQ(iconImage(*t), payloadImage(kTrayIconConnected));

    // Both requests come from one foreign thread, so their order is fixed and the second must win.
    std::thread([&] {
        t->setTrayConnected(true);
        t->setTrayConnected(false);
    }).join();
    ASSERT_TRUE(waitUntil([&] { return iconImage(*t) == payloadImage(kTrayIconDisconnected); }));
    spin(400);
    EXPECT_EQ(iconImage(*t), payloadImage(kTrayIconDisconnected));
}

TEST(Tray, MissingIconIsLoggedAndTheOldOneStays) {
    FakeDashboard d;
    TrayHooks h = d.hooks();
    // The return type is spelled out because the branches return different types. Only the
    // connected icon fails, so the disconnected one still loads during setup.
    h.resource = [](std::string_view name) -> utils::Result<assets::Resource> {
        if (name == kTrayIconConnected) return std::unexpected(utils::Error("asset not found: img/trayConnected.png"));
        return assets::GetResource(name);
    };
    auto t = readyTray(h);
    testutil::TempDir dir;
    std::FILE* log = std::fopen(dir.file("log").c_str(), "w+");
    utils::log::setFile(log);
    t->setTrayConnected(true);
    bool after = false;
    // The marker is queued behind the icon request; once it has run, the failed load has been
    // handled and logged.
    postTo(qApp, [&] { after = true; });
    ASSERT_TRUE(waitUntil([&] { return after; }));
    // The log lets go of the file before it is closed, and closing flushes it before the text is
    // read back.
    utils::log::setFile(nullptr);
    std::fclose(log);
    std::string text = testutil::ReadFile(dir.file("log"));
    EXPECT_NE(text.find("tray icon load failed: asset not found: img/trayConnected.png\n"), std::string::npos) << text;
    EXPECT_EQ(iconImage(*t), payloadImage(kTrayIconDisconnected));
}

// The program's hooks read the dashboard and select on it.
TEST(TrayHooks, ReadAndSelectOnTheDashboard) {
    setCurrentLanguage("en");
    auto g = CommonGUI::New();
    g->prepare();
    api::InboundsResponse reply;
    reply.Success = true;
    // The remark "skipped" gets an empty Config and isn't offered, which leaves three of the four
    // in the selector.
    for (const char* remark : {"b", "B", "a", "skipped"})
        reply.Data.Inbounds.push_back({.Remark = remark, .Config = std::string(remark) == "skipped" ? "" : "vless://x"});
    g->applyInitialSubscriptions(prepareChoices(reply));
    QComboBox* sel = g->dashboard().configSelector();
    ASSERT_TRUE(waitUntil([&] { return sel->count() == 3; }));
    TrayHooks h = trayHooks(*g);

    TrayState s = h.state();
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.selection, "b");
    // Byte order puts upper case first: B (42), a (61), b (62) in hexadecimal.
    EXPECT_EQ(sortedRemarks(s.remarks), (QStringList{"B", "a", "b"}));

    h.select("B");
    // The selector holds both "b" and "B" with "b" selected, so a search that ignored case could
    // stop at the wrong one.
    EXPECT_EQ(sel->currentText(), "B") << "the exact remark, not one that differs in case";
    h.select("not offered");
    EXPECT_EQ(sel->currentText(), "B");
    // The flag is set by hand, with no engine connection behind it, and is put back before
    // Cleanup().
    g->state().connected = true;
    EXPECT_EQ(traySignature(h.state()), "1::B::B|a|b");
    g->state().connected = false;
    g->Cleanup();
}

}  // namespace

namespace {

// Each label picks exactly its own subscription, and no remark can reorder
// the text it is shown in.
TEST(Subscriptions, LabelsPickTheirOwnSubscription) {
    std::vector<api::InboundItem> items{
        {.Remark = "DE", .Config = "vless://first"},
        {.Remark = "NL", .Config = ""},
        {.Remark = "DE", .Config = "vless://second"},
        {.Remark = "DE (2)", .Config = "vless://third"},
        {.Remark = "\u202Egpj.exe.ynamreG", .Config = "vless://fourth"},
    };
    // The item without a Config is dropped. The second "DE" becomes "DE (2)", so the remark that
    // really reads "DE (2)" has to move on to "DE (2) (2)". The last one loses its leading
    // right-to-left override and then shows its letters in their stored order.
    auto choices = subscriptionChoices(items);
    QStringList labels;
    for (const auto& [label, item] : choices) labels << label;
    EXPECT_EQ(labels, (QStringList{"DE", "DE (2)", "DE (2) (2)", "gpj.exe.ynamreG"}));
    // Labels alone would not reveal two swapped items, so each one is also matched to its
    // configuration.
    EXPECT_EQ(choices[0].second.Config, "vless://first");
    EXPECT_EQ(choices[1].second.Config, "vless://second");
    EXPECT_EQ(choices[2].second.Config, "vless://third");
    EXPECT_EQ(withoutBidiControls(QString::fromUtf8("a\u2066b\u2069\u200Fc\u061C")), "abc");
}

}  // namespace
