/*
 * Runs one endpoint: a UDP socket, its relay connections, its QUIC connections and what it knows
 * of its peers. Datagrams from the socket or a relay meet in on_datagram, which hands them to
 * disco, to the connection owning their id, or to accept_new. Outgoing packets take the peer's
 * confirmed direct address if there is one, otherwise a relay, otherwise they wait. Disco finds
 * and drops direct addresses by signed pings. State belongs to the strand; other threads read a
 * snapshot under a mutex, which the publish functions must refresh after changes.
 */
#include "endpoint_core.hpp"

#include "interfaces.hpp"
#include "log.hpp"
#include "relay_client.hpp"
#include "tls_identity.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

namespace p2p::detail {

namespace {

auto const LOG = logger("p2p");
auto const PATH_LOG = logger("p2p::path");

// Short QUIC headers do not state the length of their connection id, so on_datagram gives this one
// to the parser. Ids handed out for our connections must have this length or their packets will
// not be found.
constexpr std::size_t CID_SIZE = 16;
constexpr std::size_t MAX_RELAYS = 16;
constexpr std::size_t MAX_PEERS = 4096;
// Datagrams kept for one peer while it has no route; further ones are dropped, which QUIC treats
// as loss.
constexpr std::size_t MAX_WAITING = 64;
constexpr std::size_t MAX_CANDIDATES = 32;
constexpr std::size_t MAX_PENDING_PINGS = 64;
constexpr std::size_t MAX_HANDSHAKING_ACCEPTED = 64;
constexpr std::size_t MAX_ACCEPT_QUEUE = 64;
constexpr std::size_t MAX_UDP_QUEUE = 1024;
constexpr int MISSES_TO_LOSE = 3;
// Pings to a peer's candidate addresses: at most this many at once, and this many more per ping
// interval; pings to its confirmed direct path do not count.
constexpr double PING_BURST = 2 * disco::MAX_CANDIDATES;
// For example, a peer with 4 pings left gets 8 more after half an interval, so 12; the total stops
// at 32.
constexpr double PINGS_PER_INTERVAL = disco::MAX_CANDIDATES;
// Sweeps come every 30 seconds, so a peer without connections is forgotten somewhere between 60
// and about 90 seconds after its last one closed.
constexpr auto PEER_IDLE_LIMIT = std::chrono::seconds(60);
constexpr auto SWEEP_INTERVAL = std::chrono::seconds(30);
// Packets on a direct path to this computer's own loopback, once a connection is open: loopback
// has no MTU to speak of, and fewer, larger packets cost fewer system calls and less of ngtcp2's
// and the cipher's work per byte. Every other route keeps QUIC's minimum, which any path takes:
// the path under a connection changes between relays and UDP addresses without ngtcp2 seeing it.
// Four of them fill one segmented send (a round of 16 KiB packets took three), which cut the CPU
// time a byte costs by about a tenth.
constexpr std::size_t LOOPBACK_PACKET = QuicConn::BATCH_BYTES / 4;
static_assert(LOOPBACK_PACKET <= QuicConn::LARGEST_PACKET, "ngtcp2 is told of no larger packet");
static_assert(QuicConn::RECEIVE_LIMIT + PublicKey::SIZE <= relay::MAX_PAYLOAD, "a packet must fit a relay frame");

using Clock = std::chrono::steady_clock;
using asio::ip::udp;

Error make_error(Errc kind, std::string message)
{
    return Error { kind, std::move(message), std::nullopt };
}

// Raw bytes in a string, zeros included, used as a map key and not as text.
std::string key_of(std::span<std::uint8_t const> cid)
{
    return { reinterpret_cast<char const*>(cid.data()), cid.size() };
}

// The io_context that runs `executor`: its own executor (with or without counted work), or a strand
// of one, on whose context the endpoint then keeps a strand of its own.
asio::io_context* io_context_of(asio::any_io_executor const& executor)
{
    using Plain = asio::io_context::executor_type;
    using Tracked = decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
    if (auto const* plain = target_of<Plain>(executor))
        return &plain->context();
    if (auto const* tracked = target_of<Tracked>(executor))
        return &tracked->context();
    if (auto const* strand = target_of<asio::strand<Plain>>(executor))
        return &strand->get_inner_executor().context();
    // A strand over a type-erased executor hides the real one a level deeper, so the search goes
    // on inside it.
    if (auto const* strand = target_of<asio::strand<asio::any_io_executor>>(executor))
        return io_context_of(strand->get_inner_executor());
    // With no io_context found, create refuses the executor.
    return nullptr;
}

// Completion handler for the queue-draining coroutine. The pointer is empty when the coroutine
// ended normally; otherwise the exception is thrown again here, since that is how its message can
// be read.
void rethrow_or_log(std::exception_ptr error)
{
    if (!error)
        return;
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& e) {
        LOG->error("endpoint task failed: {}", e.what());
    }
}

}

// Datagrams are taken many at a time, and the connections write only after the batch, so that
// acknowledgements coalesce. With receive offload one buffer may hold a run of datagrams of one
// size from one sender (the last may be shorter).
struct EndpointCore::ReceiveBuffers {
    static constexpr std::size_t COUNT = 16;
    static constexpr std::size_t SIZE = 64 * 1024;
    static_assert(SIZE >= QuicConn::RECEIVE_LIMIT, "a datagram of the largest size must fit one buffer");
    static constexpr std::size_t CONTROL = CMSG_SPACE(sizeof(int));
    // 16 buffers of 64 KiB make 1 MiB, which is why on_readable creates this object on the first
    // wakeup and then keeps it.
    std::vector<std::uint8_t> buffers = std::vector<std::uint8_t>(COUNT * SIZE);
    std::array<mmsghdr, COUNT> messages {};
    std::array<iovec, COUNT> vectors {};
    std::array<sockaddr_storage, COUNT> sources {};
    std::array<std::uint8_t, COUNT * CONTROL> controls {};
    // Headers that the last receive filled in, whose lengths the kernel overwrote.
    std::size_t used = 0;
    bool gro = false;

    // The headers point into this object's own arrays, so it must not be copied or moved once
    // built; the endpoint holds it by pointer.
    explicit ReceiveBuffers(bool with_gro) : gro(with_gro)
    {
        for (std::size_t i = 0; i < COUNT; ++i) {
            vectors[i] = { buffers.data() + i * SIZE, SIZE };
            auto& header = messages[i].msg_hdr;
            header.msg_iov = &vectors[i];
            header.msg_iovlen = 1;
            header.msg_name = &sources[i];
            if (gro)
                header.msg_control = controls.data() + i * CONTROL;
            reset(i);
        }
    }

    // Only what the kernel writes back is set again before the next receive: the batch usually
    // holds one datagram, and laying out all the headers each time would cost more than it.
    void reset(std::size_t i)
    {
        auto& header = messages[i].msg_hdr;
        header.msg_namelen = sizeof(sources[i]);
        // The kernel replaces this length with the size of what it wrote. Left alone, a receive
        // without control data would leave 0 here, and the next one would have no room to report a
        // segment size.
        header.msg_controllen = gro ? CONTROL : 0;
        header.msg_flags = 0;
        messages[i].msg_len = 0;
    }
};

// The socket, the accept signal and the sweep timer are built on the new strand, so their handlers
// do not run at the same time as other work on it.
EndpointCore::EndpointCore(asio::io_context& io, SecretKey key, Options options)
    : m_strand(asio::make_strand(io))
    , m_key(std::move(key))
    , m_options(std::move(options))
    , m_socket(m_strand)
    , m_accept_signal(m_strand)
    , m_sweep_timer(m_strand)
{
}

// Defaulted here, where ReceiveBuffers is a complete type, because destroying the pointer to it
// needs the full definition.
EndpointCore::~EndpointCore() = default;

