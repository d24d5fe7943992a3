#include "utils/json.h"

#include <algorithm>

namespace utils {

Result<nlohmann::ordered_json> ParseJson(std::string_view text) {
    using Json = nlohmann::ordered_json;
    Json j;
    try {
        j = Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
    // Parsing succeeded, so a NUL lies outside any string (inside one it is an
    // unescaped control character the library already refuses).
    if (size_t at = text.find('\0'); at != std::string_view::npos) {
        auto before = text.substr(0, at);
        size_t lineStart = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
        nlohmann::detail::position_t pos{at + 1, at + 1 - lineStart,
                                         static_cast<size_t>(std::count(before.begin(), before.end(), '\n'))};
        return fail(Json::parse_error::create(101, pos,
                                              "syntax error while parsing value - invalid literal; last read: "
                                              "'<U+0000>'; expected end of input",
                                              nullptr)
                        .what());
    }
    return j;
}

}  // namespace utils
