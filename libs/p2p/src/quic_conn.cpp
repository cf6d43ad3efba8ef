#include "quic_conn.hpp"

#include "endpoint_core.hpp"
#include "log.hpp"
#include "tls_identity.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/in.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace p2p::detail {

namespace {

auto const LOG = logger("p2p::quic");

// Flow-control windows: what a peer may have in flight to us per stream and per connection. They
// also bound what one connection can make this side buffer.
constexpr std::uint64_t STREAM_WINDOW = 1024 * 1024;
constexpr std::uint64_t CONNECTION_WINDOW = 4 * 1024 * 1024;
// What ngtcp2 may grow them to for a reader that keeps up (it doubles a window whose credit went
// within a few round trips; a window nobody reads from stays as it is). At a megabyte a fast
// sender waits for each half window's credit, which comes only after the reader has taken it.
constexpr std::uint64_t MAX_STREAM_WINDOW = 2 * STREAM_WINDOW;
constexpr std::uint64_t MAX_CONNECTION_WINDOW = 2 * CONNECTION_WINDOW;
// Unacknowledged bytes a writer may queue on one stream before write() waits.
constexpr std::uint64_t SEND_BUFFER = 1024 * 1024;
constexpr std::size_t CHUNK = 64 * 1024;
constexpr std::size_t SPARE_CHUNK = 2 * 1024;
// Acknowledged bulk chunks a connection keeps for its next writes: a bulk writer then reuses the
// same memory rather than having the allocator hand pages back to the system and fault them in
// again. A few are enough, since an acknowledgement frees one or two at a time.
constexpr std::size_t POOL_CHUNKS = 4;
// The path under QUIC changes between relay and direct UDP, which ngtcp2 never sees: it does not
// probe, and each round of packets is cut to the size the path layer gives for the route of the
// moment (QUIC's minimum unless the route is known to take more).
static_assert(QuicConn::LARGEST_PACKET <= QuicConn::BATCH_BYTES, "one packet must fit one round");
// How long the acknowledgement of a lone packet waits for the reader's answer to carry it.
constexpr auto ACK_GRACE = std::chrono::microseconds(500);
constexpr std::size_t CID_SIZE = 16;
constexpr std::size_t MAX_REASON = 512;
constexpr std::uint64_t QUIC_MAX_CODE = (1ull << 62) - 1;
// TLS alert no_application_protocol.
constexpr std::uint8_t ALERT_NO_APPLICATION_PROTOCOL = 120;

ngtcp2_tstamp now_ns()
{
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The one address pair every connection shows ngtcp2.
struct FixedPath {
    sockaddr_in6 local {};
    sockaddr_in6 remote {};
    ngtcp2_path path {};

    FixedPath()
    {
        local.sin6_family = AF_INET6;
        local.sin6_port = htons(1);
        remote.sin6_family = AF_INET6;
        remote.sin6_port = htons(2);
        path.local = { reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof(local) };
        path.remote = { reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof(remote) };
    }
};

FixedPath const& fixed_path()
{
    static FixedPath const path;
    return path;
}

std::vector<std::uint8_t> cid_bytes(ngtcp2_cid const& cid)
{
    return { cid.data, cid.data + cid.datalen };
}

ngtcp2_cid random_cid()
{
    ngtcp2_cid cid {};
    cid.datalen = CID_SIZE;
    randombytes_buf(cid.data, CID_SIZE);
    return cid;
}

void fill_settings(ngtcp2_settings& settings, Options const& options)
{
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    settings.max_tx_udp_payload_size = QuicConn::LARGEST_PACKET;
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
    // Every packet with stream data is due for acknowledgement at once, so that the next packet
    // this side sends carries it: the answer to a request, most of the time. The grace in
    // QuicConn::after_batch, not ngtcp2's delay, decides how long a lone packet's acknowledgement
    // waits for that answer.
    settings.ack_thresh = 1;
    settings.max_stream_window = MAX_STREAM_WINDOW;
    settings.max_window = MAX_CONNECTION_WINDOW;
    settings.handshake_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(options.handshake_timeout).count());
}

void fill_params(ngtcp2_transport_params& params, Options const& options)
{
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = STREAM_WINDOW;
    params.initial_max_stream_data_bidi_remote = STREAM_WINDOW;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = CONNECTION_WINDOW;
    params.initial_max_streams_bidi = options.max_incoming_streams;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(options.idle_timeout).count());
    params.disable_active_migration = 1;
    // What the endpoint takes in one datagram, from a relay or from its UDP socket.
    params.max_udp_payload_size = QuicConn::RECEIVE_LIMIT;
}

Error make_error(Errc kind, std::string message, std::optional<std::uint64_t> code = std::nullopt)
{
    return Error { kind, std::move(message), code };
}

}

QuicConn::QuicConn(EndpointCore& core, Role role)
    : m_core(core)
    , m_strand(core.strand())
    , m_role(role)
    , m_timer(core.strand())
    , m_close_timer(core.strand())
    , m_ack_timer(core.strand())
    , m_signal(core.strand())
{
    // Bidirectional streams the client opens have ids 0, 4, 8 ...; the server's 1, 5, 9 ...
    m_next_remote_bidi = role == Role::client ? 1 : 0;
    m_ref.get_conn = &QuicConn::get_conn;
    m_ref.user_data = this;
}

QuicConn::~QuicConn()
{
    if (m_conn)
        ngtcp2_conn_del(m_conn);
    if (m_session)
        gnutls_deinit(m_session);
}

