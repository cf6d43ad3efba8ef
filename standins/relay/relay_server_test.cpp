// The relay server in-process, against real endpoints and against raw clients that send exactly
// the bytes a test wants.
#include "relay_server.hpp"

#include "fake_relay.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/relay_protocol.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/write.hpp>

namespace {

using namespace p2p;
using namespace p2p::testing;
using asio::ip::tcp;
namespace proto = p2p::relay;

// Both ends must name the same ALPN, since the listener offers it in make() and the dialler asks
// for it in connect().
constexpr char ALPN[] = "test/1";
// With this token an asio operation hands its error code back as the first tuple element instead
// of throwing, so the helpers below can turn failures into std::unexpected.
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string const UPGRADE = "GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: p2p-relay-1\r\n\r\n";

// A client that speaks to the relay byte by byte.
struct RawClient {
    explicit RawClient(asio::io_context& io) : socket(io) { }
    tcp::socket socket;
    // Holds bytes that arrived but were not yet consumed as frames, so it has to live as long as
    // the connection and not just for one next_frame call.
    proto::FrameReader frames;
    std::string status;
};

// Takes the request by value, so the bytes stay in the coroutine frame while the write is
// suspended. A refusal such as 404 still counts as success here: the first line goes into
// client.status and the caller judges it.
asio::awaitable<std::expected<void, std::string>> open_raw(RawClient& client, std::uint16_t port, std::string request)
{
    tcp::endpoint where(asio::ip::make_address("127.0.0.1"), port);
    auto [connect_error] = co_await client.socket.async_connect(where, as_tuple);
    if (connect_error)
        co_return std::unexpected(connect_error.message());
    auto [write_error, written] = co_await asio::async_write(client.socket, asio::buffer(request), as_tuple);
    if (write_error)
        co_return std::unexpected(write_error.message());
    std::string head;
    std::array<char, 4096> chunk {};
    // A read may stop in the middle of the head or run past it, so this gathers until the blank
    // line is present and leaves the surplus for the frame reader.
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto [ec, n] = co_await client.socket.async_read_some(asio::buffer(chunk), as_tuple);
        if (ec)
            co_return std::unexpected("read: " + ec.message());
        head.append(chunk.data(), n);
    }
    auto end = head.find("\r\n\r\n");
    client.status = head.substr(0, head.find("\r\n"));
    // The relay's challenge can share a read with the end of the HTTP head. If the blank line
    // starts at offset 86 and 120 bytes arrived, the last 120 - 86 - 4 = 30 bytes are frame data;
    // dropping them would leave the reader out of step.
    client.frames.feed({ reinterpret_cast<std::uint8_t const*>(head.data()) + end + 4, head.size() - end - 4 });
    co_return std::expected<void, std::string> {};
}

// The next frame, or an error text ("closed" at the end of the stream).
asio::awaitable<std::expected<proto::Frame, std::string>> next_frame(RawClient& client)
{
    std::array<std::uint8_t, 16 * 1024> chunk {};
    for (;;) {
        // Buffered bytes are tried before the socket, because one read can carry several frames.
        // Reading first could wait for data that has already arrived.
        auto next = client.frames.next();
        // The reader has three outcomes: an error for a malformed stream, an empty optional when
        // more bytes are needed, and a complete frame.
        if (!next)
            co_return std::unexpected(next.error());
        if (*next)
            co_return std::move(**next);
        auto [ec, n] = co_await client.socket.async_read_some(asio::buffer(chunk), as_tuple);
        // A peer that closes while data is still unread can produce a reset instead of a clean
        // end, so both are reported as the same text.
        if (ec)
            co_return std::unexpected(ec == asio::error::eof || ec == asio::error::connection_reset ? std::string("closed") : ec.message());
        client.frames.feed({ chunk.data(), n });
    }
}

// The next frame that is not a ping from the relay.
asio::awaitable<std::expected<proto::Frame, std::string>> next_non_ping(RawClient& client)
{
    // Pings are skipped but not answered. A raw client that sends nothing else therefore still
    // runs into the relay's silence limit.
    for (;;) {
        auto frame = co_await next_frame(client);
        if (!frame || frame->type != proto::FrameType::ping)
            co_return frame;
    }
}

