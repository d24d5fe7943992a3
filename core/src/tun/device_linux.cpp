#include "device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "log.h"
#include "tun/dns.h"
#include "tun/killswitch.h"

extern char** environ;

namespace core::tun {

namespace {

std::string ipTool() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return "ip";
}

std::string joined(const std::vector<std::string>& args) {
    std::string s = "ip";
    for (const auto& a : args) s += " " + a;
    return s;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

// Our rule exactly, so that other programs' rules of the same priority stay.
std::vector<std::string> ruleSelector() {
    return {"priority", std::to_string(kRulePriority), "not", "fwmark", hex(kBypassMark), "lookup",
            std::to_string(kRouteTable)};
}

std::vector<std::string> ruleCommand(const char* family, const char* verb) {
    std::vector<std::string> args = {family, "rule", verb};
    for (auto& a : ruleSelector()) args.push_back(a);
    return args;
}

}  // namespace

std::expected<ToolRun, std::string> RunTool(const std::string& path, const std::vector<std::string>& args,
                                            const std::string& input) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    }
    std::string name = path.substr(path.rfind('/') + 1);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::execve(path.c_str(), argv.data(), environ);
        ::execvp(name.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return std::unexpected(std::string("fork: ") + std::strerror(errno));
    }
    for (size_t off = 0; off < input.size();) {
        ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += size_t(n);
    }
    ::close(in[1]);
    ToolRun run;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.output.append(buf, size_t(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    run.output = trimmed(std::move(run.output));
    return run;
}

std::expected<std::string, std::string> RunIp(const std::vector<std::string>& args) {
    static const std::string tool = ipTool();
    auto r = RunTool(tool, args);
    if (!r) return std::unexpected(r.error());
    if (r->status != 0) return std::unexpected(joined(args) + ": " + r->output);
    return r->output;
}

void RemoveStaleRules() {
    for (const char* fam : {"-4", "-6"}) {
        for (int i = 0; i < 16; ++i) {
            if (!RunIp(ruleCommand(fam, "del"))) break;
        }
    }
}

std::string DefaultInterface(bool v6) {
    auto out = RunIp({v6 ? "-6" : "-4", "route", "show", "table", "main", "default"});
    if (!out) return {};
    auto pos = out->find(" dev ");
    if (pos == std::string::npos) return {};
    pos += 5;
    auto end = out->find_first_of(" \n", pos);
    return out->substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

std::expected<void, std::string> Device::configure(const TunInbound& cfg) {
    for (const auto& a : cfg.address) {
        auto n = ParseNetwork(a);
        if (!n) return std::unexpected(n.error());
        networks_.push_back(*n);
    }
    fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return std::unexpected(std::string("open /dev/net/tun: ") + std::strerror(errno));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd_, TUNSETIFF, &ifr) != 0)
        return std::unexpected("create tun " + name_ + ": " + std::strerror(errno));
    name_ = ifr.ifr_name;

    auto run = [](const std::vector<std::string>& args) -> std::expected<void, std::string> {
        if (auto r = RunIp(args); !r) return std::unexpected(r.error());
        return {};
    };
    if (auto r = run({"link", "set", "dev", name_, "mtu", std::to_string(cfg.mtu)}); !r) return r;
    for (auto it = networks_.begin(); it != networks_.end();) {
        std::string text = it->local.to_string() + "/" + std::to_string(it->prefix);
        std::vector<std::string> args = {it->local.is_v6() ? "-6" : "-4", "addr", "add", text, "dev", name_};
        if (it->local.is_v6()) args.push_back("nodad");
        auto r = run(args);
        if (!r && it->local.is_v6() && networks_.size() > 1) {
            // IPv6 switched off on this machine: carry on with IPv4 alone.
            CLOG(Warn, "inbound/tun: %s", r.error().c_str());
            it = networks_.erase(it);
            continue;
        }
        if (!r) return r;
        ++it;
    }
    if (auto r = run({"link", "set", "dev", name_, "up"}); !r) return r;
    if (!cfg.autoRoute) return {};

    defaultIf_ = DefaultInterface(false);
    if (defaultIf_.empty()) defaultIf_ = DefaultInterface(true);
    if (cfg.killSwitch) {
        // Before the rules: from the first routed packet on, nothing gets past it.
        if (auto r = InstallKillSwitch(name_, cfg.killSwitchServers); !r) return std::unexpected(r.error());
        killSwitch_ = true;
        CLOG(Info, "inbound/tun: kill switch on: only %s, loopback and the servers are reachable", name_.c_str());
    }
    RemoveStaleRules();
    std::string table = std::to_string(kRouteTable);
    for (const auto& n : networks_) {
        const char* fam = n.local.is_v6() ? "-6" : "-4";
        if (auto r = run({fam, "route", "replace", "default", "dev", name_, "table", table}); !r) return r;
        // Everything not marked as the core's own goes to our table.
        if (auto r = run(ruleCommand(fam, "add")); !r) return r;
        (n.local.is_v6() ? rules6_ : rules4_) = true;
    }
    startGuard();
    startWatch();
    return {};
}