ngtcp2_callbacks QuicConn::callbacks(Role role)
{
    ngtcp2_callbacks cb {};
    if (role == Role::client) {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.handshake_completed = &QuicConn::on_handshake_completed;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_stream_data = &QuicConn::on_recv_stream_data;
    cb.acked_stream_data_offset = &QuicConn::on_acked;
    cb.stream_open = &QuicConn::on_stream_open;
    cb.stream_close = &QuicConn::on_stream_close;
    cb.extend_max_local_streams_bidi = &QuicConn::on_extend_max_streams;
    cb.rand = &QuicConn::on_rand;
    cb.get_new_connection_id = &QuicConn::on_new_cid;
    cb.remove_connection_id = &QuicConn::on_remove_cid;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.stream_reset = &QuicConn::on_stream_reset;
    cb.extend_max_stream_data = &QuicConn::on_extend_max_stream_data;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    return cb;
}

std::expected<std::shared_ptr<QuicConn>, Error> QuicConn::dial(EndpointCore& core, EndpointId const& peer, std::string alpn)
{
    std::shared_ptr<QuicConn> conn(new QuicConn(core, Role::client));
    conn->m_peer = peer;
    conn->m_alpn = std::move(alpn);
    if (auto ok = conn->init_client(peer); !ok)
        return std::unexpected(make_error(Errc::handshake_failed, ok.error()));
    return conn;
}

std::expected<std::shared_ptr<QuicConn>, std::string> QuicConn::accept(EndpointCore& core, ngtcp2_pkt_hd const& header, Origin const& origin)
{
    std::shared_ptr<QuicConn> conn(new QuicConn(core, Role::server));
    conn->m_origin = origin;
    conn->m_server_alpns = core.options().alpns;
    if (auto ok = conn->init_server(header); !ok)
        return std::unexpected(ok.error());
    return conn;
}

std::expected<void, std::string> QuicConn::init_client(EndpointId const&)
{
    auto dcid = random_cid();
    auto scid = random_cid();
    ngtcp2_settings settings;
    fill_settings(settings, m_core.options());
    ngtcp2_transport_params params;
    fill_params(params, m_core.options());
    auto cb = callbacks(Role::client);
    int rv = ngtcp2_conn_client_new(&m_conn, &dcid, &scid, &fixed_path().path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this);
    if (rv != 0)
        return std::unexpected(std::string("ngtcp2_conn_client_new: ") + ngtcp2_strerror(rv));
    auto session = m_core.tls().make_session(false, { m_alpn }, &m_ref);
    if (!session)
        return std::unexpected(session.error());
    m_session = *session;
    ngtcp2_conn_set_tls_native_handle(m_conn, m_session);
    ngtcp2_conn_set_keep_alive_timeout(m_conn, params.max_idle_timeout / 3);
    m_cids.push_back(cid_bytes(scid));
    return {};
}

std::expected<void, std::string> QuicConn::init_server(ngtcp2_pkt_hd const& header)
{
    auto scid = random_cid();
    ngtcp2_settings settings;
    fill_settings(settings, m_core.options());
    ngtcp2_transport_params params;
    fill_params(params, m_core.options());
    params.original_dcid = header.dcid;
    auto cb = callbacks(Role::server);
    int rv = ngtcp2_conn_server_new(&m_conn, &header.scid, &scid, &fixed_path().path, header.version, &cb, &settings, &params, nullptr, this);
    if (rv != 0)
        return std::unexpected(std::string("ngtcp2_conn_server_new: ") + ngtcp2_strerror(rv));
    auto session = m_core.tls().make_session(true, m_server_alpns, &m_ref);
    if (!session)
        return std::unexpected(session.error());
    m_session = *session;
    ngtcp2_conn_set_tls_native_handle(m_conn, m_session);
    ngtcp2_conn_set_keep_alive_timeout(m_conn, params.max_idle_timeout / 3);
    // The client keeps addressing its Initial packets to the id it chose until it hears ours.
    m_cids.push_back(cid_bytes(header.dcid));
    m_cids.push_back(cid_bytes(scid));
    return {};
}

// ---- callbacks ----

ngtcp2_conn* QuicConn::get_conn(ngtcp2_crypto_conn_ref* ref)
{
    return static_cast<QuicConn*>(ref->user_data)->m_conn;
}

int QuicConn::verify_peer(gnutls_session_t session)
{
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* self = static_cast<QuicConn*>(ref->user_data);
    auto id = peer_id_of(session);
    if (!id) {
        self->m_tls_problem = id.error();
        return -1;
    }
    if (self->m_role == Role::client && *id != *self->m_peer) {
        self->m_wrong_key = true;
        self->m_tls_problem = "the peer proved the key " + id->to_string() + ", not the dialled " + self->m_peer->to_string();
        return -1;
    }
    self->m_proven = *id;
    return 0;
}

int QuicConn::on_handshake_completed(ngtcp2_conn*, void* user)
{
    static_cast<QuicConn*>(user)->m_handshake_pending = true;
    return 0;
}

int QuicConn::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
    std::uint8_t const* data, std::size_t length, void* user, void*)
{
    auto* self = static_cast<QuicConn*>(user);
    auto st = self->stream(id);
    if (!st)
        return 0;
    auto slot = st->reader.lock();
    bool handed = slot && slot->op && slot->op->handed;
    if (length > 0 && !st->rx_stopped) {
        if (st->rx.empty() && st->rx_landed < st->rx_target.size()) {
            std::size_t n = std::min(length, st->rx_target.size() - st->rx_landed);
            std::memcpy(st->rx_target.data() + st->rx_landed, data, n);
            st->rx_landed += n;
            data += n;
            length -= n;
            // The read these bytes landed for completes at the end of the batch, without a wake-up.
            if (!handed && slot && slot->op && slot->op->landing) {
                slot->op->handed = true;
                self->m_handed.push_back(slot->op);
                handed = true;
            }
        }
        if (length > 0) {
            st->rx.emplace_back(data, data + length);
            st->rx_buffered += length;
        }
    } else if (length > 0) {
        // This side stopped reading: nobody reads these bytes, but they count against the
        // connection's window.
        self->m_dropped_unread += length;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN)
        st->rx_fin = true;
    self->m_packet_had_data = true;
    if (!handed || st->rx_other_readers > 0)
        st->signal.notify();
    return 0;
}

int QuicConn::on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length, void* user, void*)
{
    auto* self = static_cast<QuicConn*>(user);
    auto st = self->stream(id);
    if (!st)
        return 0;
    st->tx_acked = std::max(st->tx_acked, offset + length);
    while (!st->tx.empty() && st->tx_base + st->tx.front().size() <= st->tx_acked) {
        st->tx_base += st->tx.front().size();
        // A small acknowledged chunk stays for the next small write to fill (a bulk writer's
        // chunks are not kept: an idle stream would hold them).
        if (st->tx_spare.capacity() == 0 && st->tx.front().capacity() <= SPARE_CHUNK) {
            st->tx_spare = std::move(st->tx.front());
            st->tx_spare.clear();
        } else if (st->tx.front().capacity() == CHUNK && self->m_chunk_pool.size() < POOL_CHUNKS) {
            self->m_chunk_pool.push_back(std::move(st->tx.front()));
            self->m_chunk_pool.back().clear();
        }
        st->tx.pop_front();
    }
    // Only writers wait for room in the send buffer; a reader's wait stays where it is.
    if (st->tx_waiters > 0)
        st->signal.notify();
    return 0;
}