// Checks the options, sets up TLS and binds the socket before returning, so those errors reach the
// caller directly. Relays and reading start later on the strand, so a failure to reach a relay is
// not reported here.
std::expected<std::shared_ptr<EndpointCore>, std::string> EndpointCore::create(asio::any_io_executor executor, SecretKey key,
    std::vector<RelayUrl> relays, Options options)
{
    // The length of a protocol name is a single byte in the TLS handshake, hence 255.
    for (auto const& alpn : options.alpns)
        if (alpn.empty() || alpn.size() > 255)
            return std::unexpected(std::string("an application protocol name is 1 to 255 bytes"));
    if (options.max_incoming_streams == 0 || options.max_connections == 0)
        return std::unexpected(std::string("the stream and connection limits must be at least 1"));
    // The strand is made on the io_context behind the executor (see Strand).
    auto* io = io_context_of(executor);
    if (!io)
        return std::unexpected(std::string("an endpoint runs on the executor of an io_context, or on a strand of one"));
    std::shared_ptr<EndpointCore> core(new EndpointCore(*io, std::move(key), std::move(options)));

    auto tls = TlsIdentity::create(core->m_key, &QuicConn::verify_peer);
    if (!tls)
        return std::unexpected("setting up TLS: " + tls.error());
    core->m_tls = *tls;

    // Closes the socket first so that it can be called again for the IPv4 fallback after a failed
    // attempt.
    auto bind = [&](udp::endpoint const& where) -> std::error_code {
        std::error_code ec;
        core->m_socket.close(ec);
        core->m_socket.open(where.protocol(), ec);
        if (ec)
            return ec;
        // One IPv6 socket on the unspecified address can serve IPv4 too. If the option cannot be
        // set the error is forgotten and the socket simply stays IPv6 only, which m_dual_stack
        // records for the sending side.
        if (where.address().is_v6() && where.address().is_unspecified()) {
            core->m_socket.set_option(asio::ip::v6_only(false), ec);
            core->m_dual_stack = !ec;
            ec.clear();
        }
        core->m_socket.bind(where, ec);
        return ec;
    };
    auto const& wanted = core->m_options.bind;
    auto ec = bind(wanted);
    if (ec && wanted.address().is_v6() && wanted.address().is_unspecified()) {
        // No IPv6 on this machine: the same port on every IPv4 address.
        core->m_dual_stack = false;
        ec = bind({ asio::ip::address_v4::any(), wanted.port() });
    }
    if (ec)
        return std::unexpected("binding UDP " + wanted.address().to_string() + " port " + std::to_string(wanted.port()) + ": " + ec.message());
    core->m_socket.non_blocking(true, ec);
    // Generous kernel buffers soak up bursts of a fast transfer; the kernel caps them.
    core->m_socket.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ec);
    core->m_socket.set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024), ec);
    int one = 1;
    // Whether the kernel accepts the option decides if receive buffers get control space. Without
    // it a buffer holds one datagram and the rest of the path stays the same.
    core->m_gro = ::setsockopt(core->m_socket.native_handle(), SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0;
    // Read back after binding, because a request for port 0 lets the system choose the port that
    // peers must be told.
    core->m_local = core->m_socket.local_endpoint(ec);

    // The handler holds the core, so it lives at least until start has run, even if the caller
    // drops the result at once.
    asio::post(core->m_strand, [core, relays = std::move(relays)]() mutable { core->start(std::move(relays)); });
    return core;
}

void EndpointCore::start(std::vector<RelayUrl> relays)
{
    if (m_shut_down)
        return;
    for (auto const& url : relays)
        add_relay(url);
    publish_relays();
    wait_readable();
    sweep();
}

// ---- relays ----

void EndpointCore::add_relay(RelayUrl const& url)
{
    if (m_shut_down)
        return;
    // m_relays keeps the configured relays in front, in the first m_configured_relays places, and
    // those made for single peers behind them. home and publish_relays depend on that order.
    for (std::size_t i = 0; i < m_relays.size(); ++i) {
        if (m_relays[i]->url() != url)
            continue;
        if (m_relays[i]->extra()) {
            // A relay made for one peer becomes one of ours.
            auto relay = m_relays[i];
            // With one configured relay A followed by the extras X and Y, adding Y takes it out
            // and puts it back at index 1: A, Y, X with a count of 2. The local pointer keeps the
            // relay alive in between.
            m_relays.erase(m_relays.begin() + static_cast<std::ptrdiff_t>(i));
            relay->set_extra(false);
            m_relays.insert(m_relays.begin() + static_cast<std::ptrdiff_t>(m_configured_relays), relay);
            ++m_configured_relays;
            publish_relays();
        }
        return;
    }
    if (m_relays.size() >= MAX_RELAYS) {
        LOG->warn("relay {} not added: {} relays at most", url.text(), MAX_RELAYS);
        return;
    }
    auto relay = std::make_shared<RelayClient>(shared_from_this(), url, false);
    m_relays.insert(m_relays.begin() + static_cast<std::ptrdiff_t>(m_configured_relays), relay);
    ++m_configured_relays;
    relay->start();
    publish_relays();
}

// Finds the relay or, if asked, makes an extra one for a peer's sake. Extras go at the end,
// outside the configured part, and count toward the same limit of 16. Null means the relay is not
// there and may not be made.
std::shared_ptr<RelayClient> EndpointCore::relay_for(RelayUrl const& url, bool create_extra)
{
    for (auto const& relay : m_relays)
        if (relay->url() == url)
            return relay;
    if (!create_extra || m_relays.size() >= MAX_RELAYS)
        return nullptr;
    auto relay = std::make_shared<RelayClient>(shared_from_this(), url, true);
    m_relays.push_back(relay);
    relay->start();
    publish_relays();
    return relay;
}

// The first configured relay that is ready, so the order in which they were added is the order of
// preference. Extra relays are not considered, and null means that none is ready.
std::shared_ptr<RelayClient> EndpointCore::home() const
{
    for (std::size_t i = 0; i < m_configured_relays; ++i)
        if (m_relays[i]->ready())
            return m_relays[i];
    return nullptr;
}

void EndpointCore::on_relay_state(RelayClient& relay)
{
    // Peers without a relay of their own follow the home relay, which this change may have moved,
    // so the home is published before the routes are worked out again.
    publish_relays();
    for (auto& [id, peer] : m_peers) {
        // Waiting datagrams are released only for peers whose route runs through this relay, and
        // only once it is ready.
        auto route = peer->relay ? peer->relay : home();
        if (route.get() == &relay && relay.ready())
            flush_waiting(*peer);
        publish_route(*peer);
    }
    if (!relay.refusal())
        return;
    // Dials that can only go through a relay that refused us fail now rather than at the limit.
    std::vector<std::shared_ptr<QuicConn>> doomed;
    // The connections are gathered before any is abandoned, because a closing connection can be
    // taken out of m_conns, which would break this loop.
    for (auto const& conn : m_conns) {
        if (conn->role() != QuicConn::Role::client || conn->state() != QuicConn::State::handshaking)
            continue;
        auto it = m_peers.find(*conn->peer());
        if (it != m_peers.end() && it->second->relay.get() == &relay && !it->second->direct)
            doomed.push_back(conn);
    }
    for (auto const& conn : doomed)
        conn->abandon({ CloseReason::Kind::transport, false, 0, "relay refused" },
            make_error(Errc::unreachable, "the relay " + relay.url().text() + " did not admit this endpoint: " + *relay.refusal()));
}

