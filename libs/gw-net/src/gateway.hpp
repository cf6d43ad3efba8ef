// How the forwarder reaches one machine's gateway `gw` for one forwarded connection: over SSH (an
// `ssh` child running `gw pipe` there, riding the machine's shared SSH connection while it has
// one) when the machine was installed over SSH, else peer-to-peer
// (one QUIC connection per machine through its relays, one stream per forwarded connection). On
// either carrier the gateway is asked for `net.connect` to the remote port; after its reply the
// carrier is a plain byte pipe to that port.
//
//   auto upgraded = co_await gateway->open(dialer, 5432);   // or an error with its causes
//   co_await upgraded->write(bytes);
#pragma once

#include "gw_net/forward.hpp"
#include "ssh_master.hpp"
#include "sync.hpp"

#include <p2p/endpoint.hpp>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace gw_net::gateway {

// An error with the chain of causes under it, shown with every text joined by ": ".
struct Error {
    std::string text;
    std::shared_ptr<Error const> cause;

    Error() = default;
    Error(std::string text_) : text(std::move(text_)) { }
    Error(char const* text_) : text(text_) { }
    static Error wrapping(std::string outer, Error inner)
    {
        Error error(std::move(outer));
        error.cause = std::make_shared<Error const>(std::move(inner));
        return error;
    }
    std::string render() const { return cause ? text + ": " + cause->render() : text; }
};

// A process started with pipes on its standard input and output, in a process group of its own,
// killed with that group when this goes.
class Child {
public:
    static std::expected<Child, std::string> spawn(std::vector<std::string> const& argv);
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    ~Child();

    // Whether the process still runs (reaped once it ended).
    bool running();

    int stdin_fd = -1;  // handed over to the caller, who owns it from then on
    int stdout_fd = -1; // likewise

private:
    Child() = default;
    int m_pid = -1;
};

// The carrier of a forwarded connection once the gateway agreed to it.
class Upgraded {
public:
    // Peer-to-peer: the stream's two directions.
    Upgraded(p2p::Stream stream, std::string leftover);
    // SSH: the child's standard input and output, and the child.
    Upgraded(asio::posix::stream_descriptor in, asio::posix::stream_descriptor out, std::unique_ptr<Child> child,
        std::string leftover);
    Upgraded(Upgraded&&) noexcept = default;
    ~Upgraded();

    bool is_quic() const { return m_stream.has_value(); }

    // Bytes the gateway sent right behind its reply: the first bytes of the remote port.
    std::string take_leftover() { return std::exchange(m_leftover, {}); }

    // Up to `buffer.size()` bytes from the machine; 0 at its end of stream.
    asio::awaitable<std::expected<std::size_t, std::string>> read(std::span<std::uint8_t> buffer);
    asio::awaitable<std::expected<void, std::string>> write(std::span<std::uint8_t const> data);
    // No more bytes towards the machine: the stream is finished, the child's input closed.
    asio::awaitable<std::expected<void, std::string>> finish();
    // Abandons both directions (the stream is reset and stopped with code 0).
    void abort();

private:
    std::optional<p2p::Stream> m_stream;
    std::optional<asio::posix::stream_descriptor> m_in;
    std::optional<asio::posix::stream_descriptor> m_out;
    std::unique_ptr<Child> m_child; // after the pipes, so that they close first
    std::string m_leftover;
};

// The peer-to-peer endpoint of all gateways of one forwarder, and the relays it was given.
class Dialer {
public:
    Dialer(asio::any_io_executor executor, forward::Source source);

    // The endpoint, knowing each of `relays` (added in order when it did not know one yet); bound
    // first from the secret key when the source is one. Any thread; callers go one at a time.
    std::expected<p2p::Endpoint, Error> endpoint(std::vector<p2p::RelayUrl> const& relays);

private:
    asio::any_io_executor m_executor;
    std::mutex m_mutex;
    std::optional<p2p::SecretKey> m_key;
    std::optional<p2p::Endpoint> m_endpoint;
    std::vector<p2p::RelayUrl> m_relays;
};

// One machine of the forwarder, shared by its connection tasks.
class Gateway {
public:
    Gateway(std::string name, std::string pairing, std::optional<forward::SshHost> ssh, p2p::EndpointId id,
        std::vector<p2p::RelayUrl> relays, std::optional<std::string> token, forward::Options const& options);