int QuicConn::on_stream_open(ngtcp2_conn*, std::int64_t id, void* user)
{
    auto* self = static_cast<QuicConn*>(user);
    if (!ngtcp2_is_bidi_stream(id))
        return 0;
    if (auto it = self->m_streams.find(id); it != self->m_streams.end()) {
        it->second->known = true;
        self->m_known_late.push_back(it->second);
        return 0;
    }
    // The peer's streams open in the order of their ids: a stream opens every lower one with it,
    // even when the first frames of those are still on their way (lost, or on a slower path).
    // They are accepted in that order, so that the first stream accepted is the first the peer
    // opened.
    std::int64_t first = id < self->m_next_remote_bidi ? id : self->m_next_remote_bidi;
    for (std::int64_t next = first; next <= id; next += 4) {
        auto st = std::make_shared<StreamState>(next, self->m_strand);
        st->known = next == id;
        self->m_streams.emplace(next, st);
        self->m_incoming.push_back(st);
    }
    self->m_next_remote_bidi = std::max(self->m_next_remote_bidi, id + 4);
    self->m_signal.notify();
    return 0;
}

int QuicConn::on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user, void*)
{
    auto* self = static_cast<QuicConn*>(user);
    auto it = self->m_streams.find(id);
    if (it == self->m_streams.end())
        return 0;
    auto st = it->second;
    st->closed = true;
    if (st->tx_stopped && !st->tx_stop_code && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET))
        st->tx_stop_code = code;
    st->signal.notify();
    self->m_streams.erase(it);
    if (!ngtcp2_conn_is_local_stream(conn, id))
        ++self->m_remote_streams_closed;
    return 0;
}

int QuicConn::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*)
{
    auto* self = static_cast<QuicConn*>(user);
    auto st = self->stream(id);
    if (!st)
        return 0;
    st->rx_reset = code;
    st->signal.notify();
    return 0;
}

int QuicConn::on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user)
{
    static_cast<QuicConn*>(user)->m_signal.notify();
    return 0;
}

int QuicConn::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*)
{
    auto* self = static_cast<QuicConn*>(user);
    if (auto st = self->stream(id))
        st->signal.notify();
    return 0;
}

void QuicConn::on_rand(std::uint8_t* dest, std::size_t length, ngtcp2_rand_ctx const*)
{
    randombytes_buf(dest, length);
}

int QuicConn::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* user)
{
    auto* self = static_cast<QuicConn*>(user);
    cid->datalen = length;
    randombytes_buf(cid->data, length);
    randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    auto bytes = cid_bytes(*cid);
    self->m_cids.push_back(bytes);
    self->m_core.add_cid(bytes, self->shared_from_this());
    return 0;
}

int QuicConn::on_remove_cid(ngtcp2_conn*, ngtcp2_cid const* cid, void* user)
{
    auto* self = static_cast<QuicConn*>(user);
    auto bytes = cid_bytes(*cid);
    std::erase(self->m_cids, bytes);
    self->m_core.remove_cid(bytes);
    return 0;
}

StreamState* QuicConn::stream(std::int64_t id) const
{
    auto it = m_streams.find(id);
    return it == m_streams.end() ? nullptr : it->second.get();
}

// ---- input ----

void QuicConn::on_packet(std::span<std::uint8_t const> packet, Origin const& origin)
{
    if (m_state == State::closing) {
        // The peer did not hear our close yet; repeat it a few times.
        if (!m_close_packet.empty() && m_close_resends < 8) {
            ++m_close_resends;
            m_core.send_packet(*this, m_close_packet);
        }
        return;
    }
    if (m_state != State::handshaking && m_state != State::open)
        return;
    // Until the handshake proves the peer, replies go back the way its packets came.
    if (m_role == Role::server && m_state == State::handshaking)
        m_origin = origin;

    ngtcp2_pkt_info info {};
    int rv = ngtcp2_conn_read_pkt(m_conn, &fixed_path().path, &info, packet.data(), packet.size(), now_ns());
    if (rv != 0) {
        handle_liberr(rv);
        if (!m_handed.empty())
            m_core.mark_dirty(*this);
        return;
    }
    if (std::exchange(m_packet_had_data, false))
        ++m_unflushed_input;
    after_input();
    m_core.mark_dirty(*this);
}

void QuicConn::after_input()
{
    for (auto const& st : std::exchange(m_known_late, {})) {
        if (st->closed)
            continue;
        if (st->tx_reset)
            ngtcp2_conn_shutdown_stream_write(m_conn, st->id, st->tx_reset_code);
        if (st->rx_stopped && !st->rx_fin && !st->rx_reset)
            ngtcp2_conn_shutdown_stream_read(m_conn, st->id, st->rx_stop_code);
    }
    if (m_dropped_unread > 0) {
        ngtcp2_conn_extend_max_offset(m_conn, m_dropped_unread);
        m_dropped_unread = 0;
    }
    if (m_remote_streams_closed > 0) {
        ngtcp2_conn_extend_max_streams_bidi(m_conn, m_remote_streams_closed);
        m_remote_streams_closed = 0;
    }
    if (m_handshake_pending && m_state == State::handshaking) {
        m_handshake_pending = false;
        gnutls_datum_t selected {};
        std::string chosen;
        if (gnutls_alpn_get_selected_protocol(m_session, &selected) == 0)
            chosen.assign(reinterpret_cast<char const*>(selected.data), selected.size);
        bool alpn_ok = m_role == Role::client
            ? !chosen.empty() && chosen == m_alpn
            : std::find(m_server_alpns.begin(), m_server_alpns.end(), chosen) != m_server_alpns.end();
        if (m_role == Role::server)
            m_alpn = chosen;
        if (!alpn_ok || !m_proven) {
            m_failure = make_error(Errc::handshake_failed, !alpn_ok ? "the peer chose no application protocol" : "the peer proved no key");
            ngtcp2_connection_close_error error {};
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ALERT_NO_APPLICATION_PROTOCOL, nullptr, 0);
            send_close(error);
            enter_closed(State::closing, { CloseReason::Kind::transport, false, error.error_code, m_failure->message });
            return;
        }
        if (m_role == Role::server)
            m_peer = m_proven;
        m_state = State::open;
        if (!m_core.on_established(*this))
            return;
        m_signal.notify();
    }
}

