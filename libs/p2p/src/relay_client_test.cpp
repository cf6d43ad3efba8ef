// What a broken or hostile relay, or anyone who can send UDP, can do to an endpoint: garbage
// frames and datagrams, frames over the limit, floods of handshakes, certificates that do not
// check out. And endpoints driven from several threads at once, and writes to a relay that its
// socket took only in part.
#include "p2p/endpoint.hpp"

#include "fake_relay.hpp"
#include "relay_client.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/strand.hpp>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

using namespace p2p;
using namespace p2p::testing;

// Protocol name both sides must share: listeners are created with it in their options, and
// diallers pass it to connect().
constexpr char ALPN[] = "test/1";

class RelayRobustness : public ::testing::Test {
protected:
    // Every call generates a fresh key, so two endpoints from here have different ids. `via`
    // replaces the fixture's relay as the endpoint's home relay. A failed creation throws from
    // value() and so ends the test at once.
    Endpoint make(std::vector<std::string> alpns = {}, bool direct = false, std::optional<RelayUrl> via = std::nullopt)
    {
        auto options = test_options(std::move(alpns));
        options.direct_paths = direct;
        return Endpoint::create(io.get_executor(), SecretKey::generate(), { via.value_or(relay.url()) }, options).value();
    }

    // The result has two layers: the outer optional is empty when no answer came in time, and the
    // inner expected carries the error of a connect that did finish. Callers have to check both,
    // in that order, before using the connection.
    std::optional<std::expected<Connection, Error>> dial(Endpoint& from, EndpointId const& to, std::optional<RelayUrl> via = std::nullopt)
    {
        return run(io, from.connect(PeerAddr { to, { via.value_or(relay.url()) } }, ALPN));
    }

