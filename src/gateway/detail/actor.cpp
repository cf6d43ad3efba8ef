#include "gateway/detail/actor.hpp"

#include "gateway/detail/race.hpp"
#include "gateway/detail/socket_watch.hpp"
#include "logging/log.hpp"
#include "platform/unix/unix.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

namespace gateway::detail {

namespace {

using namespace asio::experimental::awaitable_operators;

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("gateway");
    return log;
}

// The refusal of a peer-to-peer dial while signed out; the page offers to sign in for it.
constexpr std::string_view SIGN_IN_REFUSAL = "Sign in to reach machines over the Kestrane relay";

void emit_connection_error(HostState const& host, std::string const& message, bool fatal, std::optional<bool> needs_sign_in)
{
    nlohmann::json params { { "message", message }, { "fatal", fatal } };
    if (needs_sign_in)
        params["needs_sign_in"] = *needs_sign_in;
    emit_gw_event(*host.sink, host.host_id, "gateway.connection_error", std::move(params));
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration, bool& elapsed)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    elapsed = co_await sleep_until(timer, Clock::now() + duration);
}

asio::awaitable<void> wait_redial(rt::Notify& redial, bool& requested)
{
    requested = co_await redial.wait();
}

asio::awaitable<void> wait_target(rt::WatchReceiver<ConnectTarget>& targets, bool& changed)
{
    auto result = co_await targets.changed();
    if (result) {
        changed = true;
        co_return;
    }
    if (result.error() == rt::WatchError::closed)
        co_await never();
}

// The socket file a target dials on this computer: this computer's daemon or a socket path.
std::optional<std::filesystem::path> socket_file(ConnectTarget const& target)
{
    if (target.get<LocalTarget>())
        return platform::unix::local_gw_data_dir() / "gw.sock";
    if (auto const* socket = target.get<SocketTarget>())
        return socket->path;
    return std::nullopt;
}

asio::awaitable<void> wait_socket(SocketWatch* watch, bool& appeared)
{
    if (!watch || !watch->active()) {
        co_await never();
        co_return;
    }
    co_await watch->appeared();
    appeared = !co_await cancelled();
}

}

asio::awaitable<void> target_changed(rt::WatchReceiver<ConnectTarget>& targets)
{
    bool changed = false;
    co_await wait_target(targets, changed);
}

namespace {

// A connection through its handshake, and what keeps its stream alive: a peer-to-peer stream
// lives only as long as its connection, which therefore goes after the Conn.
struct Established {
    std::shared_ptr<void> keep_alive;
    std::unique_ptr<Conn> conn;
};

// One dial and its handshake: the connection in `made`, or how the attempt ended in `ended`.
asio::awaitable<void> establish(HostState& host, ConnectTarget const& target, std::optional<Established>& made,
    std::optional<ActorLoopExit>& ended)
{
    auto dialed = co_await dial(target);
    if (!dialed) {
        ended = ActorLoopExit::lost(std::move(dialed).error());
        co_return;
    }
    Established connection { std::move(dialed->keep_alive), nullptr };
    auto reader = std::make_unique<ActivityReader>(std::move(dialed->reader), host.activity);
    connection.conn = std::make_unique<Conn>(host, std::move(reader), std::move(dialed->writer));
    if (auto failed = co_await connection.conn->handshake(dialed->target)) {
        ended = std::move(*failed);
        co_return;
    }
    made = std::move(connection);
}

}

asio::awaitable<ActorLoopExit> connect_and_serve(HostState& host, ConnectTarget const& target,
    rt::QueueReceiver<ActorCommand>& commands, rt::Notify& redial)
{
    // An attempt that has not finished its handshake when a redial comes is dropped and made
    // again: the one asked for now goes out at once instead of queueing behind one that may wait
    // for a peer gone silent (a handshake sent into a stale relay session, an ssh probe of a
    // machine that is off) until its own limit.
    std::optional<Established> made;
    while (!made) {
        std::optional<ActorLoopExit> ended;
        bool requested = false;
        co_await (establish(host, target, made, ended) || wait_redial(redial, requested));
        if (made)
            break;
        if (!requested || co_await cancelled())
            co_return ended.value_or(ActorLoopExit::lost("connection attempt stopped"));
        LOG()->info("reconnect requested; dialing again now host_id={}", host.host_id);
        host.backoff = host.timing.backoff_initial;
    }
    auto& conn = *made->conn;
    host.backoff = host.timing.backoff_initial;
    auto backlog = conn.drain_backlog(commands);
    if (!conn.blocked()) {
        conn.resubscribe_all("reconnect");
    } else if (!host.subscriptions.empty()) {
        LOG()->info("gateway blocked by version skew; holding subscriptions instead of resubscribing host_id={} held={}",
            host.host_id, host.subscriptions.size());
    }
    auto exit = co_await conn.serve(commands, std::move(backlog));
    conn.fail_pending();
    co_return exit;
}