void QuicConn::handle_liberr(int liberr)
{
    switch (liberr) {
    case NGTCP2_ERR_DRAINING: {
        ngtcp2_connection_close_error error {};
        ngtcp2_conn_get_connection_close_error(m_conn, &error);
        CloseReason reason;
        reason.by_peer = true;
        reason.code = error.error_code;
        reason.reason.assign(reinterpret_cast<char const*>(error.reason), error.reasonlen);
        reason.kind = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseReason::Kind::application : CloseReason::Kind::transport;
        if (m_state == State::handshaking && m_role == Role::client) {
            if (reason.kind == CloseReason::Kind::transport && error.error_code == (NGTCP2_CRYPTO_ERROR | ALERT_NO_APPLICATION_PROTOCOL))
                m_failure = make_error(Errc::alpn_refused, "the peer does not speak " + m_alpn);
            else if (reason.kind == CloseReason::Kind::transport && (error.error_code & ~0xffull) == NGTCP2_CRYPTO_ERROR)
                m_failure = make_error(Errc::handshake_failed, "the peer refused the handshake (TLS alert " + std::to_string(error.error_code & 0xff) + ")");
        }
        enter_closed(State::draining, std::move(reason));
        return;
    }
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
        abandon({ CloseReason::Kind::transport, false, NGTCP2_PROTOCOL_VIOLATION, ngtcp2_strerror(liberr) });
        return;
    case NGTCP2_ERR_IDLE_CLOSE:
        abandon({ CloseReason::Kind::idle_timeout, false, 0, {} });
        return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
        m_failure = make_error(Errc::timed_out, "no handshake with the peer within the time limit");
        abandon({ CloseReason::Kind::handshake_timeout, false, 0, {} });
        return;
    default:
        break;
    }
    ngtcp2_connection_close_error error {};
    std::string problem;
    if (liberr == NGTCP2_ERR_CRYPTO) {
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(m_conn);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
        if (m_wrong_key)
            m_failure = make_error(Errc::wrong_peer_key, m_tls_problem);
        else if (alert == ALERT_NO_APPLICATION_PROTOCOL && m_role == Role::client)
            m_failure = make_error(Errc::alpn_refused, "the peer does not speak " + m_alpn);
        else
            m_failure = make_error(Errc::handshake_failed, m_tls_problem.empty() ? std::string("the TLS handshake failed") : m_tls_problem);
        problem = m_failure->message;
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
        problem = ngtcp2_strerror(liberr);
        if (m_state == State::handshaking)
            m_failure = make_error(Errc::handshake_failed, problem);
    }
    LOG->debug("connection failed: {}", problem);
    send_close(error);
    enter_closed(State::closing, { CloseReason::Kind::transport, false, error.error_code, problem });
}

void QuicConn::send_close(ngtcp2_connection_close_error const& error)
{
    if (ngtcp2_conn_is_in_closing_period(m_conn) || ngtcp2_conn_is_in_draining_period(m_conn))
        return;
    std::array<std::uint8_t, MIN_PACKET> buffer {};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info {};
    auto n = ngtcp2_conn_write_connection_close(m_conn, &ps.path, &info, buffer.data(), buffer.size(), &error, now_ns());
    if (n > 0) {
        m_close_packet.assign(buffer.begin(), buffer.begin() + n);
        m_core.send_packet(*this, m_close_packet);
    }
}

void QuicConn::enter_closed(State state, CloseReason reason)
{
    if (m_state == State::closing || m_state == State::draining || m_state == State::closed)
        return;
    bool was_handshaking = m_state == State::handshaking;
    m_state = state;
    {
        std::scoped_lock lock(m_snapshot_mutex);
        m_close_reason = std::move(reason);
    }
    if (was_handshaking && !m_failure)
        m_failure = make_error(Errc::handshake_failed, m_close_reason->to_string());
    m_timer.cancel();
    m_ack_timer.cancel();
    wake_all();
    // Stay in the table for three probe timeouts so that late packets meet this connection (and,
    // while closing, our close again) rather than starting anything new.
    auto linger = std::chrono::nanoseconds(std::max<ngtcp2_duration>(ngtcp2_conn_get_pto(m_conn) * 3, 50'000'000));
    m_close_timer.expires_after(std::min<std::chrono::nanoseconds>(linger, std::chrono::seconds(3)));
    m_close_timer.async_wait([self = shared_from_this()](std::error_code ec) {
        if (!ec)
            self->finish_close();
    });
    m_core.on_closing(*this);
}

void QuicConn::abandon(CloseReason reason, std::optional<Error> failure)
{
    if (m_state == State::closed)
        return;
    if (failure && !m_failure)
        m_failure = std::move(failure);
    bool fresh = m_state == State::handshaking || m_state == State::open;
    if (fresh) {
        m_state = State::closed;
        {
            std::scoped_lock lock(m_snapshot_mutex);
            m_close_reason = std::move(reason);
        }
        if (!m_failure)
            m_failure = make_error(Errc::handshake_failed, m_close_reason->to_string());
        m_core.on_closing(*this);
    }
    m_state = State::closed;
    m_timer.cancel();
    m_ack_timer.cancel();
    m_close_timer.cancel();
    wake_all();
    m_core.on_closed(*this);
}

void QuicConn::finish_close()
{
    if (m_state == State::closed)
        return;
    m_state = State::closed;
    m_core.on_closed(*this);
}

void QuicConn::wake_all()
{
    m_signal.notify();
    for (auto& [id, st] : m_streams)
        st->signal.notify();
    for (auto& st : m_incoming)
        st->signal.notify();
}

