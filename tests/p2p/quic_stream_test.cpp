// The gateway client's peer-to-peer dial in one process, through a relay of the test's own: the
// byte stream it hands the gateway connection (both ways, beyond the flow-control window, the
// peer's end and reset, cancel and close of an outstanding read) and its dial failures.
#include "gateway/stream.hpp"
#include "relay/relay.hpp"

#include "fake_relay.hpp"
#include "test_support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using namespace std::chrono_literals;
using gateway::IoResult;
using Behaviour = std::function<asio::awaitable<void>(p2p::Stream)>;

// Runs `make()`'s coroutine until it finishes, then stops the context (the endpoints' timers
// would keep it busy for ever).
template <class F>
void run(asio::io_context& io, F make, std::chrono::seconds guard = 30s)
{
    bool finished = false;
    std::exception_ptr failure;
    // `make` is a parameter here, so the captures its coroutine uses stay alive for the whole of
    // run_for. An exception is kept and rethrown after the loop has ended, and the stop lets
    // run_for return without using up its guard time.
    asio::co_spawn(io, make(), [&](std::exception_ptr error) {
        finished = true;
        failure = error;
        io.stop();
    });
    // A context that was stopped or ran out of work would return from run_for at once, so it is
    // restarted before each use; one test may call run() several times.
    io.restart();
    io.run_for(guard);
    if (failure)
        std::rethrow_exception(failure);
    ASSERT_TRUE(finished) << "the test coroutine did not finish in time";
}

asio::awaitable<void> sleep(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Waits, polling, until `done` holds or `limit` passes; whether it held.
asio::awaitable<bool> until(std::function<bool()> done, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the deadline, so one that already holds gives true even with
    // no time left. The default of 20 s is below run()'s 30 s, which lets a single expired wait be
    // reported by the test itself.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            co_return false;
        co_await sleep(std::chrono::milliseconds(10));
    }
    co_return true;
}

// Sends back what it reads until the peer ends or the stream fails, in pieces of up to 64 KiB, so
// 3 MiB takes at least 48 rounds. It finishes its own side only when the reading is over; a failed
// write leaves without that.
asio::awaitable<void> echo(p2p::Stream stream)
{
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (;;) {
        auto n = co_await stream.read(chunk);
        if (!n || *n == 0)
            break;
        if (!co_await stream.write(std::span(chunk).first(*n)))
            co_return;
    }
    co_await stream.finish();
}

// A client (`slot` and `dialer`) and a gateway (`listen`) that share one io context and one fake
// relay. Nothing moves unless the test runs `io`: listen() does so until the gateway is online,
// and run() for the length of a test's coroutine.
class Dialled : public ::testing::Test {
protected:
    Dialled()
        : slot(io.get_executor(), [this] { return std::expected<p2p::SecretKey, std::string>(app); }, client_options())
        , dialer([this](std::vector<p2p::RelayUrl> relays) { return slot.endpoint(std::move(relays)); })
    {
    }

    static p2p::Options client_options()
    {
        auto options = p2p::testing::test_options();
        // Direct paths are off at both ends, so the bytes have to go through the fake relay.
        options.direct_paths = false;
        return options;
    }

