// Endpoints on loopback with a test relay: who is who, refusals, close reasons, the relay's
// failures and lies, direct paths found and lost.
#include "p2p/endpoint.hpp"

#include "fake_relay.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <array>
#include <memory>
#include <thread>

namespace {

using namespace p2p;
using namespace p2p::testing;

// The protocol name that dial() asks for by default. A listener has to be made with it in its
// list, or the default dial ends in alpn_refused.
constexpr char ALPN[] = "test/1";

// The tests' own thread drives one io_context through run, run_until, run_for and spawn, so
// endpoints and relays make progress only while one of these is running. A test that needs a
// misbehaving relay creates its own and has to name it both to make() and to dial(), because both
// fall back to the fixture's relay.
class Endpoints : public ::testing::Test {
protected:
    // Creates an endpoint with a fresh key and exactly one relay. If creation fails, value()
    // throws and the test fails there. An empty protocol list gives an endpoint that can dial but
    // whose accept() reports invalid_argument.
    Endpoint make(std::vector<std::string> alpns = {}, Options options = test_options(), std::optional<RelayUrl> via = std::nullopt)
    {
        // The first argument replaces whatever protocol list the options carried, so a listener
        // must name its protocols there even when its options already hold them.
        options.alpns = std::move(alpns);
        return Endpoint::create(io.get_executor(), SecretKey::generate(), { via.value_or(relay.url()) }, options).value();
    }

    // With direct paths off a route cannot move to UDP while a test is looking at it, so a test
    // can expect Route::Kind::relay and count on the relay's faults to touch the traffic.
    static Options relay_only()
    {
        auto options = test_options();
        options.direct_paths = false;
        return options;
    }

    // The result has two layers. The outer optional is empty when the limit ran out first, and the
    // inner expected holds the connection or the error that connect() gave. That is why callers
    // check `connection && *connection` for success and `connection && !*connection` for a
    // refusal.
    std::optional<std::expected<Connection, Error>> dial(Endpoint& from, EndpointId const& to, std::string alpn = ALPN,
        std::optional<RelayUrl> via = std::nullopt, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        return run(io, from.connect(PeerAddr { to, { via.value_or(relay.url()) } }, std::move(alpn)), limit);
    }

    // Declared before the relay, which is built on it and must be destroyed before it.
    asio::io_context io;
    FakeRelay relay { io };
};

TEST_F(Endpoints, BothSidesLearnTheOthersProvenId)
{
    // The dialled protocol stands second in the list, so the alpn() checks below show the
    // negotiated name and not merely the first one offered.
    auto listener = make({ "other/2", ALPN }, relay_only());
    auto dialler = make({}, relay_only());
    // Started before the dial, so that the accept is already waiting while dial() runs the
    // io_context. The result is polled through `accepted`, which stays empty until the coroutine
    // ends.
    auto accepted = spawn(io, listener.accept());
    auto connection = dial(dialler, listener.id());
    ASSERT_TRUE(connection && *connection) << (connection && !*connection ? connection->error().message : "no answer");
    // The two sides finish the handshake at different moments, so a completed dial does not mean
    // that the accept has returned yet.
    ASSERT_TRUE(run_until(io, [&] { return accepted->has_value(); }));
    ASSERT_TRUE(accepted->value().has_value());

    EXPECT_EQ((*connection)->peer_id(), listener.id());
    EXPECT_EQ((*connection)->alpn(), ALPN);
    EXPECT_EQ(accepted->value()->peer_id(), dialler.id());
    EXPECT_EQ(accepted->value()->alpn(), ALPN);
    EXPECT_FALSE((*connection)->close_reason().has_value());
    auto route = (*connection)->route();
    EXPECT_EQ(route.kind, Route::Kind::relay);
    EXPECT_EQ(route.relay, relay.url());

    // The echo has to be running before round_trip starts, since the dialler waits for its bytes
    // to come back.
    asio::co_spawn(io, echo_connection(accepted->value().value()), asio::detached);
    auto answer = run(io, round_trip(**connection, pattern(1000, 1)));
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, pattern(1000, 1));
}

