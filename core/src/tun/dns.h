#pragma once
// The core's DNS: plain DNS over UDP or TCP to the servers of the DNS
// section, TCP ones optionally through an outbound (detour), a server's own
// host name resolved through its domain_resolver, and an answer cache kept
// per server. Serves the queries the TUN inbound hijacks and the core's own
// look-ups (the proxy server's name).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>

#include "outbound.h"
#include "tun/options.h"

namespace core::tun {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;

struct Question {
    std::string name;  // lower case, no trailing dot
    uint16_t type = 0;
    uint16_t cls = 0;
    std::size_t end = 0;  // offset just past the question
};

// The first question of a message.
std::optional<Question> ParseQuestion(const uint8_t* msg, std::size_t n);
// The smallest TTL among the answer records; nothing when there are none or the message is malformed.
std::optional<uint32_t> MinTTL(const uint8_t* msg, std::size_t n);
// How long an answer without records may be kept (RFC 2308: the SOA of the
// authority section, the smaller of its TTL and MINIMUM); nothing without an SOA.
std::optional<uint32_t> NegativeTTL(const uint8_t* msg, std::size_t n);
// A recursive query for one name and type.
std::vector<uint8_t> BuildQuery(uint16_t id, const std::string& name, uint16_t type);
// The A and AAAA records of the answer section.
std::vector<asio::ip::address> AnswerAddresses(const uint8_t* msg, std::size_t n);
// A SERVFAIL answer echoing the query's header and question.
std::vector<uint8_t> ServerFailure(const uint8_t* query, std::size_t n);

// Bumped when the machine's links, addresses or routes change: connections
// kept from before may lead nowhere now.
void NoteNetworkChange();
uint64_t NetworkChanges();

class DnsClient {
public:
    using OutboundLookup = std::function<OutboundHandler*(const std::string& tag)>;
    DnsClient(const DnsOptions& opts, OutboundLookup outbounds);

    // The final server's answer to a raw query (cached). Throws on failure.
    asio::awaitable<std::vector<uint8_t>> exchange(std::vector<uint8_t> query);
    // Through a named server; empty tag: the final one.
    asio::awaitable<std::vector<uint8_t>> exchange(std::vector<uint8_t> query, const std::string& tag);
    // Addresses of a name through the server `tag` in the section's strategy order.
    asio::awaitable<std::vector<asio::ip::address>> lookup(const std::string& name, const std::string& tag);

    const DnsOptions& options() const { return opts_; }

private:
    struct CacheEntry {
        std::vector<uint8_t> answer;
        std::chrono::steady_clock::time_point expires;
    };
    const DnsServer* server(const std::string& tag) const;
    asio::awaitable<asio::ip::address> serverAddress(const DnsServer& s);
    asio::awaitable<std::vector<uint8_t>> overUdp(const asio::ip::address& ip, uint16_t port, std::vector<uint8_t>& q);
    asio::awaitable<std::vector<uint8_t>> overTcp(const DnsServer& s, std::vector<uint8_t>& q);
    asio::awaitable<std::unique_ptr<Stream>> connectTcp(const DnsServer& s);

    DnsOptions opts_;
    OutboundLookup outbounds_;
    std::map<std::string, asio::ip::address> serverIPs_;
    std::map<std::string, CacheEntry> cache_;
    struct Idle {
        std::unique_ptr<Stream> stream;
        std::chrono::steady_clock::time_point since;
        uint64_t network = 0;  // NetworkChanges() when it was parked
    };
    std::map<std::string, std::vector<Idle>> idle_;  // kept TCP connections by server tag  // key: server tag (independent caches), name, type, class
};

}  // namespace core::tun
