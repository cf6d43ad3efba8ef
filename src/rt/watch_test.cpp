/*
 * Checks how receivers of a watch learn of sends and of the sender's end. Each receiver compares
 * the shared version with the one it last saw, so the tests send before or during a wait, from the
 * same or another thread, and then look at the outcome of changed() and at what counts as seen.
 */
#include "rt/watch.hpp"

#include "rt/testing/run.hpp"
#include "rt/timeout.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using rt::WatchError;
using rt::testing::run;
using Changed = std::expected<void, WatchError>;

TEST(Watch, ChangedFinishesForAnUnseenValueOnly)
{
    auto [tx, rx] = rt::watch<std::string>("first");
    asio::io_context io;
    // Nothing new yet: the wait runs out.
    EXPECT_FALSE(run(io, [&] { return rt::with_timeout(rx.changed(), 10ms); }).has_value());

    // The version goes from 0 to 2 while rx has still seen 0, so the next changed() returns at its
    // first check and marks 2 as seen.
    tx.send("second");
    tx.send("third");
    EXPECT_TRUE(rx.has_changed());
    asio::io_context io2;
    auto changed = run(io2, [&] { return rx.changed(); });
    EXPECT_TRUE(changed.has_value());
    // Two sends count as one change, and the latest value is the one to read.
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.value(), "third");
    EXPECT_EQ(rx.version(), 2u);
    asio::io_context io3;
    EXPECT_FALSE(run(io3, [&] { return rt::with_timeout(rx.changed(), 10ms); }).has_value());
}

TEST(Watch, EveryReceiverIsWokenFromAnotherThread)
{
    auto [tx, rx] = rt::watch<int>(0);
    auto rx2 = tx.subscribe();
    // A copy shares the value but keeps its own seen version, so one receiver marking the change
    // does not hide it from the others.
    auto rx3 = rx;
    asio::io_context io;
    int woken = 0;
    for (auto* receiver : { &rx, &rx2, &rx3 }) {
        asio::co_spawn(asio::make_strand(io), [&, receiver]() -> asio::awaitable<void> {
            if (co_await receiver->changed())
                ++woken;
        }, asio::detached);
    }
    // The delay lets the receivers start waiting. A send that came earlier would still be found,
    // as version 1 differs from the 0 they have seen.
    std::thread sender([&] {
        std::this_thread::sleep_for(30ms);
        tx.send(1);
    });
    io.run_for(10s);
    sender.join();
    EXPECT_EQ(woken, 3);
    EXPECT_EQ(rx2.value_and_mark_seen(), 1);
}

TEST(Watch, ASenderThatGoesClosesTheWatchAfterTheLastValue)
{
    using Result = Changed;
    struct Row {
        char const* name;
        bool unseen_value; // a value was sent before the sender went
        std::vector<Result> waits;
    };
    std::vector<Row> const rows = {
        { "nothing unseen", false, { std::unexpected(WatchError::closed) } },
        { "one value unseen", true, { Result(), std::unexpected(WatchError::closed) } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto [tx, rx] = rt::watch<int>(0);
        if (row.unseen_value)
            tx.send(1);
        {
            // The moved-to sender closes the watch at the end of this block; tx is left without
            // state, so its own destructor does nothing.
            auto gone = std::move(tx);
        }
        // With one value unseen, the first wait finds version 1 against 0 and succeeds although
        // the watch is closed; the second finds 1 against 1 and reports closed.
        for (auto const& expected : row.waits) {
            asio::io_context io;
            EXPECT_EQ(run(io, [&] { return rx.changed(); }), expected);
        }
        EXPECT_EQ(rx.value(), row.unseen_value ? 1 : 0);
    }
}

TEST(Watch, AWaitingReceiverLearnsOfTheSenderGoing)
{
    auto [tx, rx] = rt::watch<int>(0);
    asio::io_context io;
    std::optional<Changed> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await rx.changed(); }, asio::detached);
    std::thread closer([&, sender = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        auto gone = std::move(sender);
    });
    io.run_for(10s);
    closer.join();
    // If the wait never finished, `got` would be empty and the comparison would fail.
    EXPECT_EQ(got, Changed(std::unexpected(WatchError::closed)));
}

TEST(Watch, AWaitThatLosesARaceMarksNothingSeen)
{
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = rt::watch<int>(0);
    asio::io_context io;
    auto raced = run(io, [&] { return rx.changed() || rt::testing::wake_and_win([&] { tx.send(1); }); });
    EXPECT_EQ(raced.index(), 1u);
    // The losing wait returns cancelled before it can mark version 1, so the value remains unseen.
    EXPECT_TRUE(rx.has_changed());
}

}
