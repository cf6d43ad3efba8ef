#include "server.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "connection.hpp"
#include "faults.hpp"
#include "hub.hpp"
#include "log.hpp"
#include "store.hpp"
#include "version.hpp"

namespace gw {

namespace {

using asio::experimental::as_tuple;
using asio::use_awaitable;
using stream = asio::local::stream_protocol;

// Threads of the daemon's run time; connections and turns spread over them by strands.
constexpr unsigned kThreads = 2;

std::shared_ptr<spdlog::logger> const& log()
{
    static auto const logger_ = logger("gw.server");
    return logger_;
}

std::string os_error(int number)
{
    return fmt::format("{} (os error {})", std::strerror(number), number);
}

// Only the daemon's own user (or root) may talk to it; the socket's mode says the same, this
// holds even where the directory was made by someone else.
bool peer_is_trusted(stream::socket& socket)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == ::geteuid() || credentials.uid == 0;
}

asio::awaitable<void> accept_loop(stream::acceptor& acceptor, Hub& hub, std::filesystem::path data_dir, nlohmann::json fault_base)
{
    std::uint64_t next_id = 1;
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(
            asio::any_io_executor(asio::make_strand(acceptor.get_executor())), as_tuple(use_awaitable));
        if (ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            // Out of descriptors, most likely: wait a moment instead of spinning.
            log()->warn("accept failed: {}", ec.message());
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(as_tuple(use_awaitable));
            continue;
        }
        if (!peer_is_trusted(socket)) {
            log()->warn("refusing a connection from another user");
            continue;
        }
        auto faults = load_faults(data_dir, fault_base);
        if (faults.refuse) {
            log()->debug("refusing a connection, as the faults say");
            continue;
        }
        start_connection(std::move(socket), hub, std::move(faults), next_id++);
    }
}

// Holds the data directory's lock file for the life of the process.
class DirectoryLock {
public:
    static std::expected<DirectoryLock, std::string> take(std::filesystem::path const& dir)
    {
        auto const path = dir / "gw.lock";
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return std::unexpected(fmt::format("{}: {}", path.string(), os_error(errno)));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int number = errno;
            ::close(fd);
            if (number == EWOULDBLOCK)
                return std::unexpected(fmt::format("another gw serve is running on {}", dir.string()));
            return std::unexpected(fmt::format("{}: {}", path.string(), os_error(number)));
        }
        return DirectoryLock(fd);
    }
    DirectoryLock(DirectoryLock&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    ~DirectoryLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    explicit DirectoryLock(int fd)
        : m_fd(fd)
    {
    }
    int m_fd;
};

std::expected<void, std::string> prepare_directory(std::filesystem::path const& dir)
{
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (ec)
            return std::unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
        // The directory holds the socket and every session: it is the user's alone.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    }
    if (!std::filesystem::is_directory(dir, ec))
        return std::unexpected(fmt::format("{} is not a directory", dir.string()));
    return {};
}

// Removes a socket file left by a daemon that did not stop cleanly. Called with the directory's
// lock held, so no live daemon owns it; anything that is not a socket is left alone.
std::expected<void, std::string> clear_stale_socket(std::filesystem::path const& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return {};
        return std::unexpected(fmt::format("{}: {}", path.string(), os_error(errno)));
    }
    if (!S_ISSOCK(info.st_mode))
        return std::unexpected(fmt::format("{} exists and is not a socket", path.string()));
    if (::unlink(path.c_str()) != 0)
        return std::unexpected(fmt::format("{}: {}", path.string(), os_error(errno)));
    log()->info("removed the stale socket {}", path.string());
    return {};
}

} // namespace

int serve(ServeOptions const& options)
{
    auto fail = [](std::string const& message) {
        log()->error("cannot start: {}", message);
        return 1;
    };
    auto const& dir = options.data_dir;
    if (auto prepared = prepare_directory(dir); !prepared)
        return fail(prepared.error());
    auto lock = DirectoryLock::take(dir);
    if (!lock)
        return fail(lock.error());

    auto const socket_path = dir / "gw.sock";
    if (socket_path.native().size() >= sizeof(sockaddr_un::sun_path))
        return fail(fmt::format("the socket path {} is longer than a unix socket allows", socket_path.string()));
    if (auto cleared = clear_stale_socket(socket_path); !cleared)
        return fail(cleared.error());

    Store store(dir);
    if (auto prepared = store.prepare(); !prepared)
        return fail(prepared.error());

    // The io_context outlives the hub: the hub's timers and strands belong to it.
    asio::io_context io;
    auto hub = Hub::open(io, store);

    stream::acceptor acceptor(io);
    std::error_code ec;
    acceptor.open(stream(), ec);
    if (!ec) {
        // Created with mode 0600 from the start, so that no one else can connect in between.
        mode_t const previous = ::umask(0177);
        acceptor.bind(stream::endpoint(socket_path.string()), ec);
        ::umask(previous);
    }
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return fail(fmt::format("{}: {}", socket_path.string(), ec.message()));
    struct stat bound {};
    ::stat(socket_path.c_str(), &bound);

    asio::co_spawn(io, accept_loop(acceptor, *hub, dir, options.faults), [](std::exception_ptr error) {
        if (!error)
            return;
        try {
            std::rethrow_exception(error);
        } catch (std::exception const& e) {
            log()->error("accepting stopped: {}", e.what());
        }
    });
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](std::error_code const& error, int signal) {
        if (error)
            return;
        log()->info("stopping on signal {}", signal);
        std::error_code ignored;
        acceptor.close(ignored);
        io.stop();
    });

    log()->info("gw {} serving on {}", version(), socket_path.string());
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < kThreads; ++i)
        threads.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& thread : threads)
        thread.join();

    // Remove the socket only if it is still the one this process made.
    struct stat current {};
    if (::stat(socket_path.c_str(), &current) == 0 && current.st_ino == bound.st_ino && current.st_dev == bound.st_dev)
        ::unlink(socket_path.c_str());
    hub->flush_now();
    log()->info("stopped");
    return 0;
}

} // namespace gw