// Fails the dials in progress to a peer its relay does not know, so that they need not run into
// the handshake limit. The report is ignored if the peer is reached directly or through another
// relay. Established connections are left alone, as are those the peer opened.
void EndpointCore::on_peer_gone(RelayClient& relay, EndpointId const& id, std::string const& reason)
{
    auto it = m_peers.find(id);
    if (it == m_peers.end())
        return;
    auto peer = it->second;
    auto route = peer->relay ? peer->relay : home();
    if (route.get() != &relay || peer->direct)
        return;
    std::vector<std::shared_ptr<QuicConn>> doomed;
    for (auto const& conn : m_conns)
        if (conn->role() == QuicConn::Role::client && conn->state() == QuicConn::State::handshaking && *conn->peer() == id)
            doomed.push_back(conn);
    for (auto const& conn : doomed)
        conn->abandon({ CloseReason::Kind::transport, false, 0, "peer gone" },
            make_error(Errc::unreachable, "the relay " + relay.url().text() + " does not know the peer " + id.short_string() + ": " + reason));
}

void EndpointCore::on_relay_datagram(RelayClient& relay, EndpointId const& source, std::span<std::uint8_t const> datagram)
{
    // `from` stays empty for a relayed datagram. on_disco relies on this to ignore relayed pings
    // and pongs, which say nothing about a UDP path.
    Origin origin;
    origin.relay = relay.shared_from_this();
    origin.claimed = source;
    on_datagram(datagram, origin);
}

// ---- datagrams in ----

void EndpointCore::wait_readable()
{
    // The wait is good for one event, so on_readable has to ask for the next. Its handler holds a
    // strong pointer: the endpoint lives on until shutdown closes the socket and thereby ends the
    // wait.
    if (m_shut_down || !m_socket.is_open())
        return;
    // A plain handler (its executor is the socket's strand): a coroutine here would wrap the
    // strand in a type-erased executor, which costs allocations on every wait.
    m_socket.async_wait(udp::socket::wait_read, [self = shared_from_this()](std::error_code ec) {
        try {
            self->on_readable(ec);
        } catch (std::exception const& e) {
            // One bad batch must not leave the endpoint deaf, nor throw into the caller's loop.
            LOG->error("endpoint task failed: {}", e.what());
            self->wait_readable();
        }
    });
}

// Takes what the socket holds in batches, splits joined datagrams and passes them on one by one.
// The connections are told to write only after the last round, through end_batch.
void EndpointCore::on_readable(std::error_code ec)
{
    if (m_shut_down || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !m_socket.is_open())
        return;
    if (!m_receive)
        m_receive = std::make_unique<ReceiveBuffers>(m_gro);
    auto& rx = *m_receive;
    constexpr auto COUNT = ReceiveBuffers::COUNT;
    constexpr auto SIZE = ReceiveBuffers::SIZE;
    // At most 8 rounds of 16 messages, 128 in all, before other work on the strand gets its turn.
    // Data still unread makes the next wait complete at once.
    for (int round = 0; round < 8 && !m_shut_down; ++round) {
        // Must come before the receive: the previous one left its own lengths and flags in these
        // headers.
        for (std::size_t i = 0; i < rx.used; ++i)
            rx.reset(i);
        rx.used = 0;
        int got = ::recvmmsg(m_socket.native_handle(), rx.messages.data(), COUNT, MSG_DONTWAIT, nullptr);
        if (got <= 0)
            break;
        rx.used = static_cast<std::size_t>(got);
        for (int i = 0; i < got && !m_shut_down; ++i) {
            auto& header = rx.messages[i].msg_hdr;
            // Nothing of ours is that large: a cut-off datagram is someone else's.
            if (header.msg_flags & MSG_TRUNC)
                continue;
            std::size_t length = rx.messages[i].msg_len;
            // Without a reported segment size the whole buffer is one datagram. With 3000 bytes
            // and a segment size of 1200 the loop below passes on 1200, 1200 and 600 bytes.
            std::size_t segment = length;
            for (auto* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(c), sizeof(size));
                    if (size > 0)
                        segment = static_cast<std::size_t>(size);
                }
            }
            udp::endpoint from;
            // The raw address is copied in first and resize then sets its actual length, which
            // differs between IPv4 and IPv6.
            std::memcpy(from.data(), &rx.sources[i], std::min<std::size_t>(header.msg_namelen, sizeof(rx.sources[i])));
            from.resize(header.msg_namelen);
            Origin origin;
            // A dual-stack socket reports IPv4 senders as mapped IPv6 addresses. The plain form is
            // needed because pongs and candidates are compared by address.
            origin.from = disco::canonical(from);
            auto const* data = rx.buffers.data() + i * SIZE;
            for (std::size_t at = 0; at < length && !m_shut_down; at += segment)
                on_datagram({ data + at, std::min(segment, length - at) }, origin);
        }
        // A batch that is not full means the socket was empty a moment ago, so another call would
        // likely find nothing.
        if (static_cast<std::size_t>(got) < COUNT)
            break;
    }
    end_batch();
    wait_readable();
}

void EndpointCore::on_datagram(std::span<std::uint8_t const> datagram, Origin const& origin)
{
    if (m_shut_down || datagram.empty())
        return;
    // A datagram that looks like disco but does not decode is not dropped here; it goes on to the
    // QUIC path, where it is judged like other packets.
    if (disco::looks_like_disco(datagram)) {
        if (auto message = disco::decode(datagram, id())) {
            on_disco(*message, origin);
            return;
        }
    }
    ngtcp2_version_cid header {};
    int rv = ngtcp2_pkt_decode_version_cid(&header, datagram.data(), datagram.size(), CID_SIZE);
    if (rv != 0)
        return;
    // The map holds weak pointers, so an entry may outlive its connection. Such a packet falls
    // through to the check for new connections.
    auto it = m_cids.find(std::string_view(reinterpret_cast<char const*>(header.dcid), header.dcidlen));
    if (it != m_cids.end()) {
        if (auto conn = it->second.lock()) {
            conn->on_packet(datagram, origin);
            return;
        }
    }
    // Only long headers carry a version, so a stray packet of a forgotten connection has 0 here
    // and cannot open a new one. An endpoint without protocols accepts nothing.
    if (!m_options.alpns.empty() && header.version != 0)
        accept_new(datagram, origin);
}

void EndpointCore::accept_new(std::span<std::uint8_t const> datagram, Origin const& origin)
{
    ngtcp2_pkt_hd header {};
    if (ngtcp2_accept(&header, datagram.data(), datagram.size()) != 0)
        return;
    // Two limits apply: one on connections of any kind and one on accepted handshakes still
    // unproven, so that a flood of openings cannot use up the whole allowance.
    if (m_conns.size() >= m_options.max_connections || m_handshaking_accepted >= MAX_HANDSHAKING_ACCEPTED) {
        LOG->debug("an incoming connection was dropped: too many connections");
        return;
    }
    auto conn = QuicConn::accept(*this, header, origin);
    if (!conn) {
        LOG->warn("an incoming connection failed: {}", conn.error());
        return;
    }
    // The connection is registered under its ids and counted before it sees its first packet,
    // since handling that packet may already establish or close it, and both paths undo the count.
    m_conns.insert(*conn);
    for (auto const& cid : (*conn)->cids())
        m_cids[key_of(cid)] = *conn;
    ++m_handshaking_accepted;
    (*conn)->m_counted_handshake = true;
    (*conn)->on_packet(datagram, origin);
}

// Notes that a connection has something to do after the batch. The flag keeps it in the list once
// however many packets it gets, and the weak pointer lets it go away in the meantime.
void EndpointCore::mark_dirty(QuicConn& conn)
{
    if (conn.m_dirty)
        return;
    conn.m_dirty = true;
    m_dirty.push_back(conn.weak_from_this());
}

void EndpointCore::end_batch()
{
    // Two lists take turns so that their memory is reused. After the swap `dirty` holds the noted
    // connections and m_dirty is empty, ready for connections marked while this loop runs; those
    // wait for the next call.
    auto dirty = std::move(m_dirty_spare);
    dirty.clear();
    std::swap(dirty, m_dirty);
    for (auto const& weak : dirty) {
        if (auto conn = weak.lock()) {
            // Cleared before the call, so that the connection can be marked again from within it.
            conn->m_dirty = false;
            conn->after_batch();
        }
    }
    dirty.clear();
    if (m_dirty_spare.capacity() < dirty.capacity())
        m_dirty_spare = std::move(dirty);
}

