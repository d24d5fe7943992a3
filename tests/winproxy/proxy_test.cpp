// The proxy switcher against recording stand-ins for reg, netsh and the
// desktop tools: small shell scripts first (and alone) on PATH.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/testutil.h"
#include "winproxy/desktop.h"
#include "winproxy/proxy.h"

namespace {

using Call = std::vector<std::string>;  // program, then its arguments

// Holds a blank, yet reaches reg as a single argument.
const std::string kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const std::string kBypass = "<local>;localhost;127.0.0.1;*.msftconnecttest.com;*.msftncsi.com;*.microsoft.com";

// Each stand-in appends its name, its arguments one per line and a "--" line
// to $FAKE_LOG, runs its own body, then exits with $FAKE_EXIT_<name> (default 0).
// The reg stand-in keeps values as files under $FAKE_REG, so that deleting
// an absent value fails as the real tool does.
class FakeTools {
public:
    // With bin alone on PATH, a real reg, netsh or gsettings cannot be started by mistake. The
    // scripts therefore name /bin/sh, /bin/cat and /bin/rm in full and otherwise use what the
    // shell has built in.
    FakeTools() : path_("PATH", dir_.file("bin")), log_("FAKE_LOG", dir_.file("calls.log")),
                  reg_("FAKE_REG", dir_.file("registry")) {
        std::filesystem::create_directories(dir_.file("bin"));
        std::filesystem::create_directories(dir_.file("registry"));
    }

    // The call is logged before body runs, so a body that exits by itself, as the reg one does for
    // an absent value, still leaves its entry.
    void add(const std::string& name, const std::string& body = "") {
        // A shell variable name cannot hold a "-", so dbus-send is steered by FAKE_EXIT_dbus_send.
        std::string var = "FAKE_EXIT_" + name;
        for (char& c : var)
            if (c == '-') c = '_';
        // The exit code is read when the script runs, so a test can make a tool fail after adding
        // it. A code other than 0 also prints the error line that the tests look for after "out=".
        testutil::WriteFile(dir_.file("bin/" + name),
                            "#!/bin/sh\n"
                            "{ printf '%s\\n' '" + name + "'; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; "
                            "printf -- '--\\n'; } >> \"$FAKE_LOG\"\n" +
                                body + "code=${" + var + ":-0}\n"
                                "[ \"$code\" = 0 ] || echo 'ERROR: Access is denied.'\n"
                                "exit $code\n",
                            0755);
    }

    // Reads its arguments by place, in the order regAdd lists them: $1 is the action, $2 the key,
    // $4 the value name, $6 the type and $8 the data. The type is kept beside the data in a
    // ".type" file, so that a query can print both. While FAKE_EXIT_reg is set, add stores
    // nothing, so a refused write leaves the old value.
    void addReg() {
        add("reg",
            "v=\"$FAKE_REG/$4\"\n"
            "case \"$1\" in\n"
            "add) [ -n \"$FAKE_EXIT_reg\" ] || { printf '%s' \"$8\" > \"$v\"; printf '%s' \"$6\" > \"$v.type\"; };;\n"
            "query) if [ -f \"$v\" ]; then printf '\\r\\n%s\\r\\n    %s    %s    %s\\r\\n\\r\\n' \"$2\" \"$4\" \"$(/bin/cat \"$v.type\")\" \"$(/bin/cat \"$v\")\";\n"
            "  else echo 'ERROR: The system was unable to find the specified registry key or value.'; exit 1; fi;;\n"
            "delete) if [ -f \"$v\" ]; then /bin/rm -f \"$v\" \"$v.type\"; else\n"
            "  echo 'ERROR: The system was unable to find the specified registry key or value.'; exit 1; fi;;\n"
            "esac\n");
    }

    // Cuts the log into calls at the "--" lines: "netsh\nwinhttp\n--\n" gives one call, {"netsh",
    // "winhttp"}. An argument must therefore not be "--" itself or hold a line break. The walk
    // relies on each line ending in "\n", as the scripts write it.
    std::vector<Call> calls() const {
        std::vector<Call> out;
        Call cur;
        std::string text = testutil::ReadFile(dir_.file("calls.log"));
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            std::string line = text.substr(start, end - start);
            start = end + 1;
            if (line == "--") {
                out.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(line);
            }
        }
        return out;
    }
    void clearCalls() const { std::filesystem::remove(dir_.file("calls.log")); }

