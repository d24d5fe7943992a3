// JSON bodies of the backend exchange.

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>

#include "api/api.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/strings.h"

namespace api {
namespace {

using Json = nlohmann::ordered_json;
using utils::Status;

// Indent -1 gives one line, and non-ASCII text is sent as UTF-8, not as escapes. The replace
// handler turns invalid UTF-8 in a name or password into U+FFFD, where the default handler would
// throw.
std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// What a JSON value is, for error texts: "number 1.5", "string", "array".
std::string describe(const Json& v) {
    // The number's value is included because a value of the right type can still be out of range.
    if (v.is_number()) return "number " + v.dump();
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "bool";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "null";
}

// The result converts to a Status or any Result, so decoders can return it directly. A typical
// text is "json: cannot decode string into data.inbounds[2].totalTraffic of type int64".
std::unexpected<utils::Error> mismatch(const Json& v, const std::string& path, const char* type) {
    return utils::fail("json: cannot decode " + describe(v) + " into " + path + " of type " + type);
}

using FieldFn = std::function<Status(const Json&, const std::string& path)>;
// The key is only a view, so it must refer to text that outlives the field, such as the literals
// used below.
struct Field {
    std::string_view key;
    FieldFn decode;
};

// The returned function keeps a reference to its target, which must stay alive and in place until
// decoding ends. Nulls do not reach it, because object() skips them.
FieldFn text(std::string& out) {
    return [&out](const Json& v, const std::string& path) -> Status {
        if (!v.is_string()) return mismatch(v, path, "string");
        out = v.get<std::string>();
        return {};
    };
}

FieldFn int64(int64_t& out) {
    return [&out](const Json& v, const std::string& path) -> Status {
        // The library reports unsigned values as integers too, so they are excluded here and get
        // the range check below.
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            out = v.get<int64_t>();
            return {};
        }
        // 9223372036854775807 is accepted; one more is a mismatch, where a bare cast would turn it
        // negative. Numbers written as 1.0 or 1e3 are floating point and also fail.
        if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
            out = static_cast<int64_t>(v.get<uint64_t>());
            return {};
        }
        return mismatch(v, path, "int64");
    };
}

FieldFn boolean(bool& out) {
    return [&out](const Json& v, const std::string& path) -> Status {
        if (!v.is_boolean()) return mismatch(v, path, "bool");
        out = v.get<bool>();
        return {};
    };
}

// Decodes an object field by field, in document order (a later duplicate
// wins). An exact key match is preferred over one that differs in case.
Status object(const Json& v, const std::string& path, const std::vector<Field>& fields) {
    // Null leaves every target as it was, so a body of just "null" decodes to a reply whose
    // Success is false.
    if (v.is_null()) return {};
    if (!v.is_object()) return mismatch(v, path.empty() ? "value" : path, "object");
    for (const auto& [key, val] : v.items()) {
        const Field* match = nullptr;
        for (const auto& f : fields) {
            if (f.key == key) {
                match = &f;
                break;
            }
            // The first case-insensitive match is only remembered, and the loop goes on in case a
            // later field matches exactly.
            if (!match && utils::equalFold(f.key, key)) match = &f;
        }
        // A null after an earlier value for the same field keeps that value.
        if (!match || val.is_null()) continue;
        // The path uses the field's own spelling, so "DATA" in a reply still shows as "data" in
        // error texts.
        std::string sub = path.empty() ? std::string(match->key) : path + "." + std::string(match->key);
        if (auto s = match->decode(val, sub); !s) return s;
    }
    return {};
}

Status inboundItem(const Json& v, const std::string& path, InboundItem& it) {
    return object(v, path,
                  {{"id", text(it.ID)},
                   {"inboundId", int64(it.InboundID)},
                   {"remark", text(it.Remark)},
                   {"config", text(it.Config)},
                   {"createdAt", text(it.CreatedAt)},
                   {"expireDate", text(it.ExpireDate)},
                   {"totalTraffic", int64(it.TotalTraffic)},
                   {"trafficUsage", int64(it.TrafficUsage)},
                   {"status", text(it.Status)},
                   {"enable", boolean(it.Enable)},
                   {"clientId", int64(it.ClientID)},
                   {"serverId", text(it.ServerID)},
                   {"userId", text(it.UserID)},
                   {"type", text(it.Type)}});
}