// ---- connections ----

void EndpointCore::add_cid(std::vector<std::uint8_t> const& cid, std::shared_ptr<QuicConn> const& conn)
{
    m_cids[key_of(cid)] = conn;
}

// Forgets the id without asking which connection it belongs to; on_closed makes that check for
// itself.
void EndpointCore::remove_cid(std::vector<std::uint8_t> const& cid)
{
    m_cids.erase(key_of(cid));
}

asio::awaitable<std::expected<std::shared_ptr<QuicConn>, Error>> EndpointCore::connect(PeerAddr address, std::string alpn)
{
    P2P_STRAND_COROUTINE();
    // Keeps the endpoint alive while the coroutine is suspended, whatever the caller does with its
    // own pointer.
    auto self = shared_from_this();
    if (m_shut_down)
        co_return std::unexpected(make_error(Errc::endpoint_closed, "the endpoint is closed"));
    if (alpn.empty() || alpn.size() > 255)
        co_return std::unexpected(make_error(Errc::invalid_argument, "an application protocol name is 1 to 255 bytes"));
    if (address.id == id())
        co_return std::unexpected(make_error(Errc::invalid_argument, "an endpoint cannot dial itself"));
    // Handshaking and closing connections count too, for as long as they are in m_conns.
    if (m_conns.size() >= m_options.max_connections)
        co_return std::unexpected(make_error(Errc::limit_reached, "this endpoint has " + std::to_string(m_conns.size()) + " connections, the most it may have"));

    std::shared_ptr<RelayClient> relay;
    if (!address.relays.empty()) {
        // Of the relays named in the address the first is used. If it is not one of ours yet, an
        // extra connection is made for it.
        relay = relay_for(address.relays.front(), true);
        if (!relay)
            co_return std::unexpected(make_error(Errc::limit_reached, "no more relay connections may be made"));
        if (relay->refusal())
            co_return std::unexpected(make_error(Errc::unreachable, "the relay " + relay->url().text() + " did not admit this endpoint: " + *relay->refusal()));
    } else if (address.direct.empty() && m_configured_relays == 0) {
        // A dial with neither relay nor address cannot succeed now. If we have a configured relay,
        // ready or not, the dial goes ahead and its packets wait for it.
        co_return std::unexpected(make_error(Errc::unreachable, "there is no relay and no address to reach the peer by"));
    }
    // Asked for after the checks above, so a dial they turn down leaves no entry in the peer
    // table.
    auto peer_state = peer(address.id, true);
    if (!peer_state)
        co_return std::unexpected(make_error(Errc::limit_reached, "too many peers"));
    // A peer with no connection left may have restarted on a new port since its direct path was
    // confirmed: the old address would swallow the new handshake until its pings fail. The relay
    // always reaches the peer; a direct path comes back only with a signed pong.
    if (peer_state->direct && peer_state->users == 0) {
        PATH_LOG->info("dialling {} anew; its direct path at {} port {} waits for a new pong", address.id.short_string(),
            peer_state->direct->address().to_string(), peer_state->direct->port());
        set_direct(*peer_state, std::nullopt);
    }
    // The relay in the address replaces the one remembered for the peer; without one the old
    // choice stands.
    if (relay)
        peer_state->relay = relay;
    for (auto const& candidate : address.direct)
        add_candidate(*peer_state, candidate);

    auto conn = QuicConn::dial(*this, address.id, std::move(alpn));
    if (!conn)
        co_return std::unexpected(conn.error());
    // Registered under its ids before the first flush, so that an answer finds the connection.
    m_conns.insert(*conn);
    for (auto const& cid : (*conn)->cids())
        m_cids[key_of(cid)] = *conn;
    (*conn)->m_uses_peer = true;
    (*conn)->m_peer_state = peer_state;
    // Comes before start_disco because the ping timer stops for a peer without users. on_closing
    // gives this use back through release_peer.
    use_peer(*peer_state);
    start_disco(*peer_state);
    (*conn)->flush();

    auto done = co_await (*conn)->established();
    if (!done) {
        // Cancelling the wait does not end the handshake by itself, so the connection is closed
        // here; nobody is left to take it.
        if (done.error().kind == Errc::cancelled)
            (*conn)->close_application(0, "dial cancelled");
        co_return std::unexpected(done.error());
    }
    LOG->info("connected to {} over {}", address.id.short_string(), (*conn)->alpn());
    co_return *conn;
}

asio::awaitable<std::expected<std::shared_ptr<QuicConn>, Error>> EndpointCore::accept()
{
    P2P_STRAND_COROUTINE();
    auto self = shared_from_this();
    if (m_options.alpns.empty())
        co_return std::unexpected(make_error(Errc::invalid_argument, "this endpoint accepts no application protocol"));
    for (;;) {
        if (m_shut_down)
            co_return std::unexpected(make_error(Errc::endpoint_closed, "the endpoint is closed"));
        // A queued connection may have closed before anyone asked for it. Those are skipped and
        // the search goes on.
        while (!m_accepted.empty()) {
            auto conn = m_accepted.front();
            m_accepted.pop_front();
            if (conn->is_open())
                co_return conn;
        }
        // A wakeup is only a hint. The loop looks at the shutdown flag first and then at the
        // queue, so a notification without a connection leads back to waiting.
        if (!co_await m_accept_signal.wait())
            co_return std::unexpected(make_error(Errc::cancelled, "cancelled"));
    }
}

// Called when the handshake has proven the peer's key. For an accepted connection it joins the
// peer's state and queues the connection for accept(). False means that the connection was closed
// here and must not be used. A dialled one was set up by connect already.
bool EndpointCore::on_established(QuicConn& conn)
{
    if (conn.role() == QuicConn::Role::client)
        return true;
    if (conn.m_counted_handshake) {
        conn.m_counted_handshake = false;
        --m_handshaking_accepted;
    }
    auto const& proven = *conn.peer();
    auto const& origin = conn.origin();
    // The relay's claim of the source only routed the handshake; from here the proven key rules.
    if (origin.claimed && *origin.claimed != proven) {
        LOG->warn("a relay claimed {} for a connection from {}; closing it", origin.claimed->short_string(), proven.short_string());
        conn.close_application(0, "the relay's source does not match the key");
        return false;
    }
    auto peer_state = peer(proven, true);
    // Refused when the peer table is full of peers in use or when 64 connections already wait to
    // be accepted.
    if (!peer_state || m_accepted.size() >= MAX_ACCEPT_QUEUE) {
        conn.close_application(0, "busy");
        return false;
    }
    // The relay that brought the handshake is known to reach the peer, so it becomes the way back
    // unless another was chosen before.
    if (!peer_state->relay)
        if (auto relay = origin.relay.lock())
            peer_state->relay = relay;
    // A proven peer that connects anew through the relay or from another address may have restarted
    // on a new port: the old address would swallow our answers until its pings fail. The relay
    // always reaches the peer; a direct path comes back only with a signed pong.
    if (peer_state->direct && (!origin.from || *origin.from != *peer_state->direct)) {
        PATH_LOG->info("{} connected anew; its direct path at {} port {} waits for a new pong", proven.short_string(),
            peer_state->direct->address().to_string(), peer_state->direct->port());
        set_direct(*peer_state, std::nullopt);
    }
    conn.m_uses_peer = true;
    conn.m_peer_state = peer_state;
    use_peer(*peer_state);
    // The address the handshake came from is a good candidate, but it still needs a pong before it
    // becomes the direct path.
    if (origin.from && m_options.direct_paths) {
        add_candidate(*peer_state, *origin.from);
        if (!peer_state->direct)
            send_ping(*peer_state, *origin.from);
    }
    start_disco(*peer_state);
    m_accepted.push_back(conn.shared_from_this());
    m_accept_signal.notify();
    LOG->info("accepted {} over {}", proven.short_string(), conn.alpn());
    return true;
}

