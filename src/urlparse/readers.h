#pragma once
// The two link readers behind ParseLink, and the VMess payload decoder.

#include <string>
#include <string_view>

#include "urlparse/urlparse.h"
#include "urlparse/urlsplit.h"

namespace urlparse {

utils::Result<Vless> parseVless(const URL& u);

// `text` is the whole link as given; the payload is everything after "vmess://".
utils::Result<VMess> parseVMess(std::string_view text);

// Base64 in the four usual variants (standard/URL-safe, padded/unpadded),
// line breaks skipped, with one retry after completing missing padding.
// Fails with "invalid base64".
utils::Result<std::string> decodeVMessPayload(std::string_view payload);

}  // namespace urlparse
