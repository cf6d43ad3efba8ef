#include "gateway/subscriptions.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace gateway {

namespace {

// The member of a notification that carries its sequence number.
std::optional<std::string_view> sequence_key(std::string_view method)
{
    if (method == "event")
        return "seq";
    if (method == "replay")
        return "high_water_seq";
    if (method == "snapshot")
        return "event_seq";
    return std::nullopt;
}

std::optional<std::uint64_t> sequence_number(nlohmann::json const& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

}

void update_subscription_cursor(SubscriptionStore& store, RetrySchedules& retries, std::string_view method,
    nlohmann::json const& params, std::chrono::steady_clock::time_point now)
{
    // 1. Only notifications that name a subscription.
    if (!params.is_object())
        return;
    auto const id_member = params.find("subscription_id");
    if (id_member == params.end() || !id_member->is_string())
        return;
    auto const& id = id_member->get_ref<std::string const&>();

    // 2. A sequence number moves the cursor forward; the gateway serves the subscription again.
    if (auto const key = sequence_key(method)) {
        auto const stored = store.find(id);
        auto const number = params.find(*key);
        if (stored != store.end() && number != params.end()) {
            // The larger number wins: a replay that overlaps what was already seen, or an event
            // that arrives late, must not make the next re-attach ask for those events again.
            if (auto const seq = sequence_number(*number); seq && (!stored->second.cursor || *seq > *stored->second.cursor))
                stored->second.cursor = seq;
        }
        retries.erase(id);
        return;
    }
    if (method != "detached")
        return;

    // 3. The session is gone for good.
    auto const reason = params.find("reason");
    if (reason != params.end() && reason->is_string() && reason->get_ref<std::string const&>() == "session_gone") {
        store.erase(id);
        retries.erase(id);
        return;
    }
    // 4. A passing detach: attach again soon, unless a retry is already planned.
    if (store.contains(id) && !retries.contains(id))
        retries.emplace(id, RetrySchedule { RETRY_DELAY_INITIAL_MS, now + std::chrono::milliseconds(RETRY_DELAY_INITIAL_MS) });
}

std::vector<std::string> release_other_pages(SubscriptionStore& store, std::string_view page)
{
    std::vector<std::string> released;
    for (auto it = store.begin(); it != store.end();) {
        if (it->second.page && *it->second.page != page) {
            released.push_back(it->first);
            it = store.erase(it);
        } else {
            ++it;
        }
    }
    return released;
}

}
