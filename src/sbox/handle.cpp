#include "sbox/handle.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>
#include <cstring>

#include "assets/assets.h"
#include "sbox/tempfile.h"
#include "utils/paths.h"
#include "utils/process.h"

namespace sbox {
namespace {

#ifdef _WIN32
constexpr const char* kCoreName = "sing-box.exe";
constexpr const char* kCoreExt = ".exe";
#else
constexpr const char* kCoreName = "sing-box";
constexpr const char* kCoreExt = "";
#endif

// The embedded core, written to the cache folder.
utils::Result<std::string> embeddedCore() {
    std::string_view payload = assets::CorePayload();
    if (payload.empty()) return utils::fail("this build carries no embedded core");
    return assets::writeOnceVersioned("sing-box", kCoreExt, payload);
}

// A core on PATH wins; otherwise the embedded one.
utils::Result<std::string> findCore() {
    if (auto onPath = utils::LookPath(kCoreName)) return *onPath;
    auto written = embeddedCore();
    if (!written) return utils::wrapErr("sing-box not found and embedded extract failed", written.error());
    return written;
}

}  // namespace

// ---- tailBuffer ----

size_t tailBuffer::Write(std::string_view data) {
    std::lock_guard lk(mu_);
    buf_.append(data);
    if (max_ > 0 && buf_.size() > static_cast<size_t>(max_)) buf_.erase(0, buf_.size() - static_cast<size_t>(max_));
    return data.size();
}

std::string tailBuffer::String() const {
    std::lock_guard lk(mu_);
    return buf_;
}

void tailBuffer::reset(long long max) {
    std::lock_guard lk(mu_);
    buf_.clear();
    max_ = max;
}

// ---- outputPipe ----

bool outputPipe::write(std::string_view data) {
    std::unique_lock lk(mu_);
    while (!data.empty()) {
        cv_.wait(lk, [&] { return readClosed_ || writeClosed_ || queue_.size() < kCapacity; });
        if (readClosed_ || writeClosed_) return false;
        size_t n = std::min(data.size(), kCapacity - queue_.size());
        queue_.append(data.substr(0, n));
        data.remove_prefix(n);
        cv_.notify_all();
    }
    return true;
}

size_t outputPipe::read(char* dst, size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return readClosed_ || writeClosed_ || !queue_.empty(); });
    if (readClosed_) return 0;
    size_t k = std::min(n, queue_.size());
    std::memcpy(dst, queue_.data(), k);
    queue_.erase(0, k);
    cv_.notify_all();
    return k;
}

void outputPipe::closeWrite() {
    std::lock_guard lk(mu_);
    writeClosed_ = true;
    cv_.notify_all();
}

void outputPipe::closeRead() {
    std::lock_guard lk(mu_);
    readClosed_ = true;
    queue_.clear();
    cv_.notify_all();
}

// ---- LineScanner ----

LineScanner::LineScanner(std::shared_ptr<outputPipe> pipe) : pipe_(std::move(pipe)), buf_(kScanStart, '\0') {}

// A reader that is gone must not hold the output back.
LineScanner::~LineScanner() { pipe_->closeRead(); }

bool LineScanner::Scan() {
    auto takeLine = [&](size_t len, size_t consumed) {
        line_.assign(buf_, start_, len);
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        start_ += consumed;
    };
    size_t searched = 0;  // bytes after start_ already known to hold no line feed
    while (!done_) {
        const char* base = buf_.data() + start_;
        if (const void* lf = std::memchr(base + searched, '\n', end_ - start_ - searched)) {
            size_t len = static_cast<size_t>(static_cast<const char*>(lf) - base);
            takeLine(len, len + 1);
            return true;
        }
        searched = end_ - start_;
        if (eof_) {
            done_ = true;
            if (end_ == start_) return false;
            takeLine(end_ - start_, end_ - start_);
            return true;
        }
        if (start_ > 0) {
            std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        if (end_ == buf_.size()) {
            if (buf_.size() >= kScanMax) {
                err_ = utils::Error("line too long");
                done_ = true;
                pipe_->closeRead();
                return false;
            }
            buf_.resize(std::min(buf_.size() * 2, kScanMax), '\0');
        }
        size_t n = pipe_->read(buf_.data() + end_, buf_.size() - end_);
        if (n == 0) eof_ = true;
        end_ += n;
    }
    return false;
}

// ---- WriteConfigTemp ----

utils::Result<std::string> WriteConfigTemp(const Config& cfg) {
    return createTempFile(utils::TempDir(), "sbox-", ".json", EncodeConfig(cfg));
}

int RemoveStaleConfigs() {
    int removed = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(utils::TempDir(), ec)) {
        std::string name = e.path().filename().string();
        if (!name.starts_with("sbox-") || !name.ends_with(".json") || !e.is_regular_file(ec)) continue;
#ifndef _WIN32
        // Only our own: the temporary folder is shared with every user.
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
#endif
        if (std::filesystem::remove(e.path(), ec)) ++removed;
    }
    return removed;
}

