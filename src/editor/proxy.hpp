// The SSH proxy socket through which editors reach machines. An editor's SSH client runs
// `gw ssh-proxy --socket <path> <host id>` as its ProxyCommand; that process connects here, names
// the machine in one header line, and this side opens "ssh.open" on a fresh gateway connection of
// that machine and splices the two byte streams until both directions have ended.
//
//   editor::start(app);                                   // once, from the start-up hook
//   editor::proxy::start(editor::proxy::socket_path(), resolver);
//
// Nothing here reaches the page: failures go to the connecting process as one error line, and to
// the log.
#pragma once

#include "gateway/stream.hpp"
#include "gateway/target.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace shell {
class AppHandle;
}

namespace platform::unix::editor {
class ProxyListener;
struct ProxyHalves;
}

namespace editor {

// Builds the host resolver over the app's shared state and starts the proxy on its socket path.
// Main thread, once, after the shared state objects are registered; returns at once.
void start(shell::AppHandle const& app);

}

namespace editor::proxy {

// The one definition of the socket's path, used by the listener and written into the managed SSH
// configuration's ProxyCommand. It touches no file.
std::filesystem::path socket_path();

// What the resolver knows of a host: the name every message uses, and how the host is dialled
// (none when the gateway client does not know the host).
struct Resolved {
    std::string display_name;
    std::optional<gateway::ConnectTarget> target;
};

// A host id to its name and target, looked up afresh at each call; shared by every connection,
// called from any thread of the run time.
using HostResolver = std::function<asio::awaitable<Resolved>(std::string host_id)>;
using SharedResolver = std::shared_ptr<HostResolver const>;

// The resolver of the running app: EditorState and GatewayManager are taken from the state
// registry at each call, never held.
SharedResolver app_resolver(shell::AppHandle app);

// The limits of one connection and of the accept loop; tests shorten them.
struct Limits {
    std::chrono::milliseconds header = std::chrono::seconds(10);     // the header line must come by then
    std::chrono::milliseconds open = std::chrono::seconds(15);       // the whole "ssh.open" exchange
    std::chrono::milliseconds accept_pause = std::chrono::milliseconds(200); // after a failed accept
};

// The client's read half behind an 8 KiB buffer that is kept for the whole connection, so that
// the bytes that came behind the header line are the first ones spliced.
class ClientReader {
public:
    static constexpr std::size_t BUFFER_BYTES = 8192;
    static constexpr std::size_t MAX_HEADER_BYTES = 4096; // the header line, newline included

    explicit ClientReader(std::unique_ptr<gateway::ByteReader> inner);

    struct Line {
        std::string bytes;  // what was read, the newline included when there was one
        bool complete = false; // ended by a newline (not by the end of the stream or the bound)
    };
    // One line of at most MAX_HEADER_BYTES; the read error's text when the stream fails.
    asio::awaitable<std::expected<Line, std::string>> read_bounded_line();

    // The held bytes first, else one read; asio::error::eof at the end of the stream.
    asio::awaitable<gateway::IoResult> read_some(std::span<char> into);

private:
    std::unique_ptr<gateway::ByteReader> m_inner;
    std::array<char, BUFFER_BYTES> m_buffer {};
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

// The host id of the header line, or the error text to reply with. At most `limit` long.
asio::awaitable<std::expected<std::string, std::string>> read_header(ClientReader& reader,
    std::chrono::milliseconds limit = std::chrono::seconds(10));

// Writes `value` as compact JSON and "\n". Best effort: a failed write is ignored.
asio::awaitable<void> reply(gateway::ByteWriter& writer, nlohmann::json const& value);

// Serves one accepted connection to its end: header, resolve, "ssh.open", reply, splice.
asio::awaitable<void> handle(std::unique_ptr<gateway::ByteReader> reader, std::unique_ptr<gateway::ByteWriter> writer,
    SharedResolver resolver, Limits limits = {});

// The next connection, or the text of a failed accept.
using Accept = std::function<asio::awaitable<std::expected<platform::unix::editor::ProxyHalves, std::string>>()>;

// The accept loop; never returns. Each connection gets a task of its own on the loop's executor.
asio::awaitable<void> serve(platform::unix::editor::ProxyListener listener, SharedResolver resolver, Limits limits = {});
asio::awaitable<void> serve_accepts(Accept accept, SharedResolver resolver, Limits limits = {});

// Spawns the accept task on the run time (binding the socket there) and returns at once.
void start(std::filesystem::path path, SharedResolver resolver, Limits limits = {});

}
