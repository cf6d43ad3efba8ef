// The error object, the endpoint in force, slack.json and the direct-message channel cache.
#include "slack/slack.hpp"

#include "build_config.hpp"
#include "hosts/data_dir.hpp"
#include "hosts/data_file.hpp"
#include "logging/log.hpp"
#include "platform/unix/unix.hpp"
#include "slack/text_util.hpp"

#include <fmt/format.h>

#include <array>
#include <system_error>

namespace slack {

namespace {

auto LOG()
{
    // Created on the first call, so it does not depend on the order in which globals of other
    // source files are initialised.
    static auto const logger = logging::target("slack");
    return logger;
}

// The host of an address without its port, lower-cased: "https://slack.com/api/" gives "slack.com".
std::string host_without_port(std::string_view url)
{
    if (auto scheme = url.find("://"); scheme != std::string_view::npos)
        url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find('/'));
    url = url.substr(0, url.find(':'));
    return text::ascii_lower(url);
}

std::mutex& endpoint_lock()
{
    static std::mutex lock;
    return lock;
}

// Hands out a reference to shared state, so callers must hold `endpoint_lock()` for as long as
// they use it. Empty means the built-in endpoint applies.
std::optional<Endpoint>& endpoint_override()
{
    static std::optional<Endpoint> value;
    return value;
}

// Reads one saved token; the error names the member, never a value.
std::expected<std::optional<SavedToken>, std::string> read_token(nlohmann::json const& file, char const* key)
{
    auto const found = file.find(key);
    // An absent member and an explicit null both mean no token, not damage; `token_json` writes
    // null for a token that is not set.
    if (found == file.end() || found->is_null())
        return std::nullopt;
    if (!found->is_object())
        return std::unexpected(fmt::format("`{}` is not an object", key));
    SavedToken token;
    // Pairs each member name with the field it fills. All six must be present and be strings,
    // though an empty string is accepted; the first failure ends the read, so a half-filled token
    // is never returned.
    std::array<std::pair<char const*, std::string*>, 6> const members {{
        {"token", &token.token},
        {"name", &token.name},
        {"team_name", &token.team_name},
        {"team_domain", &token.team_domain},
        {"team_id", &token.team_id},
        {"user_id", &token.user_id},
    }};
    for (auto const& [name, slot] : members) {
        auto const member = found->find(name);
        if (member == found->end())
            return std::unexpected(fmt::format("`{}` lacks `{}`", key, name));
        if (!member->is_string())
            return std::unexpected(fmt::format("`{}.{}` is not a string", key, name));
        *slot = member->get<std::string>();
    }
    return token;
}

// One bad token rejects the whole file: a damaged `bot` also discards a valid `user`.
std::expected<TokenFile, std::string> read_token_file(nlohmann::json const& value)
{
    if (!value.is_object())
        return std::unexpected(std::string("the file is not a JSON object"));
    TokenFile file;
    auto user = read_token(value, "user");
    if (!user)
        return std::unexpected(std::move(user.error()));
    auto bot = read_token(value, "bot");
    if (!bot)
        return std::unexpected(std::move(bot.error()));
    file.user = std::move(*user);
    file.bot = std::move(*bot);
    return file;
}

// The ordered JSON type keeps members in the order listed here, where the plain one would sort
// them by name.
nlohmann::ordered_json token_json(std::optional<SavedToken> const& token)
{
    if (!token)
        return nullptr;
    return nlohmann::ordered_json {
        {"token", token->token},
        {"name", token->name},
        {"team_name", token->team_name},
        {"team_domain", token->team_domain},
        {"team_id", token->team_id},
        {"user_id", token->user_id},
    };
}

}

namespace dm_cache {
Cache CACHE;
}

std::string_view code_name(SlackErrorCode code)
{
    switch (code) {
    case SlackErrorCode::not_connected: return "not_connected";
    case SlackErrorCode::unauthorized: return "unauthorized";
    case SlackErrorCode::missing_scope: return "missing_scope";
    case SlackErrorCode::not_found: return "not_found";
    case SlackErrorCode::wrong_workspace: return "wrong_workspace";
    case SlackErrorCode::network: return "network";
    case SlackErrorCode::other: return "other";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new code is not handled.
    return "other";
}

void to_json(nlohmann::json& out, SlackError const& error)
{
    out = nlohmann::json {{"code", code_name(error.code)}, {"message", error.message}};
}

void to_json(nlohmann::json& out, TokenIdentity const& identity)
{
    out = nlohmann::json {
        {"name", identity.name}, {"team_name", identity.team_name}, {"team_domain", identity.team_domain}};
}

Endpoint endpoint()
{
    // The lock covers the check and the copy together. The caller gets its own copy, which a later
    // `set_endpoint` does not change.
    std::lock_guard lock(endpoint_lock());
    if (endpoint_override())
        return *endpoint_override();
    std::string const base = build_config::SLACK_API_URL;
    // The time limit is not given, so it keeps its default of 15000 milliseconds.
    return Endpoint {base, host_without_port(base)};
}

void detail::set_endpoint(std::optional<Endpoint> endpoint)
{
    std::lock_guard lock(endpoint_lock());
    endpoint_override() = std::move(endpoint);
}

std::filesystem::path token_path() { return hosts::client_data_dir() / "slack.json"; }

TokenFile load_file()
{
    auto const path = token_path();
    auto file = hosts::read_data_file(path);
    // A file that is not there, or that could not be read just now, is no tokens and no damage.
    if (file.state == hosts::DataFile::State::missing || file.state == hosts::DataFile::State::unreadable)
        return {};
    if (file.state == hosts::DataFile::State::ok) {
        auto tokens = read_token_file(file.value);
        if (tokens)
            return std::move(*tokens);
        // Valid JSON of the wrong shape joins the other damage here, so both are logged by the one
        // warning below.
        file.error = std::move(tokens.error());
    }
    LOG()->warn("slack.json failed to parse — treating as not connected err={} path={}", file.error, path.string());
    return {};
}

std::string file_text(TokenFile const& file)
{
    nlohmann::ordered_json value {{"user", token_json(file.user)}, {"bot", token_json(file.bot)}};
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, SlackError> save_file(TokenFile const& file)
{
    auto const path = token_path();
    // Stays empty on success; the steps below record their error here instead of returning, so
    // that the cache is emptied on every outcome.
    std::string failure;
    if (!file.user && !file.bot) {
        std::error_code error;
        std::filesystem::remove(path, error);
        if (error && error != std::errc::no_such_file_or_directory)
            failure = error.message();
    } else {
        std::error_code error;
        // An existing directory is not an error, so this matters only for the first save.
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) {
            failure = error.message();
        } else if (auto written = platform::unix::write_private_file(path, file_text(file)); !written) {
            failure = written.error().to_string();
        }
    }
    // Must stay ahead of the failure return: the cached channel belongs to a particular bot and
    // user, and a failed save empties it too.
    forget_dm_channel();
    if (!failure.empty())
        return std::unexpected(SlackError {SlackErrorCode::other,
            fmt::format("Couldn't save the Slack tokens on this device: {}", failure)});
    return {};
}

void forget_dm_channel()
{
    std::lock_guard lock(dm_cache::CACHE.lock);
    dm_cache::CACHE.value.reset();
}

}
