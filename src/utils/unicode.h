#pragma once
// White space and letter case by the Unicode rules (not ASCII only), for UTF-8
// text. Bytes that are not well-formed UTF-8 are kept as they are.

#include <string>
#include <string_view>

namespace utils {

// Without leading and trailing Unicode white space (a no-break space too).
std::string trimSpaceUnicode(std::string_view s);

// Lower case by the Unicode case mapping ("Äpp" → "äpp").
std::string toLowerUnicode(std::string_view s);

}  // namespace utils
