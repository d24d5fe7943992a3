// The dashboard wired to the real engine: tunvora-core as the client core,
// v2ray as the server, a loopback account backend and a keyring on a private
// bus (the login test's environment).

#include <QClipboard>
#include <QApplication>
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <set>
#include <gtest/gtest.h>

#include "engine/killswitch.h"
#include "engine/manager.h"
#include "gui/gui.h"
#include "gui/latency.h"
#include "gui/subscriptions.h"
#include "gui/tray.h"
#include "gui_main.h"
#include "httpserver.h"
#include "quiet_effects.h"
#include "slowrelay.h"
#include "session/session.h"
#include "testutil.h"
#include "utils/process.h"
#include "utils/strings.h"
#include "v2ray.h"

using namespace gui;
using namespace std::chrono_literals;
using guitest::spin;
using guitest::waitUntil;

namespace {


// Drives the real window as a user would and checks what it shows, with local servers standing in
// for the network. One World holds those servers, the environment and the subscription list;
// theWorld() shares it between tests, so a test that alters the list or the files puts them back.
// Each Dash builds a new client on it, signs in and waits for the first latency test to end. The
// interface changes in posted steps, so tests wait with waitUntil() or spin() before they read a
// widget. Message boxes are found among the visible top-level windows, and the core by the folder
// it was started from.
QMessageBox* openDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    return nullptr;
}

// Works through the list of top-level widgets as it was at the start, so a box that opens in
// response to a close is not closed by the same call.
void closeDialogs() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) box->close();
}

// The first process found under the path, or -1 when there is none. Check the result before
// signalling it: kill() with -1 addresses every process the user may signal.
int corePid(const std::string& prefix) {
    auto pids = testutil::ProcessesUnder(prefix);
    return pids.empty() ? -1 : pids.front();
}

// The world a signed-in user meets: a backend listing subscriptions whose
// links point at a local v2ray, a page to fetch, and the core on PATH.
struct World {
    // Declared first and so destroyed last: the servers and the environment settings below go
    // before the folder they refer to.
    testutil::TempDir dir;
    // Optional because their values depend on the folder and can only be set in the constructor's
    // body.
    std::optional<testutil::ScopedEnv> path, cache, tmp;
    testutil::V2RayOptions vo;
    std::unique_ptr<testutil::V2RayServer> v2;
    testutil::HttpServer web, backend, probe;
    // The reply to the next subscription request. The backend's handler reads it while a test may
    // be replacing it, so both sides hold mu.
    std::string inboundsBody;
    std::mutex mu;

    World() {
        std::filesystem::create_directories(dir.file("bin"));
        std::filesystem::create_directories(dir.file("tmp"));
        // The core is started through this link, whose folder is also what corePid() searches, so
        // cores started elsewhere on the machine are not mistaken for this one.
        std::filesystem::create_symlink(std::string(TUNVORA_CORE_EXE), dir.file("bin/sing-box"));
        // The private folder comes first, so a program placed there wins over the system's. The
        // kill switch test relies on this for its pkexec.
        path.emplace("PATH", dir.file("bin") + ":/usr/bin:/bin");
        cache.emplace("XDG_CACHE_HOME", dir.file("cache"));
        tmp.emplace("TMPDIR", dir.file("tmp"));
        v2 = std::make_unique<testutil::V2RayServer>(vo);
        web.server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
            // 512 KiB, the byte count that the connection test later expects curl to report.
            res.set_content(std::string(512 * 1024, 'x'), "text/plain");
        });
        web.start();
        probe.server.Get("/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        probe.start();
        // Needs the v2ray server, since link() asks for its port, and comes before the backend
        // starts, so no request finds an empty body. DE-1 has 10 GiB with 5 GiB used, hence "5.00
        // GiB" in its badge.
        setInbounds({{"DE-1", link(), 10LL << 30, 5LL << 30, "30"}, {"Broken", "vless://not a link", 0, 0, "unlimited"}});
        // Accepts whatever name and password are posted and gives back the same token, so the
        // tests do not depend on credentials.
        backend.server.Post("/api/v1/user/login", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"success":true,"message":"","data":{"username":"alice","token":"tok"}})", "application/json");
        });
        backend.server.Get("/api/v1/inbounds", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mu);
            res.set_content(inboundsBody, "application/json");
        });
        backend.start();
    }

    // Port 0 stands for the v2ray server's own port. Another port keeps the same user id, so the
    // link also works through a relay in front of that server.
    std::string link(int port = 0) const {
        return utils::sprintf("vless://%s@127.0.0.1:%d?type=tcp&security=none#DE-1", vo.uuid.c_str(),
                              port ? port : v2->port());
    }

    struct Item {
        std::string remark, config;
        long long total, usage;
        std::string expire;
    };
    // Replaces the whole list; a client notices at its next request. The strings go into the JSON
    // unescaped, so a remark or link must not contain a quote or a backslash.
    void setInbounds(const std::vector<Item>& items) {
        std::string body = R"({"success":true,"message":"","data":{"inbounds":[)";
        for (size_t i = 0; i < items.size(); ++i) {
            const Item& it = items[i];
            body += utils::sprintf(R"(%s{"remark":"%s","config":"%s","totalTraffic":%lld,"trafficUsage":%lld,"expireDate":"%s"})",
                                   i ? "," : "", it.remark.c_str(), it.config.c_str(), it.total, it.usage, it.expire.c_str());
        }
        body += "]}}";
        // Held only for the swap, as the body is built in a local string first.
        std::lock_guard lock(mu);
        inboundsBody = body;
    }
};

// One signed-in client on the shared world. The constructor returns once the dashboard is visible,
// the list is filled and no latency test is running, so tests may read state straight away. With
// choices a test states how many entries it expects in the selector.
struct Dash {
    World& world;
    std::unique_ptr<CommonGUI> g;
    Dash(World& w, const Language& lang, engine::Effects fx = testutil::QuietEffects(), int choices = 2,
         std::string probe = {})
        : world(w) {
        (void)session::DeleteToken();
        // Preferences outlast a single client, so the language and the app list are set anew each
        // time. The test of the mode button needs the list to be empty.
        setPreference("ui.language", QString::fromStdString(lang));
        setPreference("appvpn.apps", QVariant());
        g = CommonGUI::New();
        // Engine, backend and probe address are all put in place before prepare() and the sign-in,
        // so the first requests already go to the local servers.
        g->setEngine(std::make_unique<engine::Manager>(std::move(fx)));
        g->setBackend(api::Client{.URL = w.backend.url()});
        g->setLatencyProbe(probe.empty() ? w.probe.url() + "/generate_204" : probe);
        g->prepare();
        g->showWindow();
        // Sign in as a user would.
        g->login().usernameEntry()->setText("alice");
        g->login().passwordEntry()->setText("password1");
        g->login().doLogin();
        // Expectations and not assertions, because gtest's ASSERT macros return from the function
        // and cannot be used in a constructor. A failed wait is reported and the test goes on.
        EXPECT_TRUE(waitUntil([&] { return g->mainScreen()->isVisible() && !g->animating(); }));
        EXPECT_TRUE(waitUntil([&] { return m().configSelector()->count() == choices; }));
        // The login's latency test has its own core: done before a test looks for the client's.
        EXPECT_TRUE(waitUntil([&] { return !st().latencyRunning; }, 20000));
    }
    ~Dash() {
        // The message boxes go while the client they belong to still exists.
        closeDialogs();
        g.reset();
    }
    DashboardScreen& m() { return g->dashboard(); }
    DashboardState& st() { return g->state(); }
    // Connects with the ring button; the running core's pid, or -1.
    int connectAndFindCore() {
        m().ringBtn()->press();
        // Compares with the English text, so this helper is for clients in that language.
        if (!waitUntil([&] { return status() == "Status: Connected"; }, 20000)) return -1;
        return corePid(world.dir.file("bin"));
    }
    QString status() { return m().labelStatus()->text(); }
    QColor statusColor() { return m().labelStatus()->palette().color(QPalette::WindowText); }
    // The position inside the window, which shows the layout. globalX() gives the position on the
    // screen, which also changes when the window moves.
    int x(QWidget* w) { return w->mapTo(g->window(), QPoint(0, 0)).x(); }
    int globalX(QWidget* w) { return w->mapToGlobal(QPoint(0, 0)).x(); }
};

