/*
 * Runs the services a client needs for a local trial: an account API, a password-protected metrics
 * page and an HTTPS release feed, each on its own loopback port. Demo::Start() fills in missing
 * ports and ids, opens the account store, prepares the release and registers the routes. It then
 * binds all servers before it starts any, and finally writes the V2Ray configuration and the
 * client's settings file. The handlers work on one shared Impl, whose fields are set before the
 * servers start, except for the atomic flag that ends the release offer. Destroying Impl stops the
 * servers and joins their threads.
 */
#include "demo.h"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <arpa/inet.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "authority.h"
#include "store.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/ports.h"
#include "utils/strings.h"
#include "utils/unicode.h"

namespace demo {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Mode 0600, for files that hold keys, ids or credentials.
constexpr auto kPrivate = fs::perms::owner_read | fs::perms::owner_write;
constexpr size_t kMaxName = 64;
constexpr size_t kMaxPassword = 1024;
constexpr int kProbeTimeoutMs = 1000;

// Random bytes from libsodium, with six bits fixed to mark the version and variant. A byte 6 of
// 0xAB becomes 0x4B, and a byte 8 of 0xFF becomes 0xBF. The 32 hex digits are then cut into groups
// of 8, 4, 4, 4 and 12.
std::string randomUUID() {
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    char hex[33];
    sodium_bin2hex(hex, sizeof hex, b, sizeof b);
    std::string h(hex);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string randomAlnum(size_t n) {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string s(n, ' ');
    // The - 1 leaves out the array's terminating NUL, so 62 characters can be drawn.
    // randombytes_uniform() gives each the same chance, which a plain remainder would not.
    for (auto& c : s) c = kChars[randombytes_uniform(sizeof kChars - 1)];
    return s;
}

std::string base64(std::string_view bytes) {
    // The length from libsodium includes room for a NUL that it writes itself, which is why the
    // string is shortened by one afterwards.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[sizeof d * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, d, sizeof d);
    return hex;
}

std::string percentEncode(std::string_view s) {
    std::string out;
    // The loop variable is unsigned because isalnum() is undefined for negative values, which
    // bytes above 0x7F would be as plain char. A space becomes %20 and a slash %2F, so a path fits
    // into a query value.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += utils::sprintf("%%%02X", c);
        }
    }
    return out;
}

