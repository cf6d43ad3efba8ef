#include "net_methods.hpp"

#include <cerrno>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include "log.hpp"
#include "methods.hpp"
#include "try.hpp"

namespace gw::net {

namespace {

using asio::experimental::as_tuple;
using asio::ip::tcp;
using asio::use_awaitable;
using json = nlohmann::json;

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kPipeBytes = 1 << 20;

std::shared_ptr<spdlog::logger> const& log()
{
    static auto const logger_ = logger("gw.net");
    return logger_;
}

// Copies `from` to `to` through a buffer until `from` ends, then shuts down `to`'s writing side.
// False on an error.
template <class From, class To>
asio::awaitable<bool> copy_buffered(From& from, To& to)
{
    std::vector<char> buffer(kChunk);
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
        if (n > 0) {
            auto [wrote, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), as_tuple(use_awaitable));
            if (wrote)
                co_return false;
        }
        if (ec == asio::error::eof) {
            std::error_code ignored;
            to.shutdown(asio::socket_base::shutdown_send, ignored);
            co_return true;
        }
        if (ec)
            co_return false;
    }
}

// A pipe between two sockets for splice(2): the bytes move from one socket to the other inside
// the kernel, never copied through this process, which leaves the machine's CPUs to the programs
// at both ends. Roomy, so that neither side waits for the other a chunk at a time.
class KernelPipe {
public:
    KernelPipe()
    {
        if (::pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            m_fds[0] = m_fds[1] = -1;
            return;
        }
        ::fcntl(m_fds[1], F_SETPIPE_SZ, kPipeBytes); // a wish: the system's limit may keep it smaller
        int const size = ::fcntl(m_fds[1], F_GETPIPE_SZ);
        m_capacity = size > 0 ? std::size_t(size) : kChunk;
    }
    KernelPipe(KernelPipe const&) = delete;
    KernelPipe& operator=(KernelPipe const&) = delete;
    ~KernelPipe()
    {
        for (int fd : m_fds)
            if (fd >= 0)
                ::close(fd);
    }
    bool ok() const { return m_fds[0] >= 0; }
    int read_end() const { return m_fds[0]; }
    int write_end() const { return m_fds[1]; }
    std::size_t capacity() const { return m_capacity; }

private:
    int m_fds[2] { -1, -1 };
    std::size_t m_capacity = 0;
};

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Copies `from` to `to` until `from` ends, then shuts down `to`'s writing side. False on an error
// (a peer gone mid-way is EPIPE here: the daemon ignores SIGPIPE). Spliced through a pipe; where
// the system cannot splice from `from`, copied through a buffer.
template <class From, class To>
asio::awaitable<bool> copy(From& from, To& to)
{
    using namespace asio::experimental::awaitable_operators;
    KernelPipe pipe;
    std::error_code ec;
    from.non_blocking(true, ec);
    if (!ec)
        to.non_blocking(true, ec);
    if (!pipe.ok() || ec)
        co_return co_await copy_buffered(from, to);
    std::size_t held = 0; // bytes in the pipe: read from `from`, not yet written to `to`
    bool ended = false;
    for (;;) {
        bool can_read = !ended && held < pipe.capacity();
        if (can_read) {
            auto n = ::splice(from.native_handle(), nullptr, pipe.write_end(), nullptr, pipe.capacity() - held,
                SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                held += std::size_t(n);
            } else if (n == 0) {
                ended = true;
            } else if (errno == EINVAL && held == 0) {
                co_return co_await copy_buffered(from, to);
            } else if (!would_block(errno)) {
                co_return false;
            } else {
                can_read = false; // nothing to read for now
            }
        }
        bool can_write = held > 0;
        if (can_write) {
            auto n = ::splice(pipe.read_end(), nullptr, to.native_handle(), nullptr, held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0)
                held -= std::size_t(n);
            else if (n < 0 && !would_block(errno))
                co_return false;
            else
                can_write = false; // `to` takes nothing for now
        }
        if (ended && held == 0) {
            std::error_code ignored;
            to.shutdown(asio::socket_base::shutdown_send, ignored);
            co_return true;
        }
        if (can_read || can_write)
            continue;
        // Both sides would block: wait for whichever of them can go on.
        bool const wants_read = !ended && held < pipe.capacity();
        bool const wants_write = held > 0;
        std::error_code waited;
        if (wants_read && wants_write) {
            auto readable = from.async_wait(asio::socket_base::wait_read, as_tuple(use_awaitable));
            auto writable = to.async_wait(asio::socket_base::wait_write, as_tuple(use_awaitable));
            auto raced = co_await (std::move(readable) || std::move(writable));
            waited = raced.index() == 0 ? std::get<0>(std::get<0>(raced)) : std::get<0>(std::get<1>(raced));
        } else if (wants_read) {
            std::tie(waited) = co_await from.async_wait(asio::socket_base::wait_read, as_tuple(use_awaitable));
        } else {
            std::tie(waited) = co_await to.async_wait(asio::socket_base::wait_write, as_tuple(use_awaitable));
        }
        if (waited)
            co_return false;
    }
}

asio::awaitable<void> splice(std::shared_ptr<RawStream> client, std::shared_ptr<tcp::socket> target)
{
    using namespace asio::experimental::awaitable_operators;
    if (!client->leftover.empty()) {
        auto [ec, n] = co_await asio::async_write(*target, asio::buffer(client->leftover), as_tuple(use_awaitable));
        if (ec)
            co_return;
        client->leftover.clear();
    }
    auto up = [&]() -> asio::awaitable<void> {
        if (!co_await copy(client->socket, *target))
            throw std::system_error(asio::error::connection_reset);
    };
    auto down = [&]() -> asio::awaitable<void> {
        if (!co_await copy(*target, client->socket))
            throw std::system_error(asio::error::connection_reset);
    };
    try {
        co_await (up() && down());
    } catch (std::exception const& e) {
        log()->debug("forwarded connection ended: {}", e.what());
        std::error_code ignored;
        target->set_option(asio::socket_base::linger(true, 0), ignored);
    }
}

} // namespace

asio::awaitable<rpc::Result<json>> net_connect(CallContext& ctx, rpc::Params const& p)
{
    auto const port = GW_CO_TRY(p.count("port"));
    if (port == 0 || port > 65535)
        co_return std::unexpected(rpc::Error { rpc::code::invalid_params, "`port` must be between 1 and 65535" });
    auto target = std::make_shared<tcp::socket>(ctx.executor);
    std::vector<tcp::endpoint> const addresses {
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
        tcp::endpoint(asio::ip::address_v6::loopback(), static_cast<unsigned short>(port)),
    };
    auto [ec, reached] = co_await asio::async_connect(*target, addresses, as_tuple(use_awaitable));
    if (ec)
        co_return std::unexpected(rpc::Error { rpc::code::internal_error, fmt::format("connecting to port {}: {}", port, ec.message()) });
    std::error_code ignored;
    target->set_option(tcp::no_delay(true), ignored);
    auto executor = ctx.executor;
    ctx.take_stream([target, executor](RawStream raw) {
        auto client = std::make_shared<RawStream>(std::move(raw));
        asio::co_spawn(executor, splice(client, target), asio::detached);
    });
    log()->debug("net.connect to port {}", port);
    co_return json { { "connected", true }, { "port", port } };
}

} // namespace gw::net
