/*
 * Checks the list of programs sent through the VPN, from its text form up to the window that edits
 * it. The parsers get plain strings and fixtures, the Windows enumeration runs against shell
 * scripts placed first on PATH, and the X11 one against a private Xvfb. The window tests share a
 * fixture with one engine manager and one window: text in the entry goes raw to the stored
 * preference and parsed to the manager, so both ends are compared. Opening, closing and picking
 * finish in the Qt event loop, so a step has to wait for its result before the next one begins.
 */
#include "gui/appvpn.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSettings>
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "engine/manager.h"
#include "engine/mode.h"
#include "gui/custom/button.h"
#include "gui/gui.h"
#include "gui/i18n.h"
#include "gui_main.h"
#include "testutil.h"
#include "utils/paths.h"
#include "utils/process.h"

#ifndef _WIN32
#include <xcb/xcb.h>
#endif

using namespace gui;
using guitest::spin;
using guitest::waitUntil;
using Strings = std::vector<std::string>;

namespace {

// ---- the list text -------------------------------------------------------

TEST(AppList, ParseSplitsTrimsAndDropsRepeats) {
    struct Case {
        std::string raw;
        Strings want;
    };
    // Commas, semicolons and line breaks all separate. In the first row A.EXE equals a.exe without
    // regard to case and is dropped, the first spelling staying, and the empty line yields no
    // entry. Tabs and spaces go only at the ends of a name: the one inside "my tool.exe" is part
    // of it.
    for (const Case& c : std::vector<Case>{
             {"a.exe, A.EXE;b.exe\r\n\r\nc.exe", {"a.exe", "b.exe", "c.exe"}},
             {"  my tool.exe  ", {"my tool.exe"}},
             {"my\ttool.exe\n\tC:\\Apps\\x.exe\t", {"my\ttool.exe", "C:\\Apps\\x.exe"}},
             {"\xC3\x84pp.exe\n\xC3\xA4PP.EXE", {"\xC3\x84pp.exe"}},  // Äpp.exe, äPP.EXE: full Unicode case
             {"\xC2\xA0z.exe\xC2\xA0", {"z.exe"}},                      // no-break spaces are white space
             {",;\r\n ,", {}},
             {"", {}},
         }) {
        EXPECT_EQ(parseAppList(c.raw), c.want) << c.raw;
    }
}

TEST(AppList, AppendAddsOnceAndNormalises) {
    struct Case {
        std::string raw, program, want;
    };
    // An append also rewrites the old text to one name per line, even when the program is already
    // there: "chrome.exe, telegram.exe" plus "Chrome.exe" gains no entry but loses its comma. A
    // blank program is no append at all, so the text comes back untouched, stray separators
    // included.
    for (const Case& c : std::vector<Case>{
             {"chrome.exe, telegram.exe", "Chrome.exe", "chrome.exe\ntelegram.exe"},
             {"chrome.exe;", "  zoom.exe ", "chrome.exe\nzoom.exe"},
             {"", "zoom.exe", "zoom.exe"},
             {"a.exe,,\r\n", "   ", "a.exe,,\r\n"},
             {"a.exe,,\r\n", "", "a.exe,,\r\n"},
         }) {
        EXPECT_EQ(appendAppPath(c.raw, c.program), c.want) << c.raw << " + " << c.program;
    }
}

TEST(AppList, OwnProcessNames) {
    std::string self = std::filesystem::path(*utils::ExecutablePath()).filename().string();
    // The rows below spell out this name, so a renamed test binary has to stop here rather than
    // fail them one by one.
    ASSERT_EQ(self, "test_gui");
    struct Case {
        std::string name;
        bool own;
    };
    // The second row shows the steps: trimmed, compared without case and with one ".exe" removed,
    // " TEST_GUI.EXE " becomes test_gui. The same single removal leaves "test_gui.exe" from the
    // third row, which is a different name. The fifth row matches because the name only has to
    // contain the product's, in whatever case.
    for (const Case& c : std::vector<Case>{
             {"test_gui", true},
             {" TEST_GUI.EXE ", true},
             {"test_gui.exe.exe", false},  // one ".exe" comes off, not two
             {"Tunvora.exe", true},
             {"my-TUNVORA-helper", true},
             {"chrome.exe", false},
             {"  ", false},
         }) {
        EXPECT_EQ(isOwnProcessName(c.name), c.own) << c.name;
    }
}

// ---- the running programs ------------------------------------------------

TEST(RunningApps, CSVQuotingAndShapeErrors) {
    // One input for all the quoting rules: the byte order mark is skipped, a doubled quote stands
    // for one, a comma or line break inside quotes belongs to the field, an empty quoted field
    // still counts, and the blank line between the records makes no record.
    auto ok = parseCSV("\xEF\xBB\xBF\"a \"\"b\"\"\",\"1,2\",plain\r\n\r\n\"\",x,\"multi\nline\"\n");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(*ok, (std::vector<Strings>{{"a \"b\"", "1,2", "plain"}, {"", "x", "multi\nline"}}));

    for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
             {"\"a\",\"b\"\n\"c\"\n", "line 2: 1 fields where the first record has 2"},
             {"\"a\",\"b\n", "line 1: quoted field not closed"},
             {"a,b\"c\n", "line 1: quote inside an unquoted field"},
             {"\"a\"x,b\n", "line 1: text after a closing quote"},
         }) {
        auto r = parseCSV(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message(), want);
    }
}

