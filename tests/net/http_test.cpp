#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "helpers/httpserver.h"
#include "net/http.h"
#include "testutil.h"
#include "gzip.h"
#include "utils/process.h"
#include "utils/strings.h"

namespace {

using namespace std::chrono_literals;

utils::Context ctx() { return utils::Context::background().withTimeout(10s); }

class Http : public ::testing::Test {
protected:
    testutil::HttpServer http;
    std::mutex mu;
    httplib::Headers seenHeaders;
    std::string seenTarget;
    std::condition_variable over;
    bool testOver = false;

    void SetUp() override {
        auto& s = http.server;
        s.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
            res.status = 401;
            res.set_content("no", "text/plain");
        });
        s.Get("/gzip", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Encoding", "gzip");
            res.set_content(testutil::Gzip("hello gzip"), "application/octet-stream");
        });
        s.Get("/hop/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
            int n = std::stoi(req.matches[1]);
            if (n == 0) {
                res.set_content("arrived", "text/plain");
                return;
            }
            res.set_redirect("/hop/" + std::to_string(n - 1), 302);
            res.set_content("redirect body", "text/plain");
        });
        // The head and a first byte at once, the rest only when the test is over:
        // any time limit a test sets ends the transfer first, however slow the machine.
        s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
                if (offset == 0) {
                    sink.write("x", 1);
                    return true;
                }
                std::unique_lock lk(mu);
                over.wait(lk, [this] { return testOver; });
                sink.done();
                return true;
            });
        });
        s.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
                sink.write("{\"up\":1}\n", 9);
                std::this_thread::sleep_for(50ms);
                return true;  // endless, like a traffic stream
            });
        });
        auto record = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(mu);
            seenHeaders = req.headers;
            seenTarget = req.target;
            res.set_content(req.body, "text/plain");
        };
        s.Get(".*", record);
        s.Post(".*", record);
        http.start();
    }

    void TearDown() override {
        {
            std::lock_guard lk(mu);
            testOver = true;
        }
        over.notify_all();
        http.stop();  // the held handlers end before the fixture's members go
    }

    std::string header(const std::string& name) {
        std::lock_guard lk(mu);
        return httplib::detail::get_header_value(seenHeaders, name.c_str(), 0, "<none>");
    }
};

TEST_F(Http, StatusLineAndWholeBody) {
    auto r = net::Client{}.Do(ctx(), {.url = http.url() + "/plain"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->statusCode, 401);
    EXPECT_EQ(r->status, "401 Unauthorized");
    EXPECT_EQ(r->body, "no");
    EXPECT_EQ(net::HeaderValue(r->headers, "content-type"), "text/plain");
}

TEST_F(Http, GzipDecodedOnlyWhenAsked) {
    net::Request asked{.url = http.url() + "/gzip", .headers = {{"Accept-Encoding", "gzip"}}};
    auto r = net::Client{}.Do(ctx(), asked);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "hello gzip");

    auto raw = net::Client{}.Do(ctx(), {.url = http.url() + "/gzip"});
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->body, testutil::Gzip("hello gzip"));

    ASSERT_TRUE(net::Client{}.Do(ctx(), {.url = http.url() + "/echo"}));
    EXPECT_EQ(header("Accept-Encoding"), "<none>");
    asked.url = http.url() + "/echo";
    ASSERT_TRUE(net::Client{}.Do(ctx(), asked));
    EXPECT_EQ(header("Accept-Encoding"), "gzip");
}

TEST_F(Http, OnlyTheCallersHeaders) {
    net::Request req{.method = "POST", .url = http.url() + "/echo", .headers = {{"X-One", "1"}}, .body = "payload"};
    auto r = net::Client{}.Do(ctx(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "payload");
    EXPECT_EQ(header("X-One"), "1");
    for (const char* absent : {"User-Agent", "Accept", "Content-Type", "Expect", "Accept-Encoding", "Authorization"})
        EXPECT_EQ(header(absent), "<none>") << absent;

    // Header text that would break the header block never leaves the process.
    for (const net::Headers& bad : {net::Headers{{"Auth", "t\r\nX-Injected: 1"}}, net::Headers{{"Bad Name", "v"}},
                                    net::Headers{{"A:b", "v"}}}) {
        auto e = net::Client{}.Do(ctx(), {.url = http.url() + "/echo", .headers = bad});
        ASSERT_FALSE(e);
        EXPECT_TRUE(e.error().message().starts_with("net/http: invalid header field")) << e.error().message();
    }
}

TEST_F(Http, BasicAuth) {
    struct Case {
        std::string user, password, want;
    } cases[] = {
        {"", "s3cret", "Basic OnMzY3JldA=="},
        {"user", "pa:ss", "Basic dXNlcjpwYTpzcw=="},
        {"ab", "", "Basic YWI6"},
    };
    for (const auto& c : cases) {
        net::Request req{.url = http.url() + "/echo",
                         .headers = {{"Authorization", "Bearer replaced"}},
                         .basicAuth = net::BasicAuth{c.user, c.password}};
        ASSERT_TRUE(net::Client{}.Do(ctx(), req));
        EXPECT_EQ(header("Authorization"), c.want);
    }
}

TEST_F(Http, Redirects) {
    auto r = net::Client{}.Do(ctx(), {.url = http.url() + "/hop/3"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->statusCode, 200);
    EXPECT_EQ(r->body, "arrived");
    EXPECT_EQ(r->url, http.url() + "/hop/0");
    EXPECT_EQ(net::HeaderValue(r->headers, "Location"), std::nullopt);

    auto limited = net::Client{.maxRedirects = 2}.Do(ctx(), {.url = http.url() + "/hop/3"});
    EXPECT_FALSE(limited);

    auto unfollowed = net::Client{.maxRedirects = 0}.Do(ctx(), {.url = http.url() + "/hop/1"});
    ASSERT_TRUE(unfollowed);
    EXPECT_EQ(unfollowed->status, "302 Found");
    EXPECT_EQ(net::HeaderValue(unfollowed->headers, "Location"), "/hop/0");

    auto plain = net::Client{.httpsOnly = true}.Do(ctx(), {.url = http.url() + "/hop/0"});
    EXPECT_FALSE(plain);
    auto file = net::Client{}.Do(ctx(), {.url = "file:///etc/passwd"});
    EXPECT_FALSE(file);
}

TEST_F(Http, TimeLimits) {
    // The client's own limit: curl's words, not the context's.
    auto r = net::Client{.timeout = 250ms}.Do(ctx(), {.url = http.url() + "/slow"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message(), "context deadline exceeded");
    EXPECT_TRUE(utils::containsFold(r.error().message(), "timed out")) << r.error().message();

    // The caller's deadline while the body is still coming: the context's error,
    // with what had arrived attached. Long enough for the head to arrive on a
    // loaded machine under ThreadSanitizer.
    auto d = net::Client{}.Do(utils::Context::background().withTimeout(2s), {.url = http.url() + "/slow"});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "context deadline exceeded");
    const net::Response* part = d.error().find<net::Response>();
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->statusCode, 200);
    EXPECT_EQ(part->body, "x");

    auto gone = utils::Context::background().withCancel();
    gone.cancel();
    auto c = net::Client{}.Do(gone, {.url = http.url() + "/plain"});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "context canceled");
}

