#include "resolver.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/nameser.h>
#include <resolv.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "tun/dns.h"

namespace core {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxWorkers = 32;
constexpr auto kWorkerIdle = std::chrono::seconds(30);
constexpr std::size_t kMaxCached = 4096;
constexpr std::chrono::seconds kMaxTTL{3600};

bool sameName(std::string_view a, std::string_view b) {
    if (!a.empty() && a.back() == '.') a.remove_suffix(1);
    if (!b.empty() && b.back() == '.') b.remove_suffix(1);
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

#ifndef _WIN32
// One record type through the resolver settings (search list, servers, TCP on truncation).
std::optional<HostLookup> dnsQuery(res_state st, const std::string& host, int type) {
    std::vector<uint8_t> answer(65535);
    int n = res_nsearch(st, host.c_str(), ns_c_in, type, answer.data(), static_cast<int>(answer.size()));
    if (n <= 0) return std::nullopt;
    HostLookup r;
    for (auto& a : tun::AnswerAddresses(answer.data(), static_cast<std::size_t>(n))) {
        if (a.is_v4() == (type == ns_t_a)) r.addresses.push_back(a);
    }
    if (auto ttl = tun::MinTTL(answer.data(), static_cast<std::size_t>(n))) r.ttl = std::chrono::seconds(*ttl);
    return r;
}

HostLookup viaDns(const std::string& host) {
    struct __res_state st {};
    if (res_ninit(&st) != 0) return {{}, {}, "no resolver settings"};
    HostLookup r;
    if (auto a = dnsQuery(&st, host, ns_t_a); a && !a->addresses.empty()) r = std::move(*a);
    else if (auto aaaa = dnsQuery(&st, host, ns_t_aaaa); aaaa) r = std::move(*aaaa);
    res_nclose(&st);
    if (r.addresses.empty()) r.error = "no address in DNS";
    return r;
}
#endif

HostLookup viaGetaddrinfo(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    HostLookup r;
    if (int e = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); e != 0) {
        r.error = ::gai_strerror(e);
        return r;
    }
    for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
            auto* sa = reinterpret_cast<sockaddr_in*>(p->ai_addr);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sa->sin_addr, 4);
            r.addresses.emplace_back(asio::ip::address_v4(b));
        } else if (p->ai_family == AF_INET6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sa->sin6_addr, 16);
            r.addresses.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id));
        }
    }
    ::freeaddrinfo(res);
    return r;
}

}  // namespace

std::vector<asio::ip::address> HostsFileAddresses(std::string_view text, std::string_view host) {
    std::vector<asio::ip::address> out;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string ip, name;
        if (!(fields >> ip)) continue;
        asio::error_code ec;
        auto addr = asio::ip::make_address(ip, ec);
        if (ec) continue;
        while (fields >> name) {
            if (sameName(name, host)) {
                if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
                break;
            }
        }
    }
    return out;
}

HostLookup SystemLookup(const std::string& host) {
#ifdef _WIN32
    // The system's resolver knows the hosts file and the adapters' servers; it tells no TTL.
    return viaGetaddrinfo(host);
#else
    std::ifstream hosts("/etc/hosts");
    std::string text((std::istreambuf_iterator<char>(hosts)), std::istreambuf_iterator<char>());
    if (auto found = HostsFileAddresses(text, host); !found.empty()) return {std::move(found), {}, {}};
    HostLookup r = viaDns(host);
    if (!r.addresses.empty()) return r;
    // mDNS, systemd's synthesised names and the like: only getaddrinfo knows them.
    HostLookup other = viaGetaddrinfo(host);
    if (other.addresses.empty()) other.error = r.error + "; " + other.error;
    return other;
#endif
}

// Threads that run lookups; they outlive the resolver when a lookup is slow
// and only deliver while it is still there.
struct HostResolver::Workers {
    struct Job {
        std::string host;
        std::function<void(HostLookup)> deliver;
    };
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopped = false;
    HostLookupFn lookup;

    static void run(std::shared_ptr<Workers> self) {
        std::unique_lock lock(self->mutex);
        for (;;) {
            ++self->idle;
            bool woken = self->wake.wait_for(lock, kWorkerIdle, [&] { return self->stopped || !self->jobs.empty(); });
            --self->idle;
            if (!woken || self->stopped) break;
            Job job = std::move(self->jobs.front());
            self->jobs.pop_front();
            lock.unlock();
            HostLookup r = self->lookup(job.host);
            lock.lock();
            if (self->stopped) break;
            job.deliver(std::move(r));  // under the lock: the resolver cannot go away meanwhile
        }
        --self->threads;
    }

    void submit(Job job, const std::shared_ptr<Workers>& self) {
        std::lock_guard lock(mutex);
        jobs.push_back(std::move(job));
        if (idle < jobs.size() && threads < kMaxWorkers) {
            ++threads;
            std::thread(run, self).detach();
        }
        wake.notify_one();
    }
};

// The I/O thread's side: answers kept, lookups under way.
struct HostResolver::State {
    struct Pending {
        explicit Pending(const asio::any_io_executor& ex) : done(ex, Clock::time_point::max()) {}
        asio::steady_timer done;  // cancelled when the answer is in
        std::optional<HostLookup> answer;
    };
    struct Kept {
        std::vector<asio::ip::address> addresses;
        Clock::time_point expires;
    };
    explicit State(asio::any_io_executor e) : ex(std::move(e)) {}

    void finish(const std::string& host, HostLookup r) {
        auto it = pending.find(host);
        if (it == pending.end()) return;
        auto p = std::move(it->second);
        pending.erase(it);
        if (r.ttl.count() > 0 && !r.addresses.empty()) {
            if (cache.size() >= kMaxCached) cache.clear();
            cache[host] = {r.addresses, Clock::now() + std::min(r.ttl, kMaxTTL)};
        }
        p->answer = std::move(r);
        p->done.cancel();
    }

    asio::any_io_executor ex;
    std::map<std::string, Kept> cache;
    std::map<std::string, std::shared_ptr<Pending>> pending;
};

HostResolver::HostResolver(asio::any_io_executor ex, HostLookupFn lookup)
    : state_(std::make_shared<State>(std::move(ex))), workers_(std::make_shared<Workers>()) {
    workers_->lookup = std::move(lookup);
}

HostResolver::~HostResolver() {
    std::lock_guard lock(workers_->mutex);
    workers_->stopped = true;
    workers_->jobs.clear();
    workers_->wake.notify_all();
}

asio::awaitable<std::vector<asio::ip::address>> HostResolver::resolve(const std::string& host) {
    auto state = state_;
    if (auto it = state->cache.find(host); it != state->cache.end()) {
        if (it->second.expires > Clock::now()) co_return it->second.addresses;
        state->cache.erase(it);
    }
    auto& slot = state->pending[host];
    if (!slot) {
        slot = std::make_shared<State::Pending>(state->ex);
        std::weak_ptr<State> weak = state;
        workers_->submit({host,
                          [weak, host, ex = state->ex](HostLookup r) {
                              asio::post(ex, [weak, host, r = std::move(r)]() mutable {
                                  if (auto s = weak.lock()) s->finish(host, std::move(r));
                              });
                          }},
                         workers_);
    }
    auto pending = slot;
    co_await pending->done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (!pending->answer) throw asio::system_error(asio::error::operation_aborted, "lookup " + host);
    if (pending->answer->addresses.empty())
        throw asio::system_error(asio::error::host_not_found, "lookup " + host + ": " + pending->answer->error);
    co_return pending->answer->addresses;
}

}  // namespace core
