// What the new-chat screen asks of the daemon: the machine's folders (`fs.list`, `fs.mkdir`,
// `fs.search`), whether a folder is a git work tree (`worktree.choice`), the agent's models
// (`vozozor.models`). The names they take from clients are checked by git_names.hpp.
//
// Paths come from the client and are treated as outside input. Only the folders under one root
// are shown (the daemon's home folder): a path is resolved with every symbolic link followed and
// must then lie at or below the root, so neither "..", a link nor "~" leads out of it. Listings
// and searches are bounded in entries read and entries returned.
//
//   auto listing = gw::newchat::list_folder(root, "~/src");     // {path, parent, dirs}
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rpc.hpp"

namespace gw {

struct CallContext;

namespace newchat {

// The filesystem refused what a valid request asked (no such folder, already exists, no access).
inline constexpr int kFolderError = -32002;

// Bounds of one request.
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxListedDirs = 1000;    // folders in one listing
inline constexpr std::size_t kMaxEntriesRead = 20'000; // directory entries one request reads
inline constexpr std::size_t kMaxSearchHits = 50;
inline constexpr std::size_t kMaxSearchDepth = 16;
inline constexpr std::size_t kMaxQueryBytes = 256;

// The folder `text` names under `root` (canonical): "~" and "~/..." start at the root, other
// paths must be absolute. The error names the parameter `param`.
rpc::Result<std::filesystem::path> resolve_folder(std::filesystem::path const& root, std::string_view text, std::string_view param);

// {path, parent (null at the root), dirs: [{name, path}] by name, truncated} of a folder; an
// empty `text` lists the root.
rpc::Result<nlohmann::json> list_folder(std::filesystem::path const& root, std::string_view text);

// Makes `name` inside `parent` and answers the new folder's listing.
rpc::Result<nlohmann::json> make_folder(std::filesystem::path const& root, std::string_view parent, std::string_view name);

// {files: [{path}], workspace_path, truncated}: files below the folder whose path relative to it
// holds `query` as a subsequence (any case); `.git` and `node_modules` are not entered and links
// not followed.
rpc::Result<nlohmann::json> search_files(std::filesystem::path const& root, std::string_view folder, std::string_view query);

// {git, mode}: whether the folder lies in a git work tree, and how a chat there works by default.
rpc::Result<nlohmann::json> worktree_choice(std::filesystem::path const& root, std::string_view folder);

// The root the daemon shows: its home folder, canonical; nothing when HOME is unset or missing.
std::optional<std::filesystem::path> shown_root();

// The methods as the table of methods.cpp calls them.
asio::awaitable<rpc::Result<nlohmann::json>> fs_list(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> fs_mkdir(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> fs_search(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> worktree_choice_method(CallContext&, rpc::Params const&);
asio::awaitable<rpc::Result<nlohmann::json>> vozozor_models(CallContext&, rpc::Params const&);

} // namespace newchat
} // namespace gw
