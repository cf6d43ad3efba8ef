// Test helper: runs one coroutine to its end on an io_context of the test's own.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace rt::testing {

// Runs `make()`'s coroutine on `io` and gives its result. The context runs until it is out of
// work, so that no thread still posts to it when the test destroys it. A coroutine that has not
// finished after `guard` is a hang: the test fails instead of blocking forever.
template <class F>
auto run(asio::io_context& io, F make, std::chrono::seconds guard = std::chrono::seconds(30))
{
    using Awaitable = decltype(make());
    using T = typename Awaitable::value_type;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr failure;
    io.restart();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await make();
                result.emplace(true);
            } else {
                result.emplace(co_await make());
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }, asio::detached);
    io.run_for(guard);
    if (failure)
        std::rethrow_exception(failure);
    if (!result)
        throw std::runtime_error("the coroutine did not finish in time");
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// A branch for a race against a wait: it lets the wait park, then does `action` (which wakes
// the wait) and finishes at once, so that the race cancels the wait after it was woken and before
// it ran. A wait that took its value anyway would lose it with the race.
template <class F>
asio::awaitable<void> wake_and_win(F action)
{
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    action();
}

}
