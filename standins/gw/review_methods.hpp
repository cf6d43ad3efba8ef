// What reviewing an agent's work asks of the daemon, on real git repositories under its shown
// root: the checkouts a chat works in (`session.checkouts`), a project's worktrees
// (`worktree.list`, `worktree.create`, `worktree.remove`), a worktree's changes against its base
// (`worktree.diff`) and landing them (`worktree.merge`).
//
// git runs as a child with an argument vector, never through a shell; branch and base names are
// checked by git_names.hpp before they reach it, and every path must resolve under the root.
// A worktree's base and the commit it started from are kept in the repository's own config
// (`branch.<name>.kestBase`, `branch.<name>.kestStart`), so they outlive the daemon.
//
//   auto created = gw::review::create_worktree(root, "~/src/app", "fix/login", std::nullopt);
//   auto files = gw::review::diff_worktree(root, created->at("path").get<std::string>(), "main");
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rpc.hpp"

namespace gw {

struct CallContext;

namespace review {

// git refused what a valid request asked, or failed; the message holds git's own words.
inline constexpr int kGitError = -32003;

// Bounds of one git run and of one answer.
inline constexpr std::size_t kMaxGitOutput = 16u << 20;
inline constexpr std::size_t kMaxGitErrors = 64u << 10;
inline constexpr std::chrono::seconds kGitTimeLimit { 30 };
inline constexpr std::size_t kMaxDiffFiles = 500;
inline constexpr std::size_t kMaxUntrackedFiles = 200;

struct GitRun {
    int status = 0; // the exit status; -1 when killed at the time limit
    std::string out;
    std::string err;
};

// Runs `git -C dir args...` with no shell, stdin from /dev/null and a time limit. An error only
// when git could not be started or its output overran the bound.
rpc::Result<GitRun> run_git(std::filesystem::path const& dir, std::vector<std::string> const& args);

// Why `name` is no base git would take: the branch rules, with "HEAD" allowed; nothing when it is one.
std::optional<std::string> base_ref_error(std::string_view name);

// {worktrees: [{id, path, branch ("HEAD" when detached), base_ref, status}]}: the worktrees of the
// repository holding `workspace`, its main checkout left out.
rpc::Result<nlohmann::json> list_worktrees(std::filesystem::path const& root, std::string_view workspace);

// {worktree}: a new worktree on a new branch from `base_ref` (else the main checkout's branch),
// in the folder "<repo>-worktrees/<branch with / as ->" beside the repository.
rpc::Result<nlohmann::json> create_worktree(std::filesystem::path const& root, std::string_view workspace, std::string_view branch,
    std::optional<std::string> base_ref);

// Removes one listed worktree (not the main checkout); `force` discards its uncommitted changes.
rpc::Result<nlohmann::json> remove_worktree(std::filesystem::path const& root, std::string_view workspace, std::string_view path, bool force);

// {files: [{path, status, unified}]}: what the worktree holds, committed or not (untracked files
// included), that is not in `base_ref`, against their merge base.
rpc::Result<nlohmann::json> diff_worktree(std::filesystem::path const& root, std::string_view worktree, std::string_view base_ref);

// {outcome}: {type: "merged", commit} or {type: "conflicts", files}. Conflicts leave nothing merged.
rpc::Result<nlohmann::json> merge_worktree(std::filesystem::path const& root, std::string_view workspace, std::string_view branch,
    std::string_view base_ref);

// {checkouts}: the checkout of a chat's folder and, when the chat has a branch with a worktree,
// that worktree; none when the folder is no git work tree.
rpc::Result<nlohmann::json> checkouts_of(std::filesystem::path const& root, std::string_view workspace, std::optional<std::string> const& branch);

// The methods as the table of methods.cpp calls them.
asio::awaitable<rpc::Result<nlohmann::json>> session_checkouts(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> worktree_list(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> worktree_create(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> worktree_remove(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> worktree_diff(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> worktree_merge(CallContext&, rpc::Params const&);

} // namespace review
} // namespace gw
