#include "engine/manager.h"

#include <type_traits>

#include "engine/killswitch.h"
#include "engine/ports.h"
#include "net/http.h"
#include "notify/notify.h"
#include "sbox/builders.h"
#include "sbox/handle.h"
#include "settings/settings.h"
#include "urlparse/urlparse.h"
#include "utils/admin.h"
#include "utils/log.h"
#include "utils/ports.h"
#include "utils/strings.h"
#include "winproxy/proxy.h"

namespace engine {
namespace {

constexpr auto kMonitorPeriod = std::chrono::milliseconds(300);
// How often a start looks whether its core answers yet.
constexpr auto kReadyPoll = std::chrono::milliseconds(50);

utils::Error kinded(ErrorKind k, utils::Error e) { return utils::Error::tagged(std::move(e), StartError{k}); }
std::unexpected<utils::Error> failKind(ErrorKind k, const std::string& msg) {
    return std::unexpected(kinded(k, utils::Error(msg)));
}
std::unexpected<utils::Error> wrapKind(ErrorKind k, const std::string& context, utils::Error inner) {
    return std::unexpected(kinded(k, utils::Error::wrap(context, std::move(inner))));
}

utils::Result<std::unique_ptr<sbox::Handle>> build(const urlparse::Link& link, const sbox::Ports& ports,
                                                   const sbox::TunOptions* tun) {
    return std::visit(
        [&](const auto& l) -> utils::Result<std::unique_ptr<sbox::Handle>> {
            using T = std::decay_t<decltype(l)>;
            if constexpr (std::is_same_v<T, urlparse::VMess>)
                return l.Net == "ws" ? sbox::NewVMessWS(l, ports, tun) : sbox::NewVMessTCP(l, ports, tun);
            else
                return l.Type == "ws" ? sbox::NewVlessWS(l, ports, tun) : sbox::NewVlessTCP(l, ports, tun);
        },
        link);
}

// The core's own words about why it ended: its last non-empty output line, cut.
std::string lastLine(const std::string& output) {
    std::string_view rest = output;
    while (!rest.empty()) {
        size_t nl = rest.rfind('\n', rest.size() - 1);
        std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
        std::string t = utils::trimSpace(line);
        if (!t.empty()) return utils::excerpt(t, 300);
        if (nl == std::string_view::npos) break;
        rest = rest.substr(0, nl);
    }
    return {};
}

template <class T>
constexpr bool knownLink(const T&) {
    return std::is_same_v<T, urlparse::VMess> || std::is_same_v<T, urlparse::Vless>;
}

std::string exitText(const sbox::Handle& h) {
    if (auto e = h.WaitErr()) return e->message();
    if (auto st = h.ExitState()) return st->text();
    return "<nil>";
}

// The statistics port: free, and never one of the two listeners' (a port the
// system just handed out for one of them can come back).
utils::Result<int> pickStatsPort(int httpPort, int socksPort) {
    for (int tries = 0; tries < 32; ++tries) {
        auto p = pickFreePort(0);
        if (!p) return p;
        if (*p != httpPort && *p != socksPort) return p;
    }
    return utils::fail("no free port apart from the listeners'");
}

}  // namespace

std::string String(Mode m) {
    switch (m) {
        case Mode::Tun: return "tun";
        case Mode::AppVPN: return "app_vpn";
        default: return "proxy";
    }
}

std::optional<ErrorKind> KindOf(const utils::Error& e) {
    if (const auto* d = e.find<StartError>()) return d->kind;
    return std::nullopt;
}

Effects Effects::Default() {
    Effects e;
    e.setSystemProxy = [](const utils::Context& ctx, const std::string& addr) {
        return winproxy::SetSystemWideProxyHTTP(addr, ctx);
    };
    e.resetSystemProxy = [](const utils::Context& ctx) { return winproxy::ResetSystemWideProxy(ctx); };
    e.connectedToast = [](const std::string& body) {
        if (auto st = notify::Connected(body); !st) TLOGF("[WARN] notify: %s", st.error().message().c_str());
    };
    e.disconnectedToast = [](const std::string& body) {
        if (auto st = notify::Disconnected(body); !st) TLOGF("[WARN] notify: %s", st.error().message().c_str());
    };
#ifdef _WIN32
    e.needsElevation = [] { return false; };  // the whole program runs elevated there
#else
    e.needsElevation = [] { return !utils::IsAdministrator(); };
#endif
    e.tunDriverAvailable = sbox::TunDriverAvailable;
    return e;
}

// One started core and what belongs to it.
struct Manager::Run {
    std::unique_ptr<sbox::Handle> handle;
    Mode mode = Mode::Proxy;
    bool proxySet = false;  // the system proxy was switched to this run
    bool killSwitch = false;
    ExitCallback onExit;
    std::jthread reader;  // the core's log lines; ends when the handle is closed

