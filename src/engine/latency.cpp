/*
 * Measures many servers with one temporary core. Each link that parses becomes an outbound with
 * its own tag, the core is started on a document holding them all, and once its controller
 * answers, a pool of threads asks it for the delay through each tag. Results meet in one map
 * behind a mutex, which also serializes the caller's callback. The threads must be joined before
 * the core is closed and the map is returned.
 */
#include "engine/latency.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/ports.h"
#include "net/http.h"
#include "sbox/builders.h"
#include "sbox/handle.h"
#include "urlparse/urlparse.h"
#include "utils/log.h"
#include "utils/ports.h"
#include "utils/strings.h"

namespace engine {
namespace {

// Requests in flight at once; the core takes many more connections than this.
constexpr size_t kMaxInFlight = 128;
constexpr auto kReadyPoll = std::chrono::milliseconds(25);

// Percent-encodes all but letters, digits and -_.~ so that the probe URL fits into one query
// parameter. A ':' is 0x3A: the high four bits give '3', the low four 'A', hence "%3A".
std::string queryEscape(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char would be invalid for isalnum and would index outside the
    // hex table.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// One server through the controller: its figure, or nothing.
Latency askDelay(const utils::Context& ctx, int port, const std::string& secret, const std::string& tag,
                 const LatencyOptions& opts) {
    // The core answers within the limit itself; the margin covers a busy machine.
    net::Client c{.timeout = opts.timeout + std::chrono::milliseconds(1500), .maxRedirects = 0, .maxBody = 4096};
    net::Request req;
    req.url = utils::sprintf("http://127.0.0.1:%d/proxies/%s/delay?url=%s&timeout=%lld", port, tag.c_str(),
                             queryEscape(opts.probeURL).c_str(), static_cast<long long>(opts.timeout.count()));
    req.headers = {{"Authorization", "Bearer " + secret}};
    auto r = c.Do(ctx, req);
    if (!r || r->statusCode != 200) return std::nullopt;
    // With exceptions off, a malformed body yields a discarded value, which fails the is_object()
    // test below.
    auto doc = nlohmann::json::parse(r->body, nullptr, false);
    if (!doc.is_object() || !doc.contains("delay") || !doc["delay"].is_number_integer()) return std::nullopt;
    int ms = doc["delay"].get<int>();
    return ms >= 0 ? Latency(ms) : std::nullopt;
}

}  // namespace

utils::Result<Latencies> MeasureLatency(const utils::Context& ctx, const std::vector<LatencyServer>& servers,
                                        const LatencyOptions& opts,
                                        const std::function<void(const std::string& key, Latency)>& onResult) {
    Latencies out;
    std::mutex mu;
    // The callback runs with mu held, so a slow one delays the other workers. When two servers
    // share a key, both figures are reported but the map keeps the later one.
    auto report = [&](const std::string& key, Latency v) {
        std::lock_guard lk(mu);
        out[key] = v;
        if (onResult) onResult(key, v);
    };

    // Tags are positions: labels may hold anything, tags go into a path.
    std::vector<sbox::Outbound> outbounds;
    std::vector<std::pair<std::string, const LatencyServer*>> asked;
    for (const auto& s : servers) {
        auto link = urlparse::ParseLink(s.link);
        if (!link) {
            report(s.key, std::nullopt);
            continue;
        }
        // Numbered by accepted links, not by input position: if the second of three links does not
        // parse, the others become s0 and s1.
        std::string tag = "s" + std::to_string(asked.size());
        outbounds.push_back(sbox::OutboundOf(*link, tag));
        // Points into the caller's vector, which outlives the workers because they are joined
        // before the return.
        asked.emplace_back(std::move(tag), &s);
    }
    if (asked.empty()) return out;

    auto port = utils::PickFreePort();
    if (!port) return std::unexpected(utils::Error::wrap("latency test: pick port", port.error()));
    auto secret = utils::RandomHex16();
    if (!secret) return std::unexpected(utils::Error::wrap("latency test: secret", secret.error()));
    auto path = sbox::WriteConfigTemp(sbox::BuildLatencyConfig(*port, *secret, std::move(outbounds)));
    if (!path) return std::unexpected(utils::Error::wrap("latency test: write document", path.error()));
    sbox::Ports ports;
    ports.Stats = *port;
    ports.StatsSecret = *secret;
    std::jthread reader;              // joined after the core is closed, which ends its stream
    sbox::Handle core(*path, ports);  // closed (and its document deleted) on every way out
    // Started on a background context: the end of ctx is noticed by the loops below, and the
    // handle then closes the core.
    if (auto st = core.Start(utils::Context::background()); !st)
        return std::unexpected(utils::Error::wrap("latency test: start core", st.error()));
    if (auto scanner = core.LogScanner()) {
        reader = std::jthread([sc = std::shared_ptr<sbox::LineScanner>(std::move(scanner))] {
            while (sc->Scan()) TLOG("latency core: " + sc->Text());
        });
    }

    auto deadline = std::chrono::steady_clock::now() + opts.startDeadline;
    while (!controllerAnswers(ctx, *port, *secret)) {
        if (ctx.waitFor(kReadyPoll)) return std::unexpected(utils::Error("latency test: " + ctx.err()));
        if (core.Exited())
            return std::unexpected(utils::Error("latency test: core ended: " +
                                                utils::excerpt(utils::trimSpace(core.LastOutput()), 300)));
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(utils::Error("latency test: no answer from the core"));
    }

    std::atomic<size_t> next{0};
    {
        // The inner scope joins every worker at its end, so nobody is still asking the core or
        // writing to out afterwards.
        std::vector<std::jthread> workers;
        size_t n = std::min(asked.size(), kMaxInFlight);
        for (size_t w = 0; w < n; ++w) {
            workers.emplace_back([&] {
                // Each worker claims the next index until none is left: with 200 servers, 128
                // threads take one each and the remaining 72 go to whichever finishes first.
                for (size_t i; (i = next++) < asked.size() && !ctx.done();) {
                    Latency v = askDelay(ctx, *port, *secret, asked[i].first, opts);
                    // A request cut short by ctx says nothing about the server, so it is not
                    // reported as a failure.
                    if (ctx.done()) break;
                    report(asked[i].second->key, v);
                }
            });
        }
    }
    core.Close();
    if (ctx.done()) return std::unexpected(utils::Error("latency test: " + ctx.err()));
    return out;
}

}  // namespace engine