    // A value of the stand-in registry, or nothing when absent.
    std::optional<std::string> regValue(const std::string& name) const {
        std::string p = dir_.file("registry/" + name);
        if (!std::filesystem::exists(p)) return std::nullopt;
        return testutil::ReadFile(p);
    }

private:
    // Must come before the variables: their values are built from its path, and members are
    // destroyed in reverse order, so the environment is put back before the folder goes.
    testutil::TempDir dir_;
    testutil::ScopedEnv path_, log_, reg_;
};

Call regAdd(const std::string& name, const std::string& type, const std::string& data) {
    return {"reg", "add", kKey, "/v", name, "/t", type, "/d", data, "/f"};
}
Call regDelete(const std::string& name) { return {"reg", "delete", kKey, "/v", name, "/f"}; }

// The double quotes are part of the arguments, so they must show up in the log too. Uses kBypass,
// which has to be defined above it.
const Call kNetshSet = {"netsh", "winhttp", "set", "proxy", "proxy-server=\"127.0.0.1:8080\"",
                        "bypass-list=\"" + kBypass + "\""};
const Call kNetshReset = {"netsh", "winhttp", "reset", "proxy"};

// gtest builds a new fixture for each test, so each starts with an empty registry and no log.
class WindowsProxy : public ::testing::Test {
protected:
    void SetUp() override {
        tools.addReg();
        tools.add("netsh");
    }
    FakeTools tools;
};

TEST_F(WindowsProxy, SetWritesBothSettings) {
    ASSERT_TRUE(winproxy::setWindowsSystemProxy("127.0.0.1:8080"));
    // The whole list is compared, so the order counts as well: the three registry values, then
    // WinHTTP. The single address is used for both http and https.
    EXPECT_EQ(tools.calls(), (std::vector<Call>{
                                 regAdd("ProxyEnable", "REG_DWORD", "1"),
                                 regAdd("ProxyServer", "REG_SZ", "http=127.0.0.1:8080;https=127.0.0.1:8080"),
                                 regAdd("ProxyOverride", "REG_SZ", kBypass),
                                 kNetshSet,
                             }));
    EXPECT_EQ(tools.regValue("ProxyEnable"), "1");
    EXPECT_EQ(tools.regValue("ProxyServer"), "http=127.0.0.1:8080;https=127.0.0.1:8080");
}

TEST_F(WindowsProxy, ResetTurnsOffAndRemovesValuesAndRepeats) {
    ASSERT_TRUE(winproxy::setWindowsSystemProxy("127.0.0.1:8080"));
    tools.clearCalls();

    ASSERT_TRUE(winproxy::resetWindowsSystemProxy());
    // The switch goes to 0 before the strings are deleted, so no step leaves the proxy on without
    // its server.
    const std::vector<Call> resetCalls = {
        regAdd("ProxyEnable", "REG_DWORD", "0"),
        regDelete("ProxyServer"),
        regDelete("ProxyOverride"),
        kNetshReset,
    };
    EXPECT_EQ(tools.calls(), resetCalls);
    EXPECT_EQ(tools.regValue("ProxyEnable"), "0");
    EXPECT_EQ(tools.regValue("ProxyServer"), std::nullopt);
    EXPECT_EQ(tools.regValue("ProxyOverride"), std::nullopt);

    // The values are gone now, so the deletes fail; the reset still succeeds.
    ASSERT_FALSE(winproxy::run("reg", {"delete", kKey, "/v", "ProxyServer", "/f"}));
    // Takes the trial delete above out of the log; the second reset must make the same four calls,
    // although two of them fail.
    tools.clearCalls();
    auto again = winproxy::resetWindowsSystemProxy();
    EXPECT_TRUE(again) << again.error().message();
    EXPECT_EQ(tools.calls(), resetCalls);
}

TEST_F(WindowsProxy, FailingRegNamesCommandAndOutput) {
    // The script exits with 1 and prints its error line, which must appear after "out=" with its
    // line break. The arguments are joined by blanks without quotes, even the key that holds one.
    testutil::ScopedEnv fail("FAKE_EXIT_reg", "1");
    auto st = winproxy::SetWinINetProxyHTTP("127.0.0.1:8080");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "reg add " + kKey +
                                        " /v ProxyEnable /t REG_DWORD /d 1 /f: exit status 1; "
                                        "out=ERROR: Access is denied.\n");
    // Stops at the first failing step.
    EXPECT_EQ(tools.calls().size(), 1u);
}

