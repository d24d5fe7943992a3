#pragma once
// VMess over an established transport, built on the sans-IO VMess library.

#include <memory>

#include "address.h"
#include "config.h"
#include "stream.h"

namespace core {

asio::awaitable<std::unique_ptr<Stream>> NewVmessStream(std::unique_ptr<Stream> transport, const Outbound& cfg,
                                                        const Target& target);

}  // namespace core