// Gives back what the connection was counted for. Each flag is cleared as its count is returned,
// so a later call does not return it twice.
void EndpointCore::on_closing(QuicConn& conn)
{
    if (conn.m_counted_handshake) {
        conn.m_counted_handshake = false;
        --m_handshaking_accepted;
    }
    if (conn.m_uses_peer) {
        conn.m_uses_peer = false;
        conn.m_peer_state.reset();
        release_peer(*conn.peer());
    }
    // Takes it out of the accept queue at once, so a dead connection does not hold one of the 64
    // places.
    std::erase_if(m_accepted, [&](auto const& queued) { return queued.get() == &conn; });
    if (auto reason = conn.close_reason())
        LOG->debug("connection with {} {}", conn.peer() ? conn.peer()->short_string() : std::string("?"), reason->to_string());
}

void EndpointCore::on_closed(QuicConn& conn)
{
    for (auto const& cid : conn.cids()) {
        auto it = m_cids.find(key_of(cid));
        // The id may by now belong to another live connection. The entry is erased only if its
        // owner is gone or is this connection.
        if (it != m_cids.end() && (it->second.expired() || it->second.lock().get() == &conn))
            m_cids.erase(it);
    }
    for (auto it = m_conns.begin(); it != m_conns.end(); ++it) {
        if (it->get() == &conn) {
            // This may drop the last pointer to the connection, so nothing may use `conn` after
            // it. The iterator is invalid too, hence the break.
            m_conns.erase(it);
            break;
        }
    }
}

void EndpointCore::shutdown()
{
    if (m_shut_down)
        return;
    // A copy, because closing a connection can remove it from m_conns during the loop.
    std::vector<std::shared_ptr<QuicConn>> conns(m_conns.begin(), m_conns.end());
    for (auto const& conn : conns)
        conn->close_application(0, "endpoint closed");
    // Set after the closes were asked for. From here on send_packet and send_batch let through
    // only connections that are closing.
    m_shut_down = true;
    for (auto const& conn : conns) {
        conn->abandon({ CloseReason::Kind::endpoint_closed, false, 0, {} },
            make_error(Errc::endpoint_closed, "the endpoint is closed"));
        // Wakes whatever still waits on the connection, so that it can see the end instead of
        // hanging.
        conn->wake_all();
    }
    for (auto const& relay : m_relays)
        relay->stop();
    // A cancelled timer's handler gets an error, clears the peer's ticking flag and does not arm
    // the timer again.
    for (auto& [id, peer] : m_peers)
        peer->timer.cancel();
    m_sweep_timer.cancel();
    m_accept_signal.notify();
    std::error_code ec;
    // Ends the pending read wait, whose handler held a strong pointer to this endpoint.
    m_socket.close(ec);
    {
        std::scoped_lock lock(m_snapshot_mutex);
        m_snapshot.online = false;
        m_snapshot.home.reset();
    }
    LOG->debug("endpoint {} closed", id().short_string());
}

// ---- datagrams out ----

void EndpointCore::send_packet(QuicConn& conn, std::span<std::uint8_t const> packet)
{
    if (m_shut_down && conn.state() != QuicConn::State::closing)
        return;
    if (auto* state = peer_of(conn)) {
        send_to_peer(*state, packet);
        return;
    }
    // A client without peer state has no address to fall back on, so its packet is dropped.
    if (conn.role() == QuicConn::Role::client)
        return;
    // An accepted connection that has not joined a peer answers the way its first packet came. The
    // relay wins if it is still there, otherwise the UDP address is used.
    auto const& origin = conn.origin();
    if (auto relay = origin.relay.lock(); relay && origin.claimed)
        send_via_relay(relay, *origin.claimed, packet);
    else if (origin.from)
        send_udp(*origin.from, packet);
}

// Finds the state through the connection's own pointer, which saves a lookup per packet. After
// on_closing that pointer is gone: a client then looks its peer up in the table, while an accepted
// connection gets null and falls back on its origin.
PeerState* EndpointCore::peer_of(QuicConn& conn)
{
    if (conn.m_peer_state)
        return conn.m_peer_state.get();
    if (!conn.m_uses_peer && conn.role() != QuicConn::Role::client)
        return nullptr;
    auto it = m_peers.find(*conn.peer());
    return it != m_peers.end() ? it->second.get() : nullptr;
}

// The UDP address a packet of this connection would go to now, or none if it has to use a relay or
// wait. send_batch, packet_size and paced share it, so size and pacing follow the route that is
// really taken.
std::optional<udp::endpoint> EndpointCore::udp_route(QuicConn& conn)
{
    if (conn.m_uses_peer || conn.role() == QuicConn::Role::client) {
        if (auto* state = peer_of(conn); state && state->direct)
            return state->direct;
        return std::nullopt;
    }
    auto const& origin = conn.origin();
    if (!origin.claimed && origin.from)
        return origin.from;
    return std::nullopt;
}

// Decides the packet size from the route of the moment, so the answer can change between two calls
// as direct paths come and go. `bulk` matters only without a UDP route.
std::size_t EndpointCore::packet_size(QuicConn& conn, bool bulk)
{
    auto to = udp_route(conn);
    if (to)
        return to->address().is_loopback() ? LOOPBACK_PACKET : QuicConn::MIN_PACKET;
    // Through a relay a packet is one frame on a TCP connection, so no path MTU limits it; the
    // peer's advertised limit still caps it inside ngtcp2. Small writes keep the minimum size so
    // that one lost packet never carries more than one stream's little message.
    return bulk ? QuicConn::LARGEST_PACKET : QuicConn::MIN_PACKET;
}

// False also when there is no UDP route, so packets that go through a relay are not paced either.
bool EndpointCore::paced(QuicConn& conn)
{
    // On loopback nothing on the way queues a burst but the peer's socket buffer, and pacing only
    // cut each round to ngtcp2's 64 KiB quantum: unpaced, a round goes out whole, several segmented
    // sends in one call that wake the peer's reader once (half the context switches of a bulk
    // transfer, and a few percent of its CPU time). The congestion window still bounds what is in
    // flight.
    auto to = udp_route(conn);
    return to && !to->address().is_loopback();
}

// Sends a round of packets laid out `stride` bytes apart from `base`, packet i being sizes[i]
// long. They go by segmented UDP, by one relay write, or one at a time, whichever the route
// allows.
void EndpointCore::send_batch(QuicConn& conn, std::uint8_t const* base, std::size_t stride, std::span<std::size_t const> sizes)
{
    if (m_shut_down && conn.state() != QuicConn::State::closing)
        return;
    if (auto to = udp_route(conn)) {
        send_udp_batch(*to, base, stride, sizes);
        return;
    }
    // Through a relay the round goes out as one write, the same way send_packet routes each.
    if (sizes.size() > 1) {
        auto* state = peer_of(conn);
        std::shared_ptr<RelayClient> relay;
        EndpointId const* to = nullptr;
        if (state && !state->direct) {
            relay = state->relay ? state->relay : home();
            to = &state->id;
        } else if (!state && conn.role() != QuicConn::Role::client) {
            auto const& origin = conn.origin();
            if (origin.claimed) {
                relay = origin.relay.lock();
                to = &*origin.claimed;
            }
        }
        // `to` is set wherever `relay` is, so it may be used here. If the relay does not take the
        // round, the loop below sends the packets singly, and send_to_peer can then keep them
        // waiting.
        if (relay && relay->send_batch(*to, base, stride, sizes))
            return;
    }
    for (std::size_t i = 0; i < sizes.size(); ++i)
        send_packet(conn, { base + i * stride, sizes[i] });
}

