/*
 * Runs coroutines under rt::with_timeout, with a new io_context for each run, and checks what
 * comes back: the result, nothing once the limit has passed, or the operation's own exception. The
 * timer-based operations report through a flag whether cancellation reached them, so a test can
 * tell a stopped operation from an abandoned one.
 */
#include "rt/timeout.hpp"

#include "rt/runtime.hpp"
#include "rt/testing/run.hpp"

#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using rt::testing::run;

// Sleeps for `delay` and gives `value`; records whether its timer was cancelled.
asio::awaitable<int> slow_value(std::chrono::milliseconds delay, int value, bool* cancelled)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    // as_tuple hands a cancellation back as an error value instead of throwing it, so the
    // coroutine goes on to set the flag and still returns `value`.
    auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (cancelled)
        *cancelled = error == asio::error::operation_aborted;
    co_return value;
}

asio::awaitable<void> slow_void(std::chrono::milliseconds delay, bool* cancelled)
{
    co_await slow_value(delay, 0, cancelled);
}

TEST(WithTimeout, GivesTheResultOrCancelsTheOperation)
{
    struct Row {
        char const* name;
        std::chrono::milliseconds work;
        std::chrono::milliseconds limit;
        std::optional<int> result;
        bool cancelled;
    };
    // The long times are never slept through: in "too slow" the 20s timer is cut off after 10ms. A
    // limit of 0ms must still start the operation, since only slow_value can set the flag.
    std::vector<Row> const rows = {
        { "done in time", 0ms, 10s, 7, false },
        { "too slow", 20s, 10ms, std::nullopt, true },
        { "no time at all", 20s, 0ms, std::nullopt, true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        asio::io_context io;
        bool cancelled = false;
        auto result = run(io, [&] { return rt::with_timeout(slow_value(row.work, 7, &cancelled), row.limit); });
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(cancelled, row.cancelled);

        asio::io_context io_void;
        bool void_cancelled = false;
        // With no value to carry, the outcome is a bool, true exactly where the int form holds a
        // result.
        bool finished = run(io_void, [&] { return rt::with_timeout(slow_void(row.work, &void_cancelled), row.limit); });
        EXPECT_EQ(finished, row.result.has_value());
        EXPECT_EQ(void_cancelled, row.cancelled);
    }
}

TEST(WithTimeout, AnExceptionComesOutAtOnce)
{
    asio::io_context io;
    auto throwing = []() -> asio::awaitable<int> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        throw std::runtime_error("broken");
    };
    // With a limit of an hour, waiting for the timer would trip the helper's guard instead.
    EXPECT_THROW(run(io, [&] { return rt::with_timeout(throwing(), 1h); }, 10s), std::runtime_error);
}

TEST(WithTimeout, TheInnerLimitOfNestedLimitsIsCancelledWithTheOuter)
{
    asio::io_context io;
    bool cancelled = false;
    // The outer 10ms passes long before the inner 20s, so the flag is set only if the cancellation
    // travels through the inner with_timeout down to the timer.
    auto result = run(io, [&] {
        return rt::with_timeout(rt::with_timeout(slow_value(20s, 1, &cancelled), 20s), 10ms);
    });
    EXPECT_EQ(result, std::nullopt);
    EXPECT_TRUE(cancelled);
}

TEST(WithTimeout, WaitsForAnOperationThatIgnoresCancellation)
{
    asio::io_context io;
    std::atomic<bool> ended { false };
    auto result = run(io, [&] {
        return rt::with_timeout(rt::spawn_blocking([&] {
            std::this_thread::sleep_for(100ms);
            ended = true;
            return 3;
        }),
            1ms);
    });
    // The blocking job cannot be stopped: the answer comes only once it has ended, and the time
    // ran out first.
    EXPECT_TRUE(ended.load());
    // The job's 3 is dropped, because it came about 99ms after the limit.
    EXPECT_EQ(result, std::nullopt);
}

// A result type without a default constructor.
struct Token {
    explicit Token(int v)
        : value(v)
    {
    }
    int value;
};

TEST(WithTimeout, TakesResultsWithoutADefault)
{
    asio::io_context io;
    auto make = []() -> asio::awaitable<Token> { co_return Token(5); };
    // This compiles only if the result can be carried out without first default-constructing a
    // Token.
    auto result = run(io, [&] { return rt::with_timeout(make(), 10s); });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->value, 5);
}

}
