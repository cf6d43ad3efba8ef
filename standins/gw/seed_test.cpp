/*
 * Checks seeding from end to end by writing chats into a temporary directory, starting a daemon on
 * it and reading them back through a client. Each table row gives a plan and the event, item and
 * project counts it must lead to; the counts are compared with the seeder's own result first and
 * then with the daemon's replies. A second test covers a plan that must be refused.
 */
#include "seed.hpp"

#include <set>

#include <gtest/gtest.h>

#include "testing/gw_harness.hpp"

namespace gw {
namespace {

using testing::Client;
using testing::Daemon;
using testing::json;
using testing::TempDir;

struct SeedRow {
    char const* name;
    SeedPlan plan;
    std::uint64_t long_events;
    std::uint64_t long_items;
    std::size_t projects;
};

// Seeded chats are what the daemon itself lists and serves: every chat, newest first, the long
// one's items and events to the last, with no turn left open for the daemon to close.
TEST(Seed, TheDaemonServesTheSeededChats)
{
    // At 31 events and 3 items a turn, 62 makes two turns. 100 makes three turns, or 93 events,
    // and 7 more deltas that add no items. 5 is raised to one full turn.
    SeedRow const rows[] = {
        { "whole turns", { .chats = 3, .chats_per_project = 2, .long_chat_events = 62 }, 62, 6, 2 },
        { "the last answer takes the rest", { .chats = 1, .chats_per_project = 5, .long_chat_events = 100 }, 100, 9, 1 },
        { "fewer events than one turn", { .chats = 2, .chats_per_project = 5, .long_chat_events = 5 }, 31, 3, 1 },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared before the daemon and the client, so it is destroyed after them.
        TempDir root;
        auto plan = row.plan;
        plan.projects_root = root.path() / "work";
        auto seeded = seed_chats(root.path() / "data", plan);
        ASSERT_TRUE(seeded.has_value()) << seeded.error();
        EXPECT_EQ(seeded->long_chat.events, row.long_events);
        EXPECT_EQ(seeded->long_chat.items, row.long_items);

        Daemon daemon(root.path() / "data");
        ASSERT_TRUE(daemon.start()) << daemon.log();
        auto client = Client::connect(daemon.socket_path());
        ASSERT_NE(client, nullptr);

        auto list = client->call("session.list")["result"]["sessions"];
        // Has to stop the test on a mismatch, since the loop below uses list positions to index
        // seeded->chats.
        ASSERT_EQ(list.size(), plan.chats) << list.dump();
        std::set<std::string> projects;
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i]["id"], seeded->chats[i].id);
            EXPECT_EQ(list[i]["state"], "idle");
            projects.insert(list[i]["workspace_path"].get<std::string>());
        }
        EXPECT_EQ(projects.size(), row.projects);
        EXPECT_EQ(list[0]["title"], "Long chat");
        EXPECT_EQ(list[0]["last_seq"], row.long_events);

        // Asking for up to 1000 items before the total count should bring the whole chat in one
        // reply, hence a start of 0.
        auto items = client->call("session.items", { { "session_id", "seed-long" }, { "before", row.long_items }, { "max_items", 1000 } })["result"];
        ASSERT_EQ(items["items"].size(), row.long_items) << items.dump();
        EXPECT_EQ(items["start"], 0);
        EXPECT_EQ(items["items"][0]["payload"]["content"][0]["text"], seeded->long_chat.first_prompt);

        auto events = client->call("session.events", { { "session_id", "seed-long" }, { "max_bytes", 64 << 20 } })["result"];
        ASSERT_EQ(events["events"].size(), row.long_events);
        EXPECT_EQ(events["next_offset"], row.long_events);
        EXPECT_EQ(events["more"], false);
        EXPECT_EQ(daemon.log().find("skipping"), std::string::npos) << daemon.log();
    }
}

TEST(Seed, RefusesAPlanWithoutChats)
{
    TempDir root;
    // chats_per_project keeps its default of 5, so the zero chats alone must cause the refusal.
    auto seeded = seed_chats(root.path() / "data", { .projects_root = root.path(), .chats = 0 });
    ASSERT_FALSE(seeded.has_value());
    EXPECT_EQ(seeded.error(), "a seed needs at least one chat and one chat per project");
}

} // namespace
} // namespace gw
