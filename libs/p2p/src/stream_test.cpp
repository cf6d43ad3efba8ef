// Streams between two endpoints on loopback: flow control, back-pressure, reset and stop codes,
// the peer's stream limit.
#include "p2p/endpoint.hpp"

#include "fake_relay.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using namespace p2p;
using namespace p2p::testing;

constexpr char ALPN[] = "test/1";

// One-byte round trips from a coroutine that runs on `strand`; counts the times it went on off
// its strand after an operation.
template <class Strand>
asio::awaitable<std::expected<int, std::string>> pings_on(Strand strand, Connection connection, int count)
{
    auto stream = co_await connection.open_bi();
    if (!stream)
        co_return std::unexpected(stream.error().message);
    int off = strand.running_in_this_thread() ? 0 : 1;
    for (int i = 0; i < count; ++i) {
        auto byte = static_cast<std::uint8_t>(i);
        auto written = co_await stream->write(std::span(&byte, 1));
        off += strand.running_in_this_thread() ? 0 : 1;
        if (!written)
            co_return std::unexpected(written.error().message);
        auto got = co_await stream->read(std::span(&byte, 1));
        off += strand.running_in_this_thread() ? 0 : 1;
        if (!got || *got != 1 || byte != static_cast<std::uint8_t>(i))
            co_return std::unexpected(std::string("no echo"));
    }
    co_return off;
}

class Streams : public ::testing::Test {
protected:
    Endpoint make(std::vector<std::string> alpns, bool direct, std::size_t max_streams = 100)
    {
        auto options = test_options(std::move(alpns));
        options.direct_paths = direct;
        options.max_incoming_streams = max_streams;
        return Endpoint::create(io.get_executor(), SecretKey::generate(), { relay.url() }, options).value();
    }

    // A connection from a fresh dialler to `listener`, and the listener's side of it.
    std::pair<Connection, Connection> connect(Endpoint& dialler, Endpoint& listener)
    {
        auto accepted = spawn(io, listener.accept());
        auto dialled = run(io, dialler.connect(PeerAddr { listener.id(), { relay.url() } }, ALPN));
        EXPECT_TRUE(dialled && *dialled) << (dialled && !*dialled ? dialled->error().message : "no answer");
        EXPECT_TRUE(run_until(io, [&] { return accepted->has_value(); }));
        return { **dialled, ***accepted };
    }

    asio::io_context io;
    FakeRelay relay { io };
};

TEST_F(Streams, TransfersLargerThanEveryWindowArriveWhole)
{
    // 8 MiB each way is eight stream windows and two connection windows: it only completes if
    // reading gives the credit back.
    struct Row {
        char const* name;
        bool direct;
        Route::Kind route;
    };
    for (auto const& row : std::vector<Row> { { "through the relay", false, Route::Kind::relay }, { "on a direct path", true, Route::Kind::direct } }) {
        SCOPED_TRACE(row.name);
        auto listener = make({ ALPN }, row.direct);
        auto dialler = make({}, row.direct);
        auto [connection, accepted] = connect(dialler, listener);
        asio::co_spawn(io, echo_connection(accepted), asio::detached);
        if (row.direct) {
            ASSERT_TRUE(run_until(io, [&] { return connection.route().kind == Route::Kind::direct; }));
        }

        auto data = pattern(8 * 1024 * 1024, 1);
        auto echoed = run(io, round_trip(connection, data), std::chrono::seconds(60));
        ASSERT_TRUE(echoed && *echoed) << (echoed && !*echoed ? echoed->error().message : "timed out");
        EXPECT_EQ(echoed->value().size(), data.size());
        EXPECT_TRUE(echoed->value() == data);
        EXPECT_EQ(connection.route().kind, row.route);
    }
}

