// Proxy mode end to end: manager → tunvora-core → v2ray → a loopback page.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/ports.h"
#include "engine_fixture.h"
#include "httpserver.h"
#include "utils/process.h"
#include "utils/strings.h"
#include "v2ray.h"

using enginetest::EngineTest;

namespace {

// Returns whatever curl printed, or a "start failed" text when it could not be run, so a failed
// comparison shows the reason. The exit status is not looked at. --max-time ends a request after
// 20 seconds, so a stalled tunnel fails the test instead of hanging it.
std::string curl(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-sS", "--max-time", "20", "--noproxy", ""};
    all.insert(all.end(), args.begin(), args.end());
    auto r = utils::RunCollect("/usr/bin/curl", all);
    if (!r) return "start failed: " + r.error().message();
    return r->output;
}

}  // namespace

TEST_F(EngineTest, ProxyModeCarriesPagesThroughBothListeners) {
    testutil::HttpServer web;
    web.server.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello through the tunnel", "text/plain"); });
    web.start();
    testutil::V2RayOptions vo;
    vo.protocol = testutil::V2RayOptions::Protocol::Vless;
    testutil::V2RayServer v2(vo);

    engine::Manager m(effects());
    std::string link = utils::sprintf("vless://%s@127.0.0.1:%d?type=tcp&security=none#test", vo.uuid.c_str(), v2.port());
    auto st = m.Start(utils::Context::background(), link, 0, 0, engine::Mode::Proxy, nullptr);
    ASSERT_TRUE(st) << st.error().message();
    // Only the HTTP port is waited for, up to 10000 ms, before the first curl call.
    ASSERT_TRUE(testutil::WaitForPort(m.HTTPPort(), 10000));

    std::string url = web.url() + "/hello";
    EXPECT_EQ(curl({"-x", utils::sprintf("http://127.0.0.1:%d", m.HTTPPort()), url}), "hello through the tunnel");
    EXPECT_EQ(curl({"--socks5-hostname", utils::sprintf("127.0.0.1:%d", m.SOCKSPort()), url}), "hello through the tunnel");

    // The controller answers the run's secret and nobody else.
    std::string stats = "http://" + m.StatsAddr() + "/connections";
    // The body goes to /dev/null and -w prints the status code, so the returned text is exactly
    // "200" or "401".
    std::string ok = curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Authorization: Bearer " + m.StatsSecret(), stats});
    EXPECT_EQ(ok, "200");
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", stats}), "401");

    // Read before Stop, since the check needs the port this run used. It is asked once, without
    // polling: the listener must be gone when Stop returns.
    int http = m.HTTPPort();
    m.Stop();
    EXPECT_TRUE(engine::portFree(http));
}