    // A gateway that speaks `alpn` and treats the first stream of each connection by `behaviour`.
    void listen(Behaviour behaviour, std::string alpn = relay::GW_ALPN)
    {
        auto options = p2p::testing::test_options({ alpn });
        options.direct_paths = false;
        listener.emplace(p2p::Endpoint::create(io.get_executor(), gateway_key, { fake_relay.url() }, options).value());
        // The loop holds its own handle to the endpoint and ends when accept gives no connection.
        // It waits for each connection's first stream before accepting the next, and passes over a
        // connection whose stream fails.
        asio::co_spawn(io, [endpoint = *listener, behaviour = std::move(behaviour), this]() mutable -> asio::awaitable<void> {
            for (;;) {
                auto connection = co_await endpoint.accept();
                if (!connection)
                    co_return;
                // The handles are kept for the fixture's lifetime, and `served` lets a test speak
                // as the gateway itself.
                connections.push_back(*connection);
                auto stream = co_await connection->accept_bi();
                if (!stream)
                    continue;
                served.push_back(*stream);
                // Spawned rather than awaited, so a behaviour that runs long does not keep the
                // next connection waiting.
                asio::co_spawn(co_await asio::this_coro::executor, behaviour(*stream), asio::detached);
            }
        }, asio::detached);
        // A dial reaches the gateway only once its relay knows it: wait for that, not a while.
        io.restart();
        auto const deadline = std::chrono::steady_clock::now() + 30s;
        // Nothing else runs `io` at this point, so each step both drives the endpoint and serves
        // as the pause between checks.
        while (!listener->online() && std::chrono::steady_clock::now() < deadline)
            io.run_for(10ms);
        ASSERT_TRUE(listener->online()) << "the gateway never reached its relay";
    }

    gateway::P2pTarget target(std::optional<std::string> token = "t")
    {
        return gateway::P2pTarget { gateway_key.public_key().bytes(), { fake_relay.url().text() }, std::move(token) };
    }

    asio::awaitable<std::expected<gateway::DialedStream, std::string>> dial(gateway::P2pTarget target)
    {
        co_return co_await dialer.dial(target);
    }

    // The order is needed: `io` comes first because the rest run on it, and `app` before `slot`,
    // whose key callback reads it. Destruction goes the other way, so the handles go before the
    // context.
    asio::io_context io;
    p2p::testing::FakeRelay fake_relay { io };
    p2p::SecretKey app = p2p::SecretKey::generate();
    p2p::SecretKey gateway_key = p2p::SecretKey::generate();
    relay::EndpointSlot slot;
    relay::GatewayDialer dialer;
    std::optional<p2p::Endpoint> listener;
    std::vector<p2p::Connection> connections;
    std::vector<p2p::Stream> served;
};

TEST_F(Dialled, TheStreamCarriesBytesBothWaysBeyondTheWindow)
{
    listen(echo);
    auto const data = p2p::testing::pattern(3 * 1024 * 1024, 5);
    std::vector<std::uint8_t> back;
    std::optional<std::string> failed;
    run(io, [&]() -> asio::awaitable<void> {
        auto wanted = target();
        auto dialed = co_await dial(wanted);
        if (!dialed) {
            failed = dialed.error();
            co_return;
        }
        EXPECT_TRUE(dialed->target.same_as(gateway::ConnectTarget(wanted)));
        EXPECT_NE(dialed->keep_alive, nullptr);
        // The writer runs beside the reader: an echo larger than the windows would stall otherwise.
        auto* writer = dialed->writer.get();
        // The task borrows `writer` and `data`. Unless a read fails, the loop below keeps `dialed`
        // alive until every byte has come back, by which time the writer has handed over all of
        // them.
        asio::co_spawn(io, [writer, &data]() -> asio::awaitable<void> {
            std::size_t at = 0;
            while (at < data.size()) {
                auto rest = std::span(reinterpret_cast<char const*>(data.data()) + at, data.size() - at);
                auto result = co_await gateway::write_some(*writer, rest);
                // A write may take only part of `rest`, hence the offset. One that takes nothing
                // ends the task, as the loop could otherwise spin for ever.
                if (result.error || result.bytes == 0)
                    co_return;
                at += result.bytes;
            }
        }, asio::detached);
        std::vector<char> buffer(256 * 1024);
        while (back.size() < data.size()) {
            auto result = co_await gateway::read_some(*dialed->reader, buffer);
            if (result.error) {
                failed = result.error.message();
                co_return;
            }
            back.insert(back.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(result.bytes));
        }
    });
    ASSERT_FALSE(failed) << *failed;
    EXPECT_TRUE(back == data) << "the bytes came back changed";
}

