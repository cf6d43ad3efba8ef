// One QUIC connection on ngtcp2: its TLS session, streams, timer and send loop. It lives on the
// endpoint's strand. ngtcp2's callbacks only record state; waiting coroutines are woken and packets
// are written after the ngtcp2 call that ran them has returned.
//
// The connection never migrates: ngtcp2 sees one fixed address pair for its whole life, and the
// endpoint's path layer decides for each datagram whether it goes through a relay or to a direct
// UDP address.
#pragma once

#include "p2p/endpoint.hpp"
#include "strand.hpp"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <gnutls/gnutls.h>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace p2p::detail {

class EndpointCore;
class RelayClient;
struct PeerState;
struct ReaderSlot;

// Data one side keeps per stream. Bytes written stay in `tx` until the peer acknowledged them,
// because ngtcp2 sends from the application's memory; bytes received stay in `rx` until read, and
// only reading gives flow-control credit back.
struct StreamState {
    StreamState(std::int64_t stream_id, Strand const& strand)
        : id(stream_id)
        , signal(strand)
    {
    }

    std::int64_t id;

    std::deque<std::vector<std::uint8_t>> rx;
    std::size_t rx_front = 0;       // bytes of rx.front() already read
    std::size_t rx_buffered = 0;    // unread bytes in rx
    bool rx_fin = false;            // the peer finished; all of its data is in rx
    std::optional<std::uint64_t> rx_reset; // the peer reset its send side with this code
    bool rx_stopped = false;        // this side stopped reading
    // The buffer of a reader that waits for bytes while rx is empty: what arrives lands there
    // first, saving a copy, and `rx_landed` counts it (those bytes are not in rx_buffered).
    std::span<std::uint8_t> rx_target;
    std::size_t rx_landed = 0;

    std::deque<std::vector<std::uint8_t>> tx;
    std::vector<std::uint8_t> tx_spare; // an acknowledged chunk's memory, for the next write
    std::uint64_t tx_base = 0;      // stream offset of tx.front()
    std::uint64_t tx_sent = 0;      // offset up to which ngtcp2 took the data
    std::uint64_t tx_end = 0;       // offset after the last byte written
    std::uint64_t tx_acked = 0;     // offset up to which the peer acknowledged
    bool tx_fin = false;            // finish() was called
    bool tx_fin_sent = false;
    bool tx_reset = false;          // this side reset its send side
    bool tx_stopped = false;        // the peer asked us to stop sending
    std::optional<std::uint64_t> tx_stop_code;

    // The waiting reader that arriving bytes hand over to directly (see ReaderSlot), readers
    // beyond it that wait on the signal by themselves, and writers that wait on the signal.
    std::weak_ptr<ReaderSlot> reader;
    std::size_t rx_other_readers = 0;
    std::size_t tx_waiters = 0;

    bool closed = false;            // ngtcp2 forgot the stream
    // False for a stream of the peer that a later stream of the peer opened before any frame of
    // its own arrived: ngtcp2 does not know it yet, so what this side sends, resets or stops on
    // it waits until ngtcp2 does.
    bool known = true;
    std::uint64_t tx_reset_code = 0;
    std::uint64_t rx_stop_code = 0;
    Signal signal;

    bool wants_send() const { return !tx_reset && !tx_stopped && (tx_sent < tx_end || (tx_fin && !tx_fin_sent)); }
};

// A read in progress. It waits on its stream's signal without a coroutine of its own, and
// `complete` hands the result to the reader's executor (the reader's handler lives in the same
// allocation, see Stream::read).
struct PendingRead {
    virtual ~PendingRead() = default;
    virtual void complete(std::expected<std::size_t, Error> result) = 0;

    std::shared_ptr<StreamState> stream;
    std::span<std::uint8_t> buffer;
    bool cancelled = false;
    bool landing = false; // the stream's bytes land in `buffer` while it waits
    bool handed = false;  // bytes landed in this input; the end of the batch completes it
    bool done = false;
};

// Where a stream's first waiting reader waits. One wait on the stream's signal holds the slot
// (and through it the read) for as long as readers come and go: a read that arriving bytes
// complete at the end of a receive batch leaves that wait in place for the next read, so that a
// request and its answer cost no trip through the queue. The signal still wakes the slot's read
// for everything else (an end, a reset, a close, a cancellation).
struct ReaderSlot {
    std::shared_ptr<PendingRead> op;
};

// Where a packet of an accepted connection came from, before the handshake proved who sent it.
struct Origin {
    std::weak_ptr<RelayClient> relay;
    std::optional<EndpointId> claimed;      // the relay's claim of the source
    std::optional<asio::ip::udp::endpoint> from; // a direct UDP source
};