// The fixture is tasklist's output on a desktop; its "Test_Gui.exe" is the
// test program itself, which must never be offered.
TEST(RunningApps, FixtureKeepsTitledDesktopProgramsOnceInByteOrder) {
    auto records = parseCSV(testutil::ReadFile(testutil::Fixture("gui/tasklist.csv")));
    ASSERT_TRUE(records) << records.error().message();
    // PowerShell's process names lack the extension, while tasklist's have it. The set therefore
    // holds lower-case names with ".exe" added, and a bare ".exe", which an empty name would turn
    // into, must not get in.
    std::set<std::string> fg = foregroundNamesFromOutput(testutil::ReadFile(testutil::Fixture("gui/powershell.txt")));
    EXPECT_TRUE(fg.contains("zoom.exe"));
    EXPECT_TRUE(fg.contains("applicationframehost.exe"));
    EXPECT_FALSE(fg.contains(".exe"));
    // notepad has no titled window, MsMpEng is a service, the rest are ours.
    EXPECT_EQ(filterRunningApps(*records, fg), (Strings{"Zoom.exe", "chrome.exe", "explorer.exe"}));
    // With no foreground names nothing is kept: an empty set does not mean "do not filter". In the
    // result above, byte order puts the capital Z of Zoom.exe before chrome.exe.
    EXPECT_EQ(filterRunningApps(*records, {}), Strings{});
}

// The Windows enumeration against stand-ins for tasklist and PowerShell that
// insist on the exact arguments.
TEST(RunningApps, WindowsEnumerationThroughTheTwoTools) {
    testutil::TempDir bin;
    const std::string query =
        "Get-Process | Where-Object { $_.MainWindowHandle -ne 0 -and $_.MainWindowTitle -ne '' } | "
        "Select-Object -ExpandProperty ProcessName";
    // The note goes to the error stream on every accepted call. In the good row it must not end up
    // in the CSV, and in the "exit 3" row it must turn up in the error message.
    auto writeTasklist = [&](const std::string& body) {
        testutil::WriteFile(bin.file("tasklist"),
                            "#!/bin/sh\n[ \"$*\" = \"/FO CSV /NH\" ] || { echo \"args: $*\" >&2; exit 2; }\n"
                            "echo 'INFO: a note on the error stream' >&2\n" + body + "\n",
                            0755);
    };
    auto writePowershell = [&](const std::string& body) {
        // The query holds "$_" and quotes: compared with a copy in a file, never through the shell.
        testutil::WriteFile(bin.file("query"), query);
        // Requiring exactly three arguments proves that the query arrives as one piece and was not
        // split at its spaces. A mismatch exits with 2, which would show up as an empty list.
        testutil::WriteFile(bin.file("powershell"),
                            "#!/bin/sh\n[ \"$1\" = -NoProfile ] && [ \"$2\" = -Command ] && [ \"$3\" = \"$(cat '" +
                                bin.file("query") + "')\" ] && [ $# -eq 3 ] || { echo \"args: $*\" >&2; exit 2; }\n" +
                                body + "\n",
                            0755);
    };
    // The scripts come first so that they are the ones found; the system folders stay because the
    // scripts themselves call cat.
    testutil::ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
    const std::string csv = "cat '" + testutil::Fixture("gui/tasklist.csv") + "'";
    const std::string names = "cat '" + testutil::Fixture("gui/powershell.txt") + "'";

    struct Case {
        std::string tasklist, powershell;
        Strings want;
        std::string error;  // the error's beginning, when one is expected
    };
    // The two tools fail differently: without tasklist there is nothing to list and the call is an
    // error, while a failing PowerShell query still gives a good result with no names in it.
    for (const Case& c : std::vector<Case>{
             {csv, names, {"Zoom.exe", "chrome.exe", "explorer.exe"}, ""},
             {csv, "exit 1", {}, ""},  // a failing query only empties the list
             {"exit 3", names, {}, "list running apps: exit status 3: INFO: a note on the error stream"},
             {"printf '\"a\",\"b\"\\r\\n\"c\"\\r\\n'", names, {}, "parse running apps: line 2: 1 fields"},
             {"", names, {}, "list running apps: "},  // no tasklist at all
         }) {
        // The rows before this one left a working script behind, so it has to be deleted for the
        // tool to be absent.
        if (c.tasklist.empty())
            std::filesystem::remove(bin.file("tasklist"));
        else
            writeTasklist(c.tasklist);
        writePowershell(c.powershell);
        auto got = listRunningAppsWindows(utils::Context::background());
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got);
            // Only the beginning is compared, since the rest of a message, such as the reason a
            // program could not be started, is not fixed by the table.
            EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error);
        }
    }
}