    // Core closed, reader joined, system proxy put back. Bounded. A core that
    // ended by itself (orderly false) may have left its block up: the note stays.
    void close(const Effects& fx, bool orderly = true) {
        handle->Close();
        if (killSwitch && orderly) ClearBlockNote();
        if (reader.joinable()) reader.join();
        if (proxySet && fx.resetSystemProxy) {
            auto ctx = utils::Context::background().withTimeout(fx.proxyDeadline);
            if (auto st = fx.resetSystemProxy(ctx); !st)
                TLOGF("WARN: reset system proxy: %s", st.error().message().c_str());
        }
    }
};

// A start in progress; Stop cancels its context.
struct Manager::Attempt {
    explicit Attempt(utils::Context c) : ctx(std::move(c)) {}
    utils::Context ctx;
    std::unique_ptr<Run> run;
    int httpPort = 0, socksPort = 0, statsPort = 0;
    std::string secret;
    std::string proxyFailure;
};

Manager::Manager(Effects effects) : effects_(std::move(effects)) {
    const auto& s = settings::Get();
    resolvers_.Global = s.dnsGlobal;
    resolvers_.Global2 = s.dnsGlobal2;
    resolvers_.InCountry1 = s.dnsInCountry1;
    resolvers_.InCountry2 = s.dnsInCountry2;
    supervisor_ = std::jthread([this](std::stop_token st) { supervise(st); });
}

Manager::~Manager() {
    Stop();
    supervisor_.request_stop();
    cv_.notify_all();
    supervisor_.join();
}

utils::Status Manager::Start(const utils::Context& ctx, const std::string& link, int httpPref, int socksPref,
                             Mode mode, ExitCallback onExit) {
    Attempt a(ctx.withCancel());
    {
        std::unique_lock lk(mu_);
        // A run being finished is gone in a bounded time: wait for it.
        cv_.wait(lk, [&] { return state_.phase != Phase::Disconnecting; });
        if (state_.phase != Phase::Disconnected) return failKind(ErrorKind::AlreadyConnected, "already connected");
        state_.phase = Phase::Connecting;
        attempt_ = &a;
    }

    auto st = attempt(a, link, httpPref, socksPref, mode);
    if (st && a.ctx.done()) st = wrapKind(ErrorKind::Canceled, "connect", utils::Error(a.ctx.err()));

    std::unique_lock lk(mu_);
    attempt_ = nullptr;
    if (!st) {
        lk.unlock();
        if (a.run) a.run->close(effects_);
        lk.lock();
        state_.phase = Phase::Disconnected;
        cv_.notify_all();
        return st;
    }
    a.run->onExit = std::move(onExit);
    run_ = std::move(a.run);
    state_.phase = Phase::Connected;
    state_.mode = mode;
    state_.httpPort = a.httpPort;
    state_.socksPort = a.socksPort;
    state_.statsPort = a.statsPort;
    state_.statsAddr = utils::sprintf("127.0.0.1:%d", a.statsPort);
    state_.statsSecret = a.secret;
    state_.systemProxyFailure = a.proxyFailure;
    // Queued with the state change, so a Stop right after is announced after it.
    toasts_.emplace_back(true, mode == Mode::Tun      ? "TUN mode active"
                               : mode == Mode::AppVPN ? "App VPN mode active"
                                                      : utils::sprintf("HTTP 127.0.0.1:%d | SOCKS 127.0.0.1:%d",
                                                                       a.httpPort, a.socksPort));
    lk.unlock();
    cv_.notify_all();
    return {};
}

// Everything slow of a start, without the lock. What it started is left in
// a.run for the caller to keep or close.
utils::Status Manager::attempt(Attempt& a, const std::string& link, int httpPref, int socksPref, Mode mode) {
    bool tunMode = mode == Mode::Tun || mode == Mode::AppVPN;
    // First, so that a start that can only fail writes and starts nothing.
    if (tunMode && !(effects_.tunDriverAvailable ? effects_.tunDriverAvailable() : sbox::TunDriverAvailable()))
        return failKind(ErrorKind::TunDriver, "TUN needs wintun.dll, which this build does not carry");
    auto parsed = urlparse::ParseLink(link);
    if (!parsed) return wrapKind(ErrorKind::Link, "parse link", parsed.error());
    if (!std::visit([](const auto& l) { return knownLink(l); }, *parsed))
        return failKind(ErrorKind::Link, "unsupported link type");

    auto http = pickFreePort(httpPref);
    if (!http) return wrapKind(ErrorKind::Port, "pick http port", http.error());
    auto socks = pickFreePort(socksPref);
    if (!socks) return wrapKind(ErrorKind::Port, "pick socks port", socks.error());
    auto ensured = ensurePorts(*http, *socks);
    if (!ensured) return wrapKind(ErrorKind::Port, "ensure free ports", ensured.error());
    std::tie(a.httpPort, a.socksPort) = *ensured;
    auto stats = pickStatsPort(a.httpPort, a.socksPort);
    if (!stats) return wrapKind(ErrorKind::Port, "pick stats port", stats.error());
    a.statsPort = *stats;
    auto secret = utils::RandomHex16();
    if (!secret) return wrapKind(ErrorKind::CoreStart, "stats secret", secret.error());
    a.secret = *secret;

    sbox::Ports ports;
    ports.SOCKS = a.socksPort;
    ports.HTTP = a.httpPort;
    ports.Stats = a.statsPort;
    ports.StatsSecret = a.secret;

    std::optional<sbox::TunOptions> tun;
    if (tunMode) {
        tun = sbox::EngineTunOptions();
        std::lock_guard lk(mu_);
        tun->UseIranFallback = tunUseIranFallback_;
        if (mode == Mode::AppVPN) tun->IncludeApps = tunIncludeApps_;
        tun->Resolvers = resolvers_;
    }

    auto built = build(*parsed, ports, tun ? &*tun : nullptr);
    if (!built) return wrapKind(ErrorKind::Build, "build sing-box", built.error());

    a.run = std::make_unique<Run>();
    Run& run = *a.run;
    run.handle = std::move(*built);
    run.mode = mode;
    bool elevated = tunMode && effects_.needsElevation && effects_.needsElevation();
    run.handle->Elevate = elevated;
    {
        std::lock_guard lk(mu_);
        run.killSwitch = tunMode && tunKillSwitch_;
    }
    run.handle->KillSwitch = run.killSwitch;
    // Written first: the block may outlive us from the core's first moment.
    if (run.killSwitch) NoteBlock();
    if (a.ctx.done()) return {};
    if (auto st = run.handle->Start(utils::Context::background()); !st)
        return wrapKind(ErrorKind::CoreStart, "start sing-box", st.error());

    if (auto scanner = run.handle->LogScanner()) {
        run.reader = std::jthread([sc = std::shared_ptr<sbox::LineScanner>(std::move(scanner))] {
            while (sc->Scan()) {
                const std::string& line = sc->Text();
                if (utils::containsFold(line, "deprecated")) continue;
                TLOG(line);
            }
        });
    }

    // Success means the core works, in every path. An elevated start waits on
    // the user's answer to pkexec first, so it gets no deadline of its own.
    auto deadline = std::chrono::steady_clock::now() + effects_.readyDeadline;
    while (!controllerAnswers(a.ctx, a.statsPort, a.secret)) {
        if (a.ctx.waitFor(kReadyPoll)) return {};
        if (!run.handle->Exited()) {
            if (!elevated && std::chrono::steady_clock::now() >= deadline)
                return failKind(ErrorKind::CoreStart,
                                utils::sprintf("start sing-box: no answer from the core within %lld ms",
                                               static_cast<long long>(effects_.readyDeadline.count())));
            continue;
        }
        auto end = run.handle->ExitState();
        std::string out = utils::trimSpace(run.handle->LastOutput());
        std::string reason = lastLine(out);
        // pkexec: 126 when the user dismissed the prompt (a cancel), 127 when refused.
        if (elevated && end && end->exited && (end->code == 126 || end->code == 127))
            return failKind(end->code == 126 ? ErrorKind::Canceled : ErrorKind::Elevation,
                            "administrator rights are needed for this mode" + (out.empty() ? std::string() : ": " + reason));
        return std::unexpected(utils::Error::tagged(
            utils::Error("start sing-box: core ended: " + exitText(*run.handle) +
                         (reason.empty() ? std::string() : ": " + reason)),
            StartError{ErrorKind::CoreStart, reason}));
    }

    if (mode == Mode::Proxy && effects_.setSystemProxy) {
        auto ctx = a.ctx.withTimeout(effects_.proxyDeadline);
        auto st = effects_.setSystemProxy(ctx, utils::sprintf("127.0.0.1:%d", a.httpPort));
        // Whatever happened half-way is put back on close.
        run.proxySet = st || !st.error().find<winproxy::Unchanged>();
        if (!st) {
            // A tool that says no leaves a working tunnel without the system
            // setting; one that hangs leaves the setting unknown: give up.
            if (a.ctx.done()) return {};
            if (ctx.deadlineExceeded()) return wrapKind(ErrorKind::SystemProxy, "set system proxy", st.error());
            TLOGF("[WARN] set system proxy: %s", st.error().message().c_str());
            a.proxyFailure = lastLine(st.error().message());
            if (a.proxyFailure.empty()) a.proxyFailure = "the desktop's proxy setting could not be changed";
        }
    }
    return {};
}

void Manager::Stop() {
    std::unique_lock lk(mu_);
    if (state_.phase == Phase::Connecting && attempt_) {
        attempt_->ctx.cancel();
        cv_.wait(lk, [&] { return state_.phase != Phase::Connecting; });
    }
    auto run = takeRun(nullptr);
    if (!run) {
        // Another thread is finishing the run: done only when it is.
        cv_.wait(lk, [&] { return state_.phase != Phase::Disconnecting; });
        return;
    }
    lk.unlock();
    finish(std::move(run), false);
}

std::unique_ptr<Manager::Run> Manager::takeRun(const Run* only) {
    if (!run_ || (only && run_.get() != only)) return nullptr;
    state_.phase = Phase::Disconnecting;
    state_.mode = Mode::Proxy;
    state_.statsPort = 0;
    state_.statsAddr.clear();
    state_.statsSecret.clear();
    state_.systemProxyFailure.clear();
    return std::move(run_);
}

void Manager::finish(std::unique_ptr<Run> run, bool selfEnded) {
    auto logEnd = [&] {
        TLOGF("[sing-box exited] err=%s", exitText(*run->handle).c_str());
        std::string tail = run->handle->LastOutput();
        if (!utils::trimSpace(tail).empty()) TLOGF("[sing-box output]\n%s", tail.c_str());
    };
    // A core that ended by itself is reported as found; one we stop, once it is gone.
    if (selfEnded) logEnd();
    run->close(effects_, !selfEnded);
    if (!selfEnded && run->handle->Exited()) logEnd();
    toast(false, "Stopped");
    auto onExit = std::move(run->onExit);
    auto err = run->handle->WaitErr();
    run.reset();
    {
        std::lock_guard lk(mu_);
        state_.phase = Phase::Disconnected;
    }
    cv_.notify_all();
    // After the state is back to disconnected, so the callback may start again.
    if (onExit) onExit(err);
}

// Watches the run for an end of its own and shows the toasts in order.
void Manager::supervise(std::stop_token st) {
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait_for(lk, st, kMonitorPeriod, [&] { return !toasts_.empty(); });
        while (!toasts_.empty()) {
            auto [connected, body] = std::move(toasts_.front());
            toasts_.erase(toasts_.begin());
            lk.unlock();
            const auto& show = connected ? effects_.connectedToast : effects_.disconnectedToast;
            if (show) show(body);
            lk.lock();
        }
        if (st.stop_requested()) return;
        if (run_ && run_->handle->Exited()) {
            auto run = takeRun(run_.get());
            lk.unlock();
            finish(std::move(run), true);
            lk.lock();
        }
    }
}

