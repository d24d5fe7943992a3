// The TUN inbound's pure parts: packets and checksums, the translation
// table, DNS messages, route rules, and finding a socket's owner.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "config.h"
#include "tun/device.h"
#include "tun/dns.h"
#include "tun/nat.h"
#include "tun/packet.h"
#include "tun/process.h"
#include "tun/rules.h"

using namespace core::tun;

namespace {

using Bytes = std::vector<uint8_t>;

// Throws on malformed text, so a typo in a test literal fails the test instead of becoming a zero
// address.
asio::ip::address ip(const char* s) { return asio::ip::make_address(s); }

// A TCP or UDP packet with correct checksums, built the slow way.
Bytes makePacket(uint8_t proto, const char* src, uint16_t sport, const char* dst, uint16_t dport, std::size_t payload,
                 bool udpNoChecksum = false) {
    auto s = ip(src);
    auto d = ip(dst);
    bool v6 = s.is_v6();
    // Transport length is header plus payload: 20 bytes for TCP without options, 8 for UDP. The
    // same number goes into the UDP length field and the pseudo-header sum below.
    std::size_t l4len = (proto == kProtoTCP ? 20 : 8) + payload;
    // The buffer starts zeroed, and the checksum code relies on that: each checksum field must
    // read as zero while its own sum is taken.
    Bytes p((v6 ? 40 : 20) + l4len, 0);
    std::size_t h = v6 ? 40 : 20;
    if (v6) {
        p[0] = 0x60;
        // IPv6 stores the length after its fixed 40-byte header, while the IPv4 branch stores the
        // total including its 20-byte header. UDP with 4 payload bytes gives 12 here and would
        // give 32 there.
        store16(&p[4], static_cast<uint16_t>(l4len));
        p[6] = proto;
        p[7] = 64;
        auto sb = s.to_v6().to_bytes();
        auto db = d.to_v6().to_bytes();
        std::memcpy(&p[8], sb.data(), 16);
        std::memcpy(&p[24], db.data(), 16);
    } else {
        p[0] = 0x45;
        store16(&p[2], static_cast<uint16_t>(p.size()));
        p[6] = 0x40;  // DF
        p[8] = 64;
        p[9] = proto;
        auto sb = s.to_v4().to_bytes();
        auto db = d.to_v4().to_bytes();
        std::memcpy(&p[12], sb.data(), 4);
        std::memcpy(&p[16], db.data(), 4);
        // Must stay the last header write in this branch: the sum covers all 20 bytes, so a field
        // set afterwards would leave the checksum stale.
        store16(&p[10], FinishChecksum(SumWords(p.data(), 20)));
    }
    uint8_t* l4 = &p[h];
    store16(l4, sport);
    store16(l4 + 2, dport);
    if (proto == kProtoTCP) {
        l4[4] = 0x12;  // sequence number
        l4[12] = 5 << 4;
        l4[13] = kTcpSyn;
        store16(l4 + 14, 65535);
    } else {
        store16(l4 + 4, static_cast<uint16_t>(l4len));
    }
    // The payload counts 3, 10, 17 and so on modulo 256 and repeats only after 256 bytes, so data
    // copied to a wrong offset shows up in a comparison or a checksum.
    for (std::size_t i = 0; i < payload; ++i) l4[l4len - payload + i] = static_cast<uint8_t>(i * 7 + 3);
    if (!(proto == kProtoUDP && udpNoChecksum)) {
        // The transport checksum also covers a pseudo-header: both addresses, the protocol number
        // and the transport length. Addresses sit at bytes 8 and 24 in IPv6, at 12 and 16 in IPv4.
        // The running sum is handed on through the last argument of SumWords and folded once at
        // the end.
        std::size_t al = v6 ? 16 : 4;
        uint32_t acc = SumWords(&p[v6 ? 8 : 12], al);
        acc = SumWords(&p[v6 ? 24 : 16], al, acc);
        acc += proto + static_cast<uint32_t>(l4len);
        uint16_t c = FinishChecksum(SumWords(l4, l4len, acc));
        // A UDP checksum that works out as zero is sent as 0xffff, because zero in that field
        // means that no checksum was computed. The two values are equal in one's complement
        // arithmetic, so verification still succeeds. TCP has no such special value.
        store16(l4 + (proto == kProtoTCP ? 16 : 6), c == 0 && proto == kProtoUDP ? 0xffff : c);
    }
    return p;
}

// True when every checksum in the packet verifies from scratch.
bool checksumsValid(const IpPacket& p) {
    // Summing a header together with its stored checksum folds to zero when it is intact, so the
    // field need not be cleared or compared. IPv6 has no header checksum and skips this step.
    if (p.version == 4 && FinishChecksum(SumWords(p.data, p.l4)) != 0) return false;
    std::size_t l4len = p.len - p.l4;
    uint8_t* sum = p.data + p.l4 + (p.proto == kProtoTCP ? 16 : 6);
    // A zero field passes for UDP over IPv4 alone. Over IPv6 the checksum is mandatory, so a zero
    // there goes through the full sum and fails.
    if (p.proto == kProtoUDP && p.version == 4 && load16(sum) == 0) return true;
    std::size_t al = p.addrLen();
    uint32_t acc = SumWords(p.src(), al);
    acc = SumWords(p.dst(), al, acc);
    acc += p.proto + static_cast<uint32_t>(l4len);
    return FinishChecksum(SumWords(p.data + p.l4, l4len, acc)) == 0;
}

}  // namespace

