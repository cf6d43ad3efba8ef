// The gateway client's command bodies as the command table takes them.
#pragma once

#include "events/gw_events.hpp"
#include "gateway/manager.hpp"
#include "lib/commands.hpp"
#include "terminal/terminal.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace lib::gateway_bodies {

using Reply = std::expected<JsonText, nlohmann::json>;

// Takes the manager by shared_ptr, so the coroutine frame keeps it alive while suspended; a
// success carries JSON text that is not parsed again.
asio::awaitable<Reply> gw_request(std::shared_ptr<gateway::GatewayManager> manager, std::string host_id,
    std::string method, nlohmann::json params, std::optional<std::string> page);

// Closes other pages' terminals before registering the channel; the reply, null, waits until the
// registration coroutine has finished.
asio::awaitable<std::expected<void, std::string>> gw_events_register(shell::AppHandle app, std::shared_ptr<events::GwEvents> events,
    std::shared_ptr<gateway::GatewayManager> gateways, std::shared_ptr<terminal::TerminalManager> terminals,
    shell::Channel channel, std::string page);

}
