#include "process.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>

#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace core::tun {

namespace {

void putAddress(__be32* out, const asio::ip::address& a) {
    std::memset(out, 0, 16);
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        std::memcpy(out, b.data(), 4);
    } else {
        auto b = a.to_v6().to_bytes();
        std::memcpy(out, b.data(), 16);
    }
}

asio::ip::address mapped(const asio::ip::address& a) {
    return a.is_v4() ? asio::ip::address(asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4())) : a;
}

struct Diag {
    uint64_t inode = 0;
    uint32_t uid = 0;
    bool found = false;
};

// One exact sock_diag lookup; src is the socket's local side.
Diag queryDiag(int family, uint8_t proto, const asio::ip::address& src, uint16_t sport, const asio::ip::address& dst,
               uint16_t dport) {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return {};
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = static_cast<uint8_t>(family);
    msg.req.sdiag_protocol = proto;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = htons(sport);
    msg.req.id.idiag_dport = htons(dport);
    putAddress(msg.req.id.idiag_src, src);
    putAddress(msg.req.id.idiag_dst, dst);
    msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    Diag out;
    if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof msg) {
        alignas(nlmsghdr) char buf[8192];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        auto* h = reinterpret_cast<nlmsghdr*>(buf);
        if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
            out = {m->idiag_inode, m->idiag_uid, true};
        }
    }
    ::close(fd);
    return out;
}

uint64_t query(int family, uint8_t proto, const asio::ip::address& src, uint16_t sport, const asio::ip::address& dst,
               uint16_t dport) {
    return queryDiag(family, proto, src, sport, dst, dport).inode;
}

// The socket inode a descriptor link names ("socket:[123]"); 0 for others.
uint64_t socketInode(const char* link, std::size_t n) {
    static constexpr std::string_view kPrefix = "socket:[";
    std::string_view s(link, n);
    if (!s.starts_with(kPrefix) || !s.ends_with(']')) return 0;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data() + kPrefix.size(), s.data() + s.size() - 1, v);
    return ec == std::errc() && p == s.data() + s.size() - 1 ? v : 0;
}

// Calls found(inode, fd) for every socket among pid's descriptors until it
// returns true; false when the process is gone or none did.
template <class F>
bool eachSocket(int pid, F&& found) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (!fds) return false;
    bool stopped = false;
    char link[64];
    while (dirent* f = ::readdir(fds)) {
        if (f->d_name[0] < '0' || f->d_name[0] > '9') continue;
        ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, link, sizeof link);
        if (n <= 0 || static_cast<std::size_t>(n) == sizeof link) continue;
        uint64_t inode = socketInode(link, static_cast<std::size_t>(n));
        if (inode && found(inode, std::atoi(f->d_name))) {
            stopped = true;
            break;
        }
    }
    ::closedir(fds);
    return stopped;
}

// Calls each(pid) for every process.
template <class F>
void eachProcess(F&& each) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        if (each(std::atoi(e->d_name))) break;
    }
    ::closedir(proc);
}

// Read each time: cheap, and right after an exec, which keeps the pid.
ProcessInfo describe(int pid) {
    ProcessInfo info;
    info.pid = pid;
    char exe[4096];
    std::string exeLink = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t m = ::readlink(exeLink.c_str(), exe, sizeof exe - 1);
    if (m > 0) info.path.assign(exe, static_cast<std::size_t>(m));
    static constexpr std::string_view kDeleted = " (deleted)";
    if (info.path.ends_with(kDeleted)) info.path.resize(info.path.size() - kDeleted.size());
    return info;
}

}  // namespace

uint64_t FindSocketInode(uint8_t proto, const asio::ip::address& local, uint16_t localPort,
                         const asio::ip::address& remote, uint16_t remotePort) {
    int family = local.is_v4() ? AF_INET : AF_INET6;
    uint64_t inode = query(family, proto, local, localPort, remote, remotePort);
    // The UDP lookup reads the pair from the packet's point of view.
    if (!inode && proto == IPPROTO_UDP) inode = query(family, proto, remote, remotePort, local, localPort);
    // IPv4 traffic of a dual-stack IPv6 socket.
    if (!inode && local.is_v4()) {
        inode = query(AF_INET6, proto, mapped(local), localPort, mapped(remote), remotePort);
        if (!inode && proto == IPPROTO_UDP)
            inode = query(AF_INET6, proto, mapped(remote), remotePort, mapped(local), localPort);
    }
    return inode;
}