std::string isoTime(int64_t unix) {
    std::time_t t = static_cast<std::time_t>(unix);
    // gmtime_r() fills a local struct, so handlers on different threads do not share a buffer.
    // Time 0 gives 1970-01-01T00:00:00Z.
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds the link from which a client configures itself. Ports, ids and paths must be those that
// V2RayConfig() writes, and both take them from the same V2Ray value. The remark is
// percent-encoded as a URL fragment for vless, but goes in unchanged for vmess, where it is part
// of a JSON document that is Base64-encoded as a whole. A kind outside the three cases gives an
// empty string.
std::string shareLink(const V2Ray& v, const Subscription& s) {
    const std::string name = percentEncode(s.remark);
    switch (s.kind) {
    case Kind::VlessTcp:
        return "vless://" + v.vlessID + "@127.0.0.1:" + std::to_string(v.vlessTcpPort) +
               "?type=tcp&security=none&encryption=none#" + name;
    case Kind::VlessWs:
        return "vless://" + v.vlessID + "@127.0.0.1:" + std::to_string(v.vlessWsPort) +
               "?type=ws&security=none&encryption=none&path=" + percentEncode(v.vlessWsPath) + "#" + name;
    case Kind::VmessWs: {
        json doc = {{"v", "2"},       {"ps", s.remark},  {"add", "127.0.0.1"}, {"port", std::to_string(v.vmessWsPort)},
                    {"id", v.vmessID}, {"aid", "0"},      {"scy", "auto"},      {"net", "ws"},
                    {"type", "none"},  {"host", ""},      {"path", v.vmessWsPath}, {"tls", ""}};
        return "vmess://" + base64(doc.dump());
    }
    }
    return {};
}

json inboundItem(const V2Ray& v, int64_t userID, const Subscription& s) {
    int64_t now = unixNow();
    std::string expire = "unlimited";
    bool expired = false;
    if (s.expiresAt) {
        // Rounds up to whole days: one second left counts as 1 day, 86400 seconds as 1 and 86401
        // as 2. Only a subscription whose time has passed gets 0, and that is what marks it
        // expired. An expiry of 0 means unlimited and skips this block.
        int64_t days = s.expiresAt > now ? (s.expiresAt - now + 86399) / 86400 : 0;
        expired = days == 0;
        expire = std::to_string(days) + " days";
    }
    bool vmess = s.kind == Kind::VmessWs;
    return {{"id", std::to_string(s.id)},
            {"inboundId", static_cast<int>(s.kind) + 1},
            {"remark", s.remark},
            {"config", shareLink(v, s)},
            {"createdAt", isoTime(s.createdAt)},
            {"expireDate", expire},
            {"totalTraffic", s.totalBytes},
            {"trafficUsage", s.usedBytes},
            {"status", expired ? "expired" : "active"},
            {"enable", !expired},
            {"clientId", s.id},
            {"serverId", "local-v2ray"},
            {"userId", std::to_string(userID)},
            {"type", vmess ? "vmess" : "vless"}};
}

// Time to open a TCP connection to 127.0.0.1:port, or nothing when it fails.
std::optional<double> probe(int port) {
    // Non-blocking, so that connect() returns at once and poll() below can limit the wait.
    // Otherwise the system's own connection timeout would apply.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto t0 = std::chrono::steady_clock::now();
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // EINPROGRESS means the attempt is still under way. The socket turns writable on success as
    // well as on failure, so SO_ERROR has to tell them apart. When poll() times out after 1000 ms
    // it returns 0, and the port counts as down.
    if (!up && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        up = ::poll(&p, 1, kProbeTimeoutMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
    if (!up) return std::nullopt;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A small but real ZIP for the offered release.
utils::Status writeReleaseZip(const std::string& path, const std::string& tag) {
    int err = 0;
    // An existing file at this path is emptied first, so starting again in the same folder does
    // not add to an old archive.
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) return utils::fail("create " + path + ": libzip error " + std::to_string(err));
    // The buffer must outlive zip_close, which reads it.
    std::string readme = "Tunvora " + tag + " (demo release)\nServed by tunvora-demo to try the updater.\n";
    zip_source_t* src = zip_source_buffer(z, readme.data(), readme.size(), 0);
    if (!src || zip_file_add(z, "README.txt", src, ZIP_FL_ENC_UTF_8) < 0) {
        // The archive owns the source only once zip_file_add() has succeeded. Until then it must
        // be freed here, and zip_discard() drops the archive without writing it.
        if (src) zip_source_free(src);
        zip_discard(z);
        return utils::fail("create " + path + ": add file");
    }
    if (zip_close(z) != 0) {
        // The message is copied first because it belongs to the archive, which zip_discard()
        // frees. A failed zip_close() leaves the archive open, so the discard is needed.
        std::string msg = zip_strerror(z);
        zip_discard(z);
        return utils::fail("create " + path + ": " + msg);
    }
    return {};
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    // dump() throws on text that is not valid UTF-8, so strings placed in a body must be valid.
    res.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& message) {
    // Keeps the same three fields as a successful answer, with data set to null, so a client can
    // read success and message in either case.
    reply(res, status, {{"success", false}, {"message", message}, {"data", nullptr}});
}

struct Credentials {
    std::string username, password;
};

// The JSON body of login and signup, or the 4xx already answered.
std::optional<Credentials> readCredentials(const httplib::Request& req, httplib::Response& res) {
    auto doc = utils::ParseJson(req.body);
    if (!doc || !doc->is_object()) {
        refuse(res, 400, "malformed JSON body");
        return std::nullopt;
    }
    auto u = doc->find("username");
    auto p = doc->find("password");
    if (u == doc->end() || p == doc->end() || !u->is_string() || !p->is_string()) {
        refuse(res, 400, "username and password must be strings");
        return std::nullopt;
    }
    // Signup and login both pass through here, so " Bob " and "bob" name the same account. The
    // password is taken exactly as sent, spaces included.
    Credentials c{utils::toLowerUnicode(utils::trimSpace(u->get<std::string>())), p->get<std::string>()};
    // Rejects control characters only. Bytes from 0x80 up pass, which lets names in UTF-8 through;
    // the limit of 64 counts bytes, not characters.
    bool control = std::any_of(c.username.begin(), c.username.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; });
    if (c.username.empty() || c.username.size() > kMaxName || control) {
        refuse(res, 400, "username must be 1 to 64 printable bytes");
        return std::nullopt;
    }
    if (c.password.empty() || c.password.size() > kMaxPassword) {
        refuse(res, 400, "password must be 1 to 1024 bytes");
        return std::nullopt;
    }
    return c;
}

}  // namespace

// The server side of what shareLink() hands out: one loopback inbound per kind, with the same
// ports, ids and WebSocket paths. The ports must be filled in already, as Start() does; a 0 would
// be written as it stands.
std::string V2RayConfig(const V2Ray& v) {
    auto inbound = [](int port, const char* protocol, json settings, json stream) {
        return json{{"listen", "127.0.0.1"},
                    {"port", port},
                    {"protocol", protocol},
                    {"settings", std::move(settings)},
                    {"streamSettings", std::move(stream)}};
    };
    // Both vless inbounds share these settings, and so one client id. The explicit json::array
    // keeps the client list an array, since nested braces alone could be read as an object.
    json vless = {{"clients", json::array({{{"id", v.vlessID}}})}, {"decryption", "none"}};
    // The alterId of 0 has to agree with the "aid" of "0" in the vmess link.
    json vmess = {{"clients", json::array({{{"id", v.vmessID}, {"alterId", 0}}})}};
    json cfg = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds", json::array({
                         inbound(v.vlessTcpPort, "vless", vless, {{"network", "tcp"}}),
                         inbound(v.vlessWsPort, "vless", vless,
                                 {{"network", "ws"}, {"wsSettings", {{"path", v.vlessWsPath}}}}),
                         inbound(v.vmessWsPort, "vmess", vmess,
                                 {{"network", "ws"}, {"wsSettings", {{"path", v.vmessWsPath}}}}),
                     })},
        {"outbounds", json::array({{{"protocol", "freedom"}}})},
    };
    return cfg.dump(2) + "\n";
}

