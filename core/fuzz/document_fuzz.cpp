// Arbitrary bytes as the document: a Config or one short printable line,
// never an escaping exception.

#include <cstdlib>
#include <string_view>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto r = core::ParseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
    if (r) {
        if (r->inbounds.empty() && r->tun.empty()) std::abort();
        return 0;
    }
    const std::string& e = r.error();
    if (e.empty() || e.size() > 1024) std::abort();
    for (unsigned char c : e) {
        if (c < 0x20 || c == 0x7f) std::abort();
    }
    return 0;
}