FieldFn inboundList(std::vector<InboundItem>& out) {
    return [&out](const Json& v, const std::string& path) -> Status {
        if (!v.is_array()) return mismatch(v, path, "array");
        // The list gets its full size up front because the field decoders hold references into its
        // elements. Filling a local list leaves the target untouched on failure, and a repeated
        // key replaces the earlier entries. A null element stays a default entry.
        std::vector<InboundItem> items(v.size());
        for (size_t i = 0; i < v.size(); ++i)
            if (auto s = inboundItem(v[i], path + "[" + std::to_string(i) + "]", items[i]); !s) return s;
        out = std::move(items);
        return {};
    };
}

// Parses the body, then fills the envelope and hands "data" to dataFields.
template <class Resp>
utils::Result<Resp> envelope(std::string_view body, const std::function<std::vector<Field>(Resp&)>& dataFields) {
    auto parsed = utils::ParseJson(body);
    if (!parsed) {
        std::string what = parsed.error().message();
        // Drops the library's tag from the text: "[json.exception.parse_error.101] parse error at
        // ..." becomes "parse error at ...". Texts without the tag pass unchanged.
        if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos)
            what = what.substr(p + 2);
        return utils::fail("json: " + what);
    }
    const Json& j = *parsed;
    Resp r;
    // The field list is built only when a "data" key is met, and its references point into r,
    // which outlives the decoding below. Without that key the payload keeps its defaults, which
    // Login and Signup notice as an empty token.
    auto data = [&r, &dataFields](const Json& v, const std::string& path) -> Status {
        return object(v, path, dataFields(r));
    };
    if (auto s = object(j, "", {{"success", boolean(r.Success)}, {"message", text(r.Message)}, {"data", data}}); !s)
        return utils::fail(s.error());
    // A reply with Success false is still a successful decode; the client methods turn it into an
    // error.
    return r;
}

}  // namespace

std::string EncodeLoginRequest(const LoginRequest& r) {
    // The ordered JSON type keeps the keys in the sequence written here, which fixes the bytes
    // sent.
    return compact(Json{{"username", r.Username}, {"password", r.Password}});
}

std::string EncodeSignupRequest(const SignupRequest& r) {
    return compact(Json{{"username", r.Username}, {"password", r.Password}});
}

std::string EncodeVerifyRequest(const VerifyRequest& r) { return compact(Json{{"token", r.Token}}); }

utils::Result<LoginResponse> DecodeLoginResponse(std::string_view body) {
    return envelope<LoginResponse>(body, [](LoginResponse& r) {
        return std::vector<Field>{{"username", text(r.Data.Username)}, {"token", text(r.Data.Token)}};
    });
}

utils::Result<SignupResponse> DecodeSignupResponse(std::string_view body) {
    return envelope<SignupResponse>(body, [](SignupResponse& r) {
        return std::vector<Field>{{"token", text(r.Data.Token)}, {"username", text(r.Data.Username)}};
    });
}

utils::Result<VerifyResponse> DecodeVerifyResponse(std::string_view body) {
    return envelope<VerifyResponse>(
        body, [](VerifyResponse& r) { return std::vector<Field>{{"username", text(r.Data.Username)}}; });
}

utils::Result<InboundsResponse> DecodeInboundsResponse(std::string_view body) {
    // One bad byte in one remark must not cost the user every subscription:
    // such bytes become U+FFFD, and only an entry whose link was hit goes.
    size_t replaced = 0;
    // The repaired text needs a named variable because the decoder only receives a view of it.
    std::string repaired = utils::repairUtf8(body, &replaced);
    auto out = envelope<InboundsResponse>(
        replaced ? std::string_view(repaired) : body,
        [](InboundsResponse& r) { return std::vector<Field>{{"inbounds", inboundList(r.Data.Inbounds)}}; });
    if (!out || !replaced) return out;
    auto& list = out->Data.Inbounds;
    size_t before = list.size();
    // Looks for the UTF-8 bytes of U+FFFD. A remark with a replaced character is still usable as a
    // label, but a link with one no longer says what the server sent.
    std::erase_if(list, [](const InboundItem& it) { return it.Config.find("\xEF\xBF\xBD") != std::string::npos; });
    TLOGF("[inbounds] %zu bytes that are not UTF-8 replaced; %zu subscriptions with a broken link left out", replaced,
          before - list.size());
    return out;
}

}  // namespace api
