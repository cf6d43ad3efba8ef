// The current user's TCP listening sockets and the processes that hold them, from /proc.
//
//   auto listeners = gw_sys::linux::ports::tcp_listeners();      // every (pid, address, port)
//   auto info = gw_sys::linux::ports::proc_info(listeners->front().pid);
//
// Every function reads afresh and keeps nothing. `proc` names the proc file system's root; tests
// point it at a folder of fixture files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <netinet/in.h>

namespace gw_sys::linux::ports {

// An IPv4 or IPv6 address in network byte order. IPv4-mapped IPv6 addresses are held as IPv4.
struct IpAddress {
    bool v6 = false;
    std::uint8_t bytes[16] {};

    static IpAddress v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    // Loopback (127.0.0.0/8, ::1) or the wildcard (0.0.0.0, ::).
    bool loopback_or_any() const;
    std::string to_string() const;
    friend bool operator==(IpAddress const&, IpAddress const&) = default;
};

struct Listener {
    std::int32_t pid = 0;
    std::uint16_t port = 0;
    IpAddress addr;
    friend bool operator==(Listener const&, Listener const&) = default;
};

// Socket inode to the (address, port) pairs read for it, in file order.
using InodeTable = std::unordered_map<std::uint64_t, std::vector<std::pair<IpAddress, std::uint16_t>>>;

struct ProcInfo {
    std::string name;
    std::string command;
    std::optional<std::filesystem::path> cwd;
    std::int32_t ppid = 0;
};

// Adds the listening sockets of `uid` found in one socket table's text (the format of
// /proc/net/tcp and tcp6, header line first); lines that do not parse are skipped.
void read_socket_table(std::string_view text, std::uint32_t uid, InodeTable& table);

// The listening sockets of this user's processes: one Listener per process and descriptor that
// holds one, processes in the order of /proc. Fails only when a socket table exists but cannot be
// read, or /proc cannot be listed.
std::expected<std::vector<Listener>, std::error_code> tcp_listeners(std::filesystem::path const& proc = "/proc");

// Appends the Listeners of one process's open sockets that are in `table`.
void listeners_of_pid(std::int32_t pid, InodeTable const& table, std::vector<Listener>& out,
    std::filesystem::path const& proc = "/proc");

// Name, command line, working folder and parent of a process; nothing when its stat is unreadable.
std::optional<ProcInfo> proc_info(std::int32_t pid, std::filesystem::path const& proc = "/proc");
// The same from the texts of stat and cmdline (nothing: unreadable).
std::optional<ProcInfo> proc_info_of(std::string_view stat, std::optional<std::string_view> cmdline);

}