TEST_F(Endpoints, ADiallerRefusesAPeerWhoseKeyIsNotTheDialledId)
{
    // A relay that hands every datagram to the listener, whatever id the dialler asked for.
    FakeRelay liar(io);
    auto listener = make({ ALPN }, relay_only(), liar.url());
    auto dialler = make({}, relay_only(), liar.url());
    // The listener's id exists only once its key has been generated, so the fault is set after
    // make() and before the first dial.
    liar.faults().misroute_to = listener.id();
    auto accepted = spawn(io, listener.accept());
    // No endpoint holds this key, so whoever answers the dial must prove a different one.
    auto dialled_id = SecretKey::generate().public_key();

    auto connection = dial(dialler, dialled_id, ALPN, liar.url());
    // Checked apart from the next line: a dial that merely timed out would be empty here, and
    // reading its error would be invalid.
    ASSERT_TRUE(connection.has_value());
    ASSERT_FALSE(connection->has_value());
    EXPECT_EQ(connection->error().kind, Errc::wrong_peer_key);
    EXPECT_EQ(connection->error().message,
        "the peer proved the key " + listener.id().to_string() + ", not the dialled " + dialled_id.to_string());
    // Gives the listener time to hand out a connection wrongly. The accept must still be waiting
    // afterwards, as the dialler broke off the handshake.
    run_for(io, std::chrono::milliseconds(200));
    EXPECT_FALSE(accepted->has_value());
}

TEST_F(Endpoints, ADialForAProtocolTheListenerDoesNotSpeakIsRefused)
{
    auto listener = make({ ALPN }, relay_only());
    auto dialler = make({}, relay_only());
    // The accept is waiting during the refused dial, so a connection that got through despite the
    // protocol mismatch would show up in `accepted`.
    auto accepted = spawn(io, listener.accept());
    auto connection = dial(dialler, listener.id(), "other/1");
    ASSERT_TRUE(connection && !*connection);
    EXPECT_EQ(connection->error().kind, Errc::alpn_refused);
    EXPECT_EQ(connection->error().message, "the peer does not speak other/1");
    run_for(io, std::chrono::milliseconds(100));
    EXPECT_FALSE(accepted->has_value());
}

TEST_F(Endpoints, BadDialArgumentsAreRefusedBeforeAnythingIsSent)
{
    auto dialler = make();
    struct Row {
        char const* name;
        EndpointId to;
        std::string alpn;
        Errc kind;
        char const* message;
    };
    // The protocol rows sit just outside both ends of the allowed range, at 0 and 256 bytes. TLS
    // carries the length of such a name in one byte, which makes 255 the most it can express.
    for (auto const& row : std::vector<Row> {
             { "an empty protocol", SecretKey::generate().public_key(), "", Errc::invalid_argument, "an application protocol name is 1 to 255 bytes" },
             { "an overlong protocol", SecretKey::generate().public_key(), std::string(256, 'p'), Errc::invalid_argument, "an application protocol name is 1 to 255 bytes" },
             { "itself", dialler.id(), ALPN, Errc::invalid_argument, "an endpoint cannot dial itself" },
         }) {
        SCOPED_TRACE(row.name);
        auto connection = dial(dialler, row.to, row.alpn);
        ASSERT_TRUE(connection && !*connection);
        EXPECT_EQ(connection->error().kind, row.kind);
        EXPECT_EQ(connection->error().message, row.message);
    }
    // Checked after the loop, so one count covers all three dials: none of them made the relay
    // handle a datagram.
    EXPECT_EQ(relay.sends(), 0u);
    // This endpoint was made without protocols. Its accept() must fail instead of waiting for a
    // connection that could never be agreed on.
    auto no_listening = run(io, dialler.accept());
    ASSERT_TRUE(no_listening && !*no_listening);
    EXPECT_EQ(no_listening->error().kind, Errc::invalid_argument);
}

