// The client's session-bound pieces run as a signed-in user (not root): the
// keyring, the notification service, the desktop proxy and the settings file
// that count are that user's. Each test gets a fresh user with a private
// D-Bus session carrying gnome-keyring, dconf and a notification recorder.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "helpers/netns.h"
#include "helpers/testuser.h"
#include "helpers/testutil.h"
#include "utils/process.h"
#include "utils/strings.h"

namespace {

using namespace std::chrono_literals;

// Builds a desktop session for a separate user and runs the client's pieces inside it. SetUp fills
// a home folder, gives it to the user, starts a bus, reads back its address, then starts the
// keyring, dconf and the recorder on that bus and waits for their names. Tests use probe and runAs
// for commands that run to their end, and start for programs that keep running; all of them take
// their environment from userEnv. Processes from start gather in procs, which TearDown empties of
// running programs. Changing owners and users requires the test itself to run as root.
class UserSession : public ::testing::Test {
protected:
    // A fatal assertion in here skips the test body, but TearDown still runs and stops whatever
    // was already started. The mode set first lets the session user pass through the temporary
    // folder to reach home.
    void SetUp() override {
        ::chmod(root.path().c_str(), 0755);
        for (const char* d : {"home", "home/.config/Tunvora", "home/.local/state", "home/.local/share", "home/.cache",
                              "home/run"})
            std::filesystem::create_directories(root.file(d));
        // The URL is what the settings test reads back. The process id, padded to 17 digits, gives
        // concurrent runs different keys: 1234 becomes 00000000000001234.
        testutil::WriteFile(root.file("home/.config/Tunvora/tunvora.ini"),
                            "[backend]\nurl = http://users-own.example\n[app]\ninstance_key = privilege-test-" +
                                utils::sprintf("%017d", static_cast<int>(::getpid())) + "\n");
        // A pkexec that only says it was asked.
        std::filesystem::create_directories(root.file("home/bin"));
        // Found before the real one because userEnv puts home/bin first in PATH. Any call leaves
        // the file pkexec-called, whose absence the last test checks.
        testutil::WriteFile(root.file("home/bin/pkexec"), "#!/bin/sh\necho \"$@\" >> \"$HOME/pkexec-called\"\n", 0755);
        testutil::WriteFile(root.file("home/password"), "test-password", 0600);
        // Has to follow the writes above, since those files belong to the test's own user at
        // first. The colon after the name also sets the user's login group.
        testutil::RunCommand({"chown", "-R", user.name + ":", root.file("home")});
        ::chmod(root.file("home/run").c_str(), 0700);
        // No service folders are listed, so this bus cannot activate anything by itself; the
        // services the tests need are started explicitly below.
        testutil::WriteFile(root.file("bus.conf"),
                            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                            "<busconfig><type>session</type>\n"
                            "<listen>unix:path=" + root.file("home/run/bus") + "</listen>\n"
                            "<auth>EXTERNAL</auth>\n"
                            "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                            "<allow own=\"*\"/></policy>\n</busconfig>\n");

        // The address goes to standard output, which is why this process needs readable output
        // while the others discard theirs.
        auto& bus = start({"dbus-daemon", "--config-file=" + root.file("bus.conf"), "--nofork", "--print-address=1"},
                         utils::Output::Separate);
        // Reading blocks until the daemon has printed its address, and going byte by byte stops
        // exactly at the newline. If the daemon dies early, the text stays empty and the prefix
        // check fails.
        std::string address;
        char c;
        while (bus->readOutput(&c, 1) == 1 && c != '\n') address += c;
        ASSERT_EQ(address.rfind("unix:", 0), 0u) << address;
        // From here on userEnv includes the address, so processes started later join this bus.
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);

        // The shell receives the password file as $0 and opens it as the user. With exec the
        // daemon takes the shell's place instead of running as its child.
        start({"/bin/sh", "-c", "exec gnome-keyring-daemon --foreground --unlock --components=secrets <\"$0\"",
               root.file("home/password")});
        start({"/usr/libexec/dconf-service"});
        start({NOTIFICATION_RECORDER, root.file("home/toasts")});
        // The daemons claim their names some time after starting, so a test that ran at once could
        // find nobody there.
        for (const char* name : {"org.freedesktop.secrets", "ca.desrt.dconf", "org.freedesktop.Notifications"})
            ASSERT_TRUE(owned(name)) << name << " never appeared on the user's bus";
    }

    void TearDown() override {
        // Some processes may have ended already, so the result of kill is ignored; wait then makes
        // sure each is gone before the next is handled.
        for (auto& p : procs) {
            (void)p->kill();
            p->wait();
        }
    }

    // The user's environment: their own folders and session bus, nothing of root's.
    std::vector<std::string> userEnv() const {
        std::string home = root.file("home");
        std::vector<std::string> e = {"HOME=" + home,
                                      "PATH=" + home + "/bin:/usr/bin:/bin",
                                      "XDG_CONFIG_HOME=" + home + "/.config",
                                      "XDG_DATA_HOME=" + home + "/.local/share",
                                      "XDG_STATE_HOME=" + home + "/.local/state",
                                      "XDG_CACHE_HOME=" + home + "/.cache",
                                      "XDG_RUNTIME_DIR=" + home + "/run",
                                      "XDG_CURRENT_DESKTOP=GNOME",
                                      "GSETTINGS_BACKEND=dconf"};
        // Holds nothing until SetUp has learned the bus address, so the bus daemon itself starts
        // without one.
        e.insert(e.end(), env.begin(), env.end());
        return e;
    }

