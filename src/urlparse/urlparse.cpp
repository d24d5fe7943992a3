#include "urlparse/urlparse.h"

#include "urlparse/readers.h"
#include "urlparse/urlsplit.h"

namespace urlparse {

utils::Result<Link> ParseLink(std::string_view text) {
    auto u = splitURL(text);
    if (!u) return utils::fail(u.error());
    if (u->scheme == "vless") {
        auto v = parseVless(*u);
        if (!v) return utils::fail(v.error());
        return Link{std::move(*v)};
    }
    if (u->scheme == "vmess") {
        auto v = parseVMess(text);
        if (!v) return utils::fail(v.error());
        return Link{std::move(*v)};
    }
    return utils::fail("unsupported scheme: " + u->scheme);
}

}  // namespace urlparse
