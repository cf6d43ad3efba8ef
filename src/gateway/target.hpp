// How a machine's gateway is reached, and one dial of it: this computer's socket, a socket at a
// path, a remote machine over an ssh pipe (falling back to peer-to-peer), or peer-to-peer through
// relays. A target is a plain value; every connection attempt dials it afresh.
//
//   auto dialed = co_await gateway::dial(gateway::ConnectTarget::local());
//   if (!dialed) report(dialed.error());          // "connect failed: ..."
#pragma once

#include "gateway/stream.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace gateway {

// A machine's peer-to-peer endpoint id: its 32-byte public key.
using EndpointId = std::array<std::uint8_t, 32>;

// 64 lower-case hexadecimal digits.
std::string endpoint_id_text(EndpointId const& id);

class ConnectTarget;

struct LocalTarget {
    friend bool operator==(LocalTarget const&, LocalTarget const&) = default;
};

struct SocketTarget {
    std::filesystem::path path;
};

struct P2pTarget {
    EndpointId id {};
    std::vector<std::string> relays; // relay URLs in their normalised text form, in order
    std::optional<std::string> token; // the pairing token; absent for a machine of the account
};

struct SshTarget {
    std::string alias;    // the host name given to ssh
    std::string data_dir; // the daemon's data directory on that machine
    std::unique_ptr<ConnectTarget> via; // the machine's peer-to-peer target, dialled when ssh fails

    SshTarget(std::string alias, std::string data_dir, ConnectTarget via);
    SshTarget(std::string alias, std::string data_dir, P2pTarget via);
    SshTarget(SshTarget const& other);
    SshTarget& operator=(SshTarget const& other);
    SshTarget(SshTarget&&) noexcept = default;
    SshTarget& operator=(SshTarget&&) noexcept = default;
    ~SshTarget();
};

class ConnectTarget {
public:
    using Value = std::variant<LocalTarget, SocketTarget, P2pTarget, SshTarget>;

    ConnectTarget(Value value)
        : m_value(std::move(value))
    {
    }
    ConnectTarget(LocalTarget value)
        : m_value(value)
    {
    }
    ConnectTarget(SocketTarget value)
        : m_value(std::move(value))
    {
    }
    ConnectTarget(P2pTarget value)
        : m_value(std::move(value))
    {
    }
    ConnectTarget(SshTarget value)
        : m_value(std::move(value))
    {
    }
    static ConnectTarget local() { return ConnectTarget(LocalTarget {}); }
    static ConnectTarget socket(std::filesystem::path path) { return ConnectTarget(SocketTarget { std::move(path) }); }

    Value const& value() const { return m_value; }
    template <class T>
    T const* get() const { return std::get_if<T>(&m_value); }

    // Whether both would dial the same thing: paths compare component by component, relays in
    // order, tokens exactly, an ssh target by alias, data directory and its fall-back target.
    bool same_as(ConnectTarget const& other) const;

private:
    Value m_value;
};

// A successful dial: the two halves of the byte stream, the target actually used (an ssh target
// that fell back gives its peer-to-peer target) and, for peer-to-peer, whatever must stay alive
// for as long as the stream is used.
struct DialedStream {
    std::unique_ptr<ByteReader> reader;
    std::unique_ptr<ByteWriter> writer;
    ConnectTarget target;
    std::shared_ptr<void> keep_alive;
};

// One dial attempt, on the calling coroutine's executor, with no time limit of its own. A local
// socket must belong to a daemon of this same user. Errors are sentences: "connect failed: ...",
// or the peer-to-peer dial's own.
asio::awaitable<std::expected<DialedStream, std::string>> dial(ConnectTarget const& target);

// The peer-to-peer transport: installed by the subsystem that provides it. Until one is installed,
// peer-to-peer dials refuse with P2P_UNAVAILABLE.
class P2pDialer {
public:
    virtual ~P2pDialer() = default;
    virtual asio::awaitable<std::expected<DialedStream, std::string>> dial(P2pTarget const& target) = 0;
};

inline constexpr char const P2P_UNAVAILABLE[] = "Reaching machines peer-to-peer is not available in this build yet";

// Any thread. Replaces the dialer for the dials that start afterwards; null removes it.
void install_p2p_dialer(std::shared_ptr<P2pDialer> dialer);

asio::awaitable<std::expected<DialedStream, std::string>> dial_p2p(P2pTarget const& target);

}