// The handlers capture a pointer to this object, so it must not move while the servers run.
// Start() keeps it on the heap and hands only the owning pointer to Demo.
struct Demo::Impl {
    Options opts;
    std::unique_ptr<Store> store;
    std::string statusPassword, statusCredential, statusKey;
    // The offered release's asset, when there is one, and its signature's text.
    std::string assetName, assetPath, assetDigest, assetSignature;
    int64_t assetSize = 0;
    std::string publicKey;  // Base64 of the release key
    // Offered until the asset has been fetched: the build it installs carries
    // the same version, and would be offered it again.
    std::atomic<bool> offerTaken{false};

    httplib::Server api, status;
    // Stays null until prepareRelease() has a certificate to build it from, which is why the
    // destructor checks each pointer.
    std::unique_ptr<httplib::SSLServer> release;
    int apiPort = 0, statusPort = 0, releasePort = 0;
    std::vector<std::thread> threads;

    ~Impl() {
        for (httplib::Server* s : {&api, &status, static_cast<httplib::Server*>(release.get())})
            if (s) s->stop();
        // The threads are joined before any member goes away, because running handlers still use
        // the store and the strings. A std::thread destroyed while joinable would also end the
        // process.
        for (auto& t : threads) t.join();
    }

    utils::Status prepareRelease();

    void routeAPI();
    void routeStatus();
    void routeRelease();
    utils::Result<int> bind(httplib::Server& s);
    utils::Status run(httplib::Server& s);
    bool authorised(const httplib::Request& req) const;
};

utils::Result<int> Demo::Impl::bind(httplib::Server& s) {
    // Limits the size of a request body and has to be set before requests arrive, so it is done
    // along with the binding.
    s.set_payload_max_length(kMaxBody);
    // The system picks the port, and the socket stays bound from here on, so no other program can
    // take the port before run() starts accepting.
    int port = s.bind_to_any_port("127.0.0.1");
    if (port <= 0) return utils::fail("listen on 127.0.0.1: " + utils::errnoText(errno));
    return port;
}

