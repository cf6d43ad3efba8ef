/*
 * Turns a host id into a dial target and hands it to the gateway manager. connect_machine looks
 * the machine up, refreshes the account's list at most once, has the endpoints registered,
 * consults the SSH host store and then calls the manager. It reaches the account and the site only
 * through ConnectServices, which application_services fills for the page's command. Whether the
 * machine has a pairing token decides both the kind of registration and whether linking is
 * started.
 */
#include "machines/connect.hpp"

#include "events/gw_events.hpp"
#include "hosts/data_dir.hpp"
#include "hosts/host_id.hpp"
#include "machines/account_machines.hpp"
#include "machines/link.hpp"
#include "relay/relay.hpp"
#include "shell/shell.hpp"
#include "ssh_hosts/ssh_hosts.hpp"

#include <algorithm>

namespace machines {

namespace {

// Keeps two outcomes apart: an error means the book could not answer and ends the command, while
// an empty value means an unknown machine, which a refresh may still cure. The book is made anew
// on each call.
std::expected<std::optional<Reach>, gateway::GatewayError> ask(ConnectServices const& services,
    std::string const& host_id)
{
    auto reached = services.book().reach(host_id);
    if (!reached)
        return std::unexpected(gateway::GatewayError::transport(std::move(reached).error()));
    return std::move(*reached);
}

// Copies out of the reach, because connect_machine still reads its token after the target is
// built.
gateway::P2pTarget p2p_target(Reach const& reach)
{
    gateway::P2pTarget target;
    target.id = reach.id.bytes();
    for (auto const& relay : reach.relays)
        target.relays.push_back(relay.text());
    target.token = reach.token;
    return target;
}

// The account manager is looked up once and may be absent; the two registration steps then finish
// without doing anything.
ConnectServices application_services(shell::AppHandle const& app)
{
    auto account = app.registry().find<account::AccountManager>();
    return ConnectServices {
        .book = [] { return MachineBook(); },
        .ssh_hosts = hosts::client_data_dir() / "ssh_hosts.json",
        .signed_in = [] { return relay::SIGNED_IN.load(std::memory_order_relaxed); },
        .refresh_machines = [app]() -> asio::awaitable<void> { co_await refresh(app); },
        .is_kestrane_relay = [](p2p::RelayUrl const& url) { return relay::is_kestrane_relay(url); },
        .register_endpoints = [account](std::vector<account::RelayEndpoint> endpoints) -> asio::awaitable<void> {
            if (account)
                co_await account->register_endpoints(std::move(endpoints));
        },
        .register_for_dial = [account](account::RelayEndpoint gateway) -> asio::awaitable<void> {
            if (account)
                co_await account->register_for_dial(std::move(gateway));
        },
        .auto_link = [app](std::string const& host_id) { spawn_auto_link(app, host_id); },
    };
}

}

asio::awaitable<std::expected<void, gateway::GatewayError>> connect_machine(gateway::GatewayManager& manager,
    std::shared_ptr<gateway::EventSink> sink, ConnectServices const& services, std::string host_id)
{
    // 1-2. How the machine is reached; one refresh of the account's machines for an unknown one.
    auto reached = ask(services, host_id);
    if (!reached)
        co_return std::unexpected(std::move(reached).error());
    if (!*reached) {
        if (!services.signed_in())
            co_return std::unexpected(gateway::GatewayError::transport(NOT_KNOWN));
        // The refresh reports no result, so only asking again shows whether it helped. There is no
        // second refresh.
        co_await services.refresh_machines();
        reached = ask(services, host_id);
        if (!reached)
            co_return std::unexpected(std::move(reached).error());
        if (!*reached)
            co_return std::unexpected(gateway::GatewayError::transport(NOT_KNOWN));
    }
    // Both layers hold a value here: each path with an error or an unknown machine has returned.
    auto const reach = std::move(**reached);

    // 3. The relays must admit both ends: the account's machines always, a paired machine when it
    // uses one of the configured relays.
    if (!reach.token) {
        auto endpoints = account::client_endpoints();
        endpoints.push_back(account::RelayEndpoint::gateway(reach.id));
        co_await services.register_endpoints(std::move(endpoints));
    } else if (std::ranges::any_of(reach.relays, services.is_kestrane_relay)) {
        co_await services.register_for_dial(account::RelayEndpoint::gateway(reach.id));
    }

    // 4. An SSH-installed machine is dialled over SSH first, and peer-to-peer when that fails.
    auto const ssh_hosts = ssh_hosts::SshHostStore::load(services.ssh_hosts);
    // The store is searched by the canonical id, while the manager and the linking get host_id as
    // the caller wrote it.
    auto const entry = ssh_hosts.find(hosts::canonical_host_id(host_id));
    auto target = entry == ssh_hosts.end()
        ? gateway::ConnectTarget(p2p_target(reach))
        : gateway::ConnectTarget(gateway::SshTarget(entry->second.alias, entry->second.data_dir, p2p_target(reach)));

    // 5-6. The actor takes it from here; a paired machine's gateway is linked to the account.
    co_await manager.connect(host_id, std::move(target), std::move(sink));
    // Linking is not awaited, so it cannot delay or fail the reply.
    if (reach.token)
        services.auto_link(host_id);
    co_return std::expected<void, gateway::GatewayError> {};
}

asio::awaitable<std::expected<void, nlohmann::json>> gw_connect_p2p(shell::AppHandle const& app,
    gateway::GatewayManager& manager, std::string host_id)
{
    // The services are a temporary that lives until this co_await completes. That is needed: a
    // coroutine lambda's captures stay in the lambda object, not in the coroutine's frame.
    auto done = co_await connect_machine(manager, std::make_shared<events::ShellEventSink>(app),
        application_services(app), std::move(host_id));
    if (!done)
        co_return std::unexpected(done.error().to_json());
    co_return std::expected<void, nlohmann::json> {};
}

}
