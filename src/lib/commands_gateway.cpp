/*
 * Joins the command table to the gateway and event coroutines, holding the managers for the call
 * and shaping the outcome as a reply.
 */
#include "lib/commands_gateway.hpp"

#include "gateway/commands.hpp"

namespace lib::gateway_bodies {

namespace {

// JsonText sends the text unchanged; a plain string would be encoded a second time, as a quoted
// JSON string.
Reply as_reply(std::expected<std::string, nlohmann::json>&& result)
{
    if (!result)
        return std::unexpected(std::move(result).error());
    return JsonText {std::move(*result)};
}

}

asio::awaitable<Reply> gw_request(std::shared_ptr<gateway::GatewayManager> manager, std::string host_id,
    std::string method, nlohmann::json params, std::optional<std::string> page)
{
    // The shared_ptr parameter sits in this coroutine's frame, so the reference stays valid across
    // suspension.
    auto result = co_await gateway::gw_request(*manager, std::move(host_id), std::move(method), std::move(params),
        std::move(page));
    co_return as_reply(std::move(result));
}

asio::awaitable<std::expected<void, std::string>> gw_events_register(shell::AppHandle app, std::shared_ptr<events::GwEvents> events,
    std::shared_ptr<gateway::GatewayManager> gateways, std::shared_ptr<terminal::TerminalManager> terminals,
    shell::Channel channel, std::string page)
{
    // A reloaded page does not inherit the terminals of the page before it.
    terminals->close_other_pages(page);
    co_await events::gw_events_register(*events, *gateways, app, std::move(channel), std::move(page));
    co_return std::expected<void, std::string> {};
}

}
