// A connection's byte stream handed to a method after its reply: the terminal and forwarding
// methods answer one request line and then speak their own protocol on the same connection.
//
// A method asks for it with `context.take_stream(taker)` before it returns its result. Once the
// reply (and everything queued before it) is written, the connection stops reading lines, leaves
// the hub and calls `taker` once, on the connection's strand, with the socket and the bytes that
// had already arrived after the request line. A method that answers with an error takes nothing.
#pragma once

#include <functional>
#include <string>

#include <asio/local/stream_protocol.hpp>

namespace gw {

struct RawStream {
    asio::local::stream_protocol::socket socket;
    std::string leftover; // bytes read after the request line, to be read before the socket
};

using StreamTaker = std::function<void(RawStream)>;

} // namespace gw
