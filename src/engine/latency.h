#pragma once
// The latency test: a short-lived core of the user's own (no listeners, no
// TUN, no system proxy) with one outbound per server, asked through its
// controller how long a request through each takes. Independent of the
// connected run: the test core dials the servers itself.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/context.h"
#include "utils/error.h"

namespace engine {

struct LatencyServer {
    std::string key;   // how the caller names it (the selector's label)
    std::string link;  // its share link
};

struct LatencyOptions {
    std::string probeURL;  // plain http; the settings' [latency] url
    // Each server's limit; the whole test ends about this long after the core answers.
    std::chrono::milliseconds timeout{5000};
    // How long the test core may take to answer at all.
    std::chrono::milliseconds startDeadline{3000};
};

// Milliseconds through the server, or nothing when it failed or took longer
// than the limit (a link that does not parse included).
using Latency = std::optional<int>;
using Latencies = std::map<std::string, Latency>;

// Measures every server at once and returns each one's figure; onResult, when
// set, hears each figure as it comes (any thread, one call at a time). Fails
// only when the test core cannot run; ending ctx ends the test early with its
// error, the core stopped either way.
utils::Result<Latencies> MeasureLatency(const utils::Context& ctx, const std::vector<LatencyServer>& servers,
                                        const LatencyOptions& opts,
                                        const std::function<void(const std::string& key, Latency)>& onResult = {});

}  // namespace engine