void QuicConn::close_application(std::uint64_t code, std::string_view reason)
{
    if (m_state != State::handshaking && m_state != State::open)
        return;
    if (LOG->should_log(spdlog::level::debug)) {
        ngtcp2_conn_stat stat {};
        ngtcp2_conn_get_conn_stat(m_conn, &stat);
        LOG->debug("closing: cwnd {} B, smoothed rtt {} us, min rtt {} us, in flight {} B, pacing {:.0f} B/ms",
            stat.cwnd, stat.smoothed_rtt / 1000, stat.min_rtt / 1000, stat.bytes_in_flight, stat.pacing_rate * 1e6);
    }
    code = std::min(code, QUIC_MAX_CODE);
    reason = reason.substr(0, MAX_REASON);
    ngtcp2_connection_close_error error {};
    ngtcp2_connection_close_error_set_application_error(&error, code, reinterpret_cast<std::uint8_t const*>(reason.data()), reason.size());
    send_close(error);
    enter_closed(State::closing, { CloseReason::Kind::application, false, code, std::string(reason) });
}

std::optional<CloseReason> QuicConn::close_reason() const
{
    std::scoped_lock lock(m_snapshot_mutex);
    return m_close_reason;
}

// ---- timer ----

void QuicConn::start_timer()
{
    if (m_state != State::handshaking && m_state != State::open)
        return;
    auto expiry = ngtcp2_conn_get_expiry(m_conn);
    if (expiry == UINT64_MAX)
        return;
    // Pacing asks for waits of microseconds; arming the kernel's timer for each would cost more
    // than the wait, so such a wait goes round the strand's queue instead (one pass at a time).
    if (expiry <= now_ns() + 50'000) {
        if (m_expiry_posted)
            return;
        m_expiry_posted = true;
        asio::post(m_strand, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self)
                return;
            self->m_expiry_posted = false;
            self->on_timer();
        });
        return;
    }
    // A timer armed for earlier stays: waking early costs one check, while re-arming after every
    // packet costs a cancellation (and often a system call) each time.
    if (m_armed != UINT64_MAX && m_armed <= expiry)
        return;
    m_armed = expiry;
    m_timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
    m_timer.async_wait([weak = weak_from_this(), expiry](std::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->m_armed != expiry)
            return;
        self->m_armed = UINT64_MAX;
        self->on_timer();
    });
}

void QuicConn::on_timer()
{
    if (m_state != State::handshaking && m_state != State::open)
        return;
    int rv = ngtcp2_conn_handle_expiry(m_conn, now_ns());
    if (rv != 0) {
        handle_liberr(rv);
        return;
    }
    // What the expiry queued (probes, for one) may take more than one packet.
    m_expiry_handled = true;
    // While a lone packet's acknowledgement waits for the answer, the flush waits with it (the
    // grace timer ends the wait); anything else due then goes out with it, a moment late.
    if (m_ack_deferred) {
        start_timer();
        return;
    }
    flush();
}

// ---- output ----

void QuicConn::after_batch()
{
    // The reads that bytes of this batch landed in complete now. Their readers, when they run on
    // this thread, resume at once and may answer; what they write goes out in the flush below,
    // with the acknowledgement.
    if (!m_handed.empty()) {
        m_in_batch = true;
        auto handed = std::move(m_handed_spare);
        handed.clear();
        std::swap(handed, m_handed);
        for (auto& op : handed) {
            op->handed = false;
            auto slot = op->stream->reader.lock();
            if (!slot || slot->op != op)
                continue; // woken some other way meanwhile
            slot->op.reset();
            start_read(std::move(op));
        }
        handed.clear();
        if (m_handed_spare.capacity() < handed.capacity())
            m_handed_spare = std::move(handed);
        m_in_batch = false;
    }
    bool wanted = std::exchange(m_flush_wanted, false);
    // ngtcp2 takes every packet with stream data as due for acknowledgement at once (see
    // fill_settings), so a request would be acknowledged in a packet of its own and its answer
    // follow in another.
    // A lone packet that leaves nothing of ours to send therefore waits a moment for the answer
    // to carry its acknowledgement; a second one is acknowledged at once, as ngtcp2 would, which
    // keeps a bulk sender's window moving. Only packets with stream data count: those are what a
    // reader answers.
    bool sending = false;
    if (m_state == State::open)
        for (auto const& [id, st] : m_streams)
            sending = sending || (st->known && st->wants_send());
    if (m_state != State::open || sending || wanted || m_unflushed_input != 1) {
        flush();
        return;
    }
    if (m_ack_deferred)
        return;
    m_ack_deferred = true;
    m_ack_deadline = std::chrono::steady_clock::now() + ACK_GRACE;
    // A wait still pending from an earlier grace is left to run and looks again when it ends:
    // re-arming the timer for every request would cost a cancellation each time.
    if (!m_ack_timer_armed)
        arm_ack_timer();
}

void QuicConn::arm_ack_timer()
{
    m_ack_timer_armed = true;
    m_ack_timer.expires_at(m_ack_deadline);
    m_ack_timer.async_wait([weak = weak_from_this()](std::error_code ec) {
        auto self = weak.lock();
        if (!self)
            return;
        self->m_ack_timer_armed = false;
        if (ec || !self->m_ack_deferred)
            return;
        if (std::chrono::steady_clock::now() < self->m_ack_deadline)
            self->arm_ack_timer();
        else
            self->flush();
    });
}

void QuicConn::schedule_flush()
{
    if (m_in_batch) {
        m_flush_wanted = true;
        return;
    }
    if (m_flush_posted)
        return;
    m_flush_posted = true;
    asio::post(m_strand, [self = shared_from_this()] {
        self->m_flush_posted = false;
        self->flush();
    });
}

