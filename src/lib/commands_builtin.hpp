// Command bodies that need nothing beyond what exists now: the last update failure of this
// computer's gateway, and the three notification commands of another platform.
#pragma once

#include "lib/commands_types.hpp"
#include "update_report/update_report.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace lib::builtin {

// A copy of the stored report, or null. Main thread; no failure.
nlohmann::json last_gateway_update_failure(std::shared_ptr<update_report::LastUpdateFailure> last);

// On this system desktop notifications are posted through the notification plugin: these three
// always fail with the same sentence, after their arguments have been taken.
inline constexpr char const NOTIFICATIONS_ELSEWHERE[] =
    "notifications are posted through the notification plugin on this system";

asio::awaitable<std::expected<void, std::string>> macos_notification_permission();
asio::awaitable<std::expected<void, std::string>> macos_request_notification_permission();
asio::awaitable<std::expected<void, std::string>> macos_send_notification(NotificationOptions options);

}
