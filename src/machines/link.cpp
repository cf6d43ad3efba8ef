/*
 * Links a gateway to the signed-in account and remembers how earlier runs ended. The core is
 * link_host: it reads the gateway's account status, has it start a link, approves the returned
 * code with the caller's bearer and polls until the status names the user. auto_link puts checks
 * against the shared session() state, keyed by user and host, in front of it; link_command runs it
 * on request and answers the page. Both record the outcome in that state, and link_error there
 * carries the last failure text. The spawn functions start automatic runs on the runtime's
 * executor.
 */
#include "machines/link.hpp"

#include "backend/backend.hpp"
#include "hosts/host_id.hpp"
#include "logging/log.hpp"
#include "machines/book.hpp"
#include "pairings/pairing_string.hpp"
#include "pairings/store.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "shell/shell.hpp"
#include "ssh_hosts/ssh_hosts.hpp"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace machines {

namespace {

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("machines");
    return log;
}

using Json = nlohmann::json;

// Accepts {"id": "u1"} and the one-element form ["u1"], both giving u1. The index serves only the
// error text: ["a", "b"] as the first entry fails with "users[0]: expected one value, found 2".
std::expected<std::string, std::string> read_user_id(Json const& value, std::size_t index)
{
    Json const* id = nullptr;
    if (value.is_object()) {
        auto it = value.find("id");
        if (it == value.end())
            return std::unexpected(fmt::format("users[{}]: missing field `id`", index));
        id = &*it;
    } else if (value.is_array()) {
        if (value.size() != 1)
            return std::unexpected(fmt::format("users[{}]: expected one value, found {}", index, value.size()));
        id = &value[0];
    } else {
        return std::unexpected(fmt::format("users[{}]: expected an object, found {}", index, value.type_name()));
    }
    if (!id->is_string())
        return std::unexpected(fmt::format("users[{}].id: expected a string, found {}", index, id->type_name()));
    return id->get<std::string>();
}

// Two layers of result: the outer one fails on a wrong type, the inner one is empty when the key
// is missing or null. Callers must test the outer one before taking the value.
std::expected<std::optional<std::string>, std::string> optional_text(Json const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<std::string> {};
    if (!it->is_string())
        return std::unexpected(fmt::format("{}: expected a string, found {}", key, it->type_name()));
    return std::optional<std::string> {it->get<std::string>()};
}

// Waits on a timer bound to the coroutine's own executor, so no thread is blocked between status
// checks.
asio::awaitable<void> pause(std::chrono::milliseconds how_long)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
    co_await timer.async_wait(asio::use_awaitable);
}

// The label the gateway is linked under: "hello"'s host name without ".local"; none for a blank
// or "unknown" one, or when "hello" fails.
asio::awaitable<std::optional<std::string>> label_of(gateway::GatewayManager& gateways, std::string host_id)
{
    std::string method = "hello";
    auto params = Json::object();
    auto reply = co_await gateways.request(std::move(host_id), std::move(method), std::move(params));
    if (!reply || !reply->is_object())
        co_return std::nullopt;
    auto it = reply->find("host");
    if (it == reply->end() || !it->is_string())
        co_return std::nullopt;
    // Trimming comes first so that trailing blanks can't hide the suffix: "box.local " becomes
    // "box". The 6 is the length of ".local"; a name that is nothing but ".local" ends up empty
    // and gives no label.
    std::string label(pairings::trim_whitespace(it->get<std::string>()));
    if (label.ends_with(".local"))
        label.resize(label.size() - 6);
    if (label.empty() || label == "unknown")
        co_return std::nullopt;
    co_return label;
}

// Takes the code from an object or from a one-element array holding a string. An array of another
// shape falls through to the last error, which names its type.
std::expected<std::string, std::string> read_link_started(Json const& value)
{
    if (value.is_object()) {
        auto it = value.find("user_code");
        if (it == value.end())
            return std::unexpected(std::string("missing field `user_code`"));
        if (!it->is_string())
            return std::unexpected(fmt::format("user_code: expected a string, found {}", it->type_name()));
        return it->get<std::string>();
    }
    if (value.is_array() && value.size() == 1 && value[0].is_string())
        return value[0].get<std::string>();
    return std::unexpected(fmt::format("expected an object with `user_code`, found {}", value.type_name()));
}

// Needs both the flag and the name: a status that names the user with linked false does not count
// as linked, so link_host keeps polling on it while a link is pending.
bool lists(GatewayAccount const& status, std::string const& user_id)
{
    return status.linked && std::ranges::find(status.users, user_id) != status.users.end();
}

