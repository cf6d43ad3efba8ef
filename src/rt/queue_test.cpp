/*
 * Checks a bounded queue through its two ends, a copyable sender and a receiver, mostly on an
 * io_context that the test drives by hand. A typical test fills the queue with try_send, parks a
 * coroutine in send or receive, then makes room, closes an end or cancels the wait, and looks at
 * what is left with try_receive. A short run_for lets the coroutine park. Before the context is
 * run again it needs a restart, because one that ran out of work stays stopped and would return at
 * once.
 */
#include "rt/queue.hpp"

#include "rt/testing/run.hpp"
#include "rt/timeout.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using rt::QueueError;
using rt::testing::run;
using Sent = std::expected<void, QueueError>;
using Received = std::expected<int, QueueError>;

TEST(Queue, TrySendFailsWhenFullAndKeepsTheValue)
{
    asio::io_context io;
    auto [tx, rx] = rt::bounded_queue<std::unique_ptr<int>>(2);
    auto one = std::make_unique<int>(1);
    auto two = std::make_unique<int>(2);
    auto three = std::make_unique<int>(3);
    EXPECT_TRUE(tx.try_send(std::move(one)).has_value());
    EXPECT_TRUE(tx.try_send(std::move(two)).has_value());
    EXPECT_EQ(tx.try_send(std::move(three)), std::unexpected(QueueError::full));
    // The refused value is still the caller's.
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(*three, 3);

    auto first = rx.try_receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(**first, 1);
    EXPECT_TRUE(tx.try_send(std::move(three)).has_value());
    // Both ways of receiving draw from one order: with 1 taken and 3 added, 2 comes out here and 3
    // after it.
    EXPECT_EQ(*run(io, [&] { return rx.receive(); }).value(), 2);
    EXPECT_EQ(*rx.try_receive().value(), 3);
    EXPECT_FALSE(rx.try_receive().has_value());
}

TEST(Queue, ASenderWaitsForRoom)
{
    asio::io_context io;
    auto [tx, rx] = rt::bounded_queue<int>(1);
    ASSERT_TRUE(tx.try_send(1).has_value());
    std::optional<Sent> sent;
    // The task owns its copy of the sender. The value 1 fills the only place, so this send has to
    // park.
    asio::co_spawn(io, [&, tx = tx]() mutable -> asio::awaitable<void> { sent = co_await tx.send(2); }, asio::detached);
    io.run_for(20ms);
    EXPECT_FALSE(sent.has_value());

    EXPECT_EQ(run(io, [&] { return rx.receive(); }), 1);
    io.restart();
    io.run_for(1s);
    // An empty optional differs from Sent(), so this also fails when the send never finished.
    EXPECT_EQ(sent, Sent());
    EXPECT_EQ(rx.try_receive(), 2);
}

TEST(Queue, ClosingWakesEverySide)
{
    enum class Closer { last_sender_goes, receiver_goes, receiver_closes };
    struct Row {
        char const* name;
        Closer closer;
        // One receive per entry: { 1, closed } means the first gives 1 and the second gives
        // closed. When the receiver closes, closed comes at once, although 1 was queued.
        std::vector<Received> received; // what the receiver then takes
        Sent waiting_send;              // the outcome of a sender waiting for room
    };
    std::vector<Row> const rows = {
        { "last sender goes: what is queued is still taken", Closer::last_sender_goes,
            { 1, std::unexpected(QueueError::closed) }, Sent() },
        { "receiver goes", Closer::receiver_goes, {}, std::unexpected(QueueError::closed) },
        { "receiver closes", Closer::receiver_closes, { std::unexpected(QueueError::closed) },
            std::unexpected(QueueError::closed) },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        asio::io_context io;
        auto [tx, rx_made] = rt::bounded_queue<int>(1);
        // An optional, so that a row can destroy the receiver halfway. That row expects no
        // received values, so the loop at the end never dereferences the empty optional.
        std::optional<rt::QueueReceiver<int>> rx(std::move(rx_made));
        std::optional<Sent> sent;
        if (row.closer == Closer::last_sender_goes) {
            ASSERT_TRUE(tx.try_send(1).has_value());
            {
                // The only sender moves in here and dies with the scope; the moved-from `tx` must
                // not count as a sender any more.
                auto gone = std::move(tx);
            }
            // No send waits in this case, so the outcome is filled in for the check shared by all
            // rows.
            sent = Sent();
        } else {
            ASSERT_TRUE(tx.try_send(1).has_value());
            asio::co_spawn(io, [&]() -> asio::awaitable<void> { sent = co_await tx.send(2); }, asio::detached);
            io.run_for(20ms);
            ASSERT_FALSE(sent.has_value());
            if (row.closer == Closer::receiver_goes)
                rx.reset();
            else
                rx->close();
            // A parked sender must be woken, not left waiting for room that never comes.
            io.restart();
            io.run_for(5s);
            EXPECT_EQ(tx.try_send(3), std::unexpected(QueueError::closed));
        }
        EXPECT_EQ(sent, row.waiting_send);
        for (auto const& expected : row.received) {
            asio::io_context receiving;
            EXPECT_EQ(run(receiving, [&] { return rx->receive(); }), expected);
        }
    }
}