TEST_F(Streams, ARelayThatDrainsSlowlyStillGetsWholeFramesInOrder)
{
    // Its small reads keep the clients' sockets full, so rounds are now written at once, now queued
    // behind the writer's bytes; a frame cut or sent out of turn would end the relay connection.
    relay.faults().slow_reads = 16 * 1024;
    auto listener = make({ ALPN }, false);
    auto dialler = make({}, false);
    auto [connection, accepted] = connect(dialler, listener);
    asio::co_spawn(io, echo_connection(accepted), asio::detached);
    auto admitted = relay.admitted();

    auto data = pattern(6 * 1024 * 1024, 4);
    auto echoed = run(io, round_trip(connection, data), std::chrono::seconds(120));
    ASSERT_TRUE(echoed && *echoed) << (echoed && !*echoed ? echoed->error().message : "timed out");
    EXPECT_TRUE(echoed->value() == data);
    EXPECT_EQ(relay.admitted(), admitted) << "a client had to connect again";
    EXPECT_EQ(connection.route().kind, Route::Kind::relay);
}

asio::awaitable<std::expected<std::size_t, Error>> write_until_blocked(Stream stream, std::size_t* written)
{
    // Writes 64 KiB pieces until one does not complete within 200 ms: back-pressure.
    auto piece = pattern(64 * 1024, 2);
    for (;;) {
        auto result = co_await within(stream.write(piece), std::chrono::milliseconds(200));
        if (!result)
            co_return *written;
        if (!*result)
            co_return std::unexpected(result->error());
        *written += piece.size();
        if (*written > 64 * 1024 * 1024)
            co_return std::unexpected(Error { Errc::invalid_argument, "the writer was never held back", std::nullopt });
    }
}