TEST_F(Endpoints, AnEndpointRunsOnAnIoContextsExecutorOrAStrandOfOne)
{
    struct Row {
        char const* name;
        asio::any_io_executor executor;
    };
    // create() receives a type-erased executor, yet the endpoint needs the io_context behind it.
    // Each row hides the same context under another concrete type: the work-tracking executor
    // differs in type from the plain one, and the last strand wraps an executor that is itself
    // type-erased.
    for (auto const& row : std::vector<Row> {
             { "the io_context's executor", io.get_executor() },
             { "one that counts work", asio::prefer(io.get_executor(), asio::execution::outstanding_work.tracked) },
             { "a strand of it", asio::make_strand(io.get_executor()) },
             { "a strand of it made through any_io_executor", asio::make_strand(asio::any_io_executor(io.get_executor())) },
         }) {
        SCOPED_TRACE(row.name);
        auto options = relay_only();
        options.alpns = { ALPN };
        auto made = Endpoint::create(row.executor, SecretKey::generate(), { relay.url() }, options);
        ASSERT_TRUE(made) << made.error();
        asio::co_spawn(io, echo_server(*made), asio::detached);
        auto dialler = make({}, relay_only());
        auto connection = dial(dialler, made->id());
        ASSERT_TRUE(connection && *connection) << (connection && !*connection ? connection->error().message : "no answer");
        auto message = pattern(3000, 7);
        auto back = run(io, round_trip(**connection, message));
        ASSERT_TRUE(back && *back) << (back && !*back ? back->error().message : "no answer");
        EXPECT_EQ(**back, message);
        (*connection)->close(0, "done");
        made->close();
        dialler.close();
    }

    // A thread pool's executor converts to any_io_executor as well, so the call compiles, but
    // there is no io_context behind it. The refusal has to come at run time as an error value.
    asio::thread_pool pool(1);
    auto refused = Endpoint::create(pool.get_executor(), SecretKey::generate(), { relay.url() }, test_options());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "an endpoint runs on the executor of an io_context, or on a strand of one");
    pool.join();
}

TEST_F(Endpoints, ThePeerLearnsHowAConnectionWasClosed)
{
    // One listener serves all the rows, while each row makes its own dialler, because the last row
    // closes the whole endpoint.
    auto listener = make({ ALPN });
    using Kind = CloseReason::Kind;
    enum class How { close, close_out_of_range, drop_last_handle, close_endpoint };
    struct Row {
        char const* name;
        How how;
        // Empty when the dialler has no handle left to ask, as after dropping the last one. In the
        // expected values the bool is true on the side whose peer did the closing.
        std::optional<CloseReason> dialler_sees;
        CloseReason listener_sees;
    };
    // The largest value a QUIC variable-length integer can carry, 62 bits wide.
    auto const longest = (1ull << 62) - 1;
    for (auto const& row : std::vector<Row> {
             { "an application code and reason", How::close, CloseReason { Kind::application, false, 7, "bye" }, { Kind::application, true, 7, "bye" } },
             { "a code beyond QUIC's range and an overlong reason are cut", How::close_out_of_range,
                 CloseReason { Kind::application, false, longest, std::string(512, 'r') }, { Kind::application, true, longest, std::string(512, 'r') } },
             { "the last handle dropped", How::drop_last_handle, std::nullopt, { Kind::application, true, 0, "" } },
             { "the endpoint closed", How::close_endpoint, CloseReason { Kind::application, false, 0, "endpoint closed" },
                 { Kind::application, true, 0, "endpoint closed" } },
         }) {
        SCOPED_TRACE(row.name);
        auto dialler = make();
        auto accepted = spawn(io, listener.accept());
        auto dialled = dial(dialler, listener.id());
        ASSERT_TRUE(dialled && *dialled);
        ASSERT_TRUE(run_until(io, [&] { return accepted->has_value(); }));
        auto theirs = accepted->value().value();
        // Takes a handle of its own so that the one inside `dialled` can be dropped. If `dialled`
        // kept its copy, ours.reset() would not release the last handle and the connection would
        // stay open.
        std::optional<Connection> ours = **dialled;
        dialled.reset();

        switch (row.how) {
        case How::close:
            ours->close(7, "bye");
            break;
        case How::close_out_of_range:
            // Both values are beyond the limits: 2^64 - 1 is cut to 2^62 - 1, and 600 characters
            // to 512. The row expects the cut values on the dialler's side too, so its own
            // close_reason() matches what the peer receives.
            ours->close(~0ull, std::string(600, 'r'));
            break;
        case How::drop_last_handle:
            ours.reset();
            break;
        case How::close_endpoint:
            dialler.close();
            break;
        }
        ASSERT_TRUE(run_until(io, [&] { return theirs.close_reason().has_value(); }));
        EXPECT_EQ(*theirs.close_reason(), row.listener_sees);
        // Also guards the dereference of `ours`, which is empty in the one row that expects
        // nothing here.
        if (row.dialler_sees) {
            ASSERT_TRUE(run_until(io, [&] { return ours->close_reason().has_value(); }));
            EXPECT_EQ(*ours->close_reason(), *row.dialler_sees);
        }
    }
}

