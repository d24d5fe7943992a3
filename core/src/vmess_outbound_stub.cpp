#include "vmess_outbound.h"

namespace core {

// Stand-in until the VMess library lands: refuse cleanly.
asio::awaitable<std::unique_ptr<Stream>> NewVmessStream(std::unique_ptr<Stream> transport, const Outbound&,
                                                        const Target&) {
    transport->close();
    throw asio::system_error(asio::error::make_error_code(asio::error::operation_not_supported), "vmess");
    co_return nullptr;
}

}  // namespace core
