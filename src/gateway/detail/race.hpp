// Small pieces for racing waits against each other. A branch of a race never returns what it got:
// it leaves it where the caller looks afterwards, because Asio waits for every cancelled branch to
// finish and a value that arrived just as its branch lost would otherwise be dropped.
#pragma once

#include "platform/unix/unix.hpp"

#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <system_error>

namespace gateway::detail {

// Whether the calling coroutine has been asked to stop.
inline asio::awaitable<bool> cancelled()
{
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// A branch that is switched off: it finishes only when the race cancels it.
inline asio::awaitable<void> never()
{
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Sleeps until `when`; true when the time came, false when cancelled.
inline asio::awaitable<bool> sleep_until(asio::steady_timer& timer, std::chrono::steady_clock::time_point when)
{
    timer.expires_at(when);
    auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return !error;
}

// The error of a write that accepted no bytes.
inline std::error_code write_zero_error()
{
    struct Category final : std::error_category {
        char const* name() const noexcept override { return "gateway"; }
        std::string message(int) const override { return "write zero"; }
    };
    static Category const category;
    return std::error_code(1, category);
}

// An I/O error as the program shows it: "Broken pipe (os error 32)" for the system's errors.
inline std::string error_text(std::error_code const& error)
{
    if (error.category() == std::system_category())
        return platform::unix::IoError::from_os(error.value()).to_string();
    return error.message();
}

}
