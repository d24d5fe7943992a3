#pragma once
// A small URL splitter after the usual generic-URL rules (scheme ":" ["//"
// authority] path ["?" query] ["#" fragment]). It only splits and validates;
// share-link meaning is added by the readers on top of it.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/error.h"

namespace urlparse {

struct URL {
    std::string scheme;  // lower-cased, may be empty
    std::string opaque;  // "scheme:rest" without "//" or "/": everything before "?"
    bool hasUser = false;
    std::string user;  // percent-decoded
    bool hasPassword = false;
    std::string password;  // percent-decoded
    std::string host;      // percent-decoded, square brackets of an IPv6 literal removed
    std::optional<std::string> port;  // digits only; set (maybe empty) when a ':' followed the host
    std::string path;                 // percent-decoded
    std::string rawQuery;             // as written, without "?"
    std::string fragment;             // percent-decoded, without "#"
};

// Splits `raw`. Errors read `parse "<raw>": <reason>`.
utils::Result<URL> splitURL(std::string_view raw);

// Decodes one form value: %XX escapes and '+' as a blank. nullopt on a bad escape.
std::optional<std::string> queryUnescape(std::string_view s);

// key=value pairs separated by '&', both sides form-decoded; the first value of
// each key is kept. Pairs that do not decode, and empty keys, are skipped.
std::unordered_map<std::string, std::string> parseQuery(std::string_view rawQuery);

}  // namespace urlparse
