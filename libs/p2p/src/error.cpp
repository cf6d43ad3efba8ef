/*
 * Turns the library's error codes and connection close reasons into readable text. A
 * std::error_code carries a number and a pointer to its category; the category defined here
 * translates the number when message() is called, and error_category() hands out its one instance.
 * CloseReason::to_string() works apart from that and formats its own fields.
 */
#include "p2p/error.hpp"

#include <fmt/format.h>

namespace p2p {

namespace {

class Category final : public std::error_category {
public:
    char const* name() const noexcept override { return "p2p"; }

    std::string message(int value) const override
    {
        switch (static_cast<Errc>(value)) {
        case Errc::connection_closed:
            return "the connection is closed";
        case Errc::endpoint_closed:
            return "the endpoint is closed";
        case Errc::timed_out:
            return "the handshake timed out";
        case Errc::wrong_peer_key:
            return "the peer's key is not the dialled id";
        case Errc::alpn_refused:
            return "the peer does not speak the application protocol";
        case Errc::handshake_failed:
            return "the handshake failed";
        case Errc::unreachable:
            return "the peer is unreachable";
        case Errc::stream_reset:
            return "the peer reset the stream";
        case Errc::stream_stopped:
            return "the peer stopped reading the stream";
        case Errc::stream_closed:
            return "the stream is closed in that direction";
        case Errc::cancelled:
            return "cancelled";
        case Errc::invalid_argument:
            return "invalid argument";
        case Errc::limit_reached:
            return "a limit of the endpoint was reached";
        }
        // Reached by a number that matches no case above, since an error_code can be built from
        // any int.
        return "unknown p2p error";
    }
};

}

std::error_category const& error_category()
{
    // std::error_category compares by address, so equality of error codes relies on this single
    // static object. It is built on the first call, which C++ makes thread-safe.
    static Category const category;
    return category;
}

std::string CloseReason::to_string() const
{
    auto who = by_peer ? "by the peer" : "by this side";
    switch (kind) {
    case Kind::application:
        return reason.empty() ? fmt::format("closed {} with code {}", who, code)
                              : fmt::format("closed {} with code {}: {}", who, code, reason);
    case Kind::transport:
        // Transport codes print in hex because QUIC folds TLS alerts into them: alert 120 is 0x100
        // + 120 = 376 and shows as 0x178. An empty reason drops the colon as well.
        return reason.empty() ? fmt::format("closed {} with transport error {:#x}", who, code)
                              : fmt::format("closed {} with transport error {:#x}: {}", who, code, reason);
    case Kind::idle_timeout:
        return "closed after the idle timeout";
    case Kind::handshake_timeout:
        return "the handshake timed out";
    case Kind::endpoint_closed:
        return "the endpoint was shut down";
    }
    return "closed";
}

}