utils::Status Demo::Impl::run(httplib::Server& s) {
    threads.emplace_back([&s] { s.listen_after_bind(); });
    // stop() only works once the accept loop runs.
    for (int i = 0; !s.is_running(); ++i) {
        // 5000 waits of at least 1 ms each give the server about five seconds to start before the
        // attempt is given up.
        if (i == 5000) return utils::fail("server did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
}

void Demo::Impl::routeAPI() {
    // The latency test's probe: nothing to read, so the figure is the path's.
    api.Get("/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    api.Post("/api/v1/user/signup", [this](const httplib::Request& req, httplib::Response& res) {
        auto c = readCredentials(req, res);
        if (!c) return;
        auto r = store->Signup(c->username, c->password);
        if (!r) return refuse(res, 500, r.error().message());
        // A name already in use is an ordinary outcome, not a store error, so it gets its own
        // status and message instead of a 500.
        if (r->first == Store::SignupResult::Taken) return refuse(res, 401, "username already taken");
        reply(res, 200, {{"success", true}, {"message", ""}, {"data", {{"token", r->second}, {"username", c->username}}}});
    });
    api.Post("/api/v1/user/login", [this](const httplib::Request& req, httplib::Response& res) {
        auto c = readCredentials(req, res);
        if (!c) return;
        auto token = store->Login(c->username, c->password);
        // Two checks in a row: an empty result is a failure of the store, while an empty optional
        // inside a good result means that the name or password did not match. Swapping them would
        // read a value that is not there.
        if (!token) return refuse(res, 500, token.error().message());
        if (!*token) return refuse(res, 401, "invalid username or password");
        reply(res, 200, {{"success", true}, {"message", ""}, {"data", {{"username", c->username}, {"token", **token}}}});
    });
    api.Post("/api/v1/user/verify", [this](const httplib::Request& req, httplib::Response& res) {
        auto doc = utils::ParseJson(req.body);
        if (!doc || !doc->is_object()) return refuse(res, 400, "malformed JSON body");
        auto t = doc->find("token");
        if (t == doc->end() || !t->is_string()) return refuse(res, 400, "token must be a string");
        auto user = store->UserForToken(t->get<std::string>());
        if (!user) return refuse(res, 500, user.error().message());
        if (!*user) return refuse(res, 401, "invalid token");
        reply(res, 200, {{"success", true}, {"message", ""}, {"data", {{"username", (*user)->second}}}});
    });
    api.Get("/api/v1/inbounds", [this](const httplib::Request& req, httplib::Response& res) {
        // A missing header gives an empty string, which is looked up like any other token.
        auto user = store->UserForToken(req.get_header_value("Auth"));
        if (!user) return refuse(res, 500, user.error().message());
        if (!*user) return refuse(res, 401, "invalid token");
        auto subs = store->Subscriptions((*user)->first);
        if (!subs) return refuse(res, 500, subs.error().message());
        json items = json::array();
        // Each item is built anew on every request, so days left and expiry follow the current
        // time without being stored.
        for (const auto& s : *subs) items.push_back(inboundItem(opts.v2ray, (*user)->first, s));
        reply(res, 200, {{"success", true}, {"message", ""}, {"data", {{"inbounds", items}}}});
    });
}

// Basic authorisation with an empty user name and the status password.
bool Demo::Impl::authorised(const httplib::Request& req) const {
    std::string h = req.get_header_value("Authorization");
    if (!h.starts_with("Basic ")) return false;
    // The decoded text must be a colon followed by the password, as the user name before the colon
    // is empty.
    std::string b64 = h.substr(6), want = ":" + statusPassword;
    // Decoded data is shorter than its Base64 text, so a buffer of the same size is large enough;
    // len receives the real length.
    std::string got(b64.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(got.data()), got.size(), b64.data(), b64.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    // The lengths are compared first because sodium_memcmp() reads len bytes from both sides. Its
    // running time does not depend on where the contents differ.
    return len == want.size() && sodium_memcmp(got.data(), want.data(), len) == 0;
}

void Demo::Impl::routeStatus() {
    status.Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req)) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"tunvora-status\"");
            res.set_content("unauthorized\n", "text/plain");
            return;
        }
        // Built inside the handler because apiPort is still 0 when the route is registered; it is
        // set when the server is bound.
        const std::pair<const char*, int> monitors[] = {{"VLESS TCP", opts.v2ray.vlessTcpPort},
                                                        {"VLESS WS", opts.v2ray.vlessWsPort},
                                                        {"VMess WS", opts.v2ray.vmessWsPort},
                                                        {"Account API", apiPort}};
        // The text format wants all samples of a metric together below its HELP and TYPE lines, so
        // the two groups are collected separately in a single pass.
        std::string statusLines, timeLines;
        for (auto [name, port] : monitors) {
            // The ports are probed one after the other on each request. With four monitors and a
            // timeout of 1000 ms, a request can take about four seconds. A failed probe is
            // reported as status 0 with a time of 0.000.
            auto ms = probe(port);
            std::string labels = utils::sprintf("monitor_name=\"%s\",monitor_type=\"port\",monitor_hostname=\"127.0.0.1\",monitor_port=\"%d\"",
                                                name, port);
            statusLines += "monitor_status{" + labels + "} " + (ms ? "1" : "0") + "\n";
            timeLines += "monitor_response_time{" + labels + "} " + utils::sprintf("%.3f", ms.value_or(0)) + "\n";
        }
        res.set_content("# HELP monitor_status Monitor status (1 = up, 0 = down, 2 = pending, 3 = maintenance)\n"
                        "# TYPE monitor_status gauge\n" +
                            statusLines +
                            "# HELP monitor_response_time Monitor response time (ms)\n"
                            "# TYPE monitor_response_time gauge\n" +
                            timeLines,
                        "text/plain; version=0.0.4; charset=utf-8");
    });
}