// ---- Handle ----

namespace {

// Our core, asked to stop, exits within a few milliseconds; a foreign one gets
// this long before it is killed.
constexpr auto kGraceful = std::chrono::milliseconds(300);
// The whole of Close, whatever the child and its descendants do.
constexpr auto kCloseLimit = std::chrono::milliseconds(500);

}  // namespace

bool isOwnCore(const std::string& path) {
    // Asked once per file version: a connect should not pay for a process start.
    struct Key {
        std::string path;
        std::filesystem::file_time_type mtime;
        std::uintmax_t size;
        bool operator==(const Key&) const = default;
    };
    static std::mutex mu;
    static std::vector<std::pair<Key, bool>> known;
    std::error_code ec;
    Key key{path, std::filesystem::last_write_time(path, ec), std::filesystem::file_size(path, ec)};
    {
        std::lock_guard lk(mu);
        for (auto& [k, v] : known)
            if (k == key) return v;
    }
    auto out = utils::RunCollect(path, {"version"}, utils::Context::background().withTimeout(std::chrono::seconds(2)));
    bool own = out && out->status.success() && out->output.find("tunvora-core") != std::string::npos;
    std::lock_guard lk(mu);
    if (known.size() > 16) known.clear();
    known.emplace_back(key, own);
    return own;
}

bool TunDriverAvailable() {
#ifdef _WIN32
    return !assets::WintunPayload().empty();
#else
    return true;
#endif
}

utils::Result<std::string> elevatedCorePath() {
#ifdef _WIN32
    // Ours: a sing-box on PATH knows nothing of our kill switch.
    auto written = embeddedCore();
    if (!written) return utils::wrapErr("embedded core extract failed", written.error());
    return written;
#else
    // Installed: root's own file, in a folder only root can write.
    const std::string installed = "/usr/lib/tunvora/tunvora-core";
    if (utils::RootOwnedExecutable(installed)) return installed;
#if defined(TUNVORA_DEV_CORE_PATH) && defined(TUNVORA_DEV_BUILD_DIR)
    auto self = utils::ExecutablePath();
    if (self && self->rfind(TUNVORA_DEV_BUILD_DIR "/", 0) == 0) {
        if (auto dev = utils::LookPath(TUNVORA_DEV_CORE_PATH)) return *dev;
    }
#endif
    return utils::fail("no installed core at " + installed);
#endif
}

struct Handle::Shared {
    std::shared_ptr<utils::Process> proc;
    std::shared_ptr<outputPipe> pipe = std::make_shared<outputPipe>();
    tailBuffer buf;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool copyDone = false;
    std::optional<utils::ExitStatus> exit;  // set once, after the output is all in the tail

    void copyOutput() {
        char chunk[32 * 1024];
        for (;;) {
            long n = proc->readOutput(chunk, sizeof chunk);
            if (n <= 0) break;
            std::string_view data(chunk, static_cast<size_t>(n));
            // Once the reader is gone the pipe drops data; the tail still gets it all.
            (void)pipe->write(data);
            buf.Write(data);
        }
        std::lock_guard lk(mu);
        copyDone = true;
        cv.notify_all();
    }

    void waitChild() {
        utils::ExitStatus st = proc->wait();
        // Publish the end only once the whole output is in the tail, so a report
        // made on seeing the end carries the last lines.
        {
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return copyDone; });
            exit = st;
            cv.notify_all();
        }
        pipe->closeWrite();
    }
};

Handle::Handle(std::string cfgPath, sbox::Ports ports)
    : CfgPath(std::move(cfgPath)), Ports(std::move(ports)), sh_(std::make_shared<Shared>()) {}

Handle::~Handle() { Close(); }

