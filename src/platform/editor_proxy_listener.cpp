/*
 * Opens a unix stream socket for this user's processes and hands out their connections. `bind`
 * prepares the directory, clears the path, listens and narrows the socket file's mode; `accept`
 * then waits on the resulting acceptor until a peer with the right user id comes, and splits that
 * socket into a reader and a writer. Failures come back as IoError values made from errno, which
 * has to be read before another call can change it.
 */
#include "platform/editor_proxy_listener.hpp"

#include "logging/log.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::unix::editor {

namespace {

using stream = asio::local::stream_protocol;

// The logger is looked up at the first call and kept for the rest of the process.
std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("editor");
    return log;
}

// mkdir -p with mode 0700 for every directory it makes.
std::expected<void, IoError> make_private_directories(std::filesystem::path const& dir)
{
    // Grows by one part per round: for /a/b it is /, then /a, then /a/b. Directories that already
    // exist keep their mode.
    std::filesystem::path walked;
    for (auto const& part : dir) {
        walked /= part;
        if (::mkdir(walked.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        return std::unexpected(IoError::last_os_error());
    }
    // EEXIST is also what mkdir gives for a plain file of that name, so the last part still has to
    // be shown to be a directory. A file earlier in the path already fails the next mkdir.
    struct stat status {};
    if (::stat(dir.c_str(), &status) != 0)
        return std::unexpected(IoError::last_os_error());
    if (!S_ISDIR(status.st_mode))
        return std::unexpected(IoError::from_os(ENOTDIR));
    return {};
}

// Ends the socket's write direction when the writer goes, so that the client reads the end of
// the stream while its own direction may still be carrying bytes.
class ShutdownOnDrop final : public gateway::ByteWriter {
public:
    explicit ShutdownOnDrop(std::unique_ptr<gateway::ByteWriter> inner)
        : m_inner(std::move(inner))
    {
    }
    // Runs before `m_inner` is destroyed, so the writer is still whole. It also runs after an
    // explicit `shutdown_send`, which the inner writer then gets twice.
    ~ShutdownOnDrop() override { m_inner->shutdown_send(); }

    void async_write_some(std::span<char const> bytes, gateway::IoHandler done) override
    {
        m_inner->async_write_some(bytes, std::move(done));
    }
    gateway::IoResult write_now(std::span<char const> bytes) override { return m_inner->write_now(bytes); }
    void cancel() override { m_inner->cancel(); }
    void close() override { m_inner->close(); }
    void shutdown_send() override { m_inner->shutdown_send(); }

private:
    std::unique_ptr<gateway::ByteWriter> m_inner;
};

}

std::expected<ProxyListener, IoError> ProxyListener::bind(asio::any_io_executor executor, std::filesystem::path const& path)
{
    // 1. The directory, private to this user at every start, also when it was widened since.
    if (auto const parent = path.parent_path(); !parent.empty()) {
        if (auto made = make_private_directories(parent); !made)
            return std::unexpected(made.error());
        // mkdir does not touch a directory that was already there, so its mode is set separately.
        if (::chmod(parent.c_str(), 0700) != 0)
            return std::unexpected(IoError::last_os_error());
    }

    // 2. Nothing removes the socket at exit: an earlier run's is still there.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(IoError::last_os_error());

    // 3. Bind and listen.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: with the 108 bytes Linux gives `sun_path`, a path of 107
    // is the longest accepted.
    if (path.native().size() >= sizeof address.sun_path)
        return std::unexpected(IoError::from_os(ENAMETOOLONG));
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(IoError::last_os_error());
    // bind creates the socket file with a mode that depends on the umask. Until step 4 narrows it,
    // the 0700 directory is what keeps other users out.
    if (::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // Taken before close, which may overwrite errno.
        auto error = IoError::last_os_error();
        ::close(fd);
        return std::unexpected(error);
    }
    stream::acceptor acceptor(executor);
    std::error_code assigned;
    // Up to here `fd` is closed by hand on failure; once assigned, it belongs to the acceptor.
    acceptor.assign(stream(), fd, assigned);
    if (assigned) {
        ::close(fd);
        return std::unexpected(IoError::from_os(assigned.value()));
    }

    // 4. Only this user may connect.
    while (::chmod(path.c_str(), 0600) != 0) {
        if (errno == EINTR)
            continue;
        return std::unexpected(IoError::last_os_error()); // the acceptor closes as it goes
    }
    return ProxyListener(std::move(acceptor));
}

asio::awaitable<std::expected<ProxyHalves, IoError>> ProxyListener::accept()
{
    auto const owner = ::getuid();
    while (true) {
        // as_tuple returns the error as a value, where use_awaitable alone would throw it.
        auto [error, socket] = co_await m_acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (error)
            co_return std::unexpected(IoError::from_os(error.value()));
        ucred credentials {};
        socklen_t length = sizeof credentials;
        auto const read = ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length);
        if (read != 0 || length != sizeof credentials) {
            // A short answer is not a failed call and sets no errno, so it is given EINVAL.
            auto const failure = read != 0 ? IoError::last_os_error() : IoError::from_os(EINVAL);
            LOG()->warn("ssh-proxy socket: no peer credentials; refused e={}", failure.to_string());
            continue; // the socket closes unwritten as it goes
        }
        // The ids must be equal, so even root is refused when this process runs as another user.
        if (credentials.uid != owner) {
            LOG()->warn("ssh-proxy socket: refused another user's connection uid={}", credentials.uid);
            continue;
        }
        auto [reader, writer] = gateway::stream_halves(std::move(socket));
        co_return ProxyHalves { std::move(reader), std::make_unique<ShutdownOnDrop>(std::move(writer)) };
    }
}

}
