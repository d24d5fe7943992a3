// A start that finds the proxy settings a killed or powered-off run left
// saved puts the user's own settings back, removes the dead run's core
// document, and says so in its log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "helpers/dbus.h"
#include "testutil.h"
#include "utils/process.h"
#include "utils/strings.h"
#include "winproxy/proxy.h"

using namespace std::chrono_literals;

TEST(Program, LeftoverProxySettingsAreRestoredAtStart) {
    testutil::PrivateDconf dconf;
    testutil::TempDir dir;
    testutil::ScopedEnv state("XDG_STATE_HOME", dir.file("state"));
    testutil::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
    // An instance key of its own, so a real client here is never signalled.
    testutil::WriteFile(dir.file("tunvora.ini"), "[app]\ninstance_key = leftover-test-" +
                                                     utils::sprintf("%018d", static_cast<int>(::getpid())) + "\n");
    testutil::ScopedEnv settingsFile("TUNVORA_SETTINGS", dir.file("tunvora.ini"));

    dconf.set("org.gnome.system.proxy.http", "host", "'proxy.corp'");
    dconf.set("org.gnome.system.proxy", "mode", "'manual'");
    // A run that switched the proxy and never came back.
    ASSERT_TRUE(winproxy::SetSystemWideProxyHTTP("127.0.0.1:9"));
    ASSERT_EQ(dconf.get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");

    // And the document of the run that died, with its credentials.
    std::filesystem::create_directories(dir.file("tmp"));
    testutil::WriteFile(dir.file("tmp/sbox-123456.json"), "{}\n", 0600);
    testutil::WriteFile(dir.file("tmp/other.json"), "{}\n", 0600);

    std::filesystem::copy_file(std::string(TUNVORA_BUILD_DIR) + "/src/tunvora", dir.file("tunvora"));
    utils::ProcessOptions o;
    o.program = dir.file("tunvora");
    o.args = {"-logs"};
    o.output = utils::Output::Discard;
    o.env = {{"QT_QPA_PLATFORM", "offscreen"}, {"XDG_CACHE_HOME", dir.file("cache")}, {"TMPDIR", dir.file("tmp")}};
    auto p = utils::Process::start(o);
    ASSERT_TRUE(p) << p.error().message();

    std::string log;
    for (int i = 0; i < 1000 && log.find("restored the system proxy") == std::string::npos; ++i) {  // up to 20 s
        std::this_thread::sleep_for(20ms);
        for (auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string().starts_with("Tunvora-")) log = testutil::ReadFile(e.path().string());
    }
    (void)(*p)->kill();
    (*p)->wait();
    EXPECT_NE(log.find("[startup] restored the system proxy settings saved before an unclean exit"), std::string::npos)
        << log;
    EXPECT_EQ(dconf.get("org.gnome.system.proxy.http", "host"), "'proxy.corp'");
    EXPECT_EQ(dconf.get("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_FALSE(std::filesystem::exists(dir.file("state/Tunvora/proxy-state.json")));
    EXPECT_NE(log.find("[startup] removed 1 core documents left by an unclean exit"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(dir.file("tmp/sbox-123456.json")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("tmp/other.json")));
}