std::uint8_t* EndpointCore::round_buffer()
{
    // One buffer for the whole endpoint, made on first use and not cleared. A caller has to write
    // before it reads and cannot count on the contents after its turn on the strand.
    if (!m_round)
        m_round = std::make_unique_for_overwrite<std::uint8_t[]>(QuicConn::ROUND_BYTES);
    return m_round.get();
}

// The reverse of canonical: a dual-stack socket is an IPv6 socket and takes IPv4 targets only in
// mapped form.
udp::endpoint EndpointCore::socket_target(udp::endpoint const& to) const
{
    if (m_dual_stack && to.address().is_v4())
        return { asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port() };
    return to;
}

void EndpointCore::send_udp_batch(udp::endpoint const& to, std::uint8_t const* base, std::size_t stride, std::span<std::size_t const> sizes)
{
    // A queue that is not empty forces the slow way, where the packets line up behind it; sending
    // now would overtake them. A single packet gains nothing from segmentation, and a target of
    // the wrong family is dropped by send_udp.
    if (!m_gso || sizes.size() == 1 || !m_udp_queue.empty() || !m_socket.is_open()
        || (!m_dual_stack && m_local.address().is_v4() != to.address().is_v4())) {
        for (std::size_t i = 0; i < sizes.size(); ++i)
            send_udp(to, { base + i * stride, sizes[i] });
        return;
    }
    // Runs of full packets, each ended by one that may be shorter and each at most what one
    // segmented send takes, all handed to the kernel in one call.
    constexpr std::size_t MOST = QuicConn::MAX_BATCH;
    // The arrays below have room for MOST messages. A message holds at least one packet, so no
    // more than MOST packets guarantees that they suffice.
    if (sizes.size() > MOST) {
        send_udp_batch(to, base, stride, sizes.first(MOST));
        send_udp_batch(to, base + MOST * stride, stride, sizes.subspan(MOST));
        return;
    }
    constexpr std::size_t CONTROL = CMSG_SPACE(sizeof(std::uint16_t));
    // With a stride of a quarter of BATCH_BYTES this gives 4 packets per segmented send. The lower
    // bound of 1 keeps the loop below moving.
    std::size_t const per_send = std::clamp<std::size_t>(QuicConn::BATCH_BYTES / stride, 1, 64);
    auto target = socket_target(to);
    std::array<mmsghdr, MOST> messages;
    std::array<iovec, MOST> vectors;
    // Control headers must be aligned. CMSG_SPACE rounds its size up, so each message's slot in
    // the array is aligned as well.
    alignas(cmsghdr) std::array<char, MOST * CONTROL> controls;
    std::array<std::size_t, MOST + 1> starts;
    std::size_t count = 0;
    for (std::size_t at = 0; at < sizes.size();) {
        std::size_t end = at;
        std::size_t bytes = 0;
        // The kernel cuts a send at multiples of the stride, so only the last packet may be
        // shorter. Sizes 1200, 1200, 700, 1200 with a stride of 1200 give one run of 3100 bytes
        // and one of 1200, provided that per_send is at least 3.
        while (end < sizes.size() && end - at < per_send) {
            bytes += sizes[end];
            if (sizes[end++] != stride)
                break;
        }
        starts[count] = at;
        // The run is contiguous because its full packets fill their strides. The cast is needed as
        // iovec has no const form; sending only reads the bytes.
        vectors[count] = { const_cast<std::uint8_t*>(base + at * stride), bytes };
        auto& message = messages[count].msg_hdr;
        message = {};
        messages[count].msg_len = 0;
        message.msg_name = target.data();
        message.msg_namelen = static_cast<socklen_t>(target.size());
        message.msg_iov = &vectors[count];
        message.msg_iovlen = 1;
        message.msg_control = controls.data() + count * CONTROL;
        message.msg_controllen = CONTROL;
        std::memset(message.msg_control, 0, CONTROL);
        auto* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        auto segment = static_cast<std::uint16_t>(stride);
        std::memcpy(CMSG_DATA(header), &segment, sizeof(segment));
        ++count;
        at = end;
    }
    // An end mark, so that starts[sent] is valid even if all messages were taken. The loop at the
    // end then has nothing to do.
    starts[count] = sizes.size();
    // Returns how many messages were taken, which may be fewer than given, or -1 if the first one
    // failed.
    int sent = ::sendmmsg(m_socket.native_handle(), messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    if (sent < 0) {
        if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
            // No segmentation here (an old kernel, or a device without it): one by one.
            m_gso = false;
        }
        // A failed call took nothing, so the packets are sent again from the first one.
        sent = 0;
    }
    // What the kernel did not take (a full socket) goes one by one, and queues.
    for (std::size_t i = starts[static_cast<std::size_t>(sent)]; i < sizes.size(); ++i)
        send_udp(to, { base + i * stride, sizes[i] });
}

// Picks the route for one datagram: the direct address, then the peer's own relay or the home
// relay, then the waiting list. A datagram beyond 64 waiting ones is dropped.
void EndpointCore::send_to_peer(PeerState& peer, std::span<std::uint8_t const> datagram)
{
    if (peer.direct) {
        send_udp(*peer.direct, datagram);
        return;
    }
    auto relay = peer.relay ? peer.relay : home();
    if (relay && send_via_relay(relay, peer.id, datagram))
        return;
    if (peer.waiting.size() < MAX_WAITING)
        peer.waiting.emplace_back(datagram.begin(), datagram.end());
}

bool EndpointCore::send_via_relay(std::shared_ptr<RelayClient> const& relay, EndpointId const& to, std::span<std::uint8_t const> datagram)
{
    return relay->send(to, datagram);
}

void EndpointCore::flush_waiting(PeerState& peer)
{
    if (peer.waiting.empty())
        return;
    auto relay = peer.relay ? peer.relay : home();
    if (!peer.direct && !(relay && relay->ready()))
        return;
    // The list is moved out first, because send_to_peer may append to peer.waiting again if the
    // relay does not take a datagram after all.
    auto waiting = std::move(peer.waiting);
    peer.waiting.clear();
    for (auto const& datagram : waiting)
        send_to_peer(peer, datagram);
}

// Sends at once if it can and queues a copy if the socket is full. Datagrams that cannot be sent
// for other reasons are dropped like lost packets, so callers learn nothing of a failure.
void EndpointCore::send_udp(udp::endpoint const& to, std::span<std::uint8_t const> datagram)
{
    if (!m_socket.is_open())
        return;
    // A socket of one family cannot reach the other, unless it is dual-stack.
    if (!m_dual_stack && m_local.address().is_v4() != to.address().is_v4())
        return;
    auto target = socket_target(to);
    // Once something is queued, later datagrams queue behind it, which keeps their order.
    if (m_udp_queue.empty()) {
        std::error_code ec;
        m_socket.send_to(asio::buffer(datagram.data(), datagram.size()), target, 0, ec);
        if (!ec)
            return;
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
            PATH_LOG->trace("udp send to {} failed: {}", target.address().to_string(), ec.message());
            return;
        }
    }
    if (m_udp_queue.size() >= MAX_UDP_QUEUE)
        return;
    // The bytes are copied because the span belongs to the caller and need not last until the
    // socket is writable.
    m_udp_queue.emplace_back(target, std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
    // The flag keeps a single draining coroutine at work; it takes along what is added while it
    // runs.
    if (!m_udp_draining) {
        m_udp_draining = true;
        asio::co_spawn(m_strand, drain_udp_queue(), rethrow_or_log);
    }
}

