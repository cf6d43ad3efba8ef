#include "account/account.hpp"

#include "hosts/host_id.hpp"
#include "relay/relay.hpp"

namespace account {

SiteSettings site_settings()
{
    return {};
}

RelayEndpoint RelayEndpoint::gateway(p2p::EndpointId const& id)
{
    return {id.to_string(), "gateway", std::nullopt};
}

std::optional<RelayEndpoint> RelayEndpoint::gateway_of_host(std::string_view host_id)
{
    if (auto id = hosts::endpoint_of(host_id))
        return gateway(*id);
    return std::nullopt;
}

void to_json(nlohmann::json& out, RelayEndpoint const& endpoint)
{
    out = {
        {"id", endpoint.id},
        {"kind", endpoint.kind},
        {"label", endpoint.label ? nlohmann::json(*endpoint.label) : nlohmann::json(nullptr)},
    };
}

std::vector<RelayEndpoint> client_endpoints()
{
    std::vector<RelayEndpoint> endpoints;
    for (auto& id : relay::client_id_texts())
        endpoints.push_back({std::move(id), "app", "Kestrane app (linux)"});
    return endpoints;
}

std::optional<Bearer> AccountManager::bearer() const
{
    return std::nullopt;
}

asio::awaitable<void> AccountManager::register_endpoints(std::vector<RelayEndpoint>)
{
    // Signed out: there is no session to register them for.
    co_return;
}

asio::awaitable<void> AccountManager::register_for_dial(RelayEndpoint gateway)
{
    if (!bearer())
        co_return;
    auto endpoints = client_endpoints();
    endpoints.push_back(std::move(gateway));
    co_await register_endpoints(std::move(endpoints));
}

void spawn_register_local_gateway(shell::AppHandle const&)
{
    // Signed out: nothing to register.
}

}