World* world = nullptr;

class WorldEnv : public ::testing::Environment {
public:
    // The world ends here, after the last test, and not during static destruction. Clearing the
    // pointer means a later theWorld() would build a new one.
    void TearDown() override {
        delete world;
        world = nullptr;
    }
};
// Runs during static initialisation, before the tests start. gtest takes ownership of the
// environment object, so it is not deleted here.
[[maybe_unused]] auto* const worldEnv = ::testing::AddGlobalTestEnvironment(new WorldEnv);

// Made at the first call, so a run of only the tests that do not need it, such as the badge rules,
// starts no servers.
World& theWorld() {
    if (!world) world = new World;
    return *world;
}

// Turns raw account data into badge texts. Days below zero and text that is no number read as "0
// days" and count as ended; a total of 0 means unlimited traffic; usage above the total reads as
// 0.00 GiB.
TEST(Subscriptions, BadgeRules) {
    setCurrentLanguage("en");
    struct Case {
        std::string expire;
        long long total, usage;
        QString time, traffic;
        // Kept apart from the texts because they can disagree: 5 bytes with 4 used prints "0.00
        // GiB", yet one byte is left and the flag stays false.
        bool timeEnded = false, trafficEnded = false;
    } cases[] = {
        {"30", 10LL << 30, 5LL << 30, "30 days", "5.00 GiB"},
        {"30 days left", 0, 5, "30 days", "Unlimited"},
        {"-3", 1LL << 30, 2LL << 30, "0 days", "0.00 GiB", true, true},
        {"abc", 1, 0, "0 days", "0.00 GiB", true},
        {"", 1, 0, "0 days", "0.00 GiB", true},
        {"0", 5, 5, "0 days", "0.00 GiB", true, true},
        {"1", 5, 4, "1 day", "0.00 GiB"},  // one byte left is not the end
        {"Unlimited", 1, 0, "Unlimited", "0.00 GiB"},
        {"  نامحدود ", 1, 0, "Unlimited", "0.00 GiB"},
    };
    for (const auto& c : cases) {
        api::InboundItem item;
        item.ExpireDate = c.expire;
        item.TotalTraffic = c.total;
        item.TrafficUsage = c.usage;
        BadgeTexts t = badgeTexts(item);
        EXPECT_EQ(t.remainingTime, c.time) << c.expire;
        EXPECT_EQ(t.remainingTraffic, c.traffic) << c.expire;
        EXPECT_EQ(t.timeEnded, c.timeEnded) << c.expire;
        EXPECT_EQ(t.trafficEnded, c.trafficEnded) << c.expire;
    }
    // The unlimited word is tied to the current language, except for the Persian one, which is
    // accepted under English in the table above and under German here.
    setCurrentLanguage("de");
    EXPECT_FALSE(isServerUnlimited("Unlimited")) << "only the current language's word";
    EXPECT_TRUE(isServerUnlimited("Unbegrenzt"));
    EXPECT_TRUE(isServerUnlimited("نامحدود"));
}

TEST(Subscriptions, RefreshKeepsOrMovesTheSelection) {
    World& w = theWorld();
    Dash d(w, "en");
    QComboBox* sel = d.m().configSelector();
    EXPECT_EQ(sel->itemText(0), "DE-1");
    EXPECT_EQ(sel->currentText(), "DE-1");
    ASSERT_TRUE(waitUntil([&] { return d.m().expireDate()->text() == "30 days"; }));
    EXPECT_EQ(d.m().availableTraffic()->text(), "5.00 GiB");

    // Fetches the list at once and then runs the event loop briefly, so that the posted changes
    // reach the widgets before they are read.
    auto refresh = [&] {
        d.g->refreshInboundsOnce(appContext());
        spin(50);
    };
    // Four entries for three choices: the one without a config drops out, and the second B gets a
    // label of its own. DE-1 is missing, so the current selection has to move.
    w.setInbounds({{"A", "vless://x@h:1#A", 0, 0, "1"}, {"Empty", "", 0, 0, "1"}, {"B", "vless://x@h:2#B", 0, 0, "2"},
                   {"B", "vless://x@h:3#B", 0, 0, "3"}});
    refresh();
    EXPECT_EQ(sel->count(), 3) << "empty config skipped, a repeated name listed twice";
    EXPECT_EQ(sel->itemText(2), "B (2)") << "told apart";
    EXPECT_EQ(sel->currentText(), "A") << "the old choice is gone: the first name";
    // Row 1 is "B", because the skipped entry takes no row.
    sel->setCurrentIndex(1);
    refresh();
    EXPECT_EQ(sel->currentText(), "B") << "a choice still offered is kept";
    // Each label connects to its own server.
    EXPECT_EQ(d.st().inbounds.at("B").Config, "vless://x@h:2#B");
    EXPECT_EQ(d.st().inbounds.at("B (2)").Config, "vless://x@h:3#B");
    // The only entry has no config, so the result is an empty list: no selection and blank badges.
    w.setInbounds({{"Empty", "", 0, 0, "1"}});
    refresh();
    EXPECT_EQ(sel->count(), 0);
    EXPECT_EQ(sel->currentText(), "");
    ASSERT_TRUE(waitUntil([&] { return d.m().expireDate()->text().isEmpty(); }));
    EXPECT_EQ(d.m().availableTraffic()->text(), "");
    // Later tests share this world and expect its two original entries.
    w.setInbounds({{"DE-1", w.link(), 10LL << 30, 5LL << 30, "30"}, {"Broken", "vless://not a link", 0, 0, "unlimited"}});
}

// A subscription with nothing left says so in the warning colour and asks for
// a renewal; one with something left looks as before.
TEST(Subscriptions, AnEndedQuotaAsksForARenewal) {
    World& w = theWorld();
    Dash d(w, "en");
    auto refresh = [&] {
        d.g->refreshInboundsOnce(appContext());
        spin(50);
    };
    custom::FancyLabel* time = d.m().expireDate();
    custom::FancyLabel* traffic = d.m().availableTraffic();
    // Both limits are reached: 10 GiB of 10 used and no days left.
    w.setInbounds({{"Ended", w.link(), 10LL << 30, 10LL << 30, "0"}});
    refresh();
    ASSERT_TRUE(waitUntil([&] { return time->text() == "0 days · Renew"; }));
    EXPECT_EQ(traffic->text(), "0.00 GiB · Renew");
    EXPECT_EQ(time->textColor(), theme().color("warning"));
    EXPECT_EQ(traffic->textColor(), theme().color("warning"));
    spin(100);
    d.g->window()->grab().save(guitest::screenshotDir() + "/dashboard-en-renew.png");

    // 10 GiB less 4 used leaves 6.00 GiB. Only the traffic badge recovers, which shows that the
    // two are judged separately.
    w.setInbounds({{"Ended", w.link(), 10LL << 30, 4LL << 30, "0"}});  // more traffic bought, days still out
    refresh();
    ASSERT_TRUE(waitUntil([&] { return traffic->text() == "6.00 GiB"; }));
    EXPECT_EQ(traffic->textColor(), theme().color("badgeText"));
    EXPECT_EQ(time->text(), "0 days · Renew");
    w.setInbounds({{"DE-1", w.link(), 10LL << 30, 5LL << 30, "30"}, {"Broken", "vless://not a link", 0, 0, "unlimited"}});
}

