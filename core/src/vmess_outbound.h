#pragma once
// VMess over an established transport, built on the sans-IO VMess library.

#include <memory>

#include "address.h"
#include "config.h"
#include "stream.h"
#include "vmess/vmess.h"

namespace core {

// The client session for one VMess request of the given command; closes the
// transport and throws when the document's security or the target is unusable.
vmess::ClientSession NewVmessSession(Stream& transport, const Outbound& cfg, const Target& target,
                                     vmess::Command command);

asio::awaitable<std::unique_ptr<Stream>> NewVmessStream(std::unique_ptr<Stream> transport, const Outbound& cfg,
                                                        const Target& target);

}  // namespace core
