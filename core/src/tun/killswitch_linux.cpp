#include "tun/killswitch.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <asio/ip/address.hpp>

#include "tun/device.h"

extern char** environ;

namespace core::tun {
namespace {

std::atomic<bool> keepOnExit{false};

std::string nftTool() {
    for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return "nft";
}

// Runs nft with args, feeding it input on standard input; its output on failure.
std::expected<std::string, std::string> runNft(const std::vector<std::string>& args, const std::string& input = {}) {
    static const std::string tool = nftTool();
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    }
    std::vector<char*> argv{const_cast<char*>(tool.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::execve(tool.c_str(), argv.data(), environ);
        ::execvp("nft", argv.data());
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
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected("nft: " + (WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "not found" : text));
    return text;
}

// Interface names go into the ruleset quoted: only what a name may hold.
bool plainName(const std::string& s) {
    if (s.empty() || s.size() > 15) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
    return true;
}

}  // namespace

std::string KillSwitchRuleset(const std::string& device, const std::vector<TunInbound::Server>& servers) {
    char mark[16];
    std::snprintf(mark, sizeof mark, "0x%x", kBypassMark);
    std::string t = std::string("table inet ") + kKillSwitchTable;
    // Declared first so that the delete below never fails; then the table
    // is made again in one transaction.
    std::string s = t + " {}\ndelete " + t + "\n" + t + " {\n";
    // The way to the servers is a chain of its own, emptied when the core is
    // gone (SealKillSwitch): its last sockets then send nothing either.
    s += "  chain servers {\n";
    bool named = false;
    for (const auto& srv : servers) {
        asio::error_code ec;
        auto a = asio::ip::make_address(srv.host, ec);
        std::string port = std::to_string(srv.port);
        std::string to = ec ? std::string() : std::string(a.is_v4() ? "ip" : "ip6") + " daddr " + a.to_string() + " ";
        named = named || bool(ec);
        for (const char* proto : {"tcp", "udp"})
            s += "    meta mark " + std::string(mark) + " " + to + proto + " dport " + port + " accept\n";
    }
    if (named) s += "    meta mark " + std::string(mark) + " meta l4proto { tcp, udp } th dport 53 accept\n";
    s += "  }\n";
    s += "  chain output {\n    type filter hook output priority 0; policy drop;\n";
    s += "    oif \"lo\" accept\n";
    s += "    oifname \"" + device + "\" accept\n";
    // The uplink keeps its neighbours and its lease while everything else waits.
    s += "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
    s += "    udp sport 68 udp dport 67 accept\n";
    s += "    udp sport 546 udp dport 547 accept\n";
    s += "    jump servers\n  }\n";
    // Nor through this machine (containers, shared connections).
    s += "  chain forward {\n    type filter hook forward priority 0; policy drop;\n";
    s += "    oifname \"" + device + "\" accept\n    iifname \"" + device + "\" accept\n  }\n}\n";
    return s;
}

std::expected<void, std::string> InstallKillSwitch(const std::string& device,
                                                   const std::vector<TunInbound::Server>& servers) {
    if (!plainName(device)) return std::unexpected("kill switch: unusable device name " + device);
    if (auto r = runNft({"-f", "-"}, KillSwitchRuleset(device, servers)); !r)
        return std::unexpected("kill switch: " + r.error());
    return {};
}

std::vector<std::string> sealKillSwitchCommand() {
    return {nftTool(), "flush", "chain", "inet", kKillSwitchTable, "servers"};
}

std::expected<void, std::string> SealKillSwitch() {
    auto cmd = sealKillSwitchCommand();
    if (auto r = runNft({cmd.begin() + 1, cmd.end()}); !r) return std::unexpected("kill switch: " + r.error());
    return {};
}

std::expected<void, std::string> RemoveKillSwitch() {
    std::string t = std::string("table inet ") + kKillSwitchTable;
    if (auto r = runNft({"-f", "-"}, t + " {}\ndelete " + t + "\n"); !r) return std::unexpected("kill switch: " + r.error());
    return {};
}

bool KillSwitchPresent() { return bool(runNft({"list", "table", "inet", kKillSwitchTable})); }

void KeepKillSwitchOnExit(bool keep) { keepOnExit = keep; }
bool KeepKillSwitchOnExit() { return keepOnExit; }

}  // namespace core::tun
