#pragma once
// SOCKS4/4a/5 request parsing as pure functions over bytes, so the fuzzer and
// the tests can drive them without sockets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "address.h"

namespace core::socks {

enum class Parse { NeedMore, Ok, Error };

inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdBind = 2;
inline constexpr uint8_t kCmdUdpAssociate = 3;

// SOCKS5 reply codes we send.
inline constexpr uint8_t kRepSucceeded = 0;
inline constexpr uint8_t kRepGeneralFailure = 1;
inline constexpr uint8_t kRepNotAllowed = 2;
inline constexpr uint8_t kRepHostUnreachable = 4;
inline constexpr uint8_t kRepRefused = 5;
inline constexpr uint8_t kRepCommandNotSupported = 7;
inline constexpr uint8_t kRepAddressNotSupported = 8;

struct GreetingResult {
    Parse status = Parse::NeedMore;
    std::size_t consumed = 0;
    bool noAuthOffered = false;
    std::string error;
};

// Version 5 method selection: VER NMETHODS METHODS...
GreetingResult ParseGreeting(std::span<const uint8_t> in);

struct RequestResult {
    Parse status = Parse::NeedMore;
    std::size_t consumed = 0;
    uint8_t command = 0;
    Target target;
    std::string error;
    // Set when the request is well formed but asks for something we refuse
    // (the reply code to send before closing).
    uint8_t refuseCode = 0;
};

// Version 5 request: VER CMD RSV ATYP DST.ADDR DST.PORT
RequestResult ParseRequest5(std::span<const uint8_t> in);
// Version 4 and 4a: VER CMD DSTPORT DSTIP USERID 0 [HOST 0]
RequestResult ParseRequest4(std::span<const uint8_t> in);

std::array<uint8_t, 2> GreetingReply(bool accepted);
// Bound address is reported as 0.0.0.0:0: clients never use it for CONNECT.
std::array<uint8_t, 10> Reply5(uint8_t code);
std::array<uint8_t, 8> Reply4(bool granted);

}  // namespace core::socks
