// The Slack methods of this daemon: "slack.set" keeps what the gateway needs to message the user
// on Slack itself, "slack.clear" forgets it. What was set lies in `standin_slack.json` of the data
// directory (GW_DATA_DIR, else ~/.local/share/vozozor-gateway), owner-only, so that a test reads
// what reached the gateway:
//   {"bot_token", "user_id", "team", "machine"}   (absent: nothing set)
// Both answer {"configured": bool}.
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rpc.hpp"

namespace gw {

struct CallContext;

namespace slack {

asio::awaitable<rpc::Result<nlohmann::json>> slack_set(CallContext& ctx, rpc::Params const& params);
asio::awaitable<rpc::Result<nlohmann::json>> slack_clear(CallContext& ctx, rpc::Params const& params);

} // namespace slack

} // namespace gw
