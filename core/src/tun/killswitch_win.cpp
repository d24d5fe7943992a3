#include "tun/killswitch.h"

#include <atomic>

#include "tun/filters.h"

namespace core::tun {
namespace {

std::atomic<bool> keepOnExit{false};

}  // namespace

std::expected<void, std::string> RemoveKillSwitch() {
    auto engine = MakeFilterEngine();
    if (!engine) return std::unexpected("kill switch: no filtering engine on this system");
    if (auto r = engine->removeAll(); !r) return std::unexpected("kill switch: " + r.error());
    return {};
}

bool KillSwitchPresent() {
    auto engine = MakeFilterEngine();
    return engine && engine->present();
}

void KeepKillSwitchOnExit(bool keep) { keepOnExit = keep; }
bool KeepKillSwitchOnExit() { return keepOnExit; }

}  // namespace core::tun
