#include "packet.h"

#include <algorithm>
#include <cstring>

namespace core::tun {

namespace {

uint32_t fold(uint64_t s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint32_t>(s);
}

bool upperHeaderFits(const IpPacket& p) {
    if (!p.firstPiece) return true;
    switch (p.proto) {
    case kProtoTCP: {
        if (p.l4 + 20 > p.len) return false;
        std::size_t off = static_cast<std::size_t>(p.data[p.l4 + 12] >> 4) * 4;
        return off >= 20 && p.l4 + off <= p.len;
    }
    case kProtoUDP: return p.l4 + 8 <= p.len && load16(p.data + p.l4 + 4) >= 8;
    default: return true;
    }
}

bool parse4(uint8_t* d, std::size_t len, IpPacket& p) {
    if (len < 20) return false;
    std::size_t ihl = static_cast<std::size_t>(d[0] & 0x0f) * 4;
    std::size_t total = load16(d + 2);
    if (ihl < 20 || total < ihl || total > len) return false;
    uint16_t frag = load16(d + 6);
    p.len = total;
    p.proto = d[9];
    p.l4 = ihl;
    p.fragment = (frag & 0x3fff) != 0;
    p.firstPiece = (frag & 0x1fff) == 0;
    return true;
}

bool parse6(uint8_t* d, std::size_t len, IpPacket& p) {
    if (len < 40) return false;
    std::size_t total = 40 + static_cast<std::size_t>(load16(d + 4));
    if (total > len) return false;
    p.len = total;
    uint8_t next = d[6];
    std::size_t off = 40;
    for (;;) {
        switch (next) {
        case 0:    // hop-by-hop options
        case 43:   // routing
        case 60:   // destination options
            if (off + 8 > total) return false;
            next = d[off];
            off += (static_cast<std::size_t>(d[off + 1]) + 1) * 8;
            break;
        case 51:  // authentication header
            if (off + 8 > total) return false;
            next = d[off];
            off += (static_cast<std::size_t>(d[off + 1]) + 2) * 4;
            break;
        case 44: {  // fragment
            if (off + 8 > total) return false;
            p.fragHeader = off;
            next = d[off];
            uint16_t fo = load16(d + off + 2);
            if ((fo & 0xfff9) != 0) {
                p.fragment = true;
                p.firstPiece = (fo >> 3) == 0;
            }
            off += 8;
            if (!p.firstPiece) {
                p.proto = next;
                p.l4 = off;
                return true;
            }
            break;
        }
        default:
            if (off > total) return false;
            p.proto = next;
            p.l4 = off;
            return true;
        }
        if (off > total) return false;
    }
}

bool isMulticastOrBroadcast(const IpPacket& p) {
    const uint8_t* d = p.dst();
    if (p.version == 4) return (d[0] & 0xf0) == 0xe0 || (d[0] == 255 && d[1] == 255 && d[2] == 255 && d[3] == 255);
    return d[0] == 0xff;
}

std::size_t writeIpHeader(uint8_t* out, bool v6, const uint8_t* src, const uint8_t* dst, uint8_t proto,
                          std::size_t payloadLen) {
    static uint16_t ident = 0;
    if (!v6) {
        out[0] = 0x45;
        out[1] = 0;
        store16(out + 2, static_cast<uint16_t>(20 + payloadLen));
        store16(out + 4, ++ident);
        store16(out + 6, 0);
        out[8] = 64;
        out[9] = proto;
        store16(out + 10, 0);
        std::memcpy(out + 12, src, 4);
        std::memcpy(out + 16, dst, 4);
        store16(out + 10, FinishChecksum(SumWords(out, 20)));
        return 20;
    }
    out[0] = 0x60;
    out[1] = out[2] = out[3] = 0;
    store16(out + 4, static_cast<uint16_t>(payloadLen));
    out[6] = proto;
    out[7] = 64;
    std::memcpy(out + 8, src, 16);
    std::memcpy(out + 24, dst, 16);
    return 40;
}

// Sum of the pseudo header over the addresses already in an IP header at out.
uint32_t pseudoSum(const uint8_t* ip, bool v6, uint8_t proto, std::size_t len) {
    std::size_t al = v6 ? 16 : 4;
    uint32_t acc = SumWords(ip + (v6 ? 8 : 12), al);
    acc = SumWords(ip + (v6 ? 24 : 16), al, acc);
    return acc + proto + static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff);
}

void copyAddress(const asio::ip::address& a, uint8_t* out) {
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        std::memcpy(out, b.data(), 4);
    } else {
        auto b = a.to_v6().to_bytes();
        std::memcpy(out, b.data(), 16);
    }
}

}  // namespace

