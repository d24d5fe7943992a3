// The latency test against real servers: v2ray direct, v2ray behind a relay
// that holds data 200 ms each way, a closed port and listeners that never answer.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/latency.h"
#include "engine_fixture.h"
#include "httpserver.h"
#include "slowrelay.h"
#include "v2ray.h"

using enginetest::EngineTest;

namespace {

// The name after # is the same for every server, which does no harm: the tests look results up by
// the key of LatencyServer, not by the link.
std::string vlessLink(const std::string& uuid, int port) {
    return utils::sprintf("vless://%s@127.0.0.1:%d?type=tcp&security=none#s", uuid.c_str(), port);
}

// Adds a loopback page that answers 204 to the base fixture and makes it the address the latency
// test asks for through each server.
class LatencyTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        probe.server.Get("/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        probe.start();
        opts.probeURL = probe.url() + "/generate_204";
    }
    // Neither the core nor its document outlives a test.
    void expectNothingLeft() {
        // The processes are polled because they may take a moment to go. The folder is read once,
        // after that wait, so a document must be gone no later than its core.
        EXPECT_TRUE(enginetest::eventually([&] { return enginetest::processesUnder(dir.file("bin/")) == 0; }));
        for (auto& e : std::filesystem::directory_iterator(dir.file("tmp")))
            EXPECT_FALSE(e.path().filename().string().starts_with("sbox-")) << e.path();
    }
    testutil::HttpServer probe;
    engine::LatencyOptions opts;
};

TEST_F(LatencyTest, FiguresOrderTheServersAndTheDeadOnesHaveNone) {
    testutil::V2RayOptions vo;
    testutil::V2RayServer v2(vo);
    // The relay leads to the same v2ray server as "fast", so the delay is what separates the two
    // figures: 200 ms out and 200 ms back give the lower bound of 400.
    testutil::SlowRelay far(v2.port(), std::chrono::milliseconds(200));
    std::vector<engine::LatencyServer> servers = {
        {"fast", vlessLink(vo.uuid, v2.port())},
        {"far", vlessLink(vo.uuid, far.port())},
        {"closed", vlessLink(vo.uuid, testutil::FreePort())},
        {"not a link", "vless://nothing"},
    };
    // Guards heard, so the callback may come from more than one thread.
    std::mutex mu;
    std::vector<std::string> heard;
    auto r = engine::MeasureLatency(utils::Context::background(), servers, opts,
                                    [&](const std::string& key, engine::Latency) {
                                        std::lock_guard lk(mu);
                                        heard.push_back(key);
                                    });
    ASSERT_TRUE(r) << r.error().message() << log();
    ASSERT_EQ(r->size(), 4u);
    // These two must be assertions that end the test: the comparison below dereferences both
    // figures, which is undefined for an empty one.
    ASSERT_TRUE(r->at("fast")) << log();
    ASSERT_TRUE(r->at("far")) << log();
    EXPECT_LT(*r->at("fast"), *r->at("far"));
    // The request and its answer cross the relay at least once each way.
    EXPECT_GE(*r->at("far"), 400);
    EXPECT_FALSE(r->at("closed"));
    EXPECT_FALSE(r->at("not a link"));
    // The closed port and the unreadable link are reported too, so a caller can count the
    // callbacks to know when it has heard of every server.
    EXPECT_EQ(heard.size(), 4u);
    expectNothingLeft();
}

// Fifty servers that never answer cost one limit, not fifty; a cancel ends
// the test at once.
TEST_F(LatencyTest, DeadServersAreAskedAtOnceAndACancelEndsTheTest) {
    // Keeps the listeners open for both measurements, as the cancelled one uses the same servers
    // again.
    std::vector<std::unique_ptr<testutil::SilentListener>> silent;
    std::vector<engine::LatencyServer> servers;
    for (int i = 0; i < 50; ++i) {
        silent.push_back(std::make_unique<testutil::SilentListener>());
        servers.push_back({"dead " + std::to_string(i), vlessLink("b831381d-6324-4d53-ad4f-8cda48b30811", silent.back()->port())});
    }
    // Fifty waits of 1.5 s in turn make 75 s, while waits side by side end after about 1.5 s. The
    // bound of 20 s lies between them and leaves room for starting the core on a slow machine.
    opts.timeout = std::chrono::milliseconds(1500);
    auto start = std::chrono::steady_clock::now();
    auto r = engine::MeasureLatency(utils::Context::background(), servers, opts);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().message() << log();
    ASSERT_EQ(r->size(), 50u);
    for (const auto& [key, ms] : *r) EXPECT_FALSE(ms) << key;
    EXPECT_LT(took, std::chrono::seconds(20)) << "one after another would take 75 s";
    expectNothingLeft();

    // Longer than the 4000 ms allowed below, so a run that ignored the cancel and merely timed out
    // would still fail.
    opts.timeout = std::chrono::milliseconds(5000);
    utils::Context ctx = utils::Context::background().withCancel();
    std::atomic<int> figures{0};
    // Declared after ctx, so it is joined before ctx is destroyed, also when an assertion leaves
    // the test early.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ctx.cancel();
    });
    start = std::chrono::steady_clock::now();
    auto cancelled = engine::MeasureLatency(ctx, servers, opts, [&](const std::string&, engine::Latency) { ++figures; });
    took = std::chrono::steady_clock::now() - start;
    // A cancelled measurement is an error as a whole, not a map with some figures missing.
    ASSERT_FALSE(cancelled);
    EXPECT_NE(cancelled.error().message().find("context canceled"), std::string::npos) << cancelled.error().message();
    EXPECT_EQ(figures, 0) << "nothing is reported after a cancel";
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    expectNothingLeft();
}

}  // namespace
