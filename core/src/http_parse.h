#pragma once
// HTTP/1.x head parsing as pure functions over bytes: the proxy listener, the
// controller and the WebSocket/HTTP-header transports share them, and the
// fuzzer drives them directly.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address.h"

namespace core::http {

enum class Parse { NeedMore, Ok, Error };

inline constexpr std::size_t kMaxHead = 16 * 1024;
inline constexpr std::size_t kMaxHeaders = 100;

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;
    std::string target;
    int minorVersion = 1;  // HTTP/1.x
    std::vector<Header> headers;
};

struct Response {
    int minorVersion = 1;
    int status = 0;
    std::string reason;
    std::vector<Header> headers;
};

// A value or the reason there is none (no std::expected: the fuzz build's
// clang lacks it).
template <class T>
struct Checked {
    std::optional<T> value;
    std::string error;
    explicit operator bool() const { return value.has_value(); }
    T& operator*() { return *value; }
    T* operator->() { return &*value; }
    static Checked fail(std::string e) { return {std::nullopt, std::move(e)}; }
};

template <class T>
struct Result {
    Parse status = Parse::NeedMore;
    std::size_t consumed = 0;  // length of the head including the blank line
    T value;
    std::string error;
};

Result<Request> ParseRequestHead(std::string_view data, std::size_t maxHead = kMaxHead,
                                 std::size_t maxHeaders = kMaxHeaders);
Result<Response> ParseResponseHead(std::string_view data, std::size_t maxHead = kMaxHead);

// Case-insensitive lookup; nullptr when absent.
const Header* Find(const std::vector<Header>& headers, std::string_view name);
bool EqualsNoCase(std::string_view a, std::string_view b);
// True when a comma-separated header value lists the token.
bool HasToken(std::string_view value, std::string_view token);

// Where a proxy request goes: the CONNECT authority, or the host of an
// absolute URI (http only) with the origin-form path to send upstream.
struct ProxyTarget {
    Target target;
    std::string path;  // origin-form for forwarded requests; empty for CONNECT
};
Checked<ProxyTarget> ProxyTargetOf(const Request& req);

// How the request body is delimited.
struct Body {
    enum Kind { None, Length, Chunked } kind = None;
    uint64_t length = 0;
};
Checked<Body> RequestBody(const Request& req);

// Finds where a chunked body ends, fed as it arrives; the bytes are passed
// on unchanged. Chunk extensions and trailers are allowed.
class ChunkedScanner {
public:
    // How many of the bytes belong to the body (all of them unless it ends
    // inside); after that done() or failed() may be set.
    std::size_t feed(std::string_view data);
    bool done() const { return state_ == State::Done; }
    bool failed() const { return state_ == State::Failed; }

private:
    enum class State { Size, SizeExt, SizeLF, Data, DataCR, DataLF, Trailer, TrailerLF, Done, Failed };
    State state_ = State::Size;
    uint64_t left_ = 0;
    int digits_ = 0;
    std::size_t lineLen_ = 0;
};

// Follows the answers on a forwarded connection as they pass, to tell when
// every request sent has had its whole answer.
class ResponseFramer {
public:
    // A request was sent; HEAD answers carry no body.
    void expect(bool head) { pending_.push_back(head); }
    void feed(std::string_view data);
    // Every expected answer has passed whole.
    bool idle() const { return state_ == State::Head && head_.empty() && pending_.empty(); }
    // The upstream's end of stream leaves no answer cut short or missing.
    bool completeAtEnd() const { return idle() || (state_ == State::UntilClose && pending_.empty()); }

private:
    enum class State { Head, Length, Chunked, UntilClose, Lost };
    State state_ = State::Head;
    std::deque<bool> pending_;
    std::string head_;
    uint64_t left_ = 0;
    ChunkedScanner chunked_;
};

// The head to send upstream: origin-form target, hop-by-hop headers (and
// those named by Connection) removed, Host filled in when missing.
std::string ForwardHead(const Request& req, const ProxyTarget& pt);

}  // namespace core::http
