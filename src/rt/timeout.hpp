// Time limits: every limit in the code reads `co_await rt::with_timeout(op, 5s)`. The operation
// races a timer; when the time runs out first, the operation is cancelled and the result is empty.
// The race waits until the cancelled operation has finished, so an operation that ignores
// cancellation (a blocking job, say) delays the answer until it ends. An exception thrown by the
// operation comes out of with_timeout at once. Like all cancellation in Asio, this is meant for a
// strand or a single-threaded context (each task runs on its own strand).
//
//   auto connected = co_await rt::with_timeout(platform::unix::connect_socket(path), 5s);
//   if (!connected) co_return std::unexpected("connect timed out");
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace rt {

namespace detail {

// The operation's outcome as a value, so that the race counts a throwing operation as finished
// (rather than waiting for the timer) and rethrows afterwards. A struct, not a variant: the
// awaitable operators would merge a variant into the variant of the race.
template <class T>
struct Captured {
    std::exception_ptr failure;
    std::optional<T> value;
};

template <class T>
asio::awaitable<Captured<T>> capture(asio::awaitable<T> op)
{
    Captured<T> captured;
    try {
        captured.value.emplace(co_await std::move(op));
    } catch (...) {
        captured.failure = std::current_exception();
    }
    co_return captured;
}

inline asio::awaitable<std::exception_ptr> capture(asio::awaitable<void> op)
{
    try {
        co_await std::move(op);
        co_return nullptr;
    } catch (...) {
        co_return std::current_exception();
    }
}

// A timer wait that completes with its error code (a cancelled timer does not throw).
inline asio::awaitable<std::tuple<std::error_code>> sleep(asio::steady_timer& timer)
{
    return timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}

// The operation's result, or nothing when `limit` passed first (the operation is then cancelled).
template <class T, class Rep, class Period>
    requires(!std::is_void_v<T>)
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::duration<Rep, Period> limit)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto raced = co_await (detail::capture(std::move(op)) || detail::sleep(timer));
    if (raced.index() == 1)
        co_return std::nullopt;
    auto& captured = std::get<0>(raced);
    if (captured.failure)
        std::rethrow_exception(captured.failure);
    co_return std::move(captured.value);
}

// True when the operation finished within `limit`; false when it was cancelled for the time.
template <class Rep, class Period>
asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::duration<Rep, Period> limit)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto raced = co_await (detail::capture(std::move(op)) || detail::sleep(timer));
    if (raced.index() == 1)
        co_return false;
    if (auto failure = std::get<0>(raced))
        std::rethrow_exception(failure);
    co_return true;
}

}
