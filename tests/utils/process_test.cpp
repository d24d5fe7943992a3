#include "utils/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testutil.h"

using namespace std::chrono_literals;

TEST(Process, MergedOutputAndExitStatus) {
    auto r = utils::RunCollect("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->output, "out\nerr\n");
    EXPECT_FALSE(r->status.success());
    EXPECT_EQ(r->status.text(), "exit status 3");
}

TEST(Process, ArgumentsArriveUnchanged) {
    auto r = utils::RunCollect("/bin/sh", {"-c", "printf '[%s]' \"$@\"", "sh", "a b", "", "$HOME", "\"q\""});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output, "[a b][][$HOME][\"q\"]");
    EXPECT_TRUE(r->status.success());
}

// The farewell reaches a child that reads it; to one that has ended, it is
// dropped without a SIGPIPE for us.
TEST(Process, FarewellOnStandardInput) {
    for (bool alive : {true, false}) {
        utils::ProcessOptions o;
        o.program = "/bin/sh";
        o.args = {"-c", alive ? "cat" : "exit 0"};
        o.inputPipe = true;
        auto p = utils::Process::start(o);
        ASSERT_TRUE(p) << p.error().message();
        if (!alive) (*p)->wait();
        (*p)->closeInput("q");
        std::string out;
        char buf[16];
        for (long n; (n = (*p)->readOutput(buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
        EXPECT_TRUE((*p)->wait().success());
        EXPECT_EQ(out, alive ? "q" : "");
    }
}

TEST(Process, StartFailureIsAnError) {
    auto r = utils::RunCollect("/nonexistent/program", {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("/nonexistent/program"), std::string::npos);
}

TEST(Process, KillWhileAnotherThreadWaits) {
    utils::ProcessOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    o.output = utils::Output::Discard;
    auto p = utils::Process::start(o);
    ASSERT_TRUE(p);
    utils::ExitStatus st;
    std::thread waiter([&] { st = (*p)->wait(); });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE((*p)->exitStatus());
    ASSERT_TRUE((*p)->kill());
    waiter.join();
    EXPECT_EQ(st.text(), "signal: killed");
    ASSERT_TRUE((*p)->exitStatus());
    EXPECT_TRUE((*p)->kill());  // after the end: harmless
}

TEST(Process, CancelledContextKillsRunCollect) {
    auto ctx = utils::Context::background().withTimeout(200ms);
    auto t0 = std::chrono::steady_clock::now();
    auto r = utils::RunCollect("/bin/sleep", {"30"}, ctx);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.text(), "signal: killed");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(Process, LookPathIgnoresTheCurrentFolder) {
    testutil::TempDir dir;
    testutil::WriteFile(dir.file("mytool"), "#!/bin/sh\n", 0755);
    testutil::WriteFile(dir.file("notexec"), "#!/bin/sh\n", 0644);
    std::string cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(dir.path());
    {
        testutil::ScopedEnv path("PATH", std::string(":.:") + "/usr/bin");
        EXPECT_FALSE(utils::LookPath("mytool"));
    }
    {
        testutil::ScopedEnv path("PATH", dir.path() + ":/usr/bin");
        auto found = utils::LookPath("mytool");
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, dir.file("mytool"));
        EXPECT_FALSE(utils::LookPath("notexec"));
    }
    std::filesystem::current_path(cwd);
}