void Demo::Impl::routeRelease() {
    release->Get(R"(/repos/([^/]+)/([^/]+)/releases/latest)", [this](const httplib::Request& req, httplib::Response& res) {
        std::string repo = std::string(req.matches[1]) + "/" + std::string(req.matches[2]);
        if (!utils::equalFold(repo, opts.releaseRepo)) return reply(res, 404, {{"message", "Not Found"}});
        std::string base = "https://127.0.0.1:" + std::to_string(releasePort);
        // Read once, so that the tag and the asset list in one answer agree even if a download on
        // another thread ends the offer meanwhile.
        const bool offering = !assetName.empty() && !offerTaken;
        // Without an offer the running version is reported as the latest, with no assets, so the
        // client finds nothing newer.
        std::string tag = offering ? opts.offerRelease : opts.currentVersion;
        json assets = json::array();
        if (offering) {
            auto download = base + "/download/" + percentEncode(tag) + "/";
            assets.push_back({{"name", assetName},
                              {"browser_download_url", download + percentEncode(assetName)},
                              {"size", assetSize},
                              {"content_type", "application/octet-stream"},
                              {"digest", "sha256:" + assetDigest}});
            // The download route tests the same condition, so a signature that is not listed
            // cannot be fetched either.
            if (opts.releaseSignature != Options::Signature::Missing)
                assets.push_back({{"name", assetName + ".sig"},
                                  {"browser_download_url", download + percentEncode(assetName + ".sig")},
                                  {"size", assetSignature.size()},
                                  {"content_type", "text/plain"}});
        }
        reply(res, 200,
              {{"tag_name", tag},
               {"name", "Tunvora " + tag},
               {"html_url", base + "/" + opts.releaseRepo + "/releases/tag/" + percentEncode(tag)},
               {"draft", false},
               {"prerelease", false},
               {"published_at", isoTime(unixNow())},
               {"assets", assets}});
    });
    release->Get(R"(/download/([^/]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        if (!assetName.empty() && opts.releaseSignature != Options::Signature::Missing &&
            req.matches[2] == assetName + ".sig") {
            return res.set_content(assetSignature, "text/plain");
        }
        // Only the file name is compared; the tag in the path is not checked. The name is also the
        // only one served, so the request cannot select another file on disk.
        if (assetName.empty() || req.matches[2] != assetName) {
            res.status = 404;
            return;
        }
        auto bytes = readFile(assetPath);
        if (!bytes) {
            res.status = 500;
            return;
        }
        // Set only when the asset itself is fetched. Fetching the signature, in whichever order,
        // leaves the offer open.
        offerTaken = true;
        res.set_content(*bytes, "application/octet-stream");
    });
}