TEST_F(Http, StreamStopsWhenTheCallerHasEnough) {
    std::string got;
    int status = 0;
    auto r = net::Client{.timeout = 5s}.Stream(ctx(), {.url = http.url() + "/stream"},
                                              [&](const net::Response& head, std::string_view chunk) {
                                                  status = head.statusCode;
                                                  got.append(chunk);
                                                  return got.find('\n') == std::string::npos;
                                              });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(r->statusCode, 200);
    EXPECT_TRUE(got.starts_with("{\"up\":1}\n"));
    EXPECT_EQ(r->body, "");
}

TEST_F(Http, ProxyFromEnvironmentButNeverForLoopback) {
    // Our server doubles as the proxy: a proxied request arrives with the full URL as its target.
    testutil::ScopedEnv proxy("http_proxy", http.url());
    testutil::ScopedEnv none("no_proxy", "");
    auto viaProxy = net::Client{}.Do(ctx(), {.url = "http://backend.invalid/echo"});
    ASSERT_TRUE(viaProxy) << viaProxy.error().message();
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(seenTarget, "http://backend.invalid/echo");
    }

    testutil::ScopedEnv dead("http_proxy", "http://127.0.0.1:" + std::to_string(testutil::FreePort()));
    auto direct = net::Client{}.Do(ctx(), {.url = http.url() + "/echo"});
    ASSERT_TRUE(direct) << direct.error().message();
    auto byName = net::Client{}.Do(ctx(), {.url = "http://localhost:" + std::to_string(http.port()) + "/echo"});
    ASSERT_TRUE(byName) << byName.error().message();
}

// A certificate nobody vouches for is refused.
TEST(HttpErrors, UnverifiedCertificateIsRefused) {
    testutil::TempDir dir;
    auto gen = utils::RunCollect("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                             dir.file("key.pem"), "-out", dir.file("cert.pem")});
    ASSERT_TRUE(gen && gen->status.success()) << (gen ? gen->output : gen.error().message());

    httplib::SSLServer tls(dir.file("cert.pem").c_str(), dir.file("key.pem").c_str());
    ASSERT_TRUE(tls.is_valid());
    tls.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
    int port = tls.bind_to_any_port("127.0.0.1");
    std::thread th([&] { tls.listen_after_bind(); });
    while (!tls.is_running()) std::this_thread::sleep_for(1ms);

    auto r = net::Client{.httpsOnly = true}.Do(ctx(), {.url = "https://127.0.0.1:" + std::to_string(port) + "/"});
    tls.stop();
    th.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(utils::containsFold(r.error().message(), "certificate")) << r.error().message();
}

// SSL_CERT_FILE adds its authorities for every request; an unreadable file
// fails the request rather than silently trusting less or more.
TEST(HttpErrors, ExtraAuthoritiesFromSslCertFile) {
    testutil::TempDir dir;
    auto ca = testutil::MakeTestCA(dir.path());
    testutil::HttpServer tls(ca);
    tls.server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    tls.start();
    const net::Request req{.url = tls.url() + "/"};

    auto unknown = net::Client{}.Do(ctx(), req);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(utils::containsFold(unknown.error().message(), "certificate")) << unknown.error().message();
    {
        testutil::ScopedEnv trust("SSL_CERT_FILE", ca.caFile);
        auto trusted = net::Client{.httpsOnly = true}.Do(ctx(), req);
        ASSERT_TRUE(trusted) << trusted.error().message();
        EXPECT_EQ(trusted->body, "ok");
        // The name must still match the certificate.
        auto wrongName = net::Client{}.Do(ctx(), {.url = "https://127.0.0.2:" + std::to_string(tls.port()) + "/"});
        EXPECT_FALSE(wrongName);
    }
    testutil::ScopedEnv missing("SSL_CERT_FILE", dir.file("absent.pem"));
    EXPECT_FALSE(net::Client{}.Do(ctx(), req));
}

TEST(HttpErrors, RefusedConnectionIsCurlsMessage) {
    auto r = net::Client{}.Do(ctx(), {.url = "http://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Failed to connect to 127.0.0.1 port")) << r.error().message();
    EXPECT_EQ(r.error().find<net::Response>(), nullptr);
}

}  // namespace
