#include "single/instance.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "instancekey.h"
#include "testutil.h"
#include "utils/process.h"

using namespace std::chrono_literals;

namespace {

using testutil::FreeInstanceKey;

sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

// Close-on-exec, so that the test's own sockets never show up in a child;
// reads give up after 10 s rather than hang the test.
int connectTo(const std::string& key) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un a = unixAddress(single::socketPathFor(key));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Sends text, ends the sending side and waits for the listener to close.
void say(int s, const std::string& text) {
    if (!text.empty()) {
        ASSERT_EQ(::send(s, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size());
    }
    ::shutdown(s, SHUT_WR);
    char b;
    (void)::recv(s, &b, 1, 0);
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

size_t threadCount() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

size_t socketsHeld() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        n += std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:");
    }
    return n;
}

}  // namespace

TEST(Instance, PortDerivationWorkedByHand) {
    // FNV-1a("a") = 0xe40c292c = 3826002220; 3826002220 % 20000 = 2220.
    EXPECT_EQ(single::portFor("a"), "127.0.0.1:32220");
    // FNV-1a("foobar") = 0xbf9cf968 = 3214735720; % 20000 = 15720.
    EXPECT_EQ(single::portFor("foobar"), "127.0.0.1:45720");
    // Empty key: the offset basis 2166136261 % 20000 = 16261.
    EXPECT_EQ(single::portNumberFor(""), 46261);
}

TEST(Instance, SignalTable) {
    struct Case {
        std::string text;
        bool shows;
    } cases[] = {
        {"show\n", true}, {"SHOW\n", true}, {" show \n", true}, {"show", true},   {"\tShOw\r\n", true},
        {"show me\n", false}, {"\n", false}, {"", false},        {"sh\now\n", false}, {"showshow\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(single::isShowSignal(c.text.substr(0, c.text.find('\n') == std::string::npos ? c.text.size() : c.text.find('\n') + 1)), c.shows) << c.text;

    std::string key = FreeInstanceKey();
    std::atomic<int> shown{0};
    single::Listener listener = single::StartListener(key, [&] { ++shown; });
    ASSERT_TRUE(listener.listening());

    // A client that connects and says nothing must not hold up the others.
    int silent = connectTo(key);
    ASSERT_GE(silent, 0);

    int expected = 0;
    for (const auto& c : cases) {
        int s = connectTo(key);
        ASSERT_GE(s, 0);
        say(s, c.text);
        ::close(s);
        if (c.shows) ++expected;
        ASSERT_TRUE(waitFor([&] { return shown.load() == expected; })) << "after: " << c.text;
    }
    ::close(silent);
}

TEST(Instance, EnsureOrSignalTellsTheRunningInstance) {
    std::string key = FreeInstanceKey();
    EXPECT_TRUE(single::EnsureOrSignal(key));  // nobody listens yet
    std::atomic<int> shown{0};
    {
        single::Listener listener = single::StartListener(key, [&] { ++shown; });
        ASSERT_TRUE(listener.listening());
        EXPECT_FALSE(single::EnsureOrSignal(key));
        EXPECT_TRUE(waitFor([&] { return shown.load() == 1; }));
        // A second listener on a taken port does not listen.
        single::Listener second = single::StartListener(key, [] { ADD_FAILURE() << "second listener must not run"; });
        EXPECT_FALSE(second.listening());
        EXPECT_FALSE(single::EnsureOrSignal(key));
        EXPECT_TRUE(waitFor([&] { return shown.load() == 2; }));
    }
    // Stopped with its handle: the port is free again and nothing more runs.
    EXPECT_TRUE(single::EnsureOrSignal(key));
    EXPECT_EQ(shown.load(), 2);
}

// A program started while the listener runs (and holds a connection) gets
// none of its sockets; once the listener stops, nobody answers on the port.
TEST(Instance, ChildrenInheritNoSocket) {
    std::string key = FreeInstanceKey();
    auto listener = std::make_unique<single::Listener>(single::StartListener(key, [] {}));
    ASSERT_TRUE(listener->listening());
    const size_t before = socketsHeld();
    int silent = connectTo(key);
    ASSERT_GE(silent, 0);
    // A handler has taken the connection once its end is among our descriptors too.
    ASSERT_TRUE(waitFor([&] { return socketsHeld() >= before + 2; }));

    utils::ProcessOptions o;
    o.program = "sleep";
    o.args = {"30"};
    o.output = utils::Output::Discard;
    auto child = utils::Process::start(o);
    ASSERT_TRUE(child) << child.error().message();

    std::vector<std::string> sockets;
    std::string fdDir = "/proc/" + std::to_string((*child)->pid()) + "/fd";
    for (auto& e : std::filesystem::directory_iterator(fdDir)) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.starts_with("socket:")) sockets.push_back(e.path().filename().string() + " -> " + target);
    }
    EXPECT_TRUE(sockets.empty()) << "child holds " << sockets.size() << " socket(s), first " << sockets.front();

    listener.reset();
    EXPECT_TRUE(single::EnsureOrSignal(key)) << "the child kept the listening socket";
    ::close(silent);
    (void)(*child)->kill();
    (*child)->wait();
}