#ifndef _WIN32
// Xvfb on a display it picks, a connection of our own to it, and clean-up.
class XDisplay {
public:
    // Each early return leaves screen_ null, which is how ok() reports a failed start. The
    // destructor copes with every such half-built state.
    XDisplay() {
        utils::ProcessOptions o;
        o.program = "Xvfb";
        // With -displayfd 1 Xvfb picks a free display itself and writes its number and a line
        // break to standard output once it is ready. That avoids clashes with other displays and
        // makes the read below double as the wait for start-up.
        o.args = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"};
        // Standard output must carry the display number alone; anything Xvfb prints on its error
        // stream would otherwise be read as part of it.
        o.output = utils::Output::Separate;
        o.ownGroup = true;
        auto p = utils::Process::start(o);
        if (!p) return;
        server_ = std::move(*p);
        std::string number;
        char c;
        while (server_->readOutput(&c, 1) == 1 && c != '\n') number += c;
        if (number.empty()) return;
        name_ = ":" + number;
        conn_ = xcb_connect(name_.c_str(), nullptr);
        // xcb_connect returns an object even when it fails, and that object still has to be
        // disconnected, so conn_ keeps it and only screen_ stays null.
        if (xcb_connection_has_error(conn_)) return;
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    }
    // The connection is closed while the server still runs; then the server is killed and waited
    // for, so that no process outlives the test.
    ~XDisplay() {
        if (conn_) xcb_disconnect(conn_);
        if (server_) {
            (void)server_->kill();
            server_->wait();
        }
    }
    // screen_ is set last, so true also means that the server runs, the name is known and the
    // connection works. The other members count on that.
    bool ok() const { return screen_ != nullptr; }
    const std::string& name() const { return name_; }
    long serverPid() const { return server_->pid(); }

    xcb_atom_t atom(const char* n) {
        // The 0 asks the server to create the atom if no client has used the name yet, as on a
        // fresh Xvfb. The reply is allocated by xcb and is ours to free.
        auto* r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, uint16_t(strlen(n)), n), nullptr);
        xcb_atom_t a = r->atom;
        free(r);
        return a;
    }
    // A top-level window claiming to belong to pid, titled when title is not null.
    xcb_window_t window(const char* title, long pid, bool mapped) {
        xcb_window_t w = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, screen_->root, 0, 0, 40, 40, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
        if (title)
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                                uint32_t(strlen(title)), title);
        // A property of format 32 is read as 32-bit items, so the long has to be narrowed before
        // its address is passed.
        uint32_t p = uint32_t(pid);
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &p);
        if (mapped) xcb_map_window(conn_, w);
        // Requests wait in a buffer on our side. Without this round trip the enumeration, which
        // uses a connection of its own, could look before the window or its properties exist.
        xcb_aux_sync();
        return w;
    }
    // What a window manager publishes.
    void setClientList(const std::vector<xcb_window_t>& ws) {
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, screen_->root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW,
                            32, uint32_t(ws.size()), ws.data());
        xcb_aux_sync();
    }