TEST_F(Endpoints, AVanishedPeerEndsTheConnectionAtTheIdleTimeout)
{
    // The listener runs on an io_context of its own that stops: it falls silent without closing.
    asio::io_context silent;
    // The protocol goes in through test_options because make() is not used: it would put the
    // listener on the fixture's io_context, which cannot stop without stopping the dialler too.
    auto options = test_options({ ALPN });
    options.idle_timeout = std::chrono::milliseconds(800);
    auto listener = Endpoint::create(silent.get_executor(), SecretKey::generate(), { relay.url() }, options).value();
    // Atomic, as the test's thread sets it while the listener's thread reads it.
    std::atomic<bool> stop_listener = false;
    std::thread listener_thread([&] {
        // Running in slices of 10 ms lets the loop look at the flag again soon after it is set.
        // Leaving the loop closes nothing: the listener's socket stays open, but no handler runs
        // to answer.
        while (!stop_listener)
            silent.run_for(std::chrono::milliseconds(10));
    });
    // A failed ASSERT returns from the test early, and destroying a thread that is still joinable
    // ends the process. This destructor runs before the thread's own and joins it on every way
    // out. The joinable() check covers the normal course, where the test has already joined.
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
    } joiner { stop_listener, listener_thread };
    // The listener signs in from another thread at its own pace, and a dial to a peer the relay
    // does not know yet would be refused at once.
    ASSERT_TRUE(run_until(io, [&] { return relay.has(listener.id()); }));
    auto dialler_options = test_options();
    // QUIC goes by the shorter of the two sides' idle timeouts, so giving both 800 ms leaves no
    // doubt which value applies.
    dialler_options.idle_timeout = std::chrono::milliseconds(800);
    auto dialler = make({}, dialler_options);
    auto connection = dial(dialler, listener.id());
    ASSERT_TRUE(connection && *connection) << (connection && !*connection ? connection->error().message : "no answer");
    auto stream = run(io, (*connection)->open_bi());
    ASSERT_TRUE(stream && *stream);

    // Keep-alive packets carry an idle connection as long as the peer answers them.
    run_for(io, std::chrono::milliseconds(1500));
    // 1500 ms without application data is nearly twice the 800 ms timeout, so the connection would
    // be gone by now if nothing had kept it alive.
    EXPECT_FALSE((*connection)->close_reason().has_value());

    stop_listener = true;
    listener_thread.join();
    std::vector<std::uint8_t> buffer(10);
    // Left waiting on purpose when the peer falls silent: the timeout must end reads already in
    // progress, not just later calls. The buffer is declared first because the read holds on to
    // it.
    auto pending = spawn(io, (*stream)->read(buffer));
    ASSERT_TRUE(run_until(io, [&] { return (*connection)->close_reason().has_value(); }, std::chrono::seconds(5)));
    EXPECT_EQ((*connection)->close_reason()->kind, CloseReason::Kind::idle_timeout);
    ASSERT_TRUE(run_until(io, [&] { return pending->has_value(); }));
    EXPECT_EQ(pending->value().error().kind, Errc::connection_closed);
    EXPECT_EQ(pending->value().error().message, "the connection is closed after the idle timeout");
    // With its thread joined, the listener's context may be run from here. restart() clears a
    // stopped state, in which run_for would return without running anything, and the short run
    // lets overdue handlers finish before the listener is destroyed.
    silent.restart();
    silent.run_for(std::chrono::milliseconds(50));
}

TEST_F(Endpoints, ADialToAPeerTheRelayDoesNotKnowFailsAtOnce)
{
    auto dialler = make({}, relay_only());
    auto absent = SecretKey::generate().public_key();
    auto started = std::chrono::steady_clock::now();
    auto connection = dial(dialler, absent);
    ASSERT_TRUE(connection && !*connection);
    EXPECT_EQ(connection->error().kind, Errc::unreachable);
    EXPECT_EQ(connection->error().message,
        "the relay " + relay.url().text() + " does not know the peer " + absent.short_string() + ": not here");
    // Long before the handshake limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, test_options().handshake_timeout / 2);
}

