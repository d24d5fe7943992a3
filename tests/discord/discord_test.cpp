// Rich presence against a recording Discord stand-in on a Unix socket.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discord/discord.h"
#include "settings/settings.h"
#include "testutil.h"
#include "utils/log.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Checks the rich presence client by pointing its socket search at temporary folders, where a
// recording server takes Discord's place. That server's thread accepts connections, splits the
// incoming bytes into frames and stores them under a mutex; tests wait for a number of frames
// before they look at the contents. Clients made with the fixture's options read a clock that the
// test moves by hand, and log lines go to a file that is read back, so nonces, start times and log
// limits can be compared exactly. The folders and the client id are passed through environment
// variables, which have to be set before the client looks at them.
struct Frame {
    int conn;  // which accepted connection, from 0
    std::uint32_t opcode;
    std::string body;
};

sockaddr_un unixAddr(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path is a fixed array that also has to hold the terminating zero, so a path exactly as
    // long as the array is already too long. The copy below takes size() + 1 bytes for that
    // reason.
    if (path.size() >= sizeof a.sun_path) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

// A socket file nobody listens on any more: connecting to it is refused.
void staleSocket(const std::string& path) {
    // bind creates the socket file and close does not remove it, so the path stays behind with
    // nothing that could accept.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto a = unixAddr(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind " + path);
    ::close(fd);
}

// A socket listening at path.
int listening(const std::string& path, int backlog) {
    // The caller owns the returned descriptor and has to close it and remove the file.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = unixAddr(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0)
        throw std::runtime_error("listen " + path);
    return fd;
}

// Listens like Discord on one socket, reads every frame and answers nothing.
class StandIn {
public:
    explicit StandIn(const std::string& path) : path_(path) {
        // The socket listens before the thread starts, so a client may connect as soon as the
        // constructor returns.
        listen_ = listening(path, 8);
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this] { serve(); });
    }
    ~StandIn() {
        {
            // The flag is set before the poke, so the thread finds it when it wakes. poll has no
            // time limit, and without the poke the join below could wait for good. After the join
            // nobody else touches the members, and they are cleaned up without the lock.
            std::lock_guard lk(mu_);
            quit_ = true;
        }
        poke();
        thread_.join();
        for (auto& c : conns_) ::close(c.fd);
        ::close(listen_);
        ::close(wake_[0]);
        ::close(wake_[1]);
        ::unlink(path_.c_str());
    }

    std::vector<Frame> frames() {
        // Returns a copy, so a test can go through the frames while the thread adds more.
        std::lock_guard lk(mu_);
        return frames_;
    }
    int accepted() {
        std::lock_guard lk(mu_);
        return accepted_;
    }
    int open() {
        std::lock_guard lk(mu_);
        return static_cast<int>(conns_.size());
    }
    // Waits until pred holds (five seconds at most); pred may call the getters.
    template <class Pred>
    bool waitUntil(Pred pred) {
        for (auto end = std::chrono::steady_clock::now() + 5s; !pred();) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    bool waitFrames(size_t n) {
        return waitUntil([&] { return frames().size() >= n; });
    }
    // Closes every accepted connection, as a quitting Discord would, and
    // returns once they are closed.
    void dropAll() {
        // The poke only wakes the thread, which can't look at the flag until the wait below gives
        // up the lock. serve() then closes the connections, clears the flag and notifies, so none
        // is open when this returns.
        std::unique_lock lk(mu_);
        dropping_ = true;
        poke();
        cv_.wait(lk, [&] { return !dropping_; });
    }

private:
    // `id` is the place in the order of acceptance and ends up in Frame::conn. `buf` holds the
    // bytes that don't make a whole frame yet.
    struct Conn {
        int fd;
        int id;
        std::string buf;
    };

    void poke() {
        char c = 1;
        (void)!::write(wake_[1], &c, 1);
    }

    void serve() {
        for (;;) {
            // The list is rebuilt each round. Index 0 is the listener, 1 the wake pipe and
            // everything from 2 on a connection, and the code after poll depends on these places.
            std::vector<pollfd> fds{{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            {
                std::lock_guard lk(mu_);
                // Flags are read before the thread blocks. One that is set just after this still
                // leaves a byte in the pipe, so poll returns at once and the next round sees it.
                // The lock is not held during poll, or the getters would block.
                if (quit_) return;
                if (dropping_) {
                    for (auto& c : conns_) ::close(c.fd);
                    conns_.clear();
                    dropping_ = false;
                    cv_.notify_all();
                }
                for (auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
            }
            ::poll(fds.data(), fds.size(), -1);
            if (fds[1].revents) {
                // What the bytes say doesn't matter. More than 16 of them would merely cause
                // another round.
                char b[16];
                (void)!::read(wake_[0], b, sizeof b);
            }
            std::lock_guard lk(mu_);
            if (fds[0].revents & POLLIN) {
                // A new connection is not in this round's list, so its first bytes are read in the
                // next round. Accepting before any close also means that a freed descriptor number
                // can't come back as a new connection within the same round.
                int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) conns_.push_back({fd, accepted_++, {}});
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                // Connections are found by descriptor, not by position, because erasing one moves
                // those behind it. The search can't miss: only this thread removes entries, and
                // each descriptor occurs once in the list.
                auto it = std::find_if(conns_.begin(), conns_.end(), [&](auto& c) { return c.fd == fds[i].fd; });
                char b[4096];
                ssize_t n = ::read(it->fd, b, sizeof b);
                if (n <= 0) {
                    ::close(it->fd);
                    conns_.erase(it);
                    continue;
                }
                it->buf.append(b, static_cast<size_t>(n));
                takeFrames(*it);
            }
            cv_.notify_all();
        }
    }

    // A frame is an 8-byte header, opcode then body length, followed by the body. Both numbers are
    // 32-bit little-endian, so the bytes 05 00 00 00 read as 5. The caller must hold mu_, since
    // frames_ is appended to here.
    void takeFrames(Conn& c) {
        auto le32 = [&](size_t at) {
            std::uint32_t v = 0;
            for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(c.buf[at + k]);
            return v;
        };
        // The first test makes sure the length field has arrived before it is read. With 30 bytes
        // buffered and a length of 20, one frame of 28 is taken, and the other 2 bytes wait for
        // the next read.
        while (c.buf.size() >= 8 && c.buf.size() >= 8 + le32(4)) {
            std::uint32_t len = le32(4);
            frames_.push_back({c.id, le32(0), c.buf.substr(8, len)});
            c.buf.erase(0, 8 + len);
        }
    }

    std::string path_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    // Guards conns_, frames_, accepted_, quit_ and dropping_, which the server thread shares with
    // the test.
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Conn> conns_;
    std::vector<Frame> frames_;
    int accepted_ = 0;
    bool quit_ = false;
    bool dropping_ = false;
};

constexpr const char* kID = "1112223334445556667";
// The digits below a full second are not zero, so a start time cut to seconds (1700000000) can't
// be confused with a nonce in nanoseconds.
constexpr long long kT0 = 1700000000123456789LL;  // nanoseconds since the epoch
constexpr const char* kDisabled = "[discord] disabled: set TUNVORA_DISCORD_CLIENT_ID to enable rich presence";

class DiscordTest : public ::testing::Test {
protected:
    void SetUp() override {
        logFile = std::fopen(dir.file("log").c_str(), "a");
        utils::log::setFile(logFile);
    }
    void TearDown() override {
        // The logger lets go of the file before it is closed, so a later message can't be written
        // to a closed stream.
        utils::log::setFile(nullptr);
        std::fclose(logFile);
    }

    // The default of one hour keeps the resend loop from adding frames that a test would have to
    // count. The clock function reads a member of the fixture, so a client must not outlive it.
    // That member is atomic because the client may ask from a thread of its own.
    discord::Client::Options fakeClock(std::chrono::milliseconds resend = 1h) {
        discord::Client::Options o;
        o.now = [this] { return discord::Client::Clock::time_point(std::chrono::nanoseconds(now.load())); };
        o.resendEvery = resend;
        return o;
    }
    void advance(std::chrono::nanoseconds d) { now += d.count(); }

    // The "[discord]" messages logged so far, without the line prefix.
    std::vector<std::string> logged() {
        std::vector<std::string> out;
        std::istringstream in(testutil::ReadFile(dir.file("log")));
        for (std::string line; std::getline(in, line);) {
            // Cuts off whatever stands before the tag and drops lines without it, so the results
            // can be compared as whole strings.
            if (auto at = line.find("[discord]"); at != std::string::npos) out.push_back(line.substr(at));
        }
        return out;
    }
    int loggedCount(const std::string& prefix) {
        int n = 0;
        for (auto& l : logged()) n += l.starts_with(prefix);
        return n;
    }

    testutil::TempDir dir;
    // The sockets live here; the other candidate folders are empty.
    testutil::TempDir run;
    testutil::TempDir empty;
    // These overrides use the folders declared above them. Members are destroyed in reverse order,
    // so the environment is restored before the folders go.
    testutil::ScopedEnv xdg{"XDG_RUNTIME_DIR", run.path()};
    testutil::ScopedEnv tmpdir{"TMPDIR", empty.path()};
    testutil::ScopedEnv id{"TUNVORA_DISCORD_CLIENT_ID", kID};
    std::atomic<long long> now{kT0};
    std::FILE* logFile = nullptr;
};

// For a frame without these keys, such as a handshake, this gives null and not an error, because
// operator[] on a non-const object creates what is missing.
json activityOf(const Frame& f) { return json::parse(f.body)["args"]["activity"]; }

TEST_F(DiscordTest, FindsSocketThreeAndSendsHandshakeThenActivities) {
    // 0 is missing, 1 is not a socket, 2 is a dead socket: all fail first.
    testutil::WriteFile(run.file("discord-ipc-1"), "");
    staleSocket(run.file("discord-ipc-2"));
    StandIn discord(run.file("discord-ipc-3"));
    discord::Client c(fakeClock());

    c.start();
    // start() produces two frames: a handshake with opcode 0 and the first activity with opcode 1.
    ASSERT_TRUE(discord.waitFrames(2));
    auto f = discord.frames();
    EXPECT_EQ(f[0].opcode, 0u);
    EXPECT_EQ(f[0].body, std::string(R"({"client_id":")") + kID + R"(","v":1})");

    EXPECT_EQ(f[1].opcode, 1u);
    json body = json::parse(f[1].body);
    // Keys of every object in ascending byte order: the sorted re-encoding is identical.
    EXPECT_EQ(body.dump(), f[1].body);
    EXPECT_EQ(body["cmd"], "SET_ACTIVITY");
    EXPECT_EQ(body["nonce"], std::to_string(kT0));
    EXPECT_EQ(body["args"]["pid"], ::getpid());
    EXPECT_EQ(body["args"].size(), 2u);
    EXPECT_EQ(body.size(), 3u);
    json want = {
        {"buttons", json::array({{{"label", "Open Website"}, {"url", settings::Get().websiteURL}}})},
        {"details", "Idle"},
        {"instance", true},
        {"name", "Tunvora"},
        {"state", "Running"},
        {"timestamps", {{"start", kT0 / 1000000000}}},
        {"type", 0},
    };
    EXPECT_EQ(activityOf(f[1]), want);

    // Later lines keep the first start time; each nonce is the send time.
    const std::string remark = "DE \"Frankfurt\" \\ 1\n\tü \x01";
    // The remark above contains quotes, a backslash, a line break, a tab, a non-ASCII letter and a
    // control byte, so both the JSON escaping and the quoting in the log are put to use.
    advance(95s);
    c.setActivity("Connecting", remark);
    advance(3s);
    c.setActivity("Connected", remark);
    ASSERT_TRUE(discord.waitFrames(4));
    f = discord.frames();
    ASSERT_EQ(f.size(), 4u);
    for (int i : {2, 3}) {
        // Both frames came over the first connection, so a further activity does not open a new
        // one.
        EXPECT_EQ(f[i].conn, 0);
        json a = activityOf(f[i]);
        EXPECT_EQ(a["details"], remark);
        EXPECT_EQ(a["timestamps"]["start"], kT0 / 1000000000);
    }
    EXPECT_EQ(activityOf(f[2])["state"], "Connecting");
    EXPECT_EQ(activityOf(f[3])["state"], "Connected");
    // The clock moved by 95 and then 3 seconds, which puts the last activity 98,000,000,000 ns
    // after the start.
    EXPECT_EQ(json::parse(f[3].body)["nonce"], std::to_string(kT0 + 98'000'000'000LL));

    auto lines = logged();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[discord] activity sent: state=\"Running\" details=\"Idle\" pid=" + std::to_string(::getpid()));
    // The log escapes the remark onto one line. Quotes, backslashes and control characters are
    // written as escapes, while the ü stays as it is.
    EXPECT_EQ(lines[2], "[discord] activity sent: state=\"Connected\" details=\"DE \\\"Frankfurt\\\" \\\\ 1\\n\\tü \\x01\" pid=" +
                            std::to_string(::getpid()));
}

TEST_F(DiscordTest, PrefersTheFirstFolderThatHoldsTheSockets) {
    // XDG_RUNTIME_DIR names a folder without sockets; TMPDIR holds them.
    testutil::ScopedEnv noSockets("XDG_RUNTIME_DIR", empty.path());
    testutil::ScopedEnv holder("TMPDIR", run.path());
    StandIn discord(run.file("discord-ipc-0"));
    discord::Client c(fakeClock());
    // No start() is needed: the first activity connects by itself, which makes a handshake and one
    // activity.
    c.setActivity("Connecting", "x");
    EXPECT_TRUE(discord.waitFrames(2));
}

TEST_F(DiscordTest, ReconnectsAfterDiscordClosesAndLogsEachSuccessOnce) {
    StandIn discord(run.file("discord-ipc-3"));
    discord::Client c(fakeClock());
    c.setActivity("Connected", "NL");
    c.setActivity("Connected", "NL");
    // One handshake and two activities. Equal lines are still sent each time; only the log below
    // leaves the repeat out.
    ASSERT_TRUE(discord.waitFrames(3));

    discord.dropAll();
    // This one call meets the closed connection, logs the failed write, connects again and sends
    // the activity. That makes frames 3 and 4, a handshake and the activity on connection 1.
    c.setActivity("Connected", "NL");
    // A second connection, opened with its own handshake.
    ASSERT_TRUE(discord.waitFrames(5));
    auto f = discord.frames();
    EXPECT_EQ(discord.accepted(), 2);
    EXPECT_EQ(f[3].conn, 1);
    EXPECT_EQ(f[3].opcode, 0u);
    EXPECT_EQ(f[4].opcode, 1u);
    EXPECT_EQ(activityOf(f[4])["details"], "NL");

    // One success line for the same lines; the broken write is logged.
    EXPECT_EQ(loggedCount("[discord] activity sent:"), 1);
    EXPECT_EQ(loggedCount("[discord] set activity: write: "), 1) << ::testing::PrintToString(logged());
    // Changed lines are logged again at once, which raises the count to 2.
    c.setActivity("Disconnected", "Idle");
    EXPECT_EQ(loggedCount("[discord] activity sent:"), 2);
}

TEST_F(DiscordTest, RepeatedErrorLoggedOncePer30SecondsNewTextAtOnce) {
    discord::Client c(fakeClock());
    // No socket exists, so each call fails with the same text. It is logged at 0 seconds, held
    // back at 10 and 20, logged again at 30 and held back at 40.
    for (int i = 0; i < 5; ++i) {  // at 0, 10, 20, 30 and 40 seconds
        c.setActivity("Connecting", "x");
        advance(10s);
    }
    // Now the last socket exists but is dead: a different error, logged at once.
    staleSocket(run.file("discord-ipc-9"));
    // This runs at 50 seconds, only 20 after the last logged line, and is logged because its text
    // is new. The call at 60 seconds repeats that text and is held back, so there are three lines
    // in all.
    c.setActivity("Connecting", "x");
    advance(10s);
    c.setActivity("Connecting", "x");

    auto lines = logged();
    std::string prefix = "[discord] connect: discord ipc pipe not found (dial " + run.file("discord-ipc-9") + ": ";
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], prefix + "No such file or directory)");
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(lines[2], prefix + "Connection refused)");
}

TEST_F(DiscordTest, ZeroDisablesWithOneLine) {
    testutil::ScopedEnv off("TUNVORA_DISCORD_CLIENT_ID", "0");
    StandIn discord(run.file("discord-ipc-3"));
    // The short interval gives a resend loop about five chances to show itself in the 50 ms wait
    // below.
    discord::Client c(fakeClock(10ms));
    c.start();
    for (int i = 0; i < 5; ++i) c.setActivity("Connected", "x");
    std::this_thread::sleep_for(50ms);  // a resend loop, were there one, would have ticked
    // start() and five activities leave a single line between them.
    EXPECT_EQ(logged(), std::vector<std::string>{kDisabled});
    EXPECT_EQ(discord.accepted(), 0);
}

TEST_F(DiscordTest, EnvironmentReadOnceAndSettingsAsDefault) {
    StandIn discord(run.file("discord-ipc-3"));
    {
        discord::Client c(fakeClock());
        c.setActivity("Connected", "x");
        ASSERT_TRUE(discord.waitFrames(2));
        testutil::ScopedEnv changed("TUNVORA_DISCORD_CLIENT_ID", "0");
        discord.dropAll();
        c.setActivity("Connected", "y");  // reconnects with the id read the first time
        ASSERT_TRUE(discord.waitFrames(4));
        // Frames 0 and 1 belong to the first connection, so frame 2 is the second handshake. It
        // still carries the first id, although the variable has changed by then.
        EXPECT_EQ(json::parse(discord.frames()[2].body)["client_id"], kID);
    }
    testutil::ScopedEnv unset("TUNVORA_DISCORD_CLIENT_ID", "");
    // A new client reads the environment afresh. With this override in place it takes the id from
    // the settings, and its handshake is frame 4.
    discord::Client c(fakeClock());
    c.start();
    ASSERT_TRUE(discord.waitFrames(6));
    EXPECT_EQ(json::parse(discord.frames()[4].body)["client_id"], settings::Get().discordClientID);
}

TEST_F(DiscordTest, ResendLoopRepeatsReconnectsAndStopsAtClose) {
    StandIn discord(run.file("discord-ipc-3"));
    // The fake clock stands still in this test, yet the resends arrive, so the interval runs in
    // real time.
    discord::Client c(fakeClock(50ms));
    c.start();
    ASSERT_TRUE(discord.waitFrames(4));  // handshake, start, two resends
    discord.dropAll();
    // One tick fails and drops the connection; a later one reconnects.
    ASSERT_TRUE(discord.waitUntil([&] { return discord.accepted() == 2 && discord.open() == 1; }));
    // Two frames beyond those already there show that sending goes on after the reconnect.
    ASSERT_TRUE(discord.waitFrames(discord.frames().size() + 2));
    for (auto& f : discord.frames()) {
        if (f.opcode == 1) {
            EXPECT_EQ(activityOf(f)["state"], "Running");
        }
    }

    c.close();
    EXPECT_TRUE(discord.waitUntil([&] { return discord.open() == 0; }));
    // Counted only after the server has seen the connection end. By then it has read everything
    // sent on it, so the number can't grow from bytes still on the way. The 200 ms that follow
    // would hold four resends.
    size_t sent = discord.frames().size();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(discord.frames().size(), sent);
    EXPECT_EQ(discord.accepted(), 2);
}

}  // namespace

namespace {

// A listener that never accepts, its backlog already full: a connect to it
// would wait for as long as the caller lets it.
class Stalled {
public:
    explicit Stalled(const std::string& path) : path_(path) {
        // On Linux, a backlog of 0 still leaves room for one waiting connection. The filler takes
        // that place and is never accepted, so it stays taken.
        listen_ = listening(path, 0);
        auto a = unixAddr(path);
        // Non-blocking, so that this constructor can't get stuck in the very wait it sets up for
        // others.
        filler_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        (void)::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~Stalled() {
        ::close(filler_);
        ::close(listen_);
        ::unlink(path_.c_str());
    }

private:
    std::string path_;
    int listen_ = -1, filler_ = -1;
};

TEST_F(DiscordTest, OnlySocketsOfThisUserAreDiscord) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another user";
    // Another local user's socket comes first in the search: it is passed over.
    StandIn foreign(run.file("discord-ipc-0"));
    // Only the file changes hands. The listener still runs in this process, so the owner of the
    // path is all that sets it apart from the other socket.
    ASSERT_EQ(::chown(run.file("discord-ipc-0").c_str(), 65534, 65534), 0);
    testutil::TempDir mine;
    testutil::ScopedEnv holder("TMPDIR", mine.path());
    StandIn own(mine.file("discord-ipc-1"));
    discord::Client c(fakeClock());
    c.setActivity("Connected", "DE-1");
    ASSERT_TRUE(own.waitFrames(2));
    // XDG_RUNTIME_DIR still names the folder with the foreign socket, and the client went on from
    // there to the one in TMPDIR without connecting to it.
    EXPECT_EQ(foreign.accepted(), 0);

    // Alone, it is as good as no Discord at all.
    testutil::ScopedEnv none("TMPDIR", empty.path());
    discord::Client alone(fakeClock());
    alone.setActivity("Connected", "DE-1");
    EXPECT_EQ(foreign.accepted(), 0);
    EXPECT_EQ(loggedCount("[discord] connect: discord ipc pipe not found (dial " + run.file("discord-ipc-9")), 1)
        << ::testing::PrintToString(logged());
}

TEST_F(DiscordTest, AStalledDiscordHoldsNoCaller) {
    Stalled stalled(run.file("discord-ipc-0"));
    // A connect that used to wait out the five-second limit is refused at once.
    discord::Client c(fakeClock());
    auto t0 = std::chrono::steady_clock::now();
    // Runs on the calling thread's time: waiting out a five-second limit would break the
    // two-second bound.
    c.setActivity("Connecting", "DE-1");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

    // The process-wide calls only hand the lines over; close ends it all.
    t0 = std::chrono::steady_clock::now();
    // From here on the shared client is used, and the stalled socket is still in place. The bound
    // covers the start, all 20 lines and the close, so close must not wait for lines that could
    // not be delivered.
    discord::start();
    for (int i = 0; i < 20; ++i) discord::setActivity(i % 2 ? "Connected" : "Connecting", "DE-1");
    discord::close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

}  // namespace
