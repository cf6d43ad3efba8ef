#include "platform/unix/bootstrap/bootstrap.hpp"

#include "logging/log.hpp"
#include "rt/timeout.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>

namespace platform::unix::bootstrap {

namespace {

using Clock = std::chrono::steady_clock;
using asio::experimental::as_tuple;

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("platform::unix::bootstrap");
    return log;
}

std::int64_t whole_ms(Clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

asio::awaitable<void> sleep_for(asio::steady_timer& timer, Clock::duration duration)
{
    timer.expires_after(duration);
    co_await timer.async_wait(as_tuple(asio::use_awaitable));
}

// Whether the daemon serves now, under the probe's limit.
asio::awaitable<bool> serving(std::string const& sock)
{
    auto accepted = co_await rt::with_timeout(accepts(sock), PROBE_LIMIT);
    co_return accepted && *accepted;
}

// Returns when the daemon ends the connection: it went away (or let go of an idle peer).
asio::awaitable<void> until_closed(asio::local::stream_protocol::socket& socket)
{
    std::array<char, 4096> discard;
    while (true) {
        auto [error, n] = co_await socket.async_read_some(asio::buffer(discard), as_tuple(asio::use_awaitable));
        if (error)
            co_return;
    }
}

}

asio::awaitable<void> keep_local_daemon(FailureReport report, bundled_gw::BundledGw& sidecar, Keeping keeping)
{
    auto const executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    // The start-up run's start counts as the first.
    auto last_start = Clock::now();
    while (true) {
        // 1. Until it serves, looked for now and then: a start may take a while, and a daemon that
        // never came up after one is not started again (its failure was reported).
        auto const sock = local_endpoint();
        auto held = co_await connect_socket(sock);
        if (!held) {
            co_await sleep_for(timer, keeping.look_every);
            continue;
        }
        // 2. Held until the daemon goes, which the connection's end tells at once.
        LOG()->debug("keeping the local gateway running sock=\"{}\"", sock);
        co_await until_closed(*held);
        std::error_code ignored;
        held->close(ignored);

        // 3. Gone: back within `gone_for` (a restart of its own) needs nothing.
        auto const gone_at = Clock::now();
        bool back = false;
        while (!back && Clock::now() - gone_at < keeping.gone_for) {
            co_await sleep_for(timer, std::min<Clock::duration>(keeping.look_every, keeping.gone_for - (Clock::now() - gone_at)));
            back = co_await serving(sock);
        }
        if (back)
            continue;

        // 4. At most one start in `start_every`; it may come back meanwhile.
        auto const allowed_at = last_start + keeping.start_every;
        if (Clock::now() < allowed_at) {
            LOG()->info("local gateway is gone; starting it again in {}ms at the earliest", whole_ms(allowed_at - Clock::now()));
            while (!back && Clock::now() < allowed_at) {
                co_await sleep_for(timer, std::min<Clock::duration>(keeping.look_every, allowed_at - Clock::now()));
                back = co_await serving(sock);
            }
            if (back)
                continue;
        }

        // 5. Started again the way the start-up run installs it.
        auto path = sidecar.sidecar();
        if (!path) {
            LOG()->warn("local gateway is gone and no bundled gw sidecar is next to the app executable to start it again");
            co_return;
        }
        LOG()->info("local gateway gone for {}ms; starting it again with `{}`", whole_ms(Clock::now() - gone_at), SELF_UPDATE_COMMAND);
        last_start = Clock::now();
        (void)spawn_self_update(executor, *path, self_update_args(), Trigger::provision, report);
    }
}

}
