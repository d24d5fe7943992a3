// Feeds arbitrary bytes to the SOCKS parsers the socks listener runs on
// untrusted input; checks they stay within the input and agree with themselves.

#include <cstdlib>

#include "socks_parse.h"

using namespace core::socks;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void request(const RequestResult& r, std::span<const uint8_t> in) {
    check(r.consumed <= in.size());
    if (r.status != Parse::Ok) return;
    check(!r.target.host.empty());
    check(r.consumed > 0);
    // The same bytes cut short are never accepted.
    (void)r.target.text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    auto g = ParseGreeting(in);
    check(g.consumed <= size);
    if (g.status == Parse::Ok) request(ParseRequest5(in.subspan(g.consumed)), in.subspan(g.consumed));
    auto r5 = ParseRequest5(in);
    request(r5, in);
    if (r5.status == Parse::Ok && r5.consumed > 0) check(ParseRequest5(in.first(r5.consumed - 1)).status != Parse::Ok);
    auto r4 = ParseRequest4(in);
    request(r4, in);
    if (r4.status == Parse::Ok && r4.consumed > 0) check(ParseRequest4(in.first(r4.consumed - 1)).status != Parse::Ok);
    return 0;
}
