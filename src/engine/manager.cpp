#include "engine/manager.h"

#include <chrono>
#include <condition_variable>
#include <type_traits>

#include "engine/ports.h"
#include "notify/notify.h"
#include "sbox/builders.h"
#include "settings/settings.h"
#include "sbox/handle.h"
#include "urlparse/urlparse.h"
#include "utils/log.h"
#include "utils/ports.h"
#include "utils/strings.h"
#include "winproxy/proxy.h"

namespace engine {
namespace {

constexpr auto kMonitorPeriod = std::chrono::milliseconds(300);

sbox::TunOptions tunOptions(Mode mode, bool fallback, const std::vector<std::string>& apps,
                            const sbox::DnsResolvers& resolvers) {
    sbox::TunOptions o;
    o.InterfaceName = "singbox_tun";
    o.MTU = 9000;
    o.Stack = "system";
    o.Address = {"172.18.0.1/30", "fdfe:dcba:9876::1/126"};
    o.AutoRoute = true;
    o.StrictRoute = false;
    o.AutoDetectInterface = true;
    o.UseIranFallback = fallback;
    if (mode == Mode::AppVPN) o.IncludeApps = apps;
    o.Resolvers = resolvers;
    return o;
}

utils::Result<std::unique_ptr<sbox::Handle>> build(const urlparse::Link& link, const sbox::Ports& ports,
                                                   const sbox::TunOptions* tun) {
    return std::visit(
        [&](const auto& l) -> utils::Result<std::unique_ptr<sbox::Handle>> {
            using T = std::decay_t<decltype(l)>;
            if constexpr (std::is_same_v<T, urlparse::VMess>) {
                return l.Net == "ws" ? sbox::NewVMessWS(l, ports, tun) : sbox::NewVMessTCP(l, ports, tun);
            } else if constexpr (std::is_same_v<T, urlparse::Vless>) {
                return l.Type == "ws" ? sbox::NewVlessWS(l, ports, tun) : sbox::NewVlessTCP(l, ports, tun);
            } else {
                return utils::fail("unsupported link type");
            }
        },
        link);
}

std::string exitText(const sbox::Handle& h) {
    if (auto e = h.WaitErr()) return e->message();
    if (auto st = h.ExitState()) return st->text();
    return "<nil>";
}

}  // namespace

std::string String(Mode m) {
    switch (m) {
        case Mode::Tun: return "tun";
        case Mode::AppVPN: return "app_vpn";
        default: return "proxy";
    }
}

Effects Effects::Default() {
    Effects e;
    e.setSystemProxy = [](const std::string& addr) { return winproxy::SetSystemWideProxyHTTP(addr); };
    e.resetSystemProxy = [] { return winproxy::ResetSystemWideProxy(); };
    e.connectedToast = [](const std::string& body) {
        if (auto st = notify::Connected(body); !st) TLOGF("[WARN] notify: %s", st.error().message().c_str());
    };
    e.disconnectedToast = [](const std::string& body) {
        if (auto st = notify::Disconnected(body); !st) TLOGF("[WARN] notify: %s", st.error().message().c_str());
    };
    return e;
}

struct Manager::Run {
    unsigned long long id = 0;
    utils::Context ctx = utils::Context::background().withCancel();
    std::shared_ptr<sbox::Handle> handle;
    Mode mode = Mode::Proxy;
    std::jthread reader;
    std::jthread monitor;
    std::atomic<bool> monitorDone{false};
};

Manager::Manager(Effects effects) : effects_(std::move(effects)) {
    const auto& s = settings::Get();
    resolvers_.Global = s.dnsGlobal;
    resolvers_.Global2 = s.dnsGlobal2;
    resolvers_.InCountry1 = s.dnsInCountry1;
    resolvers_.InCountry2 = s.dnsInCountry2;
}

Manager::~Manager() {
    Stop();
    std::vector<std::shared_ptr<Run>> runs;
    {
        std::lock_guard lk(tasksMu_);
        runs.swap(runs_);
    }
    for (auto& r : runs) {
        r->monitor.request_stop();
        if (r->monitor.joinable() && r->monitor.get_id() != std::this_thread::get_id()) r->monitor.join();
        if (r->reader.joinable() && r->reader.get_id() != std::this_thread::get_id()) r->reader.join();
    }
}

utils::Status Manager::Start(const std::string& link, int httpPref, int socksPref, Mode mode, ExitCallback onExit) {
    reapFinished();
    std::lock_guard lk(mu_);
    if (run_) return utils::fail("already connected");

    auto parsed = urlparse::ParseLink(link);
    if (!parsed) return utils::wrapErr("parse link", parsed.error());

    auto http = pickFreePort(httpPref);
    if (!http) return utils::wrapErr("pick http port", http.error());
    auto socks = pickFreePort(socksPref);
    if (!socks) return utils::wrapErr("pick socks port", socks.error());
    auto ensured = ensurePorts(*http, *socks);
    if (!ensured) return utils::wrapErr("ensure free ports", ensured.error());
    auto [httpPort, socksPort] = *ensured;
    auto stats = pickFreePort(0);
    if (!stats) return utils::wrapErr("pick stats port", stats.error());
    auto secret = utils::RandomHex16();
    if (!secret) return utils::wrapErr("stats secret", secret.error());

    sbox::Ports ports;
    ports.SOCKS = socksPort;
    ports.HTTP = httpPort;
    ports.Stats = *stats;
    ports.StatsSecret = *secret;

    std::optional<sbox::TunOptions> tun;
    if (mode == Mode::Tun || mode == Mode::AppVPN)
        tun = tunOptions(mode, tunUseIranFallback_, tunIncludeApps_, resolvers_);

    auto built = build(*parsed, ports, tun ? &*tun : nullptr);
    if (!built) {
        if (built.error().message() == "unsupported link type") return std::unexpected(built.error());
        return utils::wrapErr("build sing-box", built.error());
    }

    auto run = std::make_shared<Run>();
    run->id = nextRunId_++;
    run->handle = std::shared_ptr<sbox::Handle>(std::move(*built));
    run->mode = mode;
    if (auto st = run->handle->Start(run->ctx); !st) {
        run->ctx.cancel();
        // The document holds the server's credentials and the stats secret: do not leave it behind.
        run->handle->Close();
        return utils::wrapErr("start sing-box", st.error());
    }

    run_ = run;
    mode_ = mode;
    httpPort_ = httpPort;
    socksPort_ = socksPort;
    statsPort_ = *stats;
    statsSecret_ = *secret;

    if (auto scanner = run->handle->LogScanner()) {
        run->reader = std::jthread([sc = std::shared_ptr<sbox::LineScanner>(std::move(scanner))] {
            while (sc->Scan()) {
                const std::string& line = sc->Text();
                if (utils::containsFold(line, "deprecated")) continue;
                TLOG(line);
            }
        });
    }

    if (mode == Mode::Proxy && effects_.setSystemProxy) {
        if (auto st = effects_.setSystemProxy(utils::sprintf("127.0.0.1:%d", httpPort)); !st)
            TLOGF("[WARN] set system proxy: %s", st.error().message().c_str());
    }

    if (effects_.connectedToast) {
        std::string body = mode == Mode::Tun      ? "TUN mode active"
                           : mode == Mode::AppVPN ? "App VPN mode active"
                                                  : utils::sprintf("HTTP 127.0.0.1:%d | SOCKS 127.0.0.1:%d", httpPort, socksPort);
        effects_.connectedToast(body);
    }

    // runs_ owns the run (and so its threads) until they are joined.
    {
        std::lock_guard tk(tasksMu_);
        runs_.push_back(run);
    }
    run->monitor = std::jthread(
        [this, r = run.get(), cb = std::move(onExit)](std::stop_token st) { monitor(r, cb, st); });
    return {};
}

void Manager::monitor(Run* run, const ExitCallback& onExit, std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!st.stop_requested()) {
        {
            std::unique_lock lk(m);
            cv.wait_for(lk, st, kMonitorPeriod, [] { return false; });
        }
        if (st.stop_requested()) break;
        if (!run->handle->Exited()) continue;

        TLOGF("[sing-box exited] err=%s", exitText(*run->handle).c_str());
        std::string tail = run->handle->LastOutput();
        if (!utils::trimSpace(tail).empty()) TLOGF("[sing-box output]\n%s", tail.c_str());

        // Only this monitor's own run is stopped: a stop followed by a quick
        // new start must not be undone here.
        stopRun(run);
        bool superseded;
        {
            std::lock_guard lk(mu_);
            superseded = run_ && run_.get() != run;
        }
        if (onExit && !superseded) onExit(run->handle->WaitErr());
        break;
    }
    run->monitorDone = true;
}

