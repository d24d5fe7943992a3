#include "tun/packet_conn.h"

#include <cstring>
#include <deque>
#include <vector>

#include "outbound.h"
#include "vmess_outbound.h"
#include "vmess/vmess.h"

namespace core {

namespace {

[[noreturn]] void fail(const char* what) {
    throw asio::system_error(asio::error::make_error_code(asio::error::connection_aborted), what);
}

// Reads exactly n bytes; false at a clean end before the first byte.
asio::awaitable<bool> readFull(Stream& s, uint8_t* out, std::size_t n) {
    std::size_t have = 0;
    while (have < n) {
        std::size_t got = co_await s.read({out + have, n - have});
        if (got == 0) {
            if (have == 0) co_return false;
            fail("udp session: stream ended inside a datagram");
        }
        have += got;
    }
    co_return true;
}

class VlessPacketConn final : public PacketConn {
public:
    explicit VlessPacketConn(std::unique_ptr<Stream> s) : s_(std::move(s)), frame_(2 + 65535) {}

    asio::awaitable<void> send(ConstBytes d) override {
        if (d.size() > 65535) co_return;
        frame_[0] = static_cast<uint8_t>(d.size() >> 8);
        frame_[1] = static_cast<uint8_t>(d.size());
        std::memcpy(frame_.data() + 2, d.data(), d.size());
        co_await s_->write({frame_.data(), 2 + d.size()});
    }

    asio::awaitable<std::size_t> receive(Bytes buf) override {
        uint8_t head[2];
        if (!headerRead_) {
            // Response: version, addons length, addons.
            if (!co_await readFull(*s_, head, 2)) co_return 0;
            if (head[0] != 0) fail("vless: unexpected response version");
            uint8_t skip[255];
            if (head[1] && !co_await readFull(*s_, skip, head[1])) co_return 0;
            headerRead_ = true;
        }
        if (!co_await readFull(*s_, head, 2)) co_return 0;
        std::size_t len = static_cast<std::size_t>(head[0] << 8 | head[1]);
        if (!co_await readFull(*s_, in_, len) && len > 0) co_return 0;
        std::size_t n = std::min(len, buf.size());
        std::memcpy(buf.data(), in_, n);
        co_return n;
    }

    void close() override { s_->close(); }

private:
    std::unique_ptr<Stream> s_;
    std::vector<uint8_t> frame_;
    bool headerRead_ = false;
    uint8_t in_[65535];
};

class VmessPacketConn final : public PacketConn {
public:
    VmessPacketConn(std::unique_ptr<Stream> s, vmess::ClientSession session)
        : s_(std::move(s)), session_(std::move(session)), raw_(kRelayBuffer) {}

    asio::awaitable<void> send(ConstBytes d) override {
        out_.clear();
        if (!headerSent_) {
            session_.writeRequestHeader(out_);
            headerSent_ = true;
        }
        session_.encodePacket(d.data(), d.size(), out_);  // nothing for an empty or oversized datagram
        if (!out_.empty()) co_await s_->write({out_.data(), out_.size()});
    }

    asio::awaitable<std::size_t> receive(Bytes buf) override {
        while (next_ == ends_.size()) {
            if (eof_) co_return 0;
            plain_.clear();
            ends_.clear();
            next_ = 0;
            start_ = 0;
            std::size_t n = co_await s_->read({raw_.data(), raw_.size()});
            if (n == 0) co_return 0;
            if (session_.decode(raw_.data(), n, plain_, eof_, &ends_) != vmess::Status::Ok) fail("vmess: bad response");
        }
        std::size_t end = ends_[next_++];
        std::size_t len = end - start_;
        std::size_t n = std::min(len, buf.size());
        std::memcpy(buf.data(), plain_.data() + start_, n);
        start_ = end;
        co_return n;
    }

    void close() override { s_->close(); }

private:
    std::unique_ptr<Stream> s_;
    vmess::ClientSession session_;
    std::vector<uint8_t> raw_;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> plain_;
    std::vector<std::size_t> ends_;
    std::size_t next_ = 0;
    std::size_t start_ = 0;
    bool headerSent_ = false;
    bool eof_ = false;
};

}  // namespace

asio::awaitable<std::unique_ptr<PacketConn>> NewVlessPacketConn(std::unique_ptr<Stream> transport, const UUID& id,
                                                                const Target& target) {
    std::string hdr = VlessRequestHeader(id, target);
    hdr[18] = 2;  // command byte after version, UUID and the empty addons: UDP
    co_await transport->write({reinterpret_cast<uint8_t*>(hdr.data()), hdr.size()});
    co_return std::make_unique<VlessPacketConn>(std::move(transport));
}

asio::awaitable<std::unique_ptr<PacketConn>> NewVmessPacketConn(std::unique_ptr<Stream> transport, const Outbound& cfg,
                                                                const Target& target) {
    auto session = NewVmessSession(*transport, cfg, target, vmess::Command::Udp);
    co_return std::make_unique<VmessPacketConn>(std::move(transport), std::move(session));
}

}  // namespace core
