// Which of a project's worktrees its chats still use, for tidying up after hidden chats:
//   `worktree.hidden` {workspace_path}     -> {worktrees}: those a hidden chat works in
//   `worktree.unattached` {workspace_path} -> {worktrees}: those no visible or running chat works in
// A chat works in a worktree when its folder is the worktree's, or when its folder is the project
// and its branch the worktree's branch. The records are those of `worktree.list`.
#pragma once

#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rpc.hpp"

namespace gw {

struct CallContext;

namespace review {

enum class Cleanup {
    hidden,     // worktrees of hidden chats
    unattached, // worktrees no visible or running chat uses
};

// The records of `worktrees` that `which` picks, given the machine's chats (session records whose
// folders are already resolved) and the project's folder.
nlohmann::json pick_worktrees(nlohmann::json const& worktrees, nlohmann::json const& sessions, std::string const& project, Cleanup which);

asio::awaitable<rpc::Result<nlohmann::json>> worktree_hidden(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> worktree_unattached(CallContext&, rpc::Params const&);

} // namespace review
} // namespace gw
