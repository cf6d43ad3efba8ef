// `host_connect`: connects this computer's own gateway, the host "local", and nothing else; other
// machines are connected by pairing string (`gw_connect_p2p`). The reply does not wait for the
// connection: the page learns of it from gateway events.
//
//   auto socket = co_await hosts::host_connect(app, *manager, "local");   // ".../gw.sock"
#pragma once

#include "gateway/manager.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace shell {
class AppHandle;
}

namespace hosts {

// The background tasks that follow a connect of this computer's gateway; an empty one is skipped.
struct LocalFollowUp {
    std::function<void()> register_relay_endpoint; // with the site
    std::function<void()> link_to_account;
};

// Any coroutine. For "local": the actor gets this computer's socket, the follow-up tasks are
// started (not awaited), and the reply is the socket's path. Any other id fails with the host
// error object {"message", "needs_interactive": false} and starts nothing.
asio::awaitable<std::expected<std::string, nlohmann::json>> connect_local(gateway::GatewayManager& manager,
    std::string host_id, std::shared_ptr<gateway::EventSink> sink, LocalFollowUp const& follow_up);

// The command's body: `connect_local` with the page's event sink and the account's follow-up tasks.
asio::awaitable<std::expected<std::string, nlohmann::json>> host_connect(shell::AppHandle const& app,
    gateway::GatewayManager& manager, std::string host_id);

}