uint32_t SumWords(const uint8_t* p, std::size_t n, uint32_t acc) {
    uint64_t s = acc;
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (i < n) s += static_cast<uint32_t>(p[i] << 8);
    return fold(s);
}

uint16_t FinishChecksum(uint32_t acc) { return static_cast<uint16_t>(~fold(acc) & 0xffff); }

void AdjustChecksum(uint8_t* field, const uint8_t* before, const uint8_t* after, std::size_t n) {
    uint64_t acc = static_cast<uint16_t>(~load16(field));
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        acc += static_cast<uint16_t>(~load16(before + i));
        acc += load16(after + i);
    }
    store16(field, static_cast<uint16_t>(~fold(acc)));
}

std::size_t IpPacket::payloadOffset() const {
    if (proto == kProtoTCP) return l4 + static_cast<std::size_t>(data[l4 + 12] >> 4) * 4;
    return l4 + 8;
}

asio::ip::address IpPacket::srcAddress() const {
    if (version == 4) return asio::ip::address_v4({src()[0], src()[1], src()[2], src()[3]});
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), src(), 16);
    return asio::ip::address_v6(b);
}

asio::ip::address IpPacket::dstAddress() const {
    if (version == 4) return asio::ip::address_v4({dst()[0], dst()[1], dst()[2], dst()[3]});
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), dst(), 16);
    return asio::ip::address_v6(b);
}

bool Parse(uint8_t* data, std::size_t len, IpPacket& out) {
    out = IpPacket{};
    if (len < 1) return false;
    out.data = data;
    out.version = data[0] >> 4;
    bool ok = out.version == 4 ? parse4(data, len, out) : out.version == 6 ? parse6(data, len, out) : false;
    return ok && upperHeaderFits(out);
}

void Rewrite(IpPacket& p, const uint8_t* src, uint16_t srcPort, const uint8_t* dst, uint16_t dstPort) {
    std::size_t al = p.addrLen();
    uint8_t* sum = p.data + p.l4 + (p.proto == kProtoTCP ? 16 : 6);
    bool udpNoSum = p.proto == kProtoUDP && p.version == 4 && load16(sum) == 0;
    uint8_t before[4];
    uint8_t after[4];
    store16(before, p.srcPort());
    store16(before + 2, p.dstPort());
    store16(after, srcPort);
    store16(after + 2, dstPort);
    if (!udpNoSum) {
        AdjustChecksum(sum, p.src(), src, al);
        AdjustChecksum(sum, p.dst(), dst, al);
        AdjustChecksum(sum, before, after, 4);
        if (p.proto == kProtoUDP && load16(sum) == 0) store16(sum, 0xffff);
    }
    if (p.version == 4) {
        AdjustChecksum(p.data + 10, p.src(), src, 4);
        AdjustChecksum(p.data + 10, p.dst(), dst, 4);
    }
    std::memmove(p.src(), src, al);
    std::memmove(p.dst(), dst, al);
    std::memcpy(p.data + p.l4, after, 4);
}

