// The methods a chat's screen sends to change the chat: its model, effort, approval mode, goal,
// issue link and account, what happens when a usage limit stops it, a fork, a restart of its
// agent and undoing a turn's edits; and the worktree a new chat gets.
//
// Each answers {} (or {session} for a fork and a restart) once the change is kept in the session's
// file; changes that open transcripts show arrive as session events (hub.hpp).
#pragma once

#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rpc.hpp"

namespace gw {

struct CallContext;

namespace session_methods {

// What `session.rewind` answers when the turn changed no file that this daemon can put back.
inline constexpr int kNothingToUndo = -32004;
// What it answers when no file could be put back (the message says which and why).
inline constexpr int kUndoFailed = -32005;

// The folder of a new chat's worktree on `branch` of the repository holding `workspace`: the
// worktree already on that branch, else a new one (review_methods.hpp).
rpc::Result<std::string> worktree_for_chat(std::string const& workspace, std::string const& branch);

asio::awaitable<rpc::Result<nlohmann::json>> session_clear_goal(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> session_fork(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> session_restart(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> session_rewind(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> session_set_approval_mode(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> session_set_effort(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> session_set_goal(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> session_set_issue(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> session_set_limit_continue(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> session_set_model(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> session_switch_account(CallContext&, rpc::Params const&);

} // namespace session_methods
} // namespace gw