asio::awaitable<void> EndpointCore::drain_udp_queue()
{
    auto self = shared_from_this();
    while (!m_udp_queue.empty() && !m_shut_down) {
        // The error comes back as a value instead of an exception, so a closed socket ends the
        // loop quietly and the cleanup below still runs.
        auto [ec] = co_await m_socket.async_wait(udp::socket::wait_write, asio::experimental::as_tuple(asio::use_awaitable));
        if (ec)
            break;
        while (!m_udp_queue.empty()) {
            auto& [to, bytes] = m_udp_queue.front();
            std::error_code send_error;
            m_socket.send_to(asio::buffer(bytes), to, 0, send_error);
            if (send_error == asio::error::would_block || send_error == asio::error::try_again)
                break;
            // Reached after success and after errors other than a full socket, so one bad target
            // cannot block those behind it.
            m_udp_queue.pop_front();
        }
    }
    // After an error or a shutdown the rest is given up. Clearing the flag lets a later send_udp
    // start a new drain.
    m_udp_queue.clear();
    m_udp_draining = false;
}

// ---- peers and direct paths ----

std::shared_ptr<PeerState> EndpointCore::peer(EndpointId const& id, bool create)
{
    if (auto it = m_peers.find(id); it != m_peers.end())
        return it->second;
    if (!create)
        return nullptr;
    if (m_peers.size() >= MAX_PEERS) {
        // Tries to make room by forgetting idle peers right away instead of waiting for the timer.
        // If the table is still full, the caller gets null and must handle it.
        sweep();
        if (m_peers.size() >= MAX_PEERS)
            return nullptr;
    }
    auto state = std::make_shared<PeerState>(id, m_strand);
    m_peers.emplace(id, state);
    return state;
}

// `users` counts the connections that rely on this state. Above zero it keeps the peer in the
// table and its ping timer running.
void EndpointCore::use_peer(PeerState& peer)
{
    ++peer.users;
    publish_route(peer);
}

void EndpointCore::release_peer(EndpointId const& id)
{
    auto it = m_peers.find(id);
    if (it == m_peers.end() || it->second->users == 0)
        return;
    if (--it->second->users == 0)
        it->second->idle_since = Clock::now();
}

void EndpointCore::add_candidate(PeerState& peer, udp::endpoint const& candidate)
{
    // Compared in canonical form, so that an address and its mapped twin take one place. Addresses
    // that cannot name a single peer are left out below.
    auto address = disco::canonical(candidate);
    if (address.port() == 0 || address.address().is_unspecified() || address.address().is_multicast())
        return;
    if (std::find(peer.candidates.begin(), peer.candidates.end(), address) != peer.candidates.end())
        return;
    // The oldest candidate makes way for the new one, as recently named addresses are likelier to
    // work.
    if (peer.candidates.size() >= MAX_CANDIDATES)
        peer.candidates.erase(peer.candidates.begin());
    peer.candidates.push_back(address);
}

// The addresses we tell peers to try. A list from the options is used as it stands; otherwise the
// list is worked out and kept for five seconds, so that frequent offers do not query the
// interfaces each time.
std::vector<udp::endpoint> EndpointCore::own_candidates()
{
    if (m_options.advertise)
        return *m_options.advertise;
    auto now = Clock::now();
    if (now - m_candidates_at < std::chrono::seconds(5) && m_candidates_at != Clock::time_point {})
        return m_own_candidates;
    m_candidates_at = now;
    m_own_candidates.clear();
    // A socket bound to one address can be reached only there, so the other interfaces are not
    // worth naming.
    if (!m_local.address().is_unspecified()) {
        m_own_candidates.push_back(disco::canonical(m_local));
        return m_own_candidates;
    }
    for (auto const& address : interface_addresses()) {
        // Addresses of a family that the socket cannot receive on are skipped, IPv4 being fine on
        // a dual-stack socket.
        if (address.is_v6() && !(m_local.address().is_v6()))
            continue;
        if (address.is_v4() && m_local.address().is_v6() && !m_dual_stack)
            continue;
        m_own_candidates.emplace_back(address, m_local.port());
        if (m_own_candidates.size() >= disco::MAX_CANDIDATES)
            break;
    }
    return m_own_candidates;
}

// Sends a signed ping and remembers it, so that its pong can be recognised. Pings to addresses not
// yet confirmed draw on a budget, since peers name those addresses and could otherwise have us
// send to strangers without bound.
void EndpointCore::send_ping(PeerState& peer, udp::endpoint const& to)
{
    auto const now = Clock::now();
    if (!peer.direct || disco::canonical(to) != *peer.direct) {
        // A peer's first ping starts with the full budget of 32.
        if (peer.budget_at == Clock::time_point {}) {
            peer.ping_budget = PING_BURST;
        } else {
            auto const elapsed = std::chrono::duration<double>(now - peer.budget_at).count();
            auto const interval = std::chrono::duration<double>(m_options.ping_interval).count();
            peer.ping_budget = std::min(PING_BURST, peer.ping_budget + elapsed / interval * PINGS_PER_INTERVAL);
        }
        // The time is moved on even if the ping is then held back, as the budget earned until now
        // has just been added.
        peer.budget_at = now;
        if (peer.ping_budget < 1) {
            if (!peer.budget_spent_logged) {
                PATH_LOG->info("{} named more addresses than it may have pinged; holding further pings back", peer.id.short_string());
                // Logs once per dry spell; the flag is cleared when a ping gets through the budget
                // again.
                peer.budget_spent_logged = true;
            }
            return;
        }
        peer.ping_budget -= 1;
        peer.budget_spent_logged = false;
    }
    disco::Tx tx {};
    // Random, so that a pong can be produced only by someone who received the ping.
    randombytes_buf(tx.data(), tx.size());
    // The oldest entry goes first; its pong, should it still come, will not be recognised.
    while (peer.pending.size() >= MAX_PENDING_PINGS) {
        auto oldest = std::min_element(peer.pending.begin(), peer.pending.end(),
            [](auto const& a, auto const& b) { return a.second.sent < b.second.sent; });
        peer.pending.erase(oldest);
    }
    peer.pending[tx] = { disco::canonical(to), now };
    send_udp(to, disco::encode(m_key, peer.id, disco::Ping { tx }));
}

// Sends our addresses through the relay, since no direct path exists yet. Without a ready relay or
// any address it does nothing and leaves offered_at alone, so a later tick tries again.
void EndpointCore::offer_candidates(PeerState& peer)
{
    auto relay = peer.relay ? peer.relay : home();
    if (!relay || !relay->ready())
        return;
    auto candidates = own_candidates();
    if (candidates.empty())
        return;
    peer.offered_at = Clock::now();
    relay->send(peer.id, disco::encode(m_key, peer.id, disco::CallMeMaybe { candidates }));
}

void EndpointCore::start_disco(PeerState& peer)
{
    if (!m_options.direct_paths || m_shut_down)
        return;
    if (!peer.direct) {
        offer_candidates(peer);
        for (auto const& candidate : peer.candidates)
            send_ping(peer, candidate);
    }
    // One timer per peer: several connections to it share the same round of pings.
    if (peer.ticking)
        return;
    peer.ticking = true;
    peer.timer.expires_after(m_options.ping_interval);
    // The handler holds the endpoint weakly, so a timer does not keep it alive, but holds the
    // peer's state strongly. The peer must be in m_peers, since at() throws otherwise.
    peer.timer.async_wait([weak = weak_from_this(), state = m_peers.at(peer.id)](std::error_code ec) {
        auto self = weak.lock();
        if (!self)
            return;
        if (ec) {
            state->ticking = false;
            return;
        }
        self->disco_tick(state);
    });
}

