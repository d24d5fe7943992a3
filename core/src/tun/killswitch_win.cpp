#include "tun/killswitch.h"

namespace core::tun {

// The Windows block (the filtering platform) is still to come: a TUN start
// that asks for it fails and says so, rather than running unguarded.
std::string KillSwitchRuleset(const std::string&, const std::vector<TunInbound::Server>&) { return {}; }
std::expected<void, std::string> InstallKillSwitch(const std::string&, const std::vector<TunInbound::Server>&) {
    return std::unexpected("the kill switch is not available on Windows yet: turn it off to connect in a TUN mode");
}
std::expected<void, std::string> SealKillSwitch() { return {}; }
std::vector<std::string> sealKillSwitchCommand() { return {}; }
std::expected<void, std::string> RemoveKillSwitch() { return {}; }
bool KillSwitchPresent() { return false; }
void KeepKillSwitchOnExit(bool) {}
bool KeepKillSwitchOnExit() { return false; }

}  // namespace core::tun
