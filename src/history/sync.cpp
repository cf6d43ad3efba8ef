/*
 * Copies chat events from the gateways into the local store, in a loop that runs as one coroutine.
 * Each cycle visits the usable hosts in turn; a pass lists a host's chats, fetches pages for those
 * ahead of their copy, and finally stamps the chats no longer listed. Progress lives in each
 * chat's saved state, written after every page, so an interrupted copy resumes from its last
 * stored page. A failed pass ends only that host's turn, and the loop decides how to log it and
 * whether to skip the host for a while.
 */
#include "history/sync.hpp"

#include "history/store.hpp"
#include "logging/log.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"

#include <malloc.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <map>
#include <set>
#include <vector>

namespace history {

namespace {

using nlohmann::json;
using gateway::GatewayError;
using gateway::GatewayManager;

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("history");
    return log;
}

// This code is defined by JSON-RPC itself; the next lies in the range JSON-RPC leaves to servers.
constexpr std::int64_t METHOD_NOT_FOUND = -32601;
constexpr std::int64_t SESSION_NOT_FOUND = -32001;

// nlohmann::json parses 7 as unsigned but not -1, 1.5 or "7", which all give nullopt, as null
// does. A json built from a C++ int is signed and is refused too.
std::optional<std::uint64_t> unsigned_of(json const& value)
{
    if (!value.is_number_unsigned())
        return std::nullopt;
    return value.get<std::uint64_t>();
}

std::optional<std::int64_t> rpc_code(GatewayError const& error)
{
    if (auto const* rpc = std::get_if<GatewayError::Rpc>(&error.kind))
        return rpc->code;
    return std::nullopt;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

SyncError write_error(IoError const& error) { return { SyncError::Write { error.to_string() } }; }

// How a session's page loop ended.
enum class Left {
    done,        // go on with the next session
    stop_pass,   // the error in `failure` ends the host's pass
};

// One object serves all chats of a pass. It only refers to the manager and host id, so both must
// outlive it. failure is set before every stop_pass, and sync_host relies on that when it
// dereferences it.
struct SessionSync {
    GatewayManager& manager;
    std::string const& host_id;
    Pacing pacing;
    std::optional<SyncError> failure;

    // Fetches and stores pages until the gateway has nothing newer.
    asio::awaitable<Left> copy_pages(std::filesystem::path const& dir, State& state)
    {
        for (;;) {
            json params { { "session_id", state.session_id }, { "after_seq", state.last_seq },
                { "offset", state.next_offset ? json(*state.next_offset) : json() }, { "max_bytes", pacing.max_bytes } };
            auto reply = co_await manager.request(host_id, "session.events", std::move(params));
            if (!reply) {
                auto const code = rpc_code(reply.error());
                if (code == METHOD_NOT_FOUND) {
                    failure = SyncError { SyncError::NoSessionEvents {} };
                    co_return Left::stop_pass;
                }
                if (code == SESSION_NOT_FOUND)
                    co_return Left::done;
                failure = SyncError { SyncError::RequestFailed { std::move(reply.error()) } };
                co_return Left::stop_pass;
            }
            auto const& result = *reply;
            auto events = result.is_object() ? result.find("events") : result.end();
            if (!result.is_object() || events == result.end() || !events->is_array())
                co_return Left::done;
            std::vector<json> kept;
            std::uint64_t newest = state.last_seq;
            for (auto const& event : *events) {
                if (!event.is_object())
                    continue;
                auto seq = event.find("seq");
                if (seq == event.end())
                    continue;
                auto number = unsigned_of(*seq);
                // Compares with the stored last_seq, not with newest. With last_seq 10 and events
                // 12, 11, 9, it keeps 12 and 11 in that order and newest becomes 12.
                if (!number || *number <= state.last_seq)
                    continue;
                // The largest, not the last: a gateway that sends events out of order must not
                // have the older ones asked for and stored again.
                newest = std::max(newest, *number);
                kept.push_back(event);
            }
            // Ends the loop even if the gateway claims more: the state has not moved, so the next
            // request would be the same one again.
            if (kept.empty())
                co_return Left::done;

            std::optional<std::uint64_t> next_offset;
            if (auto it = result.find("next_offset"); it != result.end())
                next_offset = unsigned_of(*it);
            bool const more = result.value("more", json()).is_boolean() && result.at("more").get<bool>();

            {
                // Nothing in this block suspends. The lock must not be held across a co_await, as
                // the coroutine might resume on another thread.
                std::scoped_lock lock(STORE);
                auto on_disk = read_state(dir);
                // A record that could not be read now is left alone: appending from gz_len 0
                // would cut off a copy that is only passing unreadable.
                if (!on_disk)
                    co_return Left::done;
                std::uint64_t const stored_len = *on_disk ? (*on_disk)->gz_len : 0;
                // The copy may have changed during the request. If state has gz_len 900 and the
                // record is gone, 0 differs from 900 and the page is dropped. A chat forgotten
                // before its first page has 0 on both sides, so forgotten() has to be asked as
                // well.
                if (stored_len != state.gz_len || forgotten(state.host_id, state.session_id))
                    co_return Left::done;
                auto next = state;
                auto stored = make_private_dirs(dir);
                if (stored)
                    stored = append_page(dir, next, kept);
                if (stored) {
                    // Set only after the append worked, so the record never claims events that are
                    // not in the file.
                    next.last_seq = newest;
                    next.next_offset = next_offset;
                    next.synced_at_ms = now_ms();
                    stored = save_state(dir, next);
                }
                if (!stored) {
                    failure = write_error(stored.error());
                    co_return Left::stop_pass;
                }
                state = std::move(next);
            }
            if (!more)
                co_return Left::done;
            co_await pause(pacing.pause);
        }
    }
};

}

// The pause alone limits peer-to-peer links to 4 pages of 256 KiB a second, about 1 MiB, and other
// links to 50 pages of 1 MiB.
Pacing pacing_of(bool peer_to_peer)
{
    if (peer_to_peer)
        return { 256 * 1024, std::chrono::milliseconds(250) };
    return { 1024 * 1024, std::chrono::milliseconds(20) };
}

asio::awaitable<std::expected<void, SyncError>> sync_host(GatewayManager& manager, std::string host_id, bool peer_to_peer)
{
    SessionSync sync { manager, host_id, pacing_of(peer_to_peer), std::nullopt };
    auto listing = co_await manager.request(host_id, "session.list", json::object());
    if (!listing)
        co_return std::unexpected(SyncError { SyncError::RequestFailed { std::move(listing.error()) } });
    json const empty = json::array();
    json const* sessions = &empty;
    if (listing->is_object())
        if (auto it = listing->find("sessions"); it != listing->end() && it->is_array())
            sessions = &*it;

    std::set<std::string, std::less<>> listed;
    for (auto const& entry : *sessions) {
        if (!entry.is_object())
            continue;
        auto id = entry.find("id");
        if (id == entry.end() || !id->is_string())
            continue;
        auto session_id = id->get<std::string>();
        // Inserted before the checks below, so a forgotten chat still counts as listed.
        listed.insert(session_id);
        if (session_id.empty() || forgotten(host_id, session_id))
            continue;
        std::optional<std::uint64_t> remote;
        if (auto seq = entry.find("last_seq"); seq != entry.end())
            remote = unsigned_of(*seq);

        auto dir = session_dir(host_id, session_id);
        if (!dir)
            continue; // every folder of that name holds another chat
        auto state = load_state(*dir).value_or(State::fresh(host_id, session_id));
        // Must be worked out before the next two lines overwrite both values.
        bool const changed = state.meta != entry || state.unlisted_ms.has_value();
        state.meta = entry;
        state.unlisted_ms.reset();

        if (remote && *remote > state.last_seq) {
            if (co_await sync.copy_pages(*dir, state) == Left::stop_pass)
                co_return std::unexpected(std::move(*sync.failure));
            continue;
        }
        // A state with gz_len 0 has no stored events, and a record without its events file would
        // make reads fail.
        if (changed && state.gz_len != 0) {
            std::scoped_lock lock(STORE);
            if (auto saved = save_state(*dir, state); !saved)
                co_return std::unexpected(write_error(saved.error()));
        }
    }
    // Reached only after the whole list was walked, so a failed request never marks chats as
    // unlisted.
    if (auto marked = mark_unlisted(host_id, listed); !marked)
        co_return std::unexpected(write_error(marked.error()));
    co_return std::expected<void, SyncError> {};
}

asio::awaitable<void> run_sync(std::shared_ptr<GatewayManager> manager, SyncOptions options)
{
    using Clock = std::chrono::steady_clock;
    // Uses the steady clock, so changes to the system time neither shorten nor extend a skip.
    std::map<std::string, Clock::time_point, std::less<>> skipped;
    for (;;) {
        std::size_t visited = 0;
        if (enabled()) {
            for (auto const& host : manager->hosts()) {
                using gateway::CompatState;
                if (host.ended || !host.rating || (*host.rating != CompatState::compatible && *host.rating != CompatState::outdated))
                    continue;
                if (auto it = skipped.find(host.host_id); it != skipped.end() && Clock::now() - it->second < options.skip_for)
                    continue;
                // Counts hosts tried, including those whose pass then fails.
                ++visited;
                auto pass = co_await sync_host(*manager, host.host_id, host.peer_to_peer);
                if (pass)
                    continue;
                std::visit(
                    [&](auto const& kind) {
                        using K = std::decay_t<decltype(kind)>;
                        // Only this error puts the host on hold; the others are tried again next
                        // cycle. if constexpr is needed because error has a different type in each
                        // kind, or is absent.
                        if constexpr (std::is_same_v<K, SyncError::NoSessionEvents>) {
                            LOG()->info("gateway has no session.events; local history skips it host_id={}", host.host_id);
                            skipped[host.host_id] = Clock::now();
                        } else if constexpr (std::is_same_v<K, SyncError::Write>) {
                            LOG()->warn("local history could not write host_id={} err={}", host.host_id, kind.error);
                        } else {
                            LOG()->debug("local history sync stopped host_id={} err={}", host.host_id, kind.error.text());
                        }
                    },
                    pass.error().kind);
            }
        }
        // A pass parses pages of up to a few MiB each; the allocator keeps what they freed for
        // later unless asked, and between passes there is nothing to keep it for.
        if (visited > 0)
            malloc_trim(0);
        if (options.on_cycle)
            options.on_cycle(visited);
        // Counted from the end of the work, so a long pass delays the next cycle instead of
        // overlapping it.
        co_await pause(options.cycle);
    }
}

void start(shell::AppHandle const& app)
{
    auto manager = app.registry().find<GatewayManager>();
    if (!manager) {
        LOG()->warn("local history is not copied: the gateway client is missing");
        return;
    }
    // The strand runs the task's steps one at a time, whatever threads the executor has.
    asio::co_spawn(asio::make_strand(rt::executor()), run_sync(std::move(manager), {}), rt::log_failure("history"));
}

}