// With both halves failing, the registry error is the one reported, since that half runs first.
TEST_F(WindowsProxy, CombinedRunBothHalvesAndReportFirstError) {
    struct Case {
        const char* name;
        bool regFails, netshFails;
        const char* wantPrefix;  // of the error; nullptr for success
    };
    const Case cases[] = {
        {"both fail", true, true, "reg add "},
        {"netsh fails", false, true, "netsh winhttp "},
        {"reg fails", true, false, "reg add "},
        {"none fails", false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<testutil::ScopedEnv> regFail, netshFail;
        if (c.regFails) regFail.emplace("FAKE_EXIT_reg", "2");
        if (c.netshFails) netshFail.emplace("FAKE_EXIT_netsh", "1");

        // Set comes first, so in the cases where reg works the reset finds values to delete.
        for (bool set : {true, false}) {
            SCOPED_TRACE(set ? "set" : "reset");
            tools.clearCalls();
            auto st = set ? winproxy::setWindowsSystemProxy("127.0.0.1:8080") : winproxy::resetWindowsSystemProxy();
            if (!c.wantPrefix) {
                EXPECT_TRUE(st);
            } else {
                ASSERT_FALSE(st);
                // Searching backwards from position 0 can match only at the start, so a result of
                // 0 means that the message begins with the prefix.
                EXPECT_EQ(st.error().message().rfind(c.wantPrefix, 0), 0u) << st.error().message();
            }
            // netsh runs even when the registry half failed.
            auto calls = tools.calls();
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls.back(), set ? kNetshSet : kNetshReset);
            if (c.regFails) {
                EXPECT_EQ(calls.size(), 2u);  // the first reg step, then netsh
            }
        }
    }
}

// ProxyOverride is absent when the settings are captured, so the restore has to delete it again.
// The blank in "corp proxy:3128" must survive both the query output and the write back.
TEST_F(WindowsProxy, SavedValuesComeBackExactly) {
    // The user's own settings: a proxy server, no bypass list, no WinHTTP proxy.
    ASSERT_TRUE(winproxy::run("reg", {"add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"}));
    ASSERT_TRUE(winproxy::run("reg", {"add", kKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "corp proxy:3128", "/f"}));
    auto saved = winproxy::captureWindowsProxy();
    ASSERT_TRUE(saved) << saved.error().message();
    ASSERT_TRUE(winproxy::setWindowsSystemProxy("127.0.0.1:8080"));
    // Shows that the bypass list was really written, so that its absence further down is the work
    // of the restore.
    EXPECT_EQ(tools.regValue("ProxyOverride"), kBypass);

    tools.clearCalls();
    ASSERT_TRUE(winproxy::restoreWindowsProxy(*saved));
    EXPECT_EQ(tools.regValue("ProxyEnable"), "1");
    EXPECT_EQ(tools.regValue("ProxyServer"), "corp proxy:3128");
    EXPECT_EQ(tools.regValue("ProxyOverride"), std::nullopt);
    auto calls = tools.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), kNetshReset), calls.end());
    // Switched back on only once the rest is in place.
    EXPECT_EQ(calls.back(), regAdd("ProxyEnable", "REG_DWORD", "1"));
}

