#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "utils/process.h"
#include "utils/strings.h"

extern char** environ;

namespace utils {

struct Process::Impl {
    int outFd = -1;
    int errFd = -1;
    int inFd = -1;    // writing end of the child's standard input
    int wakeFd = -1;  // eventfd: readable once stopReading() was called
    bool detached = false;
    bool ownGroup = false;
    mutable std::mutex mu;
    std::condition_variable cv;
    bool reaped = false;
    bool waiting = false;
    ExitStatus status;
};

namespace {

bool isExecutableFile(const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return false;
    return ::access(p.c_str(), X_OK) == 0;
}

std::vector<std::string> buildEnv(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        std::string key = kv.substr(0, eq);
        if (extra.count(key)) continue;
        out.push_back(std::move(kv));
    }
    for (auto& [k, v] : extra) out.push_back(k + "=" + v);
    return out;
}

}  // namespace

std::string ExitStatus::text() const {
    if (exited) return utils::sprintf("exit status %d", code);
    switch (code) {
        case SIGKILL: return "signal: killed";
        case SIGTERM: return "signal: terminated";
        case SIGINT: return "signal: interrupt";
        case SIGSEGV: return "signal: segmentation fault";
        case SIGABRT: return "signal: aborted";
        default: return utils::sprintf("signal: %d", code);
    }
}

Result<std::string> LookPath(const std::string& name) {
    if (name.empty()) return fail("exec: no command");
    if (name.find('/') != std::string::npos) {
        if (isExecutableFile(name)) return name;
        return fail("exec: \"" + name + "\": executable file not found");
    }
    const char* pathEnv = std::getenv("PATH");
    std::string path = pathEnv ? pathEnv : "";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        start = end + 1;
        // An empty or relative entry would mean the current folder: never trusted.
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = dir + "/" + name;
        if (isExecutableFile(candidate)) return candidate;
    }
    return fail("exec: \"" + name + "\": executable file not found in $PATH");
}

