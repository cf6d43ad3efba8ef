/*
 * Checks how daemon notifications change the stored subscriptions and their attach retries, and
 * which subscriptions a page change drops. The first test is a table: each row builds a fresh
 * store and retry map, sends one notification through update_subscription_cursor and compares
 * subscription "s" with the expected state, while a second subscription, "other", must come
 * through unchanged. The second test calls release_other_pages on a store that mixes two pages and
 * a caller without one. No connection or daemon is involved, and time enters the table only as a
 * fixed instant passed in.
 */
#include "gateway/subscriptions.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using gateway::AttachInfo;
using gateway::RetrySchedule;
using gateway::RetrySchedules;
using gateway::SubscriptionStore;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// What a test row expects of subscription "s" afterwards.
struct After {
    // When this is false, the cursor below is not compared, as there is no entry to read it from.
    bool stored = true;
    std::optional<std::uint64_t> cursor;
    bool retrying = false;
};

TEST(Subscriptions, NotificationsMoveCursorsForwardAndPlanRetries)
{
    // One instant serves the whole table and is passed to the call, so that a new retry's due time
    // can be compared exactly.
    auto const now = Clock::now();
    // Both values differ from those of a fresh plan (500 ms, due at now + 500 ms), so a schedule
    // that was wrongly replaced shows up in either field.
    auto const planned = RetrySchedule { 2000, now + 1234ms };
    struct Row {
        char const* name;
        std::optional<std::uint64_t> cursor; // of the stored "s"; `stored` false leaves it out
        bool stored;
        bool retrying; // "s" has the schedule `planned` before
        std::string method;
        json params;
        After after;
    };
    auto s = [](json more) {
        json params = { { "subscription_id", "s" } };
        // s({}) passes a null value, not an empty object, and update() throws on anything but an
        // object.
        if (more.is_object())
            params.update(more);
        return params;
    };
    // Where a row carries two numbers, only the one its method names may count: the replay with
    // high_water_seq 25 and seq 99 moves the cursor from 10 to 25. Small literals such as 41 are
    // stored as signed integers and UINT64_MAX as an unsigned one, so both branches of the number
    // conversion are used. 4.0 is held as a floating-point number and is refused although it is
    // whole. Rows without a usable number still end the retry, because the method alone decides
    // that.
    std::vector<Row> const rows {
        { "an event sets a first cursor", std::nullopt, true, false, "event", s({ { "seq", 41 } }), { true, 41, false } },
        { "a later event moves it on", 41, true, false, "event", s({ { "seq", 42 } }), { true, 42, false } },
        // A late or repeated notification never moves the cursor back, so that the next
        // re-attach does not ask for events the page has already had.
        { "an earlier event leaves it", 41, true, false, "event", s({ { "seq", 40 } }), { true, 41, false } },
        { "the same event again leaves it", 41, true, false, "event", s({ { "seq", 41 } }), { true, 41, false } },
        { "a replay's high water mark", 10, true, false, "replay", s({ { "high_water_seq", 25 }, { "seq", 99 } }), { true, 25, false } },
        { "a replay behind the cursor", 30, true, false, "replay", s({ { "high_water_seq", 25 } }), { true, 30, false } },
        { "a snapshot at zero", std::nullopt, true, false, "snapshot", s({ { "event_seq", 0 } }), { true, 0, false } },
        { "a snapshot ahead", 3, true, false, "snapshot", s({ { "event_seq", 9 }, { "seq", 1 } }), { true, 9, false } },
        { "an event with the replay's key", 3, true, false, "event", s({ { "high_water_seq", 9 } }), { true, 3, false } },
        { "an event for a retrying subscription ends the retry", 3, true, true, "event", s({ { "seq", 4 } }), { true, 4, false } },
        { "a replay ends the retry even without a number", 3, true, true, "replay", s({}), { true, 3, false } },
        { "a snapshot with a bad number still ends the retry", 3, true, true, "snapshot", s({ { "event_seq", "9" } }),
            { true, 3, false } },
        { "a negative number", 3, true, false, "event", s({ { "seq", -1 } }), { true, 3, false } },
        { "a fraction", 3, true, false, "event", s({ { "seq", 4.5 } }), { true, 3, false } },
        { "a whole number written with a fraction", 3, true, false, "event", s({ { "seq", 4.0 } }), { true, 3, false } },
        { "a number as text", 3, true, false, "event", s({ { "seq", "4" } }), { true, 3, false } },
        { "no number", 3, true, false, "event", s({}), { true, 3, false } },
        { "the largest number", 3, true, false, "event", s({ { "seq", UINT64_MAX } }), { true, UINT64_MAX, false } },
        { "an event for what is not stored", std::nullopt, false, false, "event", s({ { "seq", 5 } }), { false, std::nullopt, false } },
        { "a subscription id that is not text", 3, true, true, "event", json { { "subscription_id", 1 }, { "seq", 5 } },
            { true, 3, true } },
        { "params that are not an object", 3, true, true, "event", json::array({ "s", 5 }), { true, 3, true } },
        { "a session gone for good", 3, true, true, "detached", s({ { "reason", "session_gone" } }), { false, std::nullopt, false } },
        { "a passing detach plans a retry", 3, true, false, "detached", s({ { "reason", "gateway_restart" } }), { true, 3, true } },
        { "a detach without a reason is passing", 3, true, false, "detached", s({}), { true, 3, true } },
        { "a reason that is not text is passing", 3, true, false, "detached", s({ { "reason", 7 } }), { true, 3, true } },
        { "a reason that only looks like it", 3, true, false, "detached", s({ { "reason", "Session_Gone" } }), { true, 3, true } },
        { "a detach of what is not stored plans nothing", std::nullopt, false, false, "detached", s({}),
            { false, std::nullopt, false } },
        { "any other method", 3, true, true, "turn", s({ { "seq", 9 } }), { true, 3, true } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        SubscriptionStore store;
        // A bystander with its own cursor and retry, there to catch a change that reaches beyond
        // the named subscription.
        store.emplace("other", AttachInfo { 7, "page-a", json { { "subscription_id", "other" } } });
        if (row.stored)
            store.emplace("s", AttachInfo { row.cursor, "page-a", json { { "subscription_id", "s" }, { "session_id", "x" } } });
        RetrySchedules retries;
        retries.emplace("other", planned);
        if (row.retrying)
            retries.emplace("s", planned);

        gateway::update_subscription_cursor(store, retries, row.method, row.params, now);

        // at() below throws for a missing key, so a wrong answer here ends the test, and with it
        // the remaining rows.
        ASSERT_EQ(store.contains("s"), row.after.stored);
        if (row.after.stored) {
            EXPECT_EQ(store.at("s").cursor, row.after.cursor);
            // The attach params must survive as they were stored; a notification may move the
            // cursor but not rewrite them.
            EXPECT_EQ(store.at("s").params, (json { { "subscription_id", "s" }, { "session_id", "x" } }));
        }
        // Checked for every row, including those where "s" is not stored, so a retry left behind
        // or planned for an unknown id fails.
        ASSERT_EQ(retries.contains("s"), row.after.retrying);
        if (row.after.retrying) {
            // A new plan starts at 500 ms; one that exists stays as it was.
            auto const expected = row.retrying ? planned : RetrySchedule { 500, now + 500ms };
            EXPECT_EQ(retries.at("s").delay_ms, expected.delay_ms);
            EXPECT_EQ(retries.at("s").due, expected.due);
        }
        // Nothing else is touched.
        EXPECT_EQ(store.at("other").cursor, 7u);
        EXPECT_EQ(retries.at("other").due, planned.due);
    }
}

// Covers the three cases of the page check: the same page, another page, and no page at all.
TEST(Subscriptions, APageChangeReleasesOnlyOtherPagesSubscriptions)
{
    SubscriptionStore store;
    store.emplace("mine", AttachInfo { 1, "page-b", json::object() });
    store.emplace("old", AttachInfo { 2, "page-a", json::object() });
    // An entry without a page belongs to no page load, so no page change may release it.
    store.emplace("native", AttachInfo { 3, std::nullopt, json::object() });
    // Only "old" has a page that differs from "page-b", so it alone is returned; the checks after
    // this confirm that the store itself lost that entry and kept the other two.
    EXPECT_EQ(gateway::release_other_pages(store, "page-b"), std::vector<std::string> { "old" });
    EXPECT_TRUE(store.contains("mine"));
    EXPECT_TRUE(store.contains("native"));
    EXPECT_FALSE(store.contains("old"));
}

}
