#pragma once
// The whole-client benchmarks' world (a private home, a backend that signs in
// "bench"), what they read of a process, and their waits on the event loop.

#include <httplib.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "engine/manager.h"
#include "gui/gui.h"
#include "httpserver.h"
#include "quiet_effects.h"
#include "testutil.h"
#include "utils/ports.h"

namespace bench {

// The core on PATH as "sing-box", folders of its own for the settings,
// cache, state and temporary files, no keyring, no update check, and a
// settings file with iniExtra added.
struct ClientHome {
    testutil::TempDir dir;
    explicit ClientHome(const std::string& iniExtra = {}) {
        for (const char* sub : {"bin", "tmp", "config", "cache", "state"})
            std::filesystem::create_directories(dir.file(sub));
        std::filesystem::create_symlink(std::string(TUNVORA_CORE_EXE), dir.file("bin/sing-box"));
        setenv("PATH", (dir.file("bin") + ":/usr/bin:/bin").c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        setenv("XDG_CACHE_HOME", dir.file("cache").c_str(), 1);
        setenv("XDG_STATE_HOME", dir.file("state").c_str(), 1);
        setenv("TMPDIR", dir.file("tmp").c_str(), 1);
        setenv("TUNVORA_AUTO_UPDATE", "0", 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
        testutil::WriteFile(dir.file("tunvora.ini"),
                            "[discord]\nclient_id = 0\n" + iniExtra + "[app]\ninstance_key = " +
                                utils::RandomHex16().value_or("0123456789abcdef0123456789abcdef") + "\n");
        setenv("TUNVORA_SETTINGS", dir.file("tunvora.ini").c_str(), 1);
    }
};

// An account backend that signs anyone in as "bench" and lists these
// inbounds (the JSON objects, comma-separated).
struct Backend {
    testutil::HttpServer http;
    explicit Backend(std::string inbounds) {
        http.server.Post("/api/v1/user/login", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"success":true,"message":"","data":{"username":"bench","token":"t"}})", "application/json");
        });
        http.server.Get("/api/v1/inbounds", [body = std::move(inbounds)](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"success":true,"message":"","data":{"inbounds":[)" + body + "]}}", "application/json");
        });
        http.start();
    }
};

// The window, shown and signing in through backend (QApplication first).
inline std::unique_ptr<gui::CommonGUI> signIn(const Backend& backend) {
    auto g = gui::CommonGUI::New();
    g->setEngine(std::make_unique<engine::Manager>(testutil::QuietEffects()));
    g->setBackend(api::Client{.URL = backend.http.url()});
    g->prepare();
    g->showWindow();
    g->login().usernameEntry()->setText("bench");
    g->login().passwordEntry()->setText("password1");
    g->login().doLogin();
    return g;
}

// A number from /proc/<pid>/status ("VmRSS:" in kB, "Threads:"), 0 when absent.
inline double statusValue(int pid, const std::string& key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size()));
    return 0;
}
inline double rssMiB(int pid) { return statusValue(pid, "VmRSS:") / 1024.0; }
inline int threadsOf(int pid) { return int(statusValue(pid, "Threads:")); }

// Runs the event loop until pred holds; false after ms without it.
inline bool waitFor(const std::function<bool()>& pred, int ms) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

inline void idle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace bench
