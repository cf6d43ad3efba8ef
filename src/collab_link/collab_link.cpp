/*
 * Links or unlinks two gateways by sending requests to both and passing each one's answers to the
 * other. collab_link opens the stored pairings and hands over to collab_link_with, which works in
 * stages: fetch both pairings, then either mint a token on both sides and set the links, or remove
 * them. The two sides of a stage run together, and the next stage starts only when both have
 * succeeded. The helpers report failures as values; or_raise turns these into exceptions inside a
 * stage, and collab_link_with turns them back.
 */
#include "collab_link/collab_link.hpp"

#include "hosts/data_dir.hpp"
#include "json/strict.hpp"
#include "pairings/pairing_string.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

namespace collab_link {

std::expected<std::string, std::string> address_of(std::string_view pairing)
{
    auto const text = pairings::trim_whitespace(pairing);
    if (!text.starts_with(pairings::PAIRING_PREFIX))
        return std::unexpected(std::string("not a pairing string"));
    // The prefix was checked above, so cutting it off leaves just the encoded payload.
    auto bytes = pairings::decode_base64url(text.substr(pairings::PAIRING_PREFIX.size()));
    if (!bytes)
        return std::unexpected("pairing string is not valid base64url: " + bytes.error());
    auto payload = json::parse_strict(*bytes);
    if (!payload)
        return std::unexpected("bad pairing payload: " + payload.error());
    // A null payload counts as an empty object, so its address holds only the empty token.
    if (payload->is_null())
        *payload = nlohmann::json::object();
    // Setting a member by name on an array, number or string would throw, so those are refused
    // first.
    if (!payload->is_object())
        return std::unexpected(fmt::format("bad pairing payload: {} is not an object", payload->type_name()));
    (*payload)["token"] = "";
    // The document's objects keep their members in ascending order, so the text is the same for
    // the same pairing, and an address of an address is that address again.
    return std::string(pairings::PAIRING_PREFIX) + pairings::encode_base64url(payload->dump());
}

// Copies the peer's pairing as it stands, so it must already be an address; pairing_of sees to
// that.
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
    // A refusal's message does not say which gateway sent it, so the name goes in front: "laptop"
    // and "denied" give "laptop: denied".
    if (auto const* rpc = std::get_if<gateway::GatewayError::Rpc>(&error.kind))
        return fmt::format("{}: {}", name, rpc->message);
    return error.text();
}

}

