/*
 * Finds which processes listen on given local ports and stops one of them by signal. Lookups go
 * through listening_pids, which filters the system's TCP listeners; holders turns its pairs into
 * rows, and holds asks it about a single pid. claim builds on holds: it checks, pins the process,
 * then for SIGTERM and SIGKILL in turn checks again, signals and polls until the port is released.
 * No result is kept between checks, as each one calls listening_pids again. Failures come back as
 * PortsError values, with busy set only when the pid outlasts both signals.
 */
#include "platform/unix/ports/ports.hpp"

#include "logging/log.hpp"

#include <gw_sys/ports.hpp>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>

namespace platform::unix::ports {

namespace {

namespace sys = gw_sys::linux::ports;

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("ports");
    return log;
}

// The process a claim signals: by pidfd when the kernel has them, so that the signal can only
// reach the process that was checked, else by pid.
class Pinned {
public:
    explicit Pinned(std::int32_t pid)
        : m_pid(pid)
    {
#ifdef SYS_pidfd_open
        m_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        // errno is saved at once, before a later call can overwrite it; gone_or_foreign needs it
        // to tell a missing process from a kernel without pidfds.
        m_error = m_fd < 0 ? errno : 0;
#endif
    }
    ~Pinned()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The object owns m_fd, so a copy would close the same descriptor twice.
    Pinned(Pinned const&) = delete;
    Pinned& operator=(Pinned const&) = delete;

    // Whether the process is there and ours to signal.
    bool gone_or_foreign() const
    {
        // ENOSYS means there are no pidfds here, so the check falls through to the pid. Another
        // open error, such as ESRCH for a process that has ended, counts as gone.
        if (m_fd < 0 && m_error != 0 && m_error != ENOSYS)
            return true;
        // Signal 0 delivers nothing; it only reports whether the process exists and may be
        // signalled.
        return !signal(0);
    }

    bool signal(int number) const
    {
#ifdef SYS_pidfd_send_signal
        if (m_fd >= 0)
            return ::syscall(SYS_pidfd_send_signal, m_fd, number, nullptr, 0) == 0;
#endif
        return ::kill(m_pid, number) == 0;
    }

private:
    std::int32_t m_pid;
    int m_fd = -1;
    // Starts as ENOSYS so that a build without SYS_pidfd_open takes the plain kill path.
    int m_error = ENOSYS;
};

std::expected<bool, PortsError> holds(std::uint16_t port, std::int32_t pid)
{
    auto pairs = listening_pids({ port });
    if (!pairs)
        return std::unexpected(pairs.error());
    // A pid may listen on the port through several addresses; one match is enough.
    return std::any_of(pairs->begin(), pairs->end(), [&](auto const& pair) { return pair.second == pid; });
}

asio::awaitable<void> wait(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

PortsError not_yours(std::int32_t pid) { return { fmt::format("pid {} isn't yours to stop", pid), false }; }

// Checks every `check` until the pid no longer holds the port (true) or `length` is over (false).
asio::awaitable<std::expected<bool, PortsError>> released_within(std::uint16_t port, std::int32_t pid,
    std::chrono::milliseconds length, std::chrono::milliseconds check)
{
    // The deadline is tested before each wait, so a length of zero returns false without a check,
    // and the last check may land up to one interval past the deadline.
    auto const deadline = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < deadline) {
        co_await wait(check);
        auto held = holds(port, pid);
        if (!held)
            co_return std::unexpected(held.error());
        if (!*held)
            co_return true;
    }
    co_return false;
}

}

void to_json(nlohmann::json& out, PortsError const& error)
{
    out = nlohmann::json { { "message", error.message }, { "busy", error.busy } };
}

void to_json(nlohmann::json& out, PortHolder const& holder)
{
    out = nlohmann::json { { "port", holder.port }, { "pid", holder.pid }, { "process", holder.process }, { "command", holder.command } };
}

std::expected<std::vector<std::pair<std::uint16_t, std::int32_t>>, PortsError> listening_pids(
    std::vector<std::uint16_t> const& ports, std::filesystem::path const& proc)
{
    auto const self = static_cast<std::int32_t>(::getpid());
    auto listeners = sys::tcp_listeners(proc);
    if (!listeners)
        return std::unexpected(PortsError { "listing this computer's listeners: " + listeners.error().message(), false });
    std::vector<std::pair<std::uint16_t, std::int32_t>> out;
    for (auto const& listener : *listeners) {
        // Leaving out this process also means that holds is false for its own pid.
        if (listener.pid == self || !listener.addr.loopback_or_any())
            continue;
        if (std::find(ports.begin(), ports.end(), listener.port) == ports.end())
            continue;
        out.emplace_back(listener.port, listener.pid);
    }
    return out;
}

std::expected<std::vector<PortHolder>, PortsError> holders(std::vector<std::uint16_t> const& ports)
{
    auto pairs = listening_pids(ports);
    if (!pairs)
        return std::unexpected(pairs.error());
    std::sort(pairs->begin(), pairs->end());
    pairs->erase(std::unique(pairs->begin(), pairs->end()), pairs->end());
    std::vector<PortHolder> rows;
    for (auto const& [port, pid] : *pairs) {
        PortHolder row { port, pid, {}, {} };
        // A process that can't be read keeps its row, with empty process and command.
        if (auto info = sys::proc_info(pid)) {
            row.process = std::move(info->name);
            row.command = std::move(info->command);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

asio::awaitable<std::expected<void, PortsError>> claim(std::uint16_t port, std::int32_t pid, ClaimTiming timing)
{
    // kill treats 0 as the caller's process group and negative numbers as groups or, for -1, every
    // process it may signal, so these must never reach it. Our own pid is refused here because
    // holds would report it as not holding the port, and the claim would then succeed.
    if (pid <= 0 || pid == static_cast<std::int32_t>(::getpid()))
        co_return std::unexpected(PortsError { fmt::format("pid {} can't be stopped from here", pid), false });
    auto held = holds(port, pid);
    if (!held)
        co_return std::unexpected(held.error());
    if (!*held)
        co_return std::expected<void, PortsError> {};

    // Pin the process, then make sure the pinned one is the holder: a pid that was reused between
    // the listing and the pin belongs to a process that does not hold the port.
    Pinned process(pid);
    struct Phase {
        int signal;
        char const* name;
        std::chrono::milliseconds length;
    };
    std::array<Phase, 2> const phases { Phase { SIGTERM, "SIGTERM", timing.term }, Phase { SIGKILL, "SIGKILL", timing.kill } };
    for (auto const& phase : phases) {
        // Checked again in each phase, so a server that let go after the last poll of the SIGTERM
        // phase is not sent SIGKILL.
        held = holds(port, pid);
        if (!held)
            co_return std::unexpected(held.error());
        if (!*held)
            co_return std::expected<void, PortsError> {};
        if (process.gone_or_foreign())
            co_return std::unexpected(not_yours(pid));
        LOG()->info("claiming localhost port: {} port={} pid={}", phase.name, port, pid);
        process.signal(phase.signal);
        // Success is judged by the port, not by the process ending. With the default timing this
        // polls every 100 ms, for 3 s after SIGTERM and 2 s after SIGKILL.
        auto released = co_await released_within(port, pid, phase.length, timing.check);
        if (!released)
            co_return std::unexpected(released.error());
        if (*released)
            co_return std::expected<void, PortsError> {};
    }
    co_return std::unexpected(PortsError { fmt::format("pid {} is still listening on localhost:{}", pid, port), true });
}

}
