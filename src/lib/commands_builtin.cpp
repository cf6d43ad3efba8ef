/*
 * Answers from one stored value or with a fixed refusal, without suspending anywhere.
 */
#include "lib/commands_builtin.hpp"

namespace lib::builtin {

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

// The parameter is unnamed because nothing reads it; it still makes the adapter check the options,
// so malformed ones get an argument error.
asio::awaitable<std::expected<void, std::string>> macos_send_notification(NotificationOptions)
{
    co_return std::unexpected(std::string(NOTIFICATIONS_ELSEWHERE));
}

}
