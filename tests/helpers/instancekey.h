#pragma once
// A single-instance key of its own for a test, so that it never meets a
// running client or another test.

#include <stdexcept>
#include <string>

#include "single/instance.h"
#include "testutil.h"
#include "utils/ports.h"

namespace testutil {

// 32 random characters whose derived port is free right now.
inline std::string FreeInstanceKey() {
    for (int i = 0; i < 100; ++i) {
        auto key = utils::RandomHex16();
        if (key && PortIsFree(single::portNumberFor(*key))) return *key;
    }
    throw std::runtime_error("no free instance port");
}

}  // namespace testutil
