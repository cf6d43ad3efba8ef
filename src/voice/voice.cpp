/*
 * Sends the two voice requests to the site. Each takes the bearer of the current session, builds
 * an authorized request for that session's origin and hands it to `exchange`, which turns failures
 * into sentences. The page's commands look up the account manager in the registry and then await
 * the same functions. Without a manager or a bearer the reply is the sign-in sentence and nothing
 * is sent.
 */
#include "voice/voice.hpp"

#include "machines/account_machines.hpp"
#include "shell/registry.hpp"
#include "shell/shell.hpp"

#include <variant>

namespace voice {

namespace {

// Steps 3 to 6 of both requests: no answer, a refusal, an unreadable answer, or the site's JSON.
asio::awaitable<Reply> exchange(account::AccountManager const& account, account::Bearer const& bearer,
    http::Request request)
{
    auto answer = co_await account.site().send(std::move(request));
    if (!answer)
        co_return std::unexpected(account::cannot_reach(bearer.site_origin, answer.error()));
    if (!answer->ok())
        co_return std::unexpected(machines::refused(*answer, bearer.site_origin));
    // A successful answer whose body cannot be read as JSON is reported as a transfer error, so it
    // gets the same kind of sentence as a site that could not be reached.
    auto body = answer->json();
    if (!body)
        co_return std::unexpected(account::cannot_reach(bearer.site_origin, http::Error {http::ErrorKind::transfer, body.error()}));
    co_return std::move(*body);
}

std::shared_ptr<account::AccountManager> account_of(shell::AppHandle const& app)
{
    return app.registry().find<account::AccountManager>();
}

}

asio::awaitable<Reply> usage(account::AccountManager const& account)
{
    auto const bearer = account.bearer();
    if (!bearer)
        co_return std::unexpected(std::string(SIGN_IN));
    auto const& site = account.site();
    auto request = account::SiteClient::authorized(site.get(bearer->site_origin + "/api/voice/usage"), bearer->token);
    co_return co_await exchange(account, *bearer, std::move(request));
}

asio::awaitable<Reply> transcribe(account::AccountManager const& account, std::string recording,
    std::chrono::milliseconds limit)
{
    auto const bearer = account.bearer();
    if (!bearer)
        co_return std::unexpected(std::string(SIGN_IN));
    auto const& site = account.site();
    auto request = account::SiteClient::authorized(site.post(bearer->site_origin + "/api/voice/transcribe"), bearer->token);
    request.header("Content-Type", "audio/wav");
    request.body = std::move(recording);
    request.limit(limit);
    co_return co_await exchange(account, *bearer, std::move(request));
}

asio::awaitable<Reply> voice_usage(shell::AppHandle app)
{
    // `usage` takes the manager by reference; this shared pointer in the coroutine's frame keeps
    // it alive until the answer has come.
    auto const account = account_of(app);
    if (!account)
        co_return std::unexpected(std::string(SIGN_IN));
    co_return co_await usage(*account);
}

asio::awaitable<Reply> voice_transcribe(shell::AppHandle app, lib::RawCall recording)
{
    // The recording is bounded by the command bridge, which refuses larger bodies before here.
    auto* raw = std::get_if<shell::RawBody>(&recording.payload);
    if (!raw)
        co_return std::unexpected(std::string(NO_RECORDING));
    auto const account = account_of(app);
    if (!account)
        co_return std::unexpected(std::string(SIGN_IN));
    // `raw` points into `recording`, which this coroutine owns, so the audio can be moved on
    // without a copy.
    co_return co_await transcribe(*account, std::move(raw->bytes));
}

}
