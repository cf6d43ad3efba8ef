#include "rt/notify.hpp"

#include "rt/testing/run.hpp"
#include "rt/timeout.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using rt::testing::run;

// Whether one wait on `notify` finishes before a short limit.
bool wait_finishes(rt::Notify& notify)
{
    asio::io_context io;
    auto waited = run(io, [&] { return rt::with_timeout(notify.wait(), 20ms); });
    return waited.has_value() && *waited;
}

TEST(Notify, KeepsOneSignalGivenWhileNobodyWaits)
{
    struct Row {
        char const* name;
        int notify_one;
        int notify_waiters;
        std::vector<bool> waits; // which of the following waits finish
    };
    std::vector<Row> const rows = {
        { "nothing given", 0, 0, { false } },
        { "one signal", 1, 0, { true, false } },
        { "several signals count as one", 3, 0, { true, false } },
        { "notify_waiters keeps nothing", 0, 2, { false } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        rt::Notify notify;
        for (int i = 0; i < row.notify_one; ++i)
            notify.notify_one();
        for (int i = 0; i < row.notify_waiters; ++i)
            notify.notify_waiters();
        for (bool expected : row.waits)
            EXPECT_EQ(wait_finishes(notify), expected);
    }
}

TEST(Notify, WakesOneOrEveryWaitingWait)
{
    struct Row {
        char const* name;
        bool all;
        int woken;
    };
    std::vector<Row> const rows = {
        { "notify_one", false, 1 },
        { "notify_waiters", true, 3 },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        rt::Notify notify;
        asio::io_context io;
        int woken = 0;
        int timed_out = 0;
        for (int i = 0; i < 3; ++i) {
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                auto waited = co_await rt::with_timeout(notify.wait(), 300ms);
                ++(waited && *waited ? woken : timed_out);
            }, asio::detached);
        }
        std::thread notifier([&] {
            std::this_thread::sleep_for(30ms);
            if (row.all)
                notify.notify_waiters();
            else
                notify.notify_one();
        });
        io.run_for(10s);
        notifier.join();
        EXPECT_EQ(woken, row.woken);
        EXPECT_EQ(timed_out, 3 - row.woken);
        // No signal was kept for later.
        EXPECT_FALSE(wait_finishes(notify));
    }
}

TEST(Notify, ACancelledWaitDoesNotSwallowTheNextSignal)
{
    rt::Notify notify;
    EXPECT_FALSE(wait_finishes(notify));
    notify.notify_one();
    EXPECT_TRUE(wait_finishes(notify));
}

TEST(Notify, WaitsFinishFalseWhenTheNotifyGoes)
{
    auto notify = std::make_unique<rt::Notify>();
    asio::io_context io;
    std::optional<bool> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await notify->wait(); }, asio::detached);
    io.run_for(10ms);
    notify.reset();
    io.restart();
    io.run_for(10s);
    EXPECT_EQ(got, false);
}

TEST(Notify, AWaitThatLosesARacePassesTheSignalOn)
{
    using namespace asio::experimental::awaitable_operators;
    rt::Notify notify;
    asio::io_context io;
    auto raced = run(io, [&] { return notify.wait() || rt::testing::wake_and_win([&] { notify.notify_one(); }); });
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_TRUE(wait_finishes(notify));
}

}
