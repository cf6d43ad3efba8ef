// One client connection. It reads request lines with a bound on their length, answers each
// request on a coroutine of its own (so that a long poll never holds up the requests behind it),
// and writes responses and notifications through one writer in the order they were queued, with
// the connection's fault switches applied. Everything of a connection runs on its own strand.
//
// It ends when the peer closes its side (once the answers in flight are written), when a write
// fails, when the peer stops reading and too much output piles up, or by a fault switch.
#pragma once

#include <cstddef>
#include <cstdint>

#include <asio/local/stream_protocol.hpp>

#include "faults.hpp"

namespace gw {

class Hub;

// A request line longer than this is refused and skipped.
inline constexpr std::size_t kMaxLineBytes = std::size_t { 8 } << 20;

// Starts serving `socket`, whose executor must be a strand of its own. Any thread.
void start_connection(asio::local::stream_protocol::socket socket, Hub& hub, Faults faults, std::uint64_t id);

} // namespace gw
