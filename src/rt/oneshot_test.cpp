/*
 * Checks that a one-shot value arrives once, and that a dropped sender, a gone receiver, a time
 * limit and a lost race are each told apart from it. Tests that receive twice use a second
 * io_context, since the first has already run. Threads stand in for senders that act while the
 * receive is parked.
 */
#include "rt/oneshot.hpp"

#include "rt/testing/run.hpp"
#include "rt/timeout.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using rt::OneshotError;
using rt::testing::run;
using Result = std::expected<int, OneshotError>;

TEST(Oneshot, DeliversOnceOrReportsTheMissingValue)
{
    enum class Sender { sends_first, sends_from_thread, drops, drops_from_thread };
    struct Row {
        char const* name;
        Sender sender;
        Result received;
    };
    std::vector<Row> const rows = {
        { "sent before the wait", Sender::sends_first, 42 },
        { "sent from another thread during the wait", Sender::sends_from_thread, 42 },
        { "sender dropped", Sender::drops, std::unexpected(OneshotError::dropped) },
        { "sender dropped on another thread during the wait", Sender::drops_from_thread,
            std::unexpected(OneshotError::dropped) },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto [tx, rx] = rt::oneshot<int>();
        // Held in an optional so that a row can destroy the sender at a chosen moment; its
        // destructor is what reports dropped.
        std::optional<rt::OneshotSender<int>> sender(std::move(tx));
        std::thread other;
        if (row.sender == Sender::sends_first) {
            EXPECT_TRUE(sender->send(42));
        }
        if (row.sender == Sender::drops)
            sender.reset();
        if (row.sender == Sender::sends_from_thread || row.sender == Sender::drops_from_thread) {
            other = std::thread([&] {
                // Gives the receive time to park, so that it is woken by the sender instead of
                // finding the outcome at its first look.
                std::this_thread::sleep_for(20ms);
                if (row.sender == Sender::sends_from_thread) {
                    EXPECT_TRUE(sender->send(42));
                } else {
                    sender.reset();
                }
            });
        }
        asio::io_context io;
        EXPECT_EQ(run(io, [&] { return rx.receive(); }), row.received);
        if (other.joinable())
            other.join();
        // The value is taken: a second receive has nothing more to give.
        asio::io_context again;
        // Taking 42 empties the slot while the sender stays marked as done, which reads as
        // dropped. Rows without a value get the same answer again.
        EXPECT_EQ(run(again, [&] { return rx.receive(); }), Result(std::unexpected(OneshotError::dropped)));
    }
}

TEST(Oneshot, SendingTwiceOrToAGoneReceiverFails)
{
    auto [tx, rx] = rt::oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    EXPECT_TRUE(tx.send(1));
    EXPECT_FALSE(tx.send(2));

    auto [tx2, rx2] = rt::oneshot<int>();
    {
        // Moving into a local that ends here marks the receiver as gone; rx2 keeps an empty
        // pointer, so its own destructor does nothing more.
        auto gone = std::move(rx2);
    }
    EXPECT_TRUE(tx2.is_closed());
    EXPECT_FALSE(tx2.send(3));
}

TEST(Oneshot, ACancelledWaitCanBeStartedAgain)
{
    // A move-only type makes the test fail to compile if the value were copied anywhere on its
    // way.
    auto [tx, rx] = rt::oneshot<std::unique_ptr<int>>();
    asio::io_context io;
    auto first = run(io, [&] { return rt::with_timeout(rx.receive(), 10ms); });
    EXPECT_FALSE(first.has_value());
    // The cancelled wait left nothing behind that would swallow the value.
    EXPECT_TRUE(tx.send(std::make_unique<int>(9)));
    asio::io_context io2;
    auto second = run(io2, [&] { return rx.receive(); });
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(**second, 9);
}

TEST(Oneshot, AWaitKeepsItsContextRunningUntilTheValueComes)
{
    auto [tx, rx] = rt::oneshot<int>();
    asio::io_context io;
    std::optional<Result> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await rx.receive(); }, asio::detached);
    std::thread sender([&] {
        // The delay lets io.run() begin with nothing to do but the parked wait.
        std::this_thread::sleep_for(50ms);
        tx.send(5);
    });
    // run() would return at once if the parked wait did not count as work.
    io.run();
    sender.join();
    EXPECT_EQ(got, Result(5));
}

TEST(Oneshot, AReceiveThatLosesARaceLeavesTheValue)
{
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = rt::oneshot<int>();
    asio::io_context io;
    // The send stores 6 and wakes the receive, which checks for cancellation before it looks at
    // the value again. It therefore ends as cancelled and leaves the 6 for the second receive.
    auto raced = run(io, [&] { return rx.receive() || rt::testing::wake_and_win([&] { tx.send(6); }); });
    EXPECT_EQ(raced.index(), 1u);
    asio::io_context io2;
    EXPECT_EQ(run(io2, [&] { return rx.receive(); }), Result(6));
}

}
