#pragma once
// What the controller keeps of a signed-in session: the subscriptions, the
// connection, the periodic loops and the latency figures.

#include <QHash>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <vector>

#include "api/api.h"
#include "engine/latency.h"
#include "engine/manager.h"
#include "utils/context.h"

namespace gui {

struct DashboardState {
    bool connected = false;
    int httpPort = 0, socksPort = 0;
    engine::Mode mode = engine::Mode::Proxy;
    std::map<QString, api::InboundItem> inbounds;
    // The periodic loops; empty while not running.
    std::optional<utils::Context> inboundsCancel, statsCancel;
    bool proxyFailure = false;  // connected without the desktop's proxy setting
    // The latency test: the figures of the current list by label.
    QHash<QString, engine::Latency> latencies;
    std::optional<utils::Context> latencyCancel;
    quint64 latencyRun = 0;  // bumped by every start and stop: older results are dropped
    bool latencyRunning = false;
    std::vector<engine::LatencyServer> latencyServers;  // what the running test measures
    // The running test's timeouts wait for its end, and whether any server answered.
    QStringList latencyTimedOut;
    bool latencyAnswered = false;
    // The last test had not one answer: its probe address, not every server, is out of reach.
    bool latencyProbeUnreachable = false;
    // The user picked a server in this session: the fastest is no longer preselected.
    bool userChoseServer = false;
};

}  // namespace gui
