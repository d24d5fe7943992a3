// The TUN device on Windows: a wintun adapter of the document's name, its
// addresses, metric, MTU, DNS servers and (with auto_route) the routes that
// send everything into it, set through the network configuration seam. The
// core's own connections are bound to the uplink so they never loop into
// the adapter. Everything set is taken down when the Device goes; what a
// killed run left on the adapter is taken down when the next one starts.

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "log.h"
#include "tun/device.h"
#include "tun/dns.h"
#include "tun/filters.h"
#include "tun/killswitch.h"
#include "tun/netconfig.h"
#include "tun/protect.h"
#include "tun/wintun.h"

namespace core::tun {

namespace {

constexpr uint32_t kRingCapacity = 4 << 20;  // 4 MiB each way
constexpr uint32_t kInterfaceMetric = 1;     // before every other interface, DNS included
constexpr auto kQuiet = std::chrono::milliseconds(50);

// Two halves of each family's space: longer than any default route, so they
// win whatever metric the uplink's default has.
std::vector<IpPrefix> capture(bool v6) {
    if (v6)
        return {{asio::ip::make_address("::"), 1}, {asio::ip::make_address("8000::"), 1}};
    return {{asio::ip::make_address("0.0.0.0"), 1}, {asio::ip::make_address("128.0.0.0"), 1}};
}

}  // namespace

struct Device::Win {
    Wintun* lib = nullptr;
    Wintun::Adapter adapter = nullptr;
    Wintun::Session session = nullptr;
    uint64_t luid = 0;
    std::string guid;
    std::unique_ptr<NetConfig> net;
    std::vector<IpPrefix> addresses;
    std::vector<IpPrefix> routes;
    bool dns4 = false;
    bool dns6 = false;
    bool routed = false;
    bool killSwitch = false;
    std::unique_ptr<FilterEngine> filters;  // set: ours are in place
    bool has4 = false;  // the families the adapter carries
    bool has6 = false;
    std::string firewallRule;  // set: ours is in place
    uint32_t up4 = 0;
    uint32_t up6 = 0;

    // Changes are looked at once they have paused, on a thread of our own.
    std::unique_ptr<NetWatch> watch;
    std::mutex mu;
    std::condition_variable cv;
    bool dirty = false;
    bool quit = false;
    std::thread repairer;

    void changed() {
        NoteNetworkChange();
        {
            std::lock_guard lock(mu);
            dirty = true;
        }
        cv.notify_one();
    }

    void startWatch() {
        watch = net->watch([this] { changed(); });
        if (!watch) {
            CLOG(Warn, "inbound/tun: cannot watch the routing, removed routes stay removed");
            return;
        }
        repairer = std::thread([this] {
            std::unique_lock lock(mu);
            for (;;) {
                cv.wait(lock, [&] { return dirty || quit; });
                if (quit) return;
                // Quiet for a moment: a burst of changes is one repair.
                while (dirty && !quit) {
                    dirty = false;
                    cv.wait_for(lock, kQuiet, [&] { return dirty || quit; });
                }
                if (quit) return;
                lock.unlock();
                repair();
                lock.lock();
            }
        });
    }

    void stopWatch() {
        watch.reset();  // no callbacks after this
        {
            std::lock_guard lock(mu);
            quit = true;
        }
        cv.notify_one();
        if (repairer.joinable()) repairer.join();
    }

    // Puts back routes another program removed, and follows the uplink when
    // it changes (Wi-Fi to Ethernet) so the core's connections still leave.
    void repair() {
        if (!routed) return;
        auto now = net->routes(luid);
        for (const auto& r : routes) {
            if (std::find(now.begin(), now.end(), r) != now.end()) continue;
            if (auto s = net->addRoute(luid, r))
                CLOG(Warn, "inbound/tun: the route %s was removed by another program; put back", r.text().c_str());
            else
                CLOG(Error, "inbound/tun: put back the route %s: %s", r.text().c_str(), s.error().c_str());
        }
        // An uplink that went away keeps its index until another one comes.
        uint32_t n4 = has4 ? net->uplink(false, luid) : 0;
        uint32_t n6 = has6 ? net->uplink(true, luid) : 0;
        if ((n4 && n4 != up4) || (n6 && n6 != up6)) {
            if (n4) up4 = n4;
            if (n6) up6 = n6;
            CLOG(Info, "inbound/tun: the uplink changed; the server connections now leave by interface %u (IPv4), "
                 "%u (IPv6)", up4, up6);
            SetBypassInterface(up4, up6);
        }
    }