// One round per ping interval: judge the last ping on the direct path, drop old entries, send new
// pings and set the timer again. The round ends for good when the peer has no users; start_disco
// begins it anew.
void EndpointCore::disco_tick(std::shared_ptr<PeerState> peer)
{
    peer->ticking = false;
    if (m_shut_down || peer->users == 0)
        return;
    if (peer->direct) {
        if (peer->awaiting_pong) {
            // If pings stop being answered, the first unanswered one is sent at one tick and
            // counted at the next, so the path is lost on the third tick after it.
            if (++peer->misses >= MISSES_TO_LOSE) {
                PATH_LOG->info("direct path to {} at {} lost; back on the relay", peer->id.short_string(), peer->direct->address().to_string());
                set_direct(*peer, std::nullopt);
            }
        } else {
            peer->misses = 0;
        }
    }
    // A pong later than three intervals no longer confirms an address.
    auto stale = Clock::now() - 3 * m_options.ping_interval;
    std::erase_if(peer->pending, [&](auto const& entry) { return entry.second.sent < stale; });
    // Tested again because the path may just have been lost; the candidates are then pinged in
    // this same round.
    if (peer->direct) {
        send_ping(*peer, *peer->direct);
        peer->awaiting_pong = true;
    } else {
        for (auto const& candidate : peer->candidates)
            send_ping(*peer, candidate);
        if (Clock::now() - peer->offered_at >= m_options.ping_interval)
            offer_candidates(*peer);
    }
    peer->ticking = true;
    peer->timer.expires_after(m_options.ping_interval);
    peer->timer.async_wait([weak = weak_from_this(), peer](std::error_code ec) {
        auto self = weak.lock();
        if (!self)
            return;
        if (ec) {
            peer->ticking = false;
            return;
        }
        self->disco_tick(peer);
    });
}

void EndpointCore::on_disco(disco::Message const& message, Origin const& origin)
{
    if (!m_options.direct_paths || message.sender == id())
        return;
    if (auto const* ping = std::get_if<disco::Ping>(&message.body)) {
        // A relayed ping gets no answer, since a pong must report the UDP address it saw.
        if (!origin.from)
            return;
        send_udp(*origin.from, disco::encode(m_key, message.sender, disco::Pong { ping->tx, *origin.from }));
        // Looks the peer up without creating it, so a ping alone makes no entry in the table.
        if (auto state = peer(message.sender, false)) {
            add_candidate(*state, *origin.from);
            // Pinging back opens the way through a NAT on our side as well.
            if (!state->direct && state->users > 0)
                send_ping(*state, *origin.from);
        }
        return;
    }
    if (auto const* pong = std::get_if<disco::Pong>(&message.body)) {
        if (!origin.from)
            return;
        auto state = peer(message.sender, false);
        if (!state)
            return;
        auto it = state->pending.find(pong->tx);
        // The pong must answer a ping still pending and come from the very address that was
        // pinged. This is what ties the path to the peer.
        if (it == state->pending.end() || it->second.to != *origin.from)
            return;
        state->pending.erase(it);
        if (state->direct && *state->direct == *origin.from) {
            // A pong from another address while a direct path stands changes nothing, so the first
            // confirmed address stays until it is lost.
            state->awaiting_pong = false;
            state->misses = 0;
        } else if (!state->direct) {
            PATH_LOG->info("direct path to {} confirmed at {} port {}", state->id.short_string(), origin.from->address().to_string(), origin.from->port());
            set_direct(*state, *origin.from);
        }
        return;
    }
    auto const& offer = std::get<disco::CallMeMaybe>(message.body);
    // Address offers come through a relay, and the relay's claim must agree with the signature.
    auto relay = origin.relay.lock();
    // An offer that came over UDP has no relay in its origin and is ignored.
    if (!relay || !origin.claimed || *origin.claimed != message.sender)
        return;
    auto state = peer(message.sender, true);
    if (!state)
        return;
    if (!state->relay)
        state->relay = relay;
    for (auto const& candidate : offer.candidates)
        add_candidate(*state, candidate);
    // Pings go out even if no connection exists yet, so the way through a NAT may be open by the
    // time the peer dials.
    if (!state->direct)
        for (auto const& candidate : offer.candidates)
            send_ping(*state, candidate);
    if (Clock::now() - state->offered_at >= m_options.ping_interval)
        offer_candidates(*state);
    if (state->users > 0)
        start_disco(*state);
}

// The one place where a direct path is gained or lost, so that the pong counters, the published
// route and the waiting datagrams stay in step with it.
void EndpointCore::set_direct(PeerState& peer, std::optional<udp::endpoint> address)
{
    peer.direct = std::move(address);
    peer.awaiting_pong = false;
    peer.misses = 0;
    publish_route(peer);
    if (peer.direct)
        flush_waiting(peer);
}

void EndpointCore::sweep()
{
    auto now = Clock::now();
    std::erase_if(m_peers, [&](auto const& entry) {
        auto const& state = entry.second;
        bool idle = state->users == 0 && now - state->idle_since > PEER_IDLE_LIMIT;
        if (idle) {
            state->timer.cancel();
            // The route leaves the snapshot together with the peer, or route_to would go on
            // reporting it.
            std::scoped_lock lock(m_snapshot_mutex);
            m_snapshot.routes.erase(state->id);
        }
        return idle;
    });
    if (m_shut_down)
        return;
    // Setting the timer cancels a wait already pending, whose handler then sees an error and
    // stops. An extra sweep called from peer() thus leaves a single chain running.
    m_sweep_timer.expires_after(SWEEP_INTERVAL);
    m_sweep_timer.async_wait([weak = weak_from_this()](std::error_code ec) {
        if (auto self = weak.lock(); self && !ec)
            self->sweep();
    });
}

// ---- snapshots ----

void EndpointCore::publish_route(PeerState const& peer)
{
    // Without a direct address or a ready relay the default route is published, replacing the one
    // from before.
    Route route;
    if (peer.direct) {
        route.kind = Route::Kind::direct;
        route.address = peer.direct;
    } else if (auto relay = peer.relay ? peer.relay : home(); relay && relay->ready()) {
        route.kind = Route::Kind::relay;
        route.relay = relay->url();
    }
    std::scoped_lock lock(m_snapshot_mutex);
    m_snapshot.routes[peer.id] = route;
}

// Works out the relay part of the snapshot on the strand and takes the lock only to store it, so
// readers on other threads wait briefly. Extra relays are left out of the list.
void EndpointCore::publish_relays()
{
    std::vector<RelayUrl> urls;
    for (std::size_t i = 0; i < m_configured_relays; ++i)
        urls.push_back(m_relays[i]->url());
    auto home_relay = home();
    std::scoped_lock lock(m_snapshot_mutex);
    m_snapshot.relays = std::move(urls);
    if (home_relay) {
        m_snapshot.home = home_relay->url();
        auto fresh = Clock::now() - home_relay->last_pong() < 3 * m_options.relay_ping_interval;
        // A default time means that no pong has come yet. It is tested on its own because soon
        // after the clock's start it could pass for a fresh one.
        m_snapshot.online = fresh && home_relay->last_pong() != Clock::time_point {};
        m_snapshot.home_pong = home_relay->last_pong();
    } else {
        m_snapshot.home.reset();
        m_snapshot.online = false;
    }
}

bool EndpointCore::online() const
{
    std::scoped_lock lock(m_snapshot_mutex);
    if (!m_snapshot.online || !m_snapshot.home)
        return false;
    // Freshness is judged again at the time of the call. A relay that falls silent makes the
    // answer false after three intervals, even if nothing was published in between.
    return Clock::now() - m_snapshot.home_pong < 3 * m_options.relay_ping_interval;
}

std::optional<RelayUrl> EndpointCore::home_relay() const
{
    std::scoped_lock lock(m_snapshot_mutex);
    return m_snapshot.home;
}

std::vector<RelayUrl> EndpointCore::relays() const
{
    std::scoped_lock lock(m_snapshot_mutex);
    return m_snapshot.relays;
}

Route EndpointCore::route_to(EndpointId const& peer) const
{
    std::scoped_lock lock(m_snapshot_mutex);
    auto it = m_snapshot.routes.find(peer);
    // A peer that is not known gives the same default route as one that cannot be reached now.
    return it == m_snapshot.routes.end() ? Route {} : it->second;
}

}
