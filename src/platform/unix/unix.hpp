// Helpers that touch the operating system directly: where this computer's gateway daemon keeps its
// files and socket, the home directory, the one way a file holding private data is written, and the
// connect of a unix stream socket. They keep no state: the environment is read on every call.
//
//   auto sock = co_await platform::unix::connect_socket(platform::unix::local_endpoint());
//   if (!sock) LOG->warn("local gateway unreachable: {}", sock.error().to_string());
//   TRY(platform::unix::write_private_file(dir / "telemetry.json", text));
#pragma once

// `unix` is a predefined macro in the GNU dialects of C++; the namespace needs the plain word.
#ifdef unix
#undef unix
#endif

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::unix {

// A failed system operation: either the operating system's error number, or an error the program
// made itself, with a kind and a message.
class IoError {
public:
    enum class Kind {
        os,                // an error number from the system; the message is empty
        invalid_input,     // an argument the system call could not take (a NUL byte, a long path)
        write_zero,        // a write call accepted no bytes
        permission_denied, // the result does not have the permissions it must have
    };

    static IoError from_os(int error_number) { return IoError(Kind::os, error_number, {}); }
    // The error of the last failed call on this thread (errno).
    static IoError last_os_error();
    static IoError custom(Kind kind, std::string message) { return IoError(kind, 0, std::move(message)); }

    Kind kind() const { return m_kind; }
    // The error number, for an error of the system.
    std::optional<int> os_error() const;
    std::string const& message() const { return m_message; }

    // The system's description of the number and " (os error N)", e.g.
    // "No such file or directory (os error 2)"; the message for an error of the program.
    std::string to_string() const;

    friend bool operator==(IoError const&, IoError const&) = default;

private:
    IoError(Kind kind, int error_number, std::string message)
        : m_kind(kind)
        , m_errno(error_number)
        , m_message(std::move(message))
    {
    }

    Kind m_kind;
    int m_errno;
    std::string m_message;
};

// The user's home directory: HOME when it is set and not empty, else the home directory of the
// account entry of the real user id; nothing when neither gives one. Any thread.
std::optional<std::filesystem::path> home_dir();

// The home directory that the account entry of the real user id records, if any.
std::optional<std::filesystem::path> account_home_dir();

// Where this computer's gateway daemon keeps its files: GW_DATA_DIR when it is set and valid UTF-8
// (an empty value included), else the home directory ("." without one) joined with
// ".local/share/vozozor-gateway". Any thread; never fails.
std::filesystem::path local_gw_data_dir();

// The local gateway socket path ("gw.sock" in the directory above) as display text: bytes that are
// not valid UTF-8 are replaced by U+FFFD. Any thread; never fails.
std::string local_endpoint();

// Writes `bytes` as the whole new content of `target`, readable and writable by the owner only.
// Readers see the old content or the whole new content, never a part; the target keeps its old
// content (or stays absent) on every failure. Blocks the calling thread; any thread.
std::expected<void, IoError> write_private_file(std::filesystem::path const& target, std::string_view bytes);

// Connects a unix stream socket to `path` (a first NUL byte names an abstract socket) on the
// calling coroutine's executor. Sets no time limit: the caller bounds the wait. A failed connect
// leaves no socket open.
asio::awaitable<std::expected<asio::local::stream_protocol::socket, IoError>> connect_socket(std::string_view path);

// `bytes` as text, with every sequence that is not valid UTF-8 replaced by U+FFFD.
std::string display_text(std::string_view bytes);

namespace detail {

using AccountHomeLookup = std::optional<std::filesystem::path> (*)();

// The helpers above with the account entry looked up by `account_home`.
std::optional<std::filesystem::path> home_dir(AccountHomeLookup account_home);
std::filesystem::path local_gw_data_dir(AccountHomeLookup account_home);

// The temporary file that the private write numbered `sequence` in this process uses for `target`.
std::filesystem::path private_write_temporary(std::filesystem::path const& target, std::uint64_t sequence);

// The number that the next private write in this process takes.
std::uint64_t next_private_write_sequence();

}

}
