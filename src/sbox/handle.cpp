#include "sbox/handle.h"

#include <cstdio>
#include <cstring>

#include "assets/assets.h"
#include "sbox/tempfile.h"
#include "utils/paths.h"

namespace sbox {
namespace {

#ifdef _WIN32
constexpr const char* kCoreName = "sing-box.exe";
constexpr const char* kCoreExt = ".exe";
#else
constexpr const char* kCoreName = "sing-box";
constexpr const char* kCoreExt = "";
#endif

// A core on PATH wins; otherwise the embedded one is written to the cache folder.
utils::Result<std::string> findCore() {
    if (auto onPath = utils::LookPath(kCoreName)) return *onPath;
    std::string_view payload = assets::CorePayload();
    utils::Result<std::string> written = payload.empty()
                                             ? utils::fail("this build carries no embedded core")
                                             : assets::writeOnceVersioned("sing-box", kCoreExt, payload);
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

// ---- Handle ----

Handle::Handle(std::string cfgPath, sbox::Ports ports) : CfgPath(std::move(cfgPath)), Ports(std::move(ports)) {}

Handle::~Handle() { Close(); }

utils::Status Handle::Start(const utils::Context& ctx) {
    std::lock_guard life(lifeMu_);
    if (closed_) return utils::fail("handle closed");
    if (started_) return utils::fail("already started");
    if (ctx.done()) return utils::fail(ctx.err());

    auto exe = findCore();
    if (!exe) return std::unexpected(exe.error());
#ifdef _WIN32
    if (auto dll = assets::writeOnceNamed("wintun.dll", assets::WintunPayload()); !dll)
        return utils::wrapErr("wintun extract failed", dll.error());
#endif

    auto pipe = std::make_shared<outputPipe>();
    utils::ProcessOptions opts;
    opts.program = *exe;
    opts.args = {"run", "-c", CfgPath, "--disable-color"};
    opts.output = utils::Output::Merged;
    opts.hideWindow = true;
    buf_.reset(kTailMax);

    auto proc = utils::Process::start(opts);
    if (!proc) return std::unexpected(proc.error());
    // Only a running child gets a pipe: a reader of a failed start would wait forever.
    pipe_ = std::move(pipe);
    cmd_ = std::shared_ptr<utils::Process>(std::move(*proc));
    started_ = true;

    copier_ = std::jthread([this] { copyOutput(); });
    waiter_ = std::jthread([this] { waitChild(); });
    // The context may outlive the handle: it only holds a weak reference.
    std::weak_ptr<utils::Process> weak = cmd_;
    ctx.onCancel([weak] {
        if (auto p = weak.lock()) (void)p->kill();
    });
    return {};
}

void Handle::copyOutput() {
    char chunk[32 * 1024];
    for (;;) {
        long n = cmd_->readOutput(chunk, sizeof chunk);
        if (n <= 0) break;
        std::string_view data(chunk, static_cast<size_t>(n));
        // Once the reader is gone the pipe drops data; the tail still gets it all.
        (void)pipe_->write(data);
        buf_.Write(data);
    }
    {
        std::lock_guard lk(copyMu_);
        copyDone_ = true;
    }
    copyCv_.notify_all();
}

void Handle::waitChild() {
    utils::ExitStatus st = cmd_->wait();
    // Publish the end only once the whole output is in the tail, so a report
    // made on seeing the end carries the last lines.
    {
        std::unique_lock lk(copyMu_);
        copyCv_.wait(lk, [&] { return copyDone_; });
    }
    {
        std::lock_guard lk(mu_);
        exit_ = st;
    }
    pipe_->closeWrite();
}

std::unique_ptr<LineScanner> Handle::LogScanner() {
    std::lock_guard life(lifeMu_);
    if (!pipe_) return nullptr;
    return std::make_unique<LineScanner>(pipe_);
}

std::string Handle::LastOutput() const { return buf_.String(); }

bool Handle::Exited() const {
    std::lock_guard lk(mu_);
    return exit_.has_value();
}

std::optional<utils::Error> Handle::WaitErr() const {
    std::lock_guard lk(mu_);
    if (!exit_ || exit_->success()) return std::nullopt;
    return utils::Error(exit_->text());
}

std::optional<utils::ExitStatus> Handle::ExitState() const {
    std::lock_guard lk(mu_);
    return exit_;
}

void Handle::Close() {
    std::lock_guard life(lifeMu_);
    if (closed_) return;
    closed_ = true;
    if (started_) {
        (void)cmd_->kill();
        for (int i = 0; i < 10 && !Exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pipe_) {
        pipe_->closeWrite();
        pipe_->closeRead();
    }
    if (copier_.joinable()) copier_.join();
    if (waiter_.joinable()) waiter_.join();
    std::remove(CfgPath.c_str());
}

}  // namespace sbox