class QuicConn : public std::enable_shared_from_this<QuicConn> {
public:
    enum class Role { client, server };
    // Packets written in one round at most, and their bytes at most. One UDP send with
    // segmentation takes 64 segments and a little under 64 KiB (BATCH_BYTES). A round holds a few
    // of those, handed to the kernel in one call (through a relay, one write of frames); on a paced
    // UDP route ngtcp2's send quantum (64 KiB) keeps it to one segmented send.
    static constexpr std::size_t MAX_BATCH = 64;
    static constexpr std::size_t BATCH_BYTES = 65000;
    static constexpr std::size_t ROUND_BYTES = 4 * BATCH_BYTES;
    // The size of every packet until the handshake is done, and on paths not known to take more.
    static constexpr std::size_t MIN_PACKET = 1200;
    // The largest packet this side sends (on a direct path over loopback). ngtcp2's congestion
    // control counts in packets of this size, so it stays moderate.
    static constexpr std::size_t LARGEST_PACKET = 16 * 1024;
    // The largest packet this side takes, from its UDP socket or in a relay frame.
    static constexpr std::size_t RECEIVE_LIMIT = 65000;
    enum class State { handshaking, open, closing, draining, closed };

    // A dialled connection to `peer`, its first packets not yet written.
    static std::expected<std::shared_ptr<QuicConn>, Error> dial(EndpointCore& core, EndpointId const& peer, std::string alpn);

    // An accepted connection from the client's first Initial packet.
    static std::expected<std::shared_ptr<QuicConn>, std::string> accept(EndpointCore& core, ngtcp2_pkt_hd const& header, Origin const& origin);

    QuicConn(QuicConn const&) = delete;
    QuicConn& operator=(QuicConn const&) = delete;
    ~QuicConn();

    // Input; the endpoint flushes the connections it handed packets to at the end of each batch.
    void on_packet(std::span<std::uint8_t const> packet, Origin const& origin);
    void flush();
    void schedule_flush();
    // The endpoint handed this connection its packets of one receive batch.
    void after_batch();

    // Waits for the handshake; a dialled connection's failure carries the reason.
    asio::awaitable<std::expected<void, Error>> established();

    asio::awaitable<std::expected<std::shared_ptr<StreamState>, Error>> open_bi();
    asio::awaitable<std::expected<std::shared_ptr<StreamState>, Error>> accept_bi();
    // Runs the read (on the strand): it finishes through op->complete, at once or when bytes, the
    // end or an error arrive. cancel_read() ends it with "cancelled" unless it finished already.
    void start_read(std::shared_ptr<PendingRead> op);
    void cancel_read(PendingRead& op);
    void wake_reader(ReaderSlot& slot);
    asio::awaitable<std::expected<void, Error>> write(std::shared_ptr<StreamState> stream, std::span<std::uint8_t const> data);
    // The same when it needs no wait (the data fits the send buffer, or the write fails at once);
    // none when write() must do it.
    std::optional<std::expected<void, Error>> try_write(StreamState& stream, std::span<std::uint8_t const> data);
    std::expected<void, Error> finish(StreamState& stream);
    void reset(StreamState& stream, std::uint64_t code);
    void stop(StreamState& stream, std::uint64_t code);
    // The last handle of the stream went away.
    void release(StreamState& stream);

    // Closes with an application code and reason; the peer is told.
    void close_application(std::uint64_t code, std::string_view reason);
    // Ends the connection without telling the peer anything more (the endpoint shuts down, or the
    // dial failed on its way).
    void abandon(CloseReason reason, std::optional<Error> failure = std::nullopt);

    Role role() const { return m_role; }
    State state() const { return m_state; }
    bool is_open() const { return m_state == State::open; }
    // The dialled id, or for an accepted connection the id proven in its handshake.
    std::optional<EndpointId> const& peer() const { return m_peer; }
    std::string const& alpn() const { return m_alpn; }
    Origin const& origin() const { return m_origin; }
    Strand const& strand() const { return m_strand; }
    EndpointCore& core() const { return m_core; }

    // Thread-safe snapshot.
    std::optional<CloseReason> close_reason() const;

    // For the endpoint's connection-id table.
    std::vector<std::vector<std::uint8_t>> const& cids() const { return m_cids; }

private:
    QuicConn(EndpointCore& core, Role role);

