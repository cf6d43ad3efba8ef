// Helpers for the endpoint's tests: running a coroutine to its end on the test's io_context, and
// waiting for a condition with a bound.
#pragma once

#include "p2p/endpoint.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace p2p::testing {

using namespace std::chrono_literals;

namespace detail {
// co_spawn wants results it can default-construct; these come back in an optional.
template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> op)
{
    auto value = co_await std::move(op);
    co_return std::optional<T>(std::move(value));
}
}

// Runs `op` until it completes or `limit` passes (then the result is empty).
template <class T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> op, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io, detail::boxed(std::move(op)), [&](std::exception_ptr error, std::optional<T> value) {
        failure = error;
        if (!error)
            result = std::move(value);
        done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        if (io.stopped())
            io.restart();
        io.run_one_for(std::chrono::milliseconds(10));
    }
    if (failure)
        std::rethrow_exception(failure);
    return result;
}

// Starts `op`; its result appears in the returned cell when it completes.
template <class T>
std::shared_ptr<std::optional<T>> spawn(asio::io_context& io, asio::awaitable<T> op)
{
    auto cell = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, detail::boxed(std::move(op)), [cell](std::exception_ptr error, std::optional<T> value) {
        if (error)
            std::rethrow_exception(error);
        *cell = std::move(value);
    });
    return cell;
}

// `op` under a time limit (made with the awaitable operators, as callers of the library do):
// empty when the limit cancelled it.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::milliseconds limit);

// Runs the io_context until `done` holds or `limit` passes; returns whether it held.
bool run_until(asio::io_context& io, std::function<bool()> const& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs the io_context for a while.
void run_for(asio::io_context& io, std::chrono::milliseconds duration);

// Bytes whose content depends on their position and a seed, so that lost, repeated or reordered
// bytes show.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed);

// Options for tests on loopback: bound to 127.0.0.1 with short timers.
Options test_options(std::vector<std::string> alpns = {});

// Reads a stream to its end (at most `limit` bytes).
asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>> read_to_end(Stream stream, std::size_t limit = 64 * 1024 * 1024);

// Writes all of `data` and, when asked, finishes the stream.
asio::awaitable<std::expected<void, Error>> send_all(Stream stream, std::vector<std::uint8_t> data, bool finish = true);

// Accepts connections forever and sends every stream's bytes back on the same stream.
asio::awaitable<void> echo_server(Endpoint endpoint);
asio::awaitable<void> echo_connection(Connection connection);

// One stream on the connection: sends `data`, finishes, and reads the answer to its end.
asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>> round_trip(Connection connection, std::vector<std::uint8_t> data);

// A UDP relay between one client and one target, standing for a path that can be cut: what the
// client sends to `address()` reaches the target from another port, and the target's answers to
// that port go back to the client.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::milliseconds limit)
{
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto wait = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto race = std::move(op) || std::move(wait);
    auto raced = co_await std::move(race);
    if (raced.index() == 1)
        co_return std::nullopt;
    co_return std::optional<T>(std::move(std::get<0>(raced)));
}

class UdpForwarder {
public:
    explicit UdpForwarder(asio::io_context& io);
    ~UdpForwarder();
    asio::ip::udp::endpoint address() const;
    void retarget(asio::ip::udp::endpoint target);
    void stop();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}
