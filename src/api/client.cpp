// The four backend operations and their outcome rules.

#include "api/api.h"
#include "api/errors.h"

#include <algorithm>
#include "settings/settings.h"
#include "utils/strings.h"
#include "utils/unicode.h"

namespace api {
namespace {

// Sends one request and returns the reply once its whole body is read. A body
// that breaks off is not an error of its own: what arrived is judged.
utils::Result<net::Response> exchange(const Client& c, const utils::Context& ctx, const char* method, const char* path,
                                      std::string body, const std::string* authToken = nullptr,
                                      size_t maxBody = kMaxReply) {
    net::Request req;
    req.method = method;
    req.url = c.URL + path;
    req.body = std::move(body);
    // This assignment replaces the whole header list, so the token header has to be appended after
    // it.
    req.headers = {{"Content-Type", "application/json"}, {"Accept-Encoding", "gzip"}};
    if (authToken) req.headers.emplace_back("Auth", *authToken);
    // The client is copied because its body limit differs per call, and the caller's object must
    // stay unchanged.
    net::Client http = c.HTTP;
    // A limit of 0 means not set, so it must not enter the minimum, where it would win. With a
    // client limit of 4 MiB, an inbounds call gets 4 MiB and a login still gets 1 MiB.
    http.maxBody = c.HTTP.maxBody ? std::min(c.HTTP.maxBody, maxBody) : maxBody;
    auto resp = http.Do(ctx, req);
    if (!resp) {
        // The error can carry the reply as far as it was read. Returning it as a normal result
        // lets callers check the status first, so a cut-off 500 is still reported as an HTTP
        // error.
        if (const net::Response* partial = resp.error().find<net::Response>()) return *partial;
        return std::unexpected(resp.error());
    }
    return resp;
}

bool is2xx(int code) { return code >= 200 && code <= 299; }

}  // namespace

// Naming only URL leaves HTTP at its default initializer, which is where the 10 s limit comes
// from.
Client NewClient() { return Client{.URL = settings::Get().backendURL}; }

utils::Result<LoginResponse> Client::Login(const utils::Context& ctx, const std::string& username,
                                           const std::string& password) const {
    // The backend compares user names in lower case; non-Latin names fold too.
    auto resp = exchange(*this, ctx, "POST", "/api/v1/user/login",
                         EncodeLoginRequest({.Username = utils::toLowerUnicode(username), .Password = password}));
    if (!resp) return std::unexpected(resp.error());
    // The status is judged before any decoding, so an error page that is not JSON is still
    // reported by its code. A 201 fails here, though Signup would accept it.
    if (resp->statusCode != 200) return std::unexpected(MakeHTTPError(resp->statusCode, resp->body));
    auto out = DecodeLoginResponse(resp->body);
    if (!out) return utils::wrapErr("decode error", out.error());
    // A missing or null token decodes to an empty string, so success alone does not prove that the
    // caller has something to sign in with.
    if (out->Success && !out->Data.Token.empty()) return out;
    return utils::fail("login failed: " + utils::excerpt(out->Message));
}

utils::Result<SignupResponse> Client::Signup(const utils::Context& ctx, const std::string& username,
                                             const std::string& password) const {
    // The name must be folded exactly as in Login, or an account could be created under a spelling
    // that sign-in never sends. The password goes out unchanged.
    auto resp = exchange(*this, ctx, "POST", "/api/v1/user/signup",
                         EncodeSignupRequest({.Username = utils::toLowerUnicode(username), .Password = password}));
    if (!resp) return std::unexpected(resp.error());
    if (!is2xx(resp->statusCode)) return std::unexpected(MakeHTTPError(resp->statusCode, resp->body));
    auto out = DecodeSignupResponse(resp->body);
    if (!out) return utils::wrapErr("decode error", out.error());
    if (out->Success && !out->Data.Token.empty()) return out;
    return utils::fail("signup failed: " + utils::excerpt(out->Message));
}

utils::Result<VerifyResponse> Client::Verify(const utils::Context& ctx, const std::string& token) const {
    auto resp = exchange(*this, ctx, "POST", "/api/v1/user/verify", EncodeVerifyRequest({.Token = token}));
    if (!resp) return std::unexpected(resp.error());
    // The status and the refusal stay inspectable: only they end a stored session.
    if (!is2xx(resp->statusCode))
        return std::unexpected(utils::Error::withDetail("verify failed: " + utils::excerpt(resp->body),
                                                        HTTPError{resp->statusCode, resp->body}));
    auto out = DecodeVerifyResponse(resp->body);
    if (!out) return utils::wrapErr("decode error", out.error());
    if (out->Success) return out;
    // A refusal inside a 2xx reply carries Refused, a bad status carries HTTPError, so callers can
    // tell them apart by type. The detail keeps the full message while the text holds an excerpt.
    return std::unexpected(utils::Error::withDetail("verify failed: " + utils::excerpt(out->Message), Refused{out->Message}));
}

utils::Result<InboundsResponse> Client::GetInbounds(const utils::Context& ctx, const std::string& token) const {
    auto resp = exchange(*this, ctx, "GET", "/api/v1/inbounds", {}, &token, kMaxInboundsReply);
    if (!resp) return std::unexpected(resp.error());
    if (!is2xx(resp->statusCode)) return utils::fail("get inbounds failed: " + utils::excerpt(resp->body));
    auto out = DecodeInboundsResponse(resp->body);
    if (!out) return utils::wrapErr("decode error", out.error());
    // An empty list counts as success, since an account may have no subscriptions.
    if (out->Success) return out;
    return utils::fail("server error: " + utils::excerpt(out->Message));
}

}  // namespace api
