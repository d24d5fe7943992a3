#pragma once
// Host names through the system's resolver, off the I/O thread. Each name is
// looked up on a worker thread, so a slow name holds up no other; a name
// many connections wait for is looked up once; answers are kept for their
// DNS TTL, so the proxy server's name is not asked again per connection.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

namespace core {

struct HostLookup {
    std::vector<asio::ip::address> addresses;  // empty: none found
    std::chrono::seconds ttl{0};               // how long they may be kept; 0: not at all
    std::string error;                         // why there are none
};

// Blocks; runs on a worker thread, several at once.
using HostLookupFn = std::function<HostLookup(const std::string& host)>;

// The hosts file, then DNS by the system's resolver settings (the TTL of the
// answer: A records, AAAA only when there are none), then getaddrinfo for
// names only other sources know (never kept).
HostLookup SystemLookup(const std::string& host);

// The addresses a hosts file (its text) gives a name, in file order.
std::vector<asio::ip::address> HostsFileAddresses(std::string_view text, std::string_view host);

class HostResolver {
public:
    // Answers are delivered on ex, which must be the single thread of an
    // io_context that outlives this object.
    explicit HostResolver(asio::any_io_executor ex, HostLookupFn lookup = SystemLookup);
    ~HostResolver();
    HostResolver(const HostResolver&) = delete;
    HostResolver& operator=(const HostResolver&) = delete;

    // The addresses of a name; throws asio::system_error when it has none.
    asio::awaitable<std::vector<asio::ip::address>> resolve(const std::string& host);

private:
    struct State;
    struct Workers;
    std::shared_ptr<State> state_;
    std::shared_ptr<Workers> workers_;
};

}  // namespace core