TEST_F(Endpoints, ARelayThatRefusesThisEndpointFailsItsDials)
{
    FakeRelay strict(io);
    // Set before the endpoint exists, so that its very first sign-in is refused.
    strict.faults().deny = "go away";
    auto dialler = make({}, relay_only(), strict.url());
    run_for(io, std::chrono::milliseconds(300));
    EXPECT_FALSE(dialler.online());
    EXPECT_FALSE(dialler.home_relay().has_value());
    auto connection = dial(dialler, SecretKey::generate().public_key(), ALPN, strict.url());
    ASSERT_TRUE(connection && !*connection);
    EXPECT_EQ(connection->error().kind, Errc::unreachable);
    // The relay's own words are passed on to the caller, so the dial reports why it was refused
    // and not just that the peer was unreachable.
    EXPECT_EQ(connection->error().message, "the relay " + strict.url().text() + " did not admit this endpoint: go away");
}

TEST_F(Endpoints, OnlineFollowsTheHomeRelay)
{
    auto endpoint = make();
    ASSERT_TRUE(run_until(io, [&] { return endpoint.online(); }, std::chrono::seconds(5)));
    EXPECT_EQ(endpoint.home_relay(), relay.url());
    EXPECT_EQ(endpoint.relays(), std::vector<RelayUrl> { relay.url() });

    // The relay goes away: online falls; it comes back on the same port: online rises again.
    auto port = relay.port();
    relay.stop();
    ASSERT_TRUE(run_until(io, [&] { return !endpoint.online(); }, std::chrono::seconds(5)));
    FakeRelay again(io, {}, port);
    ASSERT_TRUE(run_until(io, [&] { return endpoint.online(); }, std::chrono::seconds(5)));

    // A relay that keeps the connection but stops answering pings is not working either.
    again.faults().silent = true;
    ASSERT_TRUE(run_until(io, [&] { return !endpoint.online(); }, std::chrono::seconds(5)));
}

TEST_F(Endpoints, TheHomeRelayIsTheFirstThatAuthenticates)
{
    FakeRelay refusing(io);
    refusing.faults().deny = "not you";
    FakeRelay second(io);
    // Calls create() directly because make() passes a single relay. The refusing one comes first,
    // so list order alone would pick the wrong home.
    auto endpoint = Endpoint::create(io.get_executor(), SecretKey::generate(), { refusing.url(), second.url() }, test_options()).value();
    ASSERT_TRUE(run_until(io, [&] { return endpoint.online(); }, std::chrono::seconds(5)));
    EXPECT_EQ(endpoint.home_relay(), second.url());

    // Adding a relay twice, or one already known, changes nothing.
    endpoint.add_relay(second.url());
    // Parsing the text again gives a separate but equal URL, so duplicates have to be recognised
    // by value.
    endpoint.add_relay(*RelayUrl::parse(second.url().text()));
    endpoint.add_relay(relay.url());
    run_for(io, std::chrono::milliseconds(100));
    // The relay that refused the endpoint keeps its place in the list, and the one new address
    // goes to the end.
    EXPECT_EQ(endpoint.relays(), (std::vector<RelayUrl> { refusing.url(), second.url(), relay.url() }));
}

TEST_F(Endpoints, AListenerClosesAConnectionWhoseProvenKeyIsNotTheRelaysClaim)
{
    FakeRelay liar(io);
    auto listener = make({ ALPN }, relay_only(), liar.url());
    auto dialler = make({}, relay_only(), liar.url());
    // The relay presents the dialler's packets as someone else's, and hands the listener's
    // answers to that someone to the dialler, so the handshake completes.
    liar.faults().claim_source = SecretKey::generate().public_key();
    liar.faults().misroute_to = dialler.id();
    auto accepted = spawn(io, listener.accept());
    auto connection = dial(dialler, listener.id(), ALPN, liar.url());
    // The dial itself succeeds. In TLS 1.3 the client proves its key in its last handshake
    // message, so the dialler can be finished before the listener is able to compare that key with
    // the relay's claim. The refusal therefore arrives as a close of an established connection.
    ASSERT_TRUE(connection && *connection) << (connection && !*connection ? connection->error().message : "no answer");
    ASSERT_TRUE(run_until(io, [&] { return (*connection)->close_reason().has_value(); }));
    EXPECT_EQ(*(*connection)->close_reason(),
        (CloseReason { CloseReason::Kind::application, true, 0, "the relay's source does not match the key" }));
    run_for(io, std::chrono::milliseconds(100));
    // The mismatch is found before the connection is handed out, so the application on the
    // listener's side never sees it.
    EXPECT_FALSE(accepted->has_value());
}