std::size_t BuildUdp(uint8_t* out, std::size_t cap, const asio::ip::address& src, uint16_t srcPort,
                     const asio::ip::address& dst, uint16_t dstPort, const uint8_t* payload, std::size_t n) {
    bool v6 = src.is_v6();
    std::size_t ipLen = v6 ? 40 : 20;
    if (v6 != dst.is_v6() || ipLen + 8 + n > cap || 8 + n > 0xffff) return 0;
    uint8_t s[16];
    uint8_t d[16];
    copyAddress(src, s);
    copyAddress(dst, d);
    std::size_t h = writeIpHeader(out, v6, s, d, kProtoUDP, 8 + n);
    uint8_t* u = out + h;
    store16(u, srcPort);
    store16(u + 2, dstPort);
    store16(u + 4, static_cast<uint16_t>(8 + n));
    store16(u + 6, 0);
    std::memcpy(u + 8, payload, n);
    uint16_t c = FinishChecksum(SumWords(u, 8 + n, pseudoSum(out, v6, kProtoUDP, 8 + n)));
    store16(u + 6, c == 0 ? 0xffff : c);
    return h + 8 + n;
}

std::size_t BuildUnreachable(uint8_t* out, std::size_t cap, const IpPacket& p) {
    if (!p.firstPiece || isMulticastOrBroadcast(p)) return 0;
    if (p.proto == kProtoICMP && p.l4 < p.len && p.data[p.l4] != 0 && p.data[p.l4] != 8) return 0;
    if (p.proto == kProtoICMPv6 && p.l4 < p.len && p.data[p.l4] < 128) return 0;
    bool v6 = p.version == 6;
    std::size_t ipLen = v6 ? 40 : 20;
    // v4 quotes the header and 8 bytes; v6 as much as keeps the answer in 1280 bytes.
    std::size_t quote = v6 ? std::min(p.len, std::size_t(1280 - 48)) : std::min(p.len, p.l4 + 8);
    std::size_t icmpLen = 8 + quote;
    if (ipLen + icmpLen > cap) return 0;
    std::size_t h = writeIpHeader(out, v6, p.dst(), p.src(), v6 ? kProtoICMPv6 : kProtoICMP, icmpLen);
    uint8_t* m = out + h;
    m[0] = v6 ? 1 : 3;    // destination unreachable
    m[1] = v6 ? 1 : 13;   // administratively prohibited
    store16(m + 2, 0);
    std::memset(m + 4, 0, 4);
    std::memcpy(m + 8, p.data, quote);
    uint32_t acc = v6 ? pseudoSum(out, true, kProtoICMPv6, icmpLen) : 0;
    store16(m + 2, FinishChecksum(SumWords(m, icmpLen, acc)));
    return h + icmpLen;
}

std::size_t BuildReset(uint8_t* out, std::size_t cap, const IpPacket& p) {
    if (p.proto != kProtoTCP || !p.firstPiece || (p.tcpFlags() & kTcpRst)) return 0;
    bool v6 = p.version == 6;
    std::size_t ipLen = v6 ? 40 : 20;
    if (ipLen + 20 > cap) return 0;
    const uint8_t* t = p.data + p.l4;
    uint32_t seq = static_cast<uint32_t>(t[4]) << 24 | t[5] << 16 | t[6] << 8 | t[7];
    uint32_t ack = static_cast<uint32_t>(t[8]) << 24 | t[9] << 16 | t[10] << 8 | t[11];
    uint8_t flags = p.tcpFlags();
    std::size_t h = writeIpHeader(out, v6, p.dst(), p.src(), kProtoTCP, 20);
    uint8_t* r = out + h;
    std::memset(r, 0, 20);
    store16(r, p.dstPort());
    store16(r + 2, p.srcPort());
    uint32_t rseq = 0;
    uint32_t rack = 0;
    uint8_t rflags = kTcpRst;
    if (flags & kTcpAck) {
        rseq = ack;
    } else {
        std::size_t seglen = p.len - p.payloadOffset() + ((flags & kTcpSyn) ? 1 : 0) + ((flags & kTcpFin) ? 1 : 0);
        rack = seq + static_cast<uint32_t>(seglen);
        rflags |= kTcpAck;
    }
    for (int i = 0; i < 4; ++i) {
        r[4 + i] = static_cast<uint8_t>(rseq >> (24 - 8 * i));
        r[8 + i] = static_cast<uint8_t>(rack >> (24 - 8 * i));
    }
    r[12] = 5 << 4;
    r[13] = rflags;
    store16(r + 16, FinishChecksum(SumWords(r, 20, pseudoSum(out, v6, kProtoTCP, 20))));
    return h + 20;
}

