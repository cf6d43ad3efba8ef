// Addressing for a collaboration link between two of the user's gateways: each gateway is given
// the other's pairing string with its secret token emptied (its address), plus a token minted for
// the link alone. Pure functions; any thread.
//
//   auto address = collab_link::address_of(pairing);         // the same pairing, "token": ""
//   auto params = collab_link::link_params(peer, minted);    // params of "collab.set_link"
#pragma once

#include "gateway/error.hpp"
#include "gateway/manager.hpp"
#include "pairings/store.hpp"

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace collab_link {

// A gateway's answer to "collab.pairing".
struct Pairing {
    std::string machine;      // the gateway's identifier of its machine
    std::string machine_name; // its display name
    std::string pairing;      // a pairing string by which it is reached
};

// The pairing string with the payload's "token" set to "" (added when missing); every other
// member stays, written as compact JSON with the members in ascending order. Errors: "not a
// pairing string", "pairing string is not valid base64url: ...", "bad pairing payload: ...".
std::expected<std::string, std::string> address_of(std::string_view pairing);

// {"machine", "machine_name", "pairing", "token"}: the peer's address and the token for the link.
nlohmann::json link_params(Pairing const& peer, std::string const& token);

// A failed gateway request as a sentence: the gateway's own refusal after the machine's name, any
// other failure in the gateway client's words.
std::string describe(std::string_view name, gateway::GatewayError const& error);

// An object with the strings "machine", "machine_name", "pairing", or an array of the three.
std::expected<Pairing, std::string> read_pairing(nlohmann::json const& value);

// The gateway's "collab.pairing" answer with its pairing (the stored one when there is one)
// turned into an address; or the failure sentence.
asio::awaitable<std::expected<Pairing, std::string>> pairing_of(gateway::GatewayManager& gateways,
    pairings::PairingStore const& store, std::string host_id);
// "collab.mint_token" for the other side's machine: the token, or the failure sentence.
asio::awaitable<std::expected<std::string, std::string>> mint(gateway::GatewayManager& gateways,
    std::string host_id, Pairing peer);
// One method whose result is not read.
asio::awaitable<std::expected<void, std::string>> call(gateway::GatewayManager& gateways, std::string host_id,
    std::string method, nlohmann::json params);

// The command: links (on) or unlinks the two machines' gateways. Null, or the failure sentence.
// The minted tokens pass from one gateway to the other and are never kept, logged or shown.
asio::awaitable<std::expected<nlohmann::json, std::string>> collab_link(std::shared_ptr<gateway::GatewayManager> manager,
    std::string host_a, std::string host_b, bool on);
// The same on a given pairing store (tests).
asio::awaitable<std::expected<nlohmann::json, std::string>> collab_link_with(gateway::GatewayManager& manager,
    pairings::PairingStore store, std::string host_a, std::string host_b, bool on);

}