TEST_F(Endpoints, ADirectPathIsConfirmedThenLostAndTheRouteFallsBackToTheRelay)
{
    // The listener can be reached directly only through a forwarder that the test cuts; the
    // dialler offers an address nobody listens on, so the only direct way is the forwarder's.
    UdpForwarder path(io);
    auto listener_options = test_options();
    listener_options.advertise = std::vector { path.address() };
    auto listener = make({ ALPN }, listener_options);
    // The forwarder and the listener need each other's address. The forwarder comes first because
    // its address goes into the listener's options, and it gets its target once the listener's
    // port is known.
    path.retarget(listener.local_address());
    auto dialler_options = test_options();
    dialler_options.advertise = std::vector { asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9) };
    auto dialler = make({}, dialler_options);
    asio::co_spawn(io, echo_server(listener), asio::detached);

    auto connection = dial(dialler, listener.id());
    ASSERT_TRUE(connection && *connection);
    auto& c = **connection;
    ASSERT_TRUE(run_until(io, [&] { return c.route().kind == Route::Kind::direct; }, std::chrono::seconds(5)));
    // The confirmed address is the one the dialler sends to, which is the forwarder's and not the
    // listener's own socket.
    EXPECT_EQ(c.route().address, path.address());
    // 307200 bytes cannot fit in a single UDP datagram, so the data has to cross the new path in
    // several packets.
    auto first = run(io, round_trip(c, pattern(300 * 1024, 2)));
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, pattern(300 * 1024, 2));

    // Three unanswered pings (one per 100 ms here) put the route back on the relay, and the
    // connection goes on through it.
    path.stop();
    auto cut = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_until(io, [&] { return c.route().kind == Route::Kind::relay; }, std::chrono::seconds(5)));
    // Guards against falling back too early. With pings at 0, 100 and 200 ms after the cut, the
    // third miss cannot come before 200 ms, whereas a route dropped at the first miss would show
    // up sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - cut, 2 * test_options().ping_interval);
    EXPECT_EQ(c.route().relay, relay.url());
    auto second = run(io, round_trip(c, pattern(300 * 1024, 3)));
    ASSERT_TRUE(second && *second) << (second && !*second ? second->error().message : "timed out");
    EXPECT_EQ(**second, pattern(300 * 1024, 3));
    // The same connection carried both transfers: the change of path and the packets lost at the
    // cut did not close it.
    EXPECT_FALSE(c.close_reason().has_value());
}

}

