/*
 * Checks the blocking pool's hand-over to and from a coroutine, and the shared run time's worker
 * threads. The spawn_blocking tests await on a local io_context, so the test thread is the
 * awaiting side; the others post to the shared run time and poll atomics up to a deadline, so that
 * a failure ends the test instead of hanging it.
 */
#include "rt/runtime.hpp"

#include "rt/testing/run.hpp"

#include <asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using rt::testing::run;

TEST(SpawnBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor)
{
    asio::io_context io;
    auto strand = asio::make_strand(io);
    std::thread::id caller;
    std::thread::id worker;
    bool back_on_strand = false;
    std::optional<int> result;
    asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
        caller = std::this_thread::get_id();
        result = co_await rt::spawn_blocking([&] {
            worker = std::this_thread::get_id();
            return 41 + 1;
        });
        back_on_strand = strand.running_in_this_thread();
    }, asio::detached);
    // Returns early once the work is done. The job on the pool counts as work of this context, so
    // the run does not end while the coroutine waits for it.
    io.run_for(10s);
    EXPECT_EQ(result, 42);
    EXPECT_NE(worker, caller);
    // A default id belongs to no thread, so this fails if the job never ran.
    EXPECT_NE(worker, std::thread::id());
    EXPECT_TRUE(back_on_strand);
}

TEST(SpawnBlocking, CarriesExceptionsAndVoid)
{
    asio::io_context io;
    EXPECT_THROW(run(io, [] { return rt::spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); }); }),
        std::runtime_error);

    asio::io_context io2;
    std::atomic<bool> ran { false };
    run(io2, [&] { return rt::spawn_blocking([&] { ran = true; }); });
    EXPECT_TRUE(ran.load());
}

TEST(Runtime, RunsHandlersOnSeveralThreadsAtOnce)
{
    // Two handlers that each wait for the other can only both finish on two threads.
    std::atomic<int> arrived { 0 };
    std::atomic<int> finished { 0 };
    auto meet = [&] {
        ++arrived;
        auto const until = std::chrono::steady_clock::now() + 10s;
        while (arrived.load() < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        // On a single thread the first handler would give up after 10s with `arrived` at 1, and
        // only the second would count, leaving `finished` at 1.
        if (arrived.load() >= 2)
            ++finished;
    };
    asio::post(rt::executor(), meet);
    asio::post(rt::io_context(), meet);
    auto const until = std::chrono::steady_clock::now() + 20s;
    while (finished.load() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(finished.load(), 2);
}

TEST(Runtime, KeepsRunningWithNothingToDo)
{
    std::atomic<bool> ran { false };
    std::this_thread::sleep_for(10ms);
    // The work guard keeps the threads inside run() while nothing is queued, so a handler posted
    // after an idle spell is still served.
    asio::post(rt::executor(), [&] { ran = true; });
    auto const until = std::chrono::steady_clock::now() + 10s;
    while (!ran.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(ran.load());
}

}