// A gateway that names any other user, or says it is linked without naming this one, belongs to
// someone else as far as this app can tell.
bool owned_elsewhere(GatewayAccount const& status, std::string const& user_id)
{
    if (std::ranges::any_of(status.users, [&](std::string const& user) { return user != user_id; }))
        return true;
    // For user u1, linked true with no users gives true here, while linked false with no users
    // gives false, so a gateway that was never linked stays open to automatic runs.
    return status.linked && !lists(status, user_id);
}

// Puts the host in front of the message, because the session keeps one link_error for all hosts.
// The reply of link_command uses the bare message instead.
std::string link_error_text(std::string const& host_id, LinkError const& error)
{
    return fmt::format("{}: {}", describe_host(host_id), error.message());
}

}

std::string LinkError::message() const
{
    if (auto const* p = std::get_if<NotPossible>(&kind))
        return p->text;
    if (auto const* f = std::get_if<Failed>(&kind))
        return f->text;
    // With the other two alternatives ruled out, only Outdated is left, and it carries no text of
    // its own. A new alternative in kind needs its own branch above.
    return OUTDATED_TEXT;
}

// Stops at the first field that doesn't fit, so a caller gets a whole status or an error, never a
// half-read one.
std::expected<GatewayAccount, std::string> read_gateway_account(Json const& value)
{
    if (!value.is_object())
        return std::unexpected(fmt::format("expected an object, found {}", value.type_name()));
    GatewayAccount status;
    auto linked = value.find("linked");
    if (linked == value.end())
        return std::unexpected(std::string("missing field `linked`"));
    if (!linked->is_boolean())
        return std::unexpected(fmt::format("linked: expected a boolean, found {}", linked->type_name()));
    status.linked = linked->get<bool>();
    // A missing list leaves users empty, but a null one is an error, unlike site_origin and
    // last_error, where null reads as absent.
    if (auto users = value.find("users"); users != value.end()) {
        if (!users->is_array())
            return std::unexpected(fmt::format("users: expected an array, found {}", users->type_name()));
        for (std::size_t i = 0; i < users->size(); ++i) {
            auto id = read_user_id((*users)[i], i);
            if (!id)
                return std::unexpected(std::move(id).error());
            status.users.push_back(std::move(*id));
        }
    }
    auto site = optional_text(value, "site_origin");
    if (!site)
        return std::unexpected(std::move(site).error());
    status.site_origin = std::move(*site);
    auto last = optional_text(value, "last_error");
    if (!last)
        return std::unexpected(std::move(last).error());
    status.last_error = std::move(*last);
    // Kept as raw JSON since link_host only asks whether it is there. Any value other than null
    // counts as pending, whatever its shape.
    if (auto pending = value.find("pending"); pending != value.end() && !pending->is_null())
        status.pending = *pending;
    return status;
}

LinkError gateway_failure(gateway::GatewayError const& error)
{
    // -32601 is JSON-RPC's "method not found", the answer of a gateway that doesn't know the
    // account methods. Outdated matters to callers: it ends the polling and settles the host for
    // automatic runs, while Failed lets them try again later.
    if (auto const* rpc = std::get_if<gateway::GatewayError::Rpc>(&error.kind))
        return rpc->code == -32601 ? LinkError::outdated() : LinkError::failed(rpc->message);
    if (std::holds_alternative<gateway::GatewayError::Incompatible>(error.kind))
        return LinkError::outdated();
    return LinkError::failed(error.text());
}

asio::awaitable<std::expected<GatewayAccount, LinkError>> gateway_account(gateway::GatewayManager& gateways,
    std::string host_id)
{
    std::string method = "account.status";
    auto params = Json::object();
    auto reply = co_await gateways.request(std::move(host_id), std::move(method), std::move(params));
    if (!reply)
        co_return std::unexpected(gateway_failure(reply.error()));
    auto status = read_gateway_account(*reply);
    // An answer without the flag becomes "bad account.status answer: missing field `linked`". It
    // counts as Failed, not Outdated, so polling goes on after it.
    if (!status)
        co_return std::unexpected(LinkError::failed("bad account.status answer: " + status.error()));
    co_return std::move(*status);
}