TEST_F(Dialled, ThePeersEndAndResetReachTheReader)
{
    struct Case {
        char const* name;
        Behaviour behaviour;
        std::string text;
        std::error_code end;
    };
    std::vector<Case> const cases = {
        { "finished after a line",
            [](p2p::Stream stream) -> asio::awaitable<void> {
                std::vector<std::uint8_t> line { 'o', 'k', '\n' };
                co_await stream.write(line);
                co_await stream.finish();
            },
            "ok\n", asio::error::eof },
        { "reset after a line",
            [](p2p::Stream stream) -> asio::awaitable<void> {
                std::vector<std::uint8_t> line { 'o', 'k', '\n' };
                co_await stream.write(line);
                // Reset only once the reader has the line (it answers "x"): a reset drops what
                // is still unsent.
                std::vector<std::uint8_t> buffer(64);
                // The client's opening "hi\n" arrives first, perhaps in one piece with the "x", so
                // the bytes are gathered and searched as a whole.
                for (std::string seen; seen.find('x') == std::string::npos;) {
                    auto got = co_await stream.read(buffer);
                    if (!got || *got == 0)
                        co_return;
                    seen.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
                }
                stream.reset(7);
            },
            "ok\n", p2p::make_error_code(p2p::Errc::stream_reset) },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        listen(row.behaviour);
        std::string text;
        std::error_code end;
        run(io, [&]() -> asio::awaitable<void> {
            auto dialed = co_await dial(target());
            if (!dialed) {
                ADD_FAILURE() << dialed.error();
                co_return;
            }
            // A QUIC stream reaches the peer with its first bytes.
            co_await gateway::write_some(*dialed->writer, std::span<char const>("hi\n", 3));
            std::vector<char> buffer(4096);
            for (;;) {
                auto result = co_await gateway::read_some(*dialed->reader, buffer);
                // The peer's finish shows up as an error too (eof), so this one exit serves both
                // rows.
                if (result.error) {
                    end = result.error;
                    co_return;
                }
                text.append(buffer.data(), result.bytes);
                // Compared as a whole, as the line may come in pieces. The "x" also goes out in
                // the first row, where nobody waits for it and its result does not matter.
                if (text == row.text)
                    co_await gateway::write_some(*dialed->writer, std::span<char const>("x", 1));
            }
        });
        EXPECT_EQ(text, row.text);
        EXPECT_EQ(end, row.end);
        // The next row listens with the same key, so this endpoint is closed first.
        listener->close();
    }
}