    std::expected<void, std::string> init_client(EndpointId const& peer);
    std::expected<void, std::string> init_server(ngtcp2_pkt_hd const& header);
    void start_timer();
    void on_timer();
    void arm_ack_timer();
    void after_input();
    void handle_liberr(int liberr);
    void send_close(ngtcp2_connection_close_error const& error);
    void enter_closed(State state, CloseReason reason);
    void finish_close();
    void wake_all();
    void give_credit(StreamState& stream, std::size_t bytes);
    // What a read can return without waiting, or none.
    std::optional<std::expected<std::size_t, Error>> read_now(StreamState& stream, std::span<std::uint8_t> buffer);
    // Appends to the stream's send buffer (which must have room) and schedules a flush.
    void queue_tx(StreamState& stream, std::span<std::uint8_t const> data);
    std::optional<Error> failure_for_close() const;
    Error closed_error() const;
    // For ngtcp2's callbacks, which run while the table holds the stream.
    StreamState* stream(std::int64_t id) const;

    // ngtcp2 and GnuTLS callbacks.
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
    static int verify_peer(gnutls_session_t session);
    static int on_handshake_completed(ngtcp2_conn*, void* user);
    static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
        std::uint8_t const* data, std::size_t length, void* user, void* stream_user);
    static int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length, void* user, void* stream_user);
    static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
    static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user, void* stream_user);
    static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size, std::uint64_t code, void* user, void* stream_user);
    static int on_extend_max_streams(ngtcp2_conn*, std::uint64_t max_streams, void* user);
    static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t max_data, void* user, void* stream_user);
    static void on_rand(std::uint8_t* dest, std::size_t length, ngtcp2_rand_ctx const*);
    static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* user);
    static int on_remove_cid(ngtcp2_conn*, ngtcp2_cid const* cid, void* user);
    static ngtcp2_callbacks callbacks(Role role);

    friend class EndpointCore;

    EndpointCore& m_core;
    Strand m_strand;
    Role m_role;
    State m_state = State::handshaking;
    ngtcp2_conn* m_conn = nullptr;
    gnutls_session_t m_session = nullptr;
    ngtcp2_crypto_conn_ref m_ref {};
    asio::steady_timer m_timer;
    asio::steady_timer m_close_timer;
    asio::steady_timer m_ack_timer;
    // Packets with stream data read since the last flush, and whether their acknowledgement
    // waits for an answer.
    std::size_t m_unflushed_input = 0;
    bool m_packet_had_data = false;
    bool m_ack_deferred = false;
    bool m_ack_timer_armed = false;
    // Reads that bytes of this input landed in, and whether the end of the batch is running them
    // (a flush asked for meanwhile is done at its end).
    std::vector<std::shared_ptr<PendingRead>> m_handed;
    std::vector<std::shared_ptr<PendingRead>> m_handed_spare; // keeps its capacity between batches
    // Memory of acknowledged bulk chunks of any stream, for the next bulk writes (see queue_tx).
    std::vector<std::vector<std::uint8_t>> m_chunk_pool;
    // flush()'s streams with something to send, kept so that its memory stays between flushes.
    std::deque<std::shared_ptr<StreamState>> m_ready;
    bool m_in_batch = false;
    bool m_flush_wanted = false;
    std::chrono::steady_clock::time_point m_ack_deadline {};
    ngtcp2_tstamp m_armed = UINT64_MAX; // what m_timer waits for
    bool m_expiry_posted = false;       // a pass round the queue looks at the expiry
    bool m_flush_posted = false;
    bool m_expiry_handled = false;      // ngtcp2 handled an expiry, and no flush ran to its end since
    // The endpoint's bookkeeping of this connection.
    bool m_dirty = false;
    bool m_counted_handshake = false;
    bool m_uses_peer = false;
    // The path layer's entry for the peer while the connection counts as its user (which keeps
    // the entry in place), so that routing a packet needs no lookup by key.
    std::shared_ptr<PeerState> m_peer_state;

    std::optional<EndpointId> m_peer;
    std::optional<EndpointId> m_proven;
    std::string m_alpn;
    std::vector<std::string> m_server_alpns;
    Origin m_origin;
    std::vector<std::vector<std::uint8_t>> m_cids;

    std::map<std::int64_t, std::shared_ptr<StreamState>> m_streams;
    std::deque<std::shared_ptr<StreamState>> m_incoming;
    // The lowest id of a bidirectional stream of the peer not opened yet.
    std::int64_t m_next_remote_bidi = 0;
    // Streams that ngtcp2 came to know in the last input, and stream bytes dropped unread there.
    std::vector<std::shared_ptr<StreamState>> m_known_late;
    std::size_t m_dropped_unread = 0;
    std::size_t m_remote_streams_closed = 0;
    Signal m_signal; // handshake, stream credit, incoming streams, close

    bool m_handshake_pending = false;
    bool m_wrong_key = false;
    std::string m_tls_problem;
    std::optional<Error> m_failure;
    std::vector<std::uint8_t> m_close_packet;
    unsigned m_close_resends = 0;

    mutable std::mutex m_snapshot_mutex;
    std::optional<CloseReason> m_close_reason;
};

}
