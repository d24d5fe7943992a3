#pragma once
// Client of the account backend: sign-in, sign-up, token check and the
// account's subscriptions ("inbounds"). Stateless: the token goes with each call.
//
// Every operation blocks until the exchange ends and returns the reply record
// or an error. Transport failures (bad base URL, refused connection, the
// caller's deadline, the 10 s request limit) come back unchanged, unprefixed.

#include <cstdint>
#include <string>
#include <vector>

#include "api/errors.h"
#include "net/http.h"
#include "utils/context.h"
#include "utils/error.h"

namespace api {

struct LoginRequest {
    std::string Username;
    std::string Password;
};

struct SignupRequest {
    std::string Username;
    std::string Password;
};

struct VerifyRequest {
    std::string Token;
};

struct LoginData {
    std::string Username;
    std::string Token;
};

struct LoginResponse {
    bool Success = false;
    std::string Message;
    LoginData Data;
};

struct SignupData {
    std::string Token;
    std::string Username;
};

struct SignupResponse {
    bool Success = false;
    std::string Message;
    SignupData Data;
};

struct VerifyData {
    std::string Username;
};

struct VerifyResponse {
    bool Success = false;
    std::string Message;
    VerifyData Data;
};

// One subscription of the account, as the backend sends it.
struct InboundItem {
    std::string ID;
    int64_t InboundID = 0;
    std::string Remark;      // display name, the key subscriptions are listed under
    std::string Config;      // share link (vless:// or vmess://)
    std::string CreatedAt;
    std::string ExpireDate;  // "<days> ..." or an "unlimited" word
    int64_t TotalTraffic = 0;  // bytes; 0 means unlimited
    int64_t TrafficUsage = 0;  // bytes
    std::string Status;
    bool Enable = false;
    int64_t ClientID = 0;
    std::string ServerID;
    std::string UserID;
    std::string Type;

    bool operator==(const InboundItem&) const = default;
};

struct InboundsData {
    std::vector<InboundItem> Inbounds;
};

struct InboundsResponse {
    bool Success = false;
    std::string Message;
    InboundsData Data;
};

// The longest decoded reply kept: an account answer is small, a subscription
// list of 50,000 entries is about 15 MiB.
inline constexpr size_t kMaxReply = 1u << 20;
inline constexpr size_t kMaxInboundsReply = 32u << 20;

struct Client {
    std::string URL;  // base address: scheme, host, port; no trailing slash
    net::Client HTTP{.timeout = std::chrono::seconds(10)};  // maxBody, when set, lowers the limits above

    // POST /api/v1/user/login. Any status but 200 is an HTTPError.
    utils::Result<LoginResponse> Login(const utils::Context& ctx, const std::string& username,
                                       const std::string& password) const;
    // POST /api/v1/user/signup. A status outside 2xx is an HTTPError.
    utils::Result<SignupResponse> Signup(const utils::Context& ctx, const std::string& username,
                                         const std::string& password) const;
    // POST /api/v1/user/verify with the token in the body.
    utils::Result<VerifyResponse> Verify(const utils::Context& ctx, const std::string& token) const;
    // GET /api/v1/inbounds with the token in the "Auth" header.
    utils::Result<InboundsResponse> GetInbounds(const utils::Context& ctx, const std::string& token) const;
};

// A client for the configured backend (settings), with the 10 s request limit.
Client NewClient();

// Request bodies exactly as sent: compact JSON, keys in the documented order.
std::string EncodeLoginRequest(const LoginRequest& r);
std::string EncodeSignupRequest(const SignupRequest& r);
std::string EncodeVerifyRequest(const VerifyRequest& r);

// Reply decoding: keys matched without regard to case, unknown keys ignored,
// missing keys and nulls leave zero values; a wrong JSON type or a number
// that does not fit its field fails the whole decode.
utils::Result<LoginResponse> DecodeLoginResponse(std::string_view body);
utils::Result<SignupResponse> DecodeSignupResponse(std::string_view body);
utils::Result<VerifyResponse> DecodeVerifyResponse(std::string_view body);
utils::Result<InboundsResponse> DecodeInboundsResponse(std::string_view body);

}  // namespace api
