#pragma once
// The one way the program reads a JSON text it is given.

#include <nlohmann/json.hpp>

#include <string_view>

#include "utils/error.h"

namespace utils {

// Parses a whole JSON text, key order kept. Strict where the library is not:
// its reader takes a NUL byte for the end of the input, so "{}\0junk" would
// pass; a raw NUL is never valid JSON and is refused here. The error is the
// library's own text ("[json.exception.parse_error.101] parse error at ...").
Result<nlohmann::ordered_json> ParseJson(std::string_view text);

}  // namespace utils