TEST_F(Streams, AWriterIsHeldBackWhileTheReaderDoesNotRead)
{
    auto listener = make({ ALPN }, true);
    auto dialler = make({}, true);
    auto [connection, accepted] = connect(dialler, listener);
    auto stream = run(io, connection.open_bi());
    ASSERT_TRUE(stream && *stream);

    std::size_t written = 0;
    auto blocked = run(io, write_until_blocked(**stream, &written), std::chrono::seconds(30));
    ASSERT_TRUE(blocked && *blocked) << (blocked && !*blocked ? blocked->error().message : "timed out");
    // What the writer got rid of is bounded by the peer's window and our send buffer.
    EXPECT_GE(written, 1u * 1024 * 1024);
    EXPECT_LE(written, 3u * 1024 * 1024);

    // Once the peer reads, the rest goes through.
    auto incoming = run(io, accepted.accept_bi());
    ASSERT_TRUE(incoming && *incoming);
    auto reader = spawn(io, read_to_end(**incoming));
    auto rest = run(io, send_all(**stream, pattern(4 * 1024 * 1024, 3)), std::chrono::seconds(30));
    ASSERT_TRUE(rest && *rest) << (rest && !*rest ? rest->error().message : "timed out");
    ASSERT_TRUE(run_until(io, [&] { return reader->has_value(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(reader->value().has_value()) << reader->value().error().message;
    EXPECT_EQ(reader->value()->size(), written + 4 * 1024 * 1024);
}

asio::awaitable<std::expected<std::size_t, Error>> read_exactly(Stream stream, std::size_t count)
{
    std::vector<std::uint8_t> chunk(64 * 1024);
    std::size_t total = 0;
    while (total < count) {
        auto n = co_await stream.read(std::span(chunk).first(std::min(chunk.size(), count - total)));
        if (!n)
            co_return std::unexpected(n.error());
        if (*n == 0)
            break;
        total += *n;
    }
    co_return total;
}

TEST_F(Streams, AWindowThatAFastReaderGrewStillHoldsTheWriterBackOnceItStops)
{
    // The reader keeps up with 16 MiB, which lets the stream's window grow; then it stops reading.
    // What the writer gets rid of from there is bounded by the largest window (2 MiB) and the
    // send buffer (1 MiB): a window that grew without bound would have this side buffer it all.
    auto listener = make({ ALPN }, true);
    auto dialler = make({}, true);
    auto [connection, accepted] = connect(dialler, listener);
    ASSERT_TRUE(run_until(io, [&] { return connection.route().kind == Route::Kind::direct; }));
    auto stream = run(io, connection.open_bi());
    ASSERT_TRUE(stream && *stream);

    constexpr std::size_t FAST = 16 * 1024 * 1024;
    auto sent = spawn(io, send_all(**stream, pattern(FAST, 5), false));
    auto incoming = run(io, accepted.accept_bi());
    ASSERT_TRUE(incoming && *incoming);
    auto taken = run(io, read_exactly(**incoming, FAST), std::chrono::seconds(60));
    ASSERT_TRUE(taken && *taken) << (taken && !*taken ? taken->error().message : "timed out");
    EXPECT_EQ(**taken, FAST);
    ASSERT_TRUE(run_until(io, [&] { return sent->has_value(); }));
    ASSERT_TRUE(sent->value().has_value()) << sent->value().error().message;

    std::size_t written = 0;
    auto blocked = run(io, write_until_blocked(**stream, &written), std::chrono::seconds(30));
    ASSERT_TRUE(blocked && *blocked) << (blocked && !*blocked ? blocked->error().message : "timed out");
    EXPECT_GE(written, 1u * 1024 * 1024);
    EXPECT_LE(written, 3u * 1024 * 1024);
}

TEST_F(Streams, ResetAndStopCodesReachThePeer)
{
    auto listener = make({ ALPN }, true);
    auto dialler = make({}, true);
    auto [connection, accepted] = connect(dialler, listener);

    // The sender resets: the reader's next read fails with the sender's code.
    {
        auto stream = run(io, connection.open_bi());
        ASSERT_TRUE(stream && *stream);
        auto hello = pattern(5, 4);
        ASSERT_TRUE(run(io, (*stream)->write(hello))->has_value());
        auto incoming = run(io, accepted.accept_bi());
        ASSERT_TRUE(incoming && *incoming);
        std::vector<std::uint8_t> buffer(5);
        auto got = run(io, (*incoming)->read(buffer));
        ASSERT_TRUE(got && *got);
        (*stream)->reset(42);
        auto failed = run(io, (*incoming)->read(buffer));
        ASSERT_TRUE(failed && !*failed);
        EXPECT_EQ(failed->error().kind, Errc::stream_reset);
        EXPECT_EQ(failed->error().code, 42u);
        EXPECT_EQ(failed->error().message, "the peer reset the stream with code 42");
        // The side that reset may not write again.
        auto again = run(io, (*stream)->write(hello));
        ASSERT_TRUE(again && !*again);
        EXPECT_EQ(again->error().kind, Errc::stream_closed);
    }

    // The reader stops: the sender's writes fail with the reader's code.
    {
        auto stream = run(io, connection.open_bi());
        ASSERT_TRUE(stream && *stream);
        ASSERT_TRUE(run(io, (*stream)->write(pattern(5, 5)))->has_value());
        auto incoming = run(io, accepted.accept_bi());
        ASSERT_TRUE(incoming && *incoming);
        // The reader's own direction ends first, so that the stream closes once the writer's
        // reset is acknowledged and the code is final.
        ASSERT_TRUE(run(io, (*incoming)->finish())->has_value());
        auto answer = run(io, read_to_end(**stream));
        ASSERT_TRUE(answer && *answer);
        EXPECT_TRUE((*answer)->empty());
        (*incoming)->stop(43);
        std::vector<std::uint8_t> buffer(5);
        auto read_after_stop = run(io, (*incoming)->read(buffer));
        ASSERT_TRUE(read_after_stop && !*read_after_stop);
        EXPECT_EQ(read_after_stop->error().kind, Errc::stream_closed);

        std::optional<Error> failure;
        ASSERT_TRUE(run_until(io, [&] {
            auto written = run(io, (*stream)->write(pattern(1024, 6)));
            if (written && !*written)
                failure = written->error();
            return failure.has_value();
        }));
        EXPECT_EQ(failure->kind, Errc::stream_stopped);
        EXPECT_EQ(failure->code, 43u);
        EXPECT_EQ(failure->message, "the peer stopped reading the stream with code 43");
    }
}

TEST_F(Streams, WritesAfterFinishingAreRefused)
{
    auto listener = make({ ALPN }, true);
    auto dialler = make({}, true);
    auto [connection, accepted] = connect(dialler, listener);
    auto stream = run(io, connection.open_bi());
    ASSERT_TRUE(stream && *stream);
    ASSERT_TRUE(run(io, send_all(**stream, pattern(10, 7)))->has_value());
    auto late = run(io, (*stream)->write(pattern(10, 8)));
    ASSERT_TRUE(late && !*late);
    EXPECT_EQ(late->error().kind, Errc::stream_closed);
    EXPECT_EQ(late->error().message, "this side already ended the stream");

    auto incoming = run(io, accepted.accept_bi());
    ASSERT_TRUE(incoming && *incoming);
    auto got = run(io, read_to_end(**incoming));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, pattern(10, 7));
}

TEST_F(Streams, APeerCannotOpenMoreStreamsThanItIsAllowed)
{
    auto listener = make({ ALPN }, true, 4);
    auto dialler = make({}, true);
    auto [connection, accepted] = connect(dialler, listener);

    std::vector<Stream> open;
    for (int i = 0; i < 4; ++i) {
        auto stream = run(io, connection.open_bi());
        ASSERT_TRUE(stream && *stream);
        ASSERT_TRUE(run(io, send_all(**stream, pattern(3, 9)))->has_value());
        open.push_back(**stream);
    }
    // The fifth waits for the peer, and the caller's time limit cancels the wait.
    auto fifth = run(io, within(connection.open_bi(), std::chrono::milliseconds(300)));
    ASSERT_TRUE(fifth.has_value());
    EXPECT_FALSE(fifth->has_value());

    // The listener sees exactly the four, and ending one of them makes room for one more.
    auto first = run(io, accepted.accept_bi());
    ASSERT_TRUE(first && *first);
    ASSERT_TRUE(run(io, read_to_end(**first))->has_value());
    ASSERT_TRUE(run(io, (*first)->finish())->has_value());
    ASSERT_TRUE(run(io, read_to_end(open[0]))->has_value());

    auto now = run(io, within(connection.open_bi(), std::chrono::seconds(5)));
    ASSERT_TRUE(now && *now && **now) << "the freed stream credit did not come back";
    auto sixth = run(io, within(connection.open_bi(), std::chrono::milliseconds(300)));
    ASSERT_TRUE(sixth.has_value());
    EXPECT_FALSE(sixth->has_value());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(run(io, accepted.accept_bi())->has_value());
}

TEST_F(Streams, StreamsAreAcceptedInTheOrderThePeerOpenedThem)
{
    auto listener = make({ ALPN }, false);
    auto dialler = make({}, false);
    auto [connection, accepted] = connect(dialler, listener);

    // Every packet of the first stream is lost for a while (they are the only large ones), so
    // the second stream reaches the listener first.
    relay.faults().lose = { dialler.id(), 1000 };
    auto first = run(io, connection.open_bi());
    ASSERT_TRUE(first && *first);
    auto sends_before = relay.sends();
    ASSERT_TRUE(run(io, send_all(**first, pattern(1100, 10), false))->has_value());
    ASSERT_TRUE(run_until(io, [&] { return relay.sends() > sends_before; }));
    auto second = run(io, connection.open_bi());
    ASSERT_TRUE(second && *second);
    ASSERT_TRUE(run(io, send_all(**second, pattern(100, 11)))->has_value());

    auto first_in = run(io, accepted.accept_bi());
    ASSERT_TRUE(first_in && *first_in);
    EXPECT_EQ((*first_in)->id(), (*first)->id());
    // It can be answered before any of its bytes arrived.
    ASSERT_TRUE(run(io, send_all(**first_in, pattern(7, 12)))->has_value());
    relay.faults().lose.reset();
    ASSERT_TRUE(run(io, (*first)->finish())->has_value());
    auto second_in = run(io, accepted.accept_bi());
    ASSERT_TRUE(second_in && *second_in);
    EXPECT_EQ((*second_in)->id(), (*second)->id());
    ASSERT_TRUE(run(io, send_all(**second_in, pattern(9, 13)))->has_value());

    struct Row {
        char const* name;
        Stream listener_side;
        Stream dialler_side;
        std::vector<std::uint8_t> sent;
        std::vector<std::uint8_t> answer;
    };
    for (auto const& row : std::vector<Row> {
             { "the stream whose packets were lost", **first_in, **first, pattern(1100, 10), pattern(7, 12) },
             { "the stream that overtook it", **second_in, **second, pattern(100, 11), pattern(9, 13) },
         }) {
        SCOPED_TRACE(row.name);
        auto got = run(io, read_to_end(row.listener_side));
        ASSERT_TRUE(got && *got) << (got ? got->error().message : "timed out");
        EXPECT_EQ(**got, row.sent);
        auto answer = run(io, read_to_end(row.dialler_side));
        ASSERT_TRUE(answer && *answer) << (answer ? answer->error().message : "timed out");
        EXPECT_EQ(**answer, row.answer);
    }
}

TEST_F(Streams, StoppingOrResettingAStreamBeforeItsBytesArriveReachesThePeer)
{
    auto listener = make({ ALPN }, false);
    auto dialler = make({}, false);
    auto [connection, accepted] = connect(dialler, listener);

    // The listener holds the first of two streams before any of its packets came through.
    relay.faults().lose = { dialler.id(), 1000 };
    auto open_behind = [&]() -> std::optional<std::pair<Stream, Stream>> {
        auto early = run(io, connection.open_bi());
        auto sends_before = relay.sends();
        if (!early || !*early || !run(io, send_all(**early, pattern(1100, 14), false))->has_value())
            return std::nullopt;
        if (!run_until(io, [&] { return relay.sends() > sends_before; }))
            return std::nullopt;
        auto late = run(io, connection.open_bi());
        if (!late || !*late || !run(io, send_all(**late, pattern(100, 15)))->has_value())
            return std::nullopt;
        auto early_in = run(io, accepted.accept_bi());
        auto late_in = run(io, accepted.accept_bi());
        if (!early_in || !*early_in || !late_in || !*late_in || (*early_in)->id() != (*early)->id())
            return std::nullopt;
        return std::pair { **early, **early_in };
    };

    {
        SCOPED_TRACE("the listener resets its side");
        auto streams = open_behind();
        ASSERT_TRUE(streams);
        auto& [dialled, held] = *streams;
        held.reset(45);
        relay.faults().lose.reset();
        std::vector<std::uint8_t> buffer(16);
        auto failed = run(io, dialled.read(buffer));
        ASSERT_TRUE(failed && !*failed);
        EXPECT_EQ(failed->error().kind, Errc::stream_reset);
        EXPECT_EQ(failed->error().code, 45u);
        relay.faults().lose = { dialler.id(), 1000 };
    }
    {
        SCOPED_TRACE("the listener stops reading");
        auto streams = open_behind();
        ASSERT_TRUE(streams);
        auto& [dialled, held] = *streams;
        // The listener's own direction ends first, so that the code is final once the stream
        // closes.
        ASSERT_TRUE(run(io, held.finish())->has_value());
        held.stop(44);
        relay.faults().lose.reset();
        auto answer = run(io, read_to_end(dialled));
        ASSERT_TRUE(answer && *answer);
        EXPECT_TRUE((*answer)->empty());
        std::optional<Error> failure;
        ASSERT_TRUE(run_until(io, [&] {
            auto written = run(io, dialled.write(pattern(1024, 16)));
            if (written && !*written)
                failure = written->error();
            return failure.has_value();
        }));
        EXPECT_EQ(failure->kind, Errc::stream_stopped);
        EXPECT_EQ(failure->code, 44u);
    }
}

TEST_F(Streams, ClosingTheConnectionFailsPendingOperationsWithTheReason)
{
    auto listener = make({ ALPN }, true);
    auto dialler = make({}, true);
    auto [connection, accepted] = connect(dialler, listener);
    auto stream = run(io, connection.open_bi());
    ASSERT_TRUE(stream && *stream);
    ASSERT_TRUE(run(io, (*stream)->write(pattern(1, 1)))->has_value());
    auto incoming = run(io, accepted.accept_bi());
    ASSERT_TRUE(incoming && *incoming);
    std::vector<std::uint8_t> one(1);
    ASSERT_TRUE(run(io, (*incoming)->read(one))->has_value());

    auto pending_read = spawn(io, (*incoming)->read(one));
    auto pending_accept = spawn(io, accepted.accept_bi());
    run_for(io, std::chrono::milliseconds(50));
    connection.close(7, "bye");
    ASSERT_TRUE(run_until(io, [&] { return pending_read->has_value() && pending_accept->has_value(); }));
    for (auto const* error : { &pending_read->value().error(), &pending_accept->value().error() }) {
        EXPECT_EQ(error->kind, Errc::connection_closed);
        EXPECT_EQ(error->message, "the connection is closed by the peer with code 7: bye");
    }
}


asio::awaitable<std::expected<void, Error>> write_byte_by_byte(Stream stream, std::vector<std::uint8_t> data)
{
    for (auto byte : data) {
        std::array<std::uint8_t, 1> one { byte };
        auto written = co_await stream.write(one);
        if (!written)
            co_return std::unexpected(written.error());
    }
    co_return co_await stream.finish();
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>> read_byte_by_byte(Stream stream)
{
    std::vector<std::uint8_t> got;
    std::array<std::uint8_t, 1> one {};
    for (;;) {
        auto n = co_await stream.read(one);
        if (!n)
            co_return std::unexpected(n.error());
        if (*n == 0)
            co_return got;
        got.push_back(one[0]);
    }
}

TEST_F(Streams, ManySmallWritesAndReadsThatNeedNoWaitAllComplete)
{
    // A write that fits the send buffer, or a read of bytes that are already there, finishes
    // without waiting. Taking a stream one byte at a time must not pile those operations up on
    // the stack.
    struct Row {
        char const* name;
        bool direct;
    };
    for (auto const& row : std::vector<Row> { { "through the relay", false }, { "on a direct path", true } }) {
        SCOPED_TRACE(row.name);
        auto listener = make({ ALPN }, row.direct);
        auto dialler = make({}, row.direct);
        auto [connection, accepted] = connect(dialler, listener);
        if (row.direct) {
            ASSERT_TRUE(run_until(io, [&] { return connection.route().kind == Route::Kind::direct; }));
        }
        auto stream = run(io, connection.open_bi());
        ASSERT_TRUE(stream && *stream);
        auto body = pattern(300 * 1024, 3);
        auto sent = spawn(io, write_byte_by_byte(**stream, body));
        auto incoming = run(io, accepted.accept_bi());
        ASSERT_TRUE(incoming && *incoming);
        auto got = run(io, read_byte_by_byte(**incoming), std::chrono::seconds(60));
        ASSERT_TRUE(got && *got) << (got ? got->error().message : "timed out");
        EXPECT_TRUE(**got == body) << (*got)->size() << " bytes against " << body.size();
        ASSERT_TRUE(run_until(io, [&] { return sent->has_value(); }));
        EXPECT_TRUE(sent->value().has_value());
    }
}

TEST_F(Streams, ACallerOnAStrandResumesOnItsStrand)
{
    // Answers that arrive in a receive batch complete their reads at once when the reader runs on
    // this thread; a reader on a strand must still resume on that strand, never inline on the
    // endpoint's.
    auto listener = make({ ALPN }, true);
    auto dialler = make({}, true);
    auto [connection, accepted] = connect(dialler, listener);
    asio::co_spawn(io, echo_connection(accepted), asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return connection.route().kind == Route::Kind::direct; }));

    auto on_a_strand = [&](auto strand) {
        std::optional<std::expected<int, std::string>> result;
        asio::co_spawn(strand, pings_on(strand, connection, 300), [&](std::exception_ptr, std::expected<int, std::string> r) { result = std::move(r); });
        EXPECT_TRUE(run_until(io, [&] { return result.has_value(); }, std::chrono::seconds(60)));
        return result;
    };
    struct Row {
        char const* name;
        std::optional<std::expected<int, std::string>> result;
    };
    for (auto const& row : std::vector<Row> {
             { "a strand of the io_context's executor", on_a_strand(asio::make_strand(io.get_executor())) },
             { "a strand of a type-erased executor", on_a_strand(asio::make_strand(asio::any_io_executor(io.get_executor()))) },
         }) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.result.has_value()) << "timed out";
        ASSERT_TRUE(row.result->has_value()) << row.result->error();
        EXPECT_EQ(**row.result, 0) << "resumptions off the strand";
    }
}