void QuicConn::flush()
{
    m_ack_deferred = false;
    m_unflushed_input = 0;
    if (m_state != State::handshaking && m_state != State::open)
        return;
    // Streams of the peer that ended give it room for new ones.
    if (m_remote_streams_closed > 0) {
        ngtcp2_conn_extend_max_streams_bidi(m_conn, m_remote_streams_closed);
        m_remote_streams_closed = 0;
    }
    auto ts = now_ns();
    // The packets of one round go out together, so that the path layer can hand a run of them to
    // the kernel in one call.
    // Only the first `packets` sizes and `count` vectors are ever read: neither is cleared first,
    // which for one small packet would cost more than writing it.
    std::array<std::size_t, MAX_BATCH> sizes;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info {};

    // Streams with something to send, in turn; a stream that flow control blocks sits out the rest
    // of this round.
    auto& ready = m_ready;
    ready.clear();
    struct Clear {
        std::deque<std::shared_ptr<StreamState>>& ready;
        ~Clear() { ready.clear(); }
    } clear_after { ready };
    std::uint64_t waiting = 0;
    if (m_state == State::open)
        for (auto& [id, st] : m_streams)
            if (st->known && st->wants_send()) {
                ready.push_back(st);
                waiting += st->tx_end - st->tx_sent;
            }

    // Handshake packets keep QUIC's minimum size whatever the route: a client's Initial is padded
    // up to the buffer it is given.
    std::size_t packet_size = m_state == State::open ? m_core.packet_size(*this, waiting >= LARGEST_PACKET) : MIN_PACKET;
    // ngtcp2 never fills more than the peer takes; a round of packets that small is laid out at
    // their size, so that as many fit.
    if (auto const* remote = m_state == State::open ? ngtcp2_conn_get_remote_transport_params(m_conn) : nullptr;
        remote && remote->max_udp_payload_size >= MIN_PACKET)
        packet_size = static_cast<std::size_t>(std::min<std::uint64_t>(packet_size, remote->max_udp_payload_size));
    std::size_t most = std::min(MAX_BATCH, ROUND_BYTES / packet_size);
    // Packets through a relay go into its TCP connection, which paces them itself: spacing them
    // out here would only cut a burst into many small writes. The congestion window still
    // bounds what is in flight.
    bool paced = m_state == State::open && m_core.paced(*this);
    std::size_t limit = paced ? std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(m_conn) / packet_size, 1, most) : most;
    // The endpoint's one buffer for a round: the packets leave it before the flush returns.
    std::uint8_t* batch = m_core.round_buffer();
    std::size_t packets = 0;
    bool more = false;
    bool carries_stream = false; // the packet being written holds stream data
    for (;;) {
        std::shared_ptr<StreamState> st;
        std::array<ngtcp2_vec, 16> vecs;
        std::size_t count = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        std::int64_t stream_id = -1;
        std::uint64_t offered = 0;
        if (!ready.empty()) {
            st = ready.front();
            stream_id = st->id;
            flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            std::uint64_t offset = st->tx_base;
            for (auto& chunk : st->tx) {
                std::uint64_t end = offset + chunk.size();
                if (end > st->tx_sent && count < vecs.size()) {
                    std::size_t skip = st->tx_sent > offset ? static_cast<std::size_t>(st->tx_sent - offset) : 0;
                    vecs[count++] = { chunk.data() + skip, chunk.size() - skip };
                    offered += chunk.size() - skip;
                }
                offset = end;
            }
            if (st->tx_fin && st->tx_sent + offered == st->tx_end)
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize written = -1;
        auto* buffer = batch + packets * packet_size;
        auto n = ngtcp2_conn_writev_stream(m_conn, &ps.path, &info, buffer, packet_size, &written, flags,
            stream_id, count ? vecs.data() : nullptr, count, ts);
        auto account = [&] {
            if (!st || written < 0)
                return;
            carries_stream = true;
            st->tx_sent += static_cast<std::uint64_t>(written);
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->tx_sent == st->tx_end)
                st->tx_fin_sent = true;
            ready.pop_front();
            if (st->wants_send())
                ready.push_back(st);
        };
        if (n < 0) {
            switch (n) {
            case NGTCP2_ERR_STREAM_DATA_BLOCKED:
            case NGTCP2_ERR_STREAM_NOT_FOUND:
                ready.pop_front();
                continue;
            case NGTCP2_ERR_STREAM_SHUT_WR:
                // The peer asked us to stop; ngtcp2 has reset the stream with the peer's code.
                if (st && !st->tx_reset) {
                    st->tx_stopped = true;
                    st->signal.notify();
                }
                ready.pop_front();
                continue;
            case NGTCP2_ERR_WRITE_MORE:
                account();
                continue;
            default:
                if (packets > 0)
                    m_core.send_batch(*this, batch, packet_size, { sizes.data(), packets });
                handle_liberr(static_cast<int>(n));
                return;
            }
        }
        account();
        if (n == 0) {
            m_expiry_handled = false;
            break;
        }
        sizes[packets] = static_cast<std::size_t>(n);
        if (++packets >= limit) {
            more = true;
            break;
        }
        // A packet that took the last of the streams' data and still had half its room left took
        // every frame that was waiting too (the ones that do not fit are those that split, and
        // those would have filled it), so asking ngtcp2 once more would only hear that nothing is
        // left: for a request or an answer, that call costs as much as reading a packet. After an
        // expiry, or in the handshake, the loop runs to the end.
        if (carries_stream && ready.empty() && m_state == State::open && !m_expiry_handled && static_cast<std::size_t>(n) < packet_size / 2)
            break;
        carries_stream = false;
    }
    if (packets > 0)
        m_core.send_batch(*this, batch, packet_size, { sizes.data(), packets });
    // Pacing starts once the handshake is done: before the first RTT sample ngtcp2 paces by its
    // initial guess of 333 ms, which would hold the client's last handshake flight back for tens
    // of milliseconds. A lone small packet (a request, an answer, an acknowledgement) is no
    // burst: pacing the next one after it would only hold an answer back for a pass round the
    // queue.
    if (paced && (packets > 1 || (packets == 1 && sizes[0] >= MIN_PACKET)))
        ngtcp2_conn_update_pkt_tx_time(m_conn, ts);
    start_timer();
    if (more)
        schedule_flush();
}

// ---- streams ----

Error QuicConn::closed_error() const
{
    if (m_core.is_shut_down())
        return make_error(Errc::endpoint_closed, "the endpoint is closed");
    auto reason = close_reason();
    return make_error(Errc::connection_closed, reason ? "the connection is " + reason->to_string() : std::string("the connection is closed"));
}

