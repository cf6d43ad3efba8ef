#include "lib/commands_builtin.hpp"

namespace lib::builtin {

void to_json(nlohmann::json& out, HostRecord const& record)
{
    out = {{"id", record.id}, {"alias", record.alias}, {"label", record.label}, {"kind", "local"}};
}

std::vector<HostRecord> host_list()
{
    return {{.id = "local", .alias = "local", .label = "This machine"}};
}

nlohmann::json last_gateway_update_failure(std::shared_ptr<update_report::LastUpdateFailure> last)
{
    return last->get();
}

asio::awaitable<std::expected<void, std::string>> macos_notification_permission()
{
    co_return std::unexpected(std::string(NOTIFICATIONS_ELSEWHERE));
}

asio::awaitable<std::expected<void, std::string>> macos_request_notification_permission()
{
    co_return std::unexpected(std::string(NOTIFICATIONS_ELSEWHERE));
}

asio::awaitable<std::expected<void, std::string>> macos_send_notification(NotificationOptions)
{
    co_return std::unexpected(std::string(NOTIFICATIONS_ELSEWHERE));
}

}