// Each case is checked before and after the rewrite, so a failure afterwards points at Rewrite and
// not at makePacket. The odd payload of 1001 bytes covers a last byte without a partner in the
// 16-bit sum.
TEST(TunPacket, RewriteKeepsEveryChecksumValid) {
    struct Case {
        const char* name;
        uint8_t proto;
        const char* src;
        const char* dst;
        const char* newSrc;
        const char* newDst;
        std::size_t payload;
    };
    const Case cases[] = {
        {"tcp4", kProtoTCP, "172.18.0.1", "93.184.216.34", "172.18.0.2", "172.18.0.1", 0},
        {"tcp4 odd payload", kProtoTCP, "172.18.0.1", "10.0.0.255", "172.18.0.2", "172.18.0.1", 1001},
        {"tcp6", kProtoTCP, "fdfe:dcba:9876::1", "2001:db8::ffff", "fdfe:dcba:9876::2", "fdfe:dcba:9876::1", 77},
        {"udp4", kProtoUDP, "172.18.0.1", "8.8.8.8", "8.8.8.8", "172.18.0.1", 33},
        {"udp6", kProtoUDP, "fdfe:dcba:9876::1", "2001:4860::8888", "2001:4860::8888", "fdfe:dcba:9876::1", 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = makePacket(c.proto, c.src, 40000, c.dst, 443, c.payload);
        IpPacket p;
        ASSERT_TRUE(Parse(b.data(), b.size(), p));
        ASSERT_TRUE(checksumsValid(p));
        auto ns = ip(c.newSrc);
        auto nd = ip(c.newDst);
        // Sized for IPv6; an IPv4 case fills just the first 4 bytes and leaves the rest
        // uninitialized, so Rewrite has to go by the packet's version.
        uint8_t sb[16];
        uint8_t db[16];
        if (ns.is_v4()) {
            std::memcpy(sb, ns.to_v4().to_bytes().data(), 4);
            std::memcpy(db, nd.to_v4().to_bytes().data(), 4);
        } else {
            std::memcpy(sb, ns.to_v6().to_bytes().data(), 16);
            std::memcpy(db, nd.to_v6().to_bytes().data(), 16);
        }
        Rewrite(p, sb, 12345, db, 53);
        EXPECT_TRUE(checksumsValid(p));
        EXPECT_EQ(p.srcAddress(), ns);
        EXPECT_EQ(p.dstAddress(), nd);
        EXPECT_EQ(p.srcPort(), 12345);
        EXPECT_EQ(p.dstPort(), 53);
    }
    // An IPv4 UDP datagram without a checksum keeps having none.
    Bytes b = makePacket(kProtoUDP, "10.0.0.1", 1, "10.0.0.2", 2, 5, true);
    IpPacket p;
    ASSERT_TRUE(Parse(b.data(), b.size(), p));
    // Adjusting a zero checksum for the new addresses would turn "none" into a wrong value that a
    // receiver then rejects, so the field at offset 6 of the UDP header must still read zero.
    uint8_t a[4] = {1, 2, 3, 4};
    Rewrite(p, a, 9, a, 9);
    EXPECT_EQ(load16(p.data + p.l4 + 6), 0);
    EXPECT_TRUE(checksumsValid(p));
}

TEST(TunPacket, ParseRejectsBrokenAndFindsHeadersBehindExtensions) {
    Bytes tcp = makePacket(kProtoTCP, "10.0.0.1", 1, "10.0.0.2", 2, 0);
    IpPacket p;
    EXPECT_FALSE(Parse(tcp.data(), 19, p));            // shorter than a header
    EXPECT_FALSE(Parse(tcp.data(), tcp.size() - 1, p));  // total length beyond the read
    Bytes badIhl = tcp;
    // Version 4 with a header length of 4 words, or 16 bytes, which is below the IPv4 minimum of
    // 20.
    badIhl[0] = 0x44;
    EXPECT_FALSE(Parse(badIhl.data(), badIhl.size(), p));
    Bytes badOffset = tcp;
    // The upper four bits give the TCP header length in words: 15 * 4 = 60 bytes, while just 20
    // follow the IP header.
    badOffset[20 + 12] = 0xf0;  // TCP header longer than the packet
    EXPECT_FALSE(Parse(badOffset.data(), badOffset.size(), p));
    Bytes padded = tcp;
    // 46 bytes are handed in but the header says 40. The parsed length has to follow the header,
    // or the padding would be summed into the TCP checksum.
    padded.resize(padded.size() + 6);  // link padding after the datagram is cut
    ASSERT_TRUE(Parse(padded.data(), padded.size(), p));
    EXPECT_EQ(p.len, tcp.size());

    // IPv6 with hop-by-hop options, then a fragment header (first piece).
    Bytes udp = makePacket(kProtoUDP, "fd00::1", 5, "fd00::2", 53, 4);
    Bytes v6(udp.begin(), udp.begin() + 40);
    v6[6] = 0;  // hop-by-hop
    // Next header 44 announces the fragment header. Length 0 means 8 bytes in all, since the field
    // counts the 8-byte units after the first; the remaining bytes are a padding option.
    Bytes hbh = {44, 0, 1, 4, 0, 0, 0, 0};
    Bytes frag = {kProtoUDP, 0, 0, 1, 0, 0, 0, 9};  // offset 0, more fragments
    v6.insert(v6.end(), hbh.begin(), hbh.end());
    v6.insert(v6.end(), frag.begin(), frag.end());
    v6.insert(v6.end(), udp.begin() + 40, udp.end());
    // The length must now include the two extension headers: 8 + 8 + 12 = 28. The UDP header
    // therefore starts at 40 + 8 + 8 = 56, the offset expected below.
    store16(&v6[4], static_cast<uint16_t>(v6.size() - 40));
    ASSERT_TRUE(Parse(v6.data(), v6.size(), p));
    EXPECT_EQ(p.proto, kProtoUDP);
    EXPECT_EQ(p.l4, 56u);
    EXPECT_TRUE(p.fragment);
    EXPECT_TRUE(p.firstPiece);
    EXPECT_EQ(p.dstPort(), 53);

    // A later IPv4 piece: flagged, no ports looked at.
    Bytes piece = makePacket(kProtoUDP, "10.0.0.1", 1, "10.0.0.2", 2, 16);
    // The offset counts units of 8 bytes, so 2 means 16. The more-fragments bit is clear, which
    // makes this the last piece. The write also leaves the header checksum stale, and Parse is
    // still expected to accept the packet.
    store16(&piece[6], 0x0002);  // offset 16 bytes
    ASSERT_TRUE(Parse(piece.data(), piece.size(), p));
    EXPECT_TRUE(p.fragment);
    EXPECT_FALSE(p.firstPiece);
}

TEST(TunPacket, BuiltPacketsAreValidAndAddressedBack) {
    uint8_t out[2048];
    const uint8_t payload[] = {1, 2, 3, 4, 5};
    // One pass for each IP version. The source plays a DNS server answering from port 53, so the
    // reply must carry the server's address and not one of the tunnel's.
    for (auto [s, d] : {std::pair{"8.8.8.8", "172.18.0.1"}, std::pair{"2001:4860::8888", "fdfe:dcba:9876::1"}}) {
        std::size_t n = BuildUdp(out, sizeof out, ip(s), 53, ip(d), 40000, payload, sizeof payload);
        IpPacket p;
        ASSERT_TRUE(Parse(out, n, p)) << s;
        EXPECT_TRUE(checksumsValid(p));
        EXPECT_EQ(p.srcAddress(), ip(s));
        EXPECT_EQ(p.dstPort(), 40000);
        EXPECT_EQ(0, std::memcmp(out + p.payloadOffset(), payload, sizeof payload));
    }
    // The datagram needs 20 + 8 + 5 = 33 bytes and the stated capacity is 30. The builder reports
    // that with length 0, so callers must check for 0 before sending.
    EXPECT_EQ(BuildUdp(out, 30, ip("1.1.1.1"), 1, ip("2.2.2.2"), 2, payload, sizeof payload), 0u);

    // Unreachable: quotes the offending packet, never for multicast.
    Bytes udp = makePacket(kProtoUDP, "172.18.0.1", 5000, "10.0.0.9", 137, 20);
    IpPacket orig;
    ASSERT_TRUE(Parse(udp.data(), udp.size(), orig));
    std::size_t n = BuildUnreachable(out, sizeof out, orig);
    ASSERT_GT(n, 0u);
    IpPacket icmp;
    ASSERT_TRUE(Parse(out, n, icmp));
    EXPECT_EQ(icmp.proto, kProtoICMP);
    EXPECT_EQ(icmp.dstAddress(), ip("172.18.0.1"));
    // ICMP for IPv4 is summed without a pseudo-header, so checksumsValid does not apply here and
    // the message is summed directly.
    EXPECT_EQ(FinishChecksum(SumWords(out + icmp.l4, icmp.len - icmp.l4)), 0);
    // The quote follows the 8-byte ICMP header. 28 bytes are the original 20-byte IP header plus
    // its 8-byte UDP header, whose ports let the sender match the error to a socket.
    EXPECT_EQ(0, std::memcmp(out + icmp.l4 + 8, udp.data(), 28));
    Bytes mc = makePacket(kProtoUDP, "172.18.0.1", 5353, "224.0.0.251", 5353, 20);
    ASSERT_TRUE(Parse(mc.data(), mc.size(), orig));
    EXPECT_EQ(BuildUnreachable(out, sizeof out, orig), 0u);
    Bytes mc6 = makePacket(kProtoUDP, "fd00::1", 5353, "ff02::fb", 5353, 20);
    ASSERT_TRUE(Parse(mc6.data(), mc6.size(), orig));
    EXPECT_EQ(BuildUnreachable(out, sizeof out, orig), 0u);

    // A reset answering a SYN acknowledges it and comes from its destination.
    Bytes syn = makePacket(kProtoTCP, "172.18.0.1", 40000, "10.0.0.9", 80, 0);
    ASSERT_TRUE(Parse(syn.data(), syn.size(), orig));
    // Ports and addresses swap: the SYN went from 40000 to 80, so the reset goes from 80 to 40000.
    // Without the ACK flag a client in the middle of connecting would ignore it.
    n = BuildReset(out, sizeof out, orig);
    IpPacket rst;
    ASSERT_TRUE(Parse(out, n, rst));
    EXPECT_TRUE(checksumsValid(rst));
    EXPECT_EQ(rst.tcpFlags(), kTcpRst | kTcpAck);
    EXPECT_EQ(rst.srcPort(), 80);
    EXPECT_EQ(rst.dstPort(), 40000);
    // The SYN's sequence number is 0x12000000: the reset acknowledges one more.
    EXPECT_EQ((Bytes(out + rst.l4 + 8, out + rst.l4 + 12)), (Bytes{0x12, 0, 0, 1}));
}

TEST(TunPacket, FragmentsSplitAndReassembleInAnyOrder) {
    for (const char* src : {"10.0.0.1", "fd00::1"}) {
        SCOPED_TRACE(src);
        bool v6 = std::string(src).find(':') != std::string::npos;
        // The transport part is 6000 + 8 = 6008 bytes. At 1280 an IPv4 piece carries at most 1256
        // of them (1260 rounded down to a multiple of 8) and an IPv6 piece 1232 (1280 - 40 - 8).
        // Either way that makes five pieces.
        Bytes orig = makePacket(kProtoUDP, src, 5000, v6 ? "fd00::2" : "10.0.0.2", 6000, 6000);
        if (!v6) {  // let it be split: clear DF
            store16(&orig[6], 0);
            // Zero the old checksum first, or it would be counted in the new sum.
            store16(&orig[10], 0);
            store16(&orig[10], FinishChecksum(SumWords(orig.data(), 20)));
        }
        std::vector<Bytes> pieces;
        Bytes scratch(1280);
        // The callback copies each piece, because the single 1280-byte scratch buffer cannot hold
        // all five at once.
        ASSERT_TRUE(Fragment(orig.data(), orig.size(), 1280, scratch.data(),
                             [&](const uint8_t* d, std::size_t n) { pieces.emplace_back(d, d + n); }));
        ASSERT_EQ(pieces.size(), 5u);
        for (const auto& piece : pieces) EXPECT_LE(piece.size(), 1280u);
        Reassembler r;
        uint8_t* whole = nullptr;
        std::size_t n = 0;
        // Last first, one piece twice, and a piece of an unrelated datagram between.
        std::vector<std::size_t> order = {4, 2, 2, 0, 3};
        for (std::size_t i : order) {
            IpPacket p;
            ASSERT_TRUE(Parse(pieces[i].data(), pieces[i].size(), p));
            ASSERT_TRUE(p.fragment);
            EXPECT_EQ(r.add(p, 0, whole), 0u);
        }
        Bytes other = pieces[1];
        // Byte 47 is the low byte of the identification in the IPv6 fragment header, byte 5 that
        // of the IPv4 header. This copies the one piece still missing, so a table that ignored the
        // id would complete the datagram here and return a length other than 0.
        other[v6 ? 47 : 5] ^= 1;  // another datagram id
        IpPacket po;
        ASSERT_TRUE(Parse(other.data(), other.size(), po));
        EXPECT_EQ(r.add(po, 0, whole), 0u);
        IpPacket last;
        ASSERT_TRUE(Parse(pieces[1].data(), pieces[1].size(), last));
        n = r.add(last, 0, whole);
        // The length equals the original, so the IPv6 fragment header is gone again: 40 + 6008 =
        // 6048 bytes, or 20 + 6008 = 6028 for IPv4.
        ASSERT_EQ(n, orig.size());
        IpPacket p;
        ASSERT_TRUE(Parse(whole, n, p));
        EXPECT_FALSE(p.fragment);
        EXPECT_TRUE(checksumsValid(p));
        EXPECT_EQ(0, std::memcmp(whole + p.l4, orig.data() + (v6 ? 40 : 20), orig.size() - (v6 ? 40 : 20)));
    }
    // Don't-fragment packets are not split.
    Bytes df = makePacket(kProtoUDP, "10.0.0.1", 1, "10.0.0.2", 2, 3000);
    Bytes scratch(1280);
    EXPECT_FALSE(Fragment(df.data(), df.size(), 1280, scratch.data(), [](const uint8_t*, std::size_t) {}));
}

TEST(TunNat, FlowsGetPortsAndExpireOnlyWhenDone) {
    // The port range includes both ends, so three flows fit. The last argument of forward and note
    // is the current time, which lets the test step through expiry without waiting.
    NatTable t(20000, 20002);
    t.closedLinger = 10;
    t.idleLimit = 100;
    FlowKey a;
    a.src[0] = 1;
    a.srcPort = 1000;
    a.dstPort = 80;
    // The keys differ in the source port alone, which is enough to make them separate flows.
    FlowKey b = a;
    b.srcPort = 1001;
    EXPECT_EQ(t.forward(a, false, 0), 0) << "no flow starts without a SYN";
    uint16_t pa = t.forward(a, true, 0);
    ASSERT_NE(pa, 0);
    EXPECT_EQ(t.forward(a, false, 1), pa);
    uint16_t pb = t.forward(b, true, 1);
    EXPECT_NE(pb, pa);
    ASSERT_NE(t.reverse(pa), nullptr);
    EXPECT_EQ(t.reverse(pa)->key, a);
    EXPECT_EQ(t.reverse(7), nullptr);

    // The table has three ports: the third flow fits, a fourth does not.
    FlowKey c = a;
    c.srcPort = 1002;
    FlowKey d = a;
    d.srcPort = 1003;
    ASSERT_NE(t.forward(c, true, 2), 0);
    EXPECT_EQ(t.forward(d, true, 3), 0);
    // A finished flow frees its port once the linger has passed.
    t.note(pa, kTcpFin, true, 3);
    t.note(pa, kTcpFin | kTcpAck, false, 3);
    // At time 5 just 2 have passed since the close, so the table is still full. At 14 it is 11,
    // beyond the linger, and the port is handed to the new flow.
    EXPECT_EQ(t.forward(d, true, 5), 0);
    uint16_t pd = t.forward(d, true, 14);
    EXPECT_EQ(pd, pa);
    EXPECT_EQ(t.reverse(pd)->key, d);
    EXPECT_EQ(t.forward(a, false, 14), 0) << "the old flow's mapping is gone";
    // An idle, unfinished flow lasts until the idle limit.
    EXPECT_EQ(t.forward(a, true, 50), 0);
    EXPECT_NE(t.forward(a, true, 102), 0);
}

TEST(TunDns, MessagesRoundTrip) {
    // The name goes in with mixed case and has to come back in lower case, so names can be
    // compared without regard to how the client spelled them.
    Bytes q = BuildQuery(0xbeef, "Web.Tunvora.TEST", kTypeA);
    auto question = ParseQuestion(q.data(), q.size());
    ASSERT_TRUE(question);
    EXPECT_EQ(question->name, "web.tunvora.test");
    EXPECT_EQ(question->type, kTypeA);
    EXPECT_EQ(question->end, q.size());

    // An answer with two records behind compression pointers.
    Bytes a = q;
    // These two bytes mark a successful response with recursion desired and available. The answer
    // count at offset 6 must match the number of records appended below.
    a[2] = 0x81;
    a[3] = 0x80;
    store16(&a[6], 2);
    auto rr = [&](uint16_t type, uint32_t ttl, Bytes data) {
        // 0xc00c is a compression pointer to offset 12, where the question's name starts right
        // after the fixed DNS header. Then come type, class 1, the 4-byte TTL and the data length,
        // 12 bytes before the data.
        Bytes r = {0xc0, 0x0c, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
        store16(&r[2], type);
        r[6] = static_cast<uint8_t>(ttl >> 24);
        r[7] = static_cast<uint8_t>(ttl >> 16);
        r[8] = static_cast<uint8_t>(ttl >> 8);
        r[9] = static_cast<uint8_t>(ttl);
        store16(&r[10], static_cast<uint16_t>(data.size()));
        r.insert(r.end(), data.begin(), data.end());
        a.insert(a.end(), r.begin(), r.end());
    };
    rr(kTypeA, 300, {10, 77, 0, 2});
    Bytes v6(16, 0);
    v6[0] = 0xfd;
    v6[15] = 2;
    rr(kTypeAAAA, 45, v6);
    // The smaller of 300 and 45 wins: a cached message must not outlive its shortest-lived record.
    EXPECT_EQ(MinTTL(a.data(), a.size()), 45u);
    auto addrs = AnswerAddresses(a.data(), a.size());
    ASSERT_EQ(addrs.size(), 2u);
    EXPECT_EQ(addrs[0], ip("10.77.0.2"));
    EXPECT_EQ(addrs[1], ip("fd00::2"));
    EXPECT_FALSE(MinTTL(a.data(), a.size() - 1)) << "a truncated record is malformed";

    // No records: kept as long as the authority's SOA allows, else not at all.
    Bytes empty = q;
    empty[3] = 0x83;  // NXDOMAIN
    EXPECT_FALSE(NegativeTTL(empty.data(), empty.size()));
    // Offset 8 holds the authority count; without it the appended SOA would not be read as part of
    // the message.
    store16(&empty[8], 1);
    // The data length is 2 + 2 for the two compressed names plus five 4-byte numbers, 24 in all.
    // The negative TTL is the lower of the record's own TTL (0x0e10 = 3600) and MINIMUM (0x012c =
    // 300), so 300.
    Bytes soa = {0xc0, 0x0c, 0, 6, 0, 1, 0, 0, 0x0e, 0x10, 0, 24,  // TTL 3600, rdlength 24
                 0xc0, 0x0c, 0xc0, 0x0c,                           // MNAME, RNAME
                 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 1, 0x2c};  // ..., MINIMUM 300
    empty.insert(empty.end(), soa.begin(), soa.end());
    EXPECT_EQ(NegativeTTL(empty.data(), empty.size()), 300u);
    EXPECT_FALSE(NegativeTTL(a.data(), a.size())) << "an answer with records is not negative";

    // The failure keeps the id and the length of the query, so the client can match it. It sets
    // the response bit and puts code 2, server failure, in the low four bits.
    Bytes fail = ServerFailure(q.data(), q.size());
    ASSERT_EQ(fail.size(), q.size());
    EXPECT_EQ(load16(fail.data()), 0xbeef);
    EXPECT_EQ(fail[2] & 0x80, 0x80);
    EXPECT_EQ(fail[3] & 0x0f, 2);
    // 11 bytes are one short of the 12-byte DNS header, so nothing may be read from them.
    EXPECT_FALSE(ParseQuestion(q.data(), 11));
}

TEST(TunRules, TunDocumentRulesInOrder) {
    auto cfg = core::ParseConfig(R"({
      "inbounds": [{"type": "socks", "tag": "socks-in", "listen_port": 1080}],
      "outbounds": [{"type": "direct", "tag": "proxy"}, {"type": "direct", "tag": "direct"}],
      "route": {"final": "direct", "rules": [
        {"inbound": ["socks-in"], "port": [53], "action": "hijack-dns"},
        {"network": ["udp"], "port": [135, 137, 138, 139, 5353], "action": "reject"},
        {"ip_cidr": ["224.0.0.0/3", "ff00::/8"], "action": "reject"},
        {"inbound": ["socks-in"], "process_name": ["curl", "chrome.exe"], "process_path": ["/opt/app/bin/tool"], "outbound": "proxy"},
        {"inbound": ["socks-in"], "outbound": "direct"}]}})");
    ASSERT_TRUE(cfg) << cfg.error();
    RuleMatcher rm(cfg->outbounds, cfg->route);
    struct Case {
        const char* network;
        const char* host;
        uint16_t port;
        const char* exe;  // "" : no owner found
        Verdict::Action action;
        // Index into the outbounds of the document: 0 is "proxy", 1 is "direct". It is compared
        // for Route cases alone; elsewhere the 0 is a filler.
        std::size_t outbound;
        const char* rule;
    };
    using A = Verdict::Action;
    // Each row is settled by the first rule that fits. TCP to port 137 passes rules[1], which is
    // limited to UDP, and reaches the process rule. "chrome.exe" in the document also matches a
    // plain "chrome" path, while "curl" must not match "curl-config".
    const Case cases[] = {
        {"udp", "10.0.0.53", 53, "/usr/bin/curl", A::HijackDNS, 0, "rules[0]"},
        {"tcp", "10.0.0.53", 53, "/usr/bin/curl", A::HijackDNS, 0, "rules[0]"},
        {"udp", "10.0.0.9", 137, "/usr/bin/curl", A::Reject, 0, "rules[1]"},
        {"tcp", "10.0.0.9", 137, "/usr/bin/curl", A::Route, 0, "rules[3]"},
        {"udp", "239.255.255.250", 1900, "", A::Reject, 0, "rules[2]"},
        {"udp", "ff02::fb", 1234, "", A::Reject, 0, "rules[2]"},
        {"tcp", "10.0.0.9", 443, "/usr/bin/curl", A::Route, 0, "rules[3]"},
        {"tcp", "10.0.0.9", 443, "/usr/lib/chromium/chrome", A::Route, 0, "rules[3]"},
        {"tcp", "10.0.0.9", 443, "/opt/app/bin/tool", A::Route, 0, "rules[3]"},
        {"tcp", "10.0.0.9", 443, "/usr/bin/wget", A::Route, 1, "rules[4]"},
        {"tcp", "10.0.0.9", 443, "/usr/bin/curl-config", A::Route, 1, "rules[4]"},
        {"tcp", "10.0.0.9", 443, "", A::Route, 1, "rules[4]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.network) + " " + c.host + ":" + std::to_string(c.port) + " " + c.exe);
        Metadata m;
        m.inbound = "socks-in";
        m.network = c.network;
        m.target = {c.host, c.port};
        // The owner is asked for only once the process rule is reached.
        Verdict v = rm.decide(m);
        std::string rule = c.rule;
        // The first three rules decide without an owner. A flow that ends at rules[4] still needs
        // one, because rules[3] stands before it and cannot be ruled out otherwise.
        EXPECT_EQ(v.needsOwner, rule == "rules[3]" || rule == "rules[4]");
        if (v.needsOwner) {
            // The owner has two levels: an empty outer value means it has not been looked up, an
            // empty inner one that the lookup found nobody. Filling the outer level even for ""
            // keeps the second decide from asking again.
            m.owner.emplace();
            if (*c.exe) m.owner->emplace(ProcessInfo{1, c.exe});
            v = rm.decide(m);
        }
        EXPECT_EQ(v.action, c.action);
        if (c.action == A::Route) {
            EXPECT_EQ(v.outbound, c.outbound);
        }
        EXPECT_EQ(v.rule, c.rule);
    }
    // Another inbound falls through to final.
    Metadata m;
    // Three of the five rules name socks-in, rules[1] wants UDP and rules[2] other addresses, so
    // none of them fits this flow.
    m.inbound = "http-in";
    m.network = "tcp";
    m.target = {"10.0.0.9", 443};
    EXPECT_EQ(rm.decide(m).rule, "final");
}

TEST(TunProcess, NamesMatchWithOrWithoutExe) {
    EXPECT_TRUE(ProcessNameMatches("curl", "/usr/bin/curl"));
    EXPECT_TRUE(ProcessNameMatches("curl.exe", "/usr/bin/curl"));
    // The ".exe" ending is dropped whatever its case, on either side of the comparison.
    EXPECT_TRUE(ProcessNameMatches("chrome", "/opt/chrome.EXE"));
    EXPECT_FALSE(ProcessNameMatches("curl", "/usr/bin/curl-config"));
    // A path ending in a slash has an empty last component; the directory before it must not be
    // taken for the program's name.
    EXPECT_FALSE(ProcessNameMatches("bin", "/usr/bin/"));
    EXPECT_FALSE(ProcessNameMatches("", "/usr/bin/curl"));
}

TEST(TunProcess, FindsTheOwnerOfRealSockets) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // TCP: a connected pair on loopback; the client end is ours.
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide; getsockname then
    // reads back the one chosen.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    // Completes without an accept call, since the kernel finishes the handshake for a connection
    // waiting in the listen backlog.
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_in local{};
    len = sizeof local;
    ::getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
    // The kernel returns ports in network byte order, while the lookup takes host order, hence
    // ntohs on both.
    auto owner = FindSocketOwner(kProtoTCP, ip("127.0.0.1"), ntohs(local.sin_port), ip("127.0.0.1"), ntohs(a.sin_port));
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->pid, ::getpid());
    EXPECT_EQ(owner->path, self);
    // Same local end but another remote port: a TCP owner must match on both ends, not just on the
    // local port.
    EXPECT_FALSE(FindSocketOwner(kProtoTCP, ip("127.0.0.1"), ntohs(local.sin_port), ip("127.0.0.1"), 1));

    // UDP: an unconnected socket that sent a datagram somewhere.
    int u = ::socket(AF_INET6, SOCK_DGRAM, 0);  // dual-stack: IPv4 shows as mapped
    sockaddr_in6 u6{};
    u6.sin6_family = AF_INET6;
    // Binding gives the socket a port while its address stays the wildcard and it has no peer. The
    // lookup names a concrete address and remote port 9, so it must match on the local port.
    ASSERT_EQ(::bind(u, reinterpret_cast<sockaddr*>(&u6), sizeof u6), 0);
    len = sizeof u6;
    ::getsockname(u, reinterpret_cast<sockaddr*>(&u6), &len);
    auto uo = FindSocketOwner(kProtoUDP, ip("127.0.0.1"), ntohs(u6.sin6_port), ip("127.0.0.1"), 9);
    ASSERT_TRUE(uo);
    EXPECT_EQ(uo->pid, ::getpid());
    ::close(u);
    ::close(c);
    ::close(l);
}

