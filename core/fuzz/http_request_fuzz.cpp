// Arbitrary bytes into the HTTP head parsers. Beyond not crashing: whatever
// the proxy would forward upstream must itself parse, to the same target.

#include <cstdlib>
#include <string_view>

#include "http_parse.h"

using namespace core::http;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto resp = ParseResponseHead(in);
    check(resp.consumed <= size);

    auto r = ParseRequestHead(in);
    check(r.consumed <= size);
    if (r.status != Parse::Ok) return 0;
    if (auto body = RequestBody(r.value); body && body->kind == Body::Chunked) {
        // Whatever follows the head, fed in two uneven parts.
        std::string_view rest = in.substr(r.consumed);
        ChunkedScanner a;
        std::size_t cut = rest.size() / 3;
        std::size_t used = a.feed(rest.substr(0, cut));
        if (!a.done() && !a.failed()) used += a.feed(rest.substr(cut));
        check(used <= rest.size());
        ChunkedScanner b;  // the same answer when fed at once
        std::size_t once = b.feed(rest);
        check(b.done() == a.done());
        if (a.done()) check(once == used);
    }
    auto pt = ProxyTargetOf(r.value);
    if (!pt || EqualsNoCase(r.value.method, "CONNECT")) return 0;
    std::string fwd = ForwardHead(r.value, *pt);
    // A Host line may be added to a head already at the header limit.
    auto again = ParseRequestHead(fwd, fwd.size() + 1, kMaxHeaders + 1);
    check(again.status == Parse::Ok);
    check(again.consumed == fwd.size());
    check(again.value.target == pt->path);
    check(Find(again.value.headers, "host") != nullptr);
    check(Find(again.value.headers, "proxy-connection") == nullptr);
    const Header* conn = Find(again.value.headers, "connection");
    check(conn == nullptr || conn->value == "close");
    return 0;
}
