// Elevation on Windows: the membership test, and the "runas" relaunch of this
// very executable, which (started with --relaunch-probe) records its arguments.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "utils/admin.h"
#include "utils/files.h"
#include "wintest.h"

using namespace std::chrono_literals;

// Answered through another interface of the system: the shell's own test.
TEST(WinAdmin, IsAdministratorAgreesWithTheShell) {
    EXPECT_EQ(utils::IsAdministrator(), IsUserAnAdmin() != FALSE);
}

TEST(WinAdmin, RelaunchPassesArgumentsUnchanged) {
    wintest::TempDir dir;
    const std::string out = dir.file("relaunched.txt");
    std::vector<std::string> args = {"--relaunch-probe", out, "-logs", "", "two words", "say \"hi\"", "C:\\my dir\\"};
    auto st = utils::RelaunchAsAdmin(args);
    ASSERT_TRUE(st.has_value()) << st.error().message();

    // The call does not wait for the copy: the file appears when it has run.
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !std::filesystem::exists(utils::PathFromUtf8(out)) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    std::string want;
    for (size_t i = 2; i < args.size(); ++i) want += "[" + args[i] + "]\n";
    EXPECT_EQ(wintest::readFile(out), want);
}