// A connected loopback pair; `client` is the end whose owner is looked up.
struct LoopbackPair {
    LoopbackPair() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 1);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        serverPort = ntohs(a.sin_port);
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        // The result is stored because gtest's fatal assertions cannot be used in a constructor;
        // tests must check ok before using the ports.
        ok = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // getsockname writes the actual size back into len, so it is set again before each reuse.
        len = sizeof a;
        ::getsockname(client, reinterpret_cast<sockaddr*>(&a), &len);
        clientPort = ntohs(a.sin_port);
    }
    ~LoopbackPair() {
        // -1 marks a client end the test has closed itself. Closing the old number again could hit
        // an unrelated descriptor that has since reused it.
        if (client >= 0) ::close(client);
        ::close(listener);
    }
    // The blocking lookup, seen from the client: its port is the local one. Swapping the two ports
    // would ask for the accepted end instead.
    std::optional<ProcessInfo> owner(ProcessFinder& f) const {
        return f.findNow(kProtoTCP, ip("127.0.0.1"), clientPort, ip("127.0.0.1"), serverPort);
    }
    int listener = -1;
    int client = -1;
    uint16_t serverPort = 0;
    uint16_t clientPort = 0;
    bool ok = false;
};

TEST(TunProcess, FinderFollowsSocketsAcrossExecAndExit) {
    ProcessFinder finder;
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Besides checking the owner, this first lookup leaves this process cached as the holder,
    // which the next steps then make outdated.
    ASSERT_EQ(pair.owner(finder)->pid, ::getpid());

    // A child takes the socket over, then becomes another program.
    int go[2];
    // The child waits on this pipe before it calls exec, so the lookup in between is sure to see
    // it still running the test binary.
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    // The child inherits the client socket, and since it was opened without close-on-exec, sleep
    // keeps it as well. The child uses just read, execl and _exit, so no destructors or test code
    // of the parent run in it a second time.
    if (child == 0) {
        char c;
        (void)!::read(go[0], &c, 1);
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(go[0]);
    ::close(pair.client);
    // Keeps the destructor from closing the descriptor again. With the parent's copy closed, the
    // child is the sole holder of the client end.
    pair.client = -1;
    auto before = pair.owner(finder);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->pid, child) << "the cached holder (this process) let go";
    EXPECT_EQ(before->path, self);
    (void)!::write(go[1], "x", 1);
    ::close(go[1]);
    std::string exe;
    // The exec happens some time after the write, so the link is polled for up to 200 * 10 ms = 2
    // seconds. The result is compared as resolved, because /bin/sleep may itself be a symbolic
    // link.
    for (int i = 0; i < 200 && exe.find("sleep") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::error_code ec;
        exe = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).string();
    }
    auto after = pair.owner(finder);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->pid, child);
    EXPECT_EQ(after->path, exe) << "same pid, new program";

    // Gone with its last holder: nothing, however fresh the cache.
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // waitpid returns once the child has ended, so its descriptors are closed by now and a
    // non-empty answer could come from the cache alone.
    EXPECT_FALSE(pair.owner(finder));
}

