/*
 * Parses HTTP/1.x heads, works out where bodies end and rebuilds a proxy request for the next hop.
 * The head parsers take the bytes gathered so far and report an error, a need for more, or a
 * parsed head with the number of bytes it used. From a parsed request, ProxyTargetOf derives the
 * destination, RequestBody the framing of the body, and ForwardHead the head to send on.
 * ResponseFramer follows a stream of answers across arbitrary splits, using ParseResponseHead for
 * heads and ChunkedScanner for chunked bodies, and it keeps its state between calls.
 */
#include "http_parse.h"

#include <algorithm>
#include <charconv>

namespace core::http {

namespace {

// The characters allowed in methods and header names; blanks, colons, control bytes and bytes
// above 0x7f fall outside.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// ASCII only and independent of the locale, so bytes above 0x7f pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Splits the head into lines; returns false on a bare CR or a control byte.
// end is the offset just past the blank line, 0 when not yet complete.
std::size_t headEnd(std::string_view data) {
    // Looks just for the first blank line and checks no other bytes; that is left to the parsers.
    // For "A\\r\\n\\r\\nB" the match is at 1 and the result is 5, the offset of B.
    auto p = data.find("\r\n\r\n");
    if (p != std::string_view::npos) return p + 4;
    return 0;
}

bool parseVersion(std::string_view v, int& minor) {
    // Accepts exactly "HTTP/1.0" and "HTTP/1.1", in upper case.
    if (v.size() != 8 || v.substr(0, 7) != "HTTP/1.") return false;
    if (v[7] != '0' && v[7] != '1') return false;
    minor = v[7] - '0';
    return true;
}

// Parses the header lines of [begin, head end) into out; error text or empty.
std::string parseHeaders(std::string_view lines, std::vector<Header>& out, std::size_t maxHeaders = kMaxHeaders) {
    while (!lines.empty()) {
        // The callers pass the text after the first line up to and including the blank line, so a
        // head without headers arrives as a lone CRLF and ends at the empty-line check.
        auto eol = lines.find("\r\n");
        std::string_view line = lines.substr(0, eol);
        lines.remove_prefix(eol == std::string_view::npos ? lines.size() : eol + 2);
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') return "folded header line";
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return "malformed header line";
        std::string_view name = line.substr(0, colon);
        // This also refuses a blank before the colon, as in "Host : a", since a blank is no token
        // character.
        if (!std::all_of(name.begin(), name.end(), isTokenChar)) return "bad header name";
        std::string_view value = trim(line.substr(colon + 1));
        // Lines are split at CRLF alone, so a lone CR or LF can still sit inside a value; it is
        // refused here and does not reach a forwarded head.
        for (char c : value) {
            auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7f) return "control character in header value";
        }
        // Tested before the push, so exactly maxHeaders headers are accepted and the next one
        // fails.
        if (out.size() >= maxHeaders) return "too many headers";
        out.push_back({std::string(name), std::string(value)});
    }
    return {};
}

template <class T>
Result<T> fail(std::string message) {
    Result<T> r;
    r.status = Parse::Error;
    r.error = std::move(message);
    return r;
}

bool parsePort(std::string_view s, uint16_t& port) {
    // Five digits at most keep v far from overflow; 99999 still gets through here and fails the
    // range check below.
    if (s.empty() || s.size() > 5) return false;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end pointer must reach the end of the text, or "80x" would pass as 80.
    if (ec != std::errc() || p != s.data() + s.size() || v == 0 || v > 65535) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

// "host[:port]" or "[v6][:port]".
bool splitAuthority(std::string_view auth, uint16_t defaultPort, Target& t) {
    if (auth.empty()) return false;
    std::string_view host;
    std::string_view rest;
    if (auth.front() == '[') {
        auto close = auth.find(']');
        if (close == std::string_view::npos) return false;
        host = auth.substr(1, close - 1);
        rest = auth.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
    } else {
        // The last colon separates the port; rest keeps the colon, so "host:" leaves a rest of ":"
        // and fails in parsePort on the empty port.
        auto colon = auth.rfind(':');
        if (colon == std::string_view::npos) {
            host = auth;
        } else {
            host = auth.substr(0, colon);
            rest = auth.substr(colon);
        }
    }
    t.port = defaultPort;
    if (!rest.empty()) {
        if (!parsePort(rest.substr(1), t.port)) return false;
    }
    if (host.empty() || !ValidHost(host)) return false;
    t.host = std::string(host);
    // A defaultPort of 0 makes the port mandatory: without one in the text, t.port is still 0 here
    // and the authority is refused.
    return t.port != 0;
}

// A header is dropped if it is in the fixed list or if the sender named it in a Connection header:
// "Connection: X-Foo" takes X-Foo out as well.
bool isHopByHop(std::string_view name, const std::vector<std::string_view>& named) {
    static constexpr std::string_view kHop[] = {"connection", "proxy-connection", "keep-alive", "proxy-authorization",
                                                "proxy-authenticate", "te", "trailer", "upgrade"};
    for (auto h : kHop) {
        if (EqualsNoCase(name, h)) return true;
    }
    for (auto h : named) {
        if (EqualsNoCase(name, h)) return true;
    }
    return false;
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool HasToken(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        auto comma = value.find(',');
        // Whole list elements are compared: "keep-alive, Close" contains the token "close", but
        // "closed" does not match it.
        if (EqualsNoCase(trim(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// Returns the first match, as a pointer into headers that is valid only while the vector is left
// unchanged.
const Header* Find(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (EqualsNoCase(h.name, name)) return &h;
    }
    return nullptr;
}

Result<Request> ParseRequestHead(std::string_view data, std::size_t maxHead, std::size_t maxHeaders) {
    // The blank line has to end within the first maxHead bytes; a longer head fails the size check
    // below even if all of it has arrived.
    std::size_t end = headEnd(data.substr(0, std::min(data.size(), maxHead)));
    if (end == 0) {
        if (data.size() >= maxHead) return fail<Request>("request head too large");
        // A request line must start with a token; refuse binary early.
        for (char c : data.substr(0, std::min<std::size_t>(data.size(), 16))) {
            // The scan stops at the end of the method, as the target may hold characters that are
            // no token characters.
            if (c == ' ' || c == '\r' || c == '\n') break;
            if (!isTokenChar(c)) return fail<Request>("malformed request line");
        }
        // A head whose lines end in a bare LF, or an HTTP/0.9 line, never
        // gets the blank line we wait for: refuse it now.
        for (auto lf = data.find('\n'); lf != std::string_view::npos; lf = data.find('\n', lf + 1)) {
            if (lf == 0 || data[lf - 1] != '\r') return fail<Request>("bare LF in request head");
        }
        // Once the first line is complete its version can be checked without waiting for the
        // headers: "GET /\\r\\n" has a single blank, so sp1 equals sp2 and it is refused.
        if (auto eol = data.find("\r\n"); eol != std::string_view::npos) {
            std::string_view line = data.substr(0, eol);
            auto sp1 = line.find(' ');
            auto sp2 = line.rfind(' ');
            int minor = 0;
            if (sp1 == std::string_view::npos || sp1 == sp2 || !parseVersion(line.substr(sp2 + 1), minor))
                return fail<Request>("malformed request line");
        }
        // A default Result, with neither a head nor an error, tells the caller to read more and
        // call again with the longer data.
        return {};
    }
    std::string_view head = data.substr(0, end);
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    // The first and the last blank frame the target. In "GET / HTTP/1.1" they are at 3 and 5, so
    // the target has 5 - 3 - 1 = 1 character. Any further blank falls into the target and is
    // refused by the loop below.
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp1 == sp2) return fail<Request>("malformed request line");
    Result<Request> r;
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar))
        return fail<Request>("bad method");
    // Two blanks in a row, as in "GET  HTTP/1.1", put sp1 and sp2 side by side and leave nothing
    // between them.
    if (target.empty()) return fail<Request>("empty request target");
    for (char c : target) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return fail<Request>("bad request target");
    }
    if (!parseVersion(line.substr(sp2 + 1), r.value.minorVersion)) return fail<Request>("bad HTTP version");
    r.value.method = std::string(method);
    r.value.target = std::string(target);
    if (auto err = parseHeaders(head.substr(eol + 2), r.value.headers, maxHeaders); !err.empty())
        return fail<Request>(err);
    r.status = Parse::Ok;
    // Counts the blank line too, so what follows in data is the body or the next request.
    r.consumed = end;
    return r;
}

Result<Response> ParseResponseHead(std::string_view data, std::size_t maxHead) {
    std::size_t end = headEnd(data.substr(0, std::min(data.size(), maxHead)));
    if (end == 0) {
        if (data.size() >= maxHead) return fail<Response>("response head too large");
        // Five bytes are enough to tell that the other side does not speak HTTP, so there is no
        // need to wait for a blank line that may not come.
        if (data.size() >= 5 && data.substr(0, 5) != "HTTP/") return fail<Response>("not an HTTP response");
        return {};
    }
    std::string_view head = data.substr(0, end);
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    Result<Response> r;
    // The shortest accepted line is "HTTP/1.1 200": 8 characters of version, a blank and 3 digits
    // make 12.
    if (line.size() < 12 || !parseVersion(line.substr(0, 8), r.value.minorVersion) || line[8] != ' ')
        return fail<Response>("malformed status line");
    int code = 0;
    auto [p, ec] = std::from_chars(line.data() + 9, line.data() + 12, code);
    // All three characters must be consumed, which refuses "20x"; the lower bound refuses "099"
    // and a negative number such as "-20".
    if (ec != std::errc() || p != line.data() + 12 || code < 100) return fail<Response>("bad status code");
    if (line.size() > 12 && line[12] != ' ') return fail<Response>("malformed status line");
    r.value.status = code;
    // Character 12 is the blank after the code, so the reason starts at 13; it stays empty when
    // the line ends earlier.
    if (line.size() > 13) r.value.reason = std::string(line.substr(13));
    if (auto err = parseHeaders(head.substr(eol + 2), r.value.headers); !err.empty()) return fail<Response>(err);
    r.status = Parse::Ok;
    r.consumed = end;
    return r;
}

Checked<ProxyTarget> ProxyTargetOf(const Request& req) {
    ProxyTarget pt;
    if (EqualsNoCase(req.method, "CONNECT")) {
        // CONNECT has no default port, hence the 0, which splitAuthority refuses unless the text
        // names a port.
        if (!splitAuthority(req.target, 0, pt.target)) return Checked<ProxyTarget>::fail("bad CONNECT authority");
        return {std::move(pt), {}};
    }
    std::string_view t = req.target;
    constexpr std::string_view kScheme = "http://";
    if (t.size() < kScheme.size() || !EqualsNoCase(t.substr(0, kScheme.size()), kScheme))
        return Checked<ProxyTarget>::fail("request target is not an absolute http URI");
    t.remove_prefix(kScheme.size());
    // The authority ends at the first of these, so a query may follow the host directly.
    auto slash = t.find_first_of("/?#");
    std::string_view auth = t.substr(0, slash);
    if (auth.find('@') != std::string_view::npos) return Checked<ProxyTarget>::fail("user info in URI");
    if (!splitAuthority(auth, 80, pt.target)) return Checked<ProxyTarget>::fail("bad host in URI");
    std::string_view rest = slash == std::string_view::npos ? std::string_view{} : t.substr(slash);
    auto hash = rest.find('#');
    rest = rest.substr(0, hash);
    if (rest.empty() || rest.front() != '/') pt.path = "/" + std::string(rest);
    else pt.path = std::string(rest);
    return {std::move(pt), {}};
}

Checked<Body> RequestBody(const Request& req) {
    Body b;
    const Header* te = nullptr;
    const Header* cl = nullptr;
    for (const auto& h : req.headers) {
        if (EqualsNoCase(h.name, "transfer-encoding")) {
            if (te) return Checked<Body>::fail("repeated Transfer-Encoding");
            te = &h;
        } else if (EqualsNoCase(h.name, "content-length")) {
            // Repeats are tolerated when their text is identical; "5" and "05" count as a
            // conflict.
            if (cl && cl->value != h.value) return Checked<Body>::fail("conflicting Content-Length");
            cl = &h;
        }
    }
    if (te) {
        // With both present, two hops could disagree on where the body ends and read its bytes as
        // another request.
        if (cl) return Checked<Body>::fail("both Transfer-Encoding and Content-Length");
        std::string_view v = trim(te->value);
        auto last = v.rfind(',');
        // The last coding decides the framing: "gzip, chunked" is accepted, "chunked, gzip" has no
        // end we can find and is refused.
        std::string_view final = trim(last == std::string_view::npos ? v : v.substr(last + 1));
        if (!EqualsNoCase(final, "chunked")) return Checked<Body>::fail("unsupported Transfer-Encoding");
        b.kind = Body::Chunked;
        return {b, {}};
    }
    if (cl) {
        const std::string& v = cl->value;
        // The largest number of 19 digits, 9999999999999999999, still fits into 64 bits, so the
        // conversion below cannot overflow.
        if (v.empty() || v.size() > 19) return Checked<Body>::fail("bad Content-Length");
        uint64_t n = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc() || p != v.data() + v.size()) return Checked<Body>::fail("bad Content-Length");
        b.kind = n ? Body::Length : Body::None;
        b.length = n;
    }
    return {b, {}};
}

// The input may be split anywhere and may hold several answers; the loop carries on with what is
// left after each state has taken its part. Heads, bodies and a later head can therefore all pass
// in one call.
void ResponseFramer::feed(std::string_view data) {
    while (!data.empty()) {
        switch (state_) {
        case State::Head: {
            std::size_t before = head_.size();
            // Collects at most kMaxHead bytes, which may include bytes past the head; data itself
            // is not advanced until the head is complete.
            head_.append(data.substr(0, std::min(data.size(), kMaxHead - before)));
            auto r = ParseResponseHead(head_);
            if (r.status == Parse::NeedMore && head_.size() < kMaxHead) return;
            // An answer that no pending request accounts for cannot be framed, so tracking ends
            // just as it does for a malformed head.
            if (r.status != Parse::Ok || pending_.empty()) {
                state_ = State::Lost;
                return;
            }
            // Consumed counts from the start of head_, of which before bytes came from earlier
            // calls. With 30 bytes held and a head of 50, this call's data gives up 20.
            data.remove_prefix(r.consumed - before);
            head_.clear();
            int code = r.value.status;
            if (code < 200) {
                // After 101 the connection changes protocol, so there is no further HTTP head to
                // look for. Other interim answers leave the request in pending_ for its final one.
                if (code == 101) state_ = State::UntilClose;
                break;  // interim: the final answer follows
            }
            // Answers come in the order of the requests, so the front entry belongs to this one;
            // it says whether the answer has a head but no body.
            bool headOnly = pending_.front();
            pending_.pop_front();
            // These answers carry no body whatever their headers say; reading Content-Length here
            // would swallow the next head.
            if (headOnly || code == 204 || code == 304) break;
            const Header* te = Find(r.value.headers, "transfer-encoding");
            const Header* cl = Find(r.value.headers, "content-length");
            // Transfer-Encoding is looked at first and overrides a Content-Length.
            if (te) {
                std::string_view v = te->value;
                auto last = v.rfind(',');
                if (EqualsNoCase(trim(last == std::string_view::npos ? v : v.substr(last + 1)), "chunked")) {
                    chunked_ = {};
                    state_ = State::Chunked;
                } else {
                    state_ = State::UntilClose;
                }
            } else if (cl) {
                uint64_t n = 0;
                auto [p, ec] = std::from_chars(cl->value.data(), cl->value.data() + cl->value.size(), n);
                // A length that is empty, has trailing characters or exceeds 64 bits leaves the
                // end of the body unknown.
                if (cl->value.empty() || ec != std::errc() || p != cl->value.data() + cl->value.size()) {
                    state_ = State::Lost;
                    return;
                }
                left_ = n;
                // With a length of 0 the state stays Head, so the next byte starts a new answer.
                if (n) state_ = State::Length;
            } else {
                // Without either header the body runs until the connection closes, so no later
                // answer can follow.
                state_ = State::UntilClose;
            }
            break;
        }
        case State::Length: {
            auto n = static_cast<std::size_t>(std::min<uint64_t>(left_, data.size()));
            left_ -= n;
            data.remove_prefix(n);
            if (left_ == 0) state_ = State::Head;
            break;
        }
        case State::Chunked:
            // The scanner reports how much it took and stops right after the final blank line, so
            // the rest of data is the next head.
            data.remove_prefix(chunked_.feed(data));
            if (chunked_.done()) state_ = State::Head;
            else if (chunked_.failed()) state_ = State::Lost;
            break;
        case State::UntilClose:
        // Neither state is left again here; the remaining bytes are ignored.
        case State::Lost:
            return;
        }
    }
}

// Walks the chunked coding byte by byte, with its place kept in members, so a chunk may be split
// anywhere between calls. Returns the bytes used, which is less than data.size() when the body
// ends or fails early. "0\\r\\n\\r\\n" goes through Size, SizeLF, Trailer and TrailerLF to Done
// and returns 5.
std::size_t ChunkedScanner::feed(std::string_view data) {
    std::size_t i = 0;
    while (i < data.size() && state_ != State::Done && state_ != State::Failed) {
        char c = data[i];
        switch (state_) {
        case State::Size: {
            int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (v >= 0) {
                // Fifteen hex digits are 60 bits, so left_ cannot overflow before the limit
                // applies.
                if (++digits_ > 15) state_ = State::Failed;
                // Builds on left_ being 0 at the start of each size line, which the end of Data
                // ensures. "1a" gives 1, then 1 * 16 + 10 = 26.
                left_ = left_ * 16 + static_cast<uint64_t>(v);
            } else if (digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
                state_ = State::SizeExt;
            } else if (digits_ > 0 && c == '\r') {
                state_ = State::SizeLF;
            } else {
                state_ = State::Failed;
            }
            ++i;
            break;
        }
        case State::SizeExt:
            // Extensions are skipped unread, but their length is limited so that a size line
            // without an end fails.
            if (c == '\r') state_ = State::SizeLF;
            else if (++lineLen_ > 4096) state_ = State::Failed;
            ++i;
            break;
        case State::SizeLF:
            if (c != '\n') {
                state_ = State::Failed;
                break;
            }
            ++i;
            lineLen_ = 0;
            digits_ = 0;
            // A chunk of size 0 is the last one, and trailer lines follow it instead of data.
            state_ = left_ == 0 ? State::Trailer : State::Data;
            break;
        case State::Data: {
            // Chunk data is skipped in one step, up to the end of the chunk or of the input.
            std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left_, data.size() - i));
            i += n;
            left_ -= n;
            if (left_ == 0) state_ = State::DataCR;
            break;
        }
        case State::DataCR:
            state_ = c == '\r' ? State::DataLF : State::Failed;
            ++i;
            break;
        case State::DataLF:
            state_ = c == '\n' ? State::Size : State::Failed;
            ++i;
            break;
        case State::Trailer:
            // Trailer lines until an empty one.
            if (c == '\r') state_ = State::TrailerLF;
            else if (++lineLen_ > 4096) state_ = State::Failed;
            ++i;
            break;
        case State::TrailerLF:
            if (c != '\n') {
                state_ = State::Failed;
                break;
            }
            ++i;
            // lineLen_ counts the characters before the CR, so 0 means the blank line that ends
            // the body; otherwise another trailer line follows.
            state_ = lineLen_ == 0 ? State::Done : State::Trailer;
            lineLen_ = 0;
            break;
        case State::Done:
        case State::Failed:
            break;
        }
    }
    return i;
}