// The two managers are held by reference across every suspension, so the caller must keep them
// alive until the run ends. The host id and bearer are copies, which keeps the whole run on one
// user even if the account changes meanwhile.
asio::awaitable<std::expected<Linked, LinkError>> link_host(account::AccountManager const& accounts,
    gateway::GatewayManager& gateways, std::string host_id, account::Bearer bearer, Asked asked, LinkTiming timing)
{
    // 1-3. Where the gateway stands.
    auto status = co_await gateway_account(gateways, host_id);
    if (!status)
        co_return std::unexpected(std::move(status).error());
    // Tested before ownership, so a gateway linked to both u1 and u2 counts as already linked for
    // u1 instead of as someone else's.
    if (lists(*status, bearer.user_id))
        co_return Linked::already;
    // A gateway that reports no origin passes. The test holds for user runs too, and comes before
    // link_start so that no code is requested in vain.
    if (status->site_origin && !same_origin(*status->site_origin, bearer.site_origin))
        co_return std::unexpected(LinkError::not_possible(fmt::format("This machine's gateway uses {}, and this app {}; "
                                                                      "they can't link",
            backend::host_of(*status->site_origin), backend::host_of(bearer.site_origin))));
    if (asked == Asked::automatically && owned_elsewhere(*status, bearer.user_id))
        co_return std::unexpected(LinkError::not_possible(OWNED_ELSEWHERE));

    // 4-5. The gateway asks the site for a code.
    auto label = co_await label_of(gateways, host_id);
    auto params = Json::object();
    if (label)
        params["label"] = *label;
    std::string method = "account.link_start";
    auto started = co_await gateways.request(host_id, std::move(method), std::move(params));
    if (!started)
        co_return std::unexpected(gateway_failure(started.error()));
    auto code = read_link_started(*started);
    if (!code)
        co_return std::unexpected(LinkError::failed("bad account.link_start answer: " + code.error()));

    // 6. This session approves it.
    auto approved = co_await approve(accounts, bearer, std::move(*code));
    if (!approved)
        co_return std::unexpected(LinkError::failed(std::move(approved).error()));

    // 7-10. Until the gateway confirms, gives up, or the time is up.
    auto const deadline = std::chrono::steady_clock::now() + timing.confirm;
    for (;;) {
        co_await pause(timing.poll);
        auto again = co_await gateway_account(gateways, host_id);
        if (!again) {
            // A failed check is only logged and polling goes on, since one lost request says
            // nothing about the link. Outdated is the exception, as waiting can't change it.
            if (again.error().is_outdated())
                co_return std::unexpected(LinkError::outdated());
            LOG()->debug("account link: status check failed host_id={} error={}", host_id, again.error().message());
        } else if (lists(*again, bearer.user_id)) {
            co_return Linked::now;
        } else if (!again->pending) {
            // The user isn't listed and nothing is pending any more, so further polling would be
            // pointless.
            co_return std::unexpected(LinkError::failed(again->last_error.value_or("the gateway ended the link")));
        }
        // Compared after the status check, so a confirmation in the last round still counts, and
        // even a zero confirm time gets one check.
        if (std::chrono::steady_clock::now() >= deadline)
            co_return std::unexpected(LinkError::failed(NOT_CONFIRMED));
    }
}

bool added_here(Services const& services, std::string_view host_id)
{
    if (host_id == hosts::LOCAL_HOST_ID)
        return true;
    if (pairings::PairingStore(services.pairings_path).get(host_id))
        return true;
    return ssh_hosts::SshHostStore::load(services.ssh_hosts_path).contains(hosts::canonical_host_id(host_id));
}

// Passes three gates (signed in, added here, session state), runs link_host, then records how it
// ended. Services is taken by value because the coroutine may outlive the caller that spawned it.
asio::awaitable<void> auto_link(Services services, std::string host_id, LinkTiming timing)
{
    auto bearer = services.account->bearer();
    if (!bearer || !services.gateways)
        co_return;
    // A gateway that reached this app some other way is linked only when the user asks.
    if (!added_here(services, host_id)) {
        LOG()->debug("account link: skipped, the host was not added on this computer host_id={}", host_id);
        co_return;
    }
    // The user is part of the key, so what was settled for one account doesn't hold back another
    // on the same host.
    AttemptKey const key {bearer->user_id, host_id};
    {
        auto locked = session();
        auto failed = locked->failed_at.find(key);
        auto const now = std::chrono::steady_clock::now();
        // With the default retry_after of 600000 ms, a run 5 minutes after a failure returns here,
        // and one at exactly 10 minutes goes ahead.
        if (failed != locked->failed_at.end() && (now < failed->second || now - failed->second < timing.retry_after))
            co_return;
        if (locked->settled.contains(key))
            co_return;
        // Inserting is both test and claim: a second run for the same key gets false and leaves.
        // It comes last so that the earlier returns leave no claim behind.
        if (!locked->in_flight.insert(key).second)
            co_return;
    }

    auto outcome = co_await link_host(*services.account, *services.gateways, host_id, *bearer, Asked::automatically,
        timing);

    bool refresh_after = true;
    {
        // State is taken again only now; the block above ended before the co_await, so other
        // hosts' runs could use it meanwhile.
        auto locked = session();
        locked->in_flight.erase(key);
        if (outcome) {
            locked->settled.insert(key);
            if (*outcome == Linked::already) {
                LOG()->info("account link: already linked host_id={}", host_id);
                refresh_after = false;
            } else {
                LOG()->info("account link: linked host_id={}", host_id);
                locked->link_error.reset();
            }
        } else if (outcome.error().is_outdated()) {
            LOG()->info("account link: skipped, the gateway predates account.* host_id={}", host_id);
            // Settled without a link_error: an old gateway is no failure to show, and automatic
            // runs stop asking it.
            locked->settled.insert(key);
            refresh_after = false;
        } else if (std::holds_alternative<LinkError::NotPossible>(outcome.error().kind)) {
            LOG()->warn("account link: not possible host_id={} error={}", host_id, outcome.error().message());
            locked->settled.insert(key);
            locked->link_error = link_error_text(host_id, outcome.error());
        } else {
            LOG()->warn("account link failed host_id={} error={}", host_id, outcome.error().message());
            // Not settled, only timed: overwriting the entry starts the wait afresh after each
            // failure.
            locked->failed_at[key] = std::chrono::steady_clock::now();
            locked->link_error = link_error_text(host_id, outcome.error());
        }
    }
    if (refresh_after)
        co_await refresh(services);
}