// Puts back our rule and our table's default route for each family we set
// up, where another program (a network manager flushing `ip rule`) took them.
void Device::repair() {
    const std::string table = std::to_string(kRouteTable);
    for (const char* fam : {"-4", "-6"}) {
        if (!(fam[1] == '4' ? rules4_ : rules6_)) continue;
        const char* family = fam[1] == '4' ? "IPv4" : "IPv6";
        auto rules = RunIp({fam, "rule", "show", "priority", std::to_string(kRulePriority)});
        bool ours = rules && rules->find("fwmark " + hex(kBypassMark)) != std::string::npos &&
                    rules->find("lookup " + table) != std::string::npos;
        if (rules && !ours) {
            auto r = RunIp(ruleCommand(fam, "add"));
            if (r) CLOG(Warn, "inbound/tun: the %s policy rule was removed by another program; put back", family);
            else CLOG(Error, "inbound/tun: put back the %s policy rule: %s", family, r.error().c_str());
        }
        auto routes = RunIp({fam, "route", "show", "table", table});
        if (routes && routes->find("default") == std::string::npos) {
            auto r = RunIp({fam, "route", "replace", "default", "dev", name_, "table", table});
            if (r) CLOG(Warn, "inbound/tun: the %s route of table %s was removed by another program; put back", family,
                        table.c_str());
            else CLOG(Error, "inbound/tun: put back the %s route: %s", family, r.error().c_str());
        }
    }
}

// Listens for rule and route changes on netlink rather than polling: a
// change is looked at after a short quiet spell, so a flush of many entries
// is one repair.
void Device::startWatch() {
    int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (nl < 0) {
        CLOG(Warn, "inbound/tun: no netlink socket, removed rules stay removed: %s", std::strerror(errno));
        return;
    }
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | (1u << (RTNLGRP_IPV4_RULE - 1)) | (1u << (RTNLGRP_IPV6_RULE - 1)) |
                  RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    int fds[2];
    if (::bind(nl, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::pipe2(fds, O_CLOEXEC) != 0) {
        CLOG(Warn, "inbound/tun: cannot watch the routing, removed rules stay removed: %s", std::strerror(errno));
        ::close(nl);
        return;
    }
    watchWake_ = fds[1];
    watch_ = std::thread([this, nl, stop = fds[0]] {
        constexpr int kQuietMs = 50;
        // Once a second the time spent asleep is looked at: after a resume
        // the network manager has usually rebuilt the routing, so look again.
        constexpr int kSleepCheckMs = 1000;
        auto asleep = [] {
            timespec boot{}, mono{};
            ::clock_gettime(CLOCK_BOOTTIME, &boot);
            ::clock_gettime(CLOCK_MONOTONIC, &mono);
            return std::chrono::seconds(boot.tv_sec - mono.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec - mono.tv_nsec);
        };
        auto slept = asleep();
        char buf[16384];
        bool dirty = false;
        for (;;) {
            pollfd p[2] = {{nl, POLLIN, 0}, {stop, POLLIN, 0}};
            int n = ::poll(p, 2, dirty ? kQuietMs : kSleepCheckMs);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || p[1].revents) break;
            if (auto now = asleep(); now - slept > std::chrono::milliseconds(500)) {
                slept = now;
                CLOG(Info, "inbound/tun: the machine woke from sleep; checking the routing");
                dirty = true;
            }
            if (n == 0) {
                if (!dirty) continue;
                dirty = false;
                repair();
                continue;
            }
            // Anything on the bus may be ours going away: drain it and look once it is quiet.
            while (::recv(nl, buf, sizeof buf, 0) > 0) {
            }
            NoteNetworkChange();
            dirty = true;
        }
        ::close(nl);
        ::close(stop);
    });
}

