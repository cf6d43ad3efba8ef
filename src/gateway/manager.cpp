#include "gateway/manager.hpp"

#include "gateway/detail/actor.hpp"
#include "gateway/detail/json_text.hpp"
#include "gateway/detail/reply.hpp"
#include "json/strict.hpp"
#include "hosts/host_id.hpp"
#include "logging/log.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "rt/timeout.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <future>
#include <thread>

namespace gateway {

namespace detail {

// A host's entry: everything the rest of the program reaches the host's actor through.
struct HostHandle {
    rt::QueueSender<ActorCommand> commands;
    ActorTask task;
    std::shared_ptr<CompatSender> compat;
    ConnectTarget target;
    rt::WatchSender<ConnectTarget> target_watch;
    std::shared_ptr<rt::Notify> redial;
    std::shared_ptr<Activity> activity;
    std::shared_ptr<Deadlines> deadlines;
    std::shared_ptr<Bell> bell;
    // The entry's going tells the actor that no command comes any more.
    struct Closer {
        std::shared_ptr<Bell> bell;
        explicit Closer(std::shared_ptr<Bell> bell)
            : bell(std::move(bell))
        {
        }
        Closer(Closer&&) noexcept = default;
        Closer& operator=(Closer&&) = delete;
        ~Closer()
        {
            if (bell)
                bell->close();
        }
    } closer;
};

// After a burst of work the gateway thread keeps looking for more for this long before it sleeps.
// What comes meanwhile (a daemon's answer to the line just written, the next request of a page
// that asks one at a time) is taken without waking a sleeping thread, which costs tens of
// microseconds a time on a virtual machine, as much as the whole relay; a thread with nothing to
// do for longer sleeps as before.
constexpr auto LINGER = std::chrono::microseconds(100);

// Runs the context until it is stopped, lingering after each burst of work.
void run_lingering(asio::io_context& context)
{
    using Clock = std::chrono::steady_clock;
    auto last_work = Clock::now();
    while (!context.stopped()) {
        if (context.poll() > 0) {
            last_work = Clock::now();
            continue;
        }
        if (Clock::now() - last_work < LINGER) {
            // Another thread that wants this core gets it.
            sched_yield();
            continue;
        }
        context.run_one();
        last_work = Clock::now();
    }
}

// The gateway client's own thread: one io_context that every actor, its socket, its timers and the
// requests' deadlines run on.
class OwnThread {
public:
    OwnThread()
        : m_context(std::make_shared<asio::io_context>(1))
        , m_guard(asio::make_work_guard(*m_context))
        , m_thread([context = m_context] {
            pthread_setname_np(pthread_self(), "gateway");
            run_lingering(*context);
        })
    {
    }

    // Stops the thread, then drops whatever was still queued or parked on it.
    ~OwnThread()
    {
        m_guard.reset();
        m_context->stop();
        if (m_thread.get_id() == std::this_thread::get_id()) {
            // Let go of on the thread itself, which cannot wait for itself: the thread's own share
            // of the context drops it once the run it is inside has returned.
            m_thread.detach();
            return;
        }
        m_thread.join();
    }

    asio::any_io_executor executor() const { return m_context->get_executor(); }

private:
    std::shared_ptr<asio::io_context> m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::thread m_thread;
};

}

namespace detail {

// What a request copies out of its host's entry.
struct HostCopy {
    rt::QueueSender<ActorCommand> commands;
    CompatReceiver compat;
    std::shared_ptr<Activity> activity;
    std::shared_ptr<detail::Deadlines> deadlines;
    std::shared_ptr<detail::Bell> bell;
};

}

namespace {

using detail::Clock;

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("gateway");
    return log;
}

constexpr std::size_t COMMAND_QUEUE_CAPACITY = 256;

// The request's own wait allowance: its "wait_ms" when that is a non-negative integer, capped.
std::chrono::milliseconds wait_allowance(nlohmann::json const& params, std::chrono::milliseconds cap)
{
    if (!params.is_object())
        return std::chrono::milliseconds(0);
    auto it = params.find("wait_ms");
    if (it == params.end() || !it->is_number_integer())
        return std::chrono::milliseconds(0);
    if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0)
        return std::chrono::milliseconds(0);
    auto const wait = it->get<std::uint64_t>();
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(wait, cap.count())));
}


