#pragma once
// Which program owns a local socket, for the process_name / process_path
// route rules: sock_diag finds the socket's inode, /proc finds the process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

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

// The process holding a descriptor of socket inode `inode`.
std::optional<ProcessInfo> FindInodeOwner(uint64_t inode);

// A rule's process name against an executable path: equal to its base name,
// with or without a trailing ".exe" on either side.
bool ProcessNameMatches(std::string_view rule, std::string_view path);

}  // namespace core::tun
