// Socket owners on Windows: the owner-PID tables of the IP Helper API give
// the process behind a local address and port, QueryFullProcessImageNameW
// its executable. Tables are read on a worker thread of the finder's own.

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include "tun/process.h"

#include <cstring>
#include <unordered_map>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace core::tun {

namespace {

std::string utf8(const wchar_t* w, std::size_t n) {
    if (n == 0) return {};
    int len = ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(len), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    return out;
}

// One of the owner-PID tables, grown until it fits.
template <typename Fetch>
std::vector<uint8_t> table(Fetch fetch) {
    std::vector<uint8_t> buf(16384);
    for (int tries = 0; tries < 8; ++tries) {
        DWORD size = static_cast<DWORD>(buf.size());
        DWORD r = fetch(buf.data(), &size);
        if (r == NO_ERROR) return buf;
        if (r != ERROR_INSUFFICIENT_BUFFER) return {};
        buf.resize(size + size / 4 + 1024);
    }
    return {};
}

uint16_t portOf(DWORD p) { return ntohs(static_cast<u_short>(p & 0xffff)); }

bool sameV4(DWORD a, const asio::ip::address& ip) {
    if (!ip.is_v4()) return false;
    auto b = ip.to_v4().to_bytes();
    return std::memcmp(&a, b.data(), 4) == 0;
}

bool sameV6(const UCHAR* a, const asio::ip::address& ip) {
    if (ip.is_v6()) return std::memcmp(a, ip.to_v6().to_bytes().data(), 16) == 0;
    auto m = asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()).to_bytes();
    return std::memcmp(a, m.data(), 16) == 0;
}

bool anyV6(const UCHAR* a) {
    static const UCHAR zero[16] = {};
    return std::memcmp(a, zero, 16) == 0;
}

