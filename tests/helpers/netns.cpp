#include "netns.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "testutil.h"
#include "utils/process.h"

namespace testutil {

namespace {

std::string randomHex(int n) {
    static std::mt19937_64 rng{std::random_device{}()};
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(digits[rng() % 16]);
    return s;
}

void mustRun(const std::vector<std::string>& argv) {
    auto r = RunCommand(argv);
    if (r.code != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        throw std::runtime_error(cmd + "failed: " + r.output);
    }
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, int timeoutSec) {
    CommandResult res;
    auto r = utils::RunCollect(argv.at(0), {argv.begin() + 1, argv.end()},
                               utils::Context::background().withTimeout(std::chrono::seconds(timeoutSec)));
    if (!r) {
        res.output = "start: " + r.error().message();
        return res;
    }
    res.output = std::move(r->output);
    res.code = r->status.exited ? r->status.code : -1;
    return res;
}

Netns::Netns(const std::string& prefix) : name_(prefix + randomHex(8)) {
    mustRun({"ip", "netns", "add", name_});
    try {
        mustRun(exec({"ip", "link", "set", "lo", "up"}));
    } catch (...) {
        RunCommand({"ip", "netns", "del", name_});
        throw;
    }
}

Netns::~Netns() {
    // Processes still inside would keep the namespace alive: the owners of
    // NsProcess objects end them first.
    RunCommand({"ip", "netns", "del", name_});
    if (etcDir_) {
        std::error_code ec;
        std::filesystem::remove_all("/etc/netns/" + name_, ec);
        std::filesystem::remove("/etc/netns", ec);  // only when no other namespace keeps files there
    }
}

std::vector<std::string> Netns::exec(const std::vector<std::string>& argv) const {
    std::vector<std::string> all = {"ip", "netns", "exec", name_};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

CommandResult Netns::run(const std::vector<std::string>& argv, int timeoutSec) const {
    return RunCommand(exec(argv), timeoutSec);
}

void Netns::setResolver(const std::string& nameserver) {
    std::string dir = "/etc/netns/" + name_;
    std::filesystem::create_directories(dir);
    etcDir_ = true;
    WriteFile(dir + "/resolv.conf", "nameserver " + nameserver + "\noptions timeout:2 attempts:2\n");
}

Topology::Topology() {
    std::string id = randomHex(6);
    clientIf = "tvc" + id;
    std::string serverIf = "tvs" + id;
    mustRun({"ip", "link", "add", clientIf, "netns", client.name(), "type", "veth", "peer", "name", serverIf, "netns",
             server.name()});
    mustRun(client.exec({"ip", "addr", "add", clientIP + "/24", "dev", clientIf}));
    mustRun(client.exec({"ip", "link", "set", clientIf, "up"}));
    mustRun(server.exec({"ip", "addr", "add", serverIP + "/24", "dev", serverIf}));
    mustRun(server.exec({"ip", "link", "set", serverIf, "up"}));
    mustRun(client.exec({"ip", "-6", "addr", "add", clientIP6 + "/64", "dev", clientIf, "nodad"}));
    mustRun(server.exec({"ip", "-6", "addr", "add", serverIP6 + "/64", "dev", serverIf, "nodad"}));
    mustRun(client.exec({"ip", "route", "add", "default", "via", serverIP}));
    mustRun(client.exec({"ip", "-6", "route", "add", "default", "via", serverIP6}));
}

NsProcess::NsProcess(const Netns& ns, const std::vector<std::string>& argv, const std::string& logFile) {
    utils::ProcessOptions po;
    po.program = "/bin/sh";
    // sh and `ip netns exec` both exec, so the pid is the program's own.
    po.args = {"-c", "f=$1; shift; exec \"$@\" >>\"$f\" 2>&1", "sh", logFile};
    // Killed with the test process even when it crashes.
    std::vector<std::string> guarded = {"setpriv", "--pdeathsig", "KILL", "--"};
    guarded.insert(guarded.end(), argv.begin(), argv.end());
    for (const auto& a : ns.exec(guarded)) po.args.push_back(a);
    po.output = utils::Output::Discard;
    auto p = utils::Process::start(po);
    if (!p) throw std::runtime_error("start " + argv.at(0) + ": " + p.error().message());
    proc_ = std::move(*p);
}

NsProcess::~NsProcess() {
    if (proc_ && !proc_->exitStatus()) {
        proc_->kill();
        proc_->wait();
    }
}

long NsProcess::pid() const { return proc_->pid(); }

bool NsProcess::running() const {
    if (proc_->exitStatus()) return false;
    int status = 0;
    // Peek without reaping: the Process object does the reaping.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(proc_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
        return false;
    (void)status;
    return true;
}

std::string NsProcess::terminate(int timeoutSec) {
    proc_->terminate();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (running()) {
        proc_->kill();
        proc_->wait();
        return "killed after timeout";
    }
    return proc_->wait().text();
}

bool WaitForText(const std::string& file, const std::string& text, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (ReadFile(file).find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

}  // namespace testutil
