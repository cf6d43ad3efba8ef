// Which of this user's processes hold a local port, and freeing a port from one of them: the
// forwarder's answer when the local port it was asked for is taken.
//
//   auto holders = platform::unix::ports::holders({ 5173 });   // pid, name and command of each
//   auto freed = co_await platform::unix::ports::claim(5173, holders->front().pid);
//
// Only loopback and wildcard listeners count, never this process's own (the forwarder's).
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace platform::unix::ports {

// A port operation's failure: a sentence for the user; `busy` when the port is still held.
struct PortsError {
    std::string message;
    bool busy = false;
    friend bool operator==(PortsError const&, PortsError const&) = default;
};
void to_json(nlohmann::json& out, PortsError const& error);

struct PortHolder {
    std::uint16_t port = 0;
    std::int32_t pid = 0;
    std::string process; // empty when the process could not be read
    std::string command;
    friend bool operator==(PortHolder const&, PortHolder const&) = default;
};
void to_json(nlohmann::json& out, PortHolder const& holder);

// (port, pid) of every loopback or wildcard listener on one of `ports`, other than this process,
// in the order /proc gives them, duplicates included.
std::expected<std::vector<std::pair<std::uint16_t, std::int32_t>>, PortsError> listening_pids(
    std::vector<std::uint16_t> const& ports, std::filesystem::path const& proc = "/proc");

// One row per (port, pid), sorted by port then pid.
std::expected<std::vector<PortHolder>, PortsError> holders(std::vector<std::uint16_t> const& ports);

struct ClaimTiming {
    std::chrono::milliseconds check = std::chrono::milliseconds(100);
    std::chrono::milliseconds term = std::chrono::seconds(3); // from SIGTERM until SIGKILL
    std::chrono::milliseconds kill = std::chrono::seconds(2); // from SIGKILL until giving up
};

// Stops `pid` if it holds `port`: SIGTERM, then SIGKILL, until it no longer listens there. The
// process is pinned (a pidfd) once it is known to hold the port, so a pid reused meanwhile by
// another process is never signalled. Succeeds at once when the pid does not hold the port.
asio::awaitable<std::expected<void, PortsError>> claim(std::uint16_t port, std::int32_t pid, ClaimTiming timing = {});

}
