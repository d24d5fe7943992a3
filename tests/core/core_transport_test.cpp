// The WebSocket and HTTP-header layers over a scripted in-memory stream:
// framing details v2ray never exercises (pings, fragments, masks, splits).

#include <gtest/gtest.h>

#include <deque>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "http_parse.h"
#include "transport.h"

using namespace core;

namespace {

// Reads come from a script (a function may build them from what was written);
// writes are recorded.
class ScriptedStream final : public Stream {
public:
    // Each entry supplies one chunk. It is called only when the previous chunk is used up and
    // receives all bytes written so far, so an answer can depend on the request.
    std::deque<std::function<std::string(const std::string& written)>> script;
    std::string written;

    asio::awaitable<std::size_t> read(Bytes buf) override {
        if (pending_.empty()) {
            // A used-up script reads as 0 bytes, the end of the stream. An entry that returned an
            // empty string would look the same.
            if (script.empty()) co_return 0;
            pending_ = script.front()(written);
            script.pop_front();
        }
        // One read hands out bytes of a single chunk and keeps what does not fit for the next
        // read, so the chunk borders in a script are also borders between reads.
        std::size_t n = std::min(buf.size(), pending_.size());
        std::memcpy(buf.data(), pending_.data(), n);
        pending_.erase(0, n);
        co_return n;
    }
    asio::awaitable<void> write(ConstBytes head, Bytes body) override {
        // Head and body are joined without a mark, so tests see one byte stream and cannot tell
        // where a write began.
        written.append(reinterpret_cast<const char*>(head.data()), head.size());
        written.append(reinterpret_cast<const char*>(body.data()), body.size());
        co_return;
    }
    void close() override {}

private:
    std::string pending_;
};

// Builds one WebSocket frame. The caller gives the whole first byte, final bit and opcode
// together: 0x82 is a complete binary frame, 0x01 a text frame with more to follow, 0x80 the last
// continuation.
std::string frame(uint8_t first, const std::string& payload, bool masked = false) {
    std::string f(1, static_cast<char>(first));
    uint8_t m = masked ? 0x80 : 0;
    if (payload.size() < 126) {
        f.push_back(static_cast<char>(m | payload.size()));
    } else {
        // The value 126 announces a 16-bit big-endian length: 300 bytes go out as 126, 0x01, 0x2c.
        // Payloads above 65535 do not fit this form.
        f.push_back(static_cast<char>(m | 126));
        f.push_back(static_cast<char>(payload.size() >> 8));
        f.push_back(static_cast<char>(payload.size() & 0xff));
    }
    std::string p = payload;
    if (masked) {
        const char key[4] = {1, 2, 3, 4};
        f.append(key, 4);
        // XOR with the repeating four-byte key is its own inverse, which is why clientFrames can
        // undo masking with the same step.
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(p[i] ^ key[i % 4]);
    }
    return f + p;
}

// Unmasks client frames from the written bytes: (opcode, payload) pairs.
std::vector<std::pair<int, std::string>> clientFrames(std::string_view w) {
    std::vector<std::pair<int, std::string>> out;
    // Six bytes are the smallest masked frame: two of header, four of key, no payload. A shorter
    // remainder ends the loop.
    while (w.size() >= 6) {
        int op = w[0] & 0x0f;
        EXPECT_TRUE(w[1] & 0x80) << "client frames must be masked";
        std::size_t len = w[1] & 0x7f;
        std::size_t off = 2;
        // Only the 7-bit and 16-bit lengths are decoded, so client payloads in these tests must
        // stay below 65536 bytes.
        if (len == 126) {
            len = (static_cast<uint8_t>(w[2]) << 8) | static_cast<uint8_t>(w[3]);
            off = 4;
        }
        std::string key(w.substr(off, 4));
        std::string p(w.substr(off + 4, len));
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(p[i] ^ key[i % 4]);
        out.emplace_back(op, p);
        // The view must hold the whole frame here, since remove_prefix may not go past its end.
        w.remove_prefix(off + 4 + len);
    }
    return out;
}

// Drives one coroutine to its end on a private io_context. The call blocks until then, so the
// closure and whatever it captures by reference outlive the coroutine.
template <class F>
void run(F&& body) {
    asio::io_context io;
    auto done = asio::co_spawn(io, std::forward<F>(body)(), asio::use_future);
    io.run();
    // Rethrows what the coroutine threw; without it the tests that expect an error would see none.
    done.get();
}

// Works out the accept value from the key in the request just written, so a script can answer a
// key it does not know beforehand. Without a key header the result is empty.
std::string acceptFor(const std::string& request) {
    auto r = http::ParseRequestHead(request);
    auto* key = http::Find(r.value.headers, "sec-websocket-key");
    return key ? WebSocketAccept(key->value) : "";
}

TEST(WebSocket, FramesPingsFragmentsAndClose) {
    auto inner = std::make_unique<ScriptedStream>();
    // Ownership moves into ws below; raw still reaches the script and the record, but only while
    // ws keeps the stream alive.
    ScriptedStream* raw = inner.get();
    std::string big(300, 'z');
    // Handshake answer and the first frame's start arrive together; the rest
    // is split at awkward places.
    raw->script.push_back([](const std::string& w) {
        // The "hello" frame has 7 bytes, two of header and five of payload. Its header and the "h"
        // arrive with the handshake answer, so bytes read past the blank line must be kept for the
        // frame reader.
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " + acceptFor(w) + "\r\n\r\n" + frame(0x02, "hello").substr(0, 3);
    });
    std::string rest = frame(0x02, "hello").substr(3) + frame(0x89, "ping!") + frame(0x01, "fr") +
                       frame(0x80, "ag") + frame(0x82, big);
    // Nine bytes are the remaining "ello" plus five of the ping frame, which therefore breaks off
    // after "pin".
    raw->script.push_back([rest](const std::string&) { return rest.substr(0, 9); });
    raw->script.push_back([rest](const std::string&) { return rest.substr(9); });
    // A close frame whose payload is the status code 0x03e8, 1000, for normal closure.
    raw->script.push_back([](const std::string&) { return frame(0x88, std::string("\x03\xe8", 2)); });

    WsStream ws(std::move(inner), "srv.test", "/path", {{"Host", "cdn.test"}, {"X-Extra", "1"}});
    std::string got;
    run([&]() -> asio::awaitable<void> {
        co_await ws.handshake();
        uint8_t buf[64];
        for (;;) {
            // The 64-byte buffer is smaller than the 300-byte frame, so its payload has to come
            // out over several reads. The close frame shows up as 0.
            std::size_t n = co_await ws.read({buf, sizeof buf});
            if (n == 0) break;
            got.append(reinterpret_cast<char*>(buf), n);
        }
        std::string out = "reply";
        co_await ws.write({reinterpret_cast<uint8_t*>(out.data()), out.size()});  // no head: the empty-head path
    });
    // Control frames leave no trace in the data, and the fragments "fr" and "ag" join up.
    EXPECT_EQ(got, "hellofrag" + big);
    std::string_view w = raw->written;
    auto headEnd = w.find("\r\n\r\n") + 4;
    std::string head(w.substr(0, headEnd));
    // The Host given in the extra headers takes the place of "srv.test".
    EXPECT_EQ(head.rfind("GET /path HTTP/1.1\r\nHost: cdn.test\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("X-Extra: 1\r\n"), std::string::npos);
    auto frames = clientFrames(w.substr(headEnd));
    // Stops the test on a wrong count, because the checks below index the list.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], (std::pair<int, std::string>{10, "ping!"}));     // pong echoes the ping
    EXPECT_EQ(frames[1], (std::pair<int, std::string>{8, "\x03\xe8"}));  // close answered
    EXPECT_EQ(frames[2], (std::pair<int, std::string>{2, "reply"}));
}

// Frames RFC 6455 forbids a server to send end the stream with an error.
TEST(WebSocket, ForbiddenServerFramesFail) {
    // Length byte 0x7f announces a 64-bit length, and the one that follows has its top bit set,
    // which the protocol forbids. The explicit sizes keep the zero bytes in the strings.
    std::string huge = std::string("\x82\x7f", 2) + std::string("\x80\0\0\0\0\0\0\x01", 8) + "x";
    for (const auto& [want, bytes] : {std::pair<std::string, std::string>{"masked", frame(0x82, "data", true)},
                                      {"length out of range", huge}}) {
        auto inner = std::make_unique<ScriptedStream>();
        inner->script.push_back([](const std::string& w) {
            return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " + acceptFor(w) + "\r\n\r\n";
        });
        // The bad frame is a chunk of its own after a valid handshake, so the error has to come
        // from reading frames.
        inner->script.push_back([bytes](const std::string&) { return bytes; });
        WsStream ws(std::move(inner), "srv.test", "/", {});
        std::string error;
        try {
            run([&]() -> asio::awaitable<void> {
                co_await ws.handshake();
                uint8_t buf[64];
                while (co_await ws.read({buf, sizeof buf}) > 0) {
                }
            });
        } catch (const asio::system_error& e) {
            error = e.what();
        }
        // If the stream merely ended, error would still be empty and this check would fail.
        EXPECT_NE(error.find(want), std::string::npos) << want << ": " << error;
    }
}

TEST(WebSocket, RefusedOrForgedUpgradeFails) {
    // Three ways to fail: a status other than 101, a 101 whose accept value does not match the
    // key, and an answer that is not HTTP.
    for (std::string answer : {std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"),
                               std::string("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: bogus\r\n\r\n"),
                               std::string("SSH-2.0-OpenSSH\r\n")}) {
        auto inner = std::make_unique<ScriptedStream>();
        inner->script.push_back([answer](const std::string&) { return answer; });
        WsStream ws(std::move(inner), "srv.test", "/", {});
        EXPECT_THROW(run([&]() -> asio::awaitable<void> { co_await ws.handshake(); }), asio::system_error) << answer;
    }
}

TEST(HttpHeaderTransport, WrapsFirstWriteAndStripsResponseHead) {
    auto inner = std::make_unique<ScriptedStream>();
    ScriptedStream* raw = inner.get();
    // The response head breaks inside a header name, and its end shares a chunk with "DATA", so
    // the reader must collect the head across reads and still deliver the bytes behind it.
    raw->script.push_back([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Ty"); });
    raw->script.push_back([](const std::string&) { return std::string("pe: text/html\r\n\r\nDATA"); });
    raw->script.push_back([](const std::string&) { return std::string("MORE"); });
    HttpHeaderStream s(std::move(inner), "srv.test", "/p", {{"Host", "h.test"}});
    std::string got;
    run([&]() -> asio::awaitable<void> {
        std::string a = "first", b = "second";
        co_await s.write({reinterpret_cast<uint8_t*>(a.data()), a.size()});
        co_await s.write({reinterpret_cast<uint8_t*>(b.data()), b.size()});
        uint8_t buf[64];
        for (std::size_t n; (n = co_await s.read({buf, sizeof buf})) > 0;) got.append(reinterpret_cast<char*>(buf), n);
    });
    EXPECT_EQ(got, "DATAMORE");
    EXPECT_EQ(raw->written.rfind("GET /p HTTP/1.1\r\nHost: h.test\r\n", 0), 0u) << raw->written;
    auto end = raw->written.find("\r\n\r\n");
    // Nothing stands between the two payloads: only the first write carries a request head.
    EXPECT_EQ(raw->written.substr(end + 4), "firstsecond");
}

}  // namespace
