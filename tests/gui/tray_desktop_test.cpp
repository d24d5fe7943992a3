// The tray on a real X display (Xvfb) with a real tray host (trayer): the
// desktop reports a tray only while the host runs, and the icon drawn in the
// host's panel follows the connection.

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QAction>
#include <QTimer>
#include <QSystemTrayIcon>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "gui/gui.h"
#include "gui/i18n.h"
#include "gui/tray.h"
#include "gui_main.h"
#include "instancekey.h"
#include "testutil.h"
#include "utils/process.h"

using namespace gui;
using guitest::spin;
using guitest::waitUntil;

namespace {

// A child that is killed and reaped with the object.
struct Child {
    std::unique_ptr<utils::Process> p;
    explicit Child(std::unique_ptr<utils::Process> proc = nullptr) : p(std::move(proc)) {}
    Child(Child&&) = default;
    Child& operator=(Child&&) = default;
    ~Child() {
        if (p) {
            (void)p->kill();
            p->wait();
        }
    }
};

std::string g_display;  // ":<n>" of the Xvfb this run started

// Xvfb picks a free display number itself (-displayfd) and prints it.
Child startXvfb() {
    utils::ProcessOptions o;
    o.program = "Xvfb";
    o.args = {"-displayfd", "1", "-screen", "0", "640x240x24", "-nolisten", "tcp"};
    o.output = utils::Output::Merged;
    auto started = utils::Process::start(o);
    if (!started) {
        std::fprintf(stderr, "cannot start Xvfb: %s\n", started.error().message().c_str());
        std::exit(2);
    }
    Child x(std::move(*started));
    std::string out;
    char buf[512];
    for (;;) {
        long n = x.p->readOutput(buf, sizeof buf);
        if (n <= 0) {
            std::fprintf(stderr, "Xvfb ended before naming its display:\n%s\n", out.c_str());
            std::exit(2);
        }
        out.append(buf, size_t(n));
        // Other lines are Xvfb's warnings; the display number is a line of digits.
        size_t start = 0;
        for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = out.substr(start, nl - start);
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                // The X server ignores SIGPIPE: later warnings just go nowhere.
                x.p->closeOutput();
                g_display = ":" + line;
                return x;
            }
        }
    }
}

Child startTrayer() {
    utils::ProcessOptions o;
    o.program = "trayer";
    o.args = {"--edge", "top", "--align", "left", "--widthtype", "request", "--height", "40", "--transparent", "false"};
    o.output = utils::Output::Discard;
    o.env = {{"DISPLAY", g_display}};
    auto started = utils::Process::start(o);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message());
    return Child(started ? std::move(*started) : nullptr);
}

// How many pixels of the icon's place on screen are the connected icon's green.
int greenPixels(const QRect& where) {
    QImage img = QGuiApplication::primaryScreen()->grabWindow(0, where.x(), where.y(), where.width(), where.height())
                     .toImage();
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            QColor c = img.pixelColor(x, y);
            if (c.green() > 120 && c.green() > c.red() + 60 && c.green() > c.blue() + 40) ++n;
        }
    return n;
}

void saveScreenshot(const QString& name) {
    const char* build = std::getenv("TUNVORA_BUILD_DIR");
    QString dir = QString::fromLocal8Bit(build ? build : ".") + "/screenshots";
    QDir().mkpath(dir);
    QGuiApplication::primaryScreen()->grabWindow(0).save(dir + "/" + name);
}

TEST(TrayDesktop, AppearsWithATrayHostAndItsIconFollowsTheConnection) {
    setCurrentLanguage("en");
    TrayHooks hooks;
    hooks.state = [] { return TrayState{false, "A", {"A", "B"}}; };

    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "no tray host yet";
    {
        Tray none(hooks);
        none.setupTray();
        EXPECT_EQ(none.desk(), nullptr);
    }

    Child trayer = startTrayer();
    ASSERT_TRUE(waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));

    Tray t(hooks);
    t.setupTray();
    ASSERT_NE(t.desk(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return t.ready(); }, 3000));
    EXPECT_TRUE(t.desk()->isVisible());
    // Embedded in the host's panel: a place on screen.
    ASSERT_TRUE(waitUntil([&] { return t.desk()->geometry().width() > 0; }, 5000));
    QRect where = t.desk()->geometry();
    ASSERT_TRUE(waitUntil([&] { return !t.lastTraySig().isEmpty(); }));
    EXPECT_EQ(t.lastTraySig(), "0::A::A|B");

    spin(300);
    EXPECT_EQ(greenPixels(where), 0) << "starts with the disconnected icon";
    saveScreenshot("tray_disconnected.png");

    t.setTrayConnected(true);
    EXPECT_TRUE(waitUntil([&] { return greenPixels(where) > 20; }, 3000)) << "the connected icon is drawn";
    saveScreenshot("tray_connected.png");

    t.setTrayConnected(false);
    EXPECT_TRUE(waitUntil([&] { return greenPixels(where) == 0; }, 3000)) << "back to the disconnected icon";
}