    std::string const& name() const { return m_name; }
    std::string const& pairing() const { return m_pairing; }
    std::optional<forward::SshHost> const& ssh() const { return m_ssh; }
    bool has_token() const { return m_token.has_value(); }

    // A carrier to `port` on the machine, or why not; "machine removed" when the machine leaves
    // the forwarder's list first. Runs on the caller's executor, which must be a strand.
    asio::awaitable<std::expected<Upgraded, Error>> open(Dialer& dialer, std::uint16_t port);

    // Finishes once the machine left the forwarder's list.
    asio::awaitable<void> gone() const { return m_removed.wait(); }

    // Marks the machine removed and closes its cached connection when nobody is dialling it; its
    // shared SSH connection ends.
    void remove();

    // Whether the machine has open forwards: only then is a shared SSH connection kept for it.
    void set_forwarding(bool forwarding);

private:
    asio::awaitable<std::expected<Upgraded, Error>> open_inner(Dialer& dialer, std::uint16_t port);
    asio::awaitable<std::expected<Upgraded, Error>> open_ssh(std::uint16_t port);
    // Sends the request on the child's session and reads the reply. `stale`, when given, is set
    // when the session had ended before it answered at all.
    asio::awaitable<std::expected<Upgraded, Error>> handshake_ssh(std::unique_ptr<Child> child, std::uint16_t port,
        std::optional<std::string> const& control_path, bool* stale);
    std::vector<std::string> ssh_argv(std::optional<std::string> const& control_path) const;

    // A session over the master, made before it is needed: `gw pipe` already runs in it.
    struct Spare {
        std::unique_ptr<Child> child;
        std::string control_path; // of the master it rides
    };
    std::optional<Spare> take_spare(std::string const& control_path);
    void make_spare(std::string const& control_path);
    void drop_spare();
    asio::awaitable<std::expected<p2p::Connection, Error>> connection(Dialer& dialer, bool redial);
    asio::awaitable<std::expected<Upgraded, Error>> handshake(p2p::Connection connection, std::uint16_t port);

    std::string m_name;
    std::string m_pairing;
    std::optional<forward::SshHost> m_ssh;
    p2p::EndpointId m_id;
    std::vector<p2p::RelayUrl> m_relays;
    std::optional<std::string> m_token;
    forward::Options m_options;

    detail::AsyncMutex m_connection_lock; // held across one dial
    std::mutex m_cache_mutex;             // the cell itself, for the short moments it is touched
    std::optional<p2p::Connection> m_cached;
    detail::Flag m_removed;
    std::unique_ptr<SshMaster> m_master; // with an SSH host only
    std::mutex m_spare_mutex;            // the two below
    bool m_forwarding = false;
    std::optional<Spare> m_spare;
};

// The request lines of the handshakes.
std::string ssh_request(std::uint16_t port);
std::string p2p_requests(std::optional<std::string> const& token, std::uint16_t port);

// One reply line as the handshake reads it: a failure carries the gateway's code and message.
struct Reply {
    bool failed = false;
    std::int64_t code = 0;
    std::string message;
};
std::expected<Reply, Error> parse_reply(std::string_view line);

// Reply lines cut from the front of what a carrier delivers, bounded in length.
class ReplyReader {
public:
    ReplyReader() { m_buffer.reserve(512); }

    // The next complete line, if the buffer holds one ("gateway sent a malformed reply" when it is
    // no JSON); none when more bytes are needed; "gateway reply too long" past 64 KiB without one.
    std::expected<std::optional<Reply>, Error> next();
    void feed(std::span<std::uint8_t const> bytes) { m_buffer.append(reinterpret_cast<char const*>(bytes.data()), bytes.size()); }
    std::string take_leftover() { return std::exchange(m_buffer, {}); }

    static constexpr std::size_t MAX_LINE = 64 * 1024;
    static constexpr std::size_t READ_CHUNK = 4096;

private:
    std::string m_buffer;
};

// `value` as one word of a POSIX shell: in single quotes, each single quote written as '\''.
std::string shell_word(std::string_view value);

}
