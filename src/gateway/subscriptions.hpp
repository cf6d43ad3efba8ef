// The page's session subscriptions as a host keeps them: what each "session.attach" asked for and
// the last sequence number seen, in a store that belongs to the host's actor and outlives its
// connections, and the attach retries a connection schedules after a passing detach.
//
// Following the daemon's session notifications (cursors, retries) and attaching the stored
// subscriptions again on a new connection are the two steps still to come; the store is already
// recorded and forgotten by the request path.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

struct AttachInfo {
    std::optional<std::uint64_t> cursor; // the last sequence number seen, if any
    std::optional<std::string> page;     // the page load that attached; none for a native caller
    nlohmann::json params;               // the attach's params as the page sent them
};

using SubscriptionStore = std::map<std::string, AttachInfo, std::less<>>;

struct RetrySchedule {
    std::uint64_t delay_ms = 500;
    std::chrono::steady_clock::time_point due;
};

using RetrySchedules = std::map<std::string, RetrySchedule, std::less<>>;

// Moves cursors and retry schedules for one notification. Nothing is followed yet.
void update_subscription_cursor(SubscriptionStore& store, RetrySchedules& retries, std::string_view method,
    nlohmann::json const& params);

// Forgets, in `store`, the subscriptions of page loads other than `page` (those without a page
// stay), and returns their ids.
std::vector<std::string> release_other_pages(SubscriptionStore& store, std::string_view page);

}
