// The peer-to-peer endpoint: QUIC connections between endpoints named by their Ed25519 keys,
// carried through relay servers and, when signed pings confirm one, over a direct UDP path.
//
// Both sides of every connection are authenticated by their keys (TLS 1.3 with raw public keys):
// a dialler refuses a peer whose key is not the id it dialled, and a listener learns the
// dialler's proven id. Every connection names one application protocol (ALPN).
//
//   auto endpoint = p2p::Endpoint::create(io.get_executor(), key, {relay_url}).value();
//   p2p::PeerAddr peer { peer_id, {relay_url} };
//   auto connection = co_await endpoint.connect(peer, "kestrane-gw/1");
//   auto stream = co_await connection->open_bi();
//   co_await stream->write(bytes);
//
// (With g++ 12, build arguments such as a PeerAddr before the co_await, as above: braced
// temporaries inside a co_await expression are miscompiled.)
//
// Threads: an endpoint keeps its state on a strand of the io_context behind the executor it was
// made with (an io_context's executor, or a strand of one). Every method may be called from any
// thread; awaitable methods may be awaited from any executor, resume the caller on its own
// executor, and honour the caller's cancellation (for example a time limit made with Asio's
// awaitable operators). Endpoint, Connection and Stream are cheap shared handles: copies name the
// same object.
//
// Lifetimes: the io_context behind the executor must outlive the endpoint's handles. When the
// last handle of an endpoint goes, it closes every connection and its relay connections. When the
// last handle of a connection and of all its streams goes, the connection is closed with code 0.
// When the last handle of a stream goes, an unfinished send side is reset and an unfinished
// receive side stopped, both with code 0.
//
// Log lines go to the spdlog loggers "p2p", "p2p::quic", "p2p::relay" and "p2p::path"; register
// loggers of these names before making an endpoint to choose their sinks and levels.
#pragma once

#include "p2p/error.hpp"
#include "p2p/keys.hpp"
#include "p2p/relay_url.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace p2p {

namespace detail {
class EndpointCore;
class EndpointHandle;
class QuicConn;
struct StreamState;
class ConnHandle;
class StreamHandle;
}

// How to reach a peer: its id, the relays it can be reached through (its home relay first), and
// addresses where it may listen for direct UDP (tried with signed pings before any use).
struct PeerAddr {
    EndpointId id;
    std::vector<RelayUrl> relays;
    std::vector<asio::ip::udp::endpoint> direct = {};
};

// The way datagrams to a peer take now.
struct Route {
    enum class Kind {
        // No way yet: no relay connection and no confirmed direct address.
        none,
        // Through the relay server.
        relay,
        // Straight to a UDP address that answered a signed ping.
        direct,
    };
    Kind kind = Kind::none;
    std::optional<RelayUrl> relay;
    std::optional<asio::ip::udp::endpoint> address;
};

struct Options {
    // Application protocols accepted from diallers; empty: the endpoint only dials.
    std::vector<std::string> alpns;
    // Where the UDP socket binds; the default is every address, IPv6 and IPv4, on a free port.
    asio::ip::udp::endpoint bind = { asio::ip::address_v6::any(), 0 };
    // Whether to look for direct UDP paths (signed pings to the peer's addresses). Off: every
    // datagram goes through a relay.
    bool direct_paths = true;
    // The addresses offered to peers for direct paths; by default the interface addresses with the
    // bound port. For a machine behind a port forward, or for tests.
    std::optional<std::vector<asio::ip::udp::endpoint>> advertise;
    // A connection with nothing received for this long is closed. Connections send keep-alive
    // packets at a third of it, so only a vanished peer reaches it.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
    // A dial or an accepted handshake that has not finished by then fails.
    std::chrono::milliseconds handshake_timeout = std::chrono::seconds(20);
    // Signed pings on a direct path, one per interval; three unanswered put the route back on
    // the relay.
    std::chrono::milliseconds ping_interval = std::chrono::seconds(5);
    // Pings to each relay server; a relay counts as working while its last pong is younger than
    // three intervals.
    std::chrono::milliseconds relay_ping_interval = std::chrono::seconds(15);
    // The longest pause between attempts to reconnect to a relay (the pause doubles from 100 ms).
    std::chrono::milliseconds relay_backoff_max = std::chrono::seconds(10);
    // A file of PEM certificates to trust for https relays instead of the system's store.
    std::optional<std::string> relay_ca_file;
    // Open connections at most (dialled and accepted, handshakes included).
    std::size_t max_connections = 256;
    // Streams the peer may have open at once on one connection.
    std::size_t max_incoming_streams = 100;
};

