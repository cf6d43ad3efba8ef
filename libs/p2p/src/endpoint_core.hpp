// The endpoint's machinery on its strand: one UDP socket, one table from connection id to
// connection for dialled and accepted connections alike, the relay clients, and the path layer
// that sends each datagram to a peer either through a relay (by peer id) or to a UDP address that a
// signed pong confirmed.
#pragma once

#include "disco.hpp"
#include "p2p/endpoint.hpp"
#include "quic_conn.hpp"
#include "strand.hpp"

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace p2p::detail {

class RelayClient;
class TlsIdentity;

// What the path layer knows of one peer.
struct PeerState {
    explicit PeerState(EndpointId peer_id, Strand const& strand)
        : id(peer_id)
        , timer(strand)
    {
    }

    EndpointId id;
    // The relay the peer is reached through; none means the home relay.
    std::shared_ptr<RelayClient> relay;
    // The confirmed direct address, and the state of its pings.
    std::optional<asio::ip::udp::endpoint> direct;
    bool awaiting_pong = false;
    int misses = 0;
    std::vector<asio::ip::udp::endpoint> candidates;
    struct Pending {
        asio::ip::udp::endpoint to;
        std::chrono::steady_clock::time_point sent;
    };
    std::map<disco::Tx, Pending> pending;
    std::size_t users = 0;
    std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point offered_at {};
    // Pings to addresses the peer named: a budget that refills over time, so that a peer which
    // keeps offering addresses cannot make this endpoint send datagrams wherever it likes.
    double ping_budget = 0;
    std::chrono::steady_clock::time_point budget_at {};
    bool budget_spent_logged = false;
    // Datagrams that found no route yet (the relay still connecting).
    std::deque<std::vector<std::uint8_t>> waiting;
    asio::steady_timer timer;
    bool ticking = false;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
public:
    static std::expected<std::shared_ptr<EndpointCore>, std::string> create(asio::any_io_executor executor, SecretKey key,
        std::vector<RelayUrl> relays, Options options);
    ~EndpointCore();

    Strand const& strand() const { return m_strand; }
    SecretKey const& key() const { return m_key; }
    EndpointId const& id() const { return m_key.public_key(); }
    Options const& options() const { return m_options; }
    TlsIdentity& tls() { return *m_tls; }
    asio::ip::udp::endpoint local_address() const { return m_local; }
    bool is_shut_down() const { return m_shut_down; }

    // The public operations, on the strand.
    asio::awaitable<std::expected<std::shared_ptr<QuicConn>, Error>> connect(PeerAddr peer, std::string alpn);
    asio::awaitable<std::expected<std::shared_ptr<QuicConn>, Error>> accept();
    void add_relay(RelayUrl const& url);
    void shutdown();

    // Snapshots, from any thread.
    bool online() const;
    std::optional<RelayUrl> home_relay() const;
    std::vector<RelayUrl> relays() const;
    Route route_to(EndpointId const& peer) const;

    // For connections.
    void send_packet(QuicConn& conn, std::span<std::uint8_t const> packet);
    // The largest packet the connection's route takes now, and whether its packets are paced
    // (those that go out as UDP datagrams to another computer). `bulk` says that at least a large
    // packet's worth of new stream data waits to be sent.
    std::size_t packet_size(QuicConn& conn, bool bulk);
    bool paced(QuicConn& conn);
    // Packets of one round: packet i starts at base + i * stride and is sizes[i] bytes.
    void send_batch(QuicConn& conn, std::uint8_t const* base, std::size_t stride, std::span<std::size_t const> sizes);
    // Where a connection lays out the packets of one round (QuicConn::ROUND_BYTES): one for all of
    // them, since a round is sent before its flush returns and the flushes take turns on the strand.
    std::uint8_t* round_buffer();
    void add_cid(std::vector<std::uint8_t> const& cid, std::shared_ptr<QuicConn> const& conn);
    void remove_cid(std::vector<std::uint8_t> const& cid);
    void mark_dirty(QuicConn& conn);
    // The handshake finished; false when the connection had to be closed instead.
    bool on_established(QuicConn& conn);
    // The connection stopped working (it may linger a little for late packets).
    void on_closing(QuicConn& conn);
    // The connection is gone for good.
    void on_closed(QuicConn& conn);

    // For relay clients.
    void on_relay_datagram(RelayClient& relay, EndpointId const& source, std::span<std::uint8_t const> datagram);
    void on_relay_state(RelayClient& relay);
    void on_peer_gone(RelayClient& relay, EndpointId const& peer, std::string const& reason);
    void end_batch();

private:
    EndpointCore(asio::io_context& io, SecretKey key, Options options);

    void start(std::vector<RelayUrl> relays);
    // The receive loop: waits for the socket, then takes what it holds in batches.
    void wait_readable();
    void on_readable(std::error_code ec);
    void on_datagram(std::span<std::uint8_t const> datagram, Origin const& origin);
    void on_disco(disco::Message const& message, Origin const& origin);
    void accept_new(std::span<std::uint8_t const> datagram, Origin const& origin);

    std::shared_ptr<RelayClient> relay_for(RelayUrl const& url, bool create_extra);
    std::shared_ptr<RelayClient> home() const;
    std::shared_ptr<PeerState> peer(EndpointId const& id, bool create);
    void use_peer(PeerState& peer);
    void release_peer(EndpointId const& id);
    void send_to_peer(PeerState& peer, std::span<std::uint8_t const> datagram);
    bool send_via_relay(std::shared_ptr<RelayClient> const& relay, EndpointId const& to, std::span<std::uint8_t const> datagram);
    void send_udp(asio::ip::udp::endpoint const& to, std::span<std::uint8_t const> datagram);
    void send_udp_batch(asio::ip::udp::endpoint const& to, std::uint8_t const* base, std::size_t stride, std::span<std::size_t const> sizes);
    // The known peer a connection's packets go to: for the connections this side dialled, and those
    // whose peer proved who it is.
    PeerState* peer_of(QuicConn& conn);
    std::optional<asio::ip::udp::endpoint> udp_route(QuicConn& conn);
    asio::ip::udp::endpoint socket_target(asio::ip::udp::endpoint const& to) const;
    asio::awaitable<void> drain_udp_queue();
    void flush_waiting(PeerState& peer);

    // Direct paths.
    void start_disco(PeerState& peer);
    void disco_tick(std::shared_ptr<PeerState> peer);
    void send_ping(PeerState& peer, asio::ip::udp::endpoint const& to);
    void offer_candidates(PeerState& peer);
    void add_candidate(PeerState& peer, asio::ip::udp::endpoint const& candidate);
    std::vector<asio::ip::udp::endpoint> own_candidates();
    void set_direct(PeerState& peer, std::optional<asio::ip::udp::endpoint> address);
    void publish_route(PeerState const& peer);
    void publish_relays();
    void sweep();

    Strand m_strand;
    SecretKey m_key;
    Options m_options;
    std::shared_ptr<TlsIdentity> m_tls;
    // Typed on the strand itself (not a type-erased executor), so that waiting on it allocates
    // nothing per wait.
    asio::basic_datagram_socket<asio::ip::udp, Strand> m_socket;
    struct ReceiveBuffers;
    std::unique_ptr<ReceiveBuffers> m_receive;
    std::unique_ptr<std::uint8_t[]> m_round;
    asio::ip::udp::endpoint m_local;
    bool m_dual_stack = false;
    // Whether the kernel takes runs of equal datagrams in one send (UDP generic segmentation).
    bool m_gso = true;
    // Whether the kernel hands runs of datagrams over in one piece (UDP generic receive offload).
    bool m_gro = false;
    bool m_shut_down = false;

    // Looked up by a view of the packet's bytes: a 16-byte id would not fit a string's inline
    // buffer, and building one per packet would allocate.
    struct CidHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view> {}(key); }
    };
    std::unordered_map<std::string, std::weak_ptr<QuicConn>, CidHash, std::equal_to<>> m_cids;
    std::set<std::shared_ptr<QuicConn>> m_conns;
    std::vector<std::weak_ptr<QuicConn>> m_dirty;
    std::vector<std::weak_ptr<QuicConn>> m_dirty_spare; // keeps its capacity between batches
    std::deque<std::shared_ptr<QuicConn>> m_accepted;
    Signal m_accept_signal;
    std::size_t m_handshaking_accepted = 0;

    std::vector<std::shared_ptr<RelayClient>> m_relays; // configured ones first, in order
    std::size_t m_configured_relays = 0;
    std::unordered_map<EndpointId, std::shared_ptr<PeerState>> m_peers;

    std::deque<std::pair<asio::ip::udp::endpoint, std::vector<std::uint8_t>>> m_udp_queue;
    bool m_udp_draining = false;

    std::vector<asio::ip::udp::endpoint> m_own_candidates;
    std::chrono::steady_clock::time_point m_candidates_at {};
    asio::steady_timer m_sweep_timer;

    mutable std::mutex m_snapshot_mutex;
    struct Snapshot {
        std::vector<RelayUrl> relays;
        std::optional<RelayUrl> home;
        bool online = false;
        std::chrono::steady_clock::time_point home_pong {};
        std::unordered_map<EndpointId, Route> routes;
    } m_snapshot;
};

}
