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

    asio::awaitable<std::size_t> read(Bytes buf) override {
        while (plainPos_ == plain_.size()) {
            if (eof_) co_return 0;
            plain_.clear();
            plainPos_ = 0;
            // The caller's buffer takes the sealed bytes first; decode copies
            // what it needs before the plain text is handed back in it.
            std::size_t n = co_await inner_->read(buf);
            if (n == 0) co_return 0;
            vmess::Status st = session_.decode(buf.data(), n, plain_, eof_);
            if (st != vmess::Status::Ok) fail(vmess::statusText(st));
        }
        std::size_t n = std::min(buf.size(), plain_.size() - plainPos_);
        std::memcpy(buf.data(), plain_.data() + plainPos_, n);
        plainPos_ += n;
        co_return n;
    }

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
    std::vector<uint8_t> out_;
    std::vector<uint8_t> plain_;
    std::size_t plainPos_ = 0;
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
