#include "process.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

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

// One exact sock_diag lookup; src is the socket's local side.
uint64_t query(int family, uint8_t proto, const asio::ip::address& src, uint16_t sport, const asio::ip::address& dst,
               uint16_t dport) {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return 0;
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
    uint64_t inode = 0;
    if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof msg) {
        alignas(nlmsghdr) char buf[8192];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        auto* h = reinterpret_cast<nlmsghdr*>(buf);
        if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
            inode = m->idiag_inode;
        }
    }
    ::close(fd);
    return inode;
}

bool endsWithExe(std::string_view s) {
    if (s.size() < 4) return false;
    std::string_view t = s.substr(s.size() - 4);
    return t[0] == '.' && (t[1] | 0x20) == 'e' && (t[2] | 0x20) == 'x' && (t[3] | 0x20) == 'e';
}

std::string_view stripExe(std::string_view s) { return endsWithExe(s) ? s.substr(0, s.size() - 4) : s; }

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

std::optional<ProcessInfo> FindInodeOwner(uint64_t inode) {
    if (inode == 0) return std::nullopt;
    std::string want = "socket:[" + std::to_string(inode) + "]";
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    std::optional<ProcessInfo> found;
    char link[256];
    while (!found) {
        dirent* e = ::readdir(proc);
        if (!e) break;
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (!fds) continue;
        while (dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            std::string p = fdDir + "/" + f->d_name;
            ssize_t n = ::readlink(p.c_str(), link, sizeof link - 1);
            if (n <= 0 || static_cast<std::size_t>(n) != want.size() || want.compare(0, want.size(), link, n) != 0)
                continue;
            ProcessInfo info;
            info.pid = std::atoi(e->d_name);
            char exe[4096];
            std::string exeLink = std::string("/proc/") + e->d_name + "/exe";
            ssize_t m = ::readlink(exeLink.c_str(), exe, sizeof exe - 1);
            if (m > 0) info.path.assign(exe, static_cast<std::size_t>(m));
            static constexpr std::string_view kDeleted = " (deleted)";
            if (info.path.ends_with(kDeleted)) info.path.resize(info.path.size() - kDeleted.size());
            found = std::move(info);
            break;
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return found;
}

std::optional<ProcessInfo> FindSocketOwner(uint8_t proto, const asio::ip::address& local, uint16_t localPort,
                                           const asio::ip::address& remote, uint16_t remotePort) {
    return FindInodeOwner(FindSocketInode(proto, local, localPort, remote, remotePort));
}

bool ProcessNameMatches(std::string_view rule, std::string_view path) {
    auto slash = path.find_last_of('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (base.empty() || rule.empty()) return false;
    return rule == base || stripExe(rule) == stripExe(base);
}

}  // namespace core::tun