// Waits for room in the host's queue, on the actor's strand; the request's deadline stops the wait.
asio::awaitable<void> send_when_room(rt::QueueSender<ActorCommand> commands, std::shared_ptr<detail::Bell> bell,
    ActorCommand command)
{
    co_await asio::this_coro::throw_if_cancelled(false);
    // A send that fails leaves the command to go unqueued: the request then ends as dropped, and
    // its caller tells a closed queue apart.
    auto sent = co_await commands.send(std::move(command));
    if (sent)
        bell->ring();
}

// On the actor's strand: the request's deadline joins the host's, and a request that found the
// queue full waits for room.
void watch_request(std::shared_ptr<detail::Deadlines> const& deadlines, std::shared_ptr<detail::ReplyState> state,
    detail::HostCopy const& host, std::optional<ActorCommand> unqueued)
{
    if (unqueued) {
        state->stop_send = std::make_shared<asio::cancellation_signal>();
        auto slot = state->stop_send->slot();
        deadlines->add(std::move(state));
        asio::co_spawn(deadlines->strand(), send_when_room(host.commands, host.bell, std::move(*unqueued)),
            asio::bind_cancellation_slot(slot, rt::log_failure("gateway")));
        return;
    }
    deadlines->add(std::move(state));
}

}

GatewayManager::GatewayManager()
    : m_own(std::make_unique<detail::OwnThread>())
    , m_executor(m_own->executor())
{
}

GatewayManager::GatewayManager(asio::any_io_executor executor, Timing timing, std::shared_ptr<BundledGw> bundled)
    : m_executor(std::move(executor))
    , m_timing(timing)
    , m_bundled(std::move(bundled))
{
}

GatewayManager::~GatewayManager()
{
    std::scoped_lock lock(m_hosts_mutex);
    for (auto& [host_id, handle] : m_hosts)
        handle->task.abort();
}

asio::any_io_executor GatewayManager::executor() const
{
    return m_executor ? *m_executor : rt::executor();
}

asio::awaitable<void> GatewayManager::connect(std::string host_id, ConnectTarget target, std::shared_ptr<EventSink> sink)
{
    connect_now(hosts::canonical_host_id(host_id), std::move(target), std::move(sink));
    co_return;
}

// The whole of a connect runs under the hosts lock and never suspends there, so two connects of
// one host are serialised and never start two actors.
void GatewayManager::connect_now(std::string host_id, ConnectTarget target, std::shared_ptr<EventSink> sink)
{
    std::scoped_lock lock(m_hosts_mutex);
    SubscriptionStore inherited;
    if (auto found = m_hosts.find(host_id); found != m_hosts.end()) {
        auto& handle = *found->second;
        if (!handle.task.ended()) {
            if (handle.target.same_as(target)) {
                // Not connected (dialling, in the handshake or waiting to retry): dial now.
                if (!handle.compat->value().rated())
                    handle.redial->notify_one();
            } else {
                LOG()->info("gateway target changed; redialing host_id={}", host_id);
                handle.target = target;
                handle.target_watch.send(std::move(target));
            }
            return;
        }
        // An ended actor is replaced; the new one keeps the subscriptions of the current page and
        // of no page.
        inherited = handle.task.take_result().value_or(SubscriptionStore {});
        m_hosts.erase(found);
        std::optional<std::string> page;
        {
            std::scoped_lock page_lock(m_page_mutex);
            page = m_current_page;
        }
        if (page)
            (void)gateway::release_other_pages(inherited, *page);
    }

    auto const strand_base = executor();
    auto [commands, inbox] = rt::bounded_queue<ActorCommand>(COMMAND_QUEUE_CAPACITY);
    auto compat = std::make_shared<CompatSender>(rt::watch(CompatInfo {}).first);
    auto [target_watch, targets] = rt::watch(target);
    auto redial = std::make_shared<rt::Notify>();
    auto activity = std::make_shared<Activity>();

    detail::ActorParts parts {
        .host = detail::HostState {
            .host_id = host_id,
            .sink = std::move(sink),
            .compat = compat,
            .subscriptions = std::move(inherited),
            .next_id = 1,
            .backoff = m_timing.backoff_initial,
            .activity = activity,
            .timing = m_timing,
            .bundled = m_bundled,
        },
        .targets = std::move(targets),
        .redial = redial,
        .commands = std::move(inbox),
    };
    // On the manager's own thread a strand would only add a queue to every step.
    auto bell = parts.host.bell;
    auto task = detail::ActorTask::spawn(strand_base, std::move(parts), m_own ? detail::Serial::one_thread : detail::Serial::strand);
    auto deadlines = std::make_shared<detail::Deadlines>(task.strand());
    m_hosts.insert_or_assign(std::move(host_id),
        std::make_unique<detail::HostHandle>(detail::HostHandle {
            std::move(commands), std::move(task), std::move(compat), std::move(target), std::move(target_watch),
            std::move(redial), std::move(activity), std::move(deadlines), bell, detail::HostHandle::Closer(bell) }));
}

