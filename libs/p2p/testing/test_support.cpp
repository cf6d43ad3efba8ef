/*
 * Lets a test drive an io_context from plain code, move whole byte sequences through streams and
 * put a forwarding UDP hop between two sockets. round_trip runs send_all beside its own
 * read_to_end; on the other side echo_server spawns an echo_connection per connection, which
 * spawns an echo_stream per stream. UdpForwarder spawns two loops over one shared State, one per
 * direction, and closing the sockets ends them. None of this advances unless something runs the
 * io_context, as run_until and run_for do.
 */
#include "test_support.hpp"

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace p2p::testing {

bool run_until(asio::io_context& io, std::function<bool()> const& done, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is asked before the clock, so one that already holds succeeds even with a
    // limit of zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // An io_context that ran out of work stays stopped, and would ignore work spawned since,
        // until it is restarted.
        if (io.stopped())
            io.restart();
        // The short wait comes back even when no handler is ready, so the deadline and conditions
        // that depend on time alone are still checked.
        io.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
}

void run_for(asio::io_context& io, std::chrono::milliseconds duration)
{
    auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        if (io.stopped())
            io.restart();
        io.run_one_until(deadline);
    }
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed)
{
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = 0x9e3779b9u ^ seed;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        bytes[i] = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

Options test_options(std::vector<std::string> alpns)
{
    Options options;
    options.alpns = std::move(alpns);
    // Port 0 lets the system pick a free port, so endpoints do not collide.
    options.bind = { asio::ip::make_address("127.0.0.1"), 0 };
    options.relay_ping_interval = std::chrono::milliseconds(200);
    options.relay_backoff_max = std::chrono::milliseconds(200);
    options.ping_interval = std::chrono::milliseconds(100);
    options.handshake_timeout = std::chrono::seconds(5);
    return options;
}

}

namespace p2p::testing {

asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>> read_to_end(Stream stream, std::size_t limit)
{
    std::vector<std::uint8_t> all;
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (;;) {
        auto n = co_await stream.read(chunk);
        if (!n)
            co_return std::unexpected(n.error());
        if (*n == 0)
            co_return all;
        all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
        // Checked after appending: with a limit of 10, 10 bytes pass and the 11th fails the read.
        if (all.size() > limit)
            co_return std::unexpected(Error { Errc::invalid_argument, "more than the test's limit", std::nullopt });
    }
}

asio::awaitable<std::expected<void, Error>> send_all(Stream stream, std::vector<std::uint8_t> data, bool finish)
{
    auto written = co_await stream.write(data);
    if (!written)
        co_return written;
    if (finish)
        co_return co_await stream.finish();
    co_return written;
}

namespace {

asio::awaitable<void> echo_stream(Stream stream)
{
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (;;) {
        auto n = co_await stream.read(chunk);
        // A read error ends the echo like a normal end does, and both finish the stream; only a
        // failed write skips that.
        if (!n || *n == 0)
            break;
        auto written = co_await stream.write(std::span(chunk).first(*n));
        if (!written)
            co_return;
    }
    co_await stream.finish();
}

}

asio::awaitable<void> echo_connection(Connection connection)
{
    for (;;) {
        auto stream = co_await connection.accept_bi();
        if (!stream)
            co_return;
        auto executor = co_await asio::this_coro::executor;
        auto echo = echo_stream(std::move(*stream));
        asio::co_spawn(executor, std::move(echo), asio::detached);
    }
}

asio::awaitable<void> echo_server(Endpoint endpoint)
{
    for (;;) {
        auto connection = co_await endpoint.accept();
        if (!connection)
            co_return;
        auto executor = co_await asio::this_coro::executor;
        auto serve = echo_connection(std::move(*connection));
        asio::co_spawn(executor, std::move(serve), asio::detached);
    }
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>> round_trip(Connection connection, std::vector<std::uint8_t> data)
{
    auto stream = co_await connection.open_bi();
    if (!stream)
        co_return std::unexpected(stream.error());
    // Send and receive at once: an echo larger than the windows would stall otherwise.
    auto copy = *stream;
    // The cell is shared with the completion handler, which may run after this coroutine has
    // returned.
    auto sent = std::make_shared<std::optional<std::expected<void, Error>>>();
    // (Plain statements around each co_await: g++ 12 mishandles temporaries that live across one.)
    auto executor = co_await asio::this_coro::executor;
    auto sending = send_all(copy, std::move(data));
    asio::co_spawn(executor, std::move(sending), [sent](std::exception_ptr, std::expected<void, Error> result) { *sent = std::move(result); });
    auto answer = co_await read_to_end(*stream);
    // A send that has already failed is reported in place of the answer; one still under way is
    // not waited for.
    if (*sent && !**sent)
        co_return std::unexpected((**sent).error());
    co_return answer;
}

struct UdpForwarder::State : std::enable_shared_from_this<UdpForwarder::State> {
    explicit State(asio::io_context& io)
        : front(io, { asio::ip::make_address("127.0.0.1"), 0 })
        , back(io, { asio::ip::make_address("127.0.0.1"), 0 })
        , front_address(front.local_endpoint())
    {
    }

    asio::ip::udp::socket front;
    asio::ip::udp::socket back;
    asio::ip::udp::endpoint target;
    // Kept from construction so that address() still answers after stop() has closed the socket.
    asio::ip::udp::endpoint front_address;
    // The sender of the latest datagram on front, so answers follow a client that changes its
    // address; empty until the first one arrives.
    std::optional<asio::ip::udp::endpoint> client;

    asio::awaitable<void> pump_front()
    {
        // Holds the State while the loop is suspended, since the UdpForwarder may be destroyed
        // before the aborted receive is delivered.
        auto self = shared_from_this();
        std::vector<std::uint8_t> buffer(64 * 1024);
        for (;;) {
            asio::ip::udp::endpoint from;
            auto [ec, n] = co_await front.async_receive_from(asio::buffer(buffer), from, asio::experimental::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted || !front.is_open())
                co_return;
            if (ec)
                continue;
            client = from;
            std::error_code ignored;
            // A failed send just loses the datagram, as a UDP path may.
            back.send_to(asio::buffer(buffer.data(), n), target, 0, ignored);
        }
    }

    asio::awaitable<void> pump_back()
    {
        auto self = shared_from_this();
        std::vector<std::uint8_t> buffer(64 * 1024);
        for (;;) {
            asio::ip::udp::endpoint from;
            auto [ec, n] = co_await back.async_receive_from(asio::buffer(buffer), from, asio::experimental::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted || !back.is_open())
                co_return;
            if (ec || !client)
                continue;
            std::error_code ignored;
            front.send_to(asio::buffer(buffer.data(), n), *client, 0, ignored);
        }
    }
};

UdpForwarder::UdpForwarder(asio::io_context& io)
    : m_state(std::make_shared<State>(io))
{
    asio::co_spawn(io, m_state->pump_front(), asio::detached);
    asio::co_spawn(io, m_state->pump_back(), asio::detached);
}

UdpForwarder::~UdpForwarder()
{
    stop();
}

asio::ip::udp::endpoint UdpForwarder::address() const
{
    return m_state->front_address;
}

void UdpForwarder::retarget(asio::ip::udp::endpoint target)
{
    // Takes effect from the next datagram; back keeps its port, so the new target sees the same
    // source.
    m_state->target = target;
}

void UdpForwarder::stop()
{
    // Errors go to ec, so the destructor can call this again after an explicit stop() without
    // throwing.
    std::error_code ec;
    m_state->front.close(ec);
    m_state->back.close(ec);
}

}
