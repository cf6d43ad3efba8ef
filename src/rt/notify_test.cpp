/*
 * Checks which waits an rt::Notify lets finish, which run into their time limit, and what is left
 * for the next wait. Several tests probe with wait_finishes, which makes a real wait and so uses
 * up a kept signal when it finds one; the order of the probes therefore matters. The last test
 * also parks coroutines on a queue, a one-shot reply and a watch value, and checks that the end of
 * their context destroys the frames.
 */
#include "rt/notify.hpp"

#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/watch.hpp"

#include "rt/testing/run.hpp"
#include "rt/timeout.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <functional>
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
    // The outer value is missing when the limit ran out; the inner one is false when the wait was
    // cancelled or the Notify went away. Both have to hold for a finished wait.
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
    // With three signals, notify_one sets the same flag three times. The first wait clears it and
    // finishes, the second finds nothing and times out, hence true, false.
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
                auto waited = co_await rt::with_timeout(notify.wait(), 2s);
                // A time limit that ran out and a wait that returned false both count as
                // timed_out, so the two counters add up to 3 once the coroutines end.
                ++(waited && *waited ? woken : timed_out);
            }, asio::detached);
        }
        // Every wait is parked once the context has nothing left to run but their timers.
        io.poll();
        // The signal comes from a second thread, so the wake has to cross over to the context that
        // this thread runs.
        std::thread notifier([&] {
            if (row.all)
                notify.notify_waiters();
            else
                notify.notify_one();
        });
        // Returns as soon as no work is left. Waits that got no signal end through their own 2s
        // limit, well inside the 10s.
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
    // If the timed-out wait were still listed as waiting, this signal would go to it and the probe
    // below would time out.
    notify.notify_one();
    EXPECT_TRUE(wait_finishes(notify));
}

TEST(Notify, WaitsFinishFalseWhenTheNotifyGoes)
{
    auto notify = std::make_unique<rt::Notify>();
    asio::io_context io;
    std::optional<bool> got;
    // The waiting coroutine holds its own pointer to the shared state, so it can still finish
    // after the Notify is destroyed.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await notify->wait(); }, asio::detached);
    io.run_for(10ms);
    notify.reset();
    // Clears the stopped state, which would make the next run_for return at once had the first one
    // run out of work.
    io.restart();
    io.run_for(10s);
    // An empty optional does not equal false, so this also proves that the coroutine resumed.
    EXPECT_EQ(got, false);
}

TEST(Notify, AWaitThatLosesARacePassesTheSignalOn)
{
    using namespace asio::experimental::awaitable_operators;
    rt::Notify notify;
    asio::io_context io;
    auto raced = run(io, [&] { return notify.wait() || rt::testing::wake_and_win([&] { notify.notify_one(); }); });
    EXPECT_EQ(raced.index(), 1u);
    // The wait was woken by notify_one but found itself cancelled, so it signalled again; with no
    // other wait around, the signal was kept for this probe.
    EXPECT_TRUE(wait_finishes(notify));
}

}

namespace {

// Sets its flag when the coroutine frame that holds it is destroyed.
struct FrameGone {
    std::shared_ptr<bool> gone;
    ~FrameGone()
    {
        if (gone)
            *gone = true;
    }
};

}

// A coroutine parked on a wait primitive that its own frame keeps alive is held only by that
// primitive: the context it runs on must let go of it when it shuts down, or both leak.
TEST(ParkedWaits, AWaitOnStateItsOwnCoroutineHoldsIsLetGoOfWhenItsContextEnds)
{
    struct Row {
        char const* name;
        std::function<asio::awaitable<void>(std::shared_ptr<bool>)> park;
    };
    std::vector<Row> const rows = {
        { "a notify", [](std::shared_ptr<bool> gone) -> asio::awaitable<void> {
             // Declared first and so destroyed last: the flag is set after the notify below has
             // been let go.
             FrameGone guard { std::move(gone) };
             auto notify = std::make_shared<rt::Notify>();
             co_await notify->wait();
         } },
        { "a queue's receiver", [](std::shared_ptr<bool> gone) -> asio::awaitable<void> {
             FrameGone guard { std::move(gone) };
             auto [sender, receiver] = rt::bounded_queue<int>(1);
             (void)co_await receiver.receive();
         } },
        { "a queue's waiting sender", [](std::shared_ptr<bool> gone) -> asio::awaitable<void> {
             FrameGone guard { std::move(gone) };
             // One slot, filled by the first value, so that the second send has to wait.
             auto [sender, receiver] = rt::bounded_queue<int>(1);
             (void)sender.try_send(1);
             (void)co_await sender.send(2);
         } },
        { "a one-shot reply", [](std::shared_ptr<bool> gone) -> asio::awaitable<void> {
             FrameGone guard { std::move(gone) };
             // The reply stays in the frame on purpose: dropping it would finish the receive with
             // dropped instead of leaving it parked.
             auto [reply, answer] = rt::oneshot<int>();
             (void)co_await answer.receive();
         } },
        { "a watch value", [](std::shared_ptr<bool> gone) -> asio::awaitable<void> {
             FrameGone guard { std::move(gone) };
             auto [sender, receiver] = rt::watch(0);
             (void)co_await receiver.changed();
         } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto gone = std::make_shared<bool>(false);
        {
            asio::io_context io;
            asio::co_spawn(io, row.park(gone), asio::detached);
            // Runs what is ready: the coroutine parks, and nothing ever wakes it.
            io.poll();
            // Shows that the coroutine really parked; had it run to its end, the check after the
            // scope would prove nothing.
            EXPECT_FALSE(*gone);
        }
        EXPECT_TRUE(*gone);
    }
}