Result<std::unique_ptr<Process>> Process::start(const ProcessOptions& opts) {
    auto exe = LookPath(opts.program);
    if (!exe) return std::unexpected(exe.error());

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int inPipe[2] = {-1, -1};
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) return fail("eventfd: " + errnoText(errno));
    auto closeAll = [&] {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], inPipe[0], inPipe[1], wakeFd})
            if (fd >= 0) ::close(fd);
    };
    if (opts.inputPipe && ::pipe2(inPipe, O_CLOEXEC) != 0) {
        closeAll();
        return fail("pipe: " + errnoText(errno));
    }
    if (opts.output == Output::Merged || opts.output == Output::Separate) {
        if (::pipe2(outPipe, O_CLOEXEC) != 0) {
            closeAll();
            return fail("pipe: " + errnoText(errno));
        }
    }
    if (opts.output == Output::Separate) {
        if (::pipe2(errPipe, O_CLOEXEC) != 0) {
            closeAll();
            return fail("pipe: " + errnoText(errno));
        }
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    if (opts.detached) flags |= POSIX_SPAWN_SETSID;
    if (opts.ownGroup && !opts.detached) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    if (opts.inputPipe) posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    switch (opts.output) {
        case Output::Inherit: break;
        case Output::Discard:
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
            break;
        case Output::Merged:
            posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
            posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
            break;
        case Output::Separate:
            posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
            posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
            break;
    }
    if (!opts.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.workDir.c_str());
    // Whatever else is open here (sockets of libraries, another thread's pipes)
    // stays with us, close-on-exec or not.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    std::vector<std::string> argStore;
    argStore.push_back(opts.program);
    argStore.insert(argStore.end(), opts.args.begin(), opts.args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = buildEnv(opts.env);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe->c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        closeAll();
        return fail("fork/exec " + *exe + ": " + errnoText(rc));
    }

    std::unique_ptr<Process> p(new Process());
    p->impl_ = std::make_unique<Impl>();
    p->pid_ = pid;
    p->impl_->detached = opts.detached;
    p->impl_->ownGroup = opts.ownGroup && !opts.detached;
    for (int fd : {outPipe[1], errPipe[1], inPipe[0]})
        if (fd >= 0) ::close(fd);
    p->impl_->outFd = outPipe[0];
    p->impl_->errFd = errPipe[0];
    p->impl_->inFd = inPipe[1];
    p->impl_->wakeFd = wakeFd;
    if (opts.detached) {
        // Nobody waits for a detached child: reap it in the background so it leaves no zombie.
        std::thread([pid] {
            int st;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        std::lock_guard lk(p->impl_->mu);
        p->impl_->reaped = true;
        p->impl_->status = ExitStatus{true, 0};
    }
    return p;
}

Process::~Process() {
    if (!impl_) return;
    closeOutput();
    closeInput();
    for (int* fd : {&impl_->errFd, &impl_->wakeFd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// A read that also ends when the wake descriptor becomes readable.
static long readFd(int fd, int wakeFd, char* buf, size_t n) {
    if (fd < 0) return -1;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int r = ::poll(p, wakeFd >= 0 ? 2 : 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (wakeFd >= 0 && (p[1].revents & POLLIN)) return 0;
        ssize_t got = ::read(fd, buf, n);
        if (got < 0 && errno == EINTR) continue;
        return static_cast<long>(got);
    }
}

long Process::readOutput(char* buf, size_t n) { return readFd(impl_->outFd, impl_->wakeFd, buf, n); }
long Process::readError(char* buf, size_t n) { return readFd(impl_->errFd, impl_->wakeFd, buf, n); }

void Process::stopReading() {
    uint64_t one = 1;
    if (impl_->wakeFd >= 0) (void)!::write(impl_->wakeFd, &one, sizeof one);
}

void Process::closeInput(std::string_view farewell) {
    std::lock_guard lk(impl_->mu);
    if (impl_->inFd >= 0 && !farewell.empty()) {
        int flags = ::fcntl(impl_->inFd, F_GETFL);
        ::fcntl(impl_->inFd, F_SETFL, flags | O_NONBLOCK);
        // A child that has ended leaves no reader: the write's SIGPIPE is
        // held on this thread and taken back, never delivered to the program.
        sigset_t pipeSet, old;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
        bool wasPending = false;
        sigset_t pending;
        if (sigpending(&pending) == 0) wasPending = sigismember(&pending, SIGPIPE);
        ssize_t n = ::write(impl_->inFd, farewell.data(), farewell.size());
        if (n < 0 && errno == EPIPE && !wasPending) {
            timespec zero{};
            while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    if (impl_->inFd >= 0) ::close(impl_->inFd);
    impl_->inFd = -1;
}

void Process::closeOutput() {
    if (impl_->outFd >= 0) ::close(impl_->outFd);
    impl_->outFd = -1;
}

Status Process::sendSignal(int sig) {
    std::lock_guard lk(impl_->mu);
    if (impl_->reaped) return {};  // the pid may already belong to someone else
    // An unreaped leader keeps its pid, and so its group id, from being reused.
    pid_t target = impl_->ownGroup ? -static_cast<pid_t>(pid_) : static_cast<pid_t>(pid_);
    if (::kill(target, sig) != 0 && errno != ESRCH) return fail("kill: " + errnoText(errno));
    return {};
}

Status Process::kill() { return sendSignal(SIGKILL); }
Status Process::terminate() { return sendSignal(SIGTERM); }

ExitStatus Process::wait() {
    {
        std::unique_lock lk(impl_->mu);
        // Only one thread reaps; the others wait for its result.
        impl_->cv.wait(lk, [&] { return impl_->reaped || !impl_->waiting; });
        if (impl_->reaped) return impl_->status;
        impl_->waiting = true;
    }
    // Wait without reaping so that kill() never signals a recycled pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lk(impl_->mu);
    // The leader is a zombie now, so its group id is still ours: leave no orphan behind.
    if (impl_->ownGroup) (void)::kill(-static_cast<pid_t>(pid_), SIGKILL);
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(static_cast<pid_t>(pid_), &st, 0);
    } while (r < 0 && errno == EINTR);
    ExitStatus es;
    if (r > 0) {
        if (WIFEXITED(st)) es = ExitStatus{true, WEXITSTATUS(st)};
        else if (WIFSIGNALED(st)) es = ExitStatus{false, WTERMSIG(st)};
    } else {
        es = ExitStatus{true, -1};
    }
    impl_->status = es;
    impl_->reaped = true;
    impl_->waiting = false;
    impl_->cv.notify_all();
    return es;
}

std::optional<ExitStatus> Process::exitStatus() const {
    std::lock_guard lk(impl_->mu);
    if (!impl_->reaped) return std::nullopt;
    return impl_->status;
}

}  // namespace utils
