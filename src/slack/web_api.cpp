// The one routine that calls a Slack Web API method, and the rules that turn Slack's answer into
// data or into the error the page shows.
#include "slack/slack.hpp"

#include "build_config.hpp"
#include "json/strict.hpp"
#include "rt/runtime.hpp"
#include "slack/text_util.hpp"

#include <http/http.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace slack {

namespace {

// A page of 200 messages with their attachments stays far below this.
constexpr std::size_t ANSWER_LIMIT = 16 * 1024 * 1024;
// Slack's answers are shallow; nothing it sends nests near this deep.
constexpr std::size_t ANSWER_DEPTH = 64;

http::Client const& shared_client()
{
    // Built once; a caller that comes while it is being built waits for it.
    static http::Client const client(http::Options {fmt::format("Kestrane/{} (linux)", build_config::APP_VERSION)});
    return client;
}

bool is_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~';
}

void append_encoded(std::string& out, std::string_view text)
{
    static constexpr char const HEX[] = "0123456789ABCDEF";
    for (char ch : text) {
        auto const c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
}

// A header value may not carry control characters other than tab.
bool sendable_header_value(std::string_view value)
{
    return std::ranges::none_of(value, [](char ch) {
        auto const c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

struct Sent {
    std::expected<http::Response, http::Error> answer;
};

}

std::string form_body(Params const& params)
{
    std::string body;
    bool first = true;
    for (auto const& [name, value] : params) {
        if (!first)
            body += '&';
        first = false;
        append_encoded(body, name);
        body += '=';
        append_encoded(body, value);
    }
    return body;
}

std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> header)
{
    if (!header)
        return std::nullopt;
    std::string_view value = *header;
    for (char ch : value) {
        auto const c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return std::nullopt;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    if (value.starts_with('+'))
        value.remove_prefix(1);
    if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t seconds = 0;
    auto const [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error != std::errc() || end != value.data() + value.size())
        return std::nullopt;
    return seconds;
}

SlackError rate_limited(std::optional<std::uint64_t> retry_after)
{
    std::string const when
        = retry_after && *retry_after != 0 ? fmt::format("in {} seconds", *retry_after) : std::string("in a minute");
    return {SlackErrorCode::other, fmt::format("Slack is limiting requests from this token. Try again {}.", when)};
}

SlackError cannot_reach(http::Error const& failure)
{
    std::string reason;
    if (failure.kind == http::ErrorKind::timeout)
        reason = "the request timed out";
    else if (failure.kind == http::ErrorKind::connect)
        reason = "the connection failed";
    else
        reason = failure.message;
    return {SlackErrorCode::network, fmt::format("Couldn't reach Slack: {}.", reason)};
}

std::expected<nlohmann::json, SlackError> read_reply(std::string_view method, std::uint16_t status,
    std::optional<std::uint64_t> retry_after, std::string_view body)
{
    if (status == 429)
        return std::unexpected(rate_limited(retry_after));
    auto parsed = json::parse_strict(body, ANSWER_DEPTH);
    if (!parsed || !parsed->is_object())
        return std::unexpected(SlackError {SlackErrorCode::other,
            fmt::format("Slack answered {} with HTTP {} and no reply.", method, status)});
    auto& answer = *parsed;
    if (auto ok = answer.find("ok"); ok != answer.end() && ok->is_boolean() && ok->get<bool>())
        return std::move(answer);

    auto const error = answer.find("error");
    std::string const name = error != answer.end() && error->is_string() ? error->get<std::string>() : "unknown_error";
    static constexpr std::string_view REFUSED[] = {"not_authed", "invalid_auth", "token_revoked", "token_expired",
        "account_inactive", "not_allowed_token_type"};
    static constexpr std::string_view MISSING[] = {"user_not_found", "thread_not_found", "channel_not_found",
        "message_not_found"};
    if (std::ranges::find(REFUSED, name) != std::end(REFUSED))
        return std::unexpected(SlackError {SlackErrorCode::unauthorized,
            "Slack rejected this token. It may have been revoked or mistyped; copy it again from the app's OAuth & "
            "Permissions page."});
    if (name == "ratelimited")
        return std::unexpected(rate_limited(retry_after));
    if (name == "missing_scope") {
        auto needed = answer.find("needed");
        std::string const scope
            = needed != answer.end() && needed->is_string() ? needed->get<std::string>() : "a scope it needs";
        return std::unexpected(SlackError {SlackErrorCode::missing_scope,
            fmt::format("The Slack app is missing the {} scope. Add it under OAuth & Permissions, reinstall the app, "
                        "and paste the new token.",
                scope)});
    }
    if (std::ranges::find(MISSING, name) != std::end(MISSING))
        return std::unexpected(SlackError {SlackErrorCode::not_found, fmt::format("Slack: {}", name)});
    return std::unexpected(SlackError {SlackErrorCode::other, fmt::format("Slack couldn't do {}: {}.", method, name)});
}

asio::awaitable<std::expected<nlohmann::json, SlackError>> call(std::string token, std::string method, Params params)
{
    if (!sendable_header_value(token))
        co_return std::unexpected(cannot_reach(http::Error {http::ErrorKind::invalid_request,
            "the token holds a character that cannot be sent in a header"}));
    auto const where = endpoint();
    auto request = http::Request::post(where.api_base + method);
    request.header("Authorization", "Bearer " + token, http::Sensitivity::sensitive);
    request.header("Content-Type", "application/x-www-form-urlencoded");
    request.body = form_body(params);
    request.timeout = where.limit;
    request.connect_timeout = where.limit;
    request.max_response_bytes = ANSWER_LIMIT;

    auto send = [request = std::move(request)] { return Sent {shared_client().send(request)}; };
    Sent sent = co_await rt::spawn_blocking(std::move(send));
    if (!sent.answer)
        co_return std::unexpected(cannot_reach(sent.answer.error()));
    auto const& answer = *sent.answer;
    auto const retry_header = answer.header("Retry-After");
    std::optional<std::string_view> retry_text;
    if (retry_header)
        retry_text = *retry_header;
    auto const status = static_cast<std::uint16_t>(std::clamp<long>(answer.status, 0, 65535));
    co_return read_reply(method, status, retry_after_seconds(retry_text), answer.body);
}

asio::awaitable<std::expected<std::string, SlackError>> user_name(std::string token, std::string user_id, Names& names)
{
    if (auto known = names.find(user_id); known != names.end())
        co_return known->second;
    Params params {{"user", user_id}};
    auto answer = co_await call(std::move(token), "users.info", std::move(params));
    std::string name = user_id;
    if (answer) {
        auto const user = answer->find("user");
        if (user != answer->end())
            if (auto found = person_name(*user))
                name = std::move(*found);
    } else if (answer.error().code != SlackErrorCode::not_found && answer.error().code != SlackErrorCode::other) {
        co_return std::unexpected(std::move(answer.error()));
    }
    names[user_id] = name;
    co_return name;
}

}
