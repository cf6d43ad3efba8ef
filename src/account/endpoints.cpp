// Relay endpoint registration with the site, the start-up chain and the follow-up of a sign-in.
#include "account/account.hpp"

#include "account/detail/async_lock.hpp"
#include "account/detail/log.hpp"
#include "backend/backend.hpp"
#include "gateway/manager.hpp"
#include "machines/book.hpp"
#include "machines/link.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "shell/shell.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <algorithm>

namespace account {

namespace {

// Only register_for_dial consults this; register_all and the local gateway's registration ask the
// site even right after a failure.
constexpr auto REGISTRATION_HOLD = std::chrono::seconds(60);

}

// Copies everything one registration request needs while the locks are held, so the request itself
// runs without them. Gives nothing when no one is signed in or when no endpoint is left to
// register.
std::optional<Ticket> AccountManager::ticket(std::vector<RelayEndpoint> const& endpoints) const
{
    std::scoped_lock lock(m_status_mutex);
    auto const* in = std::get_if<SignedIn>(&m_state);
    if (!in)
        return std::nullopt;
    // Taken while the status mutex is held; code that needs both must keep this order or risk a
    // deadlock. Reading m_generation under the same lock as m_registered ties the ticket to the
    // record it was filtered against.
    std::scoped_lock record(m_record_mutex);
    Ticket ticket {in->token, in->site_origin, {}, m_generation};
    for (auto const& endpoint : endpoints) {
        if (m_registered.contains(endpoint.id))
            continue;
        // Callers join several lists, so an id may come twice: for A, B, A with B already
        // registered, the ticket holds A once.
        if (std::ranges::any_of(ticket.endpoints, [&](RelayEndpoint const& kept) { return kept.id == endpoint.id; }))
            continue;
        ticket.endpoints.push_back(endpoint);
    }
    if (ticket.endpoints.empty())
        return std::nullopt;
    return ticket;
}

// Failures are logged and noted in m_failed_at, not returned, so callers carry on with their next
// step either way.
asio::awaitable<void> AccountManager::register_endpoints(std::vector<RelayEndpoint> endpoints)
{
    // Held shared until the request has been answered and recorded. `leave` takes the same lock
    // exclusively, so its removal of endpoints cannot overtake a registration in flight. The
    // ticket is made after the lock is granted, so a sign-out that was waited for is already
    // visible in it.
    co_await m_sign_out_lock->lock_shared();
    struct Release {
        detail::AsyncRwLock& lock;
        ~Release() { lock.unlock_shared(); }
    } release {*m_sign_out_lock};

    auto ticket = this->ticket(endpoints);
    if (!ticket)
        co_return;

    nlohmann::json list = nlohmann::json::array();
    for (auto const& endpoint : ticket->endpoints)
        list.push_back(endpoint);
    // The origin comes from the ticket, not from the present configuration, so the token goes to
    // the site its session belongs to.
    auto request = SiteClient::authorized(m_site.post(ticket->site_origin + "/api/relay/endpoints"), ticket->token)
                       .json_body({{"endpoints", list}})
                       .limit(m_options.short_limit);
    auto answer = co_await m_site.send(std::move(request));
    std::optional<std::string> failure;
    if (!answer)
        failure = cannot_reach(ticket->site_origin, answer.error());
    else if (!answer->ok())
        failure = fmt::format("{} answered {}", backend::host_of(ticket->site_origin), status_line(answer->status));

    bool current = false;
    {
        std::scoped_lock record(m_record_mutex);
        // The session may have changed while the request was out. With another generation neither
        // the ids nor the failure is recorded, as both would be charged to a session that did not
        // ask.
        current = m_generation == ticket->generation;
        if (current) {
            if (failure) {
                m_failed_at = now();
            } else {
                for (auto const& endpoint : ticket->endpoints)
                    m_registered.insert(endpoint.id);
                // A success also ends the hold on dials that an earlier failure began.
                m_failed_at.reset();
            }
        }
    }
    auto const count = ticket->endpoints.size();
    if (failure)
        LOG()->warn("account: could not register relay endpoints message={} count={} current={}", *failure, count, current);
    else if (current)
        LOG()->info("account: relay endpoints registered count={}", count);
    else
        LOG()->info("account: relay endpoints registered for a session since ended; not recorded count={}", count);
}

// Registers the dialled gateway together with this client's own endpoints. Ids already recorded
// are dropped by `ticket`, so a repeated dial normally sends nothing. After a failure at second 0,
// a dial at second 20 returns at once and one at second 60 asks again.
asio::awaitable<void> AccountManager::register_for_dial(RelayEndpoint gateway)
{
    {
        std::scoped_lock record(m_record_mutex);
        // A failure less than a minute ago (or one the clock puts in the future) holds dials back
        // from asking the site again.
        if (m_failed_at && now() - *m_failed_at < REGISTRATION_HOLD)
            co_return;
    }
    auto h = hooks();
    auto endpoints = h.client_endpoints ? h.client_endpoints() : std::vector<RelayEndpoint>();
    endpoints.push_back(std::move(gateway));
    co_await register_endpoints(std::move(endpoints));
}

// Gathers the client's endpoints, the gateways of the booked hosts and the local gateway into one
// request. A hook that is not set, or an id that does not parse, leaves out its own part and the
// rest still goes.
asio::awaitable<void> AccountManager::register_all()
{
    auto h = hooks();
    auto endpoints = h.client_endpoints ? h.client_endpoints() : std::vector<RelayEndpoint>();
    if (h.book_host_ids) {
        for (auto const& host : h.book_host_ids())
            if (auto endpoint = RelayEndpoint::gateway_of_host(host))
                endpoints.push_back(std::move(*endpoint));
    }
    if (h.local_endpoint_id) {
        if (auto id = co_await h.local_endpoint_id())
            if (auto key = p2p::PublicKey::parse(*id))
                endpoints.push_back(RelayEndpoint::gateway(*key));
    }
    co_await register_endpoints(std::move(endpoints));
}

// Returns at once. The task holds a bare `this`, so the manager must outlive it.
void AccountManager::spawn_register_local_gateway()
{
    spawn([this]() -> asio::awaitable<void> {
        auto h = hooks();
        if (!h.local_endpoint_id)
            co_return;
        auto id = co_await h.local_endpoint_id();
        if (!id)
            co_return;
        auto key = p2p::PublicKey::parse(*id);
        if (!key)
            co_return;
        std::vector<RelayEndpoint> endpoints;
        endpoints.push_back(RelayEndpoint::gateway(*key));
        co_await register_endpoints(std::move(endpoints));
    });
}

// Auto-linking is started before the call returns, while redialling waits in the task until
// registration has finished, whether or not the site accepted it.
void AccountManager::spawn_register_all()
{
    auto h = hooks();
    if (h.spawn_auto_link_all)
        h.spawn_auto_link_all();
    spawn([this]() -> asio::awaitable<void> {
        co_await register_all();
        auto h = hooks();
        if (h.redial_p2p)
            co_await h.redial_p2p();
    });
}

// The session check comes first because it can end the session or replace its token. An
// unreachable site leaves the state signed in, so the chain then still goes on to register and
// redial.
asio::awaitable<void> AccountManager::startup_chain()
{
    auto status = co_await refresh();
    if (status.value("state", "") != "signed_in")
        co_return;
    auto h = hooks();
    if (h.spawn_auto_link_all)
        h.spawn_auto_link_all();
    co_await register_all();
    if (h.redial_p2p)
        co_await h.redial_p2p();
}

// The lambdas look up the gateway manager when they are called, not here, so it may be registered
// after the hooks are attached.
Hooks hooks_of(shell::AppHandle const& app)
{
    Hooks hooks;
    hooks.emit = [app](std::string_view event, nlohmann::json const& payload) -> std::expected<void, std::string> {
        app.emit(event, payload);
        return {};
    };
    hooks.spawn_auto_link_all = [app] { machines::spawn_auto_link_all(app); };
    hooks.redial_p2p = [app]() -> asio::awaitable<void> {
        if (auto gateways = app.registry().find<gateway::GatewayManager>())
            co_await gateways->redial_p2p();
    };
    // Asks the local host for its status through the gateway manager. No manager, a failed
    // request, or an id that is not a readable public key all come out as no endpoint.
    hooks.local_endpoint_id = [app]() -> asio::awaitable<std::optional<std::string>> {
        auto gateways = app.registry().find<gateway::GatewayManager>();
        if (!gateways)
            co_return std::nullopt;
        std::string host = "local", method = "system.status";
        auto params = nlohmann::json::object();
        auto reply = co_await gateways->request(std::move(host), std::move(method), std::move(params));
        if (!reply || !reply->is_object())
            co_return std::nullopt;
        auto it = reply->find("p2p_endpoint_id");
        if (it == reply->end() || !it->is_string() || !p2p::PublicKey::parse(it->get<std::string>()))
            co_return std::nullopt;
        co_return it->get<std::string>();
    };
    hooks.book_host_ids = [] { return machines::MachineBook().host_ids(); };
    hooks.client_endpoints = [] { return client_endpoints(); };
    return hooks;
}

// The hooks are attached before the chain is spawned, since the chain reads them. The lambda holds
// its own copy of the manager handle, which co_spawn keeps until the chain ends.
void on_startup(shell::AppHandle const& app)
{
    auto manager = app.registry().get<AccountManager>();
    manager->attach(hooks_of(app));
    asio::co_spawn(asio::make_strand(rt::executor()),
        [manager]() -> asio::awaitable<void> { co_await manager->startup_chain(); }, rt::log_failure("account"));
}

void spawn_register_all(shell::AppHandle const& app) { app.registry().get<AccountManager>()->spawn_register_all(); }

// Uses `find` and does nothing when no account manager is registered.
void spawn_register_local_gateway(shell::AppHandle const& app)
{
    if (auto manager = app.registry().find<AccountManager>())
        manager->spawn_register_local_gateway();
}

}