TEST_F(Dialled, CancelAndCloseEndAnOutstandingReadWithoutTouchingItsBuffer)
{
    // The gateway says nothing of its own: the test speaks for it, so reads wait until it does.
    listen([](p2p::Stream) -> asio::awaitable<void> { co_return; });
    std::vector<std::optional<IoResult>> results(3);
    // The "#" filling makes a stray write visible. The buffers live outside the coroutine, so they
    // outlast it and can be checked after the run.
    std::vector<char> cancelled(64, '#');
    std::vector<char> taken(64, '#');
    std::vector<char> closed(64, '#');
    std::optional<std::expected<std::size_t, p2p::Error>> peer_read;
    run(io, [&]() -> asio::awaitable<void> {
        auto dialed = co_await dial(target());
        if (!dialed) {
            // A coroutine cannot use ASSERT, which leaves by a plain `return`, so the failure is
            // added and co_return follows. The results then stay empty, which the ASSERTs after
            // run() catch.
            ADD_FAILURE() << dialed.error();
            co_return;
        }
        co_await gateway::write_some(*dialed->writer, std::span<char const>("hi\n", 3));
        // The accept loop fills `served` only once the first bytes have brought the stream over,
        // so its front must not be taken before.
        if (!co_await until([&] { return !served.empty(); })) {
            ADD_FAILURE() << "the gateway never saw the stream";
            co_return;
        }
        auto gateway_side = served.front();
        auto say = [&gateway_side](std::string text) -> asio::awaitable<void> {
            std::vector<std::uint8_t> bytes(text.begin(), text.end());
            co_await gateway_side.write(bytes);
        };
        // A cancelled read ends with operation_aborted and moves nothing.
        dialed->reader->async_read_some(cancelled, [&](IoResult result) { results[0] = result; });
        // The gateway has said nothing yet, so the read is still open when it is cancelled. Its
        // handler may run later, hence the wait.
        dialed->reader->cancel();
        if (!co_await until([&] { return results[0].has_value(); })) {
            ADD_FAILURE() << "the cancelled read did not end";
            co_return;
        }
        // The stream goes on: the next read takes what the gateway says.
        co_await say("one\n");
        dialed->reader->async_read_some(taken, [&](IoResult result) { results[1] = result; });
        if (!co_await until([&] { return results[1].has_value(); })) {
            ADD_FAILURE() << "the read did not take what the gateway said";
            co_return;
        }
        // A read that a close ends never writes into its buffer, even when bytes come after.
        dialed->reader->async_read_some(closed, [&](IoResult result) { results[2] = result; });
        dialed->reader->close();
        co_await say("two\n");
        if (!co_await until([&] { return results[2].has_value(); })) {
            ADD_FAILURE() << "the read that the close ended did not complete";
            co_return;
        }
        // The gateway's side learns that the stream was abandoned.
        std::vector<std::uint8_t> chunk(64);
        // The gateway has not read the opening "hi\n", so that may come first; the loop reads on
        // to the end or error and keeps that.
        for (;;) {
            auto got = co_await gateway_side.read(chunk);
            if (!got || *got == 0) {
                peer_read = got;
                break;
            }
        }
    });
    ASSERT_TRUE(results[0] && results[1] && results[2]);
    EXPECT_EQ(results[0]->error, asio::error::operation_aborted);
    EXPECT_EQ(results[0]->bytes, 0u);
    EXPECT_EQ(cancelled, std::vector<char>(64, '#'));
    EXPECT_FALSE(results[1]->error) << results[1]->error.message();
    EXPECT_EQ(std::string(taken.data(), results[1]->bytes), "one\n");
    EXPECT_EQ(results[2]->error, asio::error::operation_aborted);
    EXPECT_EQ(closed, std::vector<char>(64, '#'));
    ASSERT_TRUE(peer_read.has_value());
    // A proper end would be a value of 0 and fail here: closing the reader has to show as a reset,
    // not as a finish.
    ASSERT_FALSE(peer_read->has_value());
    EXPECT_EQ(peer_read->error().kind, p2p::Errc::stream_reset);
}

TEST_F(Dialled, DialFailuresCarryTheirStep)
{
    struct Case {
        char const* name;
        std::optional<std::string> alpn; // none: no listener
        bool other_key;
        std::string error;
    };
    std::vector<Case> const cases = {
        { "the gateway speaks another protocol", "other/1", false, "p2p connect failed: the peer does not speak kestrane-gw/1" },
        // (The peer's short id and the relay's reason follow.)
        { "nobody with that key at the relay", std::nullopt, true, "p2p connect failed: the relay " + fake_relay.url().text() + " does not know the peer " },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // In the first row the relay knows the peer and the connection fails over the protocol. In
        // the second the id comes from a new key that nobody registered, so the failure comes from
        // the relay and no gateway is needed.
        if (row.alpn)
            listen(echo, *row.alpn);
        auto wanted = target();
        if (row.other_key)
            wanted.id = p2p::SecretKey::generate().public_key().bytes();
        std::optional<std::expected<gateway::DialedStream, std::string>> dialed;
        run(io, [&]() -> asio::awaitable<void> { dialed = co_await dial(wanted); });
        // An empty value means that the dial did not finish in time, which is kept apart from a
        // dial that finished with an error.
        ASSERT_TRUE(dialed.has_value());
        ASSERT_FALSE(dialed->has_value());
        // The id in the text is worked out from `wanted`, as the key is new in each run; "not
        // here" is the fake relay's reason.
        if (row.other_key)
            EXPECT_EQ(dialed->error(), row.error + p2p::PublicKey::from_bytes(wanted.id)->short_string() + ": not here");
        else
            EXPECT_EQ(dialed->error(), row.error);
        if (listener)
            listener->close();
    }
}

}
