#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "urlparse/readers.h"
#include "utils/json.h"
#include "utils/strings.h"

namespace urlparse {
namespace {

using Json = nlohmann::ordered_json;  // document order decides among case-insensitive duplicates

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::optional<std::string> decodeBase64(std::string_view in, std::string_view alphabet, bool padded) {
    std::string s;
    s.reserve(in.size());
    for (char c : in)
        if (c != '\r' && c != '\n') s += c;

    size_t dataLen = s.size();
    if (padded) {
        if (s.size() % 4 != 0) return std::nullopt;
        while (dataLen > 0 && s[dataLen - 1] == '=' && s.size() - dataLen < 2) --dataLen;
        if (dataLen % 4 == 1) return std::nullopt;
        // Padding must fill exactly the last group.
        if (dataLen % 4 != 0 && s.size() - dataLen != 4 - dataLen % 4) return std::nullopt;
    } else if (s.size() % 4 == 1) {
        return std::nullopt;
    }

    std::array<int, 256> value;
    value.fill(-1);
    for (size_t i = 0; i < alphabet.size(); ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);

    std::string out;
    out.reserve(dataLen * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (size_t i = 0; i < dataLen; ++i) {
        int v = value[static_cast<unsigned char>(s[i])];
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

// The exact key when present, else the last key equal to it ignoring case.
const Json* field(const Json& obj, std::string_view key) {
    if (auto it = obj.find(key); it != obj.end()) return &*it;
    const Json* found = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (utils::equalFold(it.key(), key)) found = &it.value();
    return found;
}

// Throws the JSON reader's type error when the value is not text; null reads as absent.
std::string textField(const Json& obj, std::string_view key) {
    const Json* v = field(obj, key);
    if (!v || v->is_null()) return {};
    return v->get<std::string>();
}

// Number: truncated toward zero. Text: digits only, "" is 0. Anything else: 0.
std::optional<int> readPort(const Json* v) {
    if (!v) return 0;
    switch (v->type()) {
    case Json::value_t::number_integer: {
        auto n = v->get<std::int64_t>();
        if (n < INT_MIN || n > INT_MAX) return std::nullopt;
        return static_cast<int>(n);
    }
    case Json::value_t::number_unsigned: {
        auto n = v->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
        return static_cast<int>(n);
    }
    case Json::value_t::number_float: {
        double t = std::trunc(v->get<double>());
        // Beyond int the truncation has no meaning; refuse rather than wrap.
        if (!std::isfinite(t) || t < INT_MIN || t > INT_MAX) return std::nullopt;
        return static_cast<int>(t);
    }
    case Json::value_t::string: {
        std::int64_t n = 0;
        for (char c : v->get_ref<const std::string&>()) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
            if (n > INT_MAX) return std::nullopt;
        }
        return static_cast<int>(n);
    }
    default:
        return 0;
    }
}

}  // namespace

utils::Result<std::string> decodeVMessPayload(std::string_view payload) {
    const std::pair<std::string_view, bool> variants[] = {
        {kStdAlphabet, true}, {kStdAlphabet, false}, {kURLAlphabet, true}, {kURLAlphabet, false}};
    for (auto [alphabet, padded] : variants)
        if (auto out = decodeBase64(payload, alphabet, padded)) return std::move(*out);
    if (payload.size() % 4 != 0) {
        std::string completed(payload);
        completed.append(4 - payload.size() % 4, '=');
        if (auto out = decodeBase64(completed, kStdAlphabet, true)) return std::move(*out);
    }
    return utils::fail("invalid base64");
}

utils::Result<VMess> parseVMess(std::string_view text) {
    // The splitter lower-cases the scheme, so "VMESS://" is dropped as well.
    constexpr std::string_view prefix = "vmess://";
    std::string_view payload = text;
    if (payload.size() >= prefix.size() && utils::equalFold(payload.substr(0, prefix.size()), prefix))
        payload.remove_prefix(prefix.size());

    auto decoded = decodeVMessPayload(payload);
    if (!decoded) return utils::wrapErr("vmess base64", decoded.error());

    auto parsed = utils::ParseJson(*decoded);
    if (!parsed) return utils::wrapErr("vmess json", parsed.error());

    VMess m;
    std::optional<int> port;
    try {
        Json doc = std::move(*parsed);
        if (doc.is_null()) doc = Json::object();  // null decodes to nothing, like an empty object
        if (!doc.is_object())
            throw Json::type_error::create(302, "type must be object, but is " + std::string(doc.type_name()), &doc);
        m.ID = textField(doc, "id");
        m.Host = textField(doc, "add");
        m.Net = textField(doc, "net");
        m.Type = textField(doc, "type");
        m.TLS = textField(doc, "tls");
        m.Path = textField(doc, "path");
        m.HostHeader = textField(doc, "host");
        m.SNI = textField(doc, "sni");
        m.Name = textField(doc, "ps");
        (void)textField(doc, "v");  // version: read only to check its type
        port = readPort(field(doc, "port"));
    } catch (const nlohmann::json::exception& e) {
        return utils::wrapErr("vmess json", utils::Error(e.what()));
    }
    if (!port) return utils::fail("vmess port invalid");
    m.Port = *port;

    if (m.Host.empty() || m.Port == 0 || m.ID.empty()) return utils::fail("vmess missing add/port/id");
    if (m.Net.empty()) m.Net = "tcp";
    if (m.TLS.empty()) m.TLS = "none";
    return m;
}

}  // namespace urlparse