struct Reassembler::Slot {
    bool used = false;
    bool v6 = false;
    uint8_t proto = 0;
    std::array<uint8_t, 16> src{};
    std::array<uint8_t, 16> dst{};
    uint32_t id = 0;
    uint32_t started = 0;
    std::size_t headerLen = 0;    // 0 until the first piece came
    std::size_t payloadLen = 0;   // 0 until the last piece came
    std::size_t blocksFilled = 0;  // 8-byte blocks of payload received
    std::unique_ptr<uint8_t[]> data;                 // header then payload
    std::unique_ptr<uint64_t[]> filled;              // one bit per 8-byte block
};

namespace {
constexpr std::size_t kMaxHeader = 60;
constexpr std::size_t kMaxPayload = 65535;
constexpr std::size_t kBlocks = (kMaxPayload + 7) / 8 + 1;
}  // namespace

Reassembler::Reassembler(std::size_t slots) : slots_(new Slot[slots]), count_(slots) {
    for (std::size_t i = 0; i < slots; ++i) {
        slots_[i].data.reset(new uint8_t[kMaxHeader + kMaxPayload + 8]);
        slots_[i].filled.reset(new uint64_t[(kBlocks + 63) / 64]);
    }
}

Reassembler::~Reassembler() = default;

Reassembler::Slot* Reassembler::slotFor(const IpPacket& p, uint32_t id, uint32_t now) {
    Slot* free = nullptr;
    Slot* oldest = nullptr;
    std::size_t al = p.addrLen();
    for (std::size_t i = 0; i < count_; ++i) {
        Slot& s = slots_[i];
        if (s.used && now - s.started >= timeout) s.used = false;
        if (!s.used) {
            if (!free) free = &s;
            continue;
        }
        if (s.v6 == (p.version == 6) && s.id == id && s.proto == p.proto && std::memcmp(s.src.data(), p.src(), al) == 0 &&
            std::memcmp(s.dst.data(), p.dst(), al) == 0)
            return &s;
        if (!oldest || s.started < oldest->started) oldest = &s;
    }
    Slot* s = free ? free : oldest;  // all busy: the oldest attempt gives way
    s->used = true;
    s->v6 = p.version == 6;
    s->proto = p.proto;
    s->src.fill(0);
    s->dst.fill(0);
    std::memcpy(s->src.data(), p.src(), al);
    std::memcpy(s->dst.data(), p.dst(), al);
    s->id = id;
    s->started = now;
    s->headerLen = 0;
    s->payloadLen = 0;
    s->blocksFilled = 0;
    std::memset(s->filled.get(), 0, (kBlocks + 63) / 64 * sizeof(uint64_t));
    return s;
}

