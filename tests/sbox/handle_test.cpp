/*
 * Exercises Handle against real child processes, mostly a scripted fake core found as "sing-box"
 * through PATH. A test sets the script in the environment, starts a handle on a freshly written
 * config file, and then follows the merged output through a LineScanner or looks at the raw tail
 * that LastOutput keeps. The process ends independently of the test, so exit state is checked only
 * after the scanner has reached the end of the stream, after polling Exited, or after Close.
 * Smaller tests cover the tail buffer and the scanner alone, and the later ones cover cancelling,
 * leftover helpers, inherited descriptors and the elevated start.
 */
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <algorithm>
#include <gtest/gtest.h>

#include "assets/assets.h"
#include "helpers/testutil.h"
#include "sbox/builders.h"
#include "sbox/handle.h"
#include "utils/strings.h"

namespace sbox {
namespace {

using namespace std::chrono_literals;

// Polls every 10 ms and returns false once the time is up, leaving the caller to assert on it. The
// steady clock keeps changes to the system time from stretching or cutting the wait.
bool waitUntil(const std::function<bool()>& pred, std::chrono::seconds timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is tried before the deadline is looked at, so it is evaluated at least once
    // whatever the timeout.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Blocks until the scanner stops, which happens at the end of the stream or on an error; Err tells
// the two apart.
std::vector<std::string> scanAll(LineScanner& s) {
    std::vector<std::string> lines;
    while (s.Scan()) lines.push_back(s.Text());
    return lines;
}

// Write reports the length it was given, not the number of bytes kept. With a limit of 4, "abcd"
// followed by "e" leaves "bcde", and a single write of "123456" returns 6 but leaves "3456".
TEST(TailBuffer, KeepsTheLastMaxBytes) {
    tailBuffer b;
    b.reset(4);
    EXPECT_EQ(b.Write("ab"), 2u);
    EXPECT_EQ(b.Write("cd"), 2u);
    EXPECT_EQ(b.String(), "abcd");
    EXPECT_EQ(b.Write("e"), 1u);
    EXPECT_EQ(b.String(), "bcde");
    EXPECT_EQ(b.Write("123456"), 6u);
    EXPECT_EQ(b.String(), "3456");
    b.reset(0);  // no limit
    b.Write(std::string(3000, 'x'));
    EXPECT_EQ(b.String().size(), 3000u);
}

// Feeds data through a pipe in small chunks from another thread.
std::vector<std::string> scanThroughPipe(const std::string& data, std::optional<utils::Error>* err = nullptr) {
    // Shared ownership, as both the writer thread and the scanner use the pipe.
    auto pipe = std::make_shared<outputPipe>();
    // The jthread is joined when this function returns, and it is declared after the pipe so that
    // the join comes before the local pointer is destroyed. A writer still stuck in write would
    // therefore hang the test.
    std::jthread writer([&] {
        // The chunk size ignores line ends, so lines are cut at arbitrary places: a line of 200000
        // bytes arrives in 29 writes. A failed write means that nobody reads any more, and the
        // loop stops.
        for (size_t off = 0; off < data.size(); off += 7000)
            if (!pipe->write(std::string_view(data).substr(off, 7000))) break;
        // Marks the end of the stream; without it the scanner would wait for more data after the
        // last chunk.
        pipe->closeWrite();
    });
    LineScanner s(pipe);
    auto lines = scanAll(s);
    if (err) *err = s.Err();
    return lines;
}

// One carriage return before a line feed, or at the very end of the input, is dropped, while one
// inside a line stays. Empty lines count, a last line without a line feed is still delivered, and
// a final line feed adds no extra empty line.
TEST(LineScanner, SplitsLines) {
    using V = std::vector<std::string>;
    struct Case {
        std::string in;
        V want;
    };
    // The last case is the longest line allowed: kScanMax - 1 bytes plus its line feed. One byte
    // more is the failing case of the next test.
    const Case cases[] = {
        {"", {}},
        {"a\nb\r\n\nc", {"a", "b", "", "c"}},
        {"\r\n", {""}},
        {"x\r", {"x"}},
        {"a\rb\n", {"a\rb"}},
        {std::string(200000, 'y') + "\nz\n", {std::string(200000, 'y'), "z"}},
        {std::string(kScanMax - 1, 'm') + "\nend", {std::string(kScanMax - 1, 'm'), "end"}},
    };
    for (const auto& c : cases) {
        std::optional<utils::Error> err;
        EXPECT_EQ(scanThroughPipe(c.in, &err), c.want) << c.in.substr(0, 20);
        EXPECT_FALSE(err.has_value());
    }
}

// Lines before the overlong one are delivered and nothing after it is. The 300000 bytes that
// follow matter: if the scanner stopped reading without releasing the pipe, the writer could block
// there and its join would never finish.
TEST(LineScanner, TooLongLineStopsAndReleasesTheWriter) {
    std::optional<utils::Error> err;
    auto lines = scanThroughPipe("first\n" + std::string(kScanMax, 'q') + "\nlast\n" + std::string(300000, 'r'), &err);
    EXPECT_EQ(lines, std::vector<std::string>{"first"});
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), "line too long");
}

// A stand-in core installed as "sing-box" in a folder first on PATH.
class HandleTest : public ::testing::Test {
protected:
    // Runs before each test and changes the environment of the test process itself, which the
    // started cores inherit.
    void SetUp() override {
        std::filesystem::copy_file(FAKE_CORE_PATH, bin.file("sing-box"));
        ::chmod(bin.file("sing-box").c_str(), 0755);
        // PATH may be unset, and building a string from a null pointer is undefined, so an empty
        // text takes its place.
        const char* old = std::getenv("PATH");
        path = std::make_unique<testutil::ScopedEnv>("PATH", bin.path() + ":" + (old ? old : ""));
        // An embedded core would be unpacked below this cache directory, so pointing it at a
        // temporary one lets tests see whether that happened.
        cache = std::make_unique<testutil::ScopedEnv>("XDG_CACHE_HOME", cacheDir.path());
    }

