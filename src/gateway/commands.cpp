#include "gateway/commands.hpp"

#include "events/gw_events.hpp"
#include "gateway/detail/json_text.hpp"
#include "platform/unix/unix.hpp"

namespace gateway {

asio::awaitable<std::expected<std::string, nlohmann::json>> gw_request(GatewayManager& manager, std::string host_id,
    std::string method, nlohmann::json params, std::optional<std::string> page)
{
    auto reply = co_await manager.request_from_page(std::move(host_id), std::move(method), std::move(params), std::move(page));
    if (!reply)
        co_return std::unexpected(reply.error().to_json());
    co_return detail::compact_json(*reply);
}

asio::awaitable<std::expected<std::string, nlohmann::json>> host_connect(GatewayManager& manager, std::string host_id,
    std::shared_ptr<EventSink> sink)
{
    if (host_id != "local") {
        co_return std::unexpected(nlohmann::json {
            { "message", "unknown host `" + host_id + "` \u2014 only this machine connects here; other machines connect by pairing string" },
            { "needs_interactive", false },
        });
    }
    co_await manager.connect("local", ConnectTarget::local(), std::move(sink));
    // Registering the local gateway's relay endpoint and linking it to the account need a signed-in
    // account, which this build does not have yet; signed out, both do nothing.
    co_return detail::compact_json(nlohmann::json(platform::unix::local_endpoint()));
}

asio::awaitable<std::expected<std::string, nlohmann::json>> host_connect(shell::AppHandle const& app,
    GatewayManager& manager, std::string host_id)
{
    co_return co_await host_connect(manager, std::move(host_id), std::make_shared<events::ShellEventSink>(app));
}

}