std::optional<uint32_t> FindTcpPeerUid(const asio::ip::address& peer, uint16_t peerPort, const asio::ip::address& local,
                                       uint16_t localPort) {
    int family = peer.is_v4() ? AF_INET : AF_INET6;
    Diag d = queryDiag(family, IPPROTO_TCP, peer, peerPort, local, localPort);
    if (!d.found && peer.is_v4())
        d = queryDiag(AF_INET6, IPPROTO_TCP, mapped(peer), peerPort, mapped(local), localPort);
    if (!d.found) return std::nullopt;
    return d.uid;
}

std::optional<ProcessInfo> FindInodeOwner(uint64_t inode) {
    if (inode == 0) return std::nullopt;
    std::optional<ProcessInfo> found;
    eachProcess([&](int pid) {
        if (eachSocket(pid, [&](uint64_t i, int) { return i == inode; })) found = describe(pid);
        return found.has_value();
    });
    return found;
}

std::optional<ProcessInfo> FindSocketOwner(uint8_t proto, const asio::ip::address& local, uint16_t localPort,
                                           const asio::ip::address& remote, uint16_t remotePort) {
    return FindInodeOwner(FindSocketInode(proto, local, localPort, remote, remotePort));
}

struct ProcessFinder::State {
    struct Holder {
        int pid;
        int fd;
    };
    // Where each socket was seen; stale entries fail the check and are
    // dropped wholesale when the map grows too big.
    std::unordered_map<uint64_t, Holder> holders;
    std::deque<int> recent;  // owners of the latest lookups, newest first

    static constexpr std::size_t kMaxHolders = 16384;
    static constexpr std::size_t kRecent = 8;

    bool stillHolds(const Holder& h, uint64_t inode) const {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/fd/%d", h.pid, h.fd);
        char link[64];
        ssize_t n = ::readlink(path, link, sizeof link);
        return n > 0 && static_cast<std::size_t>(n) < sizeof link && socketInode(link, static_cast<std::size_t>(n)) == inode;
    }

    // Records pid's sockets; true when inode is among them.
    bool scan(int pid, uint64_t inode) {
        bool hit = false;
        eachSocket(pid, [&](uint64_t i, int fd) {
            holders[i] = Holder{pid, fd};
            hit = hit || i == inode;
            return false;
        });
        return hit;
    }

    void promote(int pid) {
        std::erase(recent, pid);
        recent.push_front(pid);
        if (recent.size() > kRecent) recent.pop_back();
    }

    std::optional<int> owner(uint64_t inode) {
        if (auto it = holders.find(inode); it != holders.end()) {
            if (stillHolds(it->second, inode)) return it->second.pid;
            holders.erase(it);
        }
        // A program that opened one connection tends to open the next.
        for (int pid : recent) {
            if (scan(pid, inode)) return pid;
        }
        // The others, up to the owner; the sockets passed on the way are
        // noted, so that a burst of new connections costs about one walk.
        if (holders.size() > kMaxHolders) holders.clear();
        std::optional<int> found;
        eachProcess([&](int pid) {
            if (std::find(recent.begin(), recent.end(), pid) == recent.end() && scan(pid, inode)) found = pid;
            return found.has_value();
        });
        return found;
    }
};

ProcessFinder::ProcessFinder() : state_(std::make_unique<State>()) {}
ProcessFinder::~ProcessFinder() = default;  // the worker is joined before the state goes

std::optional<ProcessInfo> ProcessFinder::findNow(uint8_t proto, const asio::ip::address& local, uint16_t localPort,
                                                  const asio::ip::address& remote, uint16_t remotePort) {
    uint64_t inode = FindSocketInode(proto, local, localPort, remote, remotePort);
    if (inode == 0) return std::nullopt;
    auto pid = state_->owner(inode);
    if (!pid) return std::nullopt;
    state_->promote(*pid);
    return describe(*pid);
}

}  // namespace core::tun