TEST(Dashboard, LayoutFollowsTheLanguage) {
    World& w = theWorld();
    for (const Language lang : {"en", "fa"}) {
        Dash d(w, lang);
        DashboardScreen& m = d.m();
    DashboardState& ms = d.st();
        spin(50);
        bool rtl = lang == "fa";
        // The comparison itself is compared with the direction, so one line covers both: the
        // button is left of the name in English and right of it in Persian.
        EXPECT_EQ(d.x(m.languageBtn()) < d.x(m.usernameLabel()), !rtl) << lang;
        int centre = d.x(m.appLogo()) + m.appLogo()->width() / 2;
        // The closed window is 300 wide, so its middle is 150; 20 pixels either way are allowed.
        EXPECT_NEAR(centre, 150, 20) << "the logo stays in the middle";
        EXPECT_EQ(d.x(m.expireDate()) < d.x(m.availableTraffic()), !rtl) << "time then traffic in left-to-right languages";
        EXPECT_EQ(d.x(m.buySubBtn()) < d.x(m.logoutBtn()), !rtl);
        EXPECT_FALSE(m.sidePanel()->isVisible());
        EXPECT_EQ(d.g->window()->width(), 300);

        // Room for the panel on its side of the window.
        const QRect area = d.g->window()->screen()->availableGeometry();
        // The window goes 20 pixels from the edge the panel does not open towards. The + 1 is
        // there because QRect::right() is the last column inside the rectangle, not the one after
        // it.
        const int startX = rtl ? area.right() + 1 - d.g->window()->frameGeometry().width() - 20 : area.left() + 20;
        d.g->window()->move(startX, d.g->window()->frameGeometry().y());
        ASSERT_TRUE(waitUntil([&] { return d.g->window()->frameGeometry().x() == startX; }));
        // Taken before the panel opens. In Persian the panel opens on the left, so the window
        // itself has to move for the column to stay where it is.
        const int columnX = d.globalX(m.mainColumn());
        m.menuBtn()->Tapped();
        ASSERT_TRUE(waitUntil([&] { return m.sidePanel()->isVisible() && d.g->window()->width() >= 400; }));
        spin(50);
        EXPECT_EQ(d.x(m.sidePanel()) > d.x(m.ringBtn()), !rtl) << "the side panel opens where the reading ends";
        EXPECT_EQ(d.globalX(m.mainColumn()), columnX) << lang << ": the main column keeps its place on screen";
        EXPECT_GE(m.sidePanel()->width(), m.sidePanel()->minimumSizeHint().width()) << "the panel is not clipped";
        EXPECT_LE(d.x(m.sidePanel()) + m.sidePanel()->width(), d.g->window()->width());
        EXPECT_EQ(m.menuBtn()->Icon, m.menuActiveRes());
        spin(100);
        QString shot = guitest::screenshotDir() + "/dashboard-" + QString::fromStdString(lang);
        d.g->window()->grab().save(shot + "-panel.png");
        m.menuBtn()->Tapped();
        // Waits for the width as well as for the hidden panel, since the position checked next
        // depends on both.
        ASSERT_TRUE(waitUntil([&] { return !m.sidePanel()->isVisible() && d.g->window()->width() == 300; }));
        spin(50);
        EXPECT_EQ(d.globalX(m.mainColumn()), columnX) << lang << ": and again when the panel closes";
        EXPECT_EQ(m.menuBtn()->Icon, m.menuInactiveRes());
        d.g->window()->grab().save(shot + ".png");
    }
}

// Every widget has an owner: besides the window only what Qt itself keeps
// as a window of its own (menus, tooltips) stands alone, and nothing is left
// hidden at the top level after the screens were built, switched and relabelled.
TEST(Dashboard, EveryWidgetHasAnOwnerButTheWindow) {
    World& w = theWorld();
    Dash d(w, "en");
    d.m().menuBtn()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return d.m().sidePanel()->isVisible(); }));
    // Switches after the panel has been opened, so that its widgets go through the relabelling
    // too.
    d.g->setLanguage("fa");
    spin(100);
    QStringList loose;
    // Goes through all widgets and not only the visible ones, because a forgotten one would be
    // hidden.
    for (QWidget* x : QApplication::allWidgets()) {
        if (x->parentWidget() || x == d.g->window() || x->inherits("QMenu") || x->inherits("QTipLabel")) continue;
        loose << QString("%1 \"%2\"").arg(x->metaObject()->className(), x->accessibleName());
    }
    EXPECT_TRUE(loose.isEmpty()) << loose.join(", ").toStdString();
}

TEST(Dashboard, ALanguageSwitchKeepsTheScreensAndLeavesNoOldWidgets) {
    World& w = theWorld();
    Dash d(w, "en");
    d.m().menuBtn()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return d.m().sidePanel()->isVisible(); }));
    // Also carries out deferred deletions. Containers that are only marked for deletion would
    // still be counted in the widget total.
    auto settle = [] {
        spin(50);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    d.g->setLanguage("fa");
    settle();
    // Counted after a first switch to Persian, and the loop below ends in Persian too, so both
    // totals describe the same language.
    const qsizetype widgets = QApplication::allWidgets().size();
    QWidget* screens[] = {d.g->loginScreen(), d.g->registerScreen(), d.g->mainScreen()};
    // A QPointer becomes null when its object is destroyed, so these two show whether the widgets
    // survived or were replaced.
    QPointer<RingButton> ring = d.m().ringBtn();
    QPointer<QComboBox> selector = d.m().configSelector();
    const QString server = selector->currentText();

    for (const char* lang : {"de", "ar", "fa"}) {
        d.g->setLanguage(lang);
        settle();
    }
    EXPECT_EQ(QApplication::allWidgets().size(), widgets) << "the containers of earlier languages are gone";
    EXPECT_EQ(d.g->loginScreen(), screens[0]);
    EXPECT_EQ(d.g->registerScreen(), screens[1]);
    EXPECT_EQ(d.g->mainScreen(), screens[2]);
    ASSERT_TRUE(ring && selector) << "the lasting widgets move, they are not made again";
    EXPECT_EQ(selector->currentText(), server);
    EXPECT_TRUE(d.m().sidePanel()->isVisible()) << "the open side panel stays open";
    EXPECT_TRUE(ring->isVisible());
    // The language is put back to English at the end.
    d.g->setLanguage("en");
}

TEST(Dashboard, ModeButtonCyclesAndShowsTheAppListButton) {
    World& w = theWorld();
    Dash d(w, "en");
    DashboardScreen& m = d.m();
    DashboardState& ms = d.st();
    const char* labels[] = {"Mode: Full tunnel", "Mode: Selected apps", "Mode: Proxy"};
    // The mode starts as Proxy, so three taps pass through the tunnel and the selected apps and
    // end at Proxy again.
    for (int i = 0; i < 3; ++i) {
        m.vpnBtn()->Tapped();
        ASSERT_TRUE(waitUntil([&] { return m.modeLabel()->text() == labels[i]; }));
        bool app = i == 1;
        // isVisibleTo() asks whether the widget would show along with the window, so it reads the
        // widget's own state in the row.
        EXPECT_EQ(m.appVPNBtn()->isVisibleTo(d.g->window()), app);
        EXPECT_EQ(m.appVPNRowSpacer()->isVisibleTo(d.g->window()), app);
        if (app) {
            spin(50);
            d.g->window()->grab().save(guitest::screenshotDir() + "/dashboard-en-appvpn.png");
            // App VPN with no programs listed: a dialog, and nothing changes.
            d.g->dashboard().ringBtn()->press();
            ASSERT_TRUE(waitUntil([] { return openDialog() != nullptr; }));
            EXPECT_EQ(openDialog()->text(), "Enter at least one app for App VPN mode.");
            closeDialogs();
            spin(100);
            // The refused connect must leave the controls as they were: still disconnected, the
            // mode button usable and the ring inactive.
            EXPECT_EQ(d.status(), "Status: Disconnected");
            EXPECT_TRUE(m.vpnBtn()->isEnabled());
            EXPECT_FALSE(m.ringBtn()->Active);
        }
    }
    EXPECT_EQ(ms.mode, engine::Mode::Proxy);
}