TEST(Queue, AWaitingReceiverSeesTheLastSenderGo)
{
    asio::io_context io;
    auto [tx, rx] = rt::bounded_queue<int>(4);
    std::optional<Received> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await rx.receive(); }, asio::detached);
    io.run_for(20ms);
    {
        // No other sender exists, so the end of this scope closes the queue under the parked
        // receive.
        auto gone = std::move(tx);
    }
    io.restart();
    io.run_for(5s);
    EXPECT_EQ(got, Received(std::unexpected(QueueError::closed)));
}

TEST(Queue, ACancelledReceiveLeavesTheQueueWorking)
{
    asio::io_context io;
    auto [tx, rx] = rt::bounded_queue<int>(4);
    // Empty means that the time ran out; a closed queue would give a filled optional holding an
    // error.
    EXPECT_FALSE(run(io, [&] { return rt::with_timeout(rx.receive(), 10ms); }).has_value());
    // The queue still has all of its room.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(tx.try_send(8 + i).has_value());
    // The values 8 to 11 filled all four places and 8 comes first, so the abandoned receive
    // neither kept a place nor took a value.
    EXPECT_EQ(run(io, [&] { return rx.receive(); }), 8);
}

TEST(Queue, ACancelledSendQueuesNothing)
{
    asio::io_context io;
    auto [tx, rx] = rt::bounded_queue<int>(1);
    ASSERT_TRUE(tx.try_send(1).has_value());
    EXPECT_FALSE(run(io, [&] { return rt::with_timeout(tx.send(2), 10ms); }).has_value());
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_FALSE(rx.try_receive().has_value());
    // The cancelled send must not hold on to the place it waited for, or this would be refused as
    // full.
    EXPECT_TRUE(tx.try_send(3).has_value());
}

TEST(Queue, ManyProducersOnManyThreadsLoseNothing)
{
    asio::io_context io;
    constexpr int producers = 8;
    constexpr int each = 500;
    auto [tx, rx] = rt::bounded_queue<int>(16);
    for (int p = 0; p < producers; ++p) {
        // Each producer has its own strand and its own copy of the sender, which goes away when
        // its coroutine ends.
        asio::co_spawn(asio::make_strand(io), [p, tx = tx]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < each; ++i)
                EXPECT_TRUE((co_await tx.send(p * each + i)).has_value());
        }, asio::detached);
    }
    {
        // Without this the original sender would outlive the producers, and the receive loop would
        // never see the queue close.
        auto original = std::move(tx);
    }
    // A multiset keeps duplicates, so a value delivered twice shows up in the comparison with the
    // set. Only the receiving task touches it until the threads are joined.
    std::multiset<int> received;
    asio::co_spawn(asio::make_strand(io), [&]() -> asio::awaitable<void> {
        while (auto value = co_await rx.receive())
            received.insert(*value);
    }, asio::detached);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] { io.run_for(30s); });
    for (auto& thread : threads)
        thread.join();
    ASSERT_EQ(received.size(), std::size_t(producers * each));
    std::set<int> distinct(received.begin(), received.end());
    EXPECT_EQ(distinct.size(), received.size());
    EXPECT_EQ(*distinct.begin(), 0);
    // Values are p * each + i, so producer 3 sends 1500 to 1999 and all eight together cover 0 to
    // 3999 without overlap.
    EXPECT_EQ(*distinct.rbegin(), producers * each - 1);
}

TEST(Queue, AReceiveThatLosesARaceTakesNothing)
{
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto [tx, rx] = rt::bounded_queue<int>(4);
    // The receive parks first, try_send(5) wakes it, and the second branch wins before it runs.
    // Index 1 is that second branch, and 5 must still be in the queue.
    auto raced = run(io, [&] { return rx.receive() || rt::testing::wake_and_win([&] { (void)tx.try_send(5); }); });
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_EQ(rx.try_receive(), 5);
}

TEST(Queue, ASendThatLosesARacePassesTheRoomOn)
{
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto [tx, rx] = rt::bounded_queue<int>(1);
    ASSERT_TRUE(tx.try_send(1).has_value());
    // A second sender waits for room behind the one that will lose the race.
    std::optional<Sent> second;
    asio::co_spawn(io, [&, tx = tx]() mutable -> asio::awaitable<void> {
        // This extra trip through the context lets send(2) park first, so the freed place is
        // offered to the send that is about to lose.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        second = co_await tx.send(3);
    }, asio::detached);
    // Taking 1 wakes send(2), which is then cancelled. If it kept the place, send(3) would stay
    // parked beside an empty queue.
    auto raced = run(io, [&] { return tx.send(2) || rt::testing::wake_and_win([&] { rx.try_receive(); }); });
    EXPECT_EQ(raced.index(), 1u);
    io.restart();
    io.run_for(5s);
    // The loser queued nothing, and the room went to the other sender.
    EXPECT_EQ(second, Sent());
    EXPECT_EQ(rx.try_receive(), 3);
    EXPECT_FALSE(rx.try_receive().has_value());
}

}
