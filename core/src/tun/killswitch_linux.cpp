#include "tun/killswitch.h"

#include <unistd.h>

#include <atomic>

#include <asio/ip/address.hpp>

#include "tun/device.h"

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
    auto r = RunTool(tool, args, input);
    if (!r) return std::unexpected(r.error());
    if (r->status != 0) return std::unexpected("nft: " + (r->status == 127 ? std::string("not found") : r->output));
    return r->output;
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
