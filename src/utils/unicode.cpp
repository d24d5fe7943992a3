#include "utils/unicode.h"

#include <QChar>
#include <QString>

#include "utils/strings.h"

namespace utils {
namespace {

// The code point at s[i] and its length; an ill-formed byte counts alone and is no letter or space.
size_t codePointAt(std::string_view s, size_t i, char32_t& cp) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if (size_t n = utf8SeqLen(s, i, &cp)) return n;
    cp = 0xFFFD;
    return 0;
}

bool isSpaceAt(std::string_view s, size_t i, size_t& len) {
    char32_t cp;
    len = codePointAt(s, i, cp);
    if (len == 0) {
        len = 1;
        return false;
    }
    return QChar::isSpace(cp);
}

}  // namespace

std::string trimSpaceUnicode(std::string_view s) {
    size_t b = 0, len = 0;
    while (b < s.size() && isSpaceAt(s, b, len)) b += len;
    size_t e = s.size();
    while (e > b) {
        // Step back to the start of the last sequence: at most three continuation bytes.
        size_t start = e - 1;
        while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!isSpaceAt(s, start, len) || start + len != e) break;
        e = start;
    }
    return std::string(s.substr(b, e - b));
}

std::string toLowerUnicode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Well-formed runs go through QString; ill-formed bytes are copied so that
    // two different ones never fold to the same replacement character.
    size_t run = 0;
    auto flush = [&](size_t end) {
        if (end > run) out += QString::fromUtf8(s.data() + run, qsizetype(end - run)).toLower().toStdString();
    };
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        if (size_t n = codePointAt(s, i, cp)) {
            i += n;
            continue;
        }
        flush(i);
        out += s[i];
        run = ++i;
    }
    flush(s.size());
    return out;
}

}  // namespace utils