    // An ASSERT here returns from this helper alone, and the calling test carries on. Callers pass
    // a new seed each time, so bytes left from an earlier exchange would not match.
    void expect_echo(Connection& connection, std::uint8_t seed)
    {
        auto answer = run(io, round_trip(connection, pattern(50'000, seed)));
        ASSERT_TRUE(answer && *answer) << (answer && !*answer ? answer->error().message : "no answer");
        EXPECT_EQ(**answer, pattern(50'000, seed));
    }

    // Must stay above `relay`, which is constructed from it and has to be destroyed before it.
    asio::io_context io;
    FakeRelay relay { io };
};

// The payload is `a` followed by `b`. For a recv frame that means the sender's id and then the
// datagram.
std::vector<std::uint8_t> frame(relay::FrameType type, std::span<std::uint8_t const> a, std::span<std::uint8_t const> b = {})
{
    std::vector<std::uint8_t> out;
    relay::append_frame(out, type, a, b);
    return out;
}

TEST_F(RelayRobustness, GarbageFromTheRelayIsIgnored)
{
    auto listener = make({ ALPN });
    auto dialler = make();
    asio::co_spawn(io, echo_server(listener), asio::detached);
    auto stranger = SecretKey::generate();
    std::vector<std::uint8_t> garbage;
    auto append = [&](std::vector<std::uint8_t> const& bytes) { garbage.insert(garbage.end(), bytes.begin(), bytes.end()); };
    auto noise = pattern(1500, 9);
    // 1200 bytes is the least a QUIC datagram carrying a client's Initial may have, so this one is
    // not dismissed for its size.
    auto initial_like = pattern(1200, 10);
    initial_like[0] = 0xc0; // long header, Initial
    initial_like[1] = 0;
    initial_like[2] = 0;
    initial_like[3] = 0;
    initial_like[4] = 1; // version 1
    initial_like[5] = 8; // destination id length
    // A type byte, a four-byte big-endian length of 2, then two bytes of payload. The length is
    // truthful, so a reader that skips the frame lands exactly on the start of the next one.
    std::vector<std::uint8_t> unknown_type { 0x7f, 0, 0, 0, 2, 1, 2 };
    append(unknown_type);
    append(frame(relay::FrameType::recv, stranger.public_key().bytes(), noise));
    append(frame(relay::FrameType::recv, stranger.public_key().bytes(), initial_like));
    // The id is whole and the datagram after it is empty, so the frame is well formed, unlike the
    // short recv frame in the next test.
    append(frame(relay::FrameType::recv, stranger.public_key().bytes()));
    append(frame(relay::FrameType::health, noise));
    // The payload is made up rather than copied from a ping.
    append(frame(relay::FrameType::pong, pattern(8, 1)));
    append(frame(relay::FrameType::challenge, noise));
    append(frame(relay::FrameType::peer_gone, stranger.public_key().bytes()));
    // Set before anything runs `io`. Both endpoints need it to run before they can connect, so
    // both get these bytes.
    relay.faults().after_auth = garbage;

    auto connection = dial(dialler, listener.id());
    ASSERT_TRUE(connection && *connection) << (connection && !*connection ? connection->error().message : "no answer");
    expect_echo(**connection, 1);
    EXPECT_TRUE(dialler.online());
    EXPECT_TRUE(listener.online());
    // Neither endpoint dropped its relay connection over it.
    EXPECT_EQ(relay.admitted(), 2u);
}

TEST_F(RelayRobustness, AFrameOverTheLimitEndsTheRelayConnectionNotTheEndpoint)
{
    struct Row {
        char const* name;
        std::vector<std::uint8_t> bytes;
    };
    auto id = SecretKey::generate().public_key();
    // The first row is a bare header: 00 01 00 01 is 65537, one more than 65536, and no payload
    // follows, so the length alone has to be enough to reject it. In the other two rows the length
    // is truthful, but 20 and 31 bytes are too few to hold an id.
    for (auto const& row : std::vector<Row> {
             { "a length over 64 KiB", { static_cast<std::uint8_t>(relay::FrameType::recv), 0x00, 0x01, 0x00, 0x01 } },
             { "a datagram frame shorter than an id", frame(relay::FrameType::recv, std::span(id.bytes()).first(20)) },
             { "a peer-gone shorter than an id", frame(relay::FrameType::peer_gone, std::vector<std::uint8_t>(31, 0)) },
         }) {
        SCOPED_TRACE(row.name);
        // A new relay for each row, so admitted() counts from zero. It is declared before the
        // endpoint that uses it and therefore outlives it.
        FakeRelay bad(io);
        bad.faults().after_auth = row.bytes;
        auto endpoint = make({}, false, bad.url());
        // It keeps reconnecting, one admission after another, and never counts as online.
        ASSERT_TRUE(run_until(io, [&] { return bad.admitted() >= 3; }, std::chrono::seconds(5)));
        EXPECT_FALSE(endpoint.online());
        // Once the relay behaves, the endpoint is back.
        bad.faults().after_auth.clear();
        // The pause between attempts has been doubling while the fault lasted, so the next attempt
        // may be some way off. That is why this waits instead of checking once.
        ASSERT_TRUE(run_until(io, [&] { return endpoint.online(); }, std::chrono::seconds(5)));
    }
}

TEST_F(RelayRobustness, GarbageAndFloodsOfUdpLeaveConnectionsWorking)
{
    auto listener = make({ ALPN }, true);
    auto dialler = make({}, true);
    asio::co_spawn(io, echo_server(listener), asio::detached);
    auto connection = dial(dialler, listener.id());
    ASSERT_TRUE(connection && *connection);
    // Without this wait the connection could still be going through the relay, and the echo at the
    // end would say nothing about the UDP path the junk is sent to.
    ASSERT_TRUE(run_until(io, [&] { return (*connection)->route().kind == Route::Kind::direct; }));

    // Port 0 lets the system pick, so the junk comes from an address that belongs to neither
    // endpoint.
    asio::ip::udp::socket attacker(io, { asio::ip::make_address("127.0.0.1"), 0 });
    auto target = listener.local_address();
    // Sends directly, without needing `io` to run. A packet that cannot be sent is simply lost,
    // which does not matter among so many.
    auto send = [&](std::vector<std::uint8_t> const& bytes) {
        std::error_code ignored;
        attacker.send_to(asio::buffer(bytes), target, 0, ignored);
    };
    // Random bytes, a disco magic with nothing valid behind it, a short header for no known
    // connection, and a flood of packets that look like fresh Initials.
    for (int i = 0; i < 50; ++i)
        send(pattern(static_cast<std::size_t>(1 + i * 29), static_cast<std::uint8_t>(i)));
    auto disco_like = pattern(300, 3);
    std::copy_n("p2pdisco", 8, disco_like.begin());
    send(disco_like);
    auto short_header = pattern(100, 4);
    // 0x40 leaves QUIC's long-header bit clear and sets the fixed bit, so the pattern bytes that
    // follow are taken for a connection id.
    short_header[0] = 0x40;
    send(short_header);
    for (int i = 0; i < 2000; ++i) {
        auto initial = pattern(1200, static_cast<std::uint8_t>(i));
        initial[0] = 0xc0;
        initial[1] = 0;
        initial[2] = 0;
        initial[3] = 0;
        initial[4] = 1;
        initial[5] = 16;
        // The destination id's length is in byte 5 and the id fills bytes 6 to 21, so byte 22 is
        // the length of the source id. With 16 there too, the header is consistent as far as byte
        // 38.
        initial[22] = 16;
        send(initial);
        // Runs `io` briefly at every hundredth packet, starting with the first, so the endpoints
        // read during the flood instead of meeting it only afterwards in the socket's buffer.
        if (i % 100 == 0)
            run_for(io, std::chrono::milliseconds(1));
    }
    // Gives the listener time to work through what is still waiting before the connections are
    // tested.
    run_for(io, std::chrono::milliseconds(200));

    expect_echo(**connection, 2);
    // The echo above shows that the existing connection survived. A new endpoint shows that the
    // flood did not use up the listener's room for new handshakes.
    auto another = make({}, true);
    auto fresh = dial(another, listener.id());
    ASSERT_TRUE(fresh && *fresh) << (fresh && !*fresh ? fresh->error().message : "no answer");
    expect_echo(**fresh, 3);
}

// ---- https relays ----

// A self-signed certificate for localhost, in PEM, with its key.
struct Certificate {
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_privkey_t key = nullptr;
    std::string pem;

    // The fields are filled in first, then signed, then exported. The signature covers the fields,
    // so a setter moved below the signing would make it invalid.
    Certificate()
    {
        gnutls_x509_privkey_init(&key);
        // For an elliptic key the size argument can name a curve, which is what the macro encodes,
        // so this makes a P-256 key.
        gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
        gnutls_x509_crt_init(&crt);
        gnutls_x509_crt_set_version(crt, 3);
        unsigned char serial[8];
        randombytes_buf(serial, sizeof(serial));
        // A set top bit would make the serial a negative number in DER, and serials must be
        // positive: 0xff becomes 0x7f.
        serial[0] &= 0x7f;
        gnutls_x509_crt_set_serial(crt, serial, sizeof(serial));
        auto now = std::time(nullptr);
        // Backdated by an hour, so the certificate is already valid when it is checked moments
        // later.
        gnutls_x509_crt_set_activation_time(crt, now - 3600);
        gnutls_x509_crt_set_expiration_time(crt, now + 3600);
        char const* error = nullptr;
        gnutls_x509_crt_set_dn(crt, "CN=localhost", &error);
        // Has to match the host in the https URL the test dials. The 9 is the length of
        // "localhost" without its terminator.
        gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_SET);
        gnutls_x509_crt_set_key(crt, key);
        // Marked as an authority, with -1 for no limit on the chain's length, because the same
        // certificate is handed to the endpoint as its CA file. The certificate-signing usage
        // below serves the same end.
        gnutls_x509_crt_set_basic_constraints(crt, 1, -1);
        gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN);
        gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
        gnutls_datum_t out {};
        gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out);
        // GnuTLS allocated the buffer, so it is copied here and then released with gnutls_free.
        pem.assign(reinterpret_cast<char const*>(out.data), out.size);
        gnutls_free(out.data);
    }
    ~Certificate()
    {
        gnutls_x509_crt_deinit(crt);
        gnutls_x509_privkey_deinit(key);
    }

    // The stream is a temporary, closed at the end of its statement, so the file is complete
    // before the path is returned.
    std::string write(std::filesystem::path const& path) const
    {
        std::ofstream(path) << pem;
        return path.string();
    }
};

// Terminates TLS for one client after another and passes the plain bytes on to a relay on
// loopback, on a thread of its own with blocking sockets.
class TlsFront {
public:
    // The address has port 0, so the system chooses one and getsockname reads it back. The socket
    // is listening and the port is known before the thread starts, so a client may connect as soon
    // as the constructor returns, even if serve() has not reached accept.
    TlsFront(Certificate const& certificate, std::uint16_t backend)
        : m_backend(backend)
    {
        gnutls_certificate_allocate_credentials(&m_credentials);
        gnutls_certificate_set_x509_key(m_credentials, const_cast<gnutls_x509_crt_t*>(&certificate.crt), 1, certificate.key);
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_listener, 8);
        socklen_t length = sizeof(address);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // The thread must be joined before the credentials are freed, because a session in relay_one()
    // uses them. A handshake in progress can hold up the join until its own time limit.
    ~TlsFront()
    {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
        gnutls_certificate_free_credentials(m_credentials);
    }

    std::uint16_t port() const { return m_port; }

private:
    // Handles one client to its end before accepting the next; others wait in the listen queue.
    // The test is content with that, since its endpoints live one after another.
    void serve()
    {
        while (!m_stop) {
            pollfd ready { m_listener, POLLIN, 0 };
            // The 50 ms limit is what lets an idle loop notice m_stop. A timeout and an error both
            // just go round again.
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            int client = ::accept(m_listener, nullptr, nullptr);
            if (client < 0)
                continue;
            relay_one(client);
            ::close(client);
        }
    }

    // Frees its own session and backend socket, but leaves `client` to serve(), which closes it
    // whichever way this returns.
    void relay_one(int client)
    {
        gnutls_session_t session = nullptr;
        gnutls_init(&session, GNUTLS_SERVER);
        gnutls_set_default_priority(session);
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, m_credentials);
        gnutls_transport_set_int(session, client);
        gnutls_handshake_set_timeout(session, 5000);
        // A client that breaks off over the certificate ends here, before the backend is
        // connected, so the relay does not hear of it.
        if (gnutls_handshake(session) < 0) {
            gnutls_deinit(session);
            return;
        }
        int backend = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_backend);
        if (::connect(backend, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            std::vector<char> buffer(64 * 1024);
            bool open = true;
            while (open && !m_stop) {
                pollfd fds[2] = { { client, POLLIN, 0 }, { backend, POLLIN, 0 } };
                // GnuTLS may hold decrypted bytes from a record it has already read, which poll
                // cannot see, so waiting would stall them. When poll is skipped, revents stays
                // zero and the backend waits for a later pass.
                if (gnutls_record_check_pending(session) == 0 && ::poll(fds, 2, 50) <= 0)
                    continue;
                // A hang-up counts as readable so that the read below reports the end and the loop
                // stops.
                if (gnutls_record_check_pending(session) > 0 || (fds[0].revents & (POLLIN | POLLHUP))) {
                    auto n = gnutls_record_recv(session, buffer.data(), buffer.size());
                    // No data this time, but the session is still good.
                    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
                        continue;
                    // Zero is an orderly close and a negative value an error; either ends the
                    // loop, and so does a short write. MSG_NOSIGNAL keeps a closed backend from
                    // killing the test process with SIGPIPE.
                    open = n > 0 && ::send(backend, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
                }
                if (open && (fds[1].revents & (POLLIN | POLLHUP))) {
                    auto n = ::recv(backend, buffer.data(), buffer.size(), 0);
                    open = n > 0 && gnutls_record_send(session, buffer.data(), static_cast<std::size_t>(n)) == n;
                }
            }
        }
        ::close(backend);
        gnutls_deinit(session);
    }

    gnutls_certificate_credentials_t m_credentials = nullptr;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::uint16_t m_backend;
    // Set by the test's thread and read by the serving one, hence atomic.
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

// Both certificates name localhost and the front presents the first in both rows. Only the CA file
// differs, so the second row can fail on trust but not on the name.
TEST_F(RelayRobustness, AnHttpsRelayIsUsedOnlyWhenItsCertificateChecksOut)
{
    Certificate certificate;
    Certificate stranger;
    // The process id keeps test runs going on at the same time out of each other's files.
    auto directory = std::filesystem::temp_directory_path() / ("p2p-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    auto trusted = certificate.write(directory / "trusted.pem");
    auto untrusted = stranger.write(directory / "untrusted.pem");

    TlsFront front(certificate, relay.port());
    // The port is the front's, not the relay's, so the endpoint has to go through TLS.
    auto url = *RelayUrl::parse("https://localhost:" + std::to_string(front.port()));
    // The client signs the challenge for the https URL's authority.
    relay.faults().authority = url.authority();

    struct Row {
        char const* name;
        std::string ca_file;
        bool online;
    };
    for (auto const& row : std::vector<Row> { { "the relay's own certificate", trusted, true }, { "another certificate", untrusted, false } }) {
        SCOPED_TRACE(row.name);
        auto options = test_options();
        options.relay_ca_file = row.ca_file;
        auto endpoint = Endpoint::create(io.get_executor(), SecretKey::generate(), { url }, options).value();
        // Success returns as soon as the endpoint is online. A refusal can only be shown by
        // nothing happening, so that row spends its whole second.
        bool online = run_until(io, [&] { return endpoint.online(); }, std::chrono::seconds(row.online ? 5 : 1));
        EXPECT_EQ(online, row.online);
        // Asks the relay as well: a refused endpoint must be missing there, not just report itself
        // offline.
        EXPECT_EQ(relay.has(endpoint.id()), row.online);
    }
    std::filesystem::remove_all(directory);
}

// ---- threads ----

asio::awaitable<void> count_echo(Connection connection, std::uint8_t seed, std::atomic<int>* good, std::atomic<int>* done)
{
    // The connection was taken by value, so the coroutine keeps its own handle. The counters
    // belong to the test, which joins its threads before they go out of scope.
    auto data = pattern(512 * 1024, seed);
    auto answer = co_await round_trip(connection, data);
    // Awaited directly, the answer has one layer, the expected; the extra optional in expect_echo
    // comes from run().
    if (answer && *answer == data)
        ++*good;
    // Counted on failure too, so one bad stream does not make the test wait for its deadline. It
    // comes after `good`, so once `done` is full, `good` is final.
    ++*done;
}

TEST(EndpointThreads, StreamsFromManyThreadsKeepTheirBytes)
{
    asio::io_context io;
    FakeRelay relay(io);
    auto listener = Endpoint::create(io.get_executor(), SecretKey::generate(), { relay.url() }, test_options({ ALPN })).value();
    auto dialler = Endpoint::create(io.get_executor(), SecretKey::generate(), { relay.url() }, test_options()).value();
    asio::co_spawn(io, echo_server(listener), asio::detached);
    auto connection = run(io, dialler.connect(PeerAddr { listener.id(), { relay.url() } }, ALPN));
    ASSERT_TRUE(connection && *connection);

    std::atomic<int> good = 0;
    std::atomic<int> done = 0;
    constexpr int STREAMS = 16;
    // Each coroutine has a strand of its own: its steps do not overlap one another, while
    // different streams can run on different threads over the one connection.
    for (int i = 0; i < STREAMS; ++i)
        asio::co_spawn(asio::make_strand(io), count_echo(**connection, static_cast<std::uint8_t>(i), &good, &done), asio::detached);
    // Keeps the threads inside run_for even when there is nothing to do for a moment.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { io.run_for(std::chrono::seconds(60)); });
    // This thread only watches the counter. The deadline turns a stuck stream into a failed count
    // instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done < STREAMS && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The work guard is still held, so without this the joins would wait out the full 60 seconds.
    io.stop();
    for (auto& thread : threads)
        thread.join();
    // Too few done means an echo did not finish; all done but too few good means one failed or
    // came back with the wrong bytes.
    EXPECT_EQ(done.load(), STREAMS);
    EXPECT_EQ(good.load(), STREAMS);
}

}

namespace {

// A write the socket took only part of: the rest is kept from the very byte where it stopped, so
// the relay still reads whole frames in order when the writer sends it later.
TEST(RelayWrites, WhatTheSocketDidNotTakeIsKeptFromWhereItStopped)
{
    // Lengths 2, 3 and 1 put the ends of the parts at 2, 5 and 6, so the cases can stop inside a
    // part, at an end and past everything.
    std::string const parts[] = { "ab", "cde", "f" };
    std::vector<iovec> vectors;
    // The vectors point into the strings, which must therefore outlive them. The cast is needed
    // because iovec has no const pointer.
    for (auto const& part : parts)
        vectors.push_back({ const_cast<char*>(part.data()), part.size() });
    struct Case {
        ssize_t sent;
        std::string kept;
    };
    // For 4 sent, the first part takes 2 and the other 2 are "cd" of the second, which leaves "e"
    // and then the untouched "f".
    Case const cases[] = {
        { -1, "abcdef" }, // refused: everything waits
        { 0, "abcdef" },
        { 1, "bcdef" },   // inside the first part
        { 2, "cdef" },    // at a part's end
        { 4, "ef" },
        { 5, "f" },
        { 6, "" },        // all of it went
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.sent);
        std::vector<std::uint8_t> out { 'Q' }; // what was queued before stays in front
        p2p::detail::append_unsent(vectors, c.sent, out);
        EXPECT_EQ(std::string(out.begin(), out.end()), "Q" + c.kept);
    }
}

}
