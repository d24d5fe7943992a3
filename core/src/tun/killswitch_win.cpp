#include "tun/killswitch.h"

namespace core::tun {

// The Windows TUN mode does not run here; neither does its block.
std::string KillSwitchRuleset(const std::string&, const std::vector<TunInbound::Server>&) { return {}; }
std::expected<void, std::string> InstallKillSwitch(const std::string&, const std::vector<TunInbound::Server>&) {
    return std::unexpected("kill switch: not available on this system");
}
std::expected<void, std::string> SealKillSwitch() { return {}; }
std::vector<std::string> sealKillSwitchCommand() { return {}; }
std::expected<void, std::string> RemoveKillSwitch() { return {}; }
bool KillSwitchPresent() { return false; }
void KeepKillSwitchOnExit(bool) {}
bool KeepKillSwitchOnExit() { return false; }

}  // namespace core::tun
