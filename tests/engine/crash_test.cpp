// A connected client that is killed outright: its core must go and the
// desktop's proxy settings must be the user's own again (restored_ms records
// how long that took; the limits only stop a wait that never ends).

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "engine/ports.h"
#include "engine_fixture.h"
#include "helpers/dbus.h"
#include "utils/process.h"
#include "utils/strings.h"

using namespace std::chrono_literals;
using enginetest::EngineTest;
using enginetest::eventually;
using enginetest::processesUnder;

namespace {

class CrashTest : public EngineTest {
protected:
    std::map<std::string, std::string> proxySettings() {
        std::map<std::string, std::string> s;
        for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"})
            for (const char* key : {"host", "port"}) s[std::string(schema) + " " + key] = dconf.get(schema, key);
        for (const char* key : {"mode", "ignore-hosts"}) s[key] = dconf.get("org.gnome.system.proxy", key);
        return s;
    }

    testutil::PrivateDconf dconf;
    testutil::TempDir state;
    testutil::ScopedEnv stateEnv{"XDG_STATE_HOME", state.path()};
    testutil::ScopedEnv desktop{"XDG_CURRENT_DESKTOP", "GNOME"};
};

TEST_F(CrashTest, KilledProxyClientLeavesNoCoreAndTheUsersProxy) {
    // The user's own proxy, before the client connects.
    dconf.set("org.gnome.system.proxy.http", "host", "'proxy.corp'");
    dconf.set("org.gnome.system.proxy.http", "port", "3128");
    dconf.set("org.gnome.system.proxy", "ignore-hosts", "['corp.local']");
    dconf.set("org.gnome.system.proxy", "mode", "'manual'");
    auto before = proxySettings();

    std::string link = enginetest::deadLink();
    utils::ProcessOptions o;
    o.program = ENGINE_CLIENT_PROBE;
    o.args = {link, "proxy"};
    o.output = utils::Output::Separate;
    auto probe = utils::Process::start(o);
    ASSERT_TRUE(probe) << probe.error().message();
    std::string line;
    char c;
    while ((*probe)->readOutput(&c, 1) == 1 && c != '\n') line += c;
    int http = 0, socks = 0, stats = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "connected %d %d %d", &http, &socks, &stats), 3) << line;
    EXPECT_EQ(dconf.get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
    EXPECT_EQ(dconf.get("org.gnome.system.proxy.http", "port"), std::to_string(http));
    ASSERT_EQ(processesUnder(dir.file("bin/")), 1);

    ASSERT_TRUE((*probe)->kill());
    (*probe)->wait();
    auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return processesUnder(dir.file("bin/")) == 0; })) << "the core outlived its client";
    EXPECT_TRUE(eventually([&] { return engine::portFree(http) && engine::portFree(socks) && engine::portFree(stats); }));
    // The guardian's gsettings calls alone can take a second or two on a loaded machine.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(state.file("Tunvora/proxy-state.json")); }));
    EXPECT_EQ(proxySettings(), before);
    RecordProperty("restored_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::steady_clock::now() - killed).count()));
}

}  // namespace