asio::awaitable<std::expected<void, Error>> QuicConn::established()
{
    P2P_STRAND_COROUTINE();
    auto keep = shared_from_this();
    for (;;) {
        if (m_state == State::open)
            co_return std::expected<void, Error> {};
        if (m_state != State::handshaking)
            co_return std::unexpected(m_failure ? *m_failure : closed_error());
        if (!co_await m_signal.wait())
            co_return std::unexpected(make_error(Errc::cancelled, "cancelled"));
    }
}

asio::awaitable<std::expected<std::shared_ptr<StreamState>, Error>> QuicConn::open_bi()
{
    P2P_STRAND_COROUTINE();
    auto keep = shared_from_this();
    for (;;) {
        if (m_state != State::open)
            co_return std::unexpected(closed_error());
        std::int64_t id = -1;
        int rv = ngtcp2_conn_open_bidi_stream(m_conn, &id, nullptr);
        if (rv == 0) {
            auto st = std::make_shared<StreamState>(id, m_strand);
            m_streams.emplace(id, st);
            co_return st;
        }
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
            co_return std::unexpected(make_error(Errc::connection_closed, std::string("cannot open a stream: ") + ngtcp2_strerror(rv)));
        if (!co_await m_signal.wait())
            co_return std::unexpected(make_error(Errc::cancelled, "cancelled"));
    }
}

asio::awaitable<std::expected<std::shared_ptr<StreamState>, Error>> QuicConn::accept_bi()
{
    P2P_STRAND_COROUTINE();
    auto keep = shared_from_this();
    for (;;) {
        if (!m_incoming.empty()) {
            auto st = m_incoming.front();
            m_incoming.pop_front();
            co_return st;
        }
        if (m_state != State::open)
            co_return std::unexpected(closed_error());
        if (!co_await m_signal.wait())
            co_return std::unexpected(make_error(Errc::cancelled, "cancelled"));
    }
}

void QuicConn::give_credit(StreamState& st, std::size_t bytes)
{
    if (bytes == 0 || m_state != State::open)
        return;
    if (!st.closed)
        ngtcp2_conn_extend_max_stream_offset(m_conn, st.id, bytes);
    ngtcp2_conn_extend_max_offset(m_conn, bytes);
    // While the acknowledgement of a lone packet waits for the reader's answer, the credit waits
    // with it: the flush it would start now would send the acknowledgement alone.
    if (!m_ack_deferred && !m_in_batch)
        schedule_flush();
}

std::optional<std::expected<std::size_t, Error>> QuicConn::read_now(StreamState& st, std::span<std::uint8_t> buffer)
{
    if (st.rx_reset)
        return std::unexpected(make_error(Errc::stream_reset, "the peer reset the stream with code " + std::to_string(*st.rx_reset), *st.rx_reset));
    if (st.rx_stopped)
        return std::unexpected(make_error(Errc::stream_closed, "this side stopped reading the stream"));
    if (st.rx_buffered > 0) {
        if (buffer.empty())
            return std::size_t { 0 };
        std::size_t copied = 0;
        while (copied < buffer.size() && !st.rx.empty()) {
            auto& front = st.rx.front();
            std::size_t n = std::min(buffer.size() - copied, front.size() - st.rx_front);
            std::memcpy(buffer.data() + copied, front.data() + st.rx_front, n);
            copied += n;
            st.rx_front += n;
            if (st.rx_front == front.size()) {
                st.rx.pop_front();
                st.rx_front = 0;
            }
        }
        st.rx_buffered -= copied;
        give_credit(st, copied);
        return copied;
    }
    if (st.rx_fin)
        return std::size_t { 0 };
    if (m_state != State::open || st.closed)
        return std::unexpected(closed_error());
    return std::nullopt;
}

void QuicConn::start_read(std::shared_ptr<PendingRead> op)
{
    if (op->done)
        return;
    auto& st = *op->stream;
    auto finish = [&](std::expected<std::size_t, Error> result) {
        op->done = true;
        op->complete(std::move(result));
    };
    if (op->landing) {
        op->landing = false;
        st.rx_target = {};
        std::size_t landed = std::exchange(st.rx_landed, 0);
        if (landed > 0 && !st.rx_stopped) {
            if (!op->cancelled && !st.rx_reset) {
                give_credit(st, landed);
                finish(landed);
                return;
            }
            // Not handed over after all: the bytes go back in front of the rest, where the
            // checks below find them as if they had never landed. (Stopping counted them among
            // the dropped bytes already.)
            if (st.rx_front > 0 && !st.rx.empty()) {
                auto& front = st.rx.front();
                front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(st.rx_front));
                st.rx_front = 0;
            }
            st.rx.emplace_front(op->buffer.begin(), op->buffer.begin() + static_cast<std::ptrdiff_t>(landed));
            st.rx_buffered += landed;
        }
    }
    if (op->cancelled) {
        finish(std::unexpected(make_error(Errc::cancelled, "cancelled")));
        return;
    }
    if (auto now = read_now(st, op->buffer)) {
        finish(std::move(*now));
        return;
    }
    // The bytes that arrive while this reader waits go straight into its buffer, unless another
    // reader's buffer holds that place.
    if (!op->buffer.empty() && st.rx_target.empty()) {
        st.rx_target = op->buffer;
        st.rx_landed = 0;
        op->landing = true;
    }
    auto slot = st.reader.lock();
    if (!slot) {
        slot = std::make_shared<ReaderSlot>();
        st.reader = slot;
        auto wake = [self = shared_from_this(), slot] { self->wake_reader(*slot); };
        st.signal.on_notify(std::move(wake));
    }
    if (!slot->op) {
        slot->op = std::move(op);
        return;
    }
    // Another reader holds the slot: this one waits on the signal by itself.
    ++st.rx_other_readers;
    auto again = [self = shared_from_this(), op]() mutable {
        --op->stream->rx_other_readers;
        self->start_read(std::move(op));
    };
    st.signal.on_notify(std::move(again));
}

void QuicConn::wake_reader(ReaderSlot& slot)
{
    auto op = std::move(slot.op);
    if (!op)
        return;
    // This wait is over; the read waits anew, in a slot of its own, if it has to.
    if (op->stream->reader.lock().get() == &slot)
        op->stream->reader.reset();
    start_read(std::move(op));
}

