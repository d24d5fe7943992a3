#include "net/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "utils/strings.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header names are tokens; values may not break the header block.
bool validHeader(const std::string& name, const std::string& value) {
    if (name.empty()) return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127 || c == ':') return false;
    }
    return value.find_first_of("\r\n", 0) == std::string::npos && value.find('\0') == std::string::npos;
}

bool validMethod(const std::string& m) {
    return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
    });
}

// Loopback is never proxied; everything else follows no_proxy from the environment.
std::string noProxyList() {
    const char* env = std::getenv("no_proxy");
    if (!env || !*env) env = std::getenv("NO_PROXY");
    std::string list = env ? utils::trimSpace(env) : std::string();
    if (list == "*") return list;
    if (!list.empty()) list += ",";
    return list + "localhost,127.0.0.0/8,::1";
}

bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

struct Transfer {
    const ChunkFn* onChunk = nullptr;
    bool follow = false;
    size_t maxBody = 0;
    // libcurl decodes gzip inside one call: a small reply that inflates a long
    // way must still end at the deadline, not only between calls.
    std::optional<Clock::time_point> deadline;
    bool tooLarge = false;
    bool late = false;
    Response resp;
    bool headDone = false;  // the final reply's status line and headers are in
    bool stopped = false;   // the caller ended the stream
    bool parseHead(std::string_view line);
};