// A DWORD arrives in hex and is kept in decimal: 0x11 is 16 + 1 = 17. String data runs to the end
// of the line with its inner blanks, so the two before "c" stay, and lines may end in CR LF or LF.
TEST(RegQuery, Parse) {
    // good says whether there is a result at all, present whether the value exists. A query that
    // fails because the value is not found is a good result without a value, while a denied one is
    // an error. Taking the second for the first would make a later restore delete a setting that
    // is there. The last row shows that the name must match whole: ProxyServerX does not answer
    // for ProxyServer.
    struct Case {
        std::string name;
        bool ok;
        std::string out;
        bool good, present;
        std::string type, value;
    } cases[] = {
        {"ProxyEnable", true, "\r\nHKEY_CURRENT_USER\\X\r\n    ProxyEnable    REG_DWORD    0x11\r\n\r\n", true, true,
         "REG_DWORD", "17"},
        {"ProxyOverride", true, "\nHKCU\\X\n    ProxyOverride    REG_SZ    <local>;a b;  c\n", true, true, "REG_SZ",
         "<local>;a b;  c"},
        {"ProxyServer", true, "\n    ProxyServer    REG_SZ    \n", true, true, "REG_SZ", ""},
        {"ProxyServer", false, "ERROR: The system was unable to find the specified registry key or value.\n", true,
         false, "", ""},
        {"ProxyServer", false, "ERROR: Access is denied.\n", false, false, "", ""},
        {"ProxyServer", true, "\n    ProxyServerX    REG_SZ    a\n", false, false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        auto v = winproxy::parseRegQuery(kKey, c.name, c.ok, c.out);
        ASSERT_EQ(v.has_value(), c.good);
        // Without a result there is nothing to look into, and reading through v would be
        // undefined.
        if (!c.good) continue;
        EXPECT_EQ(v->present, c.present);
        EXPECT_EQ(v->type, c.type);
        EXPECT_EQ(v->value, c.value);
    }
}

TEST(Run, ADeadlineEndsAHungTool) {
    testutil::TempDir dir;
    // exec puts sleep in the shell's place, so the process that run started is itself the one that
    // hangs, with no child left over when it is ended.
    testutil::WriteFile(dir.file("reg"), "#!/bin/sh\nexec sleep 60\n", 0755);
    // The system folders are needed here, as sleep is not built into the shell; the temporary
    // folder comes first so that its reg is the one found.
    testutil::ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");
    auto start = std::chrono::steady_clock::now();
    // The deadline of 300 ms is far below the 10 s allowed further down, which leaves room for a
    // slow machine and still tells an ended tool from one that ran its 60 s.
    auto st = winproxy::run("reg", {"add"}, utils::Context::background().withTimeout(std::chrono::milliseconds(300)));
    ASSERT_FALSE(st);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // far from the tool's minute
    EXPECT_EQ(st.error().message(), "reg add: context deadline exceeded; out=");
}

// No process is started here, yet the message keeps the form of command, cause and output, with
// nothing after "out=".
TEST(Run, StartFailureHasTheSameForm) {
    testutil::TempDir empty;
    testutil::ScopedEnv path("PATH", empty.path());
    auto st = winproxy::run("reg", {"query", "x y"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "reg query x y: exec: \"reg\": executable file not found in $PATH; out=");
}

// Starts without a tool, so each test decides which ones can be found.
class DesktopProxy : public ::testing::Test {
protected:
    FakeTools tools;
};

TEST_F(DesktopProxy, GnomeSetAndReset) {
    tools.add("gsettings");
    // The variable may list several names parted by colons; GNOME as the second one is enough.
    testutil::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");

    ASSERT_TRUE(winproxy::setDesktopProxy("127.0.0.1:8080"));
    // gsettings takes its values as GVariant text, so strings carry their own single quotes and
    // the port is a bare number. The mode comes last, so the desktop turns to the proxy only when
    // host, port and exceptions are in place.
    EXPECT_EQ(tools.calls(), (std::vector<Call>{
                                 {"gsettings", "set", "org.gnome.system.proxy.http", "host", "'127.0.0.1'"},
                                 {"gsettings", "set", "org.gnome.system.proxy.http", "port", "8080"},
                                 {"gsettings", "set", "org.gnome.system.proxy.https", "host", "'127.0.0.1'"},
                                 {"gsettings", "set", "org.gnome.system.proxy.https", "port", "8080"},
                                 {"gsettings", "set", "org.gnome.system.proxy", "ignore-hosts",
                                  "['localhost', '127.0.0.0/8', '::1']"},
                                 {"gsettings", "set", "org.gnome.system.proxy", "mode", "'manual'"},
                             }));

    tools.clearCalls();
    // Only the mode is written; the hosts and ports stay stored but are not used while it is
    // 'none'.
    ASSERT_TRUE(winproxy::resetDesktopProxy());
    EXPECT_EQ(tools.calls(),
              (std::vector<Call>{{"gsettings", "set", "org.gnome.system.proxy", "mode", "'none'"}}));
}

TEST_F(DesktopProxy, GnomeFailureStopsAndIsReported) {
    tools.add("gsettings");
    testutil::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
    testutil::ScopedEnv fail("FAKE_EXIT_gsettings", "1");
    // The first of the six writes fails and the rest are not tried, so the mode is not reached and
    // the desktop keeps the one it had.
    auto st = winproxy::setDesktopProxy("127.0.0.1:8080");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "gsettings set org.gnome.system.proxy.http host '127.0.0.1': exit status 1; "
                                    "out=ERROR: Access is denied.\n");
    EXPECT_EQ(tools.calls().size(), 1u);
}

TEST_F(DesktopProxy, KdeSetAndReset) {
    tools.add("kwriteconfig5");
    tools.add("dbus-send");
    tools.add("gsettings");  // present too, but the session is KDE
    testutil::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
    // Builds the expected call for one key; file and group are the same for all of them.
    auto kw = [](const std::string& key, const std::string& value) -> Call {
        return {"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, value};
    };
    // Tells running KDE programs to read the settings again, so it has to follow the last write.
    const Call reparse = {"dbus-send", "--type=signal", "/KIO/Scheduler",
                          "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"};

    ASSERT_TRUE(winproxy::setDesktopProxy("127.0.0.1:1087"));
    EXPECT_EQ(tools.calls(), (std::vector<Call>{
                                 kw("httpProxy", "http://127.0.0.1 1087"),
                                 kw("httpsProxy", "http://127.0.0.1 1087"),
                                 kw("NoProxyFor", "localhost,127.0.0.0/8,::1"),
                                 kw("ProxyType", "1"),
                                 reparse,
                             }));

    tools.clearCalls();
    // A missing session bus only costs the reparse notice, not the switch.
    testutil::ScopedEnv noBus("FAKE_EXIT_dbus_send", "1");
    ASSERT_TRUE(winproxy::resetDesktopProxy());
    // The failed dbus-send is listed as well, since the script logs its call before it exits with
    // 1.
    EXPECT_EQ(tools.calls(), (std::vector<Call>{kw("ProxyType", "0"), reparse}));
}

// Where both families are installed, the session's name decides, and kwriteconfig6 goes before
// kwriteconfig5. A KDE session that has only gsettings falls back to it, so the name is a
// preference and not a condition.
TEST_F(DesktopProxy, ToolChoice) {
    struct Case {
        const char* desktop;
        std::vector<std::string> tools;
        winproxy::DesktopKind want;
        const char* program;
    };
    const Case cases[] = {
        {"GNOME", {"gsettings", "kwriteconfig5"}, winproxy::DesktopKind::Gnome, "gsettings"},
        {"KDE", {"gsettings", "kwriteconfig5"}, winproxy::DesktopKind::Kde, "kwriteconfig5"},
        {"KDE", {"kwriteconfig5", "kwriteconfig6"}, winproxy::DesktopKind::Kde, "kwriteconfig6"},
        {"KDE", {"gsettings"}, winproxy::DesktopKind::Gnome, "gsettings"},
        {"", {"kwriteconfig6"}, winproxy::DesktopKind::Kde, "kwriteconfig6"},
        {"XFCE", {}, winproxy::DesktopKind::None, ""},
    };
    for (const Case& c : cases) {
        // Puts its own bin folder on PATH in place of the fixture's, so only the tools of this
        // case are found. It is undone at the end of the loop body.
        FakeTools fresh;
        for (const auto& t : c.tools) fresh.add(t);
        testutil::ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop);
        auto got = winproxy::detectDesktopTool();
        EXPECT_EQ(got.kind, c.want) << c.desktop;
        EXPECT_EQ(got.program, c.program) << c.desktop;
    }
}

TEST_F(DesktopProxy, NoToolIsAnError) {
    testutil::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
    // Both calls are made while the list is built. The session is named GNOME, but without
    // gsettings the name alone is not enough, and the reset must report that too instead of
    // passing as done.
    for (auto st : {winproxy::setDesktopProxy("127.0.0.1:8080"), winproxy::resetDesktopProxy()}) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "no supported desktop proxy tool found");
    }
}

TEST_F(DesktopProxy, BadAddressRunsNothing) {
    tools.add("gsettings");
    // Each address breaks another rule: no port, an empty port, a letter in the port, a port above
    // 65535 and no host.
    for (const char* addr : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:80x", "127.0.0.1:70000", ":8080"}) {
        auto st = winproxy::setDesktopProxy(addr);
        ASSERT_FALSE(st) << addr;
        EXPECT_EQ(st.error().message(), std::string("invalid proxy address \"") + addr + "\"");
    }
    // gsettings is installed here, so an empty log shows that the address was refused before a
    // tool was run.
    EXPECT_TRUE(tools.calls().empty());
}

}  // namespace