// The mode in words under its button, in the current language, whatever the
// row around it shows.
TEST(Dashboard, TheModeInWordsUnderItsButton) {
    World& w = theWorld();
    Dash d(w, "en");
    DashboardScreen& m = d.m();
    QWidget* win = d.g->window();
    // Brings widgets with different parents into the window's coordinates, so that their
    // rectangles can be compared.
    auto rectIn = [win](QWidget* x) { return QRect(x->mapTo(win, QPoint(0, 0)), x->size()); };
    // The assertions in here leave only this lambda. The test itself goes on with the next mode.
    auto expectCaption = [&](const QString& want, const std::string& where) {
        ASSERT_TRUE(waitUntil([&] { return m.modeCaption()->text() == want; }))
            << where << ": " << m.modeCaption()->text().toStdString();
        // The text changes before the layout has settled, so the positions are read a moment
        // later.
        spin(30);
        QLabel* caption = m.modeCaption();
        ASSERT_TRUE(caption->isVisible()) << where;
        QRect c = rectIn(caption), b = rectIn(m.vpnBtn()), column = rectIn(m.mainColumn());
        EXPECT_GT(c.top(), b.bottom()) << where << ": under the button";
        // One pixel is allowed, as the centres of an odd and an even width cannot coincide.
        EXPECT_LE(std::abs(c.center().x() - b.center().x()), 1) << where << ": centred on it";
        EXPECT_GE(c.width(), caption->sizeHint().width()) << where << ": not cut";
        EXPECT_TRUE(column.contains(c)) << where;
    };
    expectCaption("Proxy", "en proxy");
    m.vpnBtn()->Tapped();
    expectCaption("Full tunnel", "en tun");
    EXPECT_EQ(m.modeLabel()->text(), "Mode: Full tunnel") << "one term for the mode";
    d.g->window()->grab().save(guitest::screenshotDir() + "/dashboard-en-tun.png");

    d.g->setLanguage("de");
    expectCaption("Vollständiger Tunnel", "de tun");
    m.vpnBtn()->Tapped();
    expectCaption("Ausgewählte Apps", "de app_vpn");
    EXPECT_TRUE(m.appVPNBtn()->isVisible()) << "the row grows by the app list button";
    d.g->window()->grab().save(guitest::screenshotDir() + "/dashboard-de-appvpn.png");
    m.vpnBtn()->Tapped();
    expectCaption("Proxy", "de proxy");
    d.g->setLanguage("en");
}

// Icon-only controls carry their name as a tooltip, and a keyboard user sees
// it too: reaching a control with Tab shows it.
TEST(Dashboard, IconControlsNameThemselvesOnKeyboardFocus) {
    World& w = theWorld();
    Dash d(w, "en");
    DashboardScreen& m = d.m();
    m.vpnBtn()->Tapped();
    m.vpnBtn()->Tapped();  // app_vpn: the app list button shows as well
    ASSERT_TRUE(waitUntil([&] { return m.appVPNBtn()->isVisible(); }));
    QWidget* win = d.g->window();
    win->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(win));

    // The controls that show an icon only. Focus is matched against this set, so the order in
    // which Tab reaches them does not matter here.
    std::set<QWidget*> icons{m.languageBtn(), m.latencyBtn(), m.ringBtn(), m.linkBtn(),
                             m.vpnBtn(),      m.appVPNBtn(),  m.menuBtn()};
    for (QWidget* c : icons) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(c);
        ASSERT_TRUE(a);
        EXPECT_FALSE(c->toolTip().isEmpty()) << a->text(QAccessible::Name).toStdString();
        EXPECT_EQ(c->toolTip(), a->text(QAccessible::Name)) << "the tooltip says what a screen reader says";
    }

    // A pointer's focus shows nothing; Tab does, at each icon control in turn.
    m.languageBtn()->setFocus(Qt::MouseFocusReason);
    spin(30);
    EXPECT_FALSE(QToolTip::isVisible());
    std::set<QWidget*> seen;
    // At most 40 presses, so a control that Tab cannot reach shows up as a failed count below and
    // not as an endless loop.
    for (int i = 0; i < 40 && seen.size() < icons.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        spin(30);
        QWidget* f = QApplication::focusWidget();
        // Tab also stops at controls outside the set, such as the server selector, which are
        // passed over.
        if (!icons.count(f)) continue;
        seen.insert(f);
        EXPECT_TRUE(QToolTip::isVisible()) << f->toolTip().toStdString();
        EXPECT_EQ(QToolTip::text(), f->toolTip());
        QWidget* tip = nullptr;
        // Qt shows a tooltip in a window of its own private class, so it has to be found by class
        // name among the top-level widgets.
        for (QWidget* t : QApplication::topLevelWidgets())
            if (t->inherits("QTipLabel") && t->isVisible()) tip = t;
        ASSERT_TRUE(tip);
        // At the control it names, and never over the mode's own caption.
        QRect control(f->mapToGlobal(QPoint(0, 0)), f->size());
        EXPECT_TRUE(tip->geometry().left() <= control.center().x() && control.center().x() <= tip->geometry().right())
            << f->toolTip().toStdString();
        EXPECT_FALSE(tip->geometry().intersects(QRect(m.modeCaption()->mapToGlobal(QPoint(0, 0)), m.modeCaption()->size())));
        EXPECT_FALSE(tip->geometry().intersects(control)) << "the control stays in sight";
        if (f == m.vpnBtn()) {
            // The window with the tip over it, as the user sees it.
            QImage shot = win->grab().toImage();
            QPainter p(&shot);
            // The tip is a separate window and not part of the grabbed picture, so it is drawn in
            // at its offset from the window's corner.
            p.drawPixmap(tip->pos() - win->mapToGlobal(QPoint(0, 0)), tip->grab());
            p.end();
            shot.save(guitest::screenshotDir() + "/dashboard-en-focus-tip.png");
        }
    }
    EXPECT_EQ(seen.size(), icons.size()) << "Tab reaches every icon control";
    // One more step, to see the tip disappear. The check applies only if this step leaves the icon
    // controls, as another one would show its own tip.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    spin(30);
    if (!icons.count(QApplication::focusWidget())) EXPECT_FALSE(QToolTip::isVisible()) << "the tip goes with the focus";
}

// Near the screen's edge the panel still opens in full view: the window moves
// as far as it must and no further.
TEST(Dashboard, ThePanelKeepsTheWindowOnTheScreen) {
    World& w = theWorld();
    for (const Language lang : {"en", "fa"}) {
        Dash d(w, lang);
        DashboardScreen& m = d.m();
        QWidget* win = d.g->window();
        const QRect area = win->screen()->availableGeometry();
        const bool rtl = lang == "fa";
        // Close to the edge the panel opens towards.
        const int startX = rtl ? area.left() + 10 : area.right() + 1 - win->frameGeometry().width() - 10;
        win->move(startX, win->frameGeometry().y());
        ASSERT_TRUE(waitUntil([&] { return win->frameGeometry().x() == startX; }));
        m.menuBtn()->Tapped();
        ASSERT_TRUE(waitUntil([&] { return m.sidePanel()->isVisible() && win->width() >= 400; }));
        spin(50);
        QRect f = win->frameGeometry();
        EXPECT_GE(f.left(), area.left()) << lang;
        EXPECT_LE(f.right(), area.right()) << lang;
        // Flush means that it moved just far enough: a gap would be too far, and an overlap is
        // ruled out by the two checks above.
        EXPECT_EQ(rtl ? f.left() : f.right(), rtl ? area.left() : area.right()) << lang << ": flush with the edge";
        m.menuBtn()->Tapped();
        // After closing, only staying on the screen is required. The test does not ask for the old
        // position.
        ASSERT_TRUE(waitUntil([&] { return win->width() == 300; }));
        spin(50);
        EXPECT_GE(win->frameGeometry().left(), area.left()) << lang;
        EXPECT_LE(win->frameGeometry().right(), area.right()) << lang;
    }
}