// The vector is taken by value so that it outlives the suspended write, even when the caller
// passes a temporary.
asio::awaitable<std::expected<void, std::string>> send_bytes(RawClient& client, std::vector<std::uint8_t> bytes)
{
    auto [ec, n] = co_await asio::async_write(client.socket, asio::buffer(bytes), as_tuple);
    if (ec)
        co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string> {};
}

// Each test gets its own relay on the loopback interface, with alice and bob admitted. Endpoints
// and raw clients share one io_context with it, so the relay makes progress only while a test is
// inside run, run_for or run_until.
class RelayServerTest : public ::testing::Test {
protected:
    RelayServerTest()
    {
        // Port 0 lets the system pick a free port, which is why the URL and authority can be
        // worked out only after the server exists.
        config.listen = { asio::ip::make_address("127.0.0.1"), 0 };
        // The limits are short so that the tests that wait for a drop finish quickly. Their ratio
        // matters too: 800 ms of silence at one ping per 200 ms leaves room for about four pings
        // before the drop.
        config.auth_limit = std::chrono::milliseconds(500);
        config.ping_interval = std::chrono::milliseconds(200);
        config.silence_limit = std::chrono::milliseconds(800);
        config.queue_limit = 256 * 1024;
        server = ::relay::RelayServer::create(io, config).value();
        url = *RelayUrl::parse("http://127.0.0.1:" + std::to_string(server->port()));
        authority = url.authority();
        server->set_admitted({ alice.public_key(), bob.public_key() });
    }

    // Builds an endpoint that has to go through a relay: with direct paths off, a connection that
    // works proves that the relay forwarded it. `via` replaces the fixture's relay, it does not
    // add a second one.
    Endpoint make(SecretKey const& key, std::vector<std::string> alpns = {}, std::optional<RelayUrl> via = std::nullopt)
    {
        auto options = test_options(std::move(alpns));
        options.direct_paths = false;
        return Endpoint::create(io.get_executor(), key, { via.value_or(url) }, options).value();
    }

    // A raw client that connected, upgraded and answered the challenge with `answer`; the
    // relay's verdict is the next frame.
    std::unique_ptr<RawClient> raw_authenticated(SecretKey const& key)
    {
        auto client = std::make_unique<RawClient>(io);
        // The checks in this helper are EXPECT and not ASSERT, because a fatal assertion returns
        // void and cannot be used in a function that returns a value.
        EXPECT_TRUE(run(io, open_raw(*client, server->port(), UPGRADE))->has_value());
        auto challenge = run(io, next_frame(*client))->value();
        auto nonce = proto::parse_challenge(challenge.payload)->nonce;
        // The answer is bound to three things: the key, the authority the client believes it is
        // talking to, and the nonce of this one connection.
        auto answer = proto::encode_frame(proto::FrameType::client_auth, proto::encode_client_auth(key, authority, nonce));
        EXPECT_TRUE(run(io, send_bytes(*client, answer))->has_value());
        auto verdict = run(io, next_frame(*client));
        EXPECT_TRUE(verdict && *verdict && (*verdict)->type == proto::FrameType::auth_ok);
        return client;
    }

    // Declared before the server so that it is destroyed after it; the server was created on this
    // context.
    asio::io_context io;
    ::relay::Config config;
    std::unique_ptr<::relay::RelayServer> server;
    // Only gives the member an initial value; the constructor body replaces it once the real port
    // is known.
    RelayUrl url = *RelayUrl::parse("http://127.0.0.1:1");
    std::string authority;
    SecretKey alice = SecretKey::generate();
    SecretKey bob = SecretKey::generate();
};

