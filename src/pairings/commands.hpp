// The page's commands that pair and forget machines: `pairing_save` stores the pairing string the
// user pasted for a machine, and `host_forget` makes the client forget a machine: its connection,
// its pairing and its SSH host entry. Errors are sentences for the user.
//
//   TRY(co_await pairings::pairing_save(*account, host_id, pasted));
//   TRY(co_await pairings::host_forget(*manager, *terminals, host_id));
#pragma once

#include "account/account.hpp"
#include "gateway/manager.hpp"
#include "pairings/store.hpp"
#include "ssh_hosts/ssh_hosts.hpp"
#include "terminal/terminal.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <string>

namespace pairings {

// Any coroutine. Stores the pairing (the store's checks and sentences), then has the machine's
// relay endpoint registered for dialling; what the registration does never fails the command.
asio::awaitable<std::expected<void, std::string>> save_pairing(account::AccountManager& account,
    PairingStore const& store, std::string host_id, std::string pairing);
// The command's body: `save_pairing` in the client data directory's store.
asio::awaitable<std::expected<void, std::string>> pairing_save(account::AccountManager& account, std::string host_id,
    std::string pairing);

// Any coroutine. Refuses "local"; otherwise drops the host's connection actor, then its pairing,
// then its SSH host entry, stopping at the first store that cannot be written.
asio::awaitable<std::expected<void, std::string>> forget_host(gateway::GatewayManager& manager,
    PairingStore const& pairings, ssh_hosts::SshHostStore const& ssh_hosts, std::string host_id);
// The command's body: the machine's terminals close, then `forget_host` with the client data
// directory's stores.
asio::awaitable<std::expected<void, std::string>> host_forget(gateway::GatewayManager& manager,
    terminal::TerminalManager& terminals, std::string host_id);

}
