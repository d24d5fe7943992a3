#include "utils/strings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace utils {

std::string vsprintf(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

std::string sprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vsprintf(fmt, ap);
    va_end(ap);
    return s;
}

std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trimSpace(std::string_view s) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) ++b;
    while (e > b && isSpace(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

bool containsFold(std::string_view haystack, std::string_view needle) {
    return toLower(haystack).find(toLower(needle)) != std::string::npos;
}

bool equalFold(std::string_view a, std::string_view b) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string base64Encode(std::string_view in) {
    static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    for (size_t i = 0; i < in.size(); i += 3) {
        size_t n = std::min<size_t>(3, in.size() - i);
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (n > 1) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (n > 2) v |= static_cast<unsigned char>(in[i + 2]);
        out += kTable[v >> 18];
        out += kTable[(v >> 12) & 63];
        out += n > 1 ? kTable[(v >> 6) & 63] : '=';
        out += n > 2 ? kTable[v & 63] : '=';
    }
    return out;
}

size_t utf8SeqLen(std::string_view s, size_t i, char32_t* cp) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    char32_t v, min;
    if (c >= 0xc2 && c <= 0xdf) n = 2, v = c & 0x1f, min = 0x80;
    else if (c >= 0xe0 && c <= 0xef) n = 3, v = c & 0x0f, min = 0x800;
    else if (c >= 0xf0 && c <= 0xf4) n = 4, v = c & 0x07, min = 0x10000;
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xc0) != 0x80) return 0;
        v = (v << 6) | (d & 0x3f);
    }
    if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
    if (cp) *cp = v;
    return n;
}

std::string errnoText(int err) {
    char buf[256];
#if defined(_WIN32)
    strerror_s(buf, sizeof buf, err);
    return buf;
#else
    // GNU strerror_r may return a static string instead of filling buf.
    auto r = strerror_r(err, buf, sizeof buf);
    if constexpr (std::is_same_v<decltype(r), char*>) return r;
    else return buf;
#endif
}

namespace {

std::string escapeCut(std::string_view whole, size_t limit, bool quoted) {
    std::string_view s = whole;
    if (s.size() > limit) {
        size_t cut = 0;
        for (size_t n; cut < limit; cut += n) {
            n = std::max<size_t>(1, utf8SeqLen(s, cut));
            if (cut + n > limit) break;
        }
        s = s.substr(0, cut);
    }
    std::string out = quoted ? "\"" : "";
    for (size_t i = 0; i < s.size();) {
        if (size_t n = utf8SeqLen(s, i)) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        auto c = static_cast<unsigned char>(s[i++]);
        switch (c) {
        case '"': out += quoted ? "\\\"" : "\""; break;
        case '\\': out += quoted ? "\\\\" : "\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7f) out += sprintf("\\x%02x", c);
            else out += static_cast<char>(c);
        }
    }
    if (s.size() < whole.size()) out += std::string("...") + (quoted ? "\"" : "") + " (" + std::to_string(whole.size()) + " bytes)";
    else if (quoted) out += '"';
    return out;
}

}  // namespace

std::string quote(std::string_view whole, size_t limit) { return escapeCut(whole, limit, true); }

std::string repairUtf8(std::string_view s, size_t* replaced) {
    std::string out;
    out.reserve(s.size());
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        if (size_t len = utf8SeqLen(s, i)) {
            out.append(s.substr(i, len));
            i += len;
        } else if (static_cast<unsigned char>(s[i]) < 0x80) {
            out += s[i++];
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
            ++n;
        }
    }
    if (replaced) *replaced = n;
    return out;
}

std::string excerpt(std::string_view whole, size_t limit) { return escapeCut(whole, limit, false); }

}  // namespace utils