// The open panel changes sides with the language; the window moves towards
// keeping the column in place. The test screen (800 wide) has no room for the
// whole move, so the window ends at the edge it moved towards.
TEST(Dashboard, ALanguageSwitchWithThePanelOpenMovesTheWindowWithIt) {
    World& w = theWorld();
    Dash d(w, "en");
    DashboardScreen& m = d.m();
    QWidget* win = d.g->window();
    const QRect area = win->screen()->availableGeometry();
    m.menuBtn()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return m.sidePanel()->isVisible() && win->width() >= 400; }));
    spin(50);
    // This order covers both kinds of switch: English to Persian and Arabic to German change the
    // direction, Persian to Arabic and German to English keep it.
    for (const char* lang : {"fa", "ar", "de", "en"}) {
        const int columnX = d.globalX(m.mainColumn());
        // Has to be worked out before the switch, while IsRTL() still answers for the old
        // language.
        const bool turns = IsRTL() != (std::string_view(lang) == "fa" || std::string_view(lang) == "ar");
        d.g->setLanguage(lang);
        spin(100);
        EXPECT_EQ(d.x(m.sidePanel()) < d.x(m.mainColumn()), IsRTL()) << lang;
        EXPECT_GE(win->frameGeometry().left(), area.left()) << lang;
        EXPECT_LE(win->frameGeometry().right(), area.right()) << lang;
        if (!turns) EXPECT_EQ(d.globalX(m.mainColumn()), columnX) << lang << ": same direction, nothing moves";
        else if (IsRTL()) EXPECT_EQ(win->frameGeometry().left(), area.left()) << lang << ": moved left as far as it can";
        else EXPECT_EQ(win->frameGeometry().right(), area.right()) << lang << ": moved right as far as it can";
    }
}

TEST(Connection, ConnectFetchDisconnectAndALanguageSwitchOnTheWay) {
    World& w = theWorld();
    Dash d(w, "en");
    DashboardScreen& m = d.m();
    DashboardState& ms = d.st();
    // Two quick taps start one connect.
    m.ringBtn()->press();
    m.ringBtn()->press();
    ASSERT_TRUE(waitUntil([&] { return d.status() == "Status: Connected"; }, 20000)) << d.status().toStdString();
    EXPECT_EQ(d.statusColor(), QColor(0x2C, 0xE6, 0x6F, 220));
    // The ring and the toggle are updated in posted steps, so they may follow the status text a
    // little later and are waited for.
    EXPECT_TRUE(waitUntil([&] { return m.ringBtn()->Active && m.dnsFallbackToggle()->Disabled(); }));
    EXPECT_FALSE(m.configSelector()->isEnabled());
    EXPECT_FALSE(m.vpnBtn()->isEnabled());
    EXPECT_FALSE(openDialog());

    // A page through the run's HTTP listener moves the traffic figures.
    int httpPort = d.g->engine().HTTPPort();
    ASSERT_TRUE(testutil::WaitForPort(httpPort, 10000));
    // The empty --noproxy overrides a no_proxy variable in the environment that could send this
    // loopback request past the listener. With -w curl prints the size of the body, which has to
    // be 524288.
    auto r = utils::RunCollect("/usr/bin/curl", {"-sS", "--max-time", "20", "--noproxy", "", "-x",
                                                 utils::sprintf("http://127.0.0.1:%d", httpPort), "-o", "/dev/null",
                                                 "-w", "%{size_download}", w.web.url() + "/page"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->output, std::to_string(512 * 1024));
    EXPECT_TRUE(waitUntil([&] { return !m.trafficPanel()->downTotalLabel()->text().startsWith("0 "); }, 5000))
        << m.trafficPanel()->downTotalLabel()->text().toStdString();
    m.menuBtn()->Tapped();
    spin(1500);
    d.g->window()->grab().save(guitest::screenshotDir() + "/dashboard-en-connected-panel.png");

    // The connected text follows a language switch, in its colour; the
    // selector's placeholder speaks the new language too.
    d.g->setLanguage("fa");
    // Compared through Tr(), which by now gives the Persian text.
    ASSERT_TRUE(waitUntil([&] { return d.status() == Tr("ui.status.connected"); }));
    EXPECT_EQ(d.statusColor(), QColor(0x2C, 0xE6, 0x6F, 220));
    EXPECT_EQ(m.configSelector()->placeholderText(), Tr("ui.select.placeholder"));
    EXPECT_TRUE(d.g->mainScreen()->isVisible());
    EXPECT_TRUE(m.sidePanel()->isVisible()) << "the panel stays open through the rebuild";
    spin(1200);
    d.g->window()->grab().save(guitest::screenshotDir() + "/dashboard-fa-connected-panel.png");
    d.g->setLanguage("en");

    // The same button ends the connection when one is up.
    m.ringBtn()->press();
    // The pill's setter is itself posted: it follows the selector by one step.
    ASSERT_TRUE(waitUntil([&] {
        return d.status() == "Status: Disconnected" && m.configSelector()->isEnabled() && !m.dnsFallbackToggle()->Disabled();
    }, 10000));
    EXPECT_TRUE(m.vpnBtn()->isEnabled());
    EXPECT_FALSE(m.ringBtn()->Active);
    EXPECT_FALSE(d.g->engine().Connected());
}

TEST(Connection, CoreKilledFromOutside) {
    World& w = theWorld();
    Dash d(w, "en");
    int pid = d.connectAndFindCore();
    ASSERT_GT(pid, 0);
    // SIGKILL cannot be caught, so the core gets no chance to say goodbye and the client has to
    // notice the end by itself.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    QElapsedTimer t;
    t.start();
    // The wait allows 5 s, but 1.5 s is the real limit. The longer wait lets a slow reaction be
    // reported with its time.
    ASSERT_TRUE(waitUntil([&] { return d.status() == "Status: Disconnected" && d.m().configSelector()->isEnabled(); }, 5000));
    EXPECT_LT(t.elapsed(), 1500) << "the interface follows the core's end promptly";
    EXPECT_FALSE(d.m().ringBtn()->Active);
}

TEST(Connection, BadLinkSaysWhatToDo) {
    World& w = theWorld();
    Dash d(w, "en");
    // This entry's config has the right prefix but is not a usable link, so the connect fails on
    // the link itself.
    d.m().configSelector()->setCurrentText("Broken");
    d.m().ringBtn()->press();
    ASSERT_TRUE(waitUntil([] { return openDialog() != nullptr; }, 10000));
    // The parser's words go to the log; the user reads what to do next.
    EXPECT_EQ(openDialog()->text(), "This subscription's link cannot be used. Refresh the list or contact support.");
    EXPECT_EQ(openDialog()->windowTitle(), "Error");
    // As plain text, anything in a message that looks like markup is shown as it is and not
    // interpreted.
    EXPECT_EQ(openDialog()->textFormat(), Qt::PlainText);
    ASSERT_TRUE(waitUntil([&] { return d.status() == "Status: Disconnected"; }));
    EXPECT_EQ(d.statusColor(), QColor(0xE6, 0xE8, 0xEC, 220));
    EXPECT_FALSE(d.m().ringBtn()->Active);
    EXPECT_TRUE(d.m().vpnBtn()->isEnabled());
}

// The kill switch's toggle, and the dialog about a block left behind: its
// Unblock asks for administrator rights (pkexec, a recording stand-in here)
// to run the core's unblock.
TEST(KillSwitch, TheToggleAndTheBlockLeftBehind) {
    World& w = theWorld();
    // Writes each argument on a line of its own to a log beside the script and ends with success,
    // so the unblock counts as done and the test can read what was to be run.
    testutil::WriteFile(w.dir.file("bin/pkexec"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >\"$0.log\"\n", 0755);
    engine::Effects fx = testutil::QuietEffects();
    // Claims that rights are missing, whoever runs the tests, so that the unblock takes the pkexec
    // route.
    fx.needsElevation = [] { return true; };
    Dash d(w, "en", fx);
    DashboardScreen& m = d.m();
    DashboardState& ms = d.st();
    ASSERT_TRUE(m.killSwitchToggle());
    EXPECT_EQ(m.killSwitchToggle()->accessibleName(), "Kill switch");
    EXPECT_FALSE(m.killSwitchToggle()->Checked()) << "off by default";
    m.killSwitchToggle()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return d.g->engine().TunKillSwitch(); }));
    EXPECT_TRUE(preference("tun.kill_switch").toBool());
    m.menuBtn()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return m.sidePanel()->isVisible(); }));
    spin(100);
    d.g->window()->grab().save(guitest::screenshotDir() + "/dashboard-en-killswitch.png");

    // Only records that a block exists, as a client that ended early would have left it. The check
    // that follows is what finds the record.
    engine::NoteBlock();
    d.g->checkBlockLeftBehind();
    ASSERT_TRUE(waitUntil([] { return openDialog() != nullptr; }));
    QMessageBox* box = openDialog();
    EXPECT_NE(box->text().indexOf("blocked"), -1) << box->text().toStdString();
    QStringList buttons;
    for (QAbstractButton* b : box->buttons()) buttons << b->text();
    // Sorted because the order of the buttons in a message box depends on the platform's style.
    buttons.sort();
    EXPECT_EQ(buttons, QStringList({"Close", "Reconnect", "Unblock"}));
    box->grab().save(guitest::screenshotDir() + "/dialog-en-killswitch-blocked.png");
    // While the block holds, the window says so whatever the dialog's fate.
    ASSERT_NE(d.g->blockedBanner(), nullptr);
    EXPECT_TRUE(d.g->blockedBanner()->isVisible());
    EXPECT_EQ(d.g->blockedBanner()->accessibleName(), "Internet traffic is blocked: Tunvora ended while the kill switch was on.");
    closeDialogs();
    EXPECT_TRUE(d.g->blockedBanner()->isVisible());
    d.g->window()->grab().save(guitest::screenshotDir() + "/dashboard-en-killswitch-blocked.png");
    auto* unblock = d.g->blockedBanner()->findChild<QPushButton*>();
    ASSERT_NE(unblock, nullptr);
    EXPECT_EQ(unblock->text(), "Unblock");
    // The unblock is started from the banner, after the dialog was closed, so the way out does not
    // depend on the dialog.
    unblock->click();
    ASSERT_TRUE(waitUntil([] { return openDialog() && openDialog()->text() == "Traffic is no longer blocked."; }, 10000));
    EXPECT_FALSE(d.g->blockedBanner()->isVisible()) << "the banner goes with the block";
    // The log holds exactly two arguments: the core's path and the word "unblock".
    EXPECT_EQ(testutil::ReadFile(w.dir.file("bin/pkexec.log")), std::string(TUNVORA_CORE_EXE) + "\nunblock\n");
    EXPECT_FALSE(engine::BlockLeftBehind());
    closeDialogs();
    // The setting is stored as a preference, so it is switched off again for the tests that
    // follow.
    m.killSwitchToggle()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return !d.g->engine().TunKillSwitch(); }));
    std::filesystem::remove(w.dir.file("bin/pkexec"));
}

