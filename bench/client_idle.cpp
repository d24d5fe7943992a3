// The client connected and idle: CPU time and resident memory of the client
// over a minute (window shown, then hidden) beside the core's own, with the
// traffic poll and chart running. Run by bench/client-idle.

#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QTimer>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QSettings>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench_util.h"
#include "engine/manager.h"
#include "gui/gui.h"
#include "httpserver.h"
#include "quiet_effects.h"
#include "testutil.h"
#include "utils/ports.h"
#include "utils/strings.h"
#include "v2ray.h"

namespace {

double cpuSecondsOf(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

int findCore(const std::string& prefix) {
    auto pids = testutil::ProcessesUnder(prefix);
    return pids.empty() ? -1 : pids.front();
}

using bench::idle;
using bench::rssMiB;
using bench::waitFor;

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    bench::ClientHome home;

    testutil::V2RayOptions vo;
    testutil::V2RayServer v2(vo);
    std::string link = utils::sprintf("vless://%s@127.0.0.1:%d?type=tcp&security=none#bench", vo.uuid.c_str(), v2.port());
    bench::Backend backend(R"({"remark":"bench","config":")" + link +
                           R"(","totalTraffic":0,"trafficUsage":0,"expireDate":"30"})");

    QApplication app(argc, argv);
    auto g = bench::signIn(backend);
    if (!waitFor([&] { return g->mainScreen()->isVisible() && g->dashboard().configSelector()->count() > 0; }, 20000)) {
        std::fprintf(stderr, "client-idle: sign-in did not finish\n");
        return 1;
    }
    g->dashboard().ringBtn()->press();
    if (!waitFor([&] { return g->engine().Connected() && g->dashboard().ringBtn()->Active; }, 30000)) {
        std::fprintf(stderr, "client-idle: connect did not finish\n");
        return 1;
    }
    g->dashboard().menuBtn()->Tapped();  // the side panel with the chart
    idle(3000);
    int core = findCore(home.dir.file("bin"));

    double clientStart = cpuSecondsOf(getpid()), coreStart = core > 0 ? cpuSecondsOf(core) : 0;
    QElapsedTimer wall;
    wall.start();
    idle(seconds * 500);
    g->window()->hide();
    idle(seconds * 500);
    double elapsed = double(wall.elapsed()) / 1000.0;
    double client = cpuSecondsOf(getpid()) - clientStart, coreCpu = core > 0 ? cpuSecondsOf(core) - coreStart : 0;
    std::printf("client idle while connected (%.0f s: half shown, half hidden; traffic poll and chart running)\n", elapsed);
    std::printf("%-8s %8s %12s %8s\n", "process", "CPU s", "% of a core", "RSS MB");
    std::printf("%-8s %8.2f %12.2f %8.1f\n", "client", client, 100 * client / elapsed, rssMiB(getpid()));
    std::printf("%-8s %8.2f %12.2f %8.1f\n", "core", coreCpu, 100 * coreCpu / elapsed, core > 0 ? rssMiB(core) : 0.0);
    g.reset();
    return 0;
}