    // Writes a base config on free ports and wraps it in a handle that is not started. The file
    // exists from here on, and Close deletes it. The zero is the stats port, which means no stats
    // controller.
    std::unique_ptr<Handle> newHandle() {
        Ports ports{testutil::FreePort(), testutil::FreePort(), 0, ""};
        auto file = WriteConfigTemp(BuildBaseConfig(ports));
        EXPECT_TRUE(file.has_value());
        return std::make_unique<Handle>(*file, ports);
    }

    // Starts a handle whose core follows the given script.
    std::unique_ptr<Handle> startCore(const std::string& steps) {
        // The script is set only while this function runs. The child receives its environment at
        // the start, so the core keeps its script and later ones do not inherit it.
        testutil::ScopedEnv s("FAKE_CORE_SCRIPT", steps);
        auto h = newHandle();
        auto st = h->Start(ctx);
        EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
        return h;
    }

    // Members are destroyed in reverse order, so PATH and the cache variable are restored before
    // the directories they name are removed.
    testutil::TempDir bin, cacheDir;
    std::unique_ptr<testutil::ScopedEnv> path, cache;
    utils::Context ctx = utils::Context::background();
};

// The cfg step echoes the file named after -c, so matching output proves that the core was given
// this handle's document. Standard error arrives in the same stream as standard output.
TEST_F(HandleTest, RunsTheCoreOnPathWithItsDocument) {
    testutil::ScopedEnv args("FAKE_CORE_ARGS", bin.file("args.txt"));
    auto h = startCore("cfg;crlf:second;eprint:third;exit:0");
    auto scanner = h->LogScanner();
    ASSERT_TRUE(scanner);
    auto lines = scanAll(*scanner);
    EXPECT_FALSE(scanner->Err().has_value());

    std::string doc = testutil::ReadFile(h->CfgPath);
    std::vector<std::string> want;
    // Cuts the document at its line feeds. It ends with one, so no last piece is lost.
    for (size_t pos = 0, nl; (nl = doc.find('\n', pos)) != std::string::npos; pos = nl + 1)
        want.push_back(doc.substr(pos, nl - pos));
    want.push_back("second");
    want.push_back("third");
    EXPECT_EQ(lines, want);
    EXPECT_EQ(testutil::ReadFile(bin.file("args.txt")), "run\n-c\n" + h->CfgPath + "\n--disable-color\n");

    // The end of the stream comes after the end is recorded; a clean exit counts as an end.
    EXPECT_TRUE(h->Exited());
    EXPECT_FALSE(h->WaitErr().has_value());
    EXPECT_TRUE(h->ExitState()->success());
    // The tail holds raw bytes: the carriage return that the scanner removed from "second" is
    // still there.
    EXPECT_EQ(h->LastOutput(), doc + "second\r\nthird\n");
    // Nothing was unpacked: the core on PATH was used.
    EXPECT_FALSE(std::filesystem::exists(cacheDir.file("Tunvora")));
    h->Close();
    EXPECT_FALSE(std::filesystem::exists(h->CfgPath));
}

// No scanner is taken here, which shows that output is collected and the exit recorded even when
// nobody reads the log.
TEST_F(HandleTest, FailureStatusIsRecorded) {
    auto h = startCore("eprint:config error;exit:3");
    ASSERT_TRUE(waitUntil([&] { return h->Exited(); }));
    ASSERT_TRUE(h->WaitErr().has_value());
    EXPECT_EQ(h->WaitErr()->message(), "exit status 3");
    EXPECT_EQ(h->LastOutput(), "config error\n");
}

// Tries exactly the limit and one byte more, where only the first byte must go. The expected text
// repeats the pattern of the fake core's bytes step.
TEST_F(HandleTest, TailKeepsTheLast512KiB) {
    for (size_t n : {size_t(kTailMax), size_t(kTailMax) + 1}) {
        std::string all(n, '\0');
        for (size_t i = 0; i < n; ++i) all[i] = (i % 100 == 99) ? '\n' : static_cast<char>('a' + i % 26);
        auto h = startCore("bytes:" + std::to_string(n));
        auto scanner = h->LogScanner();
        // Draining the scanner also waits for the end of the process, so Exited can be checked at
        // once.
        scanAll(*scanner);
        ASSERT_TRUE(h->Exited());
        EXPECT_EQ(h->LastOutput(), all.substr(n - static_cast<size_t>(kTailMax))) << n;
    }
}

// The core prints one line of 2 MiB, at which the scanner gives up. Status 4 can be reached only
// if the core's remaining writes still went through, so output must be consumed after the scanner
// has stopped. The tail is shorter than that line and therefore starts in the middle of it.
TEST_F(HandleTest, OverlongLineDoesNotBlockTheCore) {
    auto h = startCore("print:before;line:2097152;print:after;exit:4");
    auto scanner = h->LogScanner();
    EXPECT_EQ(scanAll(*scanner), std::vector<std::string>{"before"});
    ASSERT_TRUE(scanner->Err().has_value());
    ASSERT_TRUE(waitUntil([&] { return h->Exited(); }));
    EXPECT_EQ(h->WaitErr()->message(), "exit status 4");
    EXPECT_TRUE(h->LastOutput().ends_with("x\nafter\n"));
}

TEST_F(HandleTest, CloseKillsARunningCore) {
    auto h = startCore("print:ready;sleep");
    auto scanner = h->LogScanner();
    // Waiting for "ready" makes sure that the core is really running before Close is measured.
    ASSERT_TRUE(scanner->Scan());
    EXPECT_EQ(scanner->Text(), "ready");
    EXPECT_FALSE(h->Exited());

    auto t0 = std::chrono::steady_clock::now();
    h->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    ASSERT_TRUE(h->Exited());
    // Asked to stop first, so a core can take its routes away itself.
    EXPECT_EQ(h->WaitErr()->message(), "signal: terminated");
    // The scanner outlives Close and reports the end of the stream instead of blocking.
    EXPECT_FALSE(scanner->Scan());
    EXPECT_FALSE(std::filesystem::exists(h->CfgPath));
    h->Close();  // a second close is harmless
}

// A handle that never ran has no scanner, and Close does not turn it into an exited one. Closing
// is final, though: a later Start is refused.
TEST_F(HandleTest, CloseWithoutStartDeletesTheFile) {
    auto h = newHandle();
    ASSERT_TRUE(std::filesystem::exists(h->CfgPath));
    EXPECT_EQ(h->LogScanner(), nullptr);
    h->Close();
    EXPECT_FALSE(std::filesystem::exists(h->CfgPath));
    EXPECT_FALSE(h->Exited());
    EXPECT_FALSE(h->Start(ctx).has_value());
}

TEST_F(HandleTest, StartFailureIsTheSystemError) {
    // The mode says executable, but the content is neither a binary nor a script with a #! line,
    // so the system refuses to run it.
    testutil::WriteFile(bin.file("sing-box"), "not a program\n", 0755);
    auto h = newHandle();
    auto st = h->Start(ctx);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with("fork/exec " + bin.file("sing-box") + ": ")) << st.error().message();
    EXPECT_EQ(h->LogScanner(), nullptr);
    // A failed start leaves the config file in place, so the owner still has to call Close.
    EXPECT_TRUE(std::filesystem::exists(h->CfgPath));
    h->Close();
    EXPECT_FALSE(std::filesystem::exists(h->CfgPath));
}