utils::Status Demo::Impl::prepareRelease() {
    auto identity = MakeLoopbackIdentity();
    if (!identity) return std::unexpected(identity.error());
    // Written before the feed starts, so the client can be told to trust this authority from its
    // first request.
    if (auto st = utils::ReplaceFile((fs::path(opts.dir) / "authority.pem").string(), identity->authorityPEM, kPrivate); !st)
        return st;
    // The server takes its own references to both.
    release = std::make_unique<httplib::SSLServer>(identity->cert.get(), identity->key.get());
    if (!release->is_valid()) return utils::fail("release feed: the TLS certificate was not taken");

    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    // The key pair is made even when nothing is offered, because the settings file names a public
    // key in both cases.
    publicKey = base64({reinterpret_cast<const char*>(pk), sizeof pk});
    if (opts.offerRelease.empty()) {
        sodium_memzero(sk, sizeof sk);
        return {};
    }
    // A file given by the caller is used as it is; otherwise a small archive is created in the
    // demo's folder.
    assetPath = opts.releaseAsset;
    if (assetPath.empty()) {
        assetPath = (fs::path(opts.dir) / "tunvora-linux-amd64.zip").string();
        if (auto st = writeReleaseZip(assetPath, opts.offerRelease); !st) return st;
    }
    auto bytes = readFile(assetPath);
    if (!bytes) return utils::fail("read release asset " + assetPath + ": cannot open");
    assetName = fs::path(assetPath).filename().string();
    assetSize = static_cast<int64_t>(bytes->size());
    // Size, digest and signature describe the bytes read now, while the download route reads the
    // file again. The file must therefore stay unchanged while the demo runs.
    assetDigest = sha256Hex(*bytes);

    if (opts.releaseSignature == Options::Signature::OtherKey) {
        unsigned char otherPK[crypto_sign_PUBLICKEYBYTES];
        // Replaces the secret key but not publicKey, so the signature is well formed and yet fails
        // against the published key.
        crypto_sign_keypair(otherPK, sk);
    }
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), sk);
    sodium_memzero(sk, sizeof sk);
    assetSignature = base64({reinterpret_cast<const char*>(sig), sizeof sig});
    // The 64-byte signature is 88 characters in Base64, and half of it leaves 44. Cutting after
    // encoding keeps the asset and its digest intact, so only the signature check can fail.
    if (opts.releaseSignature == Options::Signature::Truncated) assetSignature.resize(assetSignature.size() / 2);
    assetSignature += "\n";
    return {};
}