TEST_F(Streams, AReadThatGaveUpWaitingLeavesItsBufferAndLosesNoBytes)
{
    // Bytes that arrive while a reader waits go straight into its buffer; a reader that gave up
    // (its caller's time limit) must have taken its buffer back, and nothing may go missing.
    struct Row {
        char const* name;
        bool direct;
    };
    for (auto const& row : std::vector<Row> { { "through the relay", false }, { "on a direct path", true } }) {
        SCOPED_TRACE(row.name);
        auto listener = make({ ALPN }, row.direct);
        auto dialler = make({}, row.direct);
        auto [connection, accepted] = connect(dialler, listener);
        if (row.direct) {
            ASSERT_TRUE(run_until(io, [&] { return connection.route().kind == Route::Kind::direct; }));
        }
        auto stream = run(io, connection.open_bi());
        ASSERT_TRUE(stream && *stream);
        auto head = pattern(5, 1);
        ASSERT_TRUE(run(io, send_all(**stream, head, false))->has_value());
        auto incoming = run(io, accepted.accept_bi());
        ASSERT_TRUE(incoming && *incoming);
        std::vector<std::uint8_t> got(head.size());
        auto first = run(io, (*incoming)->read(got));
        ASSERT_TRUE(first && *first);
        got.resize(**first);

        {
            auto scratch = std::make_unique<std::vector<std::uint8_t>>(64, 0x23);
            auto gave_up = run(io, within((*incoming)->read(*scratch), std::chrono::milliseconds(200)));
            ASSERT_TRUE(gave_up.has_value());
            EXPECT_FALSE(gave_up->has_value());
            EXPECT_EQ(*scratch, std::vector<std::uint8_t>(64, 0x23));
        }
        auto body = pattern(300 * 1024, 2);
        ASSERT_TRUE(run(io, send_all(**stream, body))->has_value());
        auto rest = run(io, read_to_end(**incoming), std::chrono::seconds(30));
        ASSERT_TRUE(rest && *rest) << (rest ? rest->error().message : "timed out");
        got.insert(got.end(), (*rest)->begin(), (*rest)->end());
        auto sent = head;
        sent.insert(sent.end(), body.begin(), body.end());
        EXPECT_TRUE(got == sent) << got.size() << " bytes against " << sent.size();
    }
}


