// A client reduced to its engine, for tests that kill a connected client:
//   engine_client_probe LINK MODE   (MODE: proxy, tun, app_vpn; PROBE_KILL_SWITCH=1 turns it on)
// prints "connected <http> <socks> <stats>" (or "error <text>") and waits to be killed.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/manager.h"
#include "winproxy/proxy.h"

int main(int argc, char** argv) {
    if (auto code = winproxy::GuardianMain()) return *code;
    if (argc != 3) {
        std::fputs("usage: engine_client_probe LINK MODE\n", stderr);
        return 2;
    }
    std::string mode = argv[2];
    engine::Effects fx = engine::Effects::Default();
    fx.connectedToast = nullptr;
    fx.disconnectedToast = nullptr;
    engine::Manager m(fx);
    if (const char* ks = std::getenv("PROBE_KILL_SWITCH"); ks && std::string(ks) == "1") m.SetTunKillSwitch(true);
    auto st = m.Start(utils::Context::background(), argv[1], 0, 0,
                      mode == "tun" ? engine::Mode::Tun : mode == "app_vpn" ? engine::Mode::AppVPN : engine::Mode::Proxy,
                      nullptr);
    if (!st) {
        std::printf("error %s\n", st.error().message().c_str());
        return 1;
    }
    auto s = m.Snapshot();
    std::printf("connected %d %d %d\n", s.httpPort, s.socksPort, s.statsPort);
    std::fflush(stdout);
    for (;;) ::pause();
}
