#pragma once
// The kill switch. Linux: an nftables table of our own whose output and
// forward hooks drop everything except loopback, the TUN device and the
// core's own (marked) connections to its servers. It lives in the kernel, not
// in the core, so it outlasts a core or client that is killed; a reboot
// clears it. Windows: persistent filters of the filtering platform
// (tun/filters.h), installed with the adapter; they outlast a reboot too.

#include <expected>
#include <string>
#include <vector>

#include "tun/options.h"

namespace core::tun {

inline constexpr const char* kKillSwitchTable = "tunvora_kill_switch";

#ifndef _WIN32

// The ruleset that installs (or replaces) the table, as `nft -f` reads it.
// Servers given as addresses are allowed by address and port; a name lets
// the core's marked traffic to that port and to DNS through, as the name must
// be resolved again when the core reconnects.
std::string KillSwitchRuleset(const std::string& device, const std::vector<TunInbound::Server>& servers);

std::expected<void, std::string> InstallKillSwitch(const std::string& device,
                                                   const std::vector<TunInbound::Server>& servers);
// Closes the way to the servers and leaves the rest: the block of a core
// that is gone. The command is for a helper that may only exec after a fork.
std::expected<void, std::string> SealKillSwitch();
std::vector<std::string> sealKillSwitchCommand();
#endif
// Deletes the block (Windows: our provider, sublayer and filters, nothing
// else); nothing to do when it is absent.
std::expected<void, std::string> RemoveKillSwitch();
bool KillSwitchPresent();

// Whether an ending core takes its block down: yes unless the client went
// away without saying goodbye (it was killed), in which case the block stays
// until the user lifts it.
void KeepKillSwitchOnExit(bool keep);
bool KeepKillSwitchOnExit();

}  // namespace core::tun
