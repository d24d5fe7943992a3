#pragma once
// Builds vmess:// links from JSON text for the tests.

#include <string>
#include <string_view>

namespace testlinks {

enum class B64 { StdPadded, StdRaw, URLPadded, URLRaw };

inline std::string encodeBase64(std::string_view in, B64 variant) {
    const bool urlSafe = variant == B64::URLPadded || variant == B64::URLRaw;
    const bool padded = variant == B64::StdPadded || variant == B64::URLPadded;
    const char* alphabet = urlSafe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                   : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                     static_cast<unsigned char>(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    size_t rest = in.size() - i;
    if (rest) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
        if (padded) out.append(3 - rest, '=');
    }
    return out;
}

inline std::string vmessLink(std::string_view json, B64 variant = B64::StdPadded) {
    return "vmess://" + encodeBase64(json, variant);
}

// A server entry with every field filled.
inline constexpr std::string_view kFullVMess =
    R"({"v":"2","ps":"Frankfurt 🇩🇪 #1","add":"de.example.net","port":"443",)"
    R"("id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":"0","scy":"auto","net":"ws","type":"none",)"
    R"("host":"cdn.example.net","path":"/ray?ed=2048","tls":"tls","sni":"sni.example.net"})";

}  // namespace testlinks
