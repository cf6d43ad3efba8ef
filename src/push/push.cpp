/*
 * Requests push grants from the site, adds or removes a device at the user's account, and runs the
 * plugin's operations for the page. The `push_` commands look up the account manager or KestPush
 * in the registry and pass them to functions that know nothing of the application handle. Plugin
 * operations and the grant request block, so they go through `rt::spawn_blocking`; account
 * requests await the site client. Failures end as a PushError, and `unsupported` can be true only
 * when it comes through `from_plugin`.
 */
#include "push/push.hpp"

#include "account/site.hpp"
#include "backend/backend.hpp"
#include "json/strict.hpp"
#include "machines/account_machines.hpp"
#include "rt/runtime.hpp"
#include "shell/registry.hpp"
#include "shell/shell.hpp"

#include <exception>

namespace push {

namespace {

// A grant answer is a few hundred bytes; this bounds a misbehaving site.
constexpr std::size_t MAX_GRANT_BYTES = 64 * 1024;

// The result may be null. `push_grant` passes that on as "no session", while the account commands
// answer with SIGN_IN.
std::shared_ptr<account::AccountManager> account_of(shell::AppHandle const& app)
{
    return app.registry().find<account::AccountManager>();
}

// One member of the grant answer: absent or null leaves `out` empty; another type fails.
std::optional<std::string> take_string(nlohmann::json const& value, char const* name, std::optional<std::string>& out)
{
    // The returned optional is the error text, so nullopt means success, whether or not `out` was
    // filled.
    if (value.is_null())
        return std::nullopt;
    if (!value.is_string())
        return std::string("invalid type for `") + name + "`: expected a string";
    out = value.get<std::string>();
    return std::nullopt;
}

// Same contract as `take_string`. A negative or fractional number is not stored as unsigned by the
// JSON library, so 17 is accepted while -1 and 1.5 are refused and never converted.
std::optional<std::string> take_unsigned(nlohmann::json const& value, char const* name, std::optional<std::uint64_t>& out)
{
    if (value.is_null())
        return std::nullopt;
    if (!value.is_number_unsigned())
        return std::string("invalid type for `") + name + "`: expected an unsigned integer";
    out = value.get<std::uint64_t>();
    return std::nullopt;
}

// Runs one KestPush operation away from the coroutine's thread and folds three kinds of failure
// into PushError: no plugin, an exception, and an error the operation returned. `operation` is a
// pointer to a virtual member, so the override of a derived class is the one called.
template<typename T>
asio::awaitable<std::expected<T, PushError>> on_blocking_pool(std::shared_ptr<KestPush> state,
    std::expected<T, PushPluginError> (KestPush::*operation)())
{
    if (!state)
        co_return std::unexpected(PushError {"the plugin call failed: the kest-push plugin is not registered", false});
    // Starts as a failure and is replaced when the job returns. Should an exception arrive with an
    // empty text, the check of `failure` lets it through, and this value still makes the call an
    // error.
    std::expected<T, PushPluginError> outcome = std::unexpected(PushPluginError {});
    std::string failure;
    try {
        // The job holds its own copy of the shared pointer, so the KestPush object lives until the
        // operation has returned.
        auto job = [state, operation] { return ((*state).*operation)(); };
        outcome = co_await rt::spawn_blocking(std::move(job));
    } catch (std::exception const& e) {
        failure = e.what();
    } catch (...) {
        failure = "an unknown failure";
    }
    if (!failure.empty())
        co_return std::unexpected(PushError {"the plugin call failed: " + failure, false});
    // Just this path keeps the plugin's own kind of error, so an operation that does not exist
    // here reaches the page as `unsupported`, while a crash does not.
    if (!outcome)
        co_return std::unexpected(from_plugin(outcome.error()));
    co_return std::move(*outcome);
}

// Shared by registering and unregistering. `account` is held by reference across the await, so the
// caller must keep the manager alive until the coroutine ends; the page's commands do so with a
// shared pointer in their own frame.
asio::awaitable<std::expected<void, PushError>> devices_request(account::AccountManager const& account,
    std::string method, nlohmann::json body)
{
    // 1. Nothing is sent without a session.
    auto const bearer = account.bearer();
    if (!bearer)
        co_return std::unexpected(PushError {SIGN_IN, false});
    // 2.
    auto const& site = account.site();
    auto const url = bearer->site_origin + "/api/push/devices";
    // Exactly `DELETE` selects a delete, and any other text sends a POST. Address and token come
    // from the same `bearer` value, so the token goes only to the origin its session names.
    auto request = account::SiteClient::authorized(method == "DELETE" ? site.del(url) : site.post(url), bearer->token);
    request.json_body(body);
    auto answer = co_await site.send(std::move(request));
    // 3-5.
    if (!answer)
        co_return std::unexpected(PushError {account::cannot_reach(bearer->site_origin, answer.error()), false});
    // The site did answer here, but with a refusal, so the message is made from the answer. The
    // check before it covers the case of no answer at all.
    if (!answer->ok())
        co_return std::unexpected(PushError {machines::refused(*answer, bearer->site_origin), false});
    co_return std::expected<void, PushError> {};
}

}

void to_json(nlohmann::json& out, PushError const& error)
{
    out = nlohmann::json {{"message", error.message}, {"unsupported", error.unsupported}};
}

void to_json(nlohmann::json& out, PushRegistration const& r)
{
    out = nlohmann::json {{"platform", r.platform}, {"device_token", r.device_token}, {"sandbox", r.sandbox},
        {"device_pubkey", r.device_pubkey}, {"device_id", r.device_id}, {"label", r.label}};
}

void to_json(nlohmann::json& out, PushTap const& tap)
{
    out = nlohmann::json {{"host_id", tap.host_id}, {"session_id", tap.session_id}, {"kind", tap.kind}};
}

void to_json(nlohmann::json& out, Grant const& grant)
{
    out = nlohmann::json {{"grant", grant.grant}, {"expires_at", grant.expires_at}};
}

PushError from_plugin(PushPluginError const& error)
{
    return {error.text, error.kind == PushPluginError::Kind::unsupported};
}

std::expected<GrantReply, std::string> read_grant_reply(std::string_view body)
{
    // Checked before parsing, so an oversized text costs no parsing work. A body of exactly 65536
    // bytes is still accepted.
    if (body.size() > MAX_GRANT_BYTES)
        return std::unexpected("the answer is larger than " + std::to_string(MAX_GRANT_BYTES) + " bytes");
    auto value = json::parse_strict(body, 16);
    if (!value)
        return std::unexpected(std::move(value).error());
    GrantReply reply;
    // A JSON null that stands in for members that were not given, so absent and null take the same
    // path through the `take_` helpers. It is static because `members` points to it.
    static nlohmann::json const ABSENT;
    // The order is grant, expires_at, error, for both accepted shapes. The pointers lead into
    // `value`, which must not be changed or moved while they are in use.
    nlohmann::json const* members[3] = {&ABSENT, &ABSENT, &ABSENT};
    if (value->is_object()) {
        char const* const names[3] = {"grant", "expires_at", "error"};
        for (int i = 0; i < 3; ++i)
            if (auto it = value->find(names[i]); it != value->end())
                members[i] = &*it;
    } else if (value->is_array()) {
        // Array members have no names, so only the position tells them apart, and any other length
        // is refused. `["g", 17, null]` gives a grant, an expiry and no error.
        if (value->size() != 3)
            return std::unexpected("invalid length " + std::to_string(value->size()) + ", expected an array of 3 values");
        for (int i = 0; i < 3; ++i)
            members[i] = &(*value)[static_cast<std::size_t>(i)];
    } else {
        return std::unexpected(std::string("invalid type: expected an object {grant, expires_at, error}"));
    }
    // The first member of a wrong type ends the reading with its message, and nothing of the
    // partly filled reply gets out.
    if (auto bad = take_string(*members[0], "grant", reply.grant))
        return std::unexpected(std::move(*bad));
    if (auto bad = take_unsigned(*members[1], "expires_at", reply.expires_at))
        return std::unexpected(std::move(*bad));
    if (auto bad = take_string(*members[2], "error", reply.error))
        return std::unexpected(std::move(*bad));
    return reply;
}

// The answer decides in a fixed order: a grant with its expiry in a successful answer wins, then
// the site's own error text, then just the status. `account` is a plain pointer, read before the
// first await.
asio::awaitable<std::expected<Grant, PushError>> grant(account::AccountManager const* account,
    std::string site_origin, std::string platform, std::string device_token, bool sandbox,
    std::chrono::milliseconds limit)
{
    // 1. A client of this call's own (building one cannot fail here).
    http::Client const client({.user_agent = account::user_agent()});

    // 2.
    auto const host = backend::host_of(site_origin);

    // 3. The token goes only to the site that issued it.
    std::optional<std::string> token;
    // The origins must be equal as text. With a session of another site the request still goes
    // out, but without an Authorization header.
    if (account)
        if (auto bearer = account->bearer(); bearer && bearer->site_origin == site_origin)
            token = std::move(bearer->token);

    // 4.
    nlohmann::json const body {{"device_token", std::move(device_token)}, {"platform", std::move(platform)},
        {"sandbox", sandbox}};
    auto request = http::Request::post(site_origin + "/api/push/grant");
    request.json_body(body);
    request.limit(limit);
    // The same bound as in `read_grant_reply`, applied already while receiving, so a large answer
    // is not collected in memory first.
    request.max_response_bytes = MAX_GRANT_BYTES;
    if (token)
        request.header("Authorization", "Bearer " + *token, http::Sensitivity::sensitive);
    // The request moves into the job, but `client` is captured by reference. It lives in this
    // coroutine's frame, which therefore has to stay until the job is done.
    auto job = [&client, request = std::move(request)] { return client.send(request); };
    auto answer = co_await rt::spawn_blocking(std::move(job));

    // 5, 6. An answer cut by the time limit or the size bound has no grant either.
    if (!answer) {
        co_return std::unexpected(PushError {host + " could not be reached: " + answer.error().message, false});
    }
    auto const status = account::status_line(answer->status);
    // The body is read whatever the status is, because a refusal carries its reason in `error`. A
    // body that cannot be read gives a message with both the status and the parser's reason.
    auto reply = read_grant_reply(answer->body);
    if (!reply)
        co_return std::unexpected(PushError {host + " answered " + status + " with no grant: " + reply.error(), false});

    // 7.
    if (answer->ok() && reply->grant && reply->expires_at)
        co_return Grant {std::move(*reply->grant), *reply->expires_at};

    // 8.
    if (reply->error)
        co_return std::unexpected(PushError {std::move(*reply->error), false});
    // Reached when the answer was readable but held neither a usable grant nor an error, for
    // example a success with `{}`, or with a grant that lacks `expires_at`.
    co_return std::unexpected(PushError {host + " answered " + status, false});
}

asio::awaitable<std::expected<void, PushError>> account_register(account::AccountManager const& account, Device device)
{
    nlohmann::json body {{"device_id", std::move(device.device_id)}, {"platform", std::move(device.platform)},
        {"device_token", std::move(device.device_token)}, {"sandbox", device.sandbox},
        {"device_pubkey", std::move(device.device_pubkey)}, {"label", std::move(device.label)}};
    co_return co_await devices_request(account, "POST", std::move(body));
}

asio::awaitable<std::expected<void, PushError>> account_unregister(account::AccountManager const& account,
    std::string device_id)
{
    // The device id alone identifies what to remove. It travels in the body of the DELETE, not in
    // the address.
    nlohmann::json body {{"device_id", std::move(device_id)}};
    co_return co_await devices_request(account, "DELETE", std::move(body));
}

asio::awaitable<std::expected<PushRegistration, PushError>> register_device(std::shared_ptr<KestPush> state)
{
    co_return co_await on_blocking_pool<PushRegistration>(std::move(state), &KestPush::register_device);
}

asio::awaitable<std::expected<std::optional<PushTap>, PushError>> take_launch_tap(std::shared_ptr<KestPush> state)
{
    co_return co_await on_blocking_pool<std::optional<PushTap>>(std::move(state), &KestPush::take_launch_tap);
}

asio::awaitable<std::expected<Grant, PushError>> push_grant(shell::AppHandle app, std::string platform,
    std::string device_token, bool sandbox)
{
    // Held in this frame for the whole await, which keeps the raw pointer from `get()` valid. A
    // null manager is allowed and means a grant request without a session.
    auto const account = account_of(app);
    auto origin = backend::config().site_origin.value;
    co_return co_await grant(account.get(), std::move(origin), std::move(platform), std::move(device_token), sandbox);
}

asio::awaitable<std::expected<PushRegistration, PushError>> push_register_device(shell::AppHandle app)
{
    co_return co_await register_device(app.registry().find<KestPush>());
}

asio::awaitable<std::expected<nlohmann::json, PushError>> push_take_launch_tap(shell::AppHandle app)
{
    // A registry without the plugin gives a null pointer here, which `on_blocking_pool` turns into
    // an error.
    auto tap = co_await take_launch_tap(app.registry().find<KestPush>());
    if (!tap)
        co_return std::unexpected(std::move(tap).error());
    // Three outcomes reach the page: an error, null for no tap, or the tap as an object. The first
    // `*` opens the expected and the second the optional.
    co_return *tap ? nlohmann::json(**tap) : nlohmann::json(nullptr);
}

asio::awaitable<std::expected<void, PushError>> push_account_register(shell::AppHandle app, std::string device_id,
    std::string platform, std::string device_token, bool sandbox, std::string device_pubkey, std::string label)
{
    auto const account = account_of(app);
    // `account_register` takes a reference, so a missing manager has to be caught before the call.
    // The page gets the same sentence as for a missing session.
    if (!account)
        co_return std::unexpected(PushError {SIGN_IN, false});
    Device device {std::move(device_id), std::move(platform), std::move(device_token), sandbox, std::move(device_pubkey),
        std::move(label)};
    co_return co_await account_register(*account, std::move(device));
}

asio::awaitable<std::expected<void, PushError>> push_account_unregister(shell::AppHandle app, std::string device_id)
{
    auto const account = account_of(app);
    if (!account)
        co_return std::unexpected(PushError {SIGN_IN, false});
    co_return co_await account_unregister(*account, std::move(device_id));
}

}
