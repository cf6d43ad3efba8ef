/*
 * Lists, approves and removes the account's machines at the site, and turns each outcome into a
 * view or a sentence for the page. The approve and remove commands read the session, make their
 * change and then end in the same refresh as the plain listing. That refresh takes its turn behind
 * the others, asks the local gateway for its endpoint id, fetches the list and falls back to the
 * cached record when the fetch fails. The cache file is written under the cache lock, and only
 * while the session that asked is still the current one.
 */
#include "machines/account_machines.hpp"

#include "backend/backend.hpp"
#include "hosts/data_dir.hpp"
#include "json/strict.hpp"
#include "logging/log.hpp"
#include "pairings/pairing_string.hpp"
#include "rt/notify.hpp"
#include "rt/spawn.hpp"
#include "rt/timeout.hpp"
#include "shell/shell.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <p2p/keys.hpp>

#include <cctype>

namespace machines {

namespace {

std::shared_ptr<spdlog::logger> const& LOG()
{
    // Made on the first call; the language guarantees that concurrent first calls initialise it
    // once.
    static auto const log = logging::target("machines");
    return log;
}

// The site's replies nest a few levels; a deeper one is refused before it is built.
constexpr std::size_t REPLY_DEPTH = 32;

// A reader's message without the excerpt of the text it had read ("...; last read: '...'"): the
// message reaches the log and the page, and a reply's text is the site's, not ours to repeat.
std::string position_only(std::string message)
{
    // For example "unexpected end; last read: 'abc'" becomes "unexpected end"; a message without
    // the marker passes unchanged.
    if (auto at = message.find("; last read:"); at != std::string::npos)
        message.erase(at);
    return message;
}

// Refreshes run one at a time, in the order they asked: a one-permit signal whose waits are woken
// first come, first served.
rt::Notify& refreshing()
{
    // Never deleted, so a turn that ends while the process is shutting down still finds the
    // signal.
    static auto* const lock = [] {
        auto* notify = new rt::Notify();
        // Puts the single permit in place; without it the first refresh would wait for ever.
        notify->notify_one();
        return notify;
    }();
    return *lock;
}

// Gives the permit back on every way out of the scope, early returns and exceptions included.
// Create it only after the wait has returned, or a second permit appears and two refreshes
// overlap. Copying is deleted because each copy would give the permit back again.
class RefreshTurn {
public:
    RefreshTurn() = default;
    RefreshTurn(RefreshTurn const&) = delete;
    RefreshTurn& operator=(RefreshTurn const&) = delete;
    ~RefreshTurn() { refreshing().notify_one(); }
};

// Wall-clock milliseconds since the Unix epoch, with a clock set before 1970 read as 0.
std::int64_t system_ms()
{
    auto const now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    return now < 0 ? 0 : now;
}

// The endpoint id as this computer's gateway writes it: 64 lower-case hex digits or base32,
// exactly as sent.
std::optional<std::string> endpoint_text(nlohmann::json const& value)
{
    if (!value.is_string())
        return std::nullopt;
    auto const text = value.get<std::string>();
    // Only a text of 64 characters is held to lower case here; one of another length goes straight
    // to the parser, which decides. The cast matters because `isupper` is undefined for negative
    // values.
    if (text.size() == 64 && std::ranges::any_of(text, [](char c) { return std::isupper(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    auto key = p2p::PublicKey::parse(text);
    if (!key)
        return std::nullopt;
    return key->to_string();
}

// Tries the account's hook first, then the local gateway. A hook that is unset, yields nothing or
// yields an id that doesn't parse falls through to the gateway request; with no gateway manager,
// or a reply that is no object or lacks "endpoint_id", the result is empty. The services are held
// by reference and must outlive the wait.
asio::awaitable<std::optional<std::string>> ask_local_endpoint(Services const& services)
{
    if (auto hooks = services.account->hooks(); hooks.local_endpoint_id) {
        if (auto id = co_await hooks.local_endpoint_id()) {
            if (auto key = p2p::PublicKey::parse(*id))
                co_return key->to_string();
        }
    }
    if (!services.gateways)
        co_return std::nullopt;
    std::string host = "local", method = "account.status";
    auto params = nlohmann::json::object();
    auto reply = co_await services.gateways->request(std::move(host), std::move(method), std::move(params));
    if (!reply || !reply->is_object())
        co_return std::nullopt;
    auto it = reply->find("endpoint_id");
    if (it == reply->end())
        co_return std::nullopt;
    co_return endpoint_text(*it);
}

// The list from the site, or the sentence for the page and whether the site answered 401.
struct FetchFailure {
    std::string text;
    bool unauthorized = false;
};

// Every failure comes back as a sentence, and only a 401 sets the flag. A body that can't be read
// or has the wrong shape is reported as a transfer error, worded like a site that could not be
// reached. Both arguments are references used after the send, so the caller keeps them alive until
// the coroutine ends.
asio::awaitable<std::expected<std::vector<AccountMachine>, FetchFailure>> fetch(account::AccountManager const& accounts,
    account::Bearer const& bearer)
{
    auto const& site = accounts.site();
    auto request = account::SiteClient::authorized(site.get(bearer.site_origin + "/api/machines"), bearer.token);
    auto answer = co_await site.send(std::move(request));
    if (!answer)
        co_return std::unexpected(FetchFailure {account::cannot_reach(bearer.site_origin, answer.error())});
    if (!answer->ok())
        co_return std::unexpected(FetchFailure {refused(*answer, bearer.site_origin), answer->status == 401});
    // Read strictly: a field given twice would let either value stand.
    auto body = ::json::parse_strict(answer->body, REPLY_DEPTH);
    if (!body) {
        http::Error const error {http::ErrorKind::transfer, position_only(body.error())};
        co_return std::unexpected(FetchFailure {account::cannot_reach(bearer.site_origin, error)});
    }
    auto wire = read_wire_machines(*body);
    if (!wire) {
        http::Error const error {http::ErrorKind::transfer, wire.error()};
        co_return std::unexpected(FetchFailure {account::cannot_reach(bearer.site_origin, error)});
    }
    co_return from_wire(*wire);
}

}

// "abcd efgh" becomes "ABCD-EFGH", and "ab-12" becomes "AB12". A text of any length other than
// eight is returned without a dash, and an empty one stays empty; nothing is refused here.
std::string normalize_code(std::string_view typed)
{
    std::string kept;
    for (char c : typed) {
        auto const u = static_cast<unsigned char>(c);
        // The 0x80 test keeps the bytes of non-ASCII letters out whatever the locale says, and the
        // unsigned value keeps both character calls defined.
        if (u < 0x80 && std::isalnum(u))
            kept.push_back(static_cast<char>(std::toupper(u)));
    }
    if (kept.size() == 8)
        return kept.substr(0, 4) + "-" + kept.substr(4);
    return kept;
}

// A 401 gets a fixed sentence whatever its body says. Otherwise the text under "error" speaks,
// then the one under "message", and a body with neither falls back to the host and the status
// line.
std::string refused(http::Response const& response, std::string_view site_origin)
{
    auto const host = backend::host_of(site_origin);
    if (response.status == 401)
        return host + " did not accept this device's session; sign in again";
    std::optional<std::string> candidate;
    if (auto body = ::json::parse_strict(response.body, REPLY_DEPTH); body && body->is_object()) {
        // Two layers of optional: the outer one is empty when the key is absent or null, the inner
        // one when its value is not a string.
        auto text_of = [&](char const* key) -> std::optional<std::optional<std::string>> {
            auto it = body->find(key);
            if (it == body->end() || it->is_null())
                return std::nullopt; // absent: the next key may speak
            if (!it->is_string())
                return std::optional<std::string> {}; // another type: a body without text
            return std::optional<std::string> {it->get<std::string>()};
        };
        // A key of another type makes the whole body one without text.
        auto error = text_of("error");
        auto message = text_of("message");
        // With {"error": 5, "message": "no"} the message is ignored too, and the status line is
        // used.
        bool const bad = (error && !*error) || (message && !*message);
        if (!bad)
            candidate = error ? **error : message ? **message : std::optional<std::string> {};
    }
    // A blank "error" also ends at the status line, without a look at "message". A text that
    // passes is returned untrimmed.
    if (candidate && !pairings::trim_whitespace(*candidate).empty())
        return *candidate;
    return fmt::format("{} answered {}", host, account::status_line(response.status));
}

// The bearer and the code are taken by value, so the coroutine owns them across the send;
// `accounts` is a reference and must outlive it.
asio::awaitable<std::expected<void, std::string>> approve(account::AccountManager const& accounts,
    account::Bearer bearer, std::string code)
{
    auto const& site = accounts.site();
    nlohmann::json const body {{"user_code", normalize_code(code)}};
    auto request = account::SiteClient::authorized(site.post(bearer.site_origin + "/api/machines/approve"), bearer.token);
    request.json_body(body);
    auto answer = co_await site.send(std::move(request));
    if (!answer)
        co_return std::unexpected(account::cannot_reach(bearer.site_origin, answer.error()));
    if (answer->ok())
        co_return std::expected<void, std::string> {};
    // Checked before the general refusal, because here a 404 speaks of the code and not of the
    // address.
    if (answer->status == 404)
        co_return std::unexpected(std::string(UNKNOWN_CODE));
    co_return std::unexpected(refused(*answer, bearer.site_origin));
}

asio::awaitable<std::expected<void, std::string>> remove(account::AccountManager const& accounts,
    account::Bearer bearer, std::string id)
{
    // A view into `id`, which lives in the coroutine's frame; the request body gets its own copy.
    // Only one prefix goes: "p2p:p2p:x" is sent as "p2p:x".
    std::string_view trimmed = pairings::trim_whitespace(id);
    if (trimmed.starts_with("p2p:"))
        trimmed.remove_prefix(4);
    auto const& site = accounts.site();
    nlohmann::json const body {{"id", std::string(trimmed)}};
    auto request = account::SiteClient::authorized(site.del(bearer.site_origin + "/api/machines"), bearer.token);
    request.json_body(body);
    auto answer = co_await site.send(std::move(request));
    if (!answer)
        co_return std::unexpected(account::cannot_reach(bearer.site_origin, answer.error()));
    if (!answer->ok())
        co_return std::unexpected(refused(*answer, bearer.site_origin));
    co_return std::expected<void, std::string> {};
}

std::optional<CacheFile> load_for(MachineCache const& cache, account::Bearer const& bearer)
{
    auto file = cache.load();
    // The user is compared as well as the site, since two accounts can use the same site on one
    // computer.
    if (!file || !same_origin(file->site_origin, bearer.site_origin) || file->user_id != bearer.user_id)
        return std::nullopt;
    return file;
}

Services services_of(shell::AppHandle const& app)
{
    Services services;
    services.account = app.registry().get<account::AccountManager>();
    // May be null: the endpoint question then gives no answer and the refresh goes on.
    services.gateways = app.registry().find<gateway::GatewayManager>();
    // Holds its own copy of the handle, so the event can still be sent after the caller's
    // reference is gone.
    services.emit = [app](AccountMachines const& view) { machines::emit(app, view); };
    services.cache_path = hosts::client_data_dir() / "account_machines.json";
    services.pairings_path = hosts::client_data_dir() / "pairings.json";
    services.ssh_hosts_path = hosts::client_data_dir() / "ssh_hosts.json";
    return services;
}

asio::awaitable<Refreshed> refresh_quietly(Services const& services)
{
    // The wait comes before the guard: a wait abandoned halfway must not give back a permit it
    // never took.
    co_await refreshing().wait();
    RefreshTurn const turn;

    // Read once the turn has come, so a refresh that queued behind others uses the session of that
    // moment.
    auto const bearer = services.account->bearer();
    if (!bearer)
        co_return Refreshed {view({}, std::nullopt, std::nullopt), false};

    // This computer's gateway, so that the page can tell which machine is this one.
    auto asked = ask_local_endpoint(services);
    auto learned = co_await rt::with_timeout(std::move(asked), services.endpoint_limit);
    // Both the time limit's result and the answer inside it must hold a value; otherwise the id
    // learned earlier stays in place.
    if (learned && *learned)
        session()->local_endpoint_id = std::move(**learned);

    MachineCache const cache(services.cache_path);
    auto fetched = co_await fetch(*services.account, *bearer);
    if (!fetched) {
        LOG()->warn("account machines: could not refresh the list err={}", fetched.error().text);
        auto const unauthorized = fetched.error().unauthorized;
        // The old list is shown with the time it was fetched and the new error, so the page can
        // tell that it is stale. Without a record of this session the view is empty but still
        // carries the error.
        if (auto record = load_for(cache, *bearer))
            co_return Refreshed {view(std::move(record->machines), record->fetched_at_ms, fetched.error().text),
                unauthorized};
        co_return Refreshed {view({}, std::nullopt, fetched.error().text), unauthorized};
    }

    auto const now = services.wall_ms ? services.wall_ms() : system_ms();
    {
        // Written only for the session that asked: one that ended or changed meanwhile leaves
        // nothing behind (a sign-out removes the file under the same lock).
        std::lock_guard const lock(cache_lock());
        // The session is read again under the lock, as it may have changed during the fetch.
        // Nothing in this block suspends, so the mutex is not held across a wait.
        auto const still = services.account->bearer();
        if (still && still->token == bearer->token) {
            // The list is copied here because the returned view takes the original below.
            CacheFile const record {bearer->site_origin, bearer->user_id, now, *fetched};
            // A failed write is only logged; the fresh list still reaches the page.
            if (auto saved = cache.save_locked(record); !saved)
                LOG()->error("account machines: could not write the cache err={}", saved.error());
        }
    }
    co_return Refreshed {view(std::move(*fetched), now, std::nullopt), false};
}

asio::awaitable<AccountMachines> refresh(Services const& services)
{
    auto refreshed = co_await refresh_quietly(services);
    if (refreshed.unauthorized) {
        auto account = services.account;
        auto executor = co_await asio::this_coro::executor;
        // Captures the shared pointer, not the services, because the spawned work can outlast this
        // call. It runs on its own and the view doesn't wait for it.
        auto recheck = [account]() -> asio::awaitable<void> { co_await account->refresh(); };
        asio::co_spawn(asio::make_strand(executor), std::move(recheck), rt::log_failure("machines"));
    }
    // The event goes out before the view is moved into the result.
    if (services.emit)
        services.emit(refreshed.view);
    co_return std::move(refreshed.view);
}

// Awaits instead of handing on the inner awaitable, since `services` is a local that the inner
// coroutine refers to.
asio::awaitable<AccountMachines> refresh(shell::AppHandle const& app)
{
    auto const services = services_of(app);
    co_return co_await refresh(services);
}

// Refreshes only after an accepted approval. A refresh that then fails doesn't undo the success:
// its problem travels inside the view.
asio::awaitable<Reply> approve_command(Services const& services, std::string code)
{
    auto bearer = services.account->bearer();
    if (!bearer)
        co_return std::unexpected(std::string(SIGN_IN_FIRST));
    auto done = co_await approve(*services.account, std::move(*bearer), std::move(code));
    if (!done)
        co_return std::unexpected(std::move(done).error());
    auto refreshed = co_await refresh(services);
    co_return nlohmann::json(refreshed);
}

// Same order as the approval: a refused removal returns its sentence and leaves the page's list
// untouched.
asio::awaitable<Reply> remove_command(Services const& services, std::string id)
{
    auto bearer = services.account->bearer();
    if (!bearer)
        co_return std::unexpected(std::string(SIGN_IN_FIRST));
    auto done = co_await remove(*services.account, std::move(*bearer), std::move(id));
    if (!done)
        co_return std::unexpected(std::move(done).error());
    auto refreshed = co_await refresh(services);
    co_return nlohmann::json(refreshed);
}

asio::awaitable<Reply> account_machines(shell::AppHandle app)
{
    auto const services = services_of(app);
    auto refreshed = co_await refresh(services);
    co_return nlohmann::json(refreshed);
}

asio::awaitable<Reply> account_machine_approve(shell::AppHandle app, std::string code)
{
    auto const services = services_of(app);
    co_return co_await approve_command(services, std::move(code));
}

asio::awaitable<Reply> account_machine_remove(shell::AppHandle app, std::string id)
{
    auto const services = services_of(app);
    co_return co_await remove_command(services, std::move(id));
}

}