asio::awaitable<std::optional<ConnectTarget>> GatewayManager::target(std::string_view host_id)
{
    auto const key = hosts::canonical_host_id(host_id);
    std::scoped_lock lock(m_hosts_mutex);
    auto found = m_hosts.find(key);
    if (found == m_hosts.end())
        co_return std::nullopt;
    co_return found->second->target;
}

asio::awaitable<void> GatewayManager::forget(std::string_view host_id)
{
    auto const key = hosts::canonical_host_id(host_id);
    std::unique_ptr<detail::HostHandle> handle;
    {
        std::scoped_lock lock(m_hosts_mutex);
        auto found = m_hosts.find(key);
        if (found == m_hosts.end())
            co_return;
        handle = std::move(found->second);
        m_hosts.erase(found);
        handle->task.abort();
    }
    LOG()->info("gateway forgotten host_id={}", key);
}

GatewayManager::HostTable GatewayManager::take_hosts()
{
    HostTable hosts;
    std::scoped_lock lock(m_hosts_mutex);
    hosts.swap(m_hosts);
    for (auto& [host_id, handle] : hosts)
        handle->task.abort();
    return hosts;
}

namespace {

// Owns the handles until each actor has ended; touches nothing of the manager.
asio::awaitable<void> wait_for_actors(std::map<std::string, std::unique_ptr<detail::HostHandle>, std::less<>> hosts)
{
    for (auto& [host_id, handle] : hosts)
        co_await handle->task.wait_ended();
}

}

asio::awaitable<void> GatewayManager::shutdown()
{
    co_await wait_for_actors(take_hosts());
}

bool GatewayManager::shutdown_and_wait(std::chrono::milliseconds limit)
{
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    auto waiting = [](HostTable hosts, std::shared_ptr<std::promise<void>> ended) -> asio::awaitable<void> {
        co_await wait_for_actors(std::move(hosts));
        ended->set_value();
    };
    asio::co_spawn(executor(), waiting(take_hosts(), ended), rt::log_failure("gateway"));
    bool const in_time = done.wait_for(limit) == std::future_status::ready;
    if (!in_time)
        LOG()->warn("gateway actors still running after {} ms at shutdown", limit.count());
    return in_time;
}

std::vector<GatewayManager::HostSummary> GatewayManager::hosts() const
{
    std::vector<HostSummary> out;
    std::scoped_lock lock(m_hosts_mutex);
    out.reserve(m_hosts.size());
    for (auto const& [host_id, handle] : m_hosts)
        out.push_back({ host_id, handle->target.get<P2pTarget>() != nullptr, handle->task.ended(),
            handle->compat->value().state });
    return out;
}

