#pragma once
// Small text helpers shared by every package (g++ 12 has no std::format).

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

// printf-style formatting into a std::string. mingw's C++ runtime formats the
// C99 way (%zu, %lld), which "printf" there would flag as Microsoft's.
#ifdef __MINGW32__
#define TUNVORA_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define TUNVORA_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif
std::string sprintf(const char* fmt, ...) TUNVORA_PRINTF(1, 2);
std::string vsprintf(const char* fmt, va_list ap);

std::string toLower(std::string_view s);
std::string trimSpace(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool containsFold(std::string_view haystack, std::string_view needle);  // case-insensitive ASCII
bool equalFold(std::string_view a, std::string_view b);                  // equal ignoring ASCII case
std::string base64Encode(std::string_view bytes);                        // standard alphabet, padded
std::string errnoText(int err);  // strerror, thread-safe

// Length of the well-formed multi-byte UTF-8 sequence at s[i], its code point
// stored in *cp; 0 for an ASCII byte and for anything ill-formed (stray or
// cut sequences, overlong forms, surrogates, values above U+10FFFF).
size_t utf8SeqLen(std::string_view s, size_t i, char32_t* cp = nullptr);

// s with every byte that is not part of well-formed UTF-8 replaced by U+FFFD;
// *replaced (when given) counts them.
std::string repairUtf8(std::string_view s, size_t* replaced = nullptr);

// Double-quoted, with escapes for quotes, backslashes and bytes that are not
// printable text (well-formed UTF-8 stays as it is), so a message or log
// line never carries raw control bytes. Input longer than limit bytes is cut
// to its first limit bytes (never inside a character) and the whole length
// follows: "abc..." (10485760 bytes); a message quoting a hostile input stays short.
inline constexpr size_t kQuoteLimit = 200;
std::string quote(std::string_view s, size_t limit = kQuoteLimit);
// The same escapes and cut without the quotes, for remote text that follows a
// prefix in an error ("http 500: <excerpt>"): one line, never longer than limit
// plus the length note.
std::string excerpt(std::string_view s, size_t limit = kQuoteLimit);

}  // namespace utils