// Start at login: the toggle writes and removes the login entry; a system that
// refuses puts the toggle back and says so.
TEST(Autostart, TheToggleWritesAndRemovesTheLoginEntry) {
    World& w = theWorld();
    // Set before the client exists and kept until after it is gone, so the entry is written to the
    // private folder and not to the user's own login programs.
    testutil::ScopedEnv config("XDG_CONFIG_HOME", w.dir.file("config"));
    const std::string entry = w.dir.file("config/autostart/tunvora.desktop");
    Dash d(w, "en");
    DashboardScreen& m = d.m();
    ASSERT_TRUE(m.autostartToggle());
    EXPECT_EQ(m.autostartToggle()->accessibleName(), "Start at login");
    EXPECT_FALSE(m.autostartToggle()->Checked()) << "off by default";
    m.autostartToggle()->Tapped();
    // The file and the preference have to agree, both when switching on and when switching off.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(entry) && preference("app.autostart").toBool(); }));
    m.autostartToggle()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return !std::filesystem::exists(entry) && !preference("app.autostart").toBool(); }));

    // A plain file now stands where the folder should be, so the entry cannot be created, whatever
    // rights the tests run with.
    std::filesystem::remove_all(w.dir.file("config/autostart"));
    testutil::WriteFile(w.dir.file("config/autostart"), "a file where the folder belongs");
    m.autostartToggle()->Tapped();
    ASSERT_TRUE(waitUntil([] { return openDialog() != nullptr; }));
    EXPECT_TRUE(openDialog()->text().startsWith("Start at login could not be changed.")) << openDialog()->text().toStdString();
    EXPECT_TRUE(waitUntil([&] { return !m.autostartToggle()->Checked(); })) << "back off";
    EXPECT_FALSE(preference("app.autostart").toBool());
    closeDialogs();
    // Removed so that the name is free again for a real folder.
    std::filesystem::remove(w.dir.file("config/autostart"));
}

TEST(Dashboard, LogoutEmptiesEverything) {
    World& w = theWorld();
    Dash d(w, "en");
    // The token has to have been stored first. Otherwise its absence after the logout would prove
    // nothing.
    ASSERT_TRUE(waitUntil([] { return session::LoadToken().has_value(); }));
    d.m().logoutBtn()->Tapped();
    // Also waits for the change of screens to finish, so that what follows is read from a settled
    // window.
    ASSERT_TRUE(waitUntil([&] { return d.g->loginScreen()->isVisible() && !d.g->animating(); }));
    EXPECT_EQ(d.m().configSelector()->count(), 0);
    EXPECT_EQ(d.m().configSelector()->currentText(), "");
    EXPECT_TRUE(d.st().inbounds.empty());
    EXPECT_EQ(d.g->apiToken(), "");
    ASSERT_TRUE(waitUntil([&] { return d.m().usernameLabel()->text().isEmpty() && d.m().expireDate()->text().isEmpty(); }));
    EXPECT_EQ(d.m().availableTraffic()->text(), "");
    EXPECT_TRUE(waitUntil([] { return !session::LoadToken().has_value(); }));
    // The handle for stopping the periodic refresh is empty, so no refresh can fill the list
    // again.
    EXPECT_FALSE(d.st().inboundsCancel) << "no further refresh";
}