void QuicConn::cancel_read(PendingRead& op)
{
    if (op.done)
        return;
    op.cancelled = true;
    op.stream->signal.notify();
}

asio::awaitable<std::expected<void, Error>> QuicConn::write(std::shared_ptr<StreamState> st, std::span<std::uint8_t const> data)
{
    P2P_STRAND_COROUTINE();
    auto keep = shared_from_this();
    while (true) {
        if (st->tx_stopped) {
            // The peer's code arrives with the stream's close; wait for it when nothing else can
            // keep the stream open.
            bool receive_done = st->rx_reset || st->rx_stopped || (st->rx_fin && st->rx_buffered == 0);
            if (!st->tx_stop_code && receive_done && !st->closed && m_state == State::open) {
                ++st->tx_waiters;
                bool woken = co_await st->signal.wait();
                --st->tx_waiters;
                if (!woken)
                    co_return std::unexpected(make_error(Errc::cancelled, "cancelled"));
                continue;
            }
            co_return std::unexpected(make_error(Errc::stream_stopped,
                st->tx_stop_code ? "the peer stopped reading the stream with code " + std::to_string(*st->tx_stop_code)
                                 : std::string("the peer stopped reading the stream"),
                st->tx_stop_code));
        }
        if (st->tx_reset || st->tx_fin)
            co_return std::unexpected(make_error(Errc::stream_closed, "this side already ended the stream"));
        if (m_state != State::open || st->closed)
            co_return std::unexpected(closed_error());
        if (data.empty())
            co_return std::expected<void, Error> {};
        std::uint64_t queued = st->tx_end - st->tx_acked;
        if (queued >= SEND_BUFFER) {
            ++st->tx_waiters;
            bool woken = co_await st->signal.wait();
            --st->tx_waiters;
            if (!woken)
                co_return std::unexpected(make_error(Errc::cancelled, "cancelled"));
            continue;
        }
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), SEND_BUFFER - queued));
        queue_tx(*st, data.first(n));
        data = data.subspan(n);
    }
}

void QuicConn::queue_tx(StreamState& st, std::span<std::uint8_t const> data)
{
    while (!data.empty()) {
        std::size_t part = std::min(data.size(), CHUNK);
        // Small writes join the last chunk as long as ngtcp2 has not taken any of it.
        bool untouched = !st.tx.empty() && st.tx_sent <= st.tx_end - st.tx.back().size();
        if (untouched && st.tx.back().size() + part <= CHUNK)
            st.tx.back().insert(st.tx.back().end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(part));
        else if (st.tx_spare.capacity() >= part) {
            st.tx_spare.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(part));
            st.tx.push_back(std::move(st.tx_spare));
            st.tx_spare = {};
        } else if (part > SPARE_CHUNK && !m_chunk_pool.empty()) {
            m_chunk_pool.back().assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(part));
            st.tx.push_back(std::move(m_chunk_pool.back()));
            m_chunk_pool.pop_back();
        } else if (part > SPARE_CHUNK) {
            // A bulk chunk gets its full size at once, so that it can go back to the pool.
            std::vector<std::uint8_t> chunk;
            chunk.reserve(CHUNK);
            chunk.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(part));
            st.tx.push_back(std::move(chunk));
        } else
            st.tx.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(part));
        st.tx_end += part;
        data = data.subspan(part);
    }
    schedule_flush();
}

std::optional<std::expected<void, Error>> QuicConn::try_write(StreamState& st, std::span<std::uint8_t const> data)
{
    // A stopped stream may have to wait for the peer's code: write() knows how.
    if (st.tx_stopped)
        return std::nullopt;
    if (st.tx_reset || st.tx_fin)
        return std::unexpected(make_error(Errc::stream_closed, "this side already ended the stream"));
    if (m_state != State::open || st.closed)
        return std::unexpected(closed_error());
    if (st.tx_end - st.tx_acked + data.size() > SEND_BUFFER)
        return std::nullopt;
    if (!data.empty())
        queue_tx(st, data);
    return std::expected<void, Error> {};
}

std::expected<void, Error> QuicConn::finish(StreamState& st)
{
    if (st.tx_stopped)
        return std::unexpected(make_error(Errc::stream_stopped, "the peer stopped reading the stream", st.tx_stop_code));
    if (st.tx_reset)
        return std::unexpected(make_error(Errc::stream_closed, "this side already reset the stream"));
    if (m_state != State::open)
        return std::unexpected(closed_error());
    if (!st.tx_fin) {
        st.tx_fin = true;
        schedule_flush();
    }
    return {};
}

void QuicConn::reset(StreamState& st, std::uint64_t code)
{
    if (st.tx_reset || st.tx_fin_sent || st.closed || m_state != State::open)
        return;
    st.tx_reset = true;
    st.tx_reset_code = std::min(code, QUIC_MAX_CODE);
    if (st.known)
        ngtcp2_conn_shutdown_stream_write(m_conn, st.id, st.tx_reset_code);
    st.signal.notify();
    schedule_flush();
}

void QuicConn::stop(StreamState& st, std::uint64_t code)
{
    if (st.rx_stopped || st.closed || m_state != State::open)
        return;
    st.rx_stopped = true;
    st.rx_stop_code = std::min(code, QUIC_MAX_CODE);
    // Bytes that landed in a waiting reader's buffer are dropped with the rest.
    std::size_t dropped = st.rx_buffered + st.rx_landed;
    st.rx.clear();
    st.rx_front = 0;
    st.rx_buffered = 0;
    if (st.known && !st.rx_fin && !st.rx_reset)
        ngtcp2_conn_shutdown_stream_read(m_conn, st.id, st.rx_stop_code);
    // The dropped bytes counted against the connection's window.
    if (dropped > 0)
        ngtcp2_conn_extend_max_offset(m_conn, dropped);
    st.signal.notify();
    schedule_flush();
}

void QuicConn::release(StreamState& st)
{
    if (st.closed || m_state != State::open)
        return;
    if (!st.tx_fin && !st.tx_reset && !st.tx_stopped)
        reset(st, 0);
    if (!st.rx_fin && !st.rx_reset && !st.rx_stopped)
        stop(st, 0);
}

}
