#pragma once
// IP packets as they cross the TUN device: parsing in place, address and
// port rewriting with incremental checksum updates (RFC 1624), and building
// the few packets the core writes itself (UDP answers, ICMP errors, TCP
// resets). Nothing here allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/ip/address.hpp>

namespace core::tun {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

inline uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void store16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// One's complement sum of big-endian 16-bit words (an odd tail is padded).
uint32_t SumWords(const uint8_t* p, std::size_t n, uint32_t acc = 0);
// Folds a sum to 16 bits and inverts it: the value a checksum field holds.
uint16_t FinishChecksum(uint32_t acc);
// The checksum stored at `field` after n bytes (n even) changed from `before` to `after`.
void AdjustChecksum(uint8_t* field, const uint8_t* before, const uint8_t* after, std::size_t n);

// A parsed view of one packet in a caller's buffer.
struct IpPacket {
    uint8_t* data = nullptr;
    std::size_t len = 0;     // the IP datagram's own length (trailing bytes cut)
    int version = 0;         // 4 or 6
    uint8_t proto = 0;       // upper-layer protocol
    std::size_t l4 = 0;      // offset of the upper-layer header
    bool fragment = false;   // one piece of a fragmented datagram
    bool firstPiece = true;  // the piece that carries the upper-layer header
    std::size_t fragHeader = 0;  // IPv6: offset of the fragment header, when there is one

    std::size_t addrLen() const { return version == 4 ? 4 : 16; }
    uint8_t* src() const { return data + (version == 4 ? 12 : 8); }
    uint8_t* dst() const { return data + (version == 4 ? 16 : 24); }
    // Ports: only for TCP/UDP packets that carry the header (see Parse).
    uint16_t srcPort() const { return load16(data + l4); }
    uint16_t dstPort() const { return load16(data + l4 + 2); }
    uint8_t tcpFlags() const { return data[l4 + 13]; }
    std::size_t payloadOffset() const;  // TCP/UDP payload
    asio::ip::address srcAddress() const;
    asio::ip::address dstAddress() const;
};

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpAck = 0x10;

// False for anything truncated or malformed. A TCP or UDP packet whose
// header is present has at least the whole fixed header in range.
bool Parse(uint8_t* data, std::size_t len, IpPacket& out);

// Replaces both addresses and ports of a TCP or UDP packet, keeping every
// checksum right. Addresses are addrLen() bytes each.
void Rewrite(IpPacket& p, const uint8_t* src, uint16_t srcPort, const uint8_t* dst, uint16_t dstPort);

// Writes a whole IP + UDP datagram into out; returns its length, or 0 when it
// does not fit in cap. The two addresses must be of one family.
std::size_t BuildUdp(uint8_t* out, std::size_t cap, const asio::ip::address& src, uint16_t srcPort,
                     const asio::ip::address& dst, uint16_t dstPort, const uint8_t* payload, std::size_t n);

// An ICMP "administratively prohibited" destination-unreachable answer to the
// packet p (quoting its start), addressed back to its sender; 0 when none is
// due (answers to multicast, to ICMP errors, or to non-first fragments).
std::size_t BuildUnreachable(uint8_t* out, std::size_t cap, const IpPacket& p);

// A TCP RST answering the segment p (RFC 793 reset generation).
std::size_t BuildReset(uint8_t* out, std::size_t cap, const IpPacket& p);

// Puts fragmented datagrams back together: a few slots with buffers made
// once, filled in any order, dropped when they stay incomplete too long.
class Reassembler {
public:
    explicit Reassembler(std::size_t slots = 8);
    ~Reassembler();
    // Takes one piece; when it completes a datagram, returns its length and
    // points `whole` at it (valid until the next call), else 0.
    std::size_t add(const IpPacket& piece, uint32_t now, uint8_t*& whole);

    uint32_t timeout = 30;  // seconds

private:
    struct Slot;
    Slot* slotFor(const IpPacket& p, uint32_t id, uint32_t now);
    std::unique_ptr<Slot[]> slots_;
    std::size_t count_;
};

// Splits a datagram longer than mtu into fragments, each passed to emit
// (pointer, length); a datagram that fits is passed on as it is. scratch
// must hold mtu bytes. Returns false (nothing emitted) when it cannot be split.
bool Fragment(const uint8_t* pkt, std::size_t len, std::size_t mtu, uint8_t* scratch,
              const std::function<void(const uint8_t*, std::size_t)>& emit);

}  // namespace core::tun
