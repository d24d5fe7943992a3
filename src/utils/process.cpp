#include <atomic>
#include <thread>

#include "utils/process.h"

namespace utils {

Result<RunOutput> RunCollect(const std::string& program, const std::vector<std::string>& args, const Context& ctx) {
    ProcessOptions o;
    o.program = program;
    o.args = args;
    o.output = Output::Merged;
    o.ownGroup = true;
    auto p = Process::start(o);
    if (!p) return std::unexpected(p.error());
    Process* proc = p->get();
    std::atomic<bool> finished{false};
    Context local = ctx.withCancel();
    std::thread killer([&] {
        local.wait();
        if (finished.load()) return;
        (void)proc->kill();
        // Something outside the group may still hold the output pipe.
        proc->stopReading();
    });
    RunOutput out;
    char buf[8192];
    for (long n; (n = proc->readOutput(buf, sizeof buf)) > 0;) out.output.append(buf, static_cast<size_t>(n));
    out.status = proc->wait();
    finished = true;
    local.cancel();
    killer.join();
    return out;
}

}  // namespace utils
