// The update hand-over on Windows: the swap script written to %TEMP% and run
// through Wine's cmd, which replaces the program and starts the new one.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "updater/internal.h"
#include "utils/files.h"
#include "utils/paths.h"
#include "wintest.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit = 30s) {
    for (auto end = std::chrono::steady_clock::now() + limit; !pred();) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool exists(const std::string& p) { return fs::exists(utils::PathFromUtf8(p)); }

std::set<std::string> swapScripts() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(utils::PathFromUtf8(utils::TempDir()))) {
        std::string name = utils::Utf8FromPath(e.path().filename());
        if (name.starts_with("tunvora-update-") && name.ends_with(".cmd")) out.insert(name);
    }
    return out;
}

}  // namespace

TEST(WinUpdater, ScriptIsANewTempFileHoldingTheText) {
    const std::string target = "C:\\Apps\\Tunvora 100%\\Tunvora.exe", source = "C:\\Temp\\new.exe";
    auto a = updater::writeUpdateScript(target, source);
    auto b = updater::writeUpdateScript(target, source);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(*a, *b);
    for (const auto& p : {*a, *b}) {
        fs::path path = utils::PathFromUtf8(p);
        EXPECT_TRUE(fs::equivalent(path.parent_path(), utils::PathFromUtf8(utils::TempDir()))) << p;
        EXPECT_TRUE(std::regex_match(utils::Utf8FromPath(path.filename()), std::regex(R"(tunvora-update-\d+\.cmd)")))
            << p;
        EXPECT_EQ(wintest::readFile(p), updater::windowsUpdateScript(target, source));
        fs::remove(path);
    }
}

// A blank in the folder. (A percent sign is doubled for cmd, as the shared
// script tests show; Wine's cmd drops the doubled sign, Windows' keeps one.)
TEST(WinUpdater, SwapThroughCmdReplacesAndStartsTheNewProgram) {
    wintest::TempDir dir;
    const std::string folder = dir.file("Tunvora app");
    fs::create_directories(utils::PathFromUtf8(folder));
    const std::string target = folder + "\\Tunvora.exe", source = dir.file("new.exe"), marker = dir.file("marker.txt");
    ASSERT_TRUE(utils::WriteNewFile(target, "the old program", fs::perms(0755)).has_value());
    fs::copy_file(utils::PathFromUtf8(wintest::probePath()), utils::PathFromUtf8(source));
    const auto newSize = fs::file_size(utils::PathFromUtf8(source));
    wintest::ScopedEnv env("TUNVORA_PROBE_MARKER", marker);

    const auto before = swapScripts();
    auto st = updater::startSwap(target, source);
    ASSERT_TRUE(st.has_value()) << st.error().message();

    // The new program runs from the old one's place (the probe writes the marker).
    ASSERT_TRUE(waitFor([&] { return exists(marker); })) << "the new program never started";
    EXPECT_EQ(wintest::readFile(marker), "started\n");
    EXPECT_EQ(fs::file_size(utils::PathFromUtf8(target)), newSize);
    // Confirmed: the old program kept beside it goes, and it is not put back.
    EXPECT_TRUE(waitFor([&] { return !exists(target + ".old"); }));
    EXPECT_EQ(fs::file_size(utils::PathFromUtf8(target)), newSize);
    EXPECT_TRUE(waitFor([&] { return swapScripts() == before; })) << "the script did not delete itself";
}

// A new program that does not start: after the script's 20 s the old one is
// back in its place and started, told which version failed.
TEST(WinUpdater, ANewProgramThatDoesNotStartIsPutBack) {
    wintest::TempDir dir;
    const std::string folder = dir.file("Tunvora app");
    fs::create_directories(utils::PathFromUtf8(folder));
    const std::string target = folder + "\\Tunvora.exe", source = dir.file("new.exe"), marker = dir.file("marker.txt");
    fs::copy_file(utils::PathFromUtf8(wintest::probePath()), utils::PathFromUtf8(target));
    const auto oldSize = fs::file_size(utils::PathFromUtf8(target));
    ASSERT_TRUE(utils::WriteNewFile(source, "MZ but not a program", fs::perms(0755)).has_value());
    wintest::ScopedEnv env("TUNVORA_PROBE_MARKER", marker);

    const auto before = swapScripts();
    auto st = updater::startSwap(target, source, "v9.9.9");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    ASSERT_TRUE(waitFor([&] { return exists(marker); }, 90s)) << "the old program was not started again";
    EXPECT_EQ(wintest::readFile(marker), "started after v9.9.9\n");
    EXPECT_EQ(fs::file_size(utils::PathFromUtf8(target)), oldSize);
    EXPECT_TRUE(waitFor([&] { return swapScripts() == before; })) << "the script did not delete itself";
    EXPECT_FALSE(exists(target + ".old"));
    EXPECT_FALSE(exists(target + ".new"));
}