private:
    // The server answers requests of one connection in order, so once this reply is here all
    // earlier ones have been carried out. The reply itself does not matter.
    void xcb_aux_sync() { free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

    std::unique_ptr<utils::Process> server_;
    std::string name_;
    xcb_connection_t* conn_ = nullptr;
    // Points into the setup data owned by conn_: it is not freed separately and is invalid after
    // the disconnect.
    xcb_screen_t* screen_ = nullptr;
};

// Returns null when the program cannot be started, which the caller has to check. The child must
// be ended with endChild().
std::unique_ptr<utils::Process> startChild(const std::string& program, const Strings& args,
                                           std::map<std::string, std::string> env = {}) {
    utils::ProcessOptions o;
    o.program = program;
    o.args = args;
    o.output = utils::Output::Discard;
    o.inputPipe = true;
    o.env = std::move(env);
    auto p = utils::Process::start(o);
    return p ? std::move(*p) : nullptr;
}

// Accepts the null of a failed start. The wait after the kill collects the child, so it does not
// linger as a zombie.
void endChild(const std::unique_ptr<utils::Process>& p) {
    if (!p) return;
    p->closeInput();
    (void)p->kill();
    p->wait();
}

TEST(RunningApps, X11ListsOwnersOfTitledTopLevelWindows) {
    if (!utils::LookPath("Xvfb")) GTEST_SKIP() << "no Xvfb";
    XDisplay x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    // listRunningAppsX11() takes no display argument, so the private one is handed over through
    // the environment.
    testutil::ScopedEnv display("DISPLAY", x.name());

    // A real toolkit program that sets its own title and process id. The platform is forced to xcb
    // because the test run's own setting could keep it off the X server.
    auto qtApp = startChild(APPVPN_XCLIENT, {"Notes"}, {{"DISPLAY", x.name()}, {"QT_QPA_PLATFORM", "xcb"}});
    // Has no window of its own; it lends a live process id, and the name "sleep", to the window
    // created for it below.
    auto sleeper = startChild("sleep", {"60"});
    ASSERT_TRUE(qtApp && sleeper);
    const std::string qtName = std::filesystem::path(APPVPN_XCLIENT).filename().string();

    // Each of the three windows is left out of the first listing for a different reason: it
    // belongs to this very process, it has no title, or it is not mapped.
    xcb_window_t ours = x.window("Tunvora", getpid(), true);
    xcb_window_t untitled = x.window(nullptr, x.serverPid(), true);
    xcb_window_t hidden = x.window("Hidden", sleeper->pid(), false);

    // No window manager: the mapped children of the root.
    utils::Result<Strings> got;
    // The Qt program needs time to show its window, so an empty list is retried for up to 15
    // seconds. The first list with a name in it must already be exactly right.
    EXPECT_TRUE(waitUntil([&] {
        got = listRunningAppsX11();
        return got && !got->empty();
    }, 15000));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, Strings{qtName});

    // A window manager's list wins, mapped or not.
    x.setClientList({ours, untitled, hidden});
    // Of the three published windows ours and the untitled one are still refused, while the
    // unmapped one now counts. The Qt program's window is still on the screen but drops out,
    // because the published list does not name it.
    got = listRunningAppsX11();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, Strings{"sleep"});

    endChild(qtApp);
    endChild(sleeper);
}

TEST(RunningApps, X11WithoutDisplayIsAnError) {
    testutil::ScopedEnv display("DISPLAY", "");
    auto got = listRunningAppsX11();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "list running apps: no X display (DISPLAY is not set)");
}
#endif

// ---- the window ----------------------------------------------------------

class AppVPNWindowTest : public ::testing::Test {
protected:
    // win is already constructed at this point, which is early enough: the stored text is read
    // when the window opens, so a test may also replace it before its first open.
    void SetUp() override {
        setCurrentLanguage("en");
        // Mixed separators and a repeat, so a test can tell the raw text from the parsed list,
        // which is a.exe and b.exe.
        setPreference(kAppVPNAppsKey, "a.exe\nb.exe, a.exe");
    }
    // A box left over from a failed test would be found by messageBox() in the next one, and the
    // language setting outlives the fixture too.
    void TearDown() override {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w)) delete box;
        setCurrentLanguage("en");
    }
    // Opened, with the opening animation over.
    void openAndSettle() {
        win.open();
        ASSERT_TRUE(waitUntil([&] { return win.window() && win.window()->isVisible() && !win.animating(); }));
    }
    // Null when no box shows up in time, so callers assert on the result before they use it.
    QMessageBox* messageBox() {
        QMessageBox* found = nullptr;
        waitUntil([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) found = box;
            return found != nullptr;
        });
        return found;
    }

    // Declared before win, which works on this manager, so that it is destroyed after it.
    engine::Manager mgr;
    AppVPNWindow win{mgr, nullptr};
};

