// Where the client keeps its files: every JSON store, the relay key, the history and the SSH proxy
// socket lie in this directory. The helper only names it; whoever writes into it creates it.
//
//   auto const path = hosts::client_data_dir() / "pairings.json";
#pragma once

#include <filesystem>
#include <optional>

namespace hosts {

// GW_CLIENT_DATA_DIR itself when it is set and not empty (unchanged: not joined, not checked);
// else the user's data directory (XDG_DATA_HOME when it is absolute, else the home directory
// joined with ".local/share"; "." when there is no home directory) joined with
// "vozozor-gateway-client". Reads the environment on every call; any thread; never fails.
std::filesystem::path client_data_dir();

namespace detail {

// The same, with the account entry's home directory looked up by `account_home`.
std::filesystem::path client_data_dir(std::optional<std::filesystem::path> (*account_home)());

}

}