void Manager::Stop() { stopRun(nullptr); }

void Manager::stopRun(const Run* only) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lk(mu_);
        if (!run_ || (only && run_.get() != only)) return;
        run.swap(run_);
        mode_ = Mode::Proxy;
        statsPort_ = 0;
        statsSecret_.clear();
    }
    run->ctx.cancel();
    run->handle->Close();
    if (run->mode == Mode::Proxy && effects_.resetSystemProxy) {
        if (auto st = effects_.resetSystemProxy(); !st)
            TLOGF("WARN: reset system proxy: %s", st.error().message().c_str());
    }
    if (effects_.disconnectedToast) effects_.disconnectedToast("Stopped");
}

void Manager::reapFinished() {
    std::vector<std::shared_ptr<Run>> done;
    {
        std::lock_guard tk(tasksMu_);
        for (auto it = runs_.begin(); it != runs_.end();) {
            bool mine = (*it)->monitor.get_id() == std::this_thread::get_id();
            if ((*it)->monitorDone.load() && !mine) {
                done.push_back(*it);
                it = runs_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& r : done) {
        if (r->monitor.joinable()) r->monitor.join();
        if (r->reader.joinable()) r->reader.join();
    }
}

std::string Manager::StatsAddr() const {
    std::lock_guard lk(mu_);
    if (statsPort_ == 0) return {};
    return utils::sprintf("127.0.0.1:%d", statsPort_);
}

std::string Manager::StatsSecret() const {
    std::lock_guard lk(mu_);
    return statsSecret_;
}

void Manager::SetTunDNSFallback(bool on) {
    std::lock_guard lk(mu_);
    tunUseIranFallback_ = on;
}

void Manager::SetTunIncludeApps(const std::vector<std::string>& apps) {
    std::lock_guard lk(mu_);
    tunIncludeApps_ = apps;
}

void Manager::SetTunResolvers(const sbox::DnsResolvers& r) {
    std::lock_guard lk(mu_);
    resolvers_ = r;
}

int Manager::HTTPPort() const {
    std::lock_guard lk(mu_);
    return httpPort_;
}

int Manager::SOCKSPort() const {
    std::lock_guard lk(mu_);
    return socksPort_;
}

bool Manager::Connected() const {
    std::lock_guard lk(mu_);
    return run_ != nullptr;
}

}  // namespace engine