TEST_F(RelayServerTest, AdmittedEndpointsReachEachOtherAndNoOneElse)
{
    auto listener = make(alice, { ALPN });
    auto dialler = make(bob);
    // The echo loop has to be running before the dialler connects, or the round trip below would
    // get no answer.
    asio::co_spawn(io, echo_server(listener), asio::detached);
    auto connection = run(io, dialler.connect(PeerAddr { listener.id(), { url } }, ALPN));
    ASSERT_TRUE(connection && *connection) << (connection && !*connection ? connection->error().message : "no answer");
    // 200,000 bytes do not fit one frame, whose limit is 64 KiB, so the data has to cross the
    // relay in several pieces and come back intact. The same arguments give the same pattern,
    // which makes the comparison possible.
    auto answer = run(io, round_trip(**connection, pattern(200'000, 1)));
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, pattern(200'000, 1));
    EXPECT_TRUE(listener.online());
    EXPECT_TRUE(dialler.online());

    auto stranger = make(SecretKey::generate());
    // Gives the stranger time to try the relay and be turned away, so that the check below is not
    // true merely because nothing has happened yet.
    run_for(io, std::chrono::milliseconds(300));
    EXPECT_FALSE(stranger.online());
    auto refused = run(io, stranger.connect(PeerAddr { listener.id(), { url } }, ALPN));
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error().kind, Errc::unreachable);
    // The relay's own denial text must reach the caller inside the endpoint's error, so changing
    // the wording on either side breaks this line.
    EXPECT_EQ(refused->error().message, "the relay " + url.text() + " did not admit this endpoint: this endpoint is not admitted here");
}

TEST_F(RelayServerTest, RequestsThatAreNotTheUpgradeAreAnswered)
{
    struct Row {
        char const* name;
        std::string request;
        char const* status;
    };
    // The second row shows what the relay tolerates: a prefix before /relay, a query, a Connection
    // header with several entries and another letter case in the protocol name. The refusals
    // separate a wrong path or method (404), a missing or different upgrade (426) and a request
    // that is not HTTP/1.1 (400).
    for (auto const& row : std::vector<Row> {
             { "the upgrade", UPGRADE, "HTTP/1.1 101 Switching Protocols" },
             { "the upgrade below a base path", "GET /base/relay?x=1 HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: P2P-Relay-1\r\n\r\n", "HTTP/1.1 101 Switching Protocols" },
             { "another path", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: p2p-relay-1\r\n\r\n", "HTTP/1.1 404 Not Found" },
             { "another method", "POST /relay HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: p2p-relay-1\r\n\r\n", "HTTP/1.1 404 Not Found" },
             { "no upgrade header", "GET /relay HTTP/1.1\r\nConnection: Upgrade\r\n\r\n", "HTTP/1.1 426 Upgrade Required" },
             { "another protocol", "GET /relay HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", "HTTP/1.1 426 Upgrade Required" },
             { "no connection upgrade", "GET /relay HTTP/1.1\r\nUpgrade: p2p-relay-1\r\n\r\n", "HTTP/1.1 426 Upgrade Required" },
             { "HTTP/1.0", "GET /relay HTTP/1.0\r\nConnection: Upgrade\r\nUpgrade: p2p-relay-1\r\n\r\n", "HTTP/1.1 400 Bad Request" },
             { "garbage", "\x16\x03\x01 nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request" },
         }) {
        SCOPED_TRACE(row.name);
        RawClient client(io);
        auto opened = run(io, open_raw(client, server->port(), row.request));
        ASSERT_TRUE(opened && *opened) << (opened && !*opened ? opened->error() : "no answer");
        EXPECT_EQ(client.status, row.status);
    }
}

TEST_F(RelayServerTest, AnswersThatDoNotProveTheIdAreRefused)
{
    // A relay elsewhere that passes this relay's challenge on as its own captures a valid
    // signature, but for its own authority.
    RawClient victim_side(io);
    ASSERT_TRUE(run(io, open_raw(victim_side, server->port(), UPGRADE))->has_value());
    // This connection is left open and unanswered on purpose: its nonce is used again by the
    // replayed row.
    auto passed_on = proto::parse_challenge(run(io, next_frame(victim_side))->value().payload)->nonce;
    FakeRelay thief(io);
    // The nonce has to be in place before the endpoint is made, since the endpoint connects and
    // signs on its own.
    thief.faults().challenge = passed_on;
    auto victim = make(alice, {}, thief.url());
    ASSERT_TRUE(run_until(io, [&] { return !thief.last_auth().empty(); }));
    // The captured answer has an admitted key and the nonce the real relay is waiting for. Its
    // authority is the one thing that differs, so the refusal can only come from that.
    auto replay = proto::encode_frame(proto::FrameType::client_auth, thief.last_auth());

    struct Row {
        char const* name;
        std::function<std::vector<std::uint8_t>(std::array<std::uint8_t, 32> const&)> answer;
        std::optional<std::string> denial; // none: admitted
    };
    // The key is captured by reference and must outlive the rows, as bob and stranger do. The
    // authority is copied because some callers pass a temporary string.
    auto answer_for = [&](SecretKey const& key, std::string const& for_authority) {
        return [&key, for_authority](std::array<std::uint8_t, 32> const& nonce) {
            return proto::encode_frame(proto::FrameType::client_auth, proto::encode_client_auth(key, for_authority, nonce));
        };
    };
    // Signs correctly but is not on the list, which shows that the signature check and the
    // admission check give different denials.
    auto stranger = SecretKey::generate();
    for (auto const& row : std::vector<Row> {
             // First, before the relay's time limit for the passed-on challenge runs out.
             { "a challenge answered for another relay, replayed here", [&](auto const&) { return replay; }, "bad signature" },
             { "a signature for this relay", answer_for(bob, authority), std::nullopt },
             { "the same name by localhost", answer_for(bob, "localhost:" + std::to_string(server->port())), std::nullopt },
             { "a signature for another relay", answer_for(bob, "relay.example.com"), "bad signature" },
             { "a changed signature",
                 [&](auto const& nonce) {
                     auto frame = proto::encode_frame(proto::FrameType::client_auth, proto::encode_client_auth(bob, authority, nonce));
                     // One flipped bit keeps the frame at its proper length, so the denial comes
                     // from the signature check and not from the size check.
                     frame.back() ^= 1;
                     return frame;
                 },
                 "bad signature" },
             { "a valid answer from an id not on the list", answer_for(stranger, authority), "this endpoint is not admitted here" },
             { "an answer of the wrong size", [](auto const&) { return proto::encode_frame(proto::FrameType::client_auth, std::vector<std::uint8_t>(95)); },
                 "a client auth is 96 bytes, not 95" },
         }) {
        SCOPED_TRACE(row.name);
        // The replayed row answers the very challenge that was passed on.
        bool replayed = std::string(row.name).find("replayed") != std::string::npos;
        RawClient fresh(io);
        // The replay must arrive on the connection that was given this nonce. The other rows open
        // a fresh connection and read a challenge of their own.
        RawClient& client = replayed ? victim_side : fresh;
        std::array<std::uint8_t, 32> nonce = passed_on;
        if (!replayed) {
            ASSERT_TRUE(run(io, open_raw(client, server->port(), UPGRADE))->has_value());
            nonce = proto::parse_challenge(run(io, next_frame(client))->value().payload)->nonce;
        }
        ASSERT_TRUE(run(io, send_bytes(client, row.answer(nonce)))->has_value());
        auto verdict = run(io, next_frame(client));
        ASSERT_TRUE(verdict && *verdict);
        if (!row.denial) {
            EXPECT_EQ((*verdict)->type, proto::FrameType::auth_ok);
            // An admitted connection stays open, so the check for a closed stream below applies to
            // denials alone.
            continue;
        }
        EXPECT_EQ((*verdict)->type, proto::FrameType::auth_denied);
        EXPECT_EQ(proto::printable_text((*verdict)->payload), *row.denial);
        // A denial is final: after the reason the relay ends the stream and offers no second try
        // on the same connection.
        auto after = run(io, next_frame(client));
        ASSERT_TRUE(after && !*after);
        EXPECT_EQ(after->error(), "closed");
    }
}

TEST_F(RelayServerTest, SilentClientsAreDropped)
{
    // Before authenticating: the auth limit. The relay's clock starts once it has the connection,
    // so ours starts before connecting: the time we see is never shorter than the relay's.
    RawClient mute(io);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(io, open_raw(mute, server->port(), UPGRADE))->has_value());
    ASSERT_EQ(run(io, next_frame(mute))->value().type, proto::FrameType::challenge);
    // Five seconds is merely an upper bound for a hanging test. The lower bound below is the real
    // claim: no drop before the 500 ms auth limit.
    auto end = run(io, next_frame(mute), std::chrono::seconds(5));
    ASSERT_TRUE(end && !*end);
    EXPECT_EQ(end->error(), "closed");
    EXPECT_GE(std::chrono::steady_clock::now() - started, config.auth_limit);

    // After: the relay pings, and drops a client that never sends anything back.
    started = std::chrono::steady_clock::now();
    auto quiet = raw_authenticated(bob);
    // Counts the pings that arrive before the stream ends. None is answered, so the relay hears
    // nothing after the authentication.
    std::size_t pings = 0;
    for (;;) {
        auto frame = run(io, next_frame(*quiet), std::chrono::seconds(5));
        ASSERT_TRUE(frame.has_value());
        if (!*frame)
            break;
        if ((*frame)->type == proto::FrameType::ping)
            ++pings;
    }
    // About four pings fit into the silence limit; asking for two leaves slack for a slow machine.
    EXPECT_GE(pings, 2u);
    EXPECT_GE(std::chrono::steady_clock::now() - started, config.silence_limit);
}

TEST_F(RelayServerTest, PeerGoneIsSentOncePerIdAndSecond)
{
    auto client = raw_authenticated(bob);
    auto absent = SecretKey::generate().public_key();
    std::vector<std::uint8_t> sends;
    // All twenty sends go out in one write together with a closing ping. They reach the relay
    // close together, well inside the second in which it reports an absent id once.
    for (int i = 0; i < 20; ++i)
        proto::append_frame(sends, proto::FrameType::send, absent.bytes(), pattern(100, 1));
    std::vector<std::uint8_t> ping;
    proto::append_frame(ping, proto::FrameType::ping, pattern(8, 2));
    sends.insert(sends.end(), ping.begin(), ping.end());
    ASSERT_TRUE(run(io, send_bytes(*client, sends))->has_value());

    // Everything up to the answer to our ping: exactly one peer gone.
    std::size_t gone = 0;
    // The pong marks the end. The relay handles a client's frames in order, so any notice caused
    // by the sends has arrived before it.
    for (;;) {
        auto frame = run(io, next_non_ping(*client));
        ASSERT_TRUE(frame && *frame);
        if ((*frame)->type == proto::FrameType::pong)
            break;
        ASSERT_EQ((*frame)->type, proto::FrameType::peer_gone);
        EXPECT_EQ(proto::parse_peer_gone((*frame)->payload)->id, absent);
        ++gone;
    }
    EXPECT_EQ(gone, 1u);
}

TEST_F(RelayServerTest, TheNewestConnectionOfAnIdWins)
{
    auto first = raw_authenticated(bob);
    auto second = raw_authenticated(bob);
    // The older connection is told why before it is closed, so the notice has to be read before
    // the end of the stream.
    auto notice = run(io, next_non_ping(*first));
    ASSERT_TRUE(notice && *notice);
    EXPECT_EQ((*notice)->type, proto::FrameType::health);
    EXPECT_EQ(proto::printable_text((*notice)->payload), "replaced by a newer connection of this endpoint");
    auto end = run(io, next_non_ping(*first));
    ASSERT_TRUE(end && !*end);

    // A ping that gets its pong shows that the replacement left the newer connection working.
    std::vector<std::uint8_t> ping;
    proto::append_frame(ping, proto::FrameType::ping, pattern(8, 3));
    ASSERT_TRUE(run(io, send_bytes(*second, ping))->has_value());
    auto pong = run(io, next_non_ping(*second));
    ASSERT_TRUE(pong && *pong);
    EXPECT_EQ((*pong)->type, proto::FrameType::pong);
}

TEST_F(RelayServerTest, FramesOverTheLimitOrOutOfPlaceDropTheClient)
{
    struct Row {
        char const* name;
        std::vector<std::uint8_t> bytes;
    };
    auto id = alice.public_key();
    // The first row is a bare header: read with the most significant byte first, 00 01 00 01 is
    // 65,537, one more than 64 KiB, and the drop must not wait for a payload. The second
    // authentication has the right size of 96 bytes, so it is refused for its place and not its
    // length. The last two rows are one byte short of 32 and 8.
    for (auto const& row : std::vector<Row> {
             { "a length over 64 KiB", { static_cast<std::uint8_t>(proto::FrameType::send), 0x00, 0x01, 0x00, 0x01 } },
             { "a recv frame from a client", proto::encode_frame(proto::FrameType::recv, id.bytes()) },
             { "a second authentication", proto::encode_frame(proto::FrameType::client_auth, std::vector<std::uint8_t>(96)) },
             { "a send shorter than an id", proto::encode_frame(proto::FrameType::send, std::vector<std::uint8_t>(31)) },
             { "a ping of the wrong size", proto::encode_frame(proto::FrameType::ping, std::vector<std::uint8_t>(7)) },
         }) {
        SCOPED_TRACE(row.name);
        // Every row ends in a drop, so each needs a newly authenticated client.
        auto client = raw_authenticated(bob);
        ASSERT_TRUE(run(io, send_bytes(*client, row.bytes))->has_value());
        auto end = run(io, next_non_ping(*client));
        ASSERT_TRUE(end && !*end);
        EXPECT_EQ(end->error(), "closed");
    }
}

TEST_F(RelayServerTest, AClientThatDoesNotReadCannotMakeTheRelayHoardItsDatagrams)
{
    // Neither client is dropped for silence while the flood takes its time on a busy machine: a
    // client that reads nothing may still be connected, and it is the queue this test is about.
    config.silence_limit = std::chrono::minutes(5);
    // The server took its configuration when it was created, so a changed limit needs a new one.
    // That one listens on another port, hence the new authority: raw_authenticated signs for it,
    // and the old value would be denied.
    server = ::relay::RelayServer::create(io, config).value();
    server->set_admitted({ alice.public_key(), bob.public_key() });
    authority = RelayUrl::parse("http://127.0.0.1:" + std::to_string(server->port()))->authority();
    auto slow = raw_authenticated(alice);
    auto flooder = raw_authenticated(bob);
    // 32 MiB for a client that reads nothing meanwhile.
    std::vector<std::uint8_t> burst;
    // Each datagram with its 32-byte id is 60,032 bytes, under the 64 KiB frame limit, so the
    // flood is made of valid frames and tests the queue alone.
    for (int i = 0; i < 512; ++i)
        proto::append_frame(burst, proto::FrameType::send, alice.public_key().bytes(), pattern(60'000, static_cast<std::uint8_t>(i)));
    for (int round = 0; round < 1; ++round)
        ASSERT_TRUE(run(io, send_bytes(*flooder, burst), std::chrono::seconds(30))->has_value());

    // The relay kept up with the flooder and still answers it: the pong comes after every send
    // before it was handled.
    std::vector<std::uint8_t> ping;
    proto::append_frame(ping, proto::FrameType::ping, pattern(8, 4));
    ASSERT_TRUE(run(io, send_bytes(*flooder, ping))->has_value());
    auto pong = run(io, next_non_ping(*flooder));
    ASSERT_TRUE(pong && *pong);
    EXPECT_EQ((*pong)->type, proto::FrameType::pong);

    // The slow client gets what fitted its queue and the sockets' buffers, not everything.
    std::size_t received = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Stops at the first 300 ms without a frame, which means the backlog is drained, or after two
    // seconds in all.
    while (std::chrono::steady_clock::now() < deadline) {
        auto frame = run(io, next_non_ping(*slow), std::chrono::milliseconds(300));
        if (!frame || !*frame)
            break;
        if ((*frame)->type == proto::FrameType::recv)
            received += (*frame)->payload.size();
    }
    EXPECT_GT(received, 0u);
    // Half the burst is some 15 million bytes, far above the 256 KiB queue limit, so the bound
    // leaves generous room for socket buffers whose size depends on the system.
    EXPECT_LT(received, burst.size() / 2);
}

TEST_F(RelayServerTest, AnIdTakenOffTheListIsDropped)
{
    auto endpoint = make(alice);
    ASSERT_TRUE(run_until(io, [&] { return endpoint.online(); }, std::chrono::seconds(5)));
    // Replaces the whole list, and the change must reach a connection that is already open, not
    // just later ones.
    server->set_admitted({ bob.public_key() });
    ASSERT_TRUE(run_until(io, [&] { return !endpoint.online(); }, std::chrono::seconds(5)));
    // Its reconnects are refused now.
    run_for(io, std::chrono::milliseconds(500));
    EXPECT_FALSE(endpoint.online());
    server->set_admitted({ alice.public_key(), bob.public_key() });
    // The endpoint is not touched in between: it has to keep retrying by itself and get in once
    // its id is listed again.
    ASSERT_TRUE(run_until(io, [&] { return endpoint.online(); }, std::chrono::seconds(5)));
}

}
