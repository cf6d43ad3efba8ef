// A dedicated connection to a machine's gateway: a fresh dial of its target, the auth request on
// peer-to-peer routes, one request line with id 2 and its reply line; after the reply the stream
// carries raw bytes (terminal frames, a spliced ssh session). Also the buffered reader that every
// read after the reply goes through, and the frame reader and writer of terminals.
//
//   auto attached = co_await rt::with_timeout(terminal::terminal_request(target, "pty.attach", params), 15s);
//   auto frame = co_await terminal::read_frame(*attached->reader, payload);
//   co_await terminal::write_frame(*attached->writer, terminal::kind::data, "ls\r");
//
// Nothing here has a time limit of its own: callers put one around the whole exchange. Every call
// makes and owns its own connection; reads and writes of one connection may run at once.
#pragma once

#include "gateway/stream.hpp"
#include "gateway/target.hpp"
#include "terminal/frames.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace terminal {

// The read half behind an 8 KiB buffer, so that bytes that came with the reply line are not lost.
class BufferedReader {
public:
    static constexpr std::size_t BUFFER_BYTES = 8192;
    // A reply line longer than this ends the exchange rather than buffering without end.
    static constexpr std::size_t MAX_LINE_BYTES = 1 << 20;

    explicit BufferedReader(std::unique_ptr<gateway::ByteReader> inner);

    // The next line without its "\n" (the last one may lack it), nothing at the end of the
    // stream, or "connection lost: ..." (also for a line that is not UTF-8).
    asio::awaitable<std::expected<std::optional<std::string>, std::string>> read_line();

    // Fills `into` completely; asio::error::eof when the stream ends first.
    asio::awaitable<std::error_code> read_exact(std::span<char> into);

    // What the buffer holds, else one read of what arrives (a spliced stream); asio::error::eof
    // when the stream ends.
    asio::awaitable<gateway::IoResult> read_available(std::span<char> into);

    void close() { m_inner->close(); }

private:
    asio::awaitable<gateway::IoResult> read_some(std::span<char> into);

    std::unique_ptr<gateway::ByteReader> m_inner;
    std::array<char, BUFFER_BYTES> m_buffer {};
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

// A successful upgrade; everything is the caller's. Dropping it closes the connection.
struct Upgraded {
    nlohmann::json result;                    // the reply's "result" (null when it had none)
    std::unique_ptr<BufferedReader> reader;   // every read after the reply goes through here
    std::unique_ptr<gateway::ByteWriter> writer;
    std::shared_ptr<void> peer_connection;    // keeps a peer-to-peer stream alive; may be null
};

struct UpgradeError {
    std::optional<std::int64_t> code; // only when the gateway answered with an error member
    std::string message;
    friend bool operator==(UpgradeError const&, UpgradeError const&) = default;
};

inline constexpr char const UPDATE_FOR_TERMINALS[]
    = "Update the gateway on this machine to use persistent terminals, then reconnect.";

asio::awaitable<std::expected<Upgraded, UpgradeError>> upgrade_request(gateway::ConnectTarget const& target,
    std::string method, nlohmann::json params);

// upgrade_request with its error as one text: the update sentence for an unknown method (-32601),
// else the error's message.
asio::awaitable<std::expected<Upgraded, std::string>> terminal_request(gateway::ConnectTarget const& target,
    std::string method, nlohmann::json params);

// One whole frame in one write; the I/O error as it is.
asio::awaitable<std::error_code> write_frame(gateway::ByteWriter& writer, std::uint8_t kind, std::string_view payload);

// Every byte of `bytes`; a write that moves nothing is broken_pipe.
asio::awaitable<std::error_code> write_all(gateway::ByteWriter& writer, std::string_view bytes);

// The text, "\n"; a failure gives "connection lost: ...".
asio::awaitable<std::expected<void, std::string>> write_line(gateway::ByteWriter& writer, std::string_view text);

// The first line that is a JSON object whose "id" is the non-negative integer `id` (others are
// skipped); "the gateway closed the connection" when the stream ends first.
asio::awaitable<std::expected<nlohmann::json, std::string>> read_reply(BufferedReader& reader, std::uint64_t id);

// (code, message) of a reply's "error" member, or nothing without one.
std::optional<std::pair<std::int64_t, std::string>> error_of(nlohmann::json const& reply);

// One frame from the gateway: its header, the payload in `payload`.
struct FrameError {
    enum class Kind {
        corrupt, // the header announced more than MAX_FRAME_PAYLOAD
        read,    // the stream failed or ended ("early eof") inside or before a frame
    };
    Kind kind;
    std::string text;
    friend bool operator==(FrameError const&, FrameError const&) = default;
};
asio::awaitable<std::expected<FrameHeader, FrameError>> read_frame(BufferedReader& reader, std::string& payload);

}
