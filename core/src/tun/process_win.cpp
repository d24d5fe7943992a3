// Socket owners on Windows: not looked up (process rules match nothing and
// the loopback listeners serve the machine), until GetExtendedTcpTable is used.

#include "tun/process.h"

namespace core::tun {

struct ProcessFinder::State {};

ProcessFinder::ProcessFinder() : state_(std::make_unique<State>()) {}
ProcessFinder::~ProcessFinder() = default;

std::optional<ProcessInfo> ProcessFinder::findNow(uint8_t, const asio::ip::address&, uint16_t, const asio::ip::address&,
                                                  uint16_t) {
    return std::nullopt;
}

asio::awaitable<std::optional<ProcessInfo>> ProcessFinder::find(uint8_t, asio::ip::address, uint16_t, asio::ip::address,
                                                                uint16_t) {
    co_return std::nullopt;
}

std::optional<ProcessInfo> FindSocketOwner(uint8_t, const asio::ip::address&, uint16_t, const asio::ip::address&,
                                           uint16_t) {
    return std::nullopt;
}

uint64_t FindSocketInode(uint8_t, const asio::ip::address&, uint16_t, const asio::ip::address&, uint16_t) { return 0; }

std::optional<uint32_t> FindTcpPeerUid(const asio::ip::address&, uint16_t, const asio::ip::address&, uint16_t) {
    return std::nullopt;
}

std::optional<ProcessInfo> FindInodeOwner(uint64_t) { return std::nullopt; }

}  // namespace core::tun
