#pragma once

#include <string>

namespace engine {

// How traffic reaches the core. Chosen on the main screen, never stored.
enum class Mode : int {
    Proxy = 0,   // loopback SOCKS and HTTP listeners plus the system proxy
    Tun = 1,     // every program through the TUN device
    AppVPN = 2,  // only the listed programs through the TUN device
};

// "proxy", "tun", "app_vpn"; any other value reads as "proxy".
std::string String(Mode m);

}  // namespace engine
