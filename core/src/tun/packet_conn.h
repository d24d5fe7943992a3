#pragma once
// UDP sessions through a proxy outbound: datagrams to one target carried
// over the outbound's stream, each kept whole. VLESS frames them with a
// two-byte length; VMess puts each in one body chunk.

#include <cstddef>
#include <memory>

#include "address.h"
#include "config.h"
#include "stream.h"

namespace core {

class PacketConn {
public:
    virtual ~PacketConn() = default;
    virtual asio::awaitable<void> send(ConstBytes datagram) = 0;
    // One whole datagram (cut to buf's size); 0 when the session ended.
    virtual asio::awaitable<std::size_t> receive(Bytes buf) = 0;
    virtual void close() = 0;
};

// Writes the request on an established transport and returns the session.
asio::awaitable<std::unique_ptr<PacketConn>> NewVlessPacketConn(std::unique_ptr<Stream> transport, const UUID& id,
                                                                const Target& target);
asio::awaitable<std::unique_ptr<PacketConn>> NewVmessPacketConn(std::unique_ptr<Stream> transport, const Outbound& cfg,
                                                                const Target& target);

}  // namespace core