namespace collab_link {

namespace {

// A failure of one side, raised so that the other side of the stage is abandoned at once.
struct SideFailed {
    std::string text;
};

// The && operator on awaitables cancels the other side only when one throws. A returned error
// would count as a normal finish, so it is raised here.
template <class T>
asio::awaitable<T> or_raise(asio::awaitable<std::expected<T, std::string>> op)
{
    auto result = co_await std::move(op);
    if (!result)
        throw SideFailed {std::move(result).error()};
    co_return std::move(*result);
}

// Separate from the template because a void result has no value to move out and return.
asio::awaitable<void> or_raise_void(asio::awaitable<std::expected<void, std::string>> op)
{
    auto result = co_await std::move(op);
    if (!result)
        throw SideFailed {std::move(result).error()};
}

// An answer that arrived but can't be used is worded like a transport failure, through the same
// describe as failed requests.
std::string bad_answer(std::string_view host_id, std::string message)
{
    auto const error = gateway::GatewayError::transport(std::move(message));
    return describe(host_id, error);
}

}

std::expected<Pairing, std::string> read_pairing(nlohmann::json const& value)
{
    // This order is also the order of the array form and of Pairing's members, so the three must
    // change together.
    static constexpr char const* FIELDS[] = {"machine", "machine_name", "pairing"};
    std::string texts[3];
    if (value.is_object()) {
        for (int i = 0; i < 3; ++i) {
            auto it = value.find(FIELDS[i]);
            // A missing member and a null one give different errors: null is found, then refused
            // as not a string. Unknown members are ignored.
            if (it == value.end())
                return std::unexpected(fmt::format("missing field `{}`", FIELDS[i]));
            if (!it->is_string())
                return std::unexpected(fmt::format("{}: expected a string, found {}", FIELDS[i], it->type_name()));
            texts[i] = it->get<std::string>();
        }
    } else if (value.is_array()) {
        // The array form has no names to go by, so its length must be exact.
        if (value.size() != 3)
            return std::unexpected(fmt::format("expected an array of 3 strings, found {} values", value.size()));
        for (int i = 0; i < 3; ++i) {
            if (!value[i].is_string())
                return std::unexpected(fmt::format("{}: expected a string, found {}", FIELDS[i], value[i].type_name()));
            texts[i] = value[i].get<std::string>();
        }
    } else {
        return std::unexpected(fmt::format("expected an object, found {}", value.type_name()));
    }
    return Pairing {std::move(texts[0]), std::move(texts[1]), std::move(texts[2])};
}

// Takes the store by reference, so the caller must keep it alive until the coroutine ends.
asio::awaitable<std::expected<Pairing, std::string>> pairing_of(gateway::GatewayManager& gateways,
    pairings::PairingStore const& store, std::string host_id)
{
    std::string method = "collab.pairing";
    auto params = nlohmann::json::object();
    // host_id is passed by copy because it is needed again for the error texts and the store
    // lookup.
    auto reply = co_await gateways.request(host_id, std::move(method), std::move(params));
    if (!reply)
        co_return std::unexpected(describe(host_id, reply.error()));
    auto answer = read_pairing(*reply);
    if (!answer)
        co_return std::unexpected(bad_answer(host_id, "bad collab.pairing answer: " + answer.error()));
    // The pairing this device holds names the machine as the user paired it.
    if (auto stored = store.get(host_id))
        answer->pairing = std::move(*stored);
    // Runs on the stored pairing as well as the answered one, so neither leaves with its token.
    auto address = address_of(answer->pairing);
    if (!address)
        co_return std::unexpected(std::move(address).error());
    answer->pairing = std::move(*address);
    co_return std::move(*answer);
}

// Asks host_id's gateway for a token meant for the peer; the parameters describe the peer, not the
// machine asked.
asio::awaitable<std::expected<std::string, std::string>> mint(gateway::GatewayManager& gateways, std::string host_id,
    Pairing peer)
{
    std::string method = "collab.mint_token";
    nlohmann::json params = nlohmann::json::object();
    params["machine"] = peer.machine;
    params["machine_name"] = peer.machine_name;
    auto reply = co_await gateways.request(host_id, std::move(method), std::move(params));
    if (!reply)
        co_return std::unexpected(describe(host_id, reply.error()));
    // A reply that is no object, or has no string "token", falls through to the error, which does
    // not quote the reply.
    if (reply->is_object()) {
        auto it = reply->find("token");
        if (it != reply->end() && it->is_string())
            co_return it->get<std::string>();
    }
    co_return std::unexpected(bad_answer(host_id, "bad collab.mint_token answer"));
}

// Serves both setting and removing a link, where only success or failure counts.
asio::awaitable<std::expected<void, std::string>> call(gateway::GatewayManager& gateways, std::string host_id,
    std::string method, nlohmann::json params)
{
    auto reply = co_await gateways.request(host_id, std::move(method), std::move(params));
    if (!reply)
        co_return std::unexpected(describe(host_id, reply.error()));
    co_return std::expected<void, std::string> {};
}

// The store is taken by value, so it lives in this coroutine while both pairing_of calls refer to
// it. The manager must outlive the call.
asio::awaitable<std::expected<nlohmann::json, std::string>> collab_link_with(gateway::GatewayManager& manager,
    pairings::PairingStore store, std::string host_a, std::string host_b, bool on)
{
    using namespace asio::experimental::awaitable_operators;
    if (host_a == host_b)
        co_return std::unexpected(std::string("a machine can't be linked to itself"));
    try {
        // Creating these awaitables sends nothing yet; both start at the co_await below, which
        // yields the two results in order.
        auto ask_a = or_raise(pairing_of(manager, store, host_a));
        auto ask_b = or_raise(pairing_of(manager, store, host_b));
        auto [pa, pb] = co_await (std::move(ask_a) && std::move(ask_b));
        if (on) {
            // The sides cross over: A mints for B's machine, so ta is the token B will hold, and
            // tb the one A will hold.
            auto mint_a = or_raise(mint(manager, host_a, pb));
            auto mint_b = or_raise(mint(manager, host_b, pa));
            auto [ta, tb] = co_await (std::move(mint_a) && std::move(mint_b));
            // Each side gets the other's address and the token the other minted for it.
            auto params_a = link_params(pb, tb);
            auto params_b = link_params(pa, ta);
            auto set_a = or_raise_void(call(manager, host_a, "collab.set_link", std::move(params_a)));
            auto set_b = or_raise_void(call(manager, host_b, "collab.set_link", std::move(params_b)));
            co_await (std::move(set_a) && std::move(set_b));
        } else {
            // Each side is told to drop the other's machine. That identifier comes from the
            // pairing answers, so unlinking also needs both gateways to reply.
            nlohmann::json params_a = {{"machine", pb.machine}};
            nlohmann::json params_b = {{"machine", pa.machine}};
            auto remove_a = or_raise_void(call(manager, host_a, "collab.remove_link", std::move(params_a)));
            auto remove_b = or_raise_void(call(manager, host_b, "collab.remove_link", std::move(params_b)));
            co_await (std::move(remove_a) && std::move(remove_b));
        }
    } catch (SideFailed const& failed) {
        // Only SideFailed becomes an error value; other exceptions pass on to the caller.
        co_return std::unexpected(failed.text);
    }
    co_return nlohmann::json(nullptr);
}

// Holding the shared pointer in this coroutine keeps the manager alive while collab_link_with uses
// it by reference.
asio::awaitable<std::expected<nlohmann::json, std::string>> collab_link(std::shared_ptr<gateway::GatewayManager> manager,
    std::string host_a, std::string host_b, bool on)
{
    pairings::PairingStore store(hosts::client_data_dir() / "pairings.json");
    co_return co_await collab_link_with(*manager, std::move(store), std::move(host_a), std::move(host_b), on);
}

}
