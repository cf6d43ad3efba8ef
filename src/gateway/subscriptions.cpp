#include "gateway/subscriptions.hpp"

#include <vector>

namespace gateway {

void update_subscription_cursor(SubscriptionStore&, RetrySchedules&, std::string_view, nlohmann::json const&)
{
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