asio::awaitable<void> auto_link_all(Services services, LinkTiming timing)
{
    co_await refresh(services);
    if (!services.gateways)
        co_return;
    // The hosts still running that are reached by a pairing or locally; the account's own
    // machines (peer-to-peer without a token) are linked already.
    std::vector<std::string> hosts;
    for (auto const& host : services.gateways->hosts()) {
        if (host.ended)
            continue;
        auto target = co_await services.gateways->target(host.host_id);
        if (!target)
            continue;
        auto const* p2p = std::get_if<gateway::P2pTarget>(&target->value());
        if (p2p && !p2p->token)
            continue;
        hosts.push_back(host.host_id);
    }
    // Each host gets a strand of its own, so one slow gateway doesn't hold up the rest. This
    // coroutine ends once they are started, without waiting for them.
    auto executor = co_await asio::this_coro::executor;
    for (auto& host_id : hosts) {
        auto run = auto_link(services, std::move(host_id), timing);
        asio::co_spawn(asio::make_strand(executor), std::move(run), rt::log_failure("machines"));
    }
}

void spawn_auto_link(shell::AppHandle const& app, std::string host_id)
{
    auto account = app.registry().find<account::AccountManager>();
    // Saves starting a coroutine while signed out. auto_link asks for the bearer again, since it
    // may be gone by the time the run starts.
    if (!account || !account->bearer())
        return;
    auto run = auto_link(services_of(app), std::move(host_id));
    asio::co_spawn(asio::make_strand(rt::executor()), std::move(run), rt::log_failure("machines"));
}

void spawn_auto_link_all(shell::AppHandle const& app)
{
    // Only the manager is required, not a bearer: the refresh in auto_link_all runs while signed
    // out too, and each auto_link then ends at once.
    if (!app.registry().find<account::AccountManager>())
        return;
    auto run = auto_link_all(services_of(app));
    asio::co_spawn(asio::make_strand(rt::executor()), std::move(run), rt::log_failure("machines"));
}

// Reads neither settled nor failed_at, so a user can retry right after a failure or for a host
// automatic runs have given up on.
asio::awaitable<Reply> link_command(Services const& services, std::string host_id, LinkTiming timing)
{
    std::optional<std::string> message;
    auto bearer = services.account->bearer();
    if (!bearer) {
        message = SIGN_IN_FIRST;
    } else if (!services.gateways) {
        message = gateway::GatewayError::not_connected(host_id).text();
    } else {
        auto outcome = co_await link_host(*services.account, *services.gateways, host_id, *bearer, Asked::by_user,
            timing);
        AttemptKey const key {bearer->user_id, host_id};
        auto locked = session();
        if (outcome) {
            // Success also lifts the back-off and settles the host, so later automatic runs leave
            // it alone.
            locked->failed_at.erase(key);
            locked->settled.insert(key);
            locked->link_error.reset();
        } else {
            locked->link_error = link_error_text(host_id, outcome.error());
            message = outcome.error().message();
        }
    }
    // Runs on failure as well, and before the reply, so the list is up to date when the page gets
    // its error.
    auto refreshed = co_await refresh(services);
    if (message)
        co_return std::unexpected(std::move(*message));
    co_return Json(refreshed);
}

asio::awaitable<Reply> account_link_host(shell::AppHandle app, std::string host_id)
{
    // Kept in this coroutine's frame because link_command takes it by reference across its
    // suspensions.
    auto const services = services_of(app);
    co_return co_await link_command(services, std::move(host_id));
}

}
