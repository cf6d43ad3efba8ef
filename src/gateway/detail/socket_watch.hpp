// Tells a host's actor that a daemon's socket has come back: an inotify watch on the socket's
// folder sees the file made again (a daemon binds it anew when it starts), so that the actor dials
// the moment the daemon serves rather than when its back-off ends. Made before a dial, so that a
// daemon that starts while the dial fails is not missed. Nothing is dialled here: a daemon's
// socket takes one connection at a time, and the first is the actor's.
//
//   SocketWatch watch(executor, "/home/u/.local/share/vozozor-gateway/gw.sock");
//   co_await (sleep_for(backoff) || watch.appeared());
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace gateway::detail {

class SocketWatch {
public:
    // A daemon binds its socket a moment before it listens: for this long after the socket was
    // made again a failed dial is tried again after SETTLE_STEP instead of the back-off.
    static constexpr std::chrono::milliseconds SETTLE_LIMIT { 2000 };
    static constexpr std::chrono::milliseconds SETTLE_STEP { 20 };

    // A watch of `socket`'s folder; a folder that cannot be watched (it does not exist yet) makes a
    // watch that never fires.
    SocketWatch(asio::any_io_executor const& executor, std::filesystem::path socket);
    ~SocketWatch();
    SocketWatch(SocketWatch const&) = delete;
    SocketWatch& operator=(SocketWatch const&) = delete;

    // Whether the folder is watched.
    bool active() const { return m_descriptor != nullptr; }

    // Returns once the socket was made again (or the watch lost events that may have said so).
    // Never returns for a watch that is not active; a race cancels it.
    asio::awaitable<void> appeared();

private:
    // Waits for the next event that names the socket; false when the watch ended (the folder went).
    asio::awaitable<bool> made_again();

    std::filesystem::path m_socket;
    std::string m_name;
    std::unique_ptr<asio::posix::stream_descriptor> m_descriptor;
};

}