TEST_F(AppVPNWindowTest, EditsAreSavedAndHandedToTheEngine) {
    openAndSettle();
    QWidget* w = win.window();
    EXPECT_EQ(w->windowTitle(), "App VPN");
    EXPECT_EQ(w->size(), QSize(420, 440));
    EXPECT_EQ(w->minimumSize(), w->maximumSize());
    EXPECT_EQ(win.entry()->toPlainText(), "a.exe\nb.exe, a.exe") << "stored text loaded";
    EXPECT_EQ(mgr.TunIncludeApps(), Strings{}) << "loading saves nothing";

    win.entry()->setPlainText("x.exe; y.exe\nX.EXE");
    // The preference keeps the text exactly as typed, while the engine gets the parsed list, in
    // which X.EXE repeats x.exe.
    EXPECT_EQ(preference(kAppVPNAppsKey).toString(), "x.exe; y.exe\nX.EXE");
    EXPECT_EQ(mgr.TunIncludeApps(), (Strings{"x.exe", "y.exe"}));

    // The title bar's close only hides; reopening shows the same window and the stored text.
    w->close();
    // Waiting for the window to hide is not enough: an open() requested while the animation still
    // runs would be dropped.
    ASSERT_TRUE(waitUntil([&] { return !w->isVisible() && !win.animating(); }));
    // Changed behind the window's back, so that the text after reopening can only come from the
    // store and not from the old entry.
    setPreference(kAppVPNAppsKey, "z.exe");
    win.open();
    ASSERT_TRUE(waitUntil([&] { return w->isVisible() && !win.animating(); }));
    EXPECT_EQ(win.window(), w);
    EXPECT_EQ(win.entry()->toPlainText(), "z.exe");
}

TEST_F(AppVPNWindowTest, VeilFadesAndRequestsDuringAnAnimationAreDropped) {
    win.open();
    win.open();  // a second request while the first is queued or running
    auto* veil = static_cast<Veil*>(win.veil());
    // A close asked for while the opening animation runs is dropped. The
    // request is made in the same turn of the event loop that first sees the
    // window, so a slow machine cannot let the animation end in between.
    bool closedDuringAnimation = false;
    std::vector<int> alphas;
    ASSERT_TRUE(waitUntil([&] {
        if (!win.window() || !win.window()->isVisible()) return false;
        if (!closedDuringAnimation && win.animating()) {
            EXPECT_TRUE(veil->isVisible());
            win.hideAnimated();
            closedDuringAnimation = true;
        }
        // Sampled at each poll, so the number of values varies with the machine. The checks below
        // therefore look only at their order and upper bound.
        if (win.animating()) alphas.push_back(veil->fill().alpha());
        return !win.animating();
    }));
    // Time for the close to take effect after all, had it been put off until the animation ended
    // instead of dropped.
    spin(250);
    EXPECT_TRUE(win.window()->isVisible());
    EXPECT_FALSE(veil->isVisible());
    EXPECT_TRUE(std::all_of(alphas.begin(), alphas.end(), [](int a) { return a <= kAppVPNShowAlpha; }));
    // Sorted when read backwards means never rising in time: samples of 90, 40, 0 read as 0, 40,
    // 90.
    EXPECT_TRUE(std::is_sorted(alphas.rbegin(), alphas.rend())) << "the veil only lightens";

    // Closing runs the other way, from light to dark, so the opening's samples would spoil the
    // order.
    alphas.clear();
    win.closeButton()->Tapped();
    ASSERT_TRUE(waitUntil([&] {
        if (veil->isVisible()) alphas.push_back(veil->fill().alpha());
        return !win.window()->isVisible();
    }));
    EXPECT_FALSE(win.animating());
    EXPECT_FALSE(veil->isVisible());
    // The veil is back at zero once the window is hidden, although the last samples were its
    // darkest.
    EXPECT_EQ(veil->fill().alpha(), 0);
    EXPECT_TRUE(std::is_sorted(alphas.begin(), alphas.end())) << "the veil only darkens";
    EXPECT_TRUE(std::all_of(alphas.begin(), alphas.end(), [](int a) { return a <= kAppVPNHideAlpha; }));
}

