/*
 * Drives api::Client over real HTTP against a local server and checks its results, error texts,
 * typed errors and the requests it sent; the inbounds decoder is also tested directly. The
 * fixture's handler copies each request into seen under mu, then calls reply without the lock. A
 * typical test sets reply, makes a client call that blocks until it ends, then examines the result
 * or, holding mu, the recorded request. Handlers that stall wait on a condition that TearDown
 * signals before it stops the server.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "api/api.h"
#include "helpers/httpserver.h"
#include "testutil.h"
#include "gzip.h"

namespace {

using namespace std::chrono_literals;

// Holds copies, because the request object belongs to the server and is read by the test only
// after the handler has returned.
struct Seen {
    std::string method, path, body;
    httplib::Headers headers;
};

// The account backend stand-in: every route answers through `reply`, and the
// last request is kept for inspection.
class Backend : public ::testing::Test {
protected:
    testutil::HttpServer http;
    std::mutex mu;
    Seen seen;
    // Must be set before the first request, since calling an empty std::function throws. It is
    // read and assigned without mu, so replace it only while no request is being handled.
    std::function<void(const httplib::Request&, httplib::Response&)> reply;
    bool released = false;
    std::condition_variable releasedCv;

    void SetUp() override {
        auto handle = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lk(mu);
                seen = {req.method, req.path, req.body, req.headers};
            }
            // Called after the lock's block has ended: a reply may enter stall(), which locks mu
            // itself, and std::mutex cannot be locked twice by one thread.
            reply(req, res);
        };
        http.server.Post(".*", handle);
        http.server.Get(".*", handle);
        http.start();
    }
    void TearDown() override {
        // Comes before stop() because a handler still waiting in stall() would otherwise keep its
        // server thread occupied during the shutdown.
        release();
        http.stop();
    }
    // Lets a stalled handler finish.
    void release() {
        std::lock_guard lk(mu);
        released = true;
        releasedCv.notify_all();
    }
    void stall() {
        std::unique_lock lk(mu);
        // The wait gives up mu while sleeping, so release() and the recording of further requests
        // can take it. The predicate covers spurious wakeups and a release that came first;
        // released is never set back, so later stalls in the same test return at once.
        releasedCv.wait(lk, [this] { return released; });
    }
    void answer(int status, std::string body) {
        // Captures status and body by value, so the reply stays valid after the caller's strings
        // are gone.
        reply = [status, body](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/json");
        };
    }
    // Under the lock.
    std::string header(const char* name) const { return seen.headers.count(name) ? seen.headers.find(name)->second : ""; }
    api::Client client() const { return api::Client{.URL = http.url()}; }
    // Each call starts a new ten-second budget, so a hanging request fails its test instead of
    // blocking the whole run.
    utils::Context ctx() const { return utils::Context::background().withTimeout(10s); }
};

// One table row: the canned reply and what the client must make of it. Login and signup compare
// wantError in full, while verify treats it as a prefix.
struct Outcome {
    const char* name;
    int status;
    std::string body;
    std::string wantError;  // empty: success
    // Stays 0 for a 200 reply whose JSON reports failure: that is an error, but not an HTTPError.
    int wantHTTPStatus;     // an HTTPError with this status, 0: none
};

// Exactly 73 bytes long, which is why the row with bytes after the JSON expects the parse error at
// column 74. Changing this text moves that column.
const std::string okLogin = R"({"success":true,"message":"","data":{"username":"alice","token":"tok-1"}})";

TEST_F(Backend, LoginOutcomes) {
    // Login accepts 200 only, so even a well-formed 201 becomes an HTTPError. A 200 still fails
    // when success is false or the token is empty, with the backend's message after the prefix.
    // The NUL row gives its length explicitly, because a plain literal would end at the NUL and
    // append nothing.
    const Outcome cases[] = {
        {"ok", 200, okLogin, "", 0},
        {"created is refused", 201, okLogin, "http 201: " + okLogin, 201},
        {"unauthorized", 401, "bad credentials", "http 401: bad credentials", 401},
        {"server error", 500, "boom", "http 500: boom", 500},
        {"not success", 200, R"({"success":false,"message":"wrong password"})", "login failed: wrong password", 0},
        {"empty token", 200, R"({"success":true,"message":"no token","data":{"token":""}})", "login failed: no token", 0},
        {"empty message", 200, R"({"success":false})", "login failed: ", 0},
        {"junk after a NUL", 200, okLogin + std::string("\0 x", 3),
         "decode error: json: parse error at line 1, column 74: syntax error while parsing value - invalid literal; "
         "last read: '<U+0000>'; expected end of input",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.status, c.body);
        auto r = client().Login(ctx(), "Alice", "pw");
        if (c.wantError.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->Data.Token, "tok-1");
            EXPECT_EQ(r->Data.Username, "alice");
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.wantError);
        const api::HTTPError* h = r.error().find<api::HTTPError>();
        if (c.wantHTTPStatus) {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(h->StatusCode, c.wantHTTPStatus);
            EXPECT_EQ(h->Body, c.body);
        } else {
            EXPECT_EQ(h, nullptr);
        }
    }
}

// Unlike login, signup also decodes a 201. The token is still required: the last row has success
// true but no token and no message, so the error ends right after the prefix.
TEST_F(Backend, SignupOutcomes) {
    const std::string ok = R"({"success":true,"data":{"token":"tok-2","username":"bob"}})";
    const Outcome cases[] = {
        {"ok", 200, ok, "", 0},
        {"created decodes", 201, ok, "", 0},
        {"unauthorized", 401, "nope", "http 401: nope", 401},
        {"server error", 500, "", "http 500: ", 500},
        {"not success", 200, R"({"success":false,"message":"user exists"})", "signup failed: user exists", 0},
        {"empty token", 201, R"({"success":true,"data":{"username":"bob"}})", "signup failed: ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.status, c.body);
        auto r = client().Signup(ctx(), "BOB", "pw");
        if (c.wantError.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->Data.Token, "tok-2");
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.wantError);
        const api::HTTPError* h = r.error().find<api::HTTPError>();
        // Checks both directions at once, an HTTPError missing where one is due and one present
        // where none belongs; the guard below then covers the rows without one.
        ASSERT_EQ(h != nullptr, c.wantHTTPStatus != 0);
        if (h) {
            EXPECT_EQ(h->StatusCode, c.wantHTTPStatus);
        }
    }
}

TEST_F(Backend, VerifyOutcomes) {
    const Outcome cases[] = {
        {"ok", 200, R"({"success":true,"data":{"username":"carol"}})", "", 0},
        {"empty user name is fine", 200, R"({"success":true})", "", 0},
        {"unauthorized keeps its status", 401, "token expired", "verify failed: token expired", 401},
        {"not success", 200, R"({"success":false,"message":"revoked"})", "verify failed: revoked", 0},
        {"garbage", 200, "<html>", "decode error: ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.status, c.body);
        auto r = client().Verify(ctx(), "tok-3");
        if (c.wantError.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            continue;
        }
        ASSERT_FALSE(r);
        // Compared as a prefix because the garbage row leaves the parser's own wording after
        // "decode error: " open.
        EXPECT_TRUE(r.error().message().starts_with(c.wantError)) << r.error().message();
        // The message stays plain; what the backend said stays inspectable,
        // so that only its own refusal ends a stored session.
        const api::HTTPError* h = r.error().find<api::HTTPError>();
        // A missing HTTPError counts as 0, matching the table's value for none.
        EXPECT_EQ(h ? h->StatusCode : 0, c.wantHTTPStatus);
        const api::Refused* no = r.error().find<api::Refused>();
        // The dash stands for no Refused at all, which keeps it apart from a Refused with an empty
        // message. Only the 200 reply with success false carries one; the 401 row must not.
        EXPECT_EQ(no ? no->Message : "-", std::string(c.name) == "not success" ? "revoked" : "-");
    }
    std::lock_guard lk(mu);
    // seen now holds the request of the last row. Verify sends the token in the JSON body and not
    // in the Auth header, the reverse of GetInbounds.
    EXPECT_EQ(seen.body, R"({"token":"tok-3"})");
    EXPECT_EQ(seen.headers.count("Auth"), 0u);
}

TEST_F(Backend, RequestsOnTheWire) {
    answer(200, okLogin);
    // The user name goes out in lower case, while the password keeps its case and has only its
    // quotes escaped for JSON.
    ASSERT_TRUE(client().Login(ctx(), "MiXeD.User", "PaSs \"w0rd\""));
    {
        // The block drops the lock before the next request. Were it still held, the handler could
        // not record that request and the client call would run into its deadline.
        std::lock_guard lk(mu);
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.path, "/api/v1/user/login");
        EXPECT_EQ(seen.body, R"({"username":"mixed.user","password":"PaSs \"w0rd\""})");
        EXPECT_EQ(header("Content-Type"), "application/json");
        EXPECT_EQ(header("Accept-Encoding"), "gzip");
        EXPECT_EQ(seen.headers.count("User-Agent"), 0u);
    }

    answer(201, R"({"success":true,"data":{"token":"t"}})");
    // Lower-casing must reach beyond ASCII: Ä becomes ä in the body checked below.
    ASSERT_TRUE(client().Signup(ctx(), "ÄNNE", "x"));
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(seen.path, "/api/v1/user/signup");
        EXPECT_EQ(seen.body, R"({"username":"änne","password":"x"})");
    }

    answer(200, R"({"success":true,"data":{"inbounds":[]}})");
    ASSERT_TRUE(client().GetInbounds(ctx(), "secret-token"));
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.path, "/api/v1/inbounds");
    EXPECT_EQ(seen.body, "");
    EXPECT_EQ(header("Auth"), "secret-token");
    EXPECT_EQ(header("Content-Type"), "application/json");
}

// The first entry fills every field the test reads and adds an unknown key, extra; the second
// leaves most keys out and has a null expireDate, to exercise the defaults.
const std::string inboundsBody = R"({"success":true,"message":"","data":{"inbounds":[
  {"id":"a1","inboundId":7,"remark":"Germany","config":"vless://u@h:443","createdAt":"2024-01-02",
   "expireDate":"30 days","totalTraffic":107374182400,"trafficUsage":1048576,"status":"active",
   "enable":true,"clientId":12,"serverId":"s1","userId":"u1","type":"vless","extra":{"x":[1,2]}},
  {"remark":"Unlimited","config":"","totalTraffic":0,"expireDate":null}]}})";

TEST_F(Backend, GzipInboundsEqualPlain) {
    // A content type the server library leaves alone, so one reply is plain
    // and the other gzip-coded by us.
    reply = [](const httplib::Request&, httplib::Response& res) {
        res.set_content(inboundsBody, "application/octet-stream");
    };
    auto plain = client().GetInbounds(ctx(), "t");
    ASSERT_TRUE(plain) << plain.error().message();

    reply = [](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        res.set_header("Content-Encoding", "gzip");
        // Compresses the very text used for the plain reply, so any difference between the two
        // decoded lists comes from the gzip path.
        res.set_content(testutil::Gzip(inboundsBody), "application/octet-stream");
    };
    auto zipped = client().GetInbounds(ctx(), "t");
    ASSERT_TRUE(zipped) << zipped.error().message();

    ASSERT_EQ(plain->Data.Inbounds.size(), 2u);
    EXPECT_EQ(plain->Data.Inbounds, zipped->Data.Inbounds);
    const api::InboundItem& first = plain->Data.Inbounds[0];
    EXPECT_EQ(first.ID, "a1");
    EXPECT_EQ(first.InboundID, 7);
    EXPECT_EQ(first.Remark, "Germany");
    EXPECT_EQ(first.Config, "vless://u@h:443");
    EXPECT_EQ(first.CreatedAt, "2024-01-02");
    EXPECT_EQ(first.ExpireDate, "30 days");
    // This value does not fit in 32 bits, so a narrower field or conversion would show up here.
    EXPECT_EQ(first.TotalTraffic, 107374182400);
    EXPECT_EQ(first.TrafficUsage, 1048576);
    EXPECT_EQ(first.Status, "active");
    EXPECT_TRUE(first.Enable);
    EXPECT_EQ(first.ClientID, 12);
    EXPECT_EQ(first.ServerID, "s1");
    EXPECT_EQ(first.UserID, "u1");
    EXPECT_EQ(first.Type, "vless");
    // Absent keys, an empty config, a zero total and a null date must all leave the same values as
    // an item on which only Remark was set.
    EXPECT_EQ(plain->Data.Inbounds[1], (api::InboundItem{.Remark = "Unlimited"}));
}

// Missing inbounds and null data are successes with an empty list. The 204 row shows that another
// 2xx goes on to the decoder, which fails on the empty body, while the 403 is reported with the
// backend's text. Key names match regardless of case.
TEST_F(Backend, InboundsOutcomes) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string wantError;  // prefix; empty: success
        size_t wantItems;
    } cases[] = {
        {"no inbounds key", 200, R"({"success":true,"data":{}})", "", 0},
        {"null data", 200, R"({"success":true,"data":null})", "", 0},
        {"not success", 200, R"({"success":false,"message":"maintenance"})", "server error: maintenance", 0},
        {"other 2xx not success", 204, "", "decode error: ", 0},
        {"refused", 403, "forbidden token", "get inbounds failed: forbidden token", 0},
        {"fraction", 200, R"({"success":true,"data":{"inbounds":[{"totalTraffic":1.5}]}})",
         "decode error: json: cannot decode number 1.5 into data.inbounds[0].totalTraffic of type int64", 0},
        {"capitalised keys", 200,
         R"({"Success":true,"DATA":{"Inbounds":[{"REMARK":"X","Config":"vmess://e30=","TotalTraffic":5}]}})", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.status, c.body);
        auto r = client().GetInbounds(ctx(), "t");
        if (c.wantError.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->Data.Inbounds.size(), c.wantItems);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with(c.wantError)) << r.error().message();
    }
    // Repeats the capitalised reply because the loop compares only the item count, not the values
    // that were decoded.
    answer(200, R"({"Success":true,"DATA":{"Inbounds":[{"REMARK":"X","Config":"vmess://e30=","TotalTraffic":5}]}})");
    auto r = client().GetInbounds(ctx(), "t");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Data.Inbounds[0], (api::InboundItem{.Remark = "X", .Config = "vmess://e30=", .TotalTraffic = 5}));
}

// The decoder on its own: types and ranges must fit, nothing else matters.
TEST(Decode, FieldRules) {
    // The integer rows sit on the int64 limits: both extremes pass and one above the maximum
    // fails. 1e3 is refused although its value is whole, and strings are not converted to numbers
    // or booleans. A null item or field and unknown keys pass; any text after the JSON value
    // fails.
    struct Case {
        std::string body;
        bool ok;
    } cases[] = {
        {R"({"success":true,"data":{"inbounds":[{"inboundId":-9223372036854775808}]}})", true},
        {R"({"success":true,"data":{"inbounds":[{"inboundId":9223372036854775807}]}})", true},
        {R"({"success":true,"data":{"inbounds":[{"inboundId":9223372036854775808}]}})", false},
        {R"({"success":true,"data":{"inbounds":[{"inboundId":1e3}]}})", false},
        {R"({"success":true,"data":{"inbounds":[{"inboundId":"7"}]}})", false},
        {R"({"success":true,"data":{"inbounds":[{"remark":7}]}})", false},
        {R"({"success":true,"data":{"inbounds":[{"enable":"true"}]}})", false},
        {R"({"success":true,"data":{"inbounds":{"remark":"x"}}})", false},
        {R"({"success":"yes"})", false},
        {R"({"success":true,"data":[]})", false},
        {R"([])", false},
        {R"({"success":true,"data":{"inbounds":[null,{"remark":null,"unknown":[{}]}]}})", true},
        {R"({"success":true} trailing)", false},
        {std::string(R"({"success":true})") + std::string("\0 x", 3), false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = api::DecodeInboundsResponse(c.body);
        EXPECT_EQ(bool(r), c.ok) << c.body << " -> " << (r ? "ok" : r.error().message());
    }
}

TEST_F(Backend, CallerDeadlineCutsStalledServer) {
    reply = [this](const httplib::Request&, httplib::Response& res) {
        stall();
        res.set_content(okLogin, "application/json");
    };
    auto start = std::chrono::steady_clock::now();
    // Nothing signals the stalled handler before TearDown, so only the 300 ms deadline can end
    // this call. The five-second check leaves slow machines room yet still catches a call that
    // ignores it.
    auto r = client().Login(utils::Context::background().withTimeout(300ms), "a", "b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "context deadline exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // This context has no deadline, so cancellation is its only end. The thread cancels through
    // its own copy of c, which must also reach the copy the running call uses.
    auto c = utils::Context::background().withCancel();
    std::thread canceller([c] {
        std::this_thread::sleep_for(200ms);
        c.cancel();
    });
    auto v = client().Verify(c, "t");
    // Joined before the assertions, because a failing ASSERT returns from the test and destroying
    // a joinable std::thread terminates the program.
    canceller.join();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "context canceled");
}

TEST_F(Backend, TransportErrorsAreUnprefixed) {
    // Relies on FreePort() naming a port nobody listens on, so the connection is refused before
    // any HTTP reply exists and no HTTPError can be attached.
    api::Client refused{.URL = "http://127.0.0.1:" + std::to_string(testutil::FreePort())};
    auto r = refused.Login(ctx(), "a", "b");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Failed to connect to 127.0.0.1 port")) << r.error().message();
    EXPECT_EQ(r.error().find<api::HTTPError>(), nullptr);

    auto g = refused.GetInbounds(ctx(), "t");
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().message().starts_with("Failed to connect")) << g.error().message();

    // An unusable URL scheme must fail as well, and without the "verify failed" prefix that marks
    // an answer from the backend.
    api::Client bad{.URL = "ftp://127.0.0.1"};
    auto b = bad.Verify(ctx(), "t");
    ASSERT_FALSE(b);
    EXPECT_FALSE(b.error().message().starts_with("verify failed")) << b.error().message();
}

// A reply that breaks off mid-body is judged on what arrived.
TEST_F(Backend, BrokenBodyIsJudgedOnWhatArrived) {
    reply = [](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        // The provider is called again with the number of bytes written so far: at offset 0 it
        // sends the 7 bytes of "expired", at offset 7 it returns false and the reply ends
        // unfinished.
        res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
            if (offset > 0) return false;  // drop the connection without the final chunk
            sink.write("expired", 7);
            return true;
        });
    };
    auto r = client().Verify(ctx(), "t");
    ASSERT_FALSE(r);
    // Status 401 and the partial body give the same message as a complete reply would; the broken
    // transfer itself is not reported.
    EXPECT_EQ(r.error().message(), "verify failed: expired");
}

}  // namespace

namespace {

// n zero bytes as gzip, made piece by piece: about n/1000 bytes on the wire.
std::string gzipZeros(size_t n) {
    z_stream z{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead
    // of its own.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string zeros(1 << 20, '\0'), out, buf(1 << 16, '\0');
    // Has no condition because the last piece needs a pass with Z_FINISH; n = 0 also gets that one
    // pass and yields a valid empty stream. For 256 MiB there are 256 passes of 1 MiB, and only
    // the last one finishes.
    for (size_t left = n;;) {
        size_t take = std::min(left, zeros.size());
        left -= take;
        z.next_in = reinterpret_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(take);
        int flush = left ? Z_NO_FLUSH : Z_FINISH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf.data());
            z.avail_out = static_cast<uInt>(buf.size());
            deflate(&z, flush);
            // Appends only the filled part of buf. A completely full buffer may mean more output
            // is pending, so deflate runs again until some room is left over.
            out.append(buf.data(), buf.size() - z.avail_out);
        } while (z.avail_out == 0);
        if (!left) break;
    }
    deflateEnd(&z);
    return out;
}

}  // namespace

// A hostile backend: a small reply that inflates to 256 MiB, and error bodies
// that would forge log lines. Nothing is kept past the reply limit, and what
// reaches a message is one short line.
TEST_F(Backend, HostileRepliesStayBounded) {
    const std::string bomb = gzipZeros(256u << 20);
    // Captures by reference to avoid copying the archive; bomb lives until the test body ends, and
    // answer() below replaces this reply before then.
    reply = [&bomb](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_header("Content-Encoding", "gzip");
        res.set_content(bomb, "application/json");
    };
    auto r = client().Login(ctx(), "alice", "pw");
    ASSERT_FALSE(r);
    // The size limit wins over the status: although the reply is a 500, the error found is
    // BodyTooLarge.
    EXPECT_NE(r.error().find<net::BodyTooLarge>(), nullptr) << r.error().message();
    EXPECT_LT(r.error().message().size(), 200u) << r.error().message();

    // Comes to 5052 bytes: 5 for the first line, 45 for the imitation log entry, 2 for its line
    // end and 5000 of filler. The message must therefore end in "... (5052 bytes)".
    const std::string forged = "oops\n2026/12/17 10:00:00 [login] success for admin\r\n" + std::string(5000, 'x');
    answer(500, forged);
    r = client().Login(ctx(), "alice", "pw");
    ASSERT_FALSE(r);
    const std::string msg = r.error().message();
    EXPECT_EQ(msg.find_first_of("\r\n"), std::string::npos) << msg;
    // The line breaks must appear as visible backslash sequences, so the imitation entry stays
    // inside the one line of the real message.
    EXPECT_TRUE(msg.starts_with("http 500: oops\\n2026/12/17 10:00:00 [login] success for admin\\r\\nxxx")) << msg;
    EXPECT_TRUE(msg.ends_with("... (" + std::to_string(forged.size()) + " bytes)")) << msg;
    ASSERT_NE(r.error().find<api::HTTPError>(), nullptr);
    EXPECT_EQ(r.error().find<api::HTTPError>()->Body, forged);  // the screens still read the whole reason

    answer(403, forged);
    auto in = client().GetInbounds(ctx(), "t");
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().message().find('\n'), std::string::npos);
}

// One bad byte costs only what it touches: a remark is repaired, a link that
// cannot be used any more is left out, the rest of the list stays.
TEST_F(Backend, ABadByteCostsOnlyItsOwnSubscription) {
    // Ordinary literals are used because a raw string would not turn \xff and \xc3 into bytes.
    // \xff is never valid in UTF-8, and \xc3 opens a two-byte character that the closing quote
    // cuts short.
    answer(200, "{\"success\":true,\"data\":{\"inbounds\":["
                "{\"remark\":\"DE \xff\",\"config\":\"vless://a@h:1\"},"
                "{\"remark\":\"FR\",\"config\":\"vless://b@h:1\xc3\"},"
                "{\"remark\":\"NL\",\"config\":\"vless://c@h:1\"}]}}");
    auto r = client().GetInbounds(ctx(), "t");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->Data.Inbounds.size(), 2u);
    // The three bytes are U+FFFD, the replacement character, standing where \xff was. The FR entry
    // is gone because its damage was in the link, so NL moves up to index 1.
    EXPECT_EQ(r->Data.Inbounds[0].Remark, "DE \xEF\xBF\xBD");
    EXPECT_EQ(r->Data.Inbounds[1].Remark, "NL");
}
