// The window while the latency test measures fifty servers that never answer:
// the longest the UI thread is away from its event loop, how long the test
// takes, and the client's memory and child processes before and after.
// Goals: no stall of 100 ms or more, the test over within 6 s, the processes
// back to what they were. Run by bench/latency-ui.

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "engine/manager.h"
#include "gui/gui.h"
#include "httpserver.h"
#include "quiet_effects.h"
#include "testutil.h"
#include "utils/ports.h"
#include "utils/strings.h"

namespace {

double rssMiB(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

int threadsOf(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return 0;
}

int processesUnder(const std::string& prefix) {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        n += testutil::ReadFile(e.path().string() + "/cmdline").rfind(prefix, 0) == 0;
    }
    return n;
}

bool waitFor(const std::function<bool()>& pred, int ms) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void idle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Takes connections and never says a word.
int silentListener(int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    const int servers = argc > 1 ? std::atoi(argv[1]) : 50;
    testutil::TempDir dir;
    for (const char* sub : {"bin", "tmp", "config", "cache", "state"}) std::filesystem::create_directories(dir.file(sub));
    std::filesystem::create_symlink(std::string(TUNVORA_CORE_EXE), dir.file("bin/sing-box"));
    setenv("PATH", (dir.file("bin") + ":/usr/bin:/bin").c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
    setenv("XDG_CACHE_HOME", dir.file("cache").c_str(), 1);
    setenv("XDG_STATE_HOME", dir.file("state").c_str(), 1);
    setenv("TMPDIR", dir.file("tmp").c_str(), 1);
    setenv("TUNVORA_AUTO_UPDATE", "0", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    testutil::HttpServer probe;
    probe.server.Get("/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    probe.start();
    testutil::WriteFile(dir.file("tunvora.ini"), "[discord]\nclient_id = 0\n[latency]\nurl = " + probe.url() +
                                                     "/generate_204\n[app]\ninstance_key = " +
                                                     utils::RandomHex16().value_or("0123456789abcdef0123456789abcdef") + "\n");
    setenv("TUNVORA_SETTINGS", dir.file("tunvora.ini").c_str(), 1);

    std::vector<int> silent;
    std::string items;
    for (int i = 0; i < servers; ++i) {
        int port = 0;
        silent.push_back(silentListener(&port));
        items += utils::sprintf(R"(%s{"remark":"dead %d","config":"vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:%d?type=tcp#d","totalTraffic":0,"trafficUsage":0,"expireDate":"30"})",
                                i ? "," : "", i, port);
    }
    testutil::HttpServer backend;
    backend.server.Post("/api/v1/user/login", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"success":true,"message":"","data":{"username":"bench","token":"t"}})", "application/json");
    });
    backend.server.Get("/api/v1/inbounds", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"success":true,"message":"","data":{"inbounds":[)" + items + "]}}", "application/json");
    });
    backend.start();

    QApplication app(argc, argv);
    auto g = gui::CommonGUI::New();
    g->setEngine(std::make_unique<engine::Manager>(testutil::QuietEffects()));
    g->setBackend(api::Client{.URL = backend.url()});
    g->prepare();
    g->showWindow();
    g->login().usernameEntry->setText("bench");
    g->login().passwordEntry->setText("password1");
    g->doLogin();
    gui::mainGUI& m = g->dashboard();
    if (!waitFor([&] { return g->mainScreen()->isVisible() && m.configSelector->count() == servers; }, 20000) ||
        !waitFor([&] { return !m.latencyRunning; }, 30000)) {
        std::fprintf(stderr, "latency-ui: sign-in or its test did not finish\n");
        return 1;
    }
    idle(2000);
    const std::string core = dir.file("bin/");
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
    m.latencyBtn->Tapped();
    waitFor([&] { return m.latencyRunning; }, 5000);
    bool ended = waitFor([&] {
        peakCores = std::max(peakCores, processesUnder(core));
        return !m.latencyRunning;
    }, 30000);
    double seconds = double(took.elapsed()) / 1000.0;
    ping.stop();
    idle(2000);
    int timeouts = 0;
    for (auto it = m.latencies.constBegin(); it != m.latencies.constEnd(); ++it) timeouts += !it.value();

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
    for (int fd : silent) ::close(fd);
    bool ok = ended && seconds < 6 && worst < 100 && timeouts == servers && processesUnder(core) == coresBefore;
    return ok ? 0 : 1;
}
