// The Windows filter sets of the TUN modes, and the recording filtering
// engine's lifetimes: what stays when the core dies, what a new start
// replaces, what `unblock` takes and what it leaves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tun/filters.h"

using namespace core::tun;

namespace {

// DescribeFilter prints this as sixteen hex digits, so the expected lines spell it
// interface=0006000000000042; change both together.
constexpr uint64_t kLuid = 0x0006000000000042ULL;
constexpr const char* kCore = "C:\\Users\\p\\AppData\\Local\\Tunvora\\bin\\tunvora-core.exe";

// Keeps the order of the set, so a comparison of two results checks the order of the filters as
// well as their content.
std::vector<std::string> describe(const std::vector<Filter>& set) {
    std::vector<std::string> out;
    for (const auto& f : set) out.push_back(DescribeFilter(f));
    return out;
}

// Builds the input for TunFilters from the switches the tests vary. Without servers the list stays
// empty, which is how the sealing-only cases call it.
FilterPlan plan(bool seal, bool killSwitch, bool v6, std::vector<core::TunInbound::Server> servers = {}) {
    FilterPlan p;
    p.adapter = kLuid;
    p.core = kCore;
    p.adapterHasIPv6 = v6;
    p.seal = seal;
    p.killSwitch = killSwitch;
    p.servers = std::move(servers);
    return p;
}

std::string app() { return std::string("app=") + kCore; }

// Compares the whole set line by line, grouped by layer: four filters on connect-v4 and five on
// connect-v6, nine in all. All are dynamic, so none is meant to outlive the session.
TEST(TunFilters, SealingFullTunIPv4Only) {
    std::vector<std::string> want;
    for (const char* l : {"connect-v4", "connect-v6"}) {
        bool v6 = std::string(l) == "connect-v6";
        want.push_back(std::string(l) + " permit w=14 dynamic loopback: loopback");
        want.push_back(std::string(l) + " permit w=14 dynamic the adapter: interface=0006000000000042");
        // Weights decide here: the higher one is looked at first. On IPv4 the core only needs an
        // exception from the port 53 block, so its permit names that port. On IPv6 everything
        // outside the adapter is blocked, so the core's permit there has no port limit.
        want.push_back(std::string(l) + (v6 ? " permit w=14 dynamic the core: " + app()
                                            : " permit w=14 dynamic the core's lookups: " + app() + " remote-port=53"));
        want.push_back(std::string(l) + " block w=10 dynamic DNS outside the adapter: protocol=tcp|udp remote-port=53");
        // Only expected because the adapter has no IPv6 in this plan; with IPv6 on the adapter the
        // line is absent and the set has eight filters.
        if (v6) want.push_back(std::string(l) + " block w=9 dynamic IPv6 outside the adapter: all");
    }
    EXPECT_EQ(describe(TunFilters(plan(true, false, false))), want);
}

// Here the lines are grouped by rule and then by layer, unlike the sealing set. The total is 4
// loopback + 4 adapter + 1 server + 2 DHCP + 4 IPv6 housekeeping + 4 blocks = 19, of which only
// the adapter and server permits, five, are dynamic.
TEST(TunFilters, KillSwitchWithAnAddressedServer) {
    auto got = describe(TunFilters(plan(true, true, true, {{"203.0.113.7", 443}})));
    std::vector<std::string> want;
    for (const char* l : {"connect-v4", "connect-v6", "accept-v4", "accept-v6"})
        want.push_back(std::string(l) + " permit w=15 persistent loopback: loopback");
    for (const char* l : {"connect-v4", "connect-v6", "accept-v4", "accept-v6"})
        want.push_back(std::string(l) + " permit w=15 dynamic the adapter: interface=0006000000000042");
    // One line only: an IPv4 address needs no permit on the connect-v6 layer, and the accept
    // layers get none.
    want.push_back("connect-v4 permit w=15 dynamic the core to its server: " + app() +
                   " remote=203.0.113.7 remote-port=443 protocol=tcp|udp");
    // Persistent like the block itself, so a machine whose core has died can still renew its
    // address.
    want.push_back("connect-v4 permit w=12 persistent DHCP: protocol=udp local-port=68 remote-port=67");
    want.push_back("accept-v4 permit w=12 persistent DHCP: protocol=udp local-port=68 remote-port=67");
    for (const char* l : {"connect-v6", "accept-v6"}) {
        want.push_back(std::string(l) + " permit w=12 persistent DHCPv6: protocol=udp local-port=546 remote-port=547");
        want.push_back(std::string(l) +
                       " permit w=12 persistent neighbour discovery: protocol=icmpv6 icmp-type=133|134|135|136");
    }
    // Weight 0 puts the block below every permit above, so it catches only what none of them
    // matched.
    for (const char* l : {"connect-v4", "connect-v6", "accept-v4", "accept-v6"})
        want.push_back(std::string(l) + " block w=0 persistent everything else: all");
    EXPECT_EQ(got, want);
}

// What each kind of document gets, by the lines that tell them apart.
TEST(TunFilters, EachModeGetsItsSet) {
    // Entries in has must equal a whole line, while those in hasNot may match any part of one. The
    // count catches extra filters that neither list mentions.
    struct Case {
        const char* what;
        FilterPlan p;
        std::vector<std::string> has;
        std::vector<std::string> hasNot;
        std::size_t count;
    };
    const std::string v6Block = "connect-v6 block w=9 dynamic IPv6 outside the adapter: all";
    const std::string dns4 = "connect-v4 block w=10 dynamic DNS outside the adapter: protocol=tcp|udp remote-port=53";
    const std::string blockAll = "connect-v4 block w=0 persistent everything else: all";
    // With the kill switch and one addressed server the total is 19 whether seal is set or not. A
    // host name gives 22: the single server permit becomes one per connect layer, plus a lookup
    // permit on each, so 19 - 1 + 4.
    const Case cases[] = {
        {"full TUN, dual stack", plan(true, false, true), {dns4}, {v6Block, blockAll}, 8},
        {"full TUN, IPv4 only", plan(true, false, false), {dns4, v6Block}, {blockAll}, 9},
        {"App VPN", plan(false, false, true), {}, {dns4}, 0},
        {"App VPN with the kill switch", plan(false, true, true, {{"198.51.100.2", 8443}}), {blockAll}, {dns4}, 19},
        // The kill switch already keeps DNS in: no seal, and no wider permit for the core.
        {"full TUN with the kill switch", plan(true, true, false, {{"198.51.100.2", 8443}}), {blockAll},
         {dns4, v6Block, "connect-v6 permit w=14 dynamic the core: " + app()}, 19},
        {"a server by host name", plan(true, true, true, {{"vpn.example.com", 443}}),
         {"connect-v4 permit w=15 dynamic the core to its server: " + app() + " remote-port=443 protocol=tcp|udp",
          "connect-v6 permit w=15 dynamic the core to its server: " + app() + " remote-port=443 protocol=tcp|udp",
          "connect-v4 permit w=15 dynamic the core's lookup of its server: " + app() + " remote-port=53",
          "connect-v6 permit w=15 dynamic the core's lookup of its server: " + app() + " remote-port=53"},
         {},
         22},
        {"an IPv6 server", plan(true, true, true, {{"2001:db8::5", 443}}),
         {"connect-v6 permit w=15 dynamic the core to its server: " + app() +
          " remote=2001:db8::5 remote-port=443 protocol=tcp|udp"},
         {"connect-v4 permit w=15 dynamic the core to its server"},
         19},
    };
    for (const auto& c : cases) {
        auto got = describe(TunFilters(c.p));
        EXPECT_EQ(got.size(), c.count) << c.what;
        for (const auto& line : c.has)
            EXPECT_NE(std::find(got.begin(), got.end(), line), got.end()) << c.what << ": missing " << line;
        for (const auto& part : c.hasNot)
            for (const auto& line : got) EXPECT_EQ(line.find(part), std::string::npos) << c.what << ": has " << line;
    }
}

// Gives each test its own record file for the engine. The calls made are logged in the record
// itself, and what outlives a session is kept beside it in a .state file, which a second engine on
// the same path picks up.
class RecordingEngine : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time out of each other's
        // files.
        dir = std::filesystem::temp_directory_path() /
              ("tunvora-wfp-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        record = (dir / "wfp.log").string();
    }
    // The failure switch is an environment variable of the whole process, so it must be cleared
    // here or later tests would see it too.
    void TearDown() override {
        ::unsetenv("TUNVORA_WFP_FAIL");
        std::filesystem::remove_all(dir);
    }
    // A file that doesn't exist reads as no lines, so an empty result covers both a missing and an
    // empty file.
    static std::vector<std::string> lines(const std::string& path) {
        std::vector<std::string> out;
        std::ifstream in(path);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    std::vector<std::string> state() const { return lines(record + ".state"); }
    // Reads the record and then empties it, so each call returns only what was logged since the
    // previous one. Counts in the tests depend on where these calls stand.
    std::vector<std::string> takeRecord() const {
        auto out = lines(record);
        std::ofstream(record, std::ios::trunc).close();
        return out;
    }
    // Counts lines containing the text, not occurrences, so a line that has it twice counts once.
    static long count(const std::vector<std::string>& v, const std::string& part) {
        return std::count_if(v.begin(), v.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    std::filesystem::path dir;
    std::string record;
};

TEST_F(RecordingEngine, AKilledCoresBlockStaysWithoutItsWayToTheServer) {
    auto set = TunFilters(plan(true, true, true, {{"203.0.113.7", 443}}));
    {
        // The inner scope matters: leaving it destroys the engine without removeAll, which ends
        // the session as a killed process would.
        auto engine = MakeRecordingFilterEngine(record);
        ASSERT_TRUE(engine->install(set));
        auto rec = takeRecord();
        // Persistent ones in one transaction of their own, then the session's.
        EXPECT_EQ(count(rec, "wfp transaction begin"), 2);
        EXPECT_EQ(count(rec, "wfp transaction commit"), 2);
        EXPECT_EQ(count(rec, "wfp filter add"), static_cast<long>(set.size()));
        EXPECT_EQ(count(rec, "wfp provider add persistent"), 1);
        EXPECT_TRUE(engine->present());
        // The process ends without a word (the engine's side of a kill).
    }
    // The five are the adapter permits on four layers and the one server permit.
    EXPECT_EQ(count(takeRecord(), "wfp session close dynamic: 5 filters go"), 1);
    auto left = state();
    EXPECT_EQ(count(left, " tunvora connect-v4 block w=0 persistent everything else"), 1);
    EXPECT_EQ(count(left, "the core to its server"), 0);
    EXPECT_EQ(count(left, "the adapter"), 0);
    // 19 installed less the 5 dynamic ones leaves 14.
    EXPECT_EQ(count(left, "filter "), 14);

    // The next start replaces the killed run's filters in one transaction.
    auto engine = MakeRecordingFilterEngine(record);
    ASSERT_TRUE(engine->install(set));
    auto rec = takeRecord();
    // The first begin and commit enclose the persistent filters. Finding all 14 deletions and all
    // 14 additions between them shows that the old block is exchanged for the new one with no
    // moment without either.
    auto begin = std::find(rec.begin(), rec.end(), "wfp transaction begin");
    auto commit = std::find(rec.begin(), rec.end(), "wfp transaction commit");
    ASSERT_NE(begin, rec.end());
    EXPECT_EQ(std::count_if(begin, commit, [](const std::string& l) { return l.starts_with("wfp filter delete"); }), 14);
    EXPECT_EQ(std::count_if(begin, commit, [](const std::string& l) { return l.starts_with("wfp filter add"); }), 14);
    // The provider was persistent and survived the first run, so it is reused.
    EXPECT_EQ(count(rec, "provider add"), 0);
    EXPECT_EQ(count(state(), "filter "), 14);

    // An orderly stop takes everything of ours.
    ASSERT_TRUE(engine->removeAll());
    EXPECT_TRUE(state().empty());
    EXPECT_FALSE(engine->present());
}

TEST_F(RecordingEngine, SealingLivesAndDiesWithTheSession) {
    auto engine = MakeRecordingFilterEngine(record);
    ASSERT_TRUE(engine->install(TunFilters(plan(true, false, false))));
    auto rec = takeRecord();
    // With no persistent filter in the set, the provider is dynamic too, and nothing reaches the
    // state file.
    EXPECT_EQ(count(rec, "wfp provider add dynamic"), 1);
    EXPECT_EQ(count(rec, "persistent"), 0);
    EXPECT_TRUE(state().empty());
    // False although the session's filters are still installed: present() answers for what would
    // stay behind.
    EXPECT_FALSE(engine->present());
    engine->release();
    EXPECT_EQ(count(takeRecord(), "wfp session close dynamic: 9 filters go"), 1);
}

TEST_F(RecordingEngine, UnblockTakesOursAndLeavesOthers) {
    const std::string foreign = "filter 77 otherfirewall connect-v4 block w=3 persistent theirs: remote-port=25";
    // The temporary stream closes at the end of this statement, so the line is on disk before the
    // engine is made.
    std::ofstream(record + ".state") << foreign << "\n";
    auto first = MakeRecordingFilterEngine(record);
    ASSERT_TRUE(first->install(TunFilters(plan(false, true, true, {{"203.0.113.7", 443}}))));
    // Ends the session, leaving just the 14 persistent filters next to the foreign one.
    first.reset();
    ASSERT_EQ(count(state(), " tunvora "), 14);

    // `unblock` is a fresh process: it knows nothing but what the engine holds.
    auto unblock = MakeRecordingFilterEngine(record);
    ASSERT_TRUE(unblock->removeAll());
    // Compares the entire state, so any leftover of ours, not just a filter, would fail here.
    EXPECT_EQ(state(), std::vector<std::string>{foreign});
    auto rec = takeRecord();
    EXPECT_EQ(count(rec, "wfp filter delete 77"), 0);
    EXPECT_EQ(count(rec, "wfp sublayer delete"), 1);
    // Nothing of ours left: nothing to do, nothing recorded.
    ASSERT_TRUE(unblock->removeAll());
    EXPECT_TRUE(takeRecord().empty());
}

TEST_F(RecordingEngine, ARefusedFilterLeavesTheEarlierBlockWhole) {
    auto set = TunFilters(plan(true, true, true, {{"203.0.113.7", 443}}));
    // The temporary engine is gone after this statement, so the state read next holds only
    // persistent filters.
    MakeRecordingFilterEngine(record)->install(set);
    auto before = state();
    ::setenv("TUNVORA_WFP_FAIL", "accept-v6 block", 1);
    auto engine = MakeRecordingFilterEngine(record);
    auto r = engine->install(set);
    ASSERT_FALSE(r);
    // The refused filter is the last of the persistent ones, so the failure comes after the others
    // were handled, and the error has to name the filter concerned.
    EXPECT_NE(r.error().find("everything else"), std::string::npos) << r.error();
    // Identical state means the abort also undid the deletion of the earlier filters; otherwise a
    // failed start would lift a block that was in force.
    EXPECT_EQ(state(), before);
    EXPECT_EQ(count(takeRecord(), "wfp transaction abort"), 1);
}

}  // namespace
