// Start at login on Linux: the XDG autostart entry, its Exec line, and
// turning it on and off.
#include <gtest/gtest.h>

#include <filesystem>

#include "testutil.h"
#include "utils/autostart.h"
#include "utils/paths.h"

namespace {

TEST(Autostart, ExecArgumentsAreQuotedAsTheDesktopEntryFormatWants) {
    struct Case {
        const char* arg;
        const char* want;
    } cases[] = {
        {"/usr/bin/tunvora", "/usr/bin/tunvora"},
        {"/opt/My Apps/tunvora", "\"/opt/My Apps/tunvora\""},
        {"/home/a$b/tunvora", "\"/home/a\\$b/tunvora\""},
        {"/tmp/q\"x\\y`z", "\"/tmp/q\\\"x\\\\y\\`z\""},
        {"/srv/100%/tunvora", "/srv/100%%/tunvora"},
        {"/srv/50% off/t", "\"/srv/50%% off/t\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::DesktopExecArg(c.arg), c.want) << c.arg;
}

// The Windows task as the Task Scheduler reads it: this user's logon, the
// highest privileges, the program with -autostart; text escaped for XML.
TEST(Autostart, TheWindowsTaskDefinition) {
    std::string xml = utils::AutostartTaskXml("C:\\Program Files\\R&D <x>\\tunvora.exe", "PC\\o'neil");
    for (const char* part : {
             "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">",
             "<LogonTrigger>\n      <Enabled>true</Enabled>\n      <UserId>PC\\o&apos;neil</UserId>\n    </LogonTrigger>",
             "<UserId>PC\\o&apos;neil</UserId>\n      <LogonType>InteractiveToken</LogonType>\n"
             "      <RunLevel>HighestAvailable</RunLevel>",
             "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
             "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>",
             "<Command>C:\\Program Files\\R&amp;D &lt;x&gt;\\tunvora.exe</Command>",
             "<Arguments>-autostart</Arguments>",
             "<WorkingDirectory>C:\\Program Files\\R&amp;D &lt;x&gt;</WorkingDirectory>"})
        EXPECT_NE(xml.find(part), std::string::npos) << part << "\nin\n" << xml;
}

TEST(Autostart, TheEntryComesAndGoesWithTheToggle) {
    testutil::TempDir home;
    testutil::ScopedEnv config("XDG_CONFIG_HOME", home.file("config"));
    std::string path = home.file("config/autostart/tunvora.desktop");
    EXPECT_EQ(utils::AutostartEntryPath().value_or(""), path);
    EXPECT_FALSE(utils::AutostartEnabled());
    ASSERT_TRUE(utils::SetAutostart(true));
    EXPECT_TRUE(utils::AutostartEnabled());
    std::string text = testutil::ReadFile(path);
    auto exe = utils::ExecutablePath();
    ASSERT_TRUE(exe);
    EXPECT_NE(text.find("\nExec=" + utils::DesktopExecArg(*exe) + " -autostart\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    ASSERT_TRUE(utils::SetAutostart(true)) << "on again replaces it";
    ASSERT_TRUE(utils::SetAutostart(false));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(utils::SetAutostart(false)) << "off when it is off";

    // A file where the folder belongs: a clear failure, nothing written.
    std::filesystem::remove_all(home.file("config/autostart"));
    testutil::WriteFile(home.file("config/autostart"), "not a folder");
    auto st = utils::SetAutostart(true);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("autostart"), std::string::npos) << st.error().message();
}

}  // namespace
