#include "gateway/detail/socket_watch.hpp"

#include "gateway/detail/race.hpp"
#include "logging/log.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace gateway::detail {

namespace {

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("gateway");
    return log;
}

// Whether the events in `bytes` name `socket` (or lost some that may have); `gone` when the folder's
// watch ended. Not a coroutine: the event record ends in a flexible array.
bool names_socket(std::string_view bytes, std::string_view socket, bool& gone)
{
    bool named = false;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= bytes.size();) {
        inotify_event event;
        std::memcpy(&event, bytes.data() + at, sizeof(event));
        std::string_view name;
        if (event.len > 0) {
            name = bytes.substr(at + sizeof(inotify_event), event.len);
            name = name.substr(0, name.find('\0'));
        }
        // Events lost to a full queue may have held the one that counts.
        if ((event.mask & IN_Q_OVERFLOW) || name == socket)
            named = true;
        if (event.mask & IN_IGNORED)
            gone = true;
        at += sizeof(inotify_event) + event.len;
    }
    return named;
}

}

SocketWatch::SocketWatch(asio::any_io_executor const& executor, std::filesystem::path socket)
    : m_socket(std::move(socket))
    , m_name(m_socket.filename().string())
{
    auto folder = m_socket.parent_path();
    if (folder.empty())
        folder = ".";
    int const fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        LOG()->debug("cannot watch for the gateway's socket: {} folder={}", std::strerror(errno), folder.string());
        return;
    }
    // Made (bind), or moved in; IN_ONLYDIR keeps a file in the folder's place from being watched.
    if (::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
        LOG()->debug("cannot watch for the gateway's socket: {} folder={}", std::strerror(errno), folder.string());
        ::close(fd);
        return;
    }
    m_descriptor = std::make_unique<asio::posix::stream_descriptor>(executor, fd);
}

SocketWatch::~SocketWatch() = default;

asio::awaitable<bool> SocketWatch::made_again()
{
    std::array<char, 4096> storage;
    while (true) {
        auto [error, n] = co_await m_descriptor->async_read_some(asio::buffer(storage),
            asio::experimental::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted)
            co_return false;
        if (error == asio::error::would_block || error == asio::error::try_again || error == asio::error::interrupted)
            continue;
        if (error)
            co_return false;
        bool gone = false;
        bool const named = names_socket(std::string_view(storage.data(), n), m_name, gone);
        if (named)
            co_return true;
        if (gone)
            co_return false;
    }
}

asio::awaitable<void> SocketWatch::appeared()
{
    if (!m_descriptor) {
        co_await never();
        co_return;
    }
    bool const made = co_await made_again();
    if (co_await cancelled())
        co_return;
    // The folder went: nothing more will come from this watch.
    if (!made)
        co_await never();
}

}
