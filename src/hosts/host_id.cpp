/*
 * Turns endpoint ids into host ids and back; parsing a text and printing it again is what brings
 * its different forms to one.
 */
#include "hosts/host_id.hpp"

namespace hosts {

std::string p2p_host_id(p2p::EndpointId const& id)
{
    return std::string(P2P_PREFIX) + id.to_string();
}

std::optional<p2p::EndpointId> endpoint_of(std::string_view host_id)
{
    // The prefix match is case-sensitive, so "P2P:" names no endpoint.
    if (!host_id.starts_with(P2P_PREFIX))
        return std::nullopt;
    auto id = p2p::PublicKey::parse(host_id.substr(P2P_PREFIX.size()));
    if (!id)
        return std::nullopt;
    return *id;
}

std::string canonical_host_id(std::string_view host_id)
{
    if (auto id = endpoint_of(host_id))
        return p2p_host_id(*id);
    return std::string(host_id);
}

}
