/*
 * Saves and forgets machines for the page. save_pairing and forget_host work on the stores they
 * are given; pairing_save and host_forget call them with default-built ones.
 */
#include "pairings/commands.hpp"

#include "hosts/host_id.hpp"
#include "rt/try.hpp"

namespace pairings {

asio::awaitable<std::expected<void, std::string>> save_pairing(account::AccountManager& account,
    PairingStore const& store, std::string host_id, std::string pairing)
{
    // An error ends the run here, so only a stored pairing is registered for dialling.
    CO_TRY(store.save(host_id, pairing));
    // Ids for which gateway_of_host yields nothing need no registration, and the save alone is the
    // result.
    if (auto gateway = account::RelayEndpoint::gateway_of_host(host_id))
        co_await account.register_for_dial(std::move(*gateway));
    co_return std::expected<void, std::string> {};
}

asio::awaitable<std::expected<void, std::string>> pairing_save(account::AccountManager& account, std::string host_id,
    std::string pairing)
{
    co_return co_await save_pairing(account, PairingStore(), std::move(host_id), std::move(pairing));
}

asio::awaitable<std::expected<void, std::string>> forget_host(gateway::GatewayManager& manager,
    PairingStore const& pairings, ssh_hosts::SshHostStore const& ssh_hosts, std::string host_id)
{
    if (host_id == hosts::LOCAL_HOST_ID)
        co_return std::unexpected(std::string("this machine's own gateway can't be removed"));
    co_await manager.forget(host_id);
    // The pairing goes before the SSH entry; if removing it fails, the SSH entry is left as it
    // was.
    CO_TRY(pairings.remove(host_id));
    CO_TRY(ssh_hosts.remove(host_id));
    co_return std::expected<void, std::string> {};
}

// For the local id no terminal is closed, and forget_host then refuses it with an error.
asio::awaitable<std::expected<void, std::string>> host_forget(gateway::GatewayManager& manager,
    terminal::TerminalManager& terminals, std::string host_id)
{
    // A forgotten machine's terminals would otherwise keep their own connections to it.
    if (host_id != hosts::LOCAL_HOST_ID)
        terminals.close_host(host_id);
    co_return co_await forget_host(manager, PairingStore(), ssh_hosts::SshHostStore(), std::move(host_id));
}

}