TEST_F(HandleTest, CancellingTheContextKillsTheCore) {
    // This has to come before startCore, which passes the fixture's context to Start.
    ctx = utils::Context::background().withCancel();
    auto h = startCore("sleep");
    // A handle starts one process at most; a second call while the core runs is an error and does
    // not disturb it.
    EXPECT_EQ(h->Start(ctx).error().message(), "already started");
    ctx.cancel();
    ASSERT_TRUE(waitUntil([&] { return h->Exited(); }));
    // Cancelling kills outright, unlike Close, whose polite first signal shows up as "signal:
    // terminated".
    EXPECT_EQ(h->WaitErr()->message(), "signal: killed");

    // A context that is already over starts nothing.
    testutil::ScopedEnv args("FAKE_CORE_ARGS", bin.file("args.txt"));
    auto late = newHandle();
    auto st = late->Start(ctx);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "context canceled");
    // The fake core writes this file when it runs, so its absence proves that no process was
    // started.
    EXPECT_FALSE(std::filesystem::exists(bin.file("args.txt")));
}

TEST_F(HandleTest, WithoutACoreOnPathTheEmbeddedOneIsUsed) {
    testutil::TempDir emptyBin;
    // Hides the fixture's PATH, fake core included, for the rest of this test.
    testutil::ScopedEnv onlyEmpty("PATH", emptyBin.path());
    auto h = newHandle();
    auto st = h->Start(ctx);
    // A build may carry no embedded core. Then the start must fail with a message naming both
    // failed attempts, and there is nothing more to check.
    if (assets::CorePayload().empty()) {
        ASSERT_FALSE(st.has_value());
        EXPECT_TRUE(st.error().message().starts_with("sing-box not found and embedded extract failed: "))
            << st.error().message();
        return;
    }
    ASSERT_TRUE(st.has_value()) << st.error().message();
    bool found = false;
    // The unpacked file has a suffix after "sing-box-", so it is looked up by prefix.
    for (const auto& e : std::filesystem::directory_iterator(cacheDir.file("Tunvora/bin")))
        found |= e.path().filename().string().starts_with("sing-box-");
    EXPECT_TRUE(found);
    h->Close();
}