// An empty list says what it is for and offers Add; typing a name puts it away.
TEST_F(AppVPNWindowTest, AnEmptyListSaysWhatItIsFor) {
    setPreference(kAppVPNAppsKey, QString());
    // A fixed lister keeps the result independent of what runs on the machine.
    win.setLister([](const utils::Context&) { return utils::Result<Strings>(Strings{"Zoom.exe"}); });
    openAndSettle();
    ASSERT_TRUE(win.emptyState());
    EXPECT_TRUE(win.emptyState()->isVisible());
    EXPECT_EQ(win.emptyLine()->text(), "No apps yet. Add the apps that should go through the VPN.");
    // Below the placeholder's examples, inside the entry.
    QRect inEntry(win.emptyState()->mapTo(win.entry(), QPoint(0, 0)), win.emptyState()->size());
    EXPECT_TRUE(win.entry()->rect().contains(inEntry));
    QFontMetrics fm(win.entry()->font());
    // The overlay has to start more than four text lines down, which leaves the placeholder's
    // lines readable above it.
    EXPECT_GT(inEntry.top(), fm.lineSpacing() * 4) << "over the placeholder";
    win.window()->grab().save(guitest::screenshotDir() + "/app-list-empty-en.png");

    win.emptyAddButton()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return win.picker() && win.picker()->isVisible(); }));
    win.pickerAddButton()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return !win.picker(); }));
    // Adding to an empty list gives the bare name, with no line break in front.
    EXPECT_EQ(win.entry()->toPlainText(), "Zoom.exe");
    EXPECT_FALSE(win.emptyState()->isVisible());
    win.entry()->setPlainText(" \n");
    EXPECT_TRUE(win.emptyState()->isVisible()) << "blanks are no list";
    win.entry()->setPlainText("x");
    EXPECT_FALSE(win.emptyState()->isVisible());
}

TEST_F(AppVPNWindowTest, PickerAddsTheChosenProgram) {
    win.setLister([](const utils::Context&) { return utils::Result<Strings>(Strings{"Zoom.exe", "chrome.exe"}); });
    openAndSettle();

    win.addButton()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return win.picker() && win.picker()->isVisible(); }));
    QComboBox* choice = win.pickerChoice();
    ASSERT_EQ(choice->count(), 2);
    EXPECT_EQ(choice->currentText(), "Zoom.exe");
    EXPECT_EQ(win.picker()->size(), QSize(300, 210));
    win.pickerAddButton()->Tapped();  // the drop-down untouched: the first program
    ASSERT_TRUE(waitUntil([&] { return !win.picker(); }));
    // The picker adds through the same tidying as an append: the stored "a.exe, b.exe, a.exe" in
    // its mixed form becomes one name per line without the repeat, and then the new name follows.
    EXPECT_EQ(win.entry()->toPlainText(), "a.exe\nb.exe\nZoom.exe");
    EXPECT_EQ(mgr.TunIncludeApps(), (Strings{"a.exe", "b.exe", "Zoom.exe"}));

    win.addButton()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return win.picker() != nullptr; }));
    win.pickerChoice()->setCurrentIndex(1);
    win.pickerAddButton()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return !win.picker(); }));
    EXPECT_EQ(preference(kAppVPNAppsKey).toString(), "a.exe\nb.exe\nZoom.exe\nchrome.exe");

    win.addButton()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return win.picker() != nullptr; }));
    // Close must end the picker without adding the program that is preselected in the drop-down.
    win.pickerCloseButton()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return !win.picker(); }));
    EXPECT_EQ(win.entry()->toPlainText(), "a.exe\nb.exe\nZoom.exe\nchrome.exe");
}

