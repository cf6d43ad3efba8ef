// The history sync: one background task that copies the events of every chat of every usable
// machine into the local history, page by page, every 30 s while history is on.
//
//   history::start(app);                                     // once, from the setup hook
//   auto pass = co_await history::sync_host(manager, "local", false);
#pragma once

#include "gateway/error.hpp"
#include "gateway/manager.hpp"
#include "shell/shell.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace history {

// How one failed pass over a host ended.
struct SyncError {
    struct RequestFailed {
        gateway::GatewayError error;
    };
    struct NoSessionEvents { };
    struct Write {
        std::string error; // the system's error text
    };
    std::variant<RequestFailed, NoSessionEvents, Write> kind;
};

struct Pacing {
    std::uint64_t max_bytes;
    std::chrono::milliseconds pause;
};
// Relayed peer-to-peer links get small pages and long pauses; the others large pages.
Pacing pacing_of(bool peer_to_peer);

// One pass over one host: its chat list, the new events of every chat that is ahead of its copy,
// and the unlisted stamps.
asio::awaitable<std::expected<void, SyncError>> sync_host(gateway::GatewayManager& manager, std::string host_id,
    bool peer_to_peer);

struct SyncOptions {
    std::chrono::milliseconds cycle = std::chrono::seconds(30);
    // A gateway without `session.events` is left alone this long.
    std::chrono::seconds skip_for = std::chrono::seconds(600);
    // Seen by tests: called after each cycle with the number of hosts that were synced.
    std::function<void(std::size_t)> on_cycle;
};

// The task's loop, forever; `start` spawns it on the run time.
asio::awaitable<void> run_sync(std::shared_ptr<gateway::GatewayManager> manager, SyncOptions options);
void start(shell::AppHandle const& app);

}
