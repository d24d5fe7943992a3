#pragma once
// Which program owns a local socket, for the process_name / process_path
// route rules. Linux: sock_diag finds the socket's inode, /proc the process.
// Windows: the IP Helper API's owner-PID tables find the process id.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/thread_pool.hpp>

namespace core::tun {

struct ProcessInfo {
    int pid = 0;
    std::string path;  // the executable's full path
};

// The owner of the socket local:localPort <-> remote:remotePort (proto 6 or
// 17); nothing when no such socket or process is found.
std::optional<ProcessInfo> FindSocketOwner(uint8_t proto, const asio::ip::address& local, uint16_t localPort,
                                           const asio::ip::address& remote, uint16_t remotePort);

// The inode of that socket through sock_diag; 0 when not found.
uint64_t FindSocketInode(uint8_t proto, const asio::ip::address& local, uint16_t localPort,
                         const asio::ip::address& remote, uint16_t remotePort);

// The user owning the connecting side of a TCP connection on this machine
// (peer -> local, as accepted); nothing when sock_diag does not know it.
std::optional<uint32_t> FindTcpPeerUid(const asio::ip::address& peer, uint16_t peerPort, const asio::ip::address& local,
                                       uint16_t localPort);

// The process holding a descriptor of socket inode `inode`.
std::optional<ProcessInfo> FindInodeOwner(uint64_t inode);

// Finds socket owners on a worker thread of its own, so that walking /proc
// never holds up the I/O thread; the result resumes the caller on its own
// executor. It remembers which process and descriptor held each socket seen
// (checked with one readlink before it is trusted) and looks through the
// processes that owned recent sockets before walking all of them.
class ProcessFinder {
public:
    ProcessFinder();
    // Joins the worker; lookups it has not started are dropped with their callers.
    ~ProcessFinder();
    ProcessFinder(const ProcessFinder&) = delete;
    ProcessFinder& operator=(const ProcessFinder&) = delete;

    asio::awaitable<std::optional<ProcessInfo>> find(uint8_t proto, asio::ip::address local, uint16_t localPort,
                                                     asio::ip::address remote, uint16_t remotePort);

    // The same lookup on the calling thread (the worker's, or a test's while
    // no find() is pending).
    std::optional<ProcessInfo> findNow(uint8_t proto, const asio::ip::address& local, uint16_t localPort,
                                       const asio::ip::address& remote, uint16_t remotePort);

private:
    struct State;
    std::unique_ptr<State> state_;
    asio::thread_pool pool_{1};  // the worker; last, so it stops first
};

// A rule's process name against an executable path: equal to its base name,
// with or without a trailing ".exe" on either side.
bool ProcessNameMatches(std::string_view rule, std::string_view path);

}  // namespace core::tun