// Messages of 1 to `largest` bytes, each answered by the peer's echo before the next: the
// exchange a request and its answer make. What arrives must be what was sent.
asio::awaitable<std::expected<void, std::string>> exchange_many(Connection connection, std::size_t count, std::size_t largest = 40)
{
    auto stream = co_await connection.open_bi();
    if (!stream)
        co_return std::unexpected(stream.error().message);
    std::vector<std::uint8_t> answer(largest + 24);
    for (std::size_t i = 0; i < count; ++i) {
        auto message = pattern(1 + i % largest, static_cast<std::uint8_t>(i));
        std::span<std::uint8_t const> out(message);
        auto written = co_await stream->write(out);
        if (!written)
            co_return std::unexpected("message " + std::to_string(i) + ": " + written.error().message);
        std::size_t got = 0;
        while (got < message.size()) {
            auto into = std::span(answer).subspan(got, message.size() - got);
            auto n = co_await stream->read(into);
            if (!n || *n == 0)
                co_return std::unexpected("answer " + std::to_string(i) + " cut short");
            got += *n;
        }
        if (!std::equal(message.begin(), message.end(), answer.begin()))
            co_return std::unexpected("answer " + std::to_string(i) + " differs from its message");
    }
    co_await stream->finish();
    auto end = co_await stream->read(answer);
    if (!end || *end != 0)
        co_return std::unexpected(std::string("the echo did not end the stream"));
    co_return std::expected<void, std::string> {};
}