asio::awaitable<void> GatewayManager::redial_p2p()
{
    std::scoped_lock lock(m_hosts_mutex);
    for (auto& [host_id, handle] : m_hosts) {
        auto const& value = handle->target.value();
        if (!std::holds_alternative<P2pTarget>(value) && !std::holds_alternative<SshTarget>(value))
            continue;
        if (!handle->compat->value().rated())
            handle->redial->notify_one();
    }
    co_return;
}

asio::awaitable<RequestReply> GatewayManager::request(std::string host_id, std::string method, nlohmann::json params)
{
    co_return co_await request_from_page(std::move(host_id), std::move(method), std::move(params), std::nullopt);
}

namespace detail {

// One request on its way, between its queueing and its end.
struct Relay {
    std::string host_id;
    std::string method;
    std::optional<HostCopy> host;
    std::optional<ReplyWait> wait;
    Clock::time_point start;
};

}

asio::awaitable<RequestReply> GatewayManager::request_from_page(std::string host_id, std::string method,
    nlohmann::json params, std::optional<std::string> page)
{
    detail::Relay relay;
    relay.host_id = std::move(host_id);
    auto const here = co_await asio::this_coro::executor;
    if (auto failed = start_request(relay, std::move(method), std::move(params), std::move(page), here))
        co_return std::unexpected(std::move(*failed));
    if (!relay.wait->ended())
        co_await relay.wait->settled(asio::use_awaitable);
    auto answer = finish_request(relay);
    if (auto* reply = std::get_if<RequestReply>(&answer))
        co_return std::move(*reply);
    // The line was checked as strictly as this parse checks it, so the text always parses.
    auto parsed = ::json::parse_strict(std::get<ResultText>(answer).text);
    if (!parsed)
        co_return std::unexpected(GatewayError::transport("unreadable result: " + parsed.error()));
    co_return std::move(*parsed);
}

asio::awaitable<std::expected<std::string, GatewayError>> GatewayManager::request_text_from_page(std::string host_id,
    std::string method, nlohmann::json params, std::optional<std::string> page)
{
    detail::Relay relay;
    relay.host_id = std::move(host_id);
    auto const here = co_await asio::this_coro::executor;
    if (auto failed = start_request(relay, std::move(method), std::move(params), std::move(page), here))
        co_return std::unexpected(std::move(*failed));
    if (!relay.wait->ended())
        co_await relay.wait->settled(asio::use_awaitable);
    auto answer = finish_request(relay);
    if (auto* text = std::get_if<ResultText>(&answer))
        co_return std::move(text->text);
    auto& reply = std::get<RequestReply>(answer);
    if (!reply)
        co_return std::unexpected(std::move(reply).error());
    co_return detail::compact_json(*reply);
}

