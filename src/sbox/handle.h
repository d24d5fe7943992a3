#pragma once
// One run of the proxy core as a child process: its configuration file, its
// output (streamed line by line and kept as a tail) and how it ended.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sbox/config.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/process.h"

namespace sbox {

// The greatest amount of core output kept for error reports.
inline constexpr long long kTailMax = 512 * 1024;
// The line reader's start and greatest buffer sizes.
inline constexpr size_t kScanStart = 64 * 1024;
inline constexpr size_t kScanMax = 1024 * 1024;

// The last bytes written to it, at most max of them (max <= 0: everything).
class tailBuffer {
public:
    // Always takes all of data.
    size_t Write(std::string_view data);
    std::string String() const;
    void reset(long long max);

private:
    mutable std::mutex mu_;
    std::string buf_;
    long long max_ = 0;
};

// An in-memory pipe with a small bounded queue between the output copier and
// the line reader. Writes wait while the queue is full; once the reading end
// is closed they are discarded, so a reader that gave up never stalls the core.
class outputPipe {
public:
    // Fails once either end is closed; the data is then dropped.
    bool write(std::string_view data);
    // Up to n bytes; 0 at the end of the stream (writing end closed and drained).
    size_t read(char* dst, size_t n);
    void closeWrite();
    void closeRead();

private:
    static constexpr size_t kCapacity = 64 * 1024;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string queue_;
    bool writeClosed_ = false;
    bool readClosed_ = false;
};

// Splits the core's output at line feeds, dropping a carriage return before
// the line feed. A line longer than kScanMax ends the scan with an error and
// closes the pipe's reading end so the output keeps flowing to the tail.
class LineScanner {
public:
    explicit LineScanner(std::shared_ptr<outputPipe> pipe);
    ~LineScanner();
    LineScanner(const LineScanner&) = delete;
    LineScanner& operator=(const LineScanner&) = delete;

    // Advances to the next line; false at the end of the stream or on error.
    bool Scan();
    const std::string& Text() const { return line_; }
    // Set when the scan stopped for a reason other than the end of the stream.
    const std::optional<utils::Error>& Err() const { return err_; }

private:
    std::shared_ptr<outputPipe> pipe_;
    std::string buf_;
    size_t start_ = 0;  // unread data is buf_[start_, end_)
    size_t end_ = 0;
    bool eof_ = false;
    bool done_ = false;
    std::string line_;
    std::optional<utils::Error> err_;
};

// Writes the document to a new file "sbox-*.json" in the system temporary
// folder, readable and writable by the owner only. Returns its full path.
utils::Result<std::string> WriteConfigTemp(const Config& cfg);

// Removes the documents a client that died while connected left behind (they
// hold server credentials and a statistics secret). Only for the one running
// instance: a document of a live run would go too. Returns how many went.
int RemoveStaleConfigs();

// Where an elevated core comes from. Linux: the installed, root-owned core
// when there is one, else the core of the build tree this client was built
// in; never a copy in the user's cache or on the user's PATH, which any of
// the user's programs could replace before it runs as root. Windows (the
// whole program runs elevated): the embedded core, checked against its
// payload as it is written; never one on PATH.
utils::Result<std::string> elevatedCorePath();

// True when the program at path is our own core (it then gets the lifeline).
bool isOwnCore(const std::string& path);

// Whether the TUN modes have their driver here. Windows needs wintun.dll, which
// only a build made with it carries; the other systems bring their own device.
bool TunDriverAvailable();

class Handle {
public:
    Handle(std::string cfgPath, sbox::Ports ports);
    ~Handle();  // closes the handle if Close was not called
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // Start the core through pkexec (the TUN modes when we are not root).
    // Set before Start.
    bool Elevate = false;
    // TUN modes: the core blocks every other way out, and keeps the block if
    // we die without stopping it. Our own core only. Set before Start.
    bool KillSwitch = false;

    // Finds or unpacks the core and starts it with the configuration file.
    // Cancelling ctx later kills the child.
    utils::Status Start(const utils::Context& ctx);

    // A reader over the core's output, or nullptr before Start. Only one reader
    // should consume the output.
    std::unique_ptr<LineScanner> LogScanner();

    // The last output, at most kTailMax bytes.
    std::string LastOutput() const;

    // True once the child has ended, whatever its status. An end with exit
    // status 0 counts as well, so an unexpected clean exit is noticed.
    bool Exited() const;
    // How the child ended: the failure ("exit status 2", "signal: killed"), or
    // nothing while it runs and after an end with exit status 0.
    std::optional<utils::Error> WaitErr() const;
    // The raw end status once Exited() is true.
    std::optional<utils::ExitStatus> ExitState() const;
    // Waits up to d for the child to end; true when it has.
    bool WaitExited(std::chrono::milliseconds d) const;

    // Ends the child (lifeline closed, asked to stop, then killed with its
    // process group), waits about half a second at most, closes the output
    // stream and deletes the configuration file. Safe to call twice.
    void Close();

    const std::string CfgPath;
    const sbox::Ports Ports;

private:
    // What the output copier and the waiter share with the handle; they own it
    // too, so a child that cannot be ended (root's) never leaves them dangling.
    struct Shared;

    std::mutex lifeMu_;  // Start and Close
    bool started_ = false;
    bool closed_ = false;

    std::shared_ptr<Shared> sh_;
    std::jthread copier_;
    std::jthread waiter_;
};

}  // namespace sbox