// Takes two passes over the headers: the names listed in Connection must all be known before
// copying starts, as such a header may come after one that it names.
std::string ForwardHead(const Request& req, const ProxyTarget& pt) {
    std::vector<std::string_view> named;
    bool close = false;
    for (const auto& h : req.headers) {
        if (EqualsNoCase(h.name, "connection") || EqualsNoCase(h.name, "proxy-connection")) {
            if (HasToken(h.value, "close")) close = true;
            std::string_view v = h.value;
            while (!v.empty()) {
                auto comma = v.find(',');
                auto tok = trim(v.substr(0, comma));
                // The tokens are views into req.headers, which stays unchanged while they are in
                // use.
                if (!tok.empty()) named.push_back(tok);
                if (comma == std::string_view::npos) break;
                v.remove_prefix(comma + 1);
            }
        }
    }
    std::string out;
    out.reserve(256);
    out += req.method;
    out += ' ';
    // Sends the path rather than the absolute URI the client gave to the proxy.
    out += pt.path;
    out += req.minorVersion == 0 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
    bool hasHost = false;
    for (const auto& h : req.headers) {
        if (isHopByHop(h.name, named)) continue;
        if (EqualsNoCase(h.name, "host")) hasHost = true;
        out += h.name;
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    if (!hasHost) {
        out += "Host: ";
        Target t = pt.target;
        // Port 80 is left out of Host; an IPv6 address then needs its brackets added here, so
        // "::1" becomes "[::1]".
        out += t.port == 80 ? (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) : t.text();
        out += "\r\n";
    }
    // The client's wish to close applies to the next hop too, so a
    // close-delimited answer ends the client's connection as it expects.
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

}  // namespace core::http
