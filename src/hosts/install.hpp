// `host_install`: puts `gw` on a machine the user reaches with their own `ssh` (an alias of their
// SSH configuration), switches it to peer-to-peer, stores its pairing string and its SSH host
// entry, and registers its relay endpoint with the site. It does not connect the machine; that is
// the peer-to-peer connect, which finds the SSH host entry.
//
//   auto reply = co_await hosts::host_install(account, " devbox ");   // HostInstall JSON, or the host error object
#pragma once

#include "account/account.hpp"
#include "provision/provision.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hosts {

// An alias that `ssh` can only read as a destination: letters, digits, ".", "-", "_", "@", ":",
// not starting with "-".
std::expected<void, provision::RemoteError> validate_alias(std::string_view alias);

// What an install found and did.
struct Installed {
    std::string alias; // trimmed
    std::string pairing;
    std::string data_dir;
    provision::ProbeReport probe;
    bool installed_binary = false;
};

// What an install uses; the program's by default, a test's of its own.
struct InstallDeps {
    std::function<asio::awaitable<std::expected<provision::ProvisionOutcome, provision::RemoteError>>(provision::RemoteShell&,
        provision::ProvisionOptions)>
        provision;
    std::function<asio::awaitable<std::string>()> version; // the gw version to install
    std::optional<std::string> relay_url;                  // for the machine's peer-to-peer switch
    std::filesystem::path pairings;                        // pairings.json
    std::filesystem::path ssh_hosts;                       // ssh_hosts.json
    std::function<asio::awaitable<void>(account::RelayEndpoint)> register_for_dial;

    // The program's: provisioning, the bundled gw's version, the configured relay (unless it is the
    // built-in default), the client data directory's files, and `account`'s registration.
    static InstallDeps program(std::shared_ptr<account::AccountManager> account);
};

// Checks the alias, opens a control master, provisions, closes the master.
asio::awaitable<std::expected<Installed, provision::RemoteError>> install_host(std::string alias, InstallDeps const& deps);

// `install_host`, then the pairing and the SSH host entry are stored and the relay endpoint
// registered. The reply: {"host_id", "addr", "probe": {"reachable", "uname_sm", "gw_version",
// "gw_live"}, "installed_binary"}; a failure is {"message", "needs_interactive"}.
asio::awaitable<std::expected<nlohmann::json, nlohmann::json>> install_and_record(std::string alias, InstallDeps deps);

// The command's body.
asio::awaitable<std::expected<nlohmann::json, nlohmann::json>> host_install(std::shared_ptr<account::AccountManager> account,
    std::string alias);

}
