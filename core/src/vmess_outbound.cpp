#include "vmess_outbound.h"

#include <cstring>
#include <vector>

#include "vmess/vmess.h"

namespace core {

namespace {

[[noreturn]] void fail(const char* what) {
    throw asio::system_error(asio::error::make_error_code(asio::error::connection_aborted), what);
}

// Body chunks both ways; every buffer is kept and reused for the connection's life.
class VmessStream final : public Stream {
public:
    VmessStream(std::unique_ptr<Stream> inner, vmess::ClientSession session)
        : inner_(std::move(inner)), session_(std::move(session)) {}

    asio::awaitable<void> start() {
        out_.clear();
        session_.writeRequestHeader(out_);
        co_await inner_->write({out_.data(), out_.size()});
    }

    // Sealed bytes gather in in_ and each whole chunk is opened straight
    // into the caller's buffer: no copy of the plain text, and one socket
    // read brings many chunks. Blocks only when nothing at all is at hand.
    asio::awaitable<std::size_t> read(Bytes buf) override {
        Bytes got = co_await decode(buf, false);
        co_return got.size();
    }

    // The same, but the chunks open where they lie in in_, each moved down
    // over the length fields, tags and padding before it: the plain text
    // leaves for the next socket from the cache lines it was decrypted in.
    asio::awaitable<Bytes> readView(Bytes buf) override { return decode(buf, true); }

    asio::awaitable<void> write(ConstBytes head, Bytes body) override {
        out_.clear();
        if (!head.empty()) session_.encode(head.data(), head.size(), out_);
        if (!body.empty()) session_.encode(body.data(), body.size(), out_);
        if (out_.empty()) co_return;
        co_await inner_->write({out_.data(), out_.size()});
    }
    using Stream::write;

    asio::awaitable<void> shutdownWrite() override {
        if (ended_) co_return;
        ended_ = true;
        out_.clear();
        session_.encodeEnd(out_);
        co_await inner_->write({out_.data(), out_.size()});
    }

    void close() override { inner_->close(); }

private:
    std::unique_ptr<Stream> inner_;
    vmess::ClientSession session_;
    static void check(vmess::Status st) {
        if (st != vmess::Status::Ok) fail(vmess::statusText(st));
    }
    asio::awaitable<Bytes> decode(Bytes buf, bool inPlace) {
        if (buf.empty()) co_return Bytes{};
        if (stashPos_ < stash_.size()) co_return buf.first(takeStash(buf));
        if (inCap_ < kMaxChunkRead + buf.size()) growIn(kMaxChunkRead + buf.size());
        for (;;) {
            if (eof_) co_return Bytes{};
            vmess::Opened r;
            uint8_t* at = in_.get() + inStart_;
            uint8_t* out = inPlace ? at : buf.data();
            check(session_.decodeInto(at, inEnd_ - inStart_, out, buf.size(), r, eof_));
            inStart_ += r.used;
            if (r.written > 0) co_return Bytes{out, r.written};
            if (r.outFull) {
                // A chunk larger than the caller's buffer: opened aside, handed up in parts.
                stash_.resize(vmess::kMaxChunkSealed);
                check(session_.decodeInto(in_.get() + inStart_, inEnd_ - inStart_, stash_.data(), stash_.size(), r,
                                          eof_));
                inStart_ += r.used;
                stash_.resize(r.written);
                stashPos_ = 0;
                co_return buf.first(takeStash(buf));
            }
            if (eof_) co_return Bytes{};
            // Part of a chunk at most: keep it at the front and read more after it.
            std::memmove(in_.get(), in_.get() + inStart_, inEnd_ - inStart_);
            inEnd_ -= inStart_;
            inStart_ = 0;
            std::size_t n = co_await inner_->read({in_.get() + inEnd_, inCap_ - inEnd_});
            if (n == 0) co_return Bytes{};
            inEnd_ += n;
        }
    }

    std::size_t takeStash(Bytes buf) {
        std::size_t n = std::min(buf.size(), stash_.size() - stashPos_);
        std::memcpy(buf.data(), stash_.data() + stashPos_, n);
        stashPos_ += n;
        return n;
    }

    // Room for the largest chunk the length field allows and a caller's
    // buffer's worth after it.
    static constexpr std::size_t kMaxChunkRead = vmess::kMaxChunkSealed + 2;
    void growIn(std::size_t cap) {
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[cap]);
        if (inEnd_ > inStart_) std::memcpy(bigger.get(), in_.get() + inStart_, inEnd_ - inStart_);
        inEnd_ -= inStart_;
        inStart_ = 0;
        in_ = std::move(bigger);
        inCap_ = cap;
    }

    std::vector<uint8_t> out_;
    std::unique_ptr<uint8_t[]> in_;
    std::size_t inCap_ = 0;
    std::size_t inStart_ = 0;
    std::size_t inEnd_ = 0;
    std::vector<uint8_t> stash_;
    std::size_t stashPos_ = 0;
    bool eof_ = false;
    bool ended_ = false;
};

}  // namespace

vmess::ClientSession NewVmessSession(Stream& transport, const Outbound& cfg, const Target& target,
                                     vmess::Command command) {
    auto security = vmess::parseSecurity(cfg.security.empty() ? "auto" : cfg.security);
    auto address = vmess::Address::fromHost(target.host, target.port);
    if (!security || !address) {
        transport.close();
        fail(!security ? "vmess: unsupported security" : "vmess: bad target address");
    }
    vmess::Uuid user;
    user.bytes = cfg.uuid;
    return vmess::ClientSession(user, *security, command, *address);
}

asio::awaitable<std::unique_ptr<Stream>> NewVmessStream(std::unique_ptr<Stream> transport, const Outbound& cfg,
                                                        const Target& target) {
    auto session = NewVmessSession(*transport, cfg, target, vmess::Command::Tcp);
    auto s = std::make_unique<VmessStream>(std::move(transport), std::move(session));
    co_await s->start();
    co_return s;
}

}  // namespace core
