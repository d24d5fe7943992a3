// The recording network configuration: each call becomes one line of the
// record file, and the adapter's addresses, routes and DNS servers are kept in
// a state file as if a system held them, so that a run killed before it
// cleaned up leaves them for the next run to find.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "tun/netconfig.h"

namespace core::tun {

namespace {

std::string hexLuid(uint64_t luid) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(luid));
    return buf;
}

std::expected<IpPrefix, std::string> parsePrefix(const std::string& text) {
    auto slash = text.find('/');
    if (slash == std::string::npos) return std::unexpected("no prefix length in " + text);
    asio::error_code ec;
    auto a = asio::ip::make_address(text.substr(0, slash), ec);
    if (ec) return std::unexpected("bad address " + text);
    return IpPrefix{a, std::atoi(text.c_str() + slash + 1)};
}

class Recording : public NetConfig {
public:
    explicit Recording(std::string path) : path_(std::move(path)), state_(path_ + ".state") {}

    std::vector<IpPrefix> addresses(uint64_t luid) override { return held("address", luid); }
    std::vector<IpPrefix> routes(uint64_t luid) override { return held("route", luid); }

    NetStatus addAddress(uint64_t luid, const IpPrefix& p) override {
        return change("address add", "address", luid, p.text(), true);
    }
    NetStatus removeAddress(uint64_t luid, const IpPrefix& p) override {
        return change("address remove", "address", luid, p.text(), false);
    }
    NetStatus setInterface(uint64_t luid, bool v6, uint32_t metric, uint32_t mtu) override {
        record("interface luid=" + hexLuid(luid) + (v6 ? " ipv6" : " ipv4") + " metric=" + std::to_string(metric) +
               " mtu=" + std::to_string(mtu));
        return {};
    }
    NetStatus addRoute(uint64_t luid, const IpPrefix& p) override {
        return change("route add", "route", luid, p.text(), true);
    }
    NetStatus removeRoute(uint64_t luid, const IpPrefix& p) override {
        return change("route remove", "route", luid, p.text(), false);
    }
    NetStatus setDns(uint64_t luid, const std::string& guid, bool v6,
                     const std::vector<asio::ip::address>& servers) override {
        std::string list;
        for (const auto& s : servers) list += (list.empty() ? "" : ",") + s.to_string();
        std::string key = std::string(v6 ? "dns6" : "dns4");
        std::lock_guard lock(mu_);
        auto lines = load();
        std::erase_if(lines, [&](const std::string& l) { return l.rfind(key + " " + hexLuid(luid) + " ", 0) == 0; });
        if (!servers.empty()) lines.push_back(key + " " + hexLuid(luid) + " " + list);
        save(lines);
        recordLocked("dns luid=" + hexLuid(luid) + " guid=" + guid + (v6 ? " ipv6" : " ipv4") + " servers=" +
                     (list.empty() ? "none" : list));
        return {};
    }
    void flushDns() override { record("dns flush"); }
    NetStatus allowInbound(const std::string& rule, const std::vector<asio::ip::address>& local) override {
        std::string list;
        for (const auto& a : local) list += (list.empty() ? "" : ",") + a.to_string();
        std::lock_guard lock(mu_);
        auto lines = load();
        lines.push_back("firewall " + rule);
        save(lines);
        recordLocked("firewall allow rule=" + rule + " local=" + list);
        return {};
    }
    void removeInbound(const std::string& rule) override {
        std::lock_guard lock(mu_);
        auto lines = load();
        std::erase(lines, "firewall " + rule);
        save(lines);
        recordLocked("firewall remove rule=" + rule);
    }
    // The uplink's index per family, "<v4> <v6>" in "<file>.uplink" (none: 0,
    // the core's connections bound to nothing), so a test can move it.
    uint32_t uplink(bool v6, uint64_t) override {
        std::ifstream in(path_ + ".uplink");
        unsigned long v4 = 0, i6 = 0;
        in >> v4 >> i6;
        return static_cast<uint32_t>(v6 ? i6 : v4);
    }
    // A change is the state or uplink file changed by someone else: a test
    // removing a route, as another program would, or moving the uplink.
    std::unique_ptr<NetWatch> watch(std::function<void()> changed) override {
        record("watch");
        return std::make_unique<Watch>(*this, std::move(changed));
    }

private:
    class Watch : public NetWatch {
    public:
        Watch(Recording& r, std::function<void()> changed) {
            // Taken here, not in the thread: a change made before the thread
            // first runs must still count as one.
            std::string first = r.snapshot();
            thread_ = std::thread([this, &r, changed = std::move(changed), seen = std::move(first)]() mutable {
                std::unique_lock lock(mu_);
                while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return quit_; })) {
                    std::string now = r.snapshot();
                    if (now == seen) continue;
                    seen = now;
                    changed();
                }
            });
        }
        ~Watch() override {
            {
                std::lock_guard lock(mu_);
                quit_ = true;
            }
            cv_.notify_one();
            thread_.join();
        }

    private:
        std::mutex mu_;
        std::condition_variable cv_;
        bool quit_ = false;
        std::thread thread_;
    };

    // Our own changes count too, as the system's notifications do.
    std::string snapshot() {
        std::lock_guard lock(mu_);
        auto text = [](const std::string& file) {
            std::ifstream in(file);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        return text(state_) + "\n--\n" + text(path_ + ".uplink");
    }

    std::vector<std::string> load() {
        std::vector<std::string> lines;
        std::ifstream in(state_);
        for (std::string l; std::getline(in, l);) {
            if (!l.empty()) lines.push_back(l);
        }
        return lines;
    }
    void save(const std::vector<std::string>& lines) {
        std::string tmp = state_ + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            for (const auto& l : lines) out << l << "\n";
        }
        std::remove(state_.c_str());
        std::rename(tmp.c_str(), state_.c_str());
    }
    void recordLocked(const std::string& line) {
        std::ofstream out(path_, std::ios::app);
        out << line << "\n";
    }
    void record(const std::string& line) {
        std::lock_guard lock(mu_);
        recordLocked(line);
    }
    std::vector<IpPrefix> held(const std::string& kind, uint64_t luid) {
        std::lock_guard lock(mu_);
        std::vector<IpPrefix> out;
        std::string head = kind + " " + hexLuid(luid) + " ";
        for (const auto& l : load()) {
            if (l.rfind(head, 0) != 0) continue;
            if (auto p = parsePrefix(l.substr(head.size()))) out.push_back(*p);
        }
        return out;
    }
    NetStatus change(const std::string& verb, const std::string& kind, uint64_t luid, const std::string& what, bool add) {
        std::lock_guard lock(mu_);
        auto lines = load();
        std::string entry = kind + " " + hexLuid(luid) + " " + what;
        bool present = std::find(lines.begin(), lines.end(), entry) != lines.end();
        recordLocked(verb + " luid=" + hexLuid(luid) + " " + what);
        // As the system answers: no doubles, and nothing to remove that is not there.
        if (add == present) return std::unexpected(add ? "the object already exists" : "element not found");
        if (add) lines.push_back(entry);
        else std::erase(lines, entry);
        save(lines);
        return {};
    }

    std::mutex mu_;
    std::string path_;
    std::string state_;
};

}  // namespace

std::unique_ptr<NetConfig> MakeRecordingNetConfig(const std::string& path) { return std::make_unique<Recording>(path); }

std::unique_ptr<NetConfig> MakeNetConfig() {
#ifdef TUNVORA_NETCONFIG_RECORDING
    // Test builds only: a released core always configures the system.
    if (const char* p = std::getenv("TUNVORA_NETCONFIG_RECORD"); p && *p) return MakeRecordingNetConfig(p);
#endif
#ifdef _WIN32
    return MakeSystemNetConfig();
#else
    return nullptr;
#endif
}

}  // namespace core::tun
