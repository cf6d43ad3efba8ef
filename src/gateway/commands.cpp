/*
 * Forwards a page's request to the manager and turns a failure into its JSON form, while a
 * successful reply's text passes through without being parsed.
 */
#include "gateway/commands.hpp"

namespace gateway {

asio::awaitable<std::expected<std::string, nlohmann::json>> gw_request(GatewayManager& manager, std::string host_id,
    std::string method, nlohmann::json params, std::optional<std::string> page)
{
    auto reply = co_await manager.request_text_from_page(std::move(host_id), std::move(method), std::move(params), std::move(page));
    if (!reply)
        co_return std::unexpected(reply.error().to_json());
    co_return std::move(*reply);
}

}