Demo::Demo(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, because the unique_ptr needs that to delete it.
Demo::~Demo() = default;

utils::Result<std::unique_ptr<Demo>> Demo::Start(Options opts) {
    // Comes first, since the ids, passwords and keys below all draw on libsodium. A return of 1
    // only means that it was initialised before.
    if (sodium_init() < 0) return utils::fail("libsodium: init failed");
    if (opts.dir.empty()) return utils::fail("demo: no folder given");
    if (auto st = utils::MakeDirs(opts.dir); !st) return std::unexpected(st.error());

    V2Ray& v = opts.v2ray;
    for (int* port : {&v.vlessTcpPort, &v.vlessWsPort, &v.vmessWsPort}) {
        // A port set by the caller is kept; 0 asks for a free one.
        if (*port) continue;
        auto p = utils::PickFreePort();
        if (!p) return std::unexpected(p.error());
        *port = *p;
    }
    if (v.vlessID.empty()) v.vlessID = randomUUID();
    if (v.vmessID.empty()) v.vmessID = randomUUID();

    auto impl = std::make_unique<Impl>();
    // Copied only after ports and ids are filled in. Done earlier, the share links and the
    // monitors would work with zeros and empty ids.
    impl->opts = opts;
    auto store = Store::Open((fs::path(opts.dir) / "accounts.db").string());
    if (!store) return std::unexpected(store.error());
    impl->store = std::move(*store);

    // The client keeps the status password scrambled: Base64 of the password
    // XOR-ed with a 7-byte key (44 bytes give the 60-character text).
    impl->statusPassword = randomAlnum(44);
    impl->statusKey = randomAlnum(7);
    std::string scrambled = impl->statusPassword;
    // The key repeats every 7 bytes, so byte 7 uses key byte 0 again. Applying the same XOR a
    // second time gives the password back. The result may hold unprintable bytes, hence the
    // Base64.
    for (size_t i = 0; i < scrambled.size(); ++i) scrambled[i] = static_cast<char>(scrambled[i] ^ impl->statusKey[i % 7]);
    impl->statusCredential = base64(scrambled);

    // Must run before routeRelease(), which registers its handlers on the server created here.
    if (auto st = impl->prepareRelease(); !st) return std::unexpected(st.error());

    impl->routeAPI();
    impl->routeStatus();
    impl->routeRelease();
    // Every port is known before any handler can run (they read them).
    const std::pair<httplib::Server*, int*> servers[] = {
        {&impl->api, &impl->apiPort}, {&impl->status, &impl->statusPort}, {impl->release.get(), &impl->releasePort}};
    for (auto [server, port] : servers) {
        auto p = impl->bind(*server);
        if (!p) return std::unexpected(p.error());
        *port = *p;
    }
    // A separate loop from the binding: if one server started before the next was bound, a request
    // could read a port that is still 0.
    for (const auto& entry : servers) {
        if (auto st = impl->run(*entry.first); !st) return std::unexpected(st.error());
    }

    std::unique_ptr<Demo> d(new Demo(std::move(impl)));
    // The files are written only once all servers are running, so a start that fails earlier does
    // not replace the settings of a previous run.
    if (auto st = utils::ReplaceFile(d->v2rayConfigPath(), V2RayConfig(v), kPrivate); !st)
        return std::unexpected(st.error());
    std::string ini = "# Written by tunvora-demo: points the client at the demo services.\n"
                      "[backend]\nurl = " + d->apiURL() + "\n"
                      "[status]\nurl = " + d->statusURL() + "\n"
                      "credential = " + d->impl_->statusCredential + "\n"
                      "key = " + d->impl_->statusKey + "\n"
                      "[release]\nrepo = " + opts.releaseRepo + "\n"
                      "api = " + d->releaseAPI() + "\n"
                      "public_key = " + d->releasePublicKey() + "\n"
                      "[latency]\nurl = " + d->latencyURL() + "\n";
    if (auto st = utils::ReplaceFile(d->settingsPath(), ini, kPrivate); !st) return std::unexpected(st.error());
    return d;
}

std::string Demo::apiURL() const { return "http://127.0.0.1:" + std::to_string(impl_->apiPort); }
std::string Demo::statusURL() const { return "http://127.0.0.1:" + std::to_string(impl_->statusPort) + "/metrics"; }
// Served by the account API, so a latency test measures the way to that server.
std::string Demo::latencyURL() const { return apiURL() + "/generate_204"; }
// Only the root: the client has to add the /repos/... path that routeRelease() answers.
std::string Demo::releaseAPI() const { return "https://127.0.0.1:" + std::to_string(impl_->releasePort); }
// Has to name the same file that prepareRelease() writes.
std::string Demo::authorityFile() const { return (fs::path(impl_->opts.dir) / "authority.pem").string(); }
std::string Demo::releasePublicKey() const { return impl_->publicKey; }
const std::string& Demo::statusPassword() const { return impl_->statusPassword; }
const V2Ray& Demo::v2ray() const { return impl_->opts.v2ray; }
std::string Demo::settingsPath() const { return (fs::path(impl_->opts.dir) / "tunvora.ini").string(); }
std::string Demo::v2rayConfigPath() const { return (fs::path(impl_->opts.dir) / "v2ray.json").string(); }
// Repeats the path that Start() passes to Store::Open(), so the two must be changed together.
std::string Demo::databasePath() const { return (fs::path(impl_->opts.dir) / "accounts.db").string(); }

}  // namespace demo
