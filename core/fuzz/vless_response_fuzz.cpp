// Server bytes into the VLESS response reader: the header (version, addons)
// is stripped and the rest handed up unchanged.

#include "stream_drain.h"
#include "vless.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto wrap = [](std::unique_ptr<core::Stream> inner) { return core::NewVlessResponseStream(std::move(inner)); };
    fuzz::CheckSplitInvariant(data, size, wrap);
    if (size < 1) return 0;
    std::span<const uint8_t> in(data + 1, size - 1);
    auto d = fuzz::Drain(in, in.size(), core::kRelayBuffer, wrap);
    bool valid = in.empty() || in[0] == 0;
    fuzz::check(d.failed == !valid);
    if (valid && in.size() >= 2 && in.size() >= 2u + in[1]) {
        auto rest = in.subspan(2u + in[1]);
        fuzz::check(std::equal(rest.begin(), rest.end(), d.out.begin(), d.out.end()));
    } else if (valid) {
        fuzz::check(d.out.empty());
    }
    return 0;
}
