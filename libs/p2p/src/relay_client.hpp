// One connection to a relay server, kept up for the endpoint's life: HTTP upgrade (TLS for https,
// plain for relays on this computer), the signed challenge, then datagrams in frames, pings, and a
// reconnect with a doubling pause whenever the connection ends.
#pragma once

#include "p2p/endpoint.hpp"
#include "p2p/relay_protocol.hpp"
#include "strand.hpp"

#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>
#include <sys/uio.h>

namespace p2p::detail {

// Appends to `out` what of a gathered write the socket did not take, from the byte where it
// stopped: the first `sent` bytes of `parts` went (none when `sent` is negative, a refused write).
void append_unsent(std::span<iovec const> parts, ssize_t sent, std::vector<std::uint8_t>& out);

class EndpointCore;
class ByteStream;

class RelayClient : public std::enable_shared_from_this<RelayClient> {
public:
    RelayClient(std::shared_ptr<EndpointCore> const& core, RelayUrl url, bool extra);

    void start();
    // Ends the connection for good, after writing what is queued (for a short while at most).
    void stop();

    RelayUrl const& url() const { return m_url; }
    // Made on demand for a peer homed elsewhere rather than configured.
    bool extra() const { return m_extra; }
    void set_extra(bool extra) { m_extra = extra; }
    // Authenticated now.
    bool ready() const { return m_ready; }
    std::chrono::steady_clock::time_point last_pong() const { return m_last_pong; }
    // Why the relay refused this endpoint last time, while that still stands.
    std::optional<std::string> const& refusal() const { return m_refusal; }
    // The last reason a connection attempt failed.
    std::string const& last_error() const { return m_last_error; }

    // Queues a datagram for the peer; false when not authenticated or the queue is full.
    bool send(EndpointId const& to, std::span<std::uint8_t const> datagram);
    // The same for a run of packets laid out `stride` bytes apart, sent together.
    bool send_batch(EndpointId const& to, std::uint8_t const* base, std::size_t stride, std::span<std::size_t const> sizes);

private:
    // Packets written to the socket in one call at most; a round of the endpoint has fewer.
    static constexpr std::size_t MAX_DIRECT = 64;

    asio::awaitable<void> run();
    asio::awaitable<std::expected<void, std::string>> session();
    asio::awaitable<std::expected<std::unique_ptr<ByteStream>, std::string>> open_and_authenticate(relay::FrameReader& frames);
    asio::awaitable<std::expected<void, std::string>> reader(ByteStream& stream, relay::FrameReader& frames);
    asio::awaitable<std::expected<void, std::string>> writer(ByteStream& stream);
    asio::awaitable<std::expected<void, std::string>> pinger();
    void queue_frame(relay::FrameType type, std::span<std::uint8_t const> first, std::span<std::uint8_t const> second = {});
    // Writes datagram frames straight to the socket when nothing else is being written, and
    // queues what the socket does not take; false when that is not possible now.
    bool write_now(EndpointId const& to, std::span<std::span<std::uint8_t const> const> datagrams);
    void set_ready(bool ready);

    std::weak_ptr<EndpointCore> m_core;
    Strand m_strand;
    RelayUrl m_url;
    bool m_extra;
    bool m_stopped = false;
    bool m_ready = false;
    std::optional<std::string> m_refusal;
    std::string m_last_error;
    std::chrono::steady_clock::time_point m_last_pong {};
    std::array<std::uint8_t, relay::PING_SIZE> m_ping_payload {};

    std::vector<std::uint8_t> m_out;
    Signal m_out_signal;
    // The writer waits for more and has nothing of its own under way.
    bool m_writer_idle = false;
    asio::steady_timer m_backoff;
    ByteStream* m_stream = nullptr;
};

}
