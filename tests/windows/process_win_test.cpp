// The child-process helper on Windows: real processes, started through
// CreateProcessW and read back by a probe program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "utils/process.h"
#include "utils/strings.h"
#include "wintest.h"

using namespace std::chrono_literals;

namespace {

// What one run of the probe left behind. The two streams have a string each; a merged run is
// expected to put both into out.
struct Ran {
    utils::ExitStatus status;
    std::string out, err;
};

// Runs the probe to its end and gathers what it wrote. A failed start is recorded as a non-fatal
// failure and yields an empty Ran, so the calling test goes on and its own expectations report
// too.
Ran runProbe(std::vector<std::string> args, utils::Output output = utils::Output::Merged,
             std::map<std::string, std::string> env = {}, bool hide = true) {
    utils::ProcessOptions o;
    o.program = wintest::probePath();
    o.args = std::move(args);
    o.output = output;
    o.env = std::move(env);
    o.hideWindow = hide;
    auto p = utils::Process::start(o);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
    if (!p) return {};
    // Two threads fill r without a lock: the reader thread touches only r.err, this one only
    // r.out. Nothing else reads r.err until the join.
    Ran r;
    // Standard error is drained beside standard output, so neither pipe fills up.
    std::thread errReader([&] {
        char buf[1024];
        // Zero and negative results both end the loop, so a read error looks like the end of the
        // stream here.
        for (long n; (n = (*p)->readError(buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<size_t>(n));
    });
    char buf[1024];
    for (long n; (n = (*p)->readOutput(buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    // The join has to come before the return: the thread writes into r by reference, and
    // destroying a thread that is still joinable ends the whole program.
    errReader.join();
    r.status = (*p)->wait();
    return r;
}

}  // namespace

// Every argument reaches the child as the one it was, whatever it holds.
TEST(WinProcess, ArgumentsArriveUnchanged) {
    // The first entry is the probe's mode word. The rest are the hard cases of Windows quoting,
    // where backslashes are literal unless a quote follows: "C:\my path\" needs quotes for its
    // space, and its last backslash must then be doubled or it would escape the closing quote.
    std::vector<std::string> args = {"args",
                                     "",
                                     "plain",
                                     "two words",
                                     "say \"hi\"",
                                     "\"",
                                     "C:\\my path\\",
                                     "a\\\"b c",
                                     "a\\\\b c",
                                     "tab\there",
                                     "proxy-server=\"127.0.0.1:8080\"",
                                     "caf\xc3\xa9 \xd8\xaa\xd9\x88\xd9\x86"};
    Ran r = runProbe(args);
    ASSERT_TRUE(r.status.success()) << r.status.text() << " " << r.out;
    std::string want;
    // Starts at 1 because the probe does not print its mode word. The brackets keep the empty
    // argument visible, as a line "[]".
    for (size_t i = 1; i < args.size(); ++i) want += "[" + args[i] + "]\n";
    EXPECT_EQ(wintest::unixLines(r.out), want);
}

TEST(WinProcess, OutputModesAndExitStatus) {
    // The probe flushes "out" before it writes "err", so the order in the shared pipe is fixed and
    // the merged text can be compared exactly.
    Ran merged = runProbe({"exit", "3"});
    EXPECT_FALSE(merged.status.success());
    EXPECT_EQ(merged.status.code, 3);
    EXPECT_EQ(merged.status.text(), "exit status 3");
    EXPECT_EQ(merged.out, "outerr");

    Ran separate = runProbe({"exit", "0"}, utils::Output::Separate);
    EXPECT_TRUE(separate.status.success());
    EXPECT_EQ(separate.out, "out");
    EXPECT_EQ(separate.err, "err");
}

// Hidden: the window is asked to stay hidden, and there is no console window.
TEST(WinProcess, HiddenWithoutConsole) {
    // The probe prints a number only if STARTF_USESHOWWINDOW was set, so "show=0" proves that
    // hiding was asked for and is not merely a zeroed field.
    Ran hidden = runProbe({"startup"});
    EXPECT_EQ(hidden.out, "show=0 console=no");  // SW_HIDE
    Ran shown = runProbe({"startup"}, utils::Output::Merged, {}, false);
    // Only the beginning is compared: whether the child has a console is left open in this case.
    EXPECT_TRUE(shown.out.starts_with("show=default")) << shown.out;
}

TEST(WinProcess, EnvironmentAddsAndReplaces) {
    wintest::ScopedEnv inherited("TUNVORA_WINTEST_VAR", "inherited");
    // Three cases: a variable of this process passes through, a given one wins over the inherited
    // value of the same name, and a given one that did not exist is added.
    EXPECT_EQ(runProbe({"env", "TUNVORA_WINTEST_VAR"}).out, "inherited");
    EXPECT_EQ(runProbe({"env", "TUNVORA_WINTEST_VAR"}, utils::Output::Merged, {{"TUNVORA_WINTEST_VAR", "given"}}).out,
              "given");
    EXPECT_EQ(runProbe({"env", "TUNVORA_WINTEST_NEW"}, utils::Output::Merged, {{"TUNVORA_WINTEST_NEW", "x y"}}).out,
              "x y");
}

TEST(WinProcess, LookPathSearchesOnlyAbsoluteFolders) {
    wintest::TempDir dir;
    {
        // The relative entry comes first, so the lookup has to get past it to reach the folder
        // that holds the probe.
        wintest::ScopedEnv path("PATH", "relative;" + wintest::exeDir());
        auto found = utils::LookPath("win_probe");  // the extension is found by itself
        ASSERT_TRUE(found.has_value()) << found.error().message();
        EXPECT_TRUE(utils::containsFold(*found, "win_probe.exe")) << *found;
        auto ran = utils::RunCollect("win_probe", {"args", "x"});
        ASSERT_TRUE(ran.has_value()) << ran.error().message();
        EXPECT_EQ(wintest::unixLines(ran->output), "[x]\n");
    }
    {
        // The current folder holds the program, but PATH does not name it.
        wintest::ScopedEnv path("PATH", dir.path());
        std::error_code ec;
        auto old = std::filesystem::current_path();
        std::filesystem::current_path(wintest::exeDir());
        auto found = utils::LookPath("win_probe");
        // The current folder belongs to the whole process and ASSERT_FALSE leaves the test on
        // failure, so it is put back before the checks. The error-code form keeps this step from
        // throwing.
        std::filesystem::current_path(old, ec);
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error().message(), "exec: \"win_probe\": executable file not found in %PATH%");
    }
    EXPECT_TRUE(utils::LookPath(wintest::probePath()).has_value());
    EXPECT_FALSE(utils::LookPath(dir.file("missing.exe")).has_value());
}

// The probe counts bytes until its input ends. Nothing is written, so "0" is the answer, and it
// can come only after closeInput(): with the pipe still open the probe would keep waiting and the
// read loop below would not finish.
TEST(WinProcess, InputPipeEndsWhenClosed) {
    utils::ProcessOptions o;
    o.program = wintest::probePath();
    o.args = {"stdin"};
    o.inputPipe = true;
    auto p = utils::Process::start(o);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    (*p)->closeInput();
    std::string out;
    char buf[64];
    for (long n; (n = (*p)->readOutput(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    EXPECT_TRUE((*p)->wait().success());
    EXPECT_EQ(out, "0");
}

TEST(WinProcess, KillAndCancelEndTheChild) {
    utils::ProcessOptions o;
    o.program = wintest::probePath();
    o.args = {"sleep"};
    o.ownGroup = true;
    auto p = utils::Process::start(o);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    // The probe sleeps for a minute, so right after the start there is no exit status yet.
    EXPECT_FALSE((*p)->exitStatus().has_value());
    ASSERT_TRUE((*p)->kill().has_value());
    auto st = (*p)->wait();
    EXPECT_FALSE(st.success());
    EXPECT_TRUE((*p)->kill().has_value());  // harmless once it has ended

    auto ctx = utils::Context::background().withTimeout(300ms);
    auto start = std::chrono::steady_clock::now();
    auto ran = utils::RunCollect(wintest::probePath(), {"sleep"}, ctx);
    // Running out of time is not an error of RunCollect: it still returns a value, and the cut
    // shows in the status.
    ASSERT_TRUE(ran.has_value());
    EXPECT_FALSE(ran->status.success());
    // Half of the probe's 60 seconds: less than that proves the child was ended early, with ample
    // slack over the 300 ms for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(WinProcess, MissingProgramFailsToStart) {
    auto p = utils::RunCollect("tunvora-no-such-tool", {});
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), "exec: \"tunvora-no-such-tool\": executable file not found in %PATH%");
}
