/*
 * Turns a connect target into an open byte stream and compares targets by value. dial() chooses by
 * the variant's alternative: local and socket targets go through dial_socket, peer-to-peer ones to
 * the installed dialer, and ssh ones through dial_ssh, which comes back to dial() or dial_p2p()
 * with its fall-back when no pipe opens. The only shared state is the installed dialer, read and
 * replaced under a mutex. Comparison works on the stored values alone and opens nothing.
 */
#include "gateway/target.hpp"

#include "platform/unix/unix.hpp"
#include "ssh/ssh.hpp"

#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace gateway {

namespace {

// Guards g_p2p_dialer, which one thread may replace while a dial on another copies it.
std::mutex g_p2p_mutex;
std::shared_ptr<P2pDialer> g_p2p_dialer;

// The components of a path, with repeated and trailing separators and inner "." dropped, so that
// "/a//b/" and "/a/b" name the same socket.
std::vector<std::string> path_components(std::filesystem::path const& path)
{
    std::vector<std::string> parts;
    for (auto const& part : path) {
        auto text = part.native();
        // A trailing separator shows up as an empty last part: "/a//b/" iterates as "/", "a", "b",
        // "". A leading "." is kept, so "./a" and "a" differ, and ".." is not resolved.
        if (text.empty() || (text == "." && !parts.empty()))
            continue;
        parts.push_back(std::move(text));
    }
    return parts;
}

bool same_target(ConnectTarget::Value const& a, ConnectTarget::Value const& b);

bool same_p2p(P2pTarget const& a, P2pTarget const& b)
{
    // An absent token and an empty one differ, because the optionals themselves are compared.
    return a.id == b.id && a.relays == b.relays && a.token == b.token;
}

bool same_target(ConnectTarget::Value const& a, ConnectTarget::Value const& b)
{
    // With equal indexes b holds the same alternative as a, which the std::get calls on b below
    // rely on.
    if (a.index() != b.index())
        return false;
    if (std::holds_alternative<LocalTarget>(a))
        return true;
    if (auto const* socket = std::get_if<SocketTarget>(&a))
        return path_components(socket->path) == path_components(std::get<SocketTarget>(b).path);
    if (auto const* p2p = std::get_if<P2pTarget>(&a))
        return same_p2p(*p2p, std::get<P2pTarget>(b));
    auto const& ssh_a = std::get<SshTarget>(a);
    auto const& ssh_b = std::get<SshTarget>(b);
    // Recurses through the fall-backs until one is not an ssh target. Both via pointers must be
    // set; a moved-from SshTarget has a null one.
    return ssh_a.alias == ssh_b.alias && ssh_a.data_dir == ssh_b.data_dir && ssh_a.via->same_as(*ssh_b.via);
}

// The daemon behind a local socket must be this user's: another user's socket at that path would
// otherwise see every request, and could answer them.
std::expected<void, std::string> check_peer_is_this_user(asio::local::stream_protocol::socket& socket,
    std::string const& path)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::unexpected("connect failed: " + platform::unix::IoError::last_os_error().to_string());
    // The match is exact, so even a daemon run by root is refused unless this process has uid 0
    // too.
    if (credentials.uid != ::getuid())
        return std::unexpected(fmt::format("connect failed: the gateway at {} runs as another user (uid {})", path, credentials.uid));
    return {};
}

// path is a copy owned by the coroutine frame, but target is a reference and must live until the
// await ends.
asio::awaitable<std::expected<DialedStream, std::string>> dial_socket(std::string path, ConnectTarget const& target)
{
    auto connected = co_await platform::unix::connect_socket(path);
    if (!connected)
        co_return std::unexpected("connect failed: " + connected.error().to_string());
    if (auto checked = check_peer_is_this_user(*connected, path); !checked)
        co_return std::unexpected(std::move(checked).error());
    auto [reader, writer] = stream_halves(std::move(*connected));
    co_return DialedStream { std::move(reader), std::move(writer), target, nullptr };
}