namespace {

TEST_F(Endpoints, APeerHomedAtAnotherRelayIsReachedThroughAnExtraRelayConnection)
{
    FakeRelay elsewhere(io);
    auto listener = make({ ALPN }, relay_only(), elsewhere.url());
    auto dialler = make({}, relay_only());
    asio::co_spawn(io, echo_server(listener), asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return listener.online() && dialler.online(); }));
    // Checked before the dial, so that the check after it shows the dial itself opened the extra
    // relay connection.
    EXPECT_FALSE(elsewhere.has(dialler.id()));

    auto connection = dial(dialler, listener.id(), ALPN, elsewhere.url());
    ASSERT_TRUE(connection && *connection) << (connection && !*connection ? connection->error().message : "no answer");
    EXPECT_TRUE(elsewhere.has(dialler.id()));
    EXPECT_EQ((*connection)->route().relay, elsewhere.url());
    auto answer = run(io, round_trip(**connection, pattern(20'000, 5)));
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, pattern(20'000, 5));
    // The home relay stays the one it was given; the other is only for that peer.
    EXPECT_EQ(dialler.home_relay(), relay.url());
    EXPECT_EQ(dialler.relays(), std::vector<RelayUrl> { relay.url() });
}

TEST_F(Endpoints, ADialTheCallerGivesUpOnLeavesNothingBehind)
{
    FakeRelay hole(io);
    // The relay still admits both endpoints but forwards nothing between them, so the dial is
    // neither answered nor refused and stays pending until the caller gives up.
    hole.faults().black_hole = true;
    auto listener = make({ ALPN }, relay_only(), hole.url());
    auto dialler = make({}, relay_only(), hole.url());
    ASSERT_TRUE(run_until(io, [&] { return listener.online() && dialler.online(); }));
    // The time limit comes from within(), inside the coroutine that run() drives. The outer result
    // therefore has to hold a value, as run() itself finished, while the inner one is empty
    // because the dial was abandoned.
    auto gave_up = run(io, within(dialler.connect(PeerAddr { listener.id(), { hole.url() } }, ALPN), std::chrono::milliseconds(300)));
    ASSERT_TRUE(gave_up.has_value());
    EXPECT_FALSE(gave_up->has_value());

    // The same endpoint dials on afterwards, through a relay that forwards.
    hole.faults().black_hole = false;
    auto accepted = spawn(io, listener.accept());
    auto connection = dial(dialler, listener.id(), ALPN, hole.url());
    ASSERT_TRUE(connection && *connection) << (connection && !*connection ? connection->error().message : "no answer");
    ASSERT_TRUE(run_until(io, [&] { return accepted->has_value(); }));
    EXPECT_EQ(accepted->value()->peer_id(), dialler.id());
}

}

namespace {

TEST_F(Endpoints, ADeviceBackOnANewPortWithTheSameKeyIsAnsweredThere)
{
    // The listener pings at the normal pace, so an old direct path it kept would swallow its
    // answers for several seconds, longer than the run limits below.
    auto listener_options = test_options();
    listener_options.ping_interval = Options {}.ping_interval;
    auto listener = make({ ALPN }, listener_options);
    // Made outside the loop, so both lives of the device have the same id while each opens a
    // socket of its own.
    auto const key = SecretKey::generate();
    auto const limit = test_options().handshake_timeout;

    for (auto const* life : { "first", "again" }) {
        SCOPED_TRACE(life);
        // Not made with make(), which would generate a new key. In the second round the listener,
        // which lives through both, may still hold a direct address for this id that belongs to a
        // closed socket.
        auto device = Endpoint::create(io.get_executor(), key, { relay.url() }, test_options()).value();
        // A dial the relay takes before the peer has signed in there is refused as "not here".
        ASSERT_TRUE(run_until(io, [&] { return listener.online(); }));
        auto accepted = spawn(io, listener.accept());
        auto connection = dial(device, listener.id(), ALPN, std::nullopt, limit);
        ASSERT_TRUE(connection && *connection) << (connection && !*connection ? connection->error().message : "no answer");
        ASSERT_TRUE(run_until(io, [&] { return accepted->has_value(); }, limit));
        auto theirs = accepted->value().value();
        asio::co_spawn(io, echo_connection(theirs), asio::detached);

        auto answer = run(io, round_trip(**connection, pattern(50'000, 7)), limit);
        ASSERT_TRUE(answer && *answer) << (answer ? answer->error().message : "no answer within the limit");
        EXPECT_EQ(**answer, pattern(50'000, 7));
        // The listener's way back is confirmed at the device's own port, not an earlier one.
        ASSERT_TRUE(run_until(io, [&] { return theirs.route().kind == Route::Kind::direct; }, limit));
        EXPECT_EQ(theirs.route().address, device.local_address());
        device.close();
        // Lets the closed device wind down before its successor signs in to the relay under the
        // same id.
        run_for(io, std::chrono::milliseconds(50));
    }
}

}

namespace {

TEST_F(Endpoints, ADialToAPeerBackOnANewPortWithTheSameKeyReachesItThere)
{
    // The dialler pings at the normal pace, so an old direct path it kept would swallow the new
    // handshake for longer than the handshake may take.
    auto device_options = test_options();
    device_options.ping_interval = Options {}.ping_interval;
    auto device = make({}, device_options);
    auto const key = SecretKey::generate();
    auto const limit = test_options().handshake_timeout;

    for (auto const* life : { "first", "again" }) {
        SCOPED_TRACE(life);
        auto listener = Endpoint::create(io.get_executor(), key, { relay.url() }, test_options({ ALPN })).value();
        asio::co_spawn(io, echo_server(listener), asio::detached);
        // A dial the relay takes before the listener has signed in there is refused as "not here".
        ASSERT_TRUE(run_until(io, [&] { return listener.online(); }));
        // The extra five seconds let connect() reach its own handshake timeout first, so a failure
        // shows its error message rather than just "no answer".
        auto connection = dial(device, listener.id(), ALPN, std::nullopt, limit + std::chrono::seconds(5));
        ASSERT_TRUE(connection && *connection) << (connection && !*connection ? connection->error().message : "no answer");
        auto& ours = **connection;
        auto answer = run(io, round_trip(ours, pattern(50'000, 9)), limit);
        ASSERT_TRUE(answer && *answer) << (answer ? answer->error().message : "no answer within the limit");
        EXPECT_EQ(**answer, pattern(50'000, 9));
        // The way to the listener is confirmed at its own port, not an earlier one.
        ASSERT_TRUE(run_until(io, [&] { return ours.route().kind == Route::Kind::direct; }, limit));
        EXPECT_EQ(ours.route().address, listener.local_address());
        ours.close(0, "done");
        listener.close();
        // The old connection has to be over on the dialler's side before the next round dials the
        // same id again.
        ASSERT_TRUE(run_until(io, [&] { return ours.close_reason().has_value(); }, limit));
    }
}

// Plain UDP sockets that count what reaches them.
struct CountingSockets {
    CountingSockets(asio::io_context& io, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            // Port 0 makes the kernel choose a free port, which is read back below. The sockets
            // are held by pointer because receive() keeps a reference to one, and that reference
            // must survive the vector's growth.
            auto& socket = sockets.emplace_back(std::make_unique<asio::ip::udp::socket>(io,
                asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
            addresses.push_back(socket->local_endpoint());
            receive(*socket);
        }
    }

    void receive(asio::ip::udp::socket& socket)
    {
        // Each completed receive starts the next one. The error check has to come before any use
        // of `this`: destroying the sockets aborts their receives, and those handlers may run once
        // the object is gone.
        socket.async_receive(asio::buffer(buffer), [this, &socket](std::error_code error, std::size_t) {
            if (error)
                return;
            ++received;
            receive(socket);
        });
    }

    std::vector<std::unique_ptr<asio::ip::udp::socket>> sockets;
    std::vector<asio::ip::udp::endpoint> addresses;
    // One buffer serves all the sockets, as the datagrams are counted but their contents are never
    // read.
    std::array<char, 2048> buffer {};
    std::size_t received = 0;
};

TEST_F(Endpoints, APeerThatKeepsOfferingAddressesGetsOnlySoManyPingsSentThere)
{
    // The victim pings at the normal pace and offers an address nobody answers on, so that no
    // direct path ever forms and the offers go on.
    auto victim_options = test_options({ ALPN });
    victim_options.ping_interval = Options {}.ping_interval;
    victim_options.advertise = std::vector { asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9) };
    auto victim = make({ ALPN }, victim_options);
    asio::co_spawn(io, echo_server(victim), asio::detached);

    // The peer names 16 addresses of the test's choosing, and offers them again every few ms.
    CountingSockets targets(io, 16);
    auto peer_options = test_options();
    peer_options.ping_interval = std::chrono::milliseconds(5);
    peer_options.advertise = targets.addresses;
    auto peer = make({}, peer_options);
    // Taken before the dial, so the time measured covers the whole period in which the victim's
    // budget could refill.
    auto const start = std::chrono::steady_clock::now();
    auto connection = dial(peer, victim.id());
    ASSERT_TRUE(connection && *connection) << (connection && !*connection ? connection->error().message : "no answer");

    // The first offers are answered with pings...
    ASSERT_TRUE(run_until(io, [&] { return targets.received >= 16; }, std::chrono::seconds(10)));
    // ...but hundreds more (each worth 16 pings or more) earn only the budget's slow refill.
    auto const sends = relay.sends();
    ASSERT_TRUE(run_until(io, [&] { return relay.sends() >= sends + 300; }, std::chrono::seconds(20)));
    // A fractional number of the victim's ping intervals, not the peer's 5 ms ones, since the
    // refill follows the victim's pace.
    auto const intervals = std::chrono::duration<double>(std::chrono::steady_clock::now() - start) / Options {}.ping_interval;
    // A first burst of 32, then 16 more per ping interval that passed (and one interval's grace).
    EXPECT_LE(static_cast<double>(targets.received), 32 + 16 * (intervals + 1));
}

}