void Manager::toast(bool connected, std::string body) {
    {
        std::lock_guard lk(mu_);
        toasts_.emplace_back(connected, std::move(body));
    }
    cv_.notify_all();
}

State Manager::Snapshot() const {
    std::lock_guard lk(mu_);
    return state_;
}

std::string Manager::StatsAddr() const { return Snapshot().statsAddr; }
std::string Manager::StatsSecret() const { return Snapshot().statsSecret; }
int Manager::HTTPPort() const { return Snapshot().httpPort; }
int Manager::SOCKSPort() const { return Snapshot().socksPort; }
bool Manager::Connected() const { return Snapshot().phase == Phase::Connected; }

void Manager::SetTunKillSwitch(bool on) {
    std::lock_guard lk(mu_);
    tunKillSwitch_ = on;
}

bool Manager::TunKillSwitch() const {
    std::lock_guard lk(mu_);
    return tunKillSwitch_;
}

void Manager::SetTunDNSFallback(bool on) {
    std::lock_guard lk(mu_);
    tunUseIranFallback_ = on;
}

void Manager::SetTunIncludeApps(const std::vector<std::string>& apps) {
    std::lock_guard lk(mu_);
    tunIncludeApps_ = apps;
}

std::vector<std::string> Manager::TunIncludeApps() const {
    std::lock_guard lk(mu_);
    return tunIncludeApps_;
}

void Manager::SetTunResolvers(const sbox::DnsResolvers& r) {
    std::lock_guard lk(mu_);
    resolvers_ = r;
}

}  // namespace engine