std::size_t Reassembler::add(const IpPacket& p, uint32_t now, uint8_t*& whole) {
    std::size_t offset;
    bool more;
    uint32_t id;
    std::size_t dataStart;
    if (p.version == 4) {
        uint16_t frag = load16(p.data + 6);
        offset = static_cast<std::size_t>(frag & 0x1fff) * 8;
        more = frag & 0x2000;
        id = load16(p.data + 4);
        dataStart = p.l4;
    } else {
        // Only a fragment header right behind the fixed header is handled.
        if (p.fragHeader != 40) return 0;
        const uint8_t* f = p.data + 40;
        uint16_t fo = load16(f + 2);
        offset = static_cast<std::size_t>(fo >> 3) * 8;
        more = fo & 1;
        id = static_cast<uint32_t>(f[4]) << 24 | f[5] << 16 | f[6] << 8 | f[7];
        dataStart = 48;
    }
    std::size_t n = p.len - dataStart;
    if (offset + n > kMaxPayload || (more && n % 8 != 0) || n == 0) return 0;
    Slot* s = slotFor(p, id, now);
    if (offset == 0) {
        if (p.version == 4) {
            s->headerLen = dataStart;
            std::memcpy(s->data.get(), p.data, dataStart);
        } else {
            s->headerLen = 40;
            std::memcpy(s->data.get(), p.data, 40);
            s->data[6] = p.data[40];  // the fragment header's next header
        }
    }
    if (!more) s->payloadLen = offset + n;
    std::memcpy(s->data.get() + kMaxHeader + offset, p.data + dataStart, n);
    for (std::size_t b = offset / 8; b < (offset + n + 7) / 8; ++b) {
        uint64_t bit = uint64_t(1) << (b % 64);
        if (!(s->filled[b / 64] & bit)) {
            s->filled[b / 64] |= bit;
            ++s->blocksFilled;
        }
    }
    if (!s->headerLen || !s->payloadLen || s->blocksFilled < (s->payloadLen + 7) / 8) return 0;
    std::size_t total = s->headerLen + s->payloadLen;
    if (total > 65535 + (s->v6 ? 40 : 0)) {
        s->used = false;
        return 0;
    }
    uint8_t* out = s->data.get() + kMaxHeader - s->headerLen;
    std::memmove(out, s->data.get(), s->headerLen);
    if (!s->v6) {
        store16(out + 2, static_cast<uint16_t>(total));
        store16(out + 6, 0);
        store16(out + 10, 0);
        store16(out + 10, FinishChecksum(SumWords(out, s->headerLen)));
    } else {
        store16(out + 4, static_cast<uint16_t>(s->payloadLen));
    }
    s->used = false;
    whole = out;
    return total;
}

bool Fragment(const uint8_t* pkt, std::size_t len, std::size_t mtu, uint8_t* scratch,
              const std::function<void(const uint8_t*, std::size_t)>& emit) {
    if (len <= mtu) {
        emit(pkt, len);
        return true;
    }
    bool v6 = (pkt[0] >> 4) == 6;
    std::size_t hl = v6 ? 40 : static_cast<std::size_t>(pkt[0] & 0x0f) * 4;
    if (!v6 && (load16(pkt + 6) & 0x4000)) return false;  // don't fragment
    std::size_t room = ((mtu - hl - (v6 ? 8 : 0)) / 8) * 8;
    if (room == 0 || len <= hl) return false;
    static uint32_t ident = 0x7476;
    ++ident;
    const uint8_t* data = pkt + hl;
    std::size_t total = len - hl;
    for (std::size_t off = 0; off < total; off += room) {
        std::size_t n = std::min(room, total - off);
        bool more = off + n < total;
        std::memcpy(scratch, pkt, hl);
        std::size_t at = hl;
        if (v6) {
            uint8_t* f = scratch + 40;
            f[0] = pkt[6];
            f[1] = 0;
            store16(f + 2, static_cast<uint16_t>(off | (more ? 1 : 0)));
            store16(f + 4, static_cast<uint16_t>(ident >> 16));
            store16(f + 6, static_cast<uint16_t>(ident));
            scratch[6] = 44;
            store16(scratch + 4, static_cast<uint16_t>(8 + n));
            at = 48;
        } else {
            store16(scratch + 2, static_cast<uint16_t>(hl + n));
            store16(scratch + 4, static_cast<uint16_t>(ident));
            store16(scratch + 6, static_cast<uint16_t>((off / 8) | (more ? 0x2000 : 0)));
            store16(scratch + 10, 0);
            store16(scratch + 10, FinishChecksum(SumWords(scratch, hl)));
        }
        std::memcpy(scratch + at, data + off, n);
        emit(scratch, at + n);
    }
    return true;
}

}  // namespace core::tun