std::optional<GatewayError> GatewayManager::start_request(detail::Relay& relay, std::string method,
    nlohmann::json params, std::optional<std::string> page, asio::any_io_executor const& here)
{
    // Every form of a machine's id reaches the one entry under its canonical id.
    relay.host_id = hosts::canonical_host_id(relay.host_id);
    auto const& host_id = relay.host_id;
    // 1-2. The host's queue, rating and activity; the lock is held for nothing else.
    {
        std::scoped_lock lock(m_hosts_mutex);
        if (auto found = m_hosts.find(host_id); found != m_hosts.end())
            relay.host.emplace(detail::HostCopy { found->second->commands, found->second->compat->subscribe(), found->second->activity,
                found->second->deadlines, found->second->bell });
    }
    if (!relay.host)
        return GatewayError::not_connected(host_id);
    auto& host = *relay.host;

    // 3. A gateway blocked by version skew receives only the methods that pass, and detaches.
    if (!passes_block(method) && method != "session.detach") {
        if (auto refusal = blocked_refusal(host.compat.value()))
            return std::move(*refusal);
    }

    // 4-5. The answer's way back and the deadline, which runs from before the request is queued.
    auto const allowance = wait_allowance(params, m_timing.wait_cap);
    relay.start = Clock::now();
    auto [reply, wait] = detail::reply_channel(detail::Deadline(m_timing, host.activity, relay.start, allowance));
    relay.wait.emplace(std::move(wait));
    relay.method = method;

    // 6. Queue; a full queue is waited on where the actor runs, and the wait counts against the deadline.
    std::optional<ActorCommand> unqueued;
    {
        ActorCommand command = RequestCommand { std::move(method), std::move(page), relay.start, std::move(params), std::move(reply) };
        auto sent = host.commands.try_send(std::move(command));
        if (!sent && sent.error() != rt::QueueError::full)
            return GatewayError::not_connected(host_id);
        if (sent)
            host.bell->ring();
        else
            unqueued.emplace(std::move(command));
    }
    // The deadline joins the host's where the actor runs: at once when this task runs there too
    // (the page's requests on the gateway client's own thread), else handed over once.
    auto const& deadlines = host.deadlines;
    if (here == deadlines->strand()) {
        watch_request(deadlines, relay.wait->state(), host, std::move(unqueued));
    } else {
        asio::post(deadlines->strand(), [deadlines, state = relay.wait->state(), host = host, unqueued = std::move(unqueued)]() mutable {
            watch_request(deadlines, std::move(state), host, std::move(unqueued));
        });
    }
    return std::nullopt;
}

std::variant<RequestReply, ResultText> GatewayManager::finish_request(detail::Relay& relay)
{
    // 7. The answer, or the end that came instead.
    auto const& host_id = relay.host_id;
    auto [end, value] = relay.wait->take();
    if (end == detail::ReplyEnd::answered && value)
        return std::move(*value);
    if (end != detail::ReplyEnd::timed_out) {
        if (relay.host->commands.is_closed())
            return RequestReply(std::unexpected(GatewayError::not_connected(host_id)));
        return RequestReply(std::unexpected(GatewayError::transport("gateway actor dropped the response channel")));
    }

    // The time it really waited: a wait allowance and a reply still arriving both move the deadline.
    auto const waited = static_cast<std::uint64_t>(std::max<std::int64_t>(0,
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - relay.start).count()));
    LOG()->warn("gw_request timed out (see the actor's queue-wait / round-trip lines above for where it sat) host_id={} method={} ms={}",
        host_id, relay.method, waited);
    return RequestReply(std::unexpected(GatewayError::timeout(host_id, waited)));
}

asio::awaitable<void> GatewayManager::release_other_pages(std::string page)
{
    bool changed = false;
    {
        std::scoped_lock lock(m_page_mutex);
        changed = m_current_page && *m_current_page != page;
        m_current_page = page;
    }
    struct Sender {
        std::string host_id;
        rt::QueueSender<ActorCommand> commands;
        std::shared_ptr<detail::Bell> bell;
    };
    std::vector<Sender> senders;
    {
        std::scoped_lock lock(m_hosts_mutex);
        for (auto const& [host_id, handle] : m_hosts)
            senders.push_back(Sender { host_id, handle->commands, handle->bell });
    }
    for (auto& [host_id, sender, bell] : senders) {
        ActorCommand command = PageChangeCommand { page, changed };
        auto sent = sender.try_send(std::move(command));
        if (sent)
            bell->ring();
        if (sent || sent.error() != rt::QueueError::full)
            continue;
        // A host whose queue is full is not taking commands (it is offline, or busy writing): the
        // page must not wait for it. Its notice waits on its own, for a bounded time.
        asio::co_spawn(executor(),
            [sender = std::move(sender), bell = bell, host_id = host_id, command = PageChangeCommand { page, changed }]() mutable
            -> asio::awaitable<void> {
                auto sent = co_await rt::with_timeout(sender.send(std::move(command)), PAGE_CHANGE_LIMIT);
                if (!sent)
                    LOG()->warn("page change not delivered: the host's queue stayed full host_id={}", host_id);
                else if (*sent)
                    bell->ring();
            },
            rt::log_failure("gateway"));
    }
    co_return;
}

}