TEST(TunProcess, FinderAnswersOnTheCallersThread) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok);
    ProcessFinder finder;
    asio::io_context io;
    std::optional<ProcessInfo> found;
    std::thread::id resumedOn;
    // The coroutine captures locals by reference, which holds because io.run() finishes it before
    // they go out of scope.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        found = co_await finder.find(kProtoTCP, ip("127.0.0.1"), pair.clientPort, ip("127.0.0.1"), pair.serverPort);
        resumedOn = std::this_thread::get_id();
    }, asio::detached);
    // Runs the coroutine on the test's own thread. If the lookup did not keep the context busy
    // while pending, run would return early and found would still be empty.
    io.run();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pid, ::getpid());
    // However find does its work, the code after co_await must continue on the thread that runs
    // the context, so callers need no locking for their own state.
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

TEST(TunDevice, PeerAddressesStayInThePrefix) {
    auto n4 = ParseNetwork("172.18.0.1/30");
    ASSERT_TRUE(n4);
    // A /30 holds four addresses, of which .1 and .2 are usable by hosts; with .1 taken, the peer
    // is .2. In the /24 case below the interface has .2, so the peer is .1.
    EXPECT_EQ(n4->peer, ip("172.18.0.2"));
    auto n6 = ParseNetwork("fdfe:dcba:9876::1/126");
    ASSERT_TRUE(n6);
    EXPECT_EQ(n6->peer, ip("fdfe:dcba:9876::2"));
    EXPECT_EQ(ParseNetwork("10.0.0.2/24")->peer, ip("10.0.0.1"));
    // A /32 has no second address for a peer, and an address without a prefix length is refused
    // rather than given a default.
    EXPECT_FALSE(ParseNetwork("172.18.0.1/32"));
    EXPECT_FALSE(ParseNetwork("172.18.0.1"));
}

