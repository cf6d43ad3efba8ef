// The listening side of the SSH proxy socket: a unix stream socket in the client data directory
// that only processes of this user may use. The directory is kept at 0700 and the socket file at
// 0600, and every accepted peer's user id is checked again from its credentials, so a connection
// of another user is closed before a byte is read or written.
//
//   auto listener = TRY(platform::unix::editor::ProxyListener::bind(rt::executor(), path));
//   auto halves = co_await listener.accept();   // the next connection of this user
//   co_await handle(std::move(halves->reader), std::move(halves->writer), ...);
#pragma once

#include "gateway/stream.hpp"
#include "platform/unix/unix.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include <expected>
#include <filesystem>
#include <memory>

namespace platform::unix::editor {

// One accepted connection as two halves. Dropping the writer shuts down the socket's write
// direction; the socket closes when both halves are gone.
struct ProxyHalves {
    std::unique_ptr<gateway::ByteReader> reader;
    std::unique_ptr<gateway::ByteWriter> writer;
};

class ProxyListener {
public:
    // Makes the parent directory (0700, missing ancestors too) and sets it to 0700, removes
    // whatever is at `path`, binds and listens there and sets the socket file to 0600. Blocks;
    // any thread. The listener's operations then run on `executor`.
    static std::expected<ProxyListener, IoError> bind(asio::any_io_executor executor, std::filesystem::path const& path);

    // The next connection whose peer runs as this process's real user; others are logged at warn
    // level and closed unread. Fails only when the accept itself fails.
    asio::awaitable<std::expected<ProxyHalves, IoError>> accept();

    ProxyListener(ProxyListener&&) noexcept = default;
    ProxyListener& operator=(ProxyListener&&) noexcept = default;

private:
    explicit ProxyListener(asio::local::stream_protocol::acceptor acceptor)
        : m_acceptor(std::move(acceptor))
    {
    }

    asio::local::stream_protocol::acceptor m_acceptor;
};

}
