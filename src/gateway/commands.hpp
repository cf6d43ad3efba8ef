// The bodies of the page's gateway commands, with their arguments already taken from the call.
// Each gives the reply: a JSON text to send unchanged, or the error value to send as JSON.
//
//   auto reply = co_await gateway::gw_request(*manager, host_id, method, std::move(params), page);
//   if (reply) call.reply.ok_text(std::move(*reply)); else call.reply.err(reply.error());
#pragma once

#include "gateway/manager.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>

namespace gateway {

// `gw_request`: the gateway's result as compact JSON text, written once; or the GatewayError's
// JSON object, tagged by "type".
asio::awaitable<std::expected<std::string, nlohmann::json>> gw_request(GatewayManager& manager, std::string host_id,
    std::string method, nlohmann::json params, std::optional<std::string> page);

}
