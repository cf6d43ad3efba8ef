#include "collab_link/collab_link.hpp"

#include "json/strict.hpp"
#include "pairings/pairing_string.hpp"

#include <fmt/format.h>

namespace collab_link {

std::expected<std::string, std::string> address_of(std::string_view pairing)
{
    auto const text = pairings::trim_whitespace(pairing);
    if (!text.starts_with(pairings::PAIRING_PREFIX))
        return std::unexpected(std::string("not a pairing string"));
    auto bytes = pairings::decode_base64url(text.substr(pairings::PAIRING_PREFIX.size()));
    if (!bytes)
        return std::unexpected("pairing string is not valid base64url: " + bytes.error());
    auto payload = json::parse_strict(*bytes);
    if (!payload)
        return std::unexpected("bad pairing payload: " + payload.error());
    if (payload->is_null())
        *payload = nlohmann::json::object();
    if (!payload->is_object())
        return std::unexpected(fmt::format("bad pairing payload: {} is not an object", payload->type_name()));
    (*payload)["token"] = "";
    // The document's objects keep their members in ascending order, so the text is the same for
    // the same pairing, and an address of an address is that address again.
    return std::string(pairings::PAIRING_PREFIX) + pairings::encode_base64url(payload->dump());
}

nlohmann::json link_params(Pairing const& peer, std::string const& token)
{
    return {
        {"machine", peer.machine},
        {"machine_name", peer.machine_name},
        {"pairing", peer.pairing},
        {"token", token},
    };
}

std::string describe(std::string_view name, gateway::GatewayError const& error)
{
    if (auto const* rpc = std::get_if<gateway::GatewayError::Rpc>(&error.kind))
        return fmt::format("{}: {}", name, rpc->message);
    return error.text();
}

}
