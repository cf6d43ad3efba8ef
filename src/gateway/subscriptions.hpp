// The page's session subscriptions as a host keeps them: what each "session.attach" asked for and
// the last sequence number seen, in a store that belongs to the host's actor and outlives its
// connections, and the attach retries a connection schedules after a passing detach.
//
// The daemon's "event", "replay" and "snapshot" notifications move a subscription's cursor, which
// only ever grows, so that a re-attach after a reconnect asks for exactly what the page has not
// seen; "detached" forgets a subscription whose session is gone, or schedules an attach retry.
//
//   gateway::update_subscription_cursor(store, retries, "event", {{"subscription_id", "s"}, {"seq", 41}});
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

// The first delay of an attach retry, and the longest.
inline constexpr std::uint64_t RETRY_DELAY_INITIAL_MS = 500;
inline constexpr std::uint64_t RETRY_DELAY_MAX_MS = 8000;

// Follows one notification of the daemon: "event" ("seq"), "replay" ("high_water_seq") and
// "snapshot" ("event_seq") raise a stored subscription's cursor to that number when it is a
// non-negative integer above the cursor (a late or repeated notification never moves it back),
// and end the subscription's attach retries; "detached" forgets the subscription when its reason
// is "session_gone", and otherwise schedules a retry at `now` + 500 ms for a stored subscription
// that has none. Params that are not an object, or have no string "subscription_id", change
// nothing; so does any other method.
void update_subscription_cursor(SubscriptionStore& store, RetrySchedules& retries, std::string_view method,
    nlohmann::json const& params, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Forgets, in `store`, the subscriptions of page loads other than `page` (those without a page
// stay), and returns their ids.
std::vector<std::string> release_other_pages(SubscriptionStore& store, std::string_view page);

}
