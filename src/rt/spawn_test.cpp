#include "rt/spawn.hpp"

#include "logging/log.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

TEST(LogFailure, LogsWhatEndedATask)
{
    auto log = logging::target("rt_spawn_test");
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%l %n %v");
    log->sinks().push_back(sink);
    log->set_level(spdlog::level::debug);

    asio::io_context io;
    asio::co_spawn(io, []() -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        throw std::runtime_error("lost the socket");
    }, rt::log_failure("rt_spawn_test"));
    // A task with a result: the result is dropped, the failure logged.
    asio::co_spawn(io, []() -> asio::awaitable<int> { throw std::logic_error("bad state"); }, rt::log_failure("rt_spawn_test"));
    // A task that ends normally logs nothing.
    asio::co_spawn(io, []() -> asio::awaitable<int> { co_return 1; }, rt::log_failure("rt_spawn_test"));
    // A task ended by cancellation is no failure.
    asio::cancellation_signal abort;
    asio::co_spawn(io, []() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        co_await timer.async_wait(asio::use_awaitable);
    }, asio::bind_cancellation_slot(abort.slot(), rt::log_failure("rt_spawn_test")));
    io.run_for(20ms);
    abort.emit(asio::cancellation_type::terminal);
    io.restart();
    io.run_for(10s);

    auto lines = sink->last_formatted();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string> {
        "debug rt_spawn_test task cancelled\n",
        "error rt_spawn_test task failed: bad state\n",
        "error rt_spawn_test task failed: lost the socket\n",
    }));
    log->sinks().pop_back();
}

// A task that ends without waiting hands its end to the handler where it ended: one trip through
// its queue, not a second one that on a pool would wake another thread.
TEST(LogFailure, ATaskThatEndsAtOnceTakesOneTripThroughItsQueue)
{
    asio::io_context io;
    asio::co_spawn(io, []() -> asio::awaitable<void> { co_return; }, rt::log_failure("rt_spawn_test"));
    asio::co_spawn(io, []() -> asio::awaitable<int> { co_return 1; }, rt::log_failure("rt_spawn_test"));
    EXPECT_EQ(io.run(), 2u);
}

}
