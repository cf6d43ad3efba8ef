// A peer-to-peer stream as the gateway client's byte stream: its receiving half as a ByteReader,
// its sending half as a ByteWriter.
//
// Every operation runs, and completes, on the executor given here (the dialling task's). Reads and
// writes go through buffers of the halves' own, so that an operation still running inside the
// endpoint never touches a caller's buffer after the caller closed the stream. A cancelled write
// may have handed part of its bytes to the endpoint; the sending half is then reset, so that the
// peer sees an abandoned stream rather than a line cut short.
#pragma once

#include "gateway/stream.hpp"
#include "p2p/endpoint.hpp"

#include <asio/any_io_executor.hpp>

#include <memory>
#include <system_error>
#include <utility>

namespace relay::detail {

std::pair<std::unique_ptr<gateway::ByteReader>, std::unique_ptr<gateway::ByteWriter>> quic_stream_halves(
    p2p::Stream stream, asio::any_io_executor executor);

// The error code that a failed stream operation reports: operation_aborted for a cancellation,
// else the endpoint's own code.
std::error_code io_error_of(p2p::Error const& error);

}