TEST(TunConfig, TheDocumentsTunInboundAndDnsSectionAreKept) {
    auto cfg = core::ParseConfig(R"({
      "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "singbox_tun", "mtu": 9000,
                    "address": ["172.18.0.1/30", "fdfe:dcba:9876::1/126"], "auto_route": true, "stack": "system", "sniff": true}],
      "outbounds": [{"type": "direct", "tag": "proxy"}],
      "route": {"final": "proxy", "default_domain_resolver": "bootstrap"},
      "dns": {"final": "remote", "independent_cache": true, "strategy": "prefer_ipv4", "servers": [
        {"server": "8.8.8.8", "tag": "bootstrap", "type": "udp"},
        {"detour": "proxy", "domain_resolver": "bootstrap", "server": "dns.example", "server_port": 5353, "tag": "remote", "type": "tcp"}]}})");
    ASSERT_TRUE(cfg) << cfg.error();
    ASSERT_EQ(cfg->tun.size(), 1u);
    const auto& t = cfg->tun[0];
    EXPECT_EQ(t.tag, "tun-in");
    EXPECT_EQ(t.interfaceName, "singbox_tun");
    EXPECT_EQ(t.mtu, 9000);
    EXPECT_EQ(t.address, (std::vector<std::string>{"172.18.0.1/30", "fdfe:dcba:9876::1/126"}));
    EXPECT_TRUE(t.autoRoute);
    EXPECT_FALSE(t.strictRoute);
    // Unsupported returns an empty string when it has nothing to object to, so the extra keys
    // here, such as stack and sniff, must not be reported.
    EXPECT_EQ(core::Unsupported(*cfg), "");
    // Tun entries go to their own list and do not appear among the ordinary inbounds.
    EXPECT_TRUE(cfg->inbounds.empty());
    ASSERT_TRUE(cfg->dns);
    EXPECT_EQ(cfg->dns->final, "remote");
    EXPECT_TRUE(cfg->dns->independentCache);
    EXPECT_EQ(cfg->dns->strategy, "prefer_ipv4");
    ASSERT_EQ(cfg->dns->servers.size(), 2u);
    const auto& remote = cfg->dns->servers[1];
    EXPECT_EQ(remote.type, "tcp");
    EXPECT_EQ(remote.server, "dns.example");
    EXPECT_EQ(remote.port, 5353);
    EXPECT_EQ(remote.detour, "proxy");
    EXPECT_EQ(remote.domainResolver, "bootstrap");
    // The first server gives no port, so it gets the DNS default.
    EXPECT_EQ(cfg->dns->servers[0].port, 53);

    struct Bad {
        const char* patch;  // replaces the address list
        const char* error;
    };
    // Each error names the exact position. In the second row both addresses are valid on their
    // own, so the complaint falls on index 1, where the second IPv4 address appears.
    const Bad bad[] = {
        {R"(["172.18.0.1/32"])", "inbounds[0].address[0]: prefix /32 leaves no room for a peer address"},
        {R"(["172.18.0.1/30", "10.0.0.1/24"])", "inbounds[0].address[1]: more than one IPv4 address"},
        {R"([])", "inbounds[0].address: at least one address is required"},
    };
    for (const auto& b : bad) {
        auto r = core::ParseConfig(std::string(R"({"inbounds": [{"type": "tun", "address": )") + b.patch +
                                   R"(}], "outbounds": [{"type": "direct"}]})");
        ASSERT_FALSE(r) << b.patch;
        EXPECT_EQ(r.error(), b.error);
    }
    auto two = core::ParseConfig(R"({"inbounds": [{"type": "tun", "address": ["10.0.0.1/30"]}, {"type": "tun", "tag": "b", "address": ["10.0.1.1/30"]}],
                                     "outbounds": [{"type": "direct"}]})");
    ASSERT_TRUE(two) << two.error();
    // Two tun inbounds are well-formed and parse; the limit is reported in a separate step, so
    // callers have to run Unsupported after a successful parse.
    EXPECT_EQ(core::Unsupported(*two), "inbounds: only one tun inbound is supported");
    auto tls = core::ParseConfig(R"({"inbounds": [{"type": "socks", "listen_port": 1080}], "outbounds": [{"type": "direct"}],
                                     "dns": {"servers": [{"tag": "t", "type": "tls", "server": "1.1.1.1"}]}})");
    ASSERT_FALSE(tls);
    // rfind with position 0 tests for a prefix, leaving the rest of the message free to change.
    EXPECT_EQ(tls.error().rfind("dns.servers[0].type: unsupported value \"tls\"", 0), 0u) << tls.error();
}