// Runs the event loop until the program ends it; false when it did not (the
// loop is then ended from outside after a while).
bool runUntilQuit() {
    QTimer failsafe;
    failsafe.setSingleShot(true);
    QObject::connect(&failsafe, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    failsafe.start(20000);
    return QCoreApplication::exec() == 0;
}

std::unique_ptr<CommonGUI> shownWindow() {
    auto g = CommonGUI::New();
    g->prepare();
    g->showWindow();
    return g;
}

// The program's own window on this desktop: without a tray host there is no
// way back to a hidden window, so closing it ends the program; with one it
// hides, and the tray's Quit ends the program even while the window is shown.
TEST(TrayDesktop, TheWindowsCloseAndTheTraysQuit) {
    setCurrentLanguage("en");
    ASSERT_TRUE(waitUntil([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
    {
        auto g = shownWindow();
        QTimer::singleShot(100, [&] { g->window()->close(); });
        ASSERT_TRUE(runUntilQuit());
        EXPECT_TRUE(g->quitting());
        EXPECT_TRUE(g->Cleanup());
    }

    Child trayer = startTrayer();
    ASSERT_TRUE(waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
    auto g = shownWindow();
    ASSERT_TRUE(waitUntil([&] { return g->tray()->ready() && g->tray()->desk()->isVisible(); }, 10000));
    g->window()->close();
    EXPECT_FALSE(g->window()->isVisible());
    spin(200);
    EXPECT_FALSE(g->quitting()) << "the program runs on in the tray";

    g->showWindow();
    ASSERT_TRUE(waitUntil([&] { return g->window()->isVisible(); }));
    QTimer::singleShot(0, [&] { g->tray()->trayQuitItem()->trigger(); });
    ASSERT_TRUE(runUntilQuit());
    EXPECT_FALSE(g->window()->isVisible());
    EXPECT_FALSE(g->tray()->desk()->isVisible()) << "the icon goes with the window";
    EXPECT_TRUE(g->Cleanup());
}

// Started at login (-autostart): with a tray host only the icon shows, and
// the window waits to be asked for; without one the window shows, as there
// would be no way to it.
TEST(TrayDesktop, StartedAtLoginOnlyTheIconShows) {
    setCurrentLanguage("en");
    ASSERT_TRUE(waitUntil([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
    {
        auto g = CommonGUI::New();
        g->setStartHidden(true);
        g->prepare();
        g->startupDecision();
        EXPECT_TRUE(waitUntil([&] { return g->window()->isVisible(); }, 10000)) << "no tray: the window shows";
        g->Quit();
        EXPECT_TRUE(g->Cleanup());
    }
    Child trayer = startTrayer();
    ASSERT_TRUE(waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
    auto g = CommonGUI::New();
    g->setStartHidden(true);
    g->prepare();
    g->startupDecision();
    ASSERT_TRUE(waitUntil([&] { return g->tray()->ready() && g->tray()->desk()->isVisible(); }, 10000));
    spin(1000);  // the start-up decision has long been made
    EXPECT_FALSE(g->window()->isVisible());
    saveScreenshot("tray_started_at_login.png");
    g->showWindow();  // what the tray's Show does
    EXPECT_TRUE(waitUntil([&] { return g->window()->isVisible(); }));
    g->Quit();
    EXPECT_TRUE(g->Cleanup());
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // ctest lists the cases before each run: no display needed for that.
    if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    testutil::TempDir home;
    setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home.path() + "/cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
    setenv("XDG_STATE_HOME", (home.path() + "/state").c_str(), 1);
    // The program's own window too: no backend, no Discord, an instance key of its own.
    testutil::WriteFile(home.file("tunvora.ini"), "[backend]\nurl = http://127.0.0.1:9\n[discord]\nclient_id = 0\n"
                                                      "[latency]\nurl =\n"
                                                      "[app]\ninstance_key = " + testutil::FreeInstanceKey() + "\n");
    setenv("TUNVORA_AUTO_UPDATE", "0", 1);
    setenv("TUNVORA_SETTINGS", home.file("tunvora.ini").c_str(), 1);
    // No session bus: Qt then embeds the icon in the X tray host (XEmbed)
    // instead of looking for a StatusNotifier watcher.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    Child xvfb = startXvfb();
    setenv("DISPLAY", g_display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int rc;
    {
        // The application must close its X connection before the server goes.
        QApplication app(argc, argv);
        rc = RUN_ALL_TESTS();
    }
    return rc;
}