TEST_F(AppVPNWindowTest, PickerFailuresExplainThemselves) {
    struct Case {
        utils::Result<Strings> listed;
        QString title, text;
    };
    for (const Case& c : std::vector<Case>{
             {utils::fail("list running apps: exit status 1"), "Error",
              "The list of running apps could not be read. Type the app's name instead."},
             {Strings{}, "Tunvora", "No running apps found."},
         }) {
        // The outcome is copied into the lister, because win keeps the lister after the table of
        // cases is gone.
        win.setLister([listed = c.listed](const utils::Context&) { return listed; });
        // Only the first row opens the window; the second reuses it.
        if (!win.window()) openAndSettle();
        win.addButton()->Tapped();
        QMessageBox* box = messageBox();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->windowTitle(), c.title);
        EXPECT_EQ(box->text(), c.text);
        EXPECT_EQ(box->parentWidget(), win.window());
        EXPECT_FALSE(win.picker());
        // Removed before the next row, where messageBox() could otherwise return this one again.
        delete box;
    }
}

TEST_F(AppVPNWindowTest, LanguageSwitchRelabelsWindowAndPicker) {
    win.setLister([](const utils::Context&) { return utils::Result<Strings>(Strings{"Zoom.exe", "chrome.exe"}); });
    openAndSettle();
    win.addButton()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return win.picker() && win.picker()->isVisible(); }));
    const QString dir = guitest::screenshotDir();

    // Persian first and then English, so the switch is tested in both directions with the picker
    // open throughout.
    for (const Language lang : {"fa", "en"}) {
        setCurrentLanguage(lang);
        win.refreshTexts();
        // Lets the layout run, since the positions below are read from it.
        spin(50);
        EXPECT_EQ(win.window()->windowTitle(), Tr("ui.appvpn.window.title"));
        // The window keeps its size whatever the length of the translated texts.
        EXPECT_EQ(win.window()->size(), QSize(420, 440));
        EXPECT_EQ(win.heading()->text(), Tr("ui.appvpn.apps"));
        EXPECT_EQ(win.hint()->text(), Tr(platformTextKey("ui.appvpn.hint")));
        EXPECT_EQ(win.entry()->placeholderText(), Tr(platformTextKey("ui.appvpn.placeholder")));
        EXPECT_EQ(win.addButton()->Text, Tr("ui.appvpn.add"));
        EXPECT_EQ(win.closeButton()->Text, Tr("ui.close"));
        EXPECT_EQ(win.pickerHeading()->text(), Tr("ui.appvpn.running.foreground"));
        EXPECT_EQ(win.pickerAddButton()->Text, Tr("ui.appvpn.add"));
        EXPECT_EQ(win.pickerCloseButton()->Text, Tr("ui.close"));
        // The heading and the hint sit on the trailing side in Persian.
        QWidget* row = win.headingRow();
        QRect heading = win.heading()->geometry();
        if (lang == "fa") {
            // With a row 400 wide, the Persian heading must start beyond 100 and the English one
            // must end before 300. The loose bounds leave room for different fonts.
            EXPECT_GT(heading.left(), row->width() / 4);
            EXPECT_TRUE(win.hint()->alignment() & Qt::AlignRight);
        } else {
            EXPECT_LT(heading.right(), row->width() * 3 / 4);
            EXPECT_TRUE(win.hint()->alignment() & Qt::AlignLeft);
        }
        // The same text for both languages, so that the two pictures differ only in language and
        // direction.
        win.entry()->setPlainText("chrome.exe\ntelegram.exe\nC:\\Games\\dota2.exe");
        win.window()->grab().save(dir + "/appvpn-window-" + QString::fromStdString(lang) + ".png");
        win.picker()->grab().save(dir + "/appvpn-picker-" + QString::fromStdString(lang) + ".png");
    }
}

TEST(AppVPNButton, ShownOnlyInAppVPNMode) {
    QWidget row;
    auto* slot = new QWidget(&row);
    auto* button = new QWidget(slot);
    auto* spacer = new QWidget(&row);
    row.show();
    // The first mode comes again at the end to show that the hidden widgets return.
    for (auto [mode, shown] : std::vector<std::pair<engine::Mode, bool>>{
             {engine::Mode::AppVPN, true}, {engine::Mode::Proxy, false}, {engine::Mode::Tun, false},
             {engine::Mode::AppVPN, true}}) {
        applyAppVPNButtonVisibility(mode, button, slot, spacer);
        // isVisibleTo() also looks at the parents up to the row, so the button counts as shown
        // only if its slot is shown too.
        for (QWidget* w : {button, slot, spacer}) EXPECT_EQ(w->isVisibleTo(&row), shown) << int(mode);
    }
    applyAppVPNButtonVisibility(engine::Mode::AppVPN, nullptr, nullptr, nullptr);  // nothing built yet
}

}  // namespace