// The process id owning local:localPort (remote:remotePort for TCP); 0 when
// none. A UDP socket may be bound to any address, and IPv4 traffic may be
// carried by a dual-stack IPv6 socket.
DWORD ownerPid(uint8_t proto, const asio::ip::address& local, uint16_t localPort, const asio::ip::address& remote,
               uint16_t remotePort) {
    const bool tcp = proto == 6;
    if (local.is_v4()) {
        if (tcp) {
            auto buf = table([](void* b, DWORD* n) {
                return ::GetExtendedTcpTable(b, n, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
            });
            if (!buf.empty()) {
                auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
                for (DWORD i = 0; i < t->dwNumEntries; ++i) {
                    const auto& r = t->table[i];
                    if (portOf(r.dwLocalPort) == localPort && sameV4(r.dwLocalAddr, local) &&
                        portOf(r.dwRemotePort) == remotePort && sameV4(r.dwRemoteAddr, remote))
                        return r.dwOwningPid;
                }
            }
        } else {
            auto buf = table([](void* b, DWORD* n) {
                return ::GetExtendedUdpTable(b, n, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
            });
            if (!buf.empty()) {
                auto* t = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(buf.data());
                DWORD wildcard = 0;
                for (DWORD i = 0; i < t->dwNumEntries; ++i) {
                    const auto& r = t->table[i];
                    if (portOf(r.dwLocalPort) != localPort) continue;
                    if (sameV4(r.dwLocalAddr, local)) return r.dwOwningPid;
                    if (r.dwLocalAddr == 0) wildcard = r.dwOwningPid;
                }
                if (wildcard) return wildcard;
            }
        }
    }
    if (tcp) {
        auto buf = table([](void* b, DWORD* n) {
            return ::GetExtendedTcpTable(b, n, FALSE, AF_INET6, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        });
        if (buf.empty()) return 0;
        auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
        for (DWORD i = 0; i < t->dwNumEntries; ++i) {
            const auto& r = t->table[i];
            if (portOf(r.dwLocalPort) == localPort && sameV6(r.ucLocalAddr, local) &&
                portOf(r.dwRemotePort) == remotePort && sameV6(r.ucRemoteAddr, remote))
                return r.dwOwningPid;
        }
        return 0;
    }
    auto buf = table([](void* b, DWORD* n) {
        return ::GetExtendedUdpTable(b, n, FALSE, AF_INET6, UDP_TABLE_OWNER_PID, 0);
    });
    if (buf.empty()) return 0;
    auto* t = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(buf.data());
    DWORD wildcard = 0;
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& r = t->table[i];
        if (portOf(r.dwLocalPort) != localPort) continue;
        if (sameV6(r.ucLocalAddr, local)) return r.dwOwningPid;
        if (anyV6(r.ucLocalAddr)) wildcard = r.dwOwningPid;
    }
    return wildcard;
}

struct Image {
    std::string path;
    uint64_t created = 0;  // tells a recycled process id from the one we saw
};

std::optional<Image> image(DWORD pid) {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return std::nullopt;
    Image img;
    FILETIME created{}, exited{}, kernel{}, user{};
    if (::GetProcessTimes(h, &created, &exited, &kernel, &user))
        img.created = (uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    std::vector<wchar_t> buf(1024);
    DWORD n = static_cast<DWORD>(buf.size());
    bool ok = ::QueryFullProcessImageNameW(h, 0, buf.data(), &n);
    if (!ok && ::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        buf.resize(32768);
        n = static_cast<DWORD>(buf.size());
        ok = ::QueryFullProcessImageNameW(h, 0, buf.data(), &n);
    }
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    img.path = utf8(buf.data(), n);
    return img;
}

uint64_t createdAt(DWORD pid) {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return 0;
    FILETIME created{}, exited{}, kernel{}, user{};
    uint64_t t = 0;
    if (::GetProcessTimes(h, &created, &exited, &kernel, &user))
        t = (uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    ::CloseHandle(h);
    return t;
}

}  // namespace

std::optional<ProcessInfo> FindSocketOwner(uint8_t proto, const asio::ip::address& local, uint16_t localPort,
                                           const asio::ip::address& remote, uint16_t remotePort) {
    DWORD pid = ownerPid(proto, local, localPort, remote, remotePort);
    if (pid == 0) return std::nullopt;
    auto img = image(pid);
    if (!img) return std::nullopt;
    return ProcessInfo{static_cast<int>(pid), img->path};
}

// Windows has no socket inodes; the owner-PID tables stand in for them.
uint64_t FindSocketInode(uint8_t, const asio::ip::address&, uint16_t, const asio::ip::address&, uint16_t) { return 0; }
std::optional<ProcessInfo> FindInodeOwner(uint64_t) { return std::nullopt; }

// Only used to turn away other local users on the loopback listeners; a
// Windows machine's listeners serve its one interactive user.
std::optional<uint32_t> FindTcpPeerUid(const asio::ip::address&, uint16_t, const asio::ip::address&, uint16_t) {
    return std::nullopt;
}

struct ProcessFinder::State {
    // Executable paths by process id, checked against the creation time so
    // that a recycled id is looked up again; cleared wholesale when it grows.
    std::unordered_map<DWORD, Image> images;
    static constexpr std::size_t kMaxImages = 16384;

    std::optional<std::string> path(DWORD pid) {
        if (auto it = images.find(pid); it != images.end()) {
            if (it->second.created != 0 && it->second.created == createdAt(pid)) return it->second.path;
            images.erase(it);
        }
        auto img = image(pid);
        if (!img) return std::nullopt;
        if (images.size() >= kMaxImages) images.clear();
        images[pid] = *img;
        return img->path;
    }
};

ProcessFinder::ProcessFinder() : state_(std::make_unique<State>()) {}
ProcessFinder::~ProcessFinder() = default;  // the worker is joined before the state goes

std::optional<ProcessInfo> ProcessFinder::findNow(uint8_t proto, const asio::ip::address& local, uint16_t localPort,
                                                  const asio::ip::address& remote, uint16_t remotePort) {
    DWORD pid = ownerPid(proto, local, localPort, remote, remotePort);
    if (pid == 0) return std::nullopt;
    auto p = state_->path(pid);
    if (!p) return std::nullopt;
    return ProcessInfo{static_cast<int>(pid), *p};
}

}  // namespace core::tun
