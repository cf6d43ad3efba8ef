// The byte stream under a relay connection: plain TCP for relays on this computer, TLS (GnuTLS,
// checked against the system's certificates or a given file) for every other relay.
#pragma once

#include "p2p/relay_url.hpp"
#include "strand.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace p2p::detail {

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Some bytes, 0 at the end of the stream, or an error text.
    virtual asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<std::uint8_t> buffer) = 0;
    virtual asio::awaitable<std::expected<void, std::string>> write_all(std::span<std::uint8_t const> data) = 0;
    // Ends the stream at once; pending reads and writes fail.
    virtual void close() = 0;
    // The socket that carries the bytes as they are, or -1 when the stream transforms them (TLS).
    // Whoever writes to it directly must not do so while a write_all is under way.
    virtual int plain_socket() { return -1; }
};

// Resolves the relay's host, connects, and for https completes the TLS handshake. Plain http is
// refused for any host that is not this computer.
asio::awaitable<std::expected<std::unique_ptr<ByteStream>, std::string>> open_stream(Strand strand, RelayUrl const& url,
    std::optional<std::string> const& ca_file);

}