// A core that leaves a helper behind: in its group (ended with it) and one
// that escaped the group (setsid) while holding the output pipe.
TEST_F(HandleTest, CloseIsBoundedWhateverTheCoreLeavesBehind) {
    // The version query exits early so that it leaves no helpers of its own. The short pause
    // before "ready" gives setsid time to move its helper out of the group before the test calls
    // Close.
    testutil::WriteFile(bin.file("sing-box"),
                        "#!/bin/sh\n"
                        "[ \"$1\" = version ] && exit 0\n"
                        "sleep 60 & echo $! > \"$PIDS.group\"\n"
                        "setsid sleep 60 & echo $! > \"$PIDS.escaped\"\n"
                        "sleep 0.3; echo ready\n"
                        "wait\n",
                        0755);
    testutil::ScopedEnv pids("PIDS", bin.file("pid"));
    auto h = newHandle();
    ASSERT_TRUE(h->Start(ctx));
    auto scanner = h->LogScanner();
    ASSERT_TRUE(scanner->Scan());
    // Both process ids are written before "ready" is printed, so the files are complete once that
    // line has been read.
    int group = std::stoi(testutil::ReadFile(bin.file("pid.group")));
    int escaped = std::stoi(testutil::ReadFile(bin.file("pid.escaped")));

    auto t0 = std::chrono::steady_clock::now();
    h->Close();
    auto took = std::chrono::steady_clock::now() - t0;
    // Close gives up at half a second (close_ms records the time); the bound
    // leaves room for a loaded machine and stays far below the helpers' minute.
    EXPECT_LT(took, 3s);
    RecordProperty("close_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Signal 0 delivers nothing and only tests whether the process exists. A killed process still
    // counts until it has been reaped, hence the polling.
    EXPECT_TRUE(waitUntil([&] { return ::kill(group, 0) != 0; })) << "the core's helper outlived it";
    EXPECT_EQ(::kill(escaped, 0), 0);  // outside our reach by design; the test ends it
    ::kill(escaped, SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(h->CfgPath));
}

TEST_F(HandleTest, ChildrenHoldNoDescriptorOfOurs) {
    // Descriptors a library might leave inheritable.
    int leaked = ::open("/dev/null", O_RDONLY);
    // Opened without the close-on-exec flag, so like the descriptor above it would pass into a
    // child unless the start prevents that.
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    auto p = utils::Process::start({.program = "/bin/sleep", .args = {"30"}, .output = utils::Output::Merged,
                                    .inputPipe = true});
    ASSERT_TRUE(p);
    // Once asleep: while it starts, the loader briefly holds its libraries open.
    std::string stat = utils::sprintf("/proc/%ld/stat", (*p)->pid());
    // The state letter follows the program name, which stands in parentheses and may itself
    // contain some, so the search is for the last one. In "123 (sleep) S" the letter is two places
    // after it.
    ASSERT_TRUE(waitUntil([&] {
        std::string st = testutil::ReadFile(stat);
        return st.size() > st.rfind(')') + 2 && st[st.rfind(')') + 2] == 'S';
    }));
    std::vector<std::string> fds;
    for (auto& e : std::filesystem::directory_iterator(utils::sprintf("/proc/%ld/fd", (*p)->pid())))
        fds.push_back(e.path().filename().string());
    // Directory order is not defined, so the names are sorted before the comparison.
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    (void)(*p)->kill();
    (*p)->wait();
    ::close(leaked);
    ::close(sock);
}

TEST_F(HandleTest, ElevatedCoreGoesThroughPkexecByAbsolutePath) {
    testutil::WriteFile(bin.file("pkexec"), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$PKEXEC_LOG\"\nexec \"$@\"\n", 0755);
    testutil::ScopedEnv log("PKEXEC_LOG", bin.file("pkexec.log"));
    auto h = newHandle();
    // Has to be set before Start, which decides how the core is launched.
    h->Elevate = true;
    ASSERT_TRUE(h->Start(ctx));
    // Read once whole: the file exists before the stand-in has written to it.
    ASSERT_TRUE(waitUntil([&] { return testutil::ReadFile(bin.file("pkexec.log")).ends_with("--stdin-lifeline\n"); }));
    auto core = elevatedCorePath();
    ASSERT_TRUE(core) << core.error().message();
    EXPECT_EQ(*core, std::string(TUNVORA_CORE_EXE));
    EXPECT_EQ(testutil::ReadFile(bin.file("pkexec.log")),
              *core + "\nrun\n-c\n" + h->CfgPath + "\n--disable-color\n--stdin-lifeline\n");
    h->Close();
    EXPECT_TRUE(h->Exited());
}

}  // namespace
}  // namespace sbox
