// The client's own TUN and per-application modes: the engine manager starts
// tunvora-core (as "sing-box" on PATH) inside the client namespace, a page
// comes through v2ray, and stopping leaves the namespace as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "engine/engine_fixture.h"
#include "tun_fixture.h"
#include "utils/strings.h"

namespace {

using namespace tuntest;

class TunEngine : public enginetest::EngineTest, public TunWorld {
protected:
    // Runs f on a thread inside the client namespace: the core the manager
    // starts from there lives in that namespace too.
    template <class F>
    void inClient(F f) {
        std::thread t([&] {
            int fd = ::open(("/run/netns/" + topo.client.name()).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
            ::close(fd);
            f();
        });
        t.join();
    }
    bool waitForDevice() {
        for (int i = 0; i < 200; ++i) {
            if (topo.client.run({"ip", "-o", "addr", "show", "dev", "singbox_tun"}).output.find("172.18.0.1/30") !=
                std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

TEST_F(TunEngine, TunAndAppModesCarryAPageAndStopClean) {
    NsV2Ray v2(topo, files, testutil::V2RayOptions{});
    std::string link = utils::sprintf("vless://%s@%s:%d?type=tcp&security=none#tun", kUuid, topo.serverIP.c_str(), kV2RayPort);
    std::string url = std::string("http://") + kWebName + ":8080/ip";
    std::string before = clientState();
    for (auto mode : {engine::Mode::Tun, engine::Mode::AppVPN}) {
        SCOPED_TRACE(engine::String(mode));
        engine::Manager m(effects());
        sbox::DnsResolvers r;
        r.Global = r.Global2 = r.InCountry1 = r.InCountry2 = topo.serverIP;
        m.SetTunResolvers(r);
        m.SetTunIncludeApps({" curl ", "/opt/nothing/here"});
        utils::Status st;
        inClient([&] { st = m.Start(utils::Context::background(), link, 0, 0, mode, nullptr); });
        ASSERT_TRUE(st) << st.error().message();
        ASSERT_TRUE(waitForDevice()) << log();

        EXPECT_EQ(curl(url).output, "client " + topo.serverIP + "\n") << log();
        auto other = topo.client.run({"wget", "-qO-", "--no-proxy", "-T", "15", url});
        // Per-application mode leaves unlisted programs on the direct path.
        EXPECT_EQ(other.output, "client " + (mode == engine::Mode::Tun ? topo.serverIP : topo.clientIP) + "\n") << log();

        m.Stop();  // kills the core: its helper takes the rules away
        EXPECT_EQ(settledState(before), before) << log();
    }
    EXPECT_EQ(rec.count("connected TUN mode active"), 1);
    EXPECT_EQ(rec.count("connected App VPN mode active"), 1);
    EXPECT_EQ(rec.count("disconnected Stopped"), 2);
}

}  // namespace