    // What a killed run left on our adapter: everything on it is ours.
    void removeLeftovers() {
        int n = 0;
        for (const auto& r : net->routes(luid)) n += net->removeRoute(luid, r).has_value();
        for (const auto& a : net->addresses(luid)) n += net->removeAddress(luid, a).has_value();
        if (n) CLOG(Warn, "inbound/tun: removed %d routes and addresses an earlier run left on the adapter", n);
    }

    void teardown() {
        stopWatch();
        if (session) lib->end(session);
        session = nullptr;
        if (!net) return;
        for (const auto& r : routes) {
            if (auto s = net->removeRoute(luid, r); !s) CLOG(Warn, "inbound/tun: %s", s.error().c_str());
        }
        routes.clear();
        if (routed) SetBypassInterface(0, 0);
        for (bool v6 : {false, true}) {
            if (!(v6 ? dns6 : dns4)) continue;
            if (auto s = net->setDns(luid, guid, v6, {}); !s) CLOG(Warn, "inbound/tun: %s", s.error().c_str());
        }
        if (!firewallRule.empty()) net->removeInbound(firewallRule);
        for (const auto& a : addresses) {
            if (auto s = net->removeAddress(luid, a); !s) CLOG(Warn, "inbound/tun: %s", s.error().c_str());
        }
        addresses.clear();
        net->flushDns();
        if (!filters) return;
        if (killSwitch && !KeepKillSwitchOnExit()) {
            if (auto s = filters->removeAll(); !s) CLOG(Error, "inbound/tun: kill switch: %s", s.error().c_str());
        } else {
            // The seal's filters go with our session; a kill switch's block stays.
            if (killSwitch) CLOG(Warn, "inbound/tun: the client went away: the kill switch keeps traffic blocked");
            filters->release();
        }
        filters.reset();
    }

    // Sealing (full TUN) and the kill switch, before the routes: from the
    // first routed packet on nothing gets past them.
    std::expected<void, std::string> installFilters(const TunInbound& cfg) {
        FilterPlan plan;
        plan.adapter = luid;
        plan.core = ownPath();
        plan.adapterHasIPv6 = has6;
        plan.seal = !cfg.perApp;
        plan.killSwitch = cfg.killSwitch;
        plan.servers = cfg.killSwitchServers;
        auto set = TunFilters(plan);
        if (set.empty()) return {};
        auto engine = MakeFilterEngine();
        if (!engine) return std::unexpected("no filtering engine on this system");
        if (auto r = engine->install(set); !r) {
            engine->release();
            return std::unexpected((cfg.killSwitch ? "kill switch: " : "sealing DNS: ") + r.error());
        }
        filters = std::move(engine);
        killSwitch = cfg.killSwitch;
        if (killSwitch)
            CLOG(Info, "inbound/tun: kill switch on: only the adapter, loopback and the servers are reachable");
        else
            CLOG(Info, "inbound/tun: DNS leaves only through the adapter%s",
                 has6 ? "" : ", and IPv6 not at all");
        return {};
    }

