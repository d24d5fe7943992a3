#include "socks_parse.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace core::socks {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

std::string ipv4Text(const uint8_t* p) {
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, p, buf, sizeof buf);
    return buf;
}

std::string ipv6Text(const uint8_t* p) {
    char buf[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, p, buf, sizeof buf);
    return buf;
}

RequestResult error(std::string message) {
    RequestResult r;
    r.status = Parse::Error;
    r.error = std::move(message);
    return r;
}

}  // namespace

GreetingResult ParseGreeting(std::span<const uint8_t> in) {
    GreetingResult r;
    if (in.size() < 2) return r;
    if (in[0] != 5) {
        r.status = Parse::Error;
        r.error = "not SOCKS5";
        return r;
    }
    std::size_t n = in[1];
    if (n == 0) {
        r.status = Parse::Error;
        r.error = "no authentication methods offered";
        return r;
    }
    if (in.size() < 2 + n) return r;
    for (std::size_t i = 0; i < n; ++i) {
        if (in[2 + i] == 0) r.noAuthOffered = true;
    }
    r.status = Parse::Ok;
    r.consumed = 2 + n;
    return r;
}

RequestResult ParseRequest5(std::span<const uint8_t> in) {
    RequestResult r;
    if (in.size() < 4) return r;
    if (in[0] != 5) return error("bad version in request");
    if (in[2] != 0) return error("reserved byte is not zero");
    uint8_t atyp = in[3];
    std::size_t addrLen = 0;
    std::size_t off = 4;
    switch (atyp) {
    case 1: addrLen = 4; break;
    case 4: addrLen = 16; break;
    case 3:
        if (in.size() < 5) return r;
        addrLen = in[4];
        off = 5;
        if (addrLen == 0) return error("empty domain name");
        break;
    default: {
        auto e = error("unsupported address type");
        e.refuseCode = kRepAddressNotSupported;
        return e;
    }
    }
    if (in.size() < off + addrLen + 2) return r;
    const uint8_t* a = in.data() + off;
    if (atyp == 1) r.target.host = ipv4Text(a);
    else if (atyp == 4) r.target.host = ipv6Text(a);
    else {
        r.target.host.assign(reinterpret_cast<const char*>(a), addrLen);
        if (!ValidHost(r.target.host)) return error("invalid domain name");
    }
    r.target.port = be16(a + addrLen);
    r.command = in[1];
    r.consumed = off + addrLen + 2;
    r.status = Parse::Ok;
    if (r.command != kCmdConnect) r.refuseCode = kRepCommandNotSupported;
    else if (r.target.port == 0) r.refuseCode = kRepNotAllowed;
    return r;
}

RequestResult ParseRequest4(std::span<const uint8_t> in) {
    RequestResult r;
    // VER CMD PORT(2) IP(4) USERID... NUL
    constexpr std::size_t kFixed = 8;
    constexpr std::size_t kMaxField = 255;
    if (in.size() < kFixed + 1) return r;
    if (in[0] != 4) return error("not SOCKS4");
    std::size_t i = kFixed;
    while (i < in.size() && in[i] != 0) {
        if (i - kFixed >= kMaxField) return error("user id too long");
        ++i;
    }
    if (i == in.size()) return r;
    ++i;  // past the user id's NUL
    const uint8_t* ip = in.data() + 4;
    bool is4a = ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0;
    if (is4a) {
        std::size_t start = i;
        while (i < in.size() && in[i] != 0) {
            if (i - start >= kMaxField) return error("host name too long");
            ++i;
        }
        if (i == in.size()) return r;
        r.target.host.assign(reinterpret_cast<const char*>(in.data() + start), i - start);
        ++i;
        if (r.target.host.empty() || !ValidHost(r.target.host)) return error("invalid host name");
    } else {
        r.target.host = ipv4Text(ip);
    }
    r.target.port = be16(in.data() + 2);
    r.command = in[1];
    r.consumed = i;
    r.status = Parse::Ok;
    if (r.command != kCmdConnect || r.target.port == 0) r.refuseCode = 91;
    return r;
}

std::array<uint8_t, 2> GreetingReply(bool accepted) { return {5, static_cast<uint8_t>(accepted ? 0x00 : 0xFF)}; }

std::array<uint8_t, 10> Reply5(uint8_t code) { return {5, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

std::array<uint8_t, 8> Reply4(bool granted) { return {0, static_cast<uint8_t>(granted ? 90 : 91), 0, 0, 0, 0, 0, 0}; }

}  // namespace core::socks
