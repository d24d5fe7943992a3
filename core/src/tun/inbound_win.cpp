// The TUN inbound on Windows goes through the wintun driver library, which
// is loaded at run time from beside the core; this build has no driver
// support yet, so a document with a TUN inbound fails at start and says why.

#include "tun/inbound.h"

namespace core::tun {

Device::~Device() = default;

TunService::TunService(asio::io_context& io, const TunInbound& cfg, Services services)
    : io_(io), cfg_(cfg), svc_(services), matcher_(services.outboundConfigs, services.route) {}

TunService::~TunService() { stop(); }

std::string TunService::prefix() const { return "inbound/tun[" + cfg_.tag + "]"; }

std::expected<void, std::string> TunService::start() {
    return std::unexpected("the TUN modes need wintun.dll (the WireGuard wintun driver library) beside "
                           "tunvora-core.exe, and this build does not drive it");
}

void TunService::stop() { stopped_ = true; }

}  // namespace core::tun