    // The returned reference points into procs, and a later call may move the vector's elements.
    // Use it before starting anything else.
    std::unique_ptr<utils::Process>& start(const std::vector<std::string>& argv,
                                           utils::Output out = utils::Output::Discard) {
        auto full = user.as(userEnv(), argv);
        // The command from user.as has the program first and its arguments after it, and is split
        // accordingly.
        utils::ProcessOptions o;
        o.program = full.front();
        o.args.assign(full.begin() + 1, full.end());
        o.output = out;
        auto p = utils::Process::start(o);
        // Throws because a fatal gtest assertion is only possible in a function returning void.
        if (!p) throw std::runtime_error(p.error().message());
        procs.push_back(std::move(*p));
        return procs.back();
    }

    // Runs a command as the user to its end; its output, trimmed.
    std::string runAs(const std::vector<std::string>& argv) const {
        auto r = testutil::RunCommand(user.as(userEnv(), argv), 30);
        return utils::trimSpace(r.output);
    }
    std::string probe(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{USER_PROBE};
        argv.insert(argv.end(), args.begin(), args.end());
        return runAs(argv);
    }

    bool owned(const std::string& name) const {
        // Asks the bus daemon, not the service, so the question works before the service is up. A
        // failed dbus-send lacks the expected text and simply leads to another try until 20
        // seconds have passed.
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            if (runAs({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                       "org.freedesktop.DBus.NameHasOwner", "string:" + name})
                    .find("boolean true") != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Members are destroyed from the bottom up: the process handles go first, then the folder, and
    // the user last.
    testutil::TestUser user;
    testutil::Traversable buildTree{TUNVORA_BUILD_DIR};
    testutil::TempDir root;
    std::vector<std::string> env;
    std::vector<std::unique_ptr<utils::Process>> procs;
};

TEST_F(UserSession, ReadsTheSettingsFileInTheUsersConfig) { EXPECT_EQ(probe({"settings"}), "http://users-own.example"); }

TEST_F(UserSession, TokenLandsInTheUsersKeyring) {
    // Saving and loading are separate processes, so the token has to survive outside the memory of
    // the first.
    ASSERT_EQ(probe({"save-token", "tok-42"}), "ok");
    EXPECT_EQ(probe({"load-token"}), "tok-42");
    // Stored in the user's keyring files, not root's.
    bool inUsersHome = false;
    for (auto& e : std::filesystem::recursive_directory_iterator(root.file("home/.local/share")))
        inUsersHome |= e.path().filename() == "login.keyring";
    EXPECT_TRUE(inUsersHome);
}

TEST_F(UserSession, ToastReachesTheUsersNotificationService) {
    ASSERT_EQ(probe({"toast", "HTTP 127.0.0.1:1 | SOCKS 127.0.0.1:2"}), "ok");
    // The first bar is the recorder's separator before the body; the one in the middle belongs to
    // the body. The recorder writes its line before answering the call.
    EXPECT_NE(testutil::ReadFile(root.file("home/toasts")).find("|HTTP 127.0.0.1:1 | SOCKS 127.0.0.1:2"), std::string::npos)
        << testutil::ReadFile(root.file("home/toasts"));
}

TEST_F(UserSession, DesktopProxyChangesInTheUsersSettings) {
    ASSERT_EQ(probe({"proxy-on", "127.0.0.1:8080"}), "ok");
    // gsettings prints strings with single quotes, so these are part of the expected text.
    EXPECT_EQ(runAs({"gsettings", "get", "org.gnome.system.proxy", "mode"}), "'manual'");
    EXPECT_EQ(runAs({"gsettings", "get", "org.gnome.system.proxy.http", "host"}), "'127.0.0.1'");
    struct stat st {};
    ASSERT_EQ(::stat(root.file("home/.local/state/Tunvora/proxy-state.json").c_str(), &st), 0);
    // The state file must belong to the user, which would not hold if root had written it.
    EXPECT_EQ(st.st_uid, user.uid);
    ASSERT_EQ(probe({"proxy-off"}), "ok");
    EXPECT_EQ(runAs({"gsettings", "get", "org.gnome.system.proxy", "mode"}), "'none'");
}

TEST_F(UserSession, TheProgramStaysTheUserAndNeverRelaunches) {
    // The copy runs from a folder the user owns, and the loop below looks for the log beside it.
    // SetUp's chown came too early for this file, so ownership is set again.
    std::filesystem::copy_file(std::string(TUNVORA_BUILD_DIR) + "/src/tunvora", root.file("home/bin/tunvora"));
    testutil::RunCommand({"chown", "-R", user.name + ":", root.file("home/bin")});
    // Going through env adds a variable for this program alone; the offscreen platform lets Qt run
    // without a display.
    auto& app = start({"env", "QT_QPA_PLATFORM=offscreen", root.file("home/bin/tunvora"), "-logs"});
    std::string log;
    for (int i = 0; i < 1000 && log.find("[startup] running as") == std::string::npos; ++i) {  // up to 20 s
        std::this_thread::sleep_for(20ms);
        for (auto& e : std::filesystem::directory_iterator(root.file("home/bin")))
            if (e.path().filename().string().starts_with("Tunvora-")) log = testutil::ReadFile(e.path().string());
    }
    EXPECT_NE(log.find("[startup] running as user " + user.name +
                       "; the TUN modes will ask for administrator rights when used"),
              std::string::npos)
        << log;
    // Leaves a moment after the log line in which a relaunch or an early exit would show.
    std::this_thread::sleep_for(300ms);
    // An empty exit status means the process is still running.
    EXPECT_FALSE(app->exitStatus()) << "the program ended instead of showing its window";
    EXPECT_FALSE(std::filesystem::exists(root.file("home/pkexec-called")));
}

}  // namespace