// Three servers: v2ray itself, v2ray behind a relay that holds data 200 ms
// each way, a closed port. Their figures in the list, under it and in the
// tray; the fastest preselected until the user picks one.
TEST(Latency, EachServersFigureWhereTheUserChoosesAndTheFastestPreselected) {
    World& w = theWorld();
    testutil::SlowRelay far(w.v2->port(), 200ms);
    // The slow server is listed first, so choosing "Near" cannot be confused with simply taking
    // the first entry.
    w.setInbounds({{"Far", w.link(far.port()), 0, 0, "30"},
                   {"Closed", w.link(testutil::FreePort()), 0, 0, "30"},
                   {"Near", w.link(), 0, 0, "30"}});
    // Puts the shared list back however the test ends, also after a failed assertion. It is
    // declared before the client and so runs after the client is gone.
    struct Restore {
        World& w;
        ~Restore() { w.setInbounds({{"DE-1", w.link(), 10LL << 30, 5LL << 30, "30"}, {"Broken", "vless://not a link", 0, 0, "unlimited"}}); }
    } restore{w};
    Dash d(w, "en", testutil::QuietEffects(), 3);
    DashboardScreen& m = d.m();
    DashboardState& ms = d.st();
    QComboBox* sel = m.configSelector();
    // Three results include the closed port, which has an entry without a figure.
    auto measured = [&] { return !ms.latencyRunning && ms.latencies.size() == 3; };
    ASSERT_TRUE(waitUntil(measured, 20000));
    EXPECT_EQ(sel->currentText(), "Near") << "the fastest, on a fresh login";
    ASSERT_TRUE(ms.latencies["Near"] && ms.latencies["Far"]);
    EXPECT_LT(*ms.latencies["Near"], *ms.latencies["Far"]);
    // The relay holds data for 200 ms each way, so one round trip takes at least 400 ms.
    EXPECT_GE(*ms.latencies["Far"], 400);
    // The entry is present but has no value, which is how a timeout is stored.
    EXPECT_FALSE(ms.latencies["Closed"]);
    EXPECT_FALSE(ms.latencyProbeUnreachable) << "two servers answered: a timeout is the server's own";

    // The entries stay the remarks; the figure is drawn and described.
    QAbstractItemModel* list = sel->model();
    EXPECT_EQ(sel->itemText(0), "Far");
    // Reads the text given to screen readers. The rows follow the list above: 0 is Far, 1 is
    // Closed, 2 is Near.
    auto described = [&](int row) { return list->index(row, 0).data(Qt::AccessibleDescriptionRole).toString(); };
    EXPECT_EQ(described(1), "timeout");
    EXPECT_EQ(described(2), QString("%1 ms").arg(*ms.latencies["Near"]));
    EXPECT_EQ(m.latencyLabel()->text(), QString("Latency: %1 ms").arg(*ms.latencies["Near"]));
    TrayState tray = trayHooks(*d.g).state();
    EXPECT_EQ(tray.latencies.value("Closed"), "timeout");
    EXPECT_EQ(tray.latencies.value("Far"), QString("%1 ms").arg(*ms.latencies["Far"]));

    // On demand: the button waits for its test, which ends well within 6 s.
    EXPECT_EQ(m.latencyBtn()->accessibleName(), "Test latency");
    m.latencyBtn()->Tapped();
    // The start has to be seen first. Waiting only for the end could succeed at once, before the
    // test had begun.
    ASSERT_TRUE(waitUntil([&] { return ms.latencyRunning; }));
    EXPECT_FALSE(m.latencyBtn()->isEnabled()) << "one test at a time";
    EXPECT_EQ(m.latencyLabel()->text(), "Latency: " + QString("%1 ms").arg(*ms.latencies["Near"])) << "the last figure stays";
    ASSERT_TRUE(waitUntil([&] { return !ms.latencyRunning; }, 6000));
    EXPECT_TRUE(m.latencyBtn()->isEnabled());
    ASSERT_TRUE(ms.latencies["Near"] && ms.latencies["Far"]);
    EXPECT_LT(*ms.latencies["Near"], *ms.latencies["Far"]);

    // The user's own pick stands through later tests.
    sel->setCurrentIndex(0);
    // setCurrentIndex() does not send this signal, which Qt keeps for choices made by the user. It
    // is sent by hand so that the change counts as the user's own pick.
    emit sel->activated(0);
    m.latencyBtn()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return ms.latencyRunning; }));
    ASSERT_TRUE(waitUntil([&] { return !ms.latencyRunning; }, 20000));
    // Far stays selected although Near is still the faster one.
    EXPECT_EQ(sel->currentText(), "Far");
    EXPECT_EQ(m.latencyLabel()->text(), QString("Latency: %1 ms").arg(*ms.latencies["Far"]));

    spin(50);
    d.g->window()->grab().save(guitest::screenshotDir() + "/dashboard-en-latency.png");
    sel->showPopup();
    spin(100);
    // The open list is a window of its own and would be missing from a picture of the main window.
    sel->view()->window()->grab().save(guitest::screenshotDir() + "/dashboard-en-latency-list.png");
    sel->hidePopup();
    d.g->setLanguage("fa");
    spin(100);
    EXPECT_EQ(described(1), QString::fromUtf8("بدون پاسخ"));
    d.g->window()->grab().save(guitest::screenshotDir() + "/dashboard-fa-latency.png");

    // A logout cancels a test under way; its figures never come back.
    m.latencyBtn()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return ms.latencyRunning; }));
    m.logoutBtn()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return d.g->loginScreen()->isVisible() && !d.g->animating(); }));
    EXPECT_FALSE(ms.latencyRunning);
    // Gives the canceled test time to deliver a late result, which must not be taken in any more.
    spin(1500);
    EXPECT_TRUE(ms.latencies.isEmpty());
    EXPECT_EQ(m.latencyLabel()->text(), "");
}

// A probe address nobody answers (a network that black-holes it): every
// server times out, which says nothing about the servers. One line says so
// instead of a red verdict on each.
TEST(Latency, AProbeOutOfReachIsOneLineNotEveryServerDead) {
    World& w = theWorld();
    testutil::SilentListener mute;
    // Only the probe address differs from the other tests. The servers are the usual two, so the
    // timeouts come from the address.
    Dash d(w, "en", testutil::QuietEffects(), 2, utils::sprintf("http://127.0.0.1:%d/generate_204", mute.port()));
    DashboardScreen& m = d.m();
    DashboardState& ms = d.st();
    // No wait is needed, as the constructor returned only after the first latency test had ended.
    EXPECT_TRUE(ms.latencyProbeUnreachable);
    // No entry at all, unlike a dead server, which has an entry without a figure.
    EXPECT_TRUE(ms.latencies.isEmpty());
    EXPECT_EQ(m.latencyLabel()->text(), "The latency test could not reach its test address");
    // An empty latency gives the colour of a timeout, which this line of text must not use.
    EXPECT_NE(m.latencyLabel()->palette().color(QPalette::WindowText), latencyColor(engine::Latency()))
        << "not the red of a dead server";
    QAbstractItemModel* list = m.configSelector()->model();
    for (int row = 0; row < list->rowCount(); ++row)
        EXPECT_FALSE(list->index(row, 0).data(ChoiceModel::LatencyRole).isValid()) << "no figure beside " << row;
    EXPECT_TRUE(trayHooks(*d.g).state().latencies.isEmpty());
    EXPECT_TRUE(m.latencyBtn()->isEnabled()) << "the user may try again";

    d.g->setLanguage("fa");
    spin(100);
    EXPECT_EQ(m.latencyLabel()->text(), Tr("ui.latency.unreachable", "fa"));
    d.g->window()->grab().save(guitest::screenshotDir() + "/dashboard-fa-latency-unreachable.png");
}

// Runs the event loop until the tray's Quit ends it; false when it did not
// end (the loop is then ended from outside after a while).
bool quitFromTheTray(CommonGUI& g) {
    TrayHooks hooks = trayHooks(g);
    // The timer fires only once the event loop below is running. A quit before that would have no
    // effect on the loop.
    QTimer::singleShot(0, [&] { hooks.quit(); });
    QTimer failsafe;
    failsafe.setSingleShot(true);
    // Any code other than 0 will do: it tells this emergency exit from a regular quit, so the
    // function returns false and the tests do not hang.
    QObject::connect(&failsafe, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    failsafe.start(15000);
    return QCoreApplication::exec() == 0;
}

TEST(Connection, QuitFromTheTrayEndsTheProgramWhateverIsShown) {
    World& w = theWorld();
    {
        // Connected, the window shown: its close-to-hide must not cancel the quit.
        Dash d(w, "en");
        int pid = d.connectAndFindCore();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(d.g->window()->isVisible());
        ASSERT_TRUE(quitFromTheTray(*d.g));
        EXPECT_FALSE(d.g->window()->isVisible()) << "nothing stays on screen during the clean-up";
        // Called after the loop has ended. Quitting only ends the loop and hides the window; the
        // connection is taken down here.
        EXPECT_TRUE(d.g->Cleanup());
        EXPECT_FALSE(d.g->engine().Connected());
        // Signal 0 is not delivered and only asks whether the process still exists, so a result
        // other than 0 means that it is gone.
        EXPECT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0; })) << "the core ended with the program";
    }
    {
        // Disconnected, the window hidden.
        Dash d(w, "en");
        // A hidden window cannot end the program by being closed, so the quit has to work without
        // it.
        d.g->window()->hide();
        ASSERT_TRUE(quitFromTheTray(*d.g));
        EXPECT_TRUE(d.g->Cleanup());
    }
}

TEST(Connection, ACanceledConnectReturnsQuietly) {
    World& w = theWorld();
    // The system proxy switch hangs until the attempt is canceled.
    std::atomic<bool> switching{false};
    auto fx = testutil::QuietEffects();
    // Tells the test that the connect has reached this point and then waits on its context, which
    // ends early when the attempt is canceled. The failure it returns must not turn up as an error
    // dialog.
    fx.setSystemProxy = [&](const utils::Context& ctx, const std::string&) {
        switching = true;
        ctx.waitFor(60s);
        return utils::Status(utils::fail("switch interrupted"));
    };
    Dash d(w, "en", fx);
    d.m().ringBtn()->press();
    ASSERT_TRUE(waitUntil([&] { return switching.load(); }, 20000));
    // The tray's Disconnect, as a user would press it while connecting.
    TrayHooks hooks = trayHooks(*d.g);
    // Handed to Go() and not called directly, so that the test can keep the event loop running
    // while the disconnect works.
    gui::Go(hooks.disconnect);
    ASSERT_TRUE(waitUntil([&] { return d.status() == "Status: Disconnected" && !d.g->engine().Connected() &&
                                       d.m().configSelector()->isEnabled(); }, 20000))
        << d.status().toStdString();
    // Both the connect's and the disconnect's steps have run by now.
    bool settled = false;
    // Takes the same way as the real steps, through Go() and then a post to the interface, and so
    // marks the point at which earlier posts have been handled.
    gui::Go([&] { gui::postTo(qApp, [&] { settled = true; }); });
    ASSERT_TRUE(waitUntil([&] { return settled; }));
    spin(200);
    // Read after the settling time, because a dialog could still have come from a late step.
    EXPECT_EQ(openDialog(), nullptr) << (openDialog() ? openDialog()->text().toStdString() : "");
    EXPECT_FALSE(d.m().ringBtn()->Active);
}