bool Transfer::parseHead(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new reply (after a redirect or an interim 1xx) starts over.
        resp.headers.clear();
        headDone = false;
        size_t sp = line.find(' ');
        std::string rest = sp == std::string_view::npos ? std::string() : utils::trimSpace(line.substr(sp + 1));
        resp.statusCode = std::atoi(rest.c_str());
        if (rest.find(' ') == std::string::npos) {
            std::string reason = ReasonPhrase(resp.statusCode);
            resp.status = reason.empty() ? rest : rest + " " + reason;
        } else {
            resp.status = rest;
        }
        return true;
    }
    if (line.empty()) {
        bool interim = resp.statusCode >= 100 && resp.statusCode < 200;
        bool followed = follow && isRedirect(resp.statusCode) && HeaderValue(resp.headers, "Location");
        headDone = resp.statusCode != 0 && !interim && !followed;
        return true;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    resp.headers.emplace_back(std::string(line.substr(0, colon)), utils::trimSpace(line.substr(colon + 1)));
    return true;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    static_cast<Transfer*>(user)->parseHead(std::string_view(data, size * n));
    return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view chunk(data, size * n);
    if (t->deadline && Clock::now() >= *t->deadline) {
        t->late = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (!t->onChunk) {
        if (t->maxBody && t->resp.body.size() + chunk.size() > t->maxBody) {
            t->tooLarge = true;
            return CURL_WRITEFUNC_ERROR;
        }
        t->resp.body.append(chunk);
        return chunk.size();
    }
    if (!(*t->onChunk)(t->resp, chunk)) {
        t->stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return chunk.size();
}

// SSL_CERT_FILE adds a deployment's (or a test's) own authorities to the
// system store; libcurl itself reads no such variable.
std::string extraCAFile() {
    const char* env = std::getenv("SSL_CERT_FILE");
    return env ? std::string(env) : std::string();
}

CURLcode addExtraCAs(CURL*, void* sslCtx, void* file) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
    if (!store || X509_STORE_load_file(store, static_cast<const std::string*>(file)->c_str()) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

utils::Result<Response> perform(const Client& c, const utils::Context& ctx, const Request& req,
                                const ChunkFn* onChunk) {
    if (ctx.done()) return utils::fail(ctx.err());
    if (!validMethod(req.method)) return utils::fail("net/http: invalid method " + req.method);
    globalInit();

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return utils::fail("net/http: cannot create a transfer");
    CURL* e = easy.get();

    // Header list: the caller's, with libcurl's own defaults switched off.
    curl_slist* raw = nullptr;
    struct ListGuard {
        curl_slist*& l;
        ~ListGuard() { curl_slist_free_all(l); }
    } guard{raw};
    auto add = [&](const std::string& line) {
        if (curl_slist* grown = curl_slist_append(raw, line.c_str())) raw = grown;
    };
    std::optional<std::string> acceptEncoding;
    bool hasAccept = false, hasContentType = false;
    for (const auto& [name, value] : req.headers) {
        if (!validHeader(name, value)) return utils::fail("net/http: invalid header field " + name);
        if (req.basicAuth && utils::equalFold(name, "Authorization")) continue;
        if (utils::equalFold(name, "Accept-Encoding")) {
            acceptEncoding = value;
            continue;
        }
        hasAccept = hasAccept || utils::equalFold(name, "Accept");
        hasContentType = hasContentType || utils::equalFold(name, "Content-Type");
        add(value.empty() ? name + ";" : name + ": " + value);
    }
    if (req.basicAuth)
        add("Authorization: Basic " + utils::base64Encode(req.basicAuth->user + ":" + req.basicAuth->password));
    if (!hasAccept) add("Accept:");
    if (!hasContentType) add("Content-Type:");
    add("Expect:");

    std::string noProxy = noProxyList();
    const char* protocols = c.httpsOnly ? "https" : "http,https";
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t;
    t.onChunk = onChunk;
    t.follow = c.maxRedirects > 0;
    t.maxBody = onChunk ? 0 : c.maxBody;
    if (c.timeout.count() > 0) t.deadline = Clock::now() + c.timeout;
    if (auto dl = ctx.deadline(); dl && (!t.deadline || *dl < *t.deadline)) t.deadline = *dl;

    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, raw);
    curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t.follow ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(c.maxRedirects));
    const std::string caFile = extraCAFile();
    if (!caFile.empty()) {
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, addExtraCAs);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &caFile);
    }
    if (c.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(c.timeout.count()));
    if (acceptEncoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, acceptEncoding->c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

    if (req.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.method == "GET" && req.body.empty()) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    // The multi interface lets us look at the context between short waits.
    curl_multi_add_handle(multi.get(), e);
    bool cancelled = false;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) {
            curl_multi_remove_handle(multi.get(), e);
            return utils::fail(curl_multi_strerror(mc));
        }
        if (!running) break;
        if (ctx.done()) {
            cancelled = true;
            break;
        }
        auto wait = std::chrono::milliseconds(100);
        if (auto dl = ctx.deadline()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Clock::now());
            wait = std::clamp(left, std::chrono::milliseconds(1), wait);
        }
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }

    CURLcode rc = CURLE_OK;
    if (!cancelled) {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi.get(), &left))
            if (m->msg == CURLMSG_DONE && m->easy_handle == e) rc = m->data.result;
    }
    char* effective = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) t.resp.url = effective;
    curl_multi_remove_handle(multi.get(), e);

    if (!cancelled && (rc == CURLE_OK || t.stopped)) {
        if (!t.headDone && t.resp.statusCode == 0) return utils::fail("net/http: no reply");
        return std::move(t.resp);
    }
    if (t.tooLarge)
        return utils::fail(utils::Error::withDetail(
            utils::sprintf("net/http: reply body larger than %zu bytes", c.maxBody), BodyTooLarge{c.maxBody}));
    std::string msg;
    if (cancelled) msg = ctx.err();
    else if (t.late) msg = ctx.deadline() && Clock::now() >= *ctx.deadline() ? ctx.err() : "net/http: timeout reading the reply";
    else if (errbuf[0]) msg = errbuf;
    else msg = curl_easy_strerror(rc);
    if (t.headDone) return utils::fail(utils::Error::withDetail(std::move(msg), std::move(t.resp)));
    return utils::fail(std::move(msg));
}

}  // namespace

std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (utils::equalFold(k, name)) return v;
    return std::nullopt;
}

utils::Result<Response> Client::Do(const utils::Context& ctx, const Request& req) const {
    return perform(*this, ctx, req, nullptr);
}

utils::Result<Response> Client::Stream(const utils::Context& ctx, const Request& req, const ChunkFn& onChunk) const {
    return perform(*this, ctx, req, &onChunk);
}

std::string ReasonPhrase(int code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 413: return "Request Entity Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return {};
    }
}

}  // namespace net