TEST_F(Streams, SmallMessagesPastTheFlowControlWindowsKeepFlowing)
{
    // Requests and answers of a few hundred bytes, more than the stream's window and half the
    // connection's in all: the credit that reading gives back must reach the writer in the small
    // packets that carry the answers, or the exchange stalls once the first window is spent.
    struct Row {
        char const* name;
        bool direct;
    };
    for (auto const& row : std::vector<Row> { { "through the relay", false }, { "on a direct path", true } }) {
        SCOPED_TRACE(row.name);
        auto listener = make({ ALPN }, row.direct);
        auto dialler = make({}, row.direct);
        auto [connection, accepted] = connect(dialler, listener);
        asio::co_spawn(io, echo_connection(accepted), asio::detached);
        if (row.direct) {
            ASSERT_TRUE(run_until(io, [&] { return connection.route().kind == Route::Kind::direct; }));
        }
        // 8,000 messages of 300 bytes on average: 2.4 MB each way.
        auto exchanged = run(io, exchange_many(connection, 8000, 600), std::chrono::seconds(60));
        ASSERT_TRUE(exchanged.has_value()) << "timed out";
        EXPECT_TRUE(exchanged->has_value()) << exchanged->error();
    }
}

TEST_F(Streams, AnEndpointOnAThreadOfItsOwnAnswersEveryMessage)
{
    // Two peers are two programs: here the listener runs on an io_context and thread of its own
    // while the dialler runs on the test's. Answers that come back at once are handed over
    // within one receive batch, on whichever thread the reader runs.
    struct Row {
        char const* name;
        bool direct;
        bool echo_on_its_thread; // else the echo runs on the test's thread, across from its endpoint
    };
    for (auto const& row : std::vector<Row> {
             { "through the relay", false, true },
             { "on a direct path", true, true },
             { "on a direct path, the echo on another thread than its endpoint", true, false } }) {
        SCOPED_TRACE(row.name);
        asio::io_context side;
        auto work = asio::make_work_guard(side);
        std::thread side_thread([&] { side.run(); });
        struct Joiner {
            asio::io_context& io;
            std::thread& thread;
            ~Joiner()
            {
                io.stop();
                if (thread.joinable())
                    thread.join();
            }
        } joiner { side, side_thread };

        auto options = test_options({ ALPN });
        options.direct_paths = row.direct;
        std::optional<Endpoint> listener = Endpoint::create(side.get_executor(), SecretKey::generate(), { relay.url() }, options).value();
        std::atomic<bool> served = false;
        auto& echo_io = row.echo_on_its_thread ? side : io;
        auto serve = echo_server(*listener);
        asio::co_spawn(echo_io, std::move(serve), [&](std::exception_ptr) { served = true; });
        ASSERT_TRUE(run_until(io, [&] { return relay.has(listener->id()); }));
        auto dialler = make({}, row.direct);
        auto dialled = run(io, dialler.connect(PeerAddr { listener->id(), { relay.url() } }, ALPN));
        ASSERT_TRUE(dialled && *dialled) << (dialled && !*dialled ? dialled->error().message : "no answer");
        auto connection = **dialled;
        if (row.direct) {
            ASSERT_TRUE(run_until(io, [&] { return connection.route().kind == Route::Kind::direct; }));
        }

        auto exchanged = run(io, exchange_many(connection, 2000), std::chrono::seconds(60));
        ASSERT_TRUE(exchanged.has_value()) << "timed out";
        EXPECT_TRUE(exchanged->has_value()) << exchanged->error();

        connection.close(0, "done");
        listener->close();
        EXPECT_TRUE(run_until(io, [&] { return served.load(); }));
        work.reset();
        side.stop();
        side_thread.join();
        // What the listener's thread left (its handles' clean-up) runs here.
        listener.reset();
        side.restart();
        run_for(side, std::chrono::milliseconds(50));
    }
}

}