// Never "Connected" for what does not work: a desktop proxy that could not
// be set, a core that rejects its document, a core that stops answering.
TEST(Connection, FailuresAreNeverShownAsSuccess) {
    World& w = theWorld();
    // Shared by the two states that are neither connected nor disconnected: "Proxy only" and "Not
    // responding".
    const QColor amber(0xE6, 0xBE, 0x32, 220);
    {
        auto fx = testutil::QuietEffects();
        // Only the desktop setting fails. The core itself runs, so the result is a working local
        // proxy and not a failed connect.
        fx.setSystemProxy = [](const utils::Context&, const std::string&) {
            return utils::Status(utils::fail("gsettings: write: No space left on device"));
        };
        Dash d(w, "en", fx);
        d.m().ringBtn()->press();
        ASSERT_TRUE(waitUntil([&] { return d.status() == "Status: Proxy only"; }, 20000))
            << d.status().toStdString();
        EXPECT_EQ(d.statusColor(), amber);
        ASSERT_TRUE(waitUntil([] { return openDialog() != nullptr; }));
        QMessageBox* box = openDialog();
        EXPECT_EQ(box->windowTitle(), "Warning");
        // In plain words, the tool's message only behind "Show details", and the address to copy.
        const QString address = QString("127.0.0.1:%1").arg(d.g->engine().HTTPPort());
        EXPECT_TRUE(box->text().contains("set their proxy to " + address)) << box->text().toStdString();
        EXPECT_FALSE(box->text().contains("gsettings")) << box->text().toStdString();
        EXPECT_EQ(box->detailedText(), "gsettings: write: No space left on device");
        QStringList labels;
        // Searches all child buttons, so that the one Qt adds for the detailed text is found as
        // well.
        for (QAbstractButton* b : box->findChildren<QAbstractButton*>()) labels << b->text();
        EXPECT_TRUE(labels.contains("Show details")) << labels.join("|").toStdString();
        box->grab().save(guitest::screenshotDir() + "/dialog-en-warning-proxy.png");
        QAbstractButton* copy = nullptr;
        for (QAbstractButton* b : box->buttons())
            if (b->text() == "Copy address") copy = b;
        ASSERT_NE(copy, nullptr);
        // Emptied first, so that an address left from earlier cannot pass for the copied one.
        QGuiApplication::clipboard()->clear();
        copy->click();
        ASSERT_TRUE(waitUntil([&] { return QGuiApplication::clipboard()->text() == address; }));
        closeDialogs();
        d.g->window()->grab().save(guitest::screenshotDir() + "/dashboard-en-proxy-only.png");

        // A core that stops answering is noticed by the statistics poll, and its return too.
        int pid = corePid(w.dir.file("bin"));
        ASSERT_GT(pid, 0);
        // SIGSTOP freezes the process without ending it, so its connections stay open but nothing
        // answers, unlike in the test that kills it.
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        // The result is kept and checked only after the core has been resumed. A failed assertion
        // in between would leave a frozen process behind.
        bool stalled = waitUntil([&] { return d.status() == "Status: Not responding"; }, 30000);
        ::kill(pid, SIGCONT);
        ASSERT_TRUE(stalled) << d.status().toStdString();
        EXPECT_EQ(d.statusColor(), amber);
        // Back to "Proxy only" and not to "Connected", because the desktop proxy is still not set.
        ASSERT_TRUE(waitUntil([&] { return d.status() == "Status: Proxy only"; }, 20000))
            << d.status().toStdString();
    }
    {
        // The core refuses its document: the start fails and the user reads the core's reason.
        const std::string core = w.dir.file("bin/sing-box");
        // The link goes first. Writing to its path while it exists would follow it to the core
        // executable itself.
        std::filesystem::remove(core);
        testutil::WriteFile(core, "#!/bin/sh\necho 'FATAL[0000] outbounds[0].server: host name longer than 253 bytes' >&2\nexit 1\n", 0755);
        // Brings the link back for the following tests, also after a failed assertion, and only
        // once the client declared below is gone.
        struct Restore {
            std::string path;
            ~Restore() {
                std::filesystem::remove(path);
                std::filesystem::create_symlink(std::string(TUNVORA_CORE_EXE), path);
            }
        } restore{core};
        Dash d(w, "en");
        d.m().ringBtn()->press();
        ASSERT_TRUE(waitUntil([] { return openDialog() != nullptr; }, 20000));
        EXPECT_EQ(openDialog()->windowTitle(), "Error");
        // The script's error output has to stand unchanged at the end of the message, after an
        // empty line.
        EXPECT_TRUE(openDialog()->text().endsWith("\n\nFATAL[0000] outbounds[0].server: host name longer than 253 bytes"))
            << openDialog()->text().toStdString();
        ASSERT_TRUE(waitUntil([&] { return d.status() == "Status: Disconnected"; }));
        EXPECT_FALSE(d.m().ringBtn()->Active);
    }
}

}  // namespace

// Widgets made inside the window join the focus chain when they are made, not
// where they are placed: the dashboard keeps its order by hand. Tab reads the
// column row by row, each row from left to right, in both reading directions,
// and then the side panel.
TEST(Dashboard, TabVisitsTheRowsFromTopToBottomAndEachInReadingOrder) {
    World& w = theWorld();
    Dash d(w, "en");
    DashboardScreen& m = d.m();
    // Only visible widgets are collected below, so the panel has to be open for the kill switch to
    // appear among them.
    m.menuBtn()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return m.sidePanel()->isVisible(); }));
    // The client starts in English, so Persian comes first and both steps are real switches.
    for (const char* lang : {"fa", "en"}) {
        d.g->setLanguage(lang);
        spin(50);
        // Each row from where reading starts: the right in Persian.
        auto reading = [&](std::vector<QWidget*> row) {
            // Sorted by the position on screen, so the expected order within a row follows the
            // actual layout and not the order written below.
            std::sort(row.begin(), row.end(), [&](QWidget* a, QWidget* b) {
                int ax = a->mapTo(d.g->window(), QPoint()).x(), bx = b->mapTo(d.g->window(), QPoint()).x();
                return IsRTL() ? ax > bx : ax < bx;
            });
            return row;
        };
        // The app list button is left out because the mode is Proxy here, in which that button is
        // hidden.
        std::vector<QWidget*> want{m.languageBtn()};
        for (auto row : {reading({m.configSelector(), m.latencyBtn()}), std::vector<QWidget*>{m.ringBtn()},
                         reading({m.linkBtn(), m.vpnBtn(), m.menuBtn()}), reading({m.buySubBtn(), m.logoutBtn()}),
                         std::vector<QWidget*>{m.killSwitchToggle()}})
            want.insert(want.end(), row.begin(), row.end());
        std::vector<QWidget*> got;
        QWidget* start = d.g->window();
        // Follows Qt's focus chain without pressing keys. The chain is a ring, so the walk ends at
        // the window again, or earlier once as many widgets are found as expected; what comes
        // after the kill switch is not compared.
        for (QWidget* x = start->nextInFocusChain(); x != start && got.size() < want.size(); x = x->nextInFocusChain())
            if ((x->focusPolicy() & Qt::TabFocus) && x->isVisible()) got.push_back(x);
        EXPECT_EQ(got, want) << lang;
    }
    d.g->setLanguage("en");
}