asio::awaitable<SubscriptionStore> run_actor(ActorParts parts)
{
    auto& host = parts.host;
    // Until when a failed dial follows a socket that was just made again.
    std::optional<Clock::time_point> settling_until;
    while (true) {
        // 1. The target of this attempt.
        auto const target = parts.targets.value_and_mark_seen();
        // A daemon on this computer that starts again is seen by its socket's folder, watched from
        // before the dial so that one coming up while the dial fails is not missed.
        std::unique_ptr<SocketWatch> watch;
        if (auto path = socket_file(target)) {
            auto const executor = co_await asio::this_coro::executor;
            watch = std::make_unique<SocketWatch>(executor, std::move(*path));
        }

        // 2. The attempt, dropped at once when a new target comes.
        auto exit = ActorLoopExit::retarget();
        {
            auto raced = co_await (connect_and_serve(host, target, parts.commands, *parts.redial) || target_changed(parts.targets));
            if (raced.index() == 0)
                exit = std::move(std::get<0>(raced));
        }
        // A forgotten host stops here, with nothing more said.
        if (co_await cancelled())
            co_return std::move(host.subscriptions);

        // 3. No live connection, no rating.
        host.compat->send(CompatInfo {});

        // 4. What the outcome means.
        switch (exit.kind) {
        case ActorLoopExit::Kind::shutdown:
            LOG()->info("gateway actor shutting down host_id={}", host.host_id);
            co_return std::move(host.subscriptions);
        case ActorLoopExit::Kind::fatal:
            LOG()->error("gateway actor stopping (fatal) host_id={} message={}", host.host_id, exit.reason);
            emit_connection_error(host, exit.reason, true, std::nullopt);
            co_return std::move(host.subscriptions);
        case ActorLoopExit::Kind::retarget:
            emit_connection_error(host, "reconnecting to the machine's new address", false, std::nullopt);
            host.backoff = host.timing.backoff_initial;
            continue;
        case ActorLoopExit::Kind::lost:
            break;
        }
        bool const settling = settling_until && Clock::now() < *settling_until;
        if (!settling)
            settling_until.reset();
        // A daemon whose socket was just made again may not listen yet: it is tried again soon.
        auto const wait = settling ? std::chrono::milliseconds(SocketWatch::SETTLE_STEP) : host.backoff;
        LOG()->debug("gateway connection lost, retrying host_id={} message={} backoff_ms={}", host.host_id, exit.reason,
            wait.count());
        // The page heard of the loss already; the moment before the daemon listens is not news.
        if (!settling)
            emit_connection_error(host, exit.reason, false, exit.reason == SIGN_IN_REFUSAL);

        // 5. The backoff, cut short by a redial request, a new target or the socket made again.
        bool elapsed = false;
        bool requested = false;
        bool retargeted = false;
        bool appeared = false;
        co_await (sleep_for(wait, elapsed) || wait_redial(*parts.redial, requested)
            || wait_target(parts.targets, retargeted) || wait_socket(watch.get(), appeared));
        if (co_await cancelled())
            co_return std::move(host.subscriptions);
        if (appeared) {
            LOG()->info("gateway socket is back; dialing now host_id={}", host.host_id);
            host.backoff = host.timing.backoff_initial;
            settling_until = Clock::now() + SocketWatch::SETTLE_LIMIT;
        } else if (requested) {
            LOG()->info("reconnect requested; dialing now host_id={}", host.host_id);
            host.backoff = host.timing.backoff_initial;
        } else if (retargeted) {
            host.backoff = host.timing.backoff_initial;
            settling_until.reset();
        } else if (elapsed && !settling) {
            host.backoff = std::min(host.backoff * 2, host.timing.backoff_max);
        }
    }
}

ActorTask ActorTask::spawn(asio::any_io_executor const& executor, ActorParts parts, Serial serial)
{
    ActorTask task;
    task.m_state = std::make_shared<State>();
    task.m_signal = std::make_shared<asio::cancellation_signal>();
    task.m_strand = serial == Serial::one_thread ? executor : asio::make_strand(executor);
    auto host_id = parts.host.host_id;
    // The signal holds the cancellation state of the actor's coroutine: it lives as long as the
    // coroutine does, whatever happens to the handle.
    asio::co_spawn(task.m_strand, run_actor(std::move(parts)),
        asio::bind_cancellation_slot(task.m_signal->slot(),
            [state = task.m_state, signal = task.m_signal, host_id = std::move(host_id)](std::exception_ptr failure,
                SubscriptionStore store) {
                std::scoped_lock lock(state->mutex);
                state->ended = true;
                // Waiting (or about to wait) for the end: a wait that begins later takes the signal left here.
                state->ended_signal.notify_waiters();
                state->ended_signal.notify_one();
                if (!failure) {
                    state->result = std::move(store);
                    return;
                }
                try {
                    std::rethrow_exception(failure);
                } catch (std::system_error const& error) {
                    if (error.code() == asio::error::operation_aborted)
                        LOG()->debug("gateway actor stopped host_id={}", host_id);
                    else
                        LOG()->error("gateway actor failed host_id={} err={}", host_id, error.what());
                } catch (std::exception const& error) {
                    LOG()->error("gateway actor failed host_id={} err={}", host_id, error.what());
                } catch (...) {
                    LOG()->error("gateway actor failed host_id={}", host_id);
                }
            }));
    return task;
}

bool ActorTask::ended() const
{
    std::scoped_lock lock(m_state->mutex);
    return m_state->ended;
}

std::optional<SubscriptionStore> ActorTask::take_result()
{
    std::scoped_lock lock(m_state->mutex);
    return std::exchange(m_state->result, std::nullopt);
}

asio::awaitable<void> ActorTask::wait_ended() const
{
    auto state = m_state;
    while (!ended()) {
        if (!co_await state->ended_signal.wait() && rt::detail::stopped(co_await asio::this_coro::cancellation_state))
            co_return;
    }
}

void ActorTask::abort()
{
    // The signal belongs to the actor's strand, like everything the actor touches.
    asio::post(m_strand, [signal = m_signal] { signal->emit(asio::cancellation_type::all); });
}

}
