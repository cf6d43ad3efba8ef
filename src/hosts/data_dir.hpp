// Where the client keeps its files: every JSON store, the relay key, the history, the web view's
// storage and the SSH proxy socket lie in this directory. Start-up makes it (owner only) with
// `prepare_client_data_dir`; `client_data_dir` only names it.
//
//   auto const path = hosts::client_data_dir() / "pairings.json";
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace hosts {

// GW_CLIENT_DATA_DIR itself when it is set and not empty (unchanged: not joined, not checked);
// else the user's data directory (XDG_DATA_HOME when it is absolute, else the home directory
// joined with ".local/share"; "." when there is no home directory) joined with
// "vozozor-gateway-client". Reads the environment on every call; any thread; never fails.
std::filesystem::path client_data_dir();

// Makes the client data directory private to its owner, once at start-up, before anything writes
// into it: a missing one is made with mode 0700 (and missing parents with 0700 too, as for the
// user's data directory); an existing one of this user that others may read or enter is tightened
// to 0700. A directory of another user, a shared directory with the sticky bit (such as /tmp) and
// a path that is no directory are left as they are and reported. Blocks; any thread.
std::expected<void, std::string> prepare_client_data_dir(std::filesystem::path const& dir);

namespace detail {

// The same, with the account entry's home directory looked up by `account_home`.
std::filesystem::path client_data_dir(std::optional<std::filesystem::path> (*account_home)());

}

}
