#pragma once

// The machine services of a computer signed in to no account, for tests and benchmarks that connect
// paired machines through their own relay: the book reads `pairings`, nothing is refreshed,
// registered or linked, and no relay is the account's.
//
//   auto services = test_support::offline_services(store.path(), dir / "client");

#include "machines/connect.hpp"

#include <filesystem>

namespace test_support {

// `client` is the folder of the app's own files (its account machine cache and SSH hosts); an
// `ssh_hosts` file given overrides the one there.
inline machines::ConnectServices offline_services(
    std::filesystem::path const& pairings, std::filesystem::path const& client, std::filesystem::path ssh_hosts = {})
{
    return machines::ConnectServices {
        .book = [pairings, cache = client / "account_machines.json"] { return machines::MachineBook(pairings, cache, {}, {}); },
        .ssh_hosts = ssh_hosts.empty() ? client / "ssh_hosts.json" : std::move(ssh_hosts),
        .signed_in = [] { return false; },
        .refresh_machines = []() -> asio::awaitable<void> { co_return; },
        .is_kestrane_relay = [](p2p::RelayUrl const&) { return false; },
        .register_endpoints = [](std::vector<account::RelayEndpoint>) -> asio::awaitable<void> { co_return; },
        .register_for_dial = [](account::RelayEndpoint) -> asio::awaitable<void> { co_return; },
        .auto_link = [](std::string const&) {},
    };
}

} // namespace test_support