    static std::string ownPath() {
        wchar_t buf[MAX_PATH * 2];
        DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
        if (n == 0 || n >= std::size(buf)) return {};
        return NarrowUtf8(buf);
    }
};

Device::Device() : win_(std::make_unique<Win>()) {}

Device::~Device() {
    win_->teardown();
    if (win_->adapter) win_->lib->close(win_->adapter);
}

std::expected<void, std::string> Device::configure(const TunInbound& cfg) {
    Win& w = *win_;
    for (const auto& a : cfg.address) {
        auto n = ParseNetwork(a);
        if (!n) return std::unexpected(n.error());
        networks_.push_back(*n);
    }
    auto lib = Wintun::Load();
    if (!lib) return std::unexpected(lib.error());
    w.lib = *lib;
    GUID guid = AdapterGuid(name_);
    w.guid = GuidText(guid);
    bool reused = false;
    auto adapter = w.lib->openOrCreate(name_, guid, reused);
    if (!adapter) return std::unexpected(adapter.error());
    w.adapter = *adapter;
    w.luid = w.lib->luid(w.adapter);
    uint32_t version = w.lib->driverVersion();
    CLOG(Info, "inbound/tun: %s adapter %s %s, wintun %u.%u", reused ? "reusing the" : "made the", name_.c_str(),
         w.guid.c_str(), (version >> 16) & 0xffff, version & 0xffff);

    w.net = MakeNetConfig();
    if (!w.net) return std::unexpected("no network configuration on this system");
    w.removeLeftovers();

    bool& has4 = w.has4;
    bool& has6 = w.has6;
    for (auto it = networks_.begin(); it != networks_.end();) {
        IpPrefix p{it->local, it->prefix};
        auto r = w.net->addAddress(w.luid, p);
        if (!r && it->local.is_v6() && networks_.size() > 1) {
            // IPv6 switched off on this machine: carry on with IPv4 alone.
            CLOG(Warn, "inbound/tun: %s", r.error().c_str());
            it = networks_.erase(it);
            continue;
        }
        if (!r) return std::unexpected(r.error());
        w.addresses.push_back(p);
        (it->local.is_v6() ? has6 : has4) = true;
        ++it;
    }
    for (bool v6 : {false, true}) {
        if (!(v6 ? has6 : has4)) continue;
        if (auto r = w.net->setInterface(w.luid, v6, kInterfaceMetric, static_cast<uint32_t>(cfg.mtu)); !r)
            return std::unexpected(r.error());
    }
    // The listeners on the adapter's addresses take every captured connection.
    std::string rule = "Tunvora TUN (" + name_ + ")";
    w.net->removeInbound(rule);  // a killed run's
    std::vector<asio::ip::address> local;
    for (const auto& a : w.addresses) local.push_back(a.addr);
    if (auto r = w.net->allowInbound(rule, local); r) w.firewallRule = rule;
    else CLOG(Warn, "inbound/tun: %s; if the firewall blocks the core, the TUN modes carry nothing", r.error().c_str());
    if (cfg.autoRoute) {
        if (auto r = w.installFilters(cfg); !r) return r;
        // The uplink before our routes take over the default.
        w.up4 = has4 ? w.net->uplink(false, w.luid) : 0;
        w.up6 = has6 ? w.net->uplink(true, w.luid) : 0;
        SetBypassInterface(w.up4, w.up6);
        w.routed = true;
        if (w.up4 || w.up6) defaultIf_ = "interface " + std::to_string(w.up4 ? w.up4 : w.up6);
        for (bool v6 : {false, true}) {
            if (!(v6 ? has6 : has4)) continue;
            for (const auto& r : capture(v6)) {
                if (auto s = w.net->addRoute(w.luid, r); !s) return std::unexpected(s.error());
                w.routes.push_back(r);
            }
        }
        // Windows asks the adapter with the lowest metric first; its server
        // is the fake peer, whose queries the stack answers.
        for (const auto& n : networks_) {
            bool v6 = n.local.is_v6();
            if (auto s = w.net->setDns(w.luid, w.guid, v6, {n.peer}); !s) return std::unexpected(s.error());
            (v6 ? w.dns6 : w.dns4) = true;
        }
        w.net->flushDns();
    }
    auto session = w.lib->start(w.adapter, kRingCapacity);
    if (!session) return std::unexpected(session.error());
    w.session = *session;
    if (cfg.autoRoute) w.startWatch();
    return {};
}

void* Device::readEvent() const { return win_->lib->readEvent(win_->session); }

long Device::receive(uint8_t* buf, std::size_t cap) { return win_->lib->receive(win_->session, buf, cap); }

bool Device::send(const uint8_t* data, std::size_t n) { return win_->lib->send(win_->session, data, n); }

}  // namespace core::tun
