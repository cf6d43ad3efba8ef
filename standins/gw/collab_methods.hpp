// The collaboration reads the composer and the chat side panel make about this machine's chats:
// `collab.chats` (chats to address, by title), `collab.tree` (a chat's parent and children, from
// the `parent_session_id` a chat record carries when another chat started it), `collab.whoami`
// (a chat's handle: its session id), `collab.transcript` (a chat's messages as text) and
// `collab.set_reception` (pausing the messages other chats send to one, kept in memory), and
// `collab.send` / `collab.message_status` (a message the user writes to another chat of this
// machine, delivered at once, its receipt kept in memory and asked for again).
// The machine's name is the `machine_name` of standin_collab.json, else the data folder's name.
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rpc.hpp"

namespace gw {

struct CallContext;

namespace collab {

// The most text a transcript answer carries; older messages are cut first.
inline constexpr std::size_t kMaxTranscriptBytes = 256 * 1024;

asio::awaitable<rpc::Result<nlohmann::json>> collab_chats(CallContext& ctx, rpc::Params const& params);
asio::awaitable<rpc::Result<nlohmann::json>> collab_tree(CallContext& ctx, rpc::Params const& params);
asio::awaitable<rpc::Result<nlohmann::json>> collab_whoami(CallContext& ctx, rpc::Params const& params);
asio::awaitable<rpc::Result<nlohmann::json>> collab_transcript(CallContext& ctx, rpc::Params const& params);
asio::awaitable<rpc::Result<nlohmann::json>> collab_set_reception(CallContext& ctx, rpc::Params const& params);
asio::awaitable<rpc::Result<nlohmann::json>> collab_send(CallContext& ctx, rpc::Params const& params);
asio::awaitable<rpc::Result<nlohmann::json>> collab_message_status(CallContext& ctx, rpc::Params const& params);

} // namespace collab

} // namespace gw
