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

double rssMiB(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

int findCore(const std::string& prefix) {
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (testutil::ReadFile(e.path().string() + "/cmdline").rfind(prefix, 0) == 0) return std::stoi(name);
    }
    return -1;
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

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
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
    testutil::WriteFile(dir.file("tunvora.ini"), "[discord]\nclient_id = 0\n[app]\ninstance_key = " +
                                                     utils::RandomHex16().value_or("0123456789abcdef0123456789abcdef") + "\n");
    setenv("TUNVORA_SETTINGS", dir.file("tunvora.ini").c_str(), 1);

    testutil::V2RayOptions vo;
    testutil::V2RayServer v2(vo);
    std::string link = utils::sprintf("vless://%s@127.0.0.1:%d?type=tcp&security=none#bench", vo.uuid.c_str(), v2.port());
    testutil::HttpServer backend;
    backend.server.Post("/api/v1/user/login", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"success":true,"message":"","data":{"username":"bench","token":"t"}})", "application/json");
    });
    backend.server.Get("/api/v1/inbounds", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"success":true,"message":"","data":{"inbounds":[{"remark":"bench","config":")" + link +
                            R"(","totalTraffic":0,"trafficUsage":0,"expireDate":"30"}]}})",
                        "application/json");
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
    if (!waitFor([&] { return g->mainScreen()->isVisible() && g->dashboard().configSelector->count() > 0; }, 20000)) {
        std::fprintf(stderr, "client-idle: sign-in did not finish\n");
        return 1;
    }
    g->dashboard().ringBtn->press();
    if (!waitFor([&] { return g->engine().Connected() && g->dashboard().ringBtn->Active; }, 30000)) {
        std::fprintf(stderr, "client-idle: connect did not finish\n");
        return 1;
    }
    g->dashboard().menuBtn->Tapped();  // the side panel with the chart
    idle(3000);
    int core = findCore(dir.file("bin"));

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
