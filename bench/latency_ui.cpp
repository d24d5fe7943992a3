// The window while the latency test measures fifty servers that never answer:
// the longest the UI thread is away from its event loop, how long the test
// takes, and the client's memory and child processes before and after.
// Goals: no stall of 100 ms or more, the test over within 6 s, the processes
// back to what they were. Run by bench/latency-ui.

#include <httplib.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench_util.h"
#include "engine/manager.h"
#include "gui/gui.h"
#include "httpserver.h"
#include "quiet_effects.h"
#include "slowrelay.h"
#include "testutil.h"
#include "utils/ports.h"
#include "utils/strings.h"

namespace {

using bench::idle;
using bench::rssMiB;
using bench::threadsOf;
using bench::waitFor;

int processesUnder(const std::string& prefix) { return int(testutil::ProcessesUnder(prefix).size()); }

}  // namespace

int main(int argc, char** argv) {
    const int servers = argc > 1 ? std::atoi(argv[1]) : 50;
    testutil::HttpServer probe;
    probe.server.Get("/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    probe.start();
    bench::ClientHome home("[latency]\nurl = " + probe.url() + "/generate_204\n");

    std::vector<std::unique_ptr<testutil::SilentListener>> silent;
    std::string items;
    for (int i = 0; i < servers; ++i) {
        silent.push_back(std::make_unique<testutil::SilentListener>());
        items += utils::sprintf(R"(%s{"remark":"dead %d","config":"vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:%d?type=tcp#d","totalTraffic":0,"trafficUsage":0,"expireDate":"30"})",
                                i ? "," : "", i, silent.back()->port());
    }
    bench::Backend backend(items);

    QApplication app(argc, argv);
    auto g = bench::signIn(backend);
    gui::DashboardScreen& m = g->dashboard();
    gui::DashboardState& ms = g->state();
    if (!waitFor([&] { return g->mainScreen()->isVisible() && m.configSelector()->count() == servers; }, 20000) ||
        !waitFor([&] { return !ms.latencyRunning; }, 30000)) {
        std::fprintf(stderr, "latency-ui: sign-in or its test did not finish\n");
        return 1;
    }
    idle(2000);
    const std::string core = home.dir.file("bin/");
    double rssBefore = rssMiB(getpid());
    int threadsBefore = threadsOf(getpid()), coresBefore = processesUnder(core);

    // The longest gap between ticks of a 10 ms timer is the longest stall.
    QElapsedTimer tick;
    qint64 worst = 0;
    QTimer ping;
    QObject::connect(&ping, &QTimer::timeout, [&] {
        worst = std::max(worst, tick.restart());
    });
    int peakCores = 0;
    tick.start();
    ping.start(10);
    QElapsedTimer took;
    took.start();
    m.latencyBtn()->Tapped();
    waitFor([&] { return ms.latencyRunning; }, 5000);
    bool ended = waitFor([&] {
        peakCores = std::max(peakCores, processesUnder(core));
        return !ms.latencyRunning;
    }, 30000);
    double seconds = double(took.elapsed()) / 1000.0;
    ping.stop();
    idle(2000);
    int timeouts = 0;
    for (auto it = ms.latencies.constBegin(); it != ms.latencies.constEnd(); ++it) timeouts += !it.value();

    std::printf("latency test of %d servers that never answer (5 s limit each)\n", servers);
    std::printf("%-34s %10s %10s\n", "", "measured", "goal");
    std::printf("%-34s %9.2fs %10s\n", "pressed to all figures", seconds, "< 6 s");
    std::printf("%-34s %8lldms %10s\n", "longest UI-thread stall", static_cast<long long>(worst), "< 100 ms");
    std::printf("%-34s %10d %10d\n", "figures saying timeout", timeouts, servers);
    std::printf("%-34s %10d %10d\n", "test cores while it ran", peakCores, 1);
    std::printf("%-34s %10d %10d\n", "test cores after", processesUnder(core) - coresBefore, 0);
    std::printf("%-34s %10d %10d\n", "client threads after - before", threadsOf(getpid()) - threadsBefore, 0);
    std::printf("%-34s %9.1fM %10s\n", "client RSS after - before", rssMiB(getpid()) - rssBefore, "~0");
    g.reset();
    bool ok = ended && seconds < 6 && worst < 100 && timeouts == servers && processesUnder(core) == coresBefore;
    return ok ? 0 : 1;
}
