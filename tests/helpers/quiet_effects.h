#pragma once
// Engine effects that leave the desktop alone: no system proxy, no toasts.

#include "engine/manager.h"

namespace testutil {

inline engine::Effects QuietEffects() {
    engine::Effects e;
    e.setSystemProxy = [](const utils::Context&, const std::string&) { return utils::Status{}; };
    e.resetSystemProxy = [](const utils::Context&) { return utils::Status{}; };
    e.connectedToast = [](const std::string&) {};
    e.disconnectedToast = [](const std::string&) {};
    return e;
}

}  // namespace testutil