class Connection;

class Stream {
public:
    // The QUIC stream id.
    std::int64_t id() const;

    // Writes all of `data`, waiting while the send buffer is full (back-pressure). Fails when the
    // peer stopped reading (stream_stopped with its code), the stream was finished or reset here
    // (stream_closed), or the connection closed.
    asio::awaitable<std::expected<void, Error>> write(std::span<std::uint8_t const> data);

    // Reads up to `buffer.size()` bytes, waiting until some arrive; 0 means the peer finished the
    // stream and everything was read. Fails when the peer reset the stream (stream_reset with its
    // code), this side stopped it (stream_closed), or the connection closed.
    asio::awaitable<std::expected<std::size_t, Error>> read(std::span<std::uint8_t> buffer);

    // Ends the send side after the data written so far.
    asio::awaitable<std::expected<void, Error>> finish();

    // Abandons the send side: unsent data is dropped and the peer's reads fail with `code`.
    void reset(std::uint64_t code);

    // Abandons the receive side: the peer is asked to stop sending, with `code`.
    void stop(std::uint64_t code);

private:
    friend class Connection;
    friend class detail::QuicConn;
    explicit Stream(std::shared_ptr<detail::StreamHandle> handle) : m_handle(std::move(handle)) { }

    std::shared_ptr<detail::StreamHandle> m_handle;
};

class Connection {
public:
    EndpointId const& peer_id() const;
    std::string const& alpn() const;

    // Opens a bidirectional stream, waiting while the peer allows no more.
    asio::awaitable<std::expected<Stream, Error>> open_bi();

    // The next stream the peer opened.
    asio::awaitable<std::expected<Stream, Error>> accept_bi();

    // Closes the connection with an application code (below 2^62) and a reason (cut to 512
    // bytes). Pending operations fail with connection_closed.
    void close(std::uint64_t code, std::string_view reason);

    // Why the connection ended; none while it is open.
    std::optional<CloseReason> close_reason() const;

    // The way datagrams to the peer take now.
    Route route() const;

private:
    friend class Endpoint;
    explicit Connection(std::shared_ptr<detail::ConnHandle> handle) : m_handle(std::move(handle)) { }

    std::shared_ptr<detail::ConnHandle> m_handle;
};

class Endpoint {
public:
    // Binds the UDP socket and starts connecting to the relays, the first one that authenticates
    // becoming the home relay. Fails when the socket cannot be bound or TLS cannot be set up, and
    // when `executor` is neither an io_context's executor nor a strand of one.
    static std::expected<Endpoint, std::string> create(asio::any_io_executor executor, SecretKey key,
        std::vector<RelayUrl> relays, Options options = {});

    EndpointId const& id() const;

    // The bound UDP address.
    asio::ip::udp::endpoint local_address() const;

    // Adds a relay to connect to; a relay already known (same normalised URL) is left as it is.
    void add_relay(RelayUrl const& url);

    // The relays this endpoint connects to, in the order they were given.
    std::vector<RelayUrl> relays() const;

    // Whether the home relay connection works: authenticated, with a recent pong.
    bool online() const;

    // The home relay: the first of the relays whose connection is authenticated now.
    std::optional<RelayUrl> home_relay() const;

    // Dials the peer with one application protocol. Datagrams go through the peer's first relay
    // (connecting to it on demand when it is not one of ours) until a direct path is confirmed.
    // Fails with wrong_peer_key when the peer's key is not `peer.id`, alpn_refused when it does not
    // speak `alpn`, timed_out after the handshake limit, unreachable when the relay refuses this
    // endpoint or does not know the peer.
    asio::awaitable<std::expected<Connection, Error>> connect(PeerAddr peer, std::string alpn);

    // The next connection a dialler completed, with its proven id and the protocol it chose.
    asio::awaitable<std::expected<Connection, Error>> accept();

    // Closes every connection (code 0, "endpoint closed") and the relay connections. Operations
    // then fail with endpoint_closed.
    void close();

private:
    explicit Endpoint(std::shared_ptr<detail::EndpointHandle> handle) : m_handle(std::move(handle)) { }

    std::shared_ptr<detail::EndpointHandle> m_handle;
};

}