asio::awaitable<std::expected<DialedStream, std::string>> dial_ssh(SshTarget const& ssh, ConnectTarget const& target)
{
    // Whatever goes wrong on the ssh path is not reported: the fall-back's outcome is.
    if (auto probed = co_await ssh::probe_pipe(ssh.alias, ssh.data_dir); probed) {
        // A probe that succeeds is not enough: if the pipe then fails to open, control still drops
        // to the fall-back below.
        if (auto pipe = co_await ssh::open_pipe(ssh.alias, ssh.data_dir); pipe) {
            auto [reader, writer] = split_halves(std::move(pipe->reader), std::move(pipe->writer));
            co_return DialedStream { std::move(reader), std::move(writer), target, nullptr };
        }
    }
    auto const* via = ssh.via->get<P2pTarget>();
    if (!via)
        co_return co_await dial(*ssh.via);
    co_return co_await dial_p2p(*via);
}

}

std::string endpoint_id_text(EndpointId const& id)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (auto byte : id) {
        // High nibble first, with leading zeros kept: 0x0a gives "0a", so 32 bytes always make 64
        // digits.
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    return text;
}

SshTarget::SshTarget(std::string alias, std::string data_dir, ConnectTarget via)
    : alias(std::move(alias))
    , data_dir(std::move(data_dir))
    , via(std::make_unique<ConnectTarget>(std::move(via)))
{
}

SshTarget::SshTarget(std::string alias, std::string data_dir, P2pTarget via)
    : SshTarget(std::move(alias), std::move(data_dir), ConnectTarget(std::move(via)))
{
}

// Copies the fall-back into a new allocation, since a unique_ptr cannot be shared. other.via must
// not be null.
SshTarget::SshTarget(SshTarget const& other)
    : alias(other.alias)
    , data_dir(other.data_dir)
    , via(std::make_unique<ConnectTarget>(*other.via))
{
}

SshTarget& SshTarget::operator=(SshTarget const& other)
{
    if (this != &other) {
        alias = other.alias;
        data_dir = other.data_dir;
        // The copy is complete before the old fall-back is freed, so other may itself live inside
        // this target's via.
        via = std::make_unique<ConnectTarget>(*other.via);
    }
    return *this;
}

// Defined here because deleting via needs ConnectTarget to be complete, and it is not yet where
// SshTarget is declared.
SshTarget::~SshTarget() = default;

bool ConnectTarget::same_as(ConnectTarget const& other) const
{
    return same_target(m_value, other.m_value);
}

asio::awaitable<std::expected<DialedStream, std::string>> dial(ConnectTarget const& target)
{
    auto const& value = target.value();
    // The directory is looked up at each dial, not stored in the target.
    if (std::holds_alternative<LocalTarget>(value))
        co_return co_await dial_socket((platform::unix::local_gw_data_dir() / "gw.sock").string(), target);
    if (auto const* socket = std::get_if<SocketTarget>(&value))
        co_return co_await dial_socket(socket->path.string(), target);
    if (auto const* p2p = std::get_if<P2pTarget>(&value))
        co_return co_await dial_p2p(*p2p);
    co_return co_await dial_ssh(std::get<SshTarget>(value), target);
}

void install_p2p_dialer(std::shared_ptr<P2pDialer> dialer)
{
    std::scoped_lock lock(g_p2p_mutex);
    g_p2p_dialer = std::move(dialer);
}

asio::awaitable<std::expected<DialedStream, std::string>> dial_p2p(P2pTarget const& target)
{
    std::shared_ptr<P2pDialer> dialer;
    {
        // The lock ends before the co_await below, because a coroutine may resume on another
        // thread and a mutex must be unlocked by the thread that locked it. The local copy keeps
        // the dialer alive if it is replaced meanwhile.
        std::scoped_lock lock(g_p2p_mutex);
        dialer = g_p2p_dialer;
    }
    if (!dialer)
        co_return std::unexpected(std::string(P2P_UNAVAILABLE));
    co_return co_await dialer->dial(target);
}

}
