// Errors of the peer-to-peer endpoint, as values. Every failure carries a kind that callers switch
// on, the application code where the peer sent one (stream reset, stop sending), and a sentence
// for people.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace p2p {

enum class Errc {
    // The connection is closed; its close reason says by whom and why.
    connection_closed = 1,
    // The endpoint was shut down.
    endpoint_closed,
    // No handshake within the handshake limit.
    timed_out,
    // The peer proved a key other than the dialled endpoint id.
    wrong_peer_key,
    // The peer does not speak the requested application protocol.
    alpn_refused,
    // The TLS or QUIC handshake failed for another reason.
    handshake_failed,
    // There is no way to the peer: no relay, the relay refused us, or the relay does not know it.
    unreachable,
    // The peer reset the stream with an application code.
    stream_reset,
    // The peer asked us to stop sending on the stream, with an application code.
    stream_stopped,
    // This side already finished, reset or stopped that direction of the stream.
    stream_closed,
    // The caller's operation was cancelled.
    cancelled,
    // An argument is out of range (an empty or overlong protocol name, a code above 2^62-1).
    invalid_argument,
    // A limit of the endpoint was reached (connections).
    limit_reached,
};

std::error_category const& error_category();

inline std::error_code make_error_code(Errc e)
{
    return { static_cast<int>(e), error_category() };
}

struct Error {
    Errc kind;
    std::string message;
    // The peer's application code, for stream_reset and stream_stopped.
    std::optional<std::uint64_t> code;

    std::string const& text() const { return message; }
};

// Why a connection ended.
struct CloseReason {
    enum class Kind {
        // An application closed it with a code and a reason (this side or the peer).
        application,
        // QUIC or TLS closed it with a transport error code.
        transport,
        // Nothing arrived within the idle timeout.
        idle_timeout,
        // The handshake did not finish in time.
        handshake_timeout,
        // The endpoint was shut down.
        endpoint_closed,
    };

    Kind kind;
    // Whether the peer sent the close (false: this side decided).
    bool by_peer = false;
    std::uint64_t code = 0;
    std::string reason;

    // A sentence such as "closed by the peer with code 7: bye".
    std::string to_string() const;

    friend bool operator==(CloseReason const&, CloseReason const&) = default;
};

}

template <>
struct std::is_error_code_enum<p2p::Errc> : std::true_type { };
