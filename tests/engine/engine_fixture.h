#pragma once
// Runs the engine against the real tunvora-core, installed as "sing-box" in a
// private PATH folder, with recording effects and the log captured in a file.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "engine/manager.h"
#include "testutil.h"
#include "utils/log.h"
#include "utils/strings.h"

namespace enginetest {

using namespace std::chrono_literals;

// A link whose server nobody runs: the core starts and listens all the same.
inline std::string deadLink() {
    return utils::sprintf("vless://11111111-2222-3333-4444-555555555555@127.0.0.1:%d?type=tcp#dead", testutil::FreePort());
}

// Polls cond until it holds or the limit passes; its last answer.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// Processes whose command line starts with prefix (arguments separated by NUL).
inline int processesUnder(const std::string& prefix) { return int(testutil::ProcessesUnder(prefix).size()); }

struct Recorded {
    std::mutex mu;
    std::vector<std::string> events;  // "proxy-on <addr>", "proxy-off", "connected <body>", "disconnected <body>"
    void add(std::string e) {
        std::lock_guard lk(mu);
        events.push_back(std::move(e));
    }
    std::vector<std::string> all() {
        std::lock_guard lk(mu);
        return events;
    }
    int count(const std::string& e) {
        std::lock_guard lk(mu);
        int n = 0;
        for (auto& x : events) n += x == e;
        return n;
    }
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.file("bin"));
        std::filesystem::create_symlink(std::string(TUNVORA_CORE_EXE), dir.file("bin/sing-box"));
        path = std::make_unique<testutil::ScopedEnv>("PATH", dir.file("bin") + ":/usr/bin:/bin");
        cache = std::make_unique<testutil::ScopedEnv>("XDG_CACHE_HOME", dir.file("cache"));
        // Core documents land here, where no other test's can be counted.
        std::filesystem::create_directories(dir.file("tmp"));
        tmp = std::make_unique<testutil::ScopedEnv>("TMPDIR", dir.file("tmp"));
        logFile = std::fopen(dir.file("log").c_str(), "a");
        utils::log::setFile(logFile);
    }
    void TearDown() override {
        utils::log::setFile(nullptr);
        std::fclose(logFile);
    }

    engine::Effects effects() {
        engine::Effects e;
        e.setSystemProxy = [this](const utils::Context&, const std::string& a) {
            rec.add("proxy-on " + a);
            return utils::Status{};
        };
        e.resetSystemProxy = [this](const utils::Context&) {
            rec.add("proxy-off");
            return utils::Status{};
        };
        e.connectedToast = [this](const std::string& b) { rec.add("connected " + b); };
        e.disconnectedToast = [this](const std::string& b) { rec.add("disconnected " + b); };
        return e;
    }

    std::string log() { return testutil::ReadFile(dir.file("log")); }

    testutil::TempDir dir;
    std::unique_ptr<testutil::ScopedEnv> path, cache, tmp;
    std::FILE* logFile = nullptr;
    Recorded rec;
};

}  // namespace enginetest
