#pragma once
// The program's one HTTP client, a thin layer over libcurl. Every package that
// talks HTTP (account backend, status service, statistics controller, release
// feed, downloads) goes through it.
//
// Behaviour shared by every request:
// - only http:// and https:// URLs (https:// only with httpsOnly), certificates
//   and host names verified against the system store plus the authorities in
//   the PEM file named by SSL_CERT_FILE, when set;
// - a proxy only when the standard environment variables name one (http_proxy,
//   https_proxy, all_proxy, no_proxy); loopback hosts are never proxied, and the
//   desktop's own proxy settings are never read;
// - redirects followed (up to maxRedirects); Authorization headers are not
//   carried to another host;
// - no User-Agent, Accept or Content-Type header unless the caller sets one;
// - a gzip reply is decoded only when the caller's own headers ask for it with
//   Accept-Encoding (that header is then sent exactly as given);
// - the context ends the request early: its error ("context canceled",
//   "context deadline exceeded") is returned as it is.
//
// Transport failures are plain errors with curl's message. A failure after the
// reply's status and headers arrived (a broken body, a deadline while reading)
// also carries what was read as a net::Response detail:
//     if (const net::Response* part = err.find<net::Response>()) ...

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/context.h"
#include "utils/error.h"

namespace net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, names compared without regard to case.
std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name);

struct BasicAuth {
    std::string user;
    std::string password;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;                     // sent when not empty (or when the method is not GET/HEAD)
    std::optional<BasicAuth> basicAuth;   // "Authorization: Basic ..."
};

struct Response {
    int statusCode = 0;
    std::string status;  // "401 Unauthorized": code and reason phrase
    Headers headers;     // of the final reply (after redirects)
    std::string body;    // decoded; empty for Stream()
    std::string url;     // the address that answered, after redirects
};

// Called for every piece of the body as it arrives; head holds the status and
// headers. Return false to end the transfer early (not an error).
using ChunkFn = std::function<bool(const Response& head, std::string_view chunk)>;

struct Client {
    std::chrono::milliseconds timeout{0};  // whole exchange incl. redirects and body; 0: none
    int maxRedirects = 10;                 // 0: redirects are returned, not followed
    bool httpsOnly = false;                // refuse plain http, also for every redirect
    // Do() ends a reply whose decoded body grows past this many bytes with an
    // error carrying BodyTooLarge; 0: no limit. Stream() leaves it to the caller.
    size_t maxBody = 0;

    // Sends the request and reads the whole body.
    utils::Result<Response> Do(const utils::Context& ctx, const Request& req) const;
    // Sends the request and hands the body over piece by piece.
    utils::Result<Response> Stream(const utils::Context& ctx, const Request& req, const ChunkFn& onChunk) const;
};

// The detail of an error for a body over Client::maxBody.
struct BodyTooLarge {
    size_t limit = 0;
};

// The standard reason phrase of a status code ("Not Found"), or empty.
std::string ReasonPhrase(int code);

}  // namespace net
