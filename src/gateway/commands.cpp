#include "gateway/commands.hpp"

#include "gateway/detail/json_text.hpp"

namespace gateway {

asio::awaitable<std::expected<std::string, nlohmann::json>> gw_request(GatewayManager& manager, std::string host_id,
    std::string method, nlohmann::json params, std::optional<std::string> page)
{
    auto reply = co_await manager.request_from_page(std::move(host_id), std::move(method), std::move(params), std::move(page));
    if (!reply)
        co_return std::unexpected(reply.error().to_json());
    co_return detail::compact_json(*reply);
}

}
