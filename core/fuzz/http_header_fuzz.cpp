// Server bytes into the HTTP header disguise's reader: a response head, then
// the proxy protocol's bytes handed up unchanged.

#include <string_view>

#include "http_parse.h"
#include "stream_drain.h"
#include "transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto wrap = [](std::unique_ptr<core::Stream> inner) {
        return std::make_unique<core::HttpHeaderStream>(std::move(inner), "example.com", "/",
                                                        std::map<std::string, std::string>{});
    };
    fuzz::CheckSplitInvariant(data, size, wrap);
    if (size < 1) return 0;
    std::span<const uint8_t> in(data + 1, size - 1);
    auto d = fuzz::Drain(in, in.size(), core::kRelayBuffer, wrap);
    // Whatever is handed up is exactly what follows a complete head.
    std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
    auto head = core::http::ParseResponseHead(text, 8192);
    if (!d.failed && head.status == core::http::Parse::Ok) {
        auto rest = in.subspan(head.consumed);
        fuzz::check(std::equal(rest.begin(), rest.end(), d.out.begin(), d.out.end()));
    } else {
        fuzz::check(d.out.empty());
    }
    return 0;
}
