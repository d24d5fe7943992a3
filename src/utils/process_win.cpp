// Windows child processes: hidden window, CREATE_NO_WINDOW, arguments quoted
// by the rules CommandLineToArgvW reverses.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "utils/process.h"
#include "utils/strings.h"
#include "utils/wide_win.h"
#include "utils/winargs.h"

namespace utils {
namespace {

std::string lastError(const char* what) { return utils::sprintf("%s: error %lu", what, GetLastError()); }

bool isFile(const std::string& p) {
    DWORD a = GetFileAttributesW(utils::Widen(p).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

struct Process::Impl {
    HANDLE process = nullptr;
    HANDLE outRead = nullptr;
    HANDLE errRead = nullptr;
    HANDLE inWrite = nullptr;
    HANDLE job = nullptr;  // ownGroup: the child and everything it starts; closed with us
    std::atomic<bool> stopped{false};
    mutable std::mutex mu;
    bool reaped = false;
    ExitStatus status;
};

std::string ExitStatus::text() const { return utils::sprintf("exit status %d", code); }

Result<std::string> LookPath(const std::string& name) {
    if (name.empty()) return fail("exec: no command");
    auto withExt = [](const std::string& p) -> std::optional<std::string> {
        if (isFile(p)) return p;
        for (const char* ext : {".exe", ".com", ".bat", ".cmd"})
            if (isFile(p + ext)) return p + ext;
        return std::nullopt;
    };
    if (name.find_first_of("\\/:") != std::string::npos) {
        if (auto p = withExt(name)) return *p;
        return fail("exec: \"" + name + "\": executable file not found");
    }
    const char* pathEnv = std::getenv("PATH");
    std::string path = pathEnv ? pathEnv : "";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(';', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        start = end + 1;
        // Only absolute folders: the current folder never counts.
        if (dir.size() < 3 || dir[1] != ':') continue;
        if (auto p = withExt(dir + "\\" + name)) return *p;
    }
    return fail("exec: \"" + name + "\": executable file not found in %PATH%");
}

Result<std::unique_ptr<Process>> Process::start(const ProcessOptions& opts) {
    auto exe = LookPath(opts.program);
    if (!exe) return std::unexpected(exe.error());
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE outR = nullptr, outW = nullptr, errR = nullptr, errW = nullptr, inR = nullptr, inW = nullptr;
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr);
    if (opts.inputPipe) {
        if (!CreatePipe(&inR, &inW, &sa, 0)) return fail(lastError("CreatePipe"));
        SetHandleInformation(inW, HANDLE_FLAG_INHERIT, 0);
    }
    if (opts.output == Output::Merged || opts.output == Output::Separate) {
        if (!CreatePipe(&outR, &outW, &sa, 0)) return fail(lastError("CreatePipe"));
        SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
    }
    if (opts.output == Output::Separate) {
        if (!CreatePipe(&errR, &errW, &sa, 0)) return fail(lastError("CreatePipe"));
        SetHandleInformation(errR, HANDLE_FLAG_INHERIT, 0);
    }
    STARTUPINFOEXW six{};
    STARTUPINFOW& si = six.StartupInfo;
    si.cb = sizeof six;
    si.dwFlags = STARTF_USESTDHANDLES | (opts.hideWindow ? STARTF_USESHOWWINDOW : 0);
    si.wShowWindow = SW_HIDE;
    si.hStdInput = inR ? inR : nul;
    switch (opts.output) {
        case Output::Inherit:
            si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
            si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
            break;
        case Output::Discard: si.hStdOutput = si.hStdError = nul; break;
        case Output::Merged: si.hStdOutput = si.hStdError = outW; break;
        case Output::Separate:
            si.hStdOutput = outW;
            si.hStdError = errW;
            break;
    }
    std::vector<std::string> argv{*exe};
    argv.insert(argv.end(), opts.args.begin(), opts.args.end());
    std::wstring cmdline = utils::Widen(JoinWindowsArgs(argv));

    std::wstring envBlock;
    if (!opts.env.empty()) {
        std::map<std::string, std::string> merged;
        if (LPWCH cur = GetEnvironmentStringsW()) {
            for (LPWCH p = cur; *p; p += wcslen(p) + 1) {
                std::string kv = utils::Narrow(p);
                auto eq = kv.find('=', 1);
                if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
            FreeEnvironmentStringsW(cur);
        }
        for (auto& [k, v] : opts.env) merged[k] = v;
        for (auto& [k, v] : merged) {
            envBlock += utils::Widen(k + "=" + v);
            envBlock.push_back(L'\0');
        }
        envBlock.push_back(L'\0');
    }

    // Only the child's own standard handles are inherited: without this list it
    // would get every inheritable handle, such as a pipe another thread is collecting.
    std::vector<HANDLE> inherit;
    for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
        bool seen = false;
        for (HANDLE x : inherit) seen = seen || x == h;
        if (h && h != INVALID_HANDLE_VALUE && !seen) inherit.push_back(h);
    }
    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<char> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    bool haveList = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                              inherit.size() * sizeof(HANDLE), nullptr, nullptr);
    six.lpAttributeList = haveList ? attrs : nullptr;

    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED |
                  (opts.hideWindow ? CREATE_NO_WINDOW : 0);
    if (opts.detached) flags |= DETACHED_PROCESS;
    PROCESS_INFORMATION pi{};
    std::wstring wd = utils::Widen(opts.workDir);
    BOOL ok = haveList && CreateProcessW(utils::Widen(*exe).c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags,
                                         envBlock.empty() ? nullptr : envBlock.data(),
                                         wd.empty() ? nullptr : wd.c_str(), &si, &pi);
    DWORD startErr = GetLastError();
    if (haveList) DeleteProcThreadAttributeList(attrs);
    for (HANDLE h : {outW, errW, nul, inR})
        if (h) CloseHandle(h);
    if (!ok) {
        for (HANDLE h : {outR, errR, inW})
            if (h) CloseHandle(h);
        return fail(utils::sprintf("exec %s: error %lu", exe->c_str(), startErr));
    }
    // A job that ends the child and its descendants when we close it or die.
    HANDLE job = nullptr;
    if (opts.ownGroup && !opts.detached) {
        job = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION lim{};
        lim.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (job && (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &lim, sizeof lim) ||
                    !AssignProcessToJobObject(job, pi.hProcess))) {
            CloseHandle(job);
            job = nullptr;
        }
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    std::unique_ptr<Process> p(new Process());
    p->impl_ = std::make_unique<Impl>();
    p->pid_ = static_cast<long>(pi.dwProcessId);
    p->impl_->process = pi.hProcess;
    p->impl_->outRead = outR;
    p->impl_->errRead = errR;
    p->impl_->inWrite = inW;
    p->impl_->job = job;
    return p;
}

Process::~Process() {
    if (!impl_) return;
    closeOutput();
    closeInput();
    if (impl_->errRead) CloseHandle(impl_->errRead);
    if (impl_->job) CloseHandle(impl_->job);
    if (impl_->process) CloseHandle(impl_->process);
}

static long readHandle(HANDLE h, const std::atomic<bool>& stopped, char* buf, size_t n) {
    if (!h || stopped) return h ? 0 : -1;
    DWORD got = 0;
    if (!ReadFile(h, buf, static_cast<DWORD>(n), &got, nullptr)) {
        DWORD e = GetLastError();
        return e == ERROR_BROKEN_PIPE || e == ERROR_OPERATION_ABORTED ? 0 : -1;
    }
    return stopped ? 0 : static_cast<long>(got);
}

long Process::readOutput(char* buf, size_t n) { return readHandle(impl_->outRead, impl_->stopped, buf, n); }
long Process::readError(char* buf, size_t n) { return readHandle(impl_->errRead, impl_->stopped, buf, n); }

void Process::stopReading() {
    impl_->stopped = true;
    // Ends a ReadFile blocked on another thread.
    for (HANDLE h : {impl_->outRead, impl_->errRead})
        if (h) CancelIoEx(h, nullptr);
}

void Process::closeInput(std::string_view farewell) {
    std::lock_guard lk(impl_->mu);
    if (impl_->inWrite && !farewell.empty()) {
        // A pipe's buffer takes a few bytes without a reader.
        DWORD n = 0;
        WriteFile(impl_->inWrite, farewell.data(), DWORD(farewell.size()), &n, nullptr);
    }
    if (impl_->inWrite) CloseHandle(impl_->inWrite);
    impl_->inWrite = nullptr;
}

void Process::closeOutput() {
    if (impl_->outRead) CloseHandle(impl_->outRead);
    impl_->outRead = nullptr;
}

Status Process::sendSignal(int) {
    if (impl_->job) TerminateJobObject(impl_->job, 1);
    // The process handle stays open until we are destroyed, so the id cannot be reused under us.
    if (!TerminateProcess(impl_->process, 1) && WaitForSingleObject(impl_->process, 0) != WAIT_OBJECT_0)
        return fail(lastError("TerminateProcess"));
    return {};
}

Status Process::kill() { return sendSignal(9); }
Status Process::terminate() { return sendSignal(15); }

ExitStatus Process::wait() {
    WaitForSingleObject(impl_->process, INFINITE);
    std::lock_guard lk(impl_->mu);
    if (!impl_->reaped) {
        DWORD code = 0;
        GetExitCodeProcess(impl_->process, &code);
        impl_->status = ExitStatus{true, static_cast<int>(code)};
        impl_->reaped = true;
    }
    return impl_->status;
}

std::optional<ExitStatus> Process::exitStatus() const {
    std::lock_guard lk(impl_->mu);
    if (!impl_->reaped) return std::nullopt;
    return impl_->status;
}

}  // namespace utils