void Device::stopWatch() {
    if (!watch_.joinable()) return;
    (void)!::write(watchWake_, "q", 1);
    watch_.join();
    ::close(watchWake_);
    watchWake_ = -1;
}

void Device::startGuard() {
    // Everything the helper needs is made before the fork: after it only
    // async-signal-safe calls run.
    static const std::string tool = ipTool();
    std::vector<std::vector<std::string>> cmds;
    for (const char* fam : {"-4", "-6"}) {
        if (!(fam[1] == '4' ? rules4_ : rules6_)) continue;
        auto c = ruleCommand(fam, "del");
        c.insert(c.begin(), tool);
        cmds.push_back(std::move(c));
    }
    // A core that is gone has no business with the servers: its block stays, shut.
    if (killSwitch_) cmds.push_back(sealKillSwitchCommand());
    std::vector<std::vector<char*>> argvs;
    for (auto& c : cmds) {
        std::vector<char*> a;
        for (auto& x : c) a.push_back(x.data());
        a.push_back(nullptr);
        argvs.push_back(std::move(a));
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        if (devnull >= 0) ::close(devnull);
        return;
    }
    if (pid == 0) {
        // Stay for the cleanup even when the whole group is told to stop or
        // killed: the client ends the core's process group with SIGKILL.
        ::setpgid(0, 0);
        ::signal(SIGTERM, SIG_IGN);
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGHUP, SIG_IGN);
        int in = fds[0];
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        ::dup2(in, 3);
        ::syscall(SYS_close_range, 4u, ~0u, 0u);  // the device's descriptor above all
        char c = 0;
        ssize_t n;
        while ((n = ::read(3, &c, 1)) < 0 && errno == EINTR) {
        }
        if (n == 1 && c == 'q') ::_exit(0);  // the owner cleaned up itself
        for (auto& a : argvs) {
            pid_t p = ::fork();
            if (p == 0) {
                ::execve(a[0], a.data(), environ);
                ::_exit(127);
            }
            int st;
            if (p > 0) ::waitpid(p, &st, 0);
        }
        ::_exit(0);
    }
    ::close(fds[0]);
    if (devnull >= 0) ::close(devnull);
    guardPipe_ = fds[1];
    guardPid_ = pid;
}

void Device::stopGuard() {
    if (guardPid_ < 0) return;
    (void)!::write(guardPipe_, "q", 1);
    ::close(guardPipe_);
    int st;
    while (::waitpid(guardPid_, &st, 0) < 0 && errno == EINTR) {
    }
    guardPipe_ = guardPid_ = -1;
}

int Device::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Device::teardown() {
    // First, or the watcher would put back what we take down.
    stopWatch();
    if (rules4_) (void)RunIp(ruleCommand("-4", "del"));
    if (rules6_) (void)RunIp(ruleCommand("-6", "del"));
    if (rules4_ || rules6_) {
        (void)RunIp({"-4", "route", "flush", "table", std::to_string(kRouteTable)});
        (void)RunIp({"-6", "route", "flush", "table", std::to_string(kRouteTable)});
    }
    rules4_ = rules6_ = false;
    stopGuard();
    if (killSwitch_ && KeepKillSwitchOnExit()) {
        CLOG(Warn, "inbound/tun: the client went away: the kill switch keeps traffic blocked");
        if (auto r = SealKillSwitch(); !r) CLOG(Error, "inbound/tun: %s", r.error().c_str());
    } else if (killSwitch_) {
        if (auto r = RemoveKillSwitch(); !r) CLOG(Error, "inbound/tun: %s", r.error().c_str());
    }
    killSwitch_ = false;
}

Device::~Device() {
    teardown();
    // Closing the last descriptor of a non-persistent device deletes it.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace core::tun