utils::Status Handle::Start(const utils::Context& ctx) {
    std::lock_guard life(lifeMu_);
    if (closed_) return utils::fail("handle closed");
    if (started_) return utils::fail("already started");
    if (ctx.done()) return utils::fail(ctx.err());

    utils::ProcessOptions opts;
    bool own = false;
    if (Elevate) {
        auto exe = elevatedCorePath();
        if (!exe) return std::unexpected(exe.error());
        opts.program = "pkexec";
        opts.args = {*exe};
        own = true;
    } else {
        bool embedded = !utils::LookPath(kCoreName);
        auto exe = findCore();
        if (!exe) return std::unexpected(exe.error());
#ifdef _WIN32
        // Beside the core, for its TUN modes; a build without the driver's
        // library runs proxy mode only (the engine turns TUN away before this).
        if (!assets::WintunPayload().empty()) {
            if (auto dll = assets::writeOnceNamed("wintun.dll", assets::WintunPayload()); !dll)
                return utils::wrapErr("wintun extract failed", dll.error());
        }
#endif
        opts.program = *exe;
        own = embedded || isOwnCore(*exe);
    }
    for (const char* a : {"run", "-c"}) opts.args.push_back(a);
    opts.args.push_back(CfgPath);
    opts.args.push_back("--disable-color");
    // Our core ends by itself when we let go of its standard input, even when
    // we die or it runs as root and cannot be signalled.
    if (own) opts.args.push_back("--stdin-lifeline");
    if (KillSwitch && !own) return utils::fail("the kill switch needs Tunvora's own core, not " + opts.program);
    if (KillSwitch) opts.args.push_back("--kill-switch");
    opts.inputPipe = own;
    opts.ownGroup = true;
    opts.output = utils::Output::Merged;
    opts.hideWindow = true;
    sh_->buf.reset(kTailMax);

    auto proc = utils::Process::start(opts);
    if (!proc) return std::unexpected(proc.error());
    sh_->proc = std::shared_ptr<utils::Process>(std::move(*proc));
    started_ = true;

    copier_ = std::jthread([sh = sh_] { sh->copyOutput(); });
    waiter_ = std::jthread([sh = sh_] { sh->waitChild(); });
    // The context may outlive the handle: it only holds a weak reference.
    std::weak_ptr<utils::Process> weak = sh_->proc;
    ctx.onCancel([weak] {
        if (auto p = weak.lock()) (void)p->kill();
    });
    return {};
}

std::unique_ptr<LineScanner> Handle::LogScanner() {
    std::lock_guard life(lifeMu_);
    // Only a running child gets a reader: a reader of a failed start would wait forever.
    if (!started_) return nullptr;
    return std::make_unique<LineScanner>(sh_->pipe);
}

std::string Handle::LastOutput() const { return sh_->buf.String(); }

bool Handle::Exited() const {
    std::lock_guard lk(sh_->mu);
    return sh_->exit.has_value();
}

bool Handle::WaitExited(std::chrono::milliseconds d) const {
    std::unique_lock lk(sh_->mu);
    return sh_->cv.wait_for(lk, d, [&] { return sh_->exit.has_value(); });
}

std::optional<utils::Error> Handle::WaitErr() const {
    std::lock_guard lk(sh_->mu);
    if (!sh_->exit || sh_->exit->success()) return std::nullopt;
    return utils::Error(sh_->exit->text());
}

std::optional<utils::ExitStatus> Handle::ExitState() const {
    std::lock_guard lk(sh_->mu);
    return sh_->exit;
}

void Handle::Close() {
    std::lock_guard life(lifeMu_);
    if (closed_) return;
    closed_ = true;
    if (started_) {
        auto until = std::chrono::steady_clock::now() + kCloseLimit;
        auto& proc = *sh_->proc;
        // "q": an orderly stop, which takes a kill switch's block down too.
        proc.closeInput("q");
        (void)proc.terminate();
        if (!WaitExited(kGraceful)) (void)proc.kill();
        {
            // A descendant outside the group may hold the output open: stop
            // reading at the limit rather than wait for it.
            std::unique_lock lk(sh_->mu);
            if (!sh_->cv.wait_until(lk, until, [&] { return sh_->exit.has_value(); })) {
                lk.unlock();
                proc.stopReading();
            }
        }
        sh_->pipe->closeWrite();
        sh_->pipe->closeRead();
        if (WaitExited(std::chrono::milliseconds(50))) {
            copier_.join();
            waiter_.join();
        } else {
            // A child we may not signal (root's) that ignores its lifeline:
            // the threads own what they use and end with it.
            proc.stopReading();
            copier_.detach();
            waiter_.detach();
        }
    }
    std::remove(CfgPath.c_str());
}

}  // namespace sbox
