// Connecting a machine other than this computer (`gw_connect_p2p`): find how it is reached
// (its pairing, or the account's machines), have its relay endpoints registered with the site,
// prefer its SSH path when it was installed over SSH, and hand the target to the gateway client,
// whose actor dials and keeps the connection. The command returns as soon as the actor has the
// target; the page follows the connection through gateway events.
//
//   auto done = co_await machines::gw_connect_p2p(app, *manager, "p2p:" + id);
//   if (!done) reply.err(done.error());      // {"type": "transport", "message": ...}
#pragma once

#include "account/account.hpp"
#include "gateway/manager.hpp"
#include "machines/book.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell {
class AppHandle;
}

namespace machines {

inline constexpr char const NOT_KNOWN[] = "this machine isn't paired on this device or in your account's machines; "
                                          "pair it again, or sign in to the account it is linked to";

// What the command reaches besides the gateway client: the application's own set comes from the
// state registry and the modules; a test stands in for the account and the site.
struct ConnectServices {
    std::function<MachineBook()> book;
    std::filesystem::path ssh_hosts; // the SSH host store's file
    std::function<bool()> signed_in;
    std::function<asio::awaitable<void>()> refresh_machines;
    std::function<bool(p2p::RelayUrl const&)> is_kestrane_relay;
    std::function<asio::awaitable<void>(std::vector<account::RelayEndpoint>)> register_endpoints;
    std::function<asio::awaitable<void>(account::RelayEndpoint)> register_for_dial;
    std::function<void(std::string const& host_id)> auto_link;
};

// Any coroutine. The failures are transport errors with the machine book's texts or NOT_KNOWN;
// nothing that happens to the registration or the dial fails the command.
asio::awaitable<std::expected<void, gateway::GatewayError>> connect_machine(gateway::GatewayManager& manager,
    std::shared_ptr<gateway::EventSink> sink, ConnectServices const& services, std::string host_id);

// The command's body: `connect_machine` with the application's services and a sink to the page's
// gateway events; the error is the GatewayError's JSON object.
asio::awaitable<std::expected<void, nlohmann::json>> gw_connect_p2p(shell::AppHandle const& app,
    gateway::GatewayManager& manager, std::string host_id);

}