// Silent clients hold a handler only until the read deadline, and however many
// connect, the listener's threads stay a small fixed number.
TEST(Instance, SilentClientsAreBoundedAndDropped) {
    std::string key = FreeInstanceKey();
    std::atomic<int> shown{0};
    single::Listener listener = single::StartListener(key, [&] { ++shown; });
    ASSERT_TRUE(listener.listening());
    const size_t threads = threadCount();

    std::vector<int> silent;
    for (int i = 0; i < 8; ++i) {
        int s = connectTo(key);
        ASSERT_GE(s, 0);
        silent.push_back(s);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(threadCount(), threads);

    // Queued behind the silent ones, the signal still gets through.
    int s = connectTo(key);
    ASSERT_GE(s, 0);
    say(s, "show\n");
    ::close(s);
    // Behind two rounds of silent clients at the listener's 2 s read deadline.
    EXPECT_TRUE(waitFor([&] { return shown.load() == 1; }, 20s));

    for (int fd : silent) {
        char b;
        EXPECT_EQ(::recv(fd, &b, 1, 0), 0) << "the listener should have closed a silent client";
        ::close(fd);
    }
}

// Running out of descriptors stops accepting only for as long as it lasts.
TEST(Instance, AcceptErrorsThatPassAreRetried) {
    std::string key = FreeInstanceKey();
    std::atomic<int> shown{0};
    single::Listener listener = single::StartListener(key, [&] { ++shown; });
    ASSERT_TRUE(listener.listening());

    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    int lowestFree = ::dup(s);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowestFree);  // no new descriptor from here on
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    sockaddr_un a = unixAddress(single::socketPathFor(key));
    int rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ssize_t sent = ::send(s, "show\n", 5, MSG_NOSIGNAL);
    std::this_thread::sleep_for(400ms);  // several failed accepts
    int shownWhileLow = shown.load();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

    ASSERT_EQ(rc, 0);
    ASSERT_EQ(sent, 5);
    EXPECT_EQ(shownWhileLow, 0) << "accept should have failed while no descriptor was left";
    EXPECT_TRUE(waitFor([&] { return shown.load() == 1; })) << "the listener gave up after the accept error";
    ::close(s);
}

// Something of ours that holds the socket without answering as Tunvora (a
// stuck program, a file left by a crash) delays a start by at most the answer
// deadline, and the new instance takes the endpoint over.
TEST(Instance, AnEndpointThatDoesNotAnswerIsTakenOver) {
    for (bool listening : {true, false}) {
        std::string key = FreeInstanceKey();
        std::string path = single::socketPathFor(key);
        ASSERT_FALSE(path.empty());
        int squatter = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = unixAddress(path);
        ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        if (listening) ASSERT_EQ(::listen(squatter, 4), 0);
        else ::close(squatter);  // the file stays, nobody behind it

        EXPECT_TRUE(single::EnsureOrSignal(key)) << "listening=" << listening;
        std::atomic<int> shown{0};
        single::Listener listener = single::StartListener(key, [&] { ++shown; });
        ASSERT_TRUE(listener.listening()) << "listening=" << listening;
        struct stat st{};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_FALSE(single::EnsureOrSignal(key));
        EXPECT_TRUE(waitFor([&] { return shown.load() == 1; }));
        if (listening) ::close(squatter);
    }
}

// Another local user can neither take the endpoint first nor raise the window:
// the socket lives in a folder only we can enter, and a peer of another user is
// turned away even where the folder's rights would let it in.
TEST(Instance, OtherUsersCannotBlockOrRaiseIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    testutil::TempDir dir;
    std::string run = dir.file("run");
    std::filesystem::create_directories(run);
    // A runtime folder others may enter is not used.
    ::chmod(run.c_str(), 0755);
    testutil::ScopedEnv rt("XDG_RUNTIME_DIR", run);
    std::string key = FreeInstanceKey();
    EXPECT_FALSE(single::socketPathFor(key).starts_with(run)) << single::socketPathFor(key);
    ::chmod(run.c_str(), 0700);
    std::string path = single::socketPathFor(key);
    ASSERT_TRUE(path.starts_with(run + "/")) << path;

    std::atomic<int> shown{0};
    single::Listener listener = single::StartListener(key, [&] { ++shown; });
    ASSERT_TRUE(listener.listening());
    // Opened up by hand: the listener itself still refuses the stranger.
    ::chmod(dir.path().c_str(), 0711);
    ::chmod(run.c_str(), 0711);
    ::chmod(path.c_str(), 0666);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = unixAddress(path);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(11);
        (void)::send(s, "show\n", 5, MSG_NOSIGNAL);
        char b[16];
        ::_exit(::recv(s, b, sizeof b, 0) > 0 ? 12 : 0);  // an answer would be a fault
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no setuid, 11: no connect, 12: answered";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(shown.load(), 0);
    // We still reach it (with the folder private again, as we found it).
    ::chmod(run.c_str(), 0700);
    EXPECT_FALSE(single::EnsureOrSignal(key));
    EXPECT_TRUE(waitFor([&] { return shown.load() == 1; }));
}
