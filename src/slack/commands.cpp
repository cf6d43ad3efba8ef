// The page's Slack commands: connect, status and disconnect of the two tokens, the direct message
// to the user, the sharing of the bot token with a machine's gateway, and the thread reader.
#include "slack/slack.hpp"

#include "gateway/error.hpp"
#include "gateway/manager.hpp"
#include "rt/runtime.hpp"
#include "slack/text_util.hpp"

#include <fmt/format.h>

#include <chrono>

namespace slack {

namespace {

// Pages of this size; paging stops once more than MESSAGES_ENOUGH messages came in.
constexpr char const PAGE_SIZE[] = "200";
// Five full pages of 200 bring 1000 messages, which is above 999, so a sixth full page is not
// requested.
constexpr std::size_t MESSAGES_ENOUGH = 999;
// Applied after the pages are merged, so repeated messages that thread_messages drops do not use
// up the allowance.
constexpr std::size_t MESSAGES_KEPT = 1000;
// A server that keeps handing out cursors for empty pages must not keep the command going: with
// pages of 200 the count passes MESSAGES_ENOUGH by the sixth page.
constexpr std::size_t PAGES_AT_MOST = 20;

// Hands the file read to rt::spawn_blocking and waits for its result. There is no error to return:
// a missing or unparsable file gives a TokenFile without tokens.
asio::awaitable<TokenFile> load()
{
    auto read = [] { return load_file(); };
    co_return co_await rt::spawn_blocking(read);
}

// The file is taken by value and moved into the closure, which then owns its data for as long as
// the write runs. Callers pass a copy because they still build their reply from their own.
asio::awaitable<std::expected<void, SlackError>> save(TokenFile file)
{
    auto write = [file = std::move(file)] { return save_file(file); };
    co_return co_await rt::spawn_blocking(std::move(write));
}

// Copies just the identity of a saved token, so the token itself and the ids stay out of what is
// reported.
SlackStatus status_of(TokenFile const& file)
{
    SlackStatus status;
    if (file.user)
        status.user = file.user->identity();
    if (file.bot)
        status.bot = file.bot->identity();
    return status;
}

// A missing key, a value of another type and an answer that is not an object give the same empty
// string, so callers need one emptiness check.
std::string string_or_empty(nlohmann::json const& object, char const* key)
{
    if (!object.is_object())
        return {};
    auto const found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// `reason` becomes the subject of the sentence: "A Slack notification" with the user kind gives "A
// Slack notification needs the Slack user token (xoxp-)." and then where to paste it.
std::string needs_token(std::string_view reason, TokenKind kind)
{
    auto const label = kind == TokenKind::user ? fmt::format("user token ({})", USER_TOKEN_PREFIX)
                                               : fmt::format("bot token ({})", BOT_TOKEN_PREFIX);
    return fmt::format("{} needs the Slack {}. Paste it in Options \u2192 Integrations.", reason, label);
}

// A clock set before 1970 gives 0, because a negative count cast to an unsigned type would wrap to
// a huge time.
std::uint64_t now_ms()
{
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0)
        return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Rewords the not_found error, naming the token's owner as the one who may lack access. Errors
// with other codes pass through with their own message.
SlackError not_found_in_thread(SlackError error, SavedToken const& user)
{
    if (error.code == SlackErrorCode::not_found)
        error.message = fmt::format(
            "Slack can't find that message. {} may not be in that channel, or the message was deleted.", user.name);
    return error;
}

// The user ids a thread shows: authors first, then the unlabelled mentions of each message.
std::vector<std::string> ids_to_look_up(std::vector<WireMessage> const& messages)
{
    std::vector<std::string> ids;
    // Keeps the order of first appearance and skips ids already listed, so a person who wrote many
    // messages is looked up once.
    auto add = [&](std::string id) {
        if (std::ranges::find(ids, id) == ids.end())
            ids.push_back(std::move(id));
    };
    for (auto const& message : messages) {
        // A bot message that brings its own profile is shown under that profile's name, so its
        // user id needs no lookup.
        if (message.user && !(message.bot_id && message.bot_profile))
            add(*message.user);
        std::string_view const text = message.text;
        for (auto at = text.find("<@"); at != std::string_view::npos;) {
            auto const start = at + 2;
            auto const close = text.find('>', start);
            // A mention counts when its '>' comes before the next "<@". In "<@U1 and <@U2>" the
            // first '>' lies behind the second "<@", so the unclosed U1 is skipped and U2 is
            // taken.
            auto const next = text.find("<@", start);
            if (close != std::string_view::npos && (next == std::string_view::npos || close < next)) {
                auto const id = text.substr(start, close - start);
                // A mention such as "<@U3|carol>" carries its own label and needs no lookup.
                if (id.find('|') == std::string_view::npos)
                    add(std::string(id));
            }
            at = next;
        }
    }
    return ids;
}

}

void to_json(nlohmann::json& out, SlackStatus const& status)
{
    // Both keys start as null, so a token that isn't saved shows up as null and not as a missing
    // key.
    out = nlohmann::json {{"user", nullptr}, {"bot", nullptr}};
    if (status.user)
        out["user"] = *status.user;
    if (status.bot)
        out["bot"] = *status.bot;
}

void to_json(nlohmann::json& out, SlackThread const& thread)
{
    out = nlohmann::json {
        {"url", thread.url},
        {"channel", thread.channel},
        {"title", thread.title},
        {"text", thread.text},
        {"message_count", thread.message_count},
        {"fetched_at_ms", thread.fetched_at_ms},
    };
}

// Works from the cheapest check to the write: the prefix without any request, then auth.test, the
// display name, and the comparison with the other saved token. The file is written last, so a
// refusal at an earlier step leaves the saved tokens as they were.
asio::awaitable<std::expected<SlackStatus, SlackError>> slack_connect(std::string pasted)
{
    std::string const token(text::trim(pasted));
    TokenKind kind;
    if (token.starts_with(USER_TOKEN_PREFIX)) {
        kind = TokenKind::user;
    } else if (token.starts_with(BOT_TOKEN_PREFIX)) {
        kind = TokenKind::bot;
    } else {
        co_return std::unexpected(SlackError {SlackErrorCode::unauthorized,
            fmt::format("That isn't a Slack user or bot token. Paste the User OAuth Token ({}\u2026) or the Bot User "
                        "OAuth Token ({}\u2026) from the app's OAuth & Permissions page.",
                USER_TOKEN_PREFIX, BOT_TOKEN_PREFIX)});
    }

    Params none;
    auto answer = co_await call(token, "auth.test", std::move(none));
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    auto const user_id = string_or_empty(*answer, "user_id");
    auto const team_id = string_or_empty(*answer, "team_id");
    // Both ids are needed later: team_id to compare workspaces, user_id to open the direct
    // message.
    if (user_id.empty() || team_id.empty())
        co_return std::unexpected(SlackError {SlackErrorCode::other, "Slack didn't say whose token this is."});

    // The handle from auth.test is the fallback name. For a user token it gives way to the name
    // from user_name, unless that is merely the id again.
    std::string name = string_or_empty(*answer, "user");
    if (kind == TokenKind::user) {
        Names names;
        auto found = co_await user_name(token, user_id, names);
        if (found) {
            // A token without the scope to read users still connects and keeps the handle. Other
            // lookup errors end the command before anything is saved.
            if (*found != user_id)
                name = std::move(*found);
        } else if (found.error().code != SlackErrorCode::missing_scope) {
            co_return std::unexpected(std::move(found.error()));
        }
    }

    // The fields are set by position and are all strings, so two swapped values would still
    // compile: token, name, team name, team domain, team id, user id.
    SavedToken saved {token, name, string_or_empty(*answer, "team"), team_domain_of(string_or_empty(*answer, "url")),
        team_id, user_id};
    // Read after the requests to Slack, so a token saved while they ran takes part in the
    // comparison and is written back with this one.
    auto file = co_await load();
    auto& mine = kind == TokenKind::user ? file.user : file.bot;
    auto const& other = kind == TokenKind::user ? file.bot : file.user;
    // Only the token of the other kind can conflict; one of the same kind is simply replaced, even
    // by one from another workspace. Ids are compared, and the names serve the message.
    if (other && other->team_id != saved.team_id) {
        char const* const other_kind = kind == TokenKind::user ? "bot" : "user";
        co_return std::unexpected(SlackError {SlackErrorCode::wrong_workspace,
            fmt::format("This token is for {}, but the saved {} token is for {}. Use a token from the same workspace, "
                        "or disconnect the {} token first.",
                saved.team_name, other_kind, other->team_name, other_kind)});
    }
    // `mine` refers into `file`, so this changes what is saved and reported below. The message
    // above still needed saved.team_name, hence the move comes this late.
    mine = std::move(saved);
    auto saved_file = co_await save(file);
    if (!saved_file)
        co_return std::unexpected(std::move(saved_file.error()));
    co_return status_of(file);
}

// Reports what is saved without asking Slack, so a token revoked since then still appears here.
asio::awaitable<SlackStatus> slack_status()
{
    auto file = co_await load();
    co_return status_of(file);
}

asio::awaitable<std::expected<SlackStatus, SlackError>> slack_disconnect(std::optional<TokenKind> kind)
{
    // Without a kind this stays empty and is saved as it is, which removes both tokens. With a
    // kind the saved file is loaded first, so that the other token survives.
    TokenFile file;
    if (kind) {
        file = co_await load();
        (*kind == TokenKind::user ? file.user : file.bot).reset();
    }
    auto saved = co_await save(file);
    if (!saved)
        co_return std::unexpected(std::move(saved.error()));
    co_return status_of(file);
}

// The bot token does the sending and the user token says to whom. The user token is checked first,
// so with neither saved the message asks for that one.
asio::awaitable<std::expected<void, SlackError>> slack_notify(std::string text)
{
    auto file = co_await load();
    if (!file.user)
        co_return std::unexpected(
            SlackError {SlackErrorCode::not_connected, needs_token("A Slack notification", TokenKind::user)});
    if (!file.bot)
        co_return std::unexpected(
            SlackError {SlackErrorCode::not_connected, needs_token("A Slack notification", TokenKind::bot)});
    auto const& bot = *file.bot;
    auto const& user = *file.user;

    // The channel id is copied out inside its own block, so the mutex is released before the
    // co_awaits below; a coroutine may resume on another thread, which must not unlock it.
    std::optional<std::string> channel;
    {
        std::lock_guard lock(dm_cache::CACHE.lock);
        // A direct message channel belongs to one pair of bot and user, so a cached entry counts
        // only when both ids match the saved tokens.
        auto const& cached = dm_cache::CACHE.value;
        if (cached && cached->bot_user_id == bot.user_id && cached->user_user_id == user.user_id)
            channel = cached->channel_id;
    }
    if (!channel) {
        Params params {{"users", user.user_id}};
        auto opened = co_await call(bot.token, "conversations.open", std::move(params));
        if (!opened)
            co_return std::unexpected(std::move(opened.error()));
        // at() throws on a path that doesn't exist, so contains() is asked first. An id that isn't
        // a string, such as the number 42, is reported as an unopened conversation.
        nlohmann::json::json_pointer const id_at("/channel/id");
        if (!opened->contains(id_at) || !opened->at(id_at).is_string())
            co_return std::unexpected(SlackError {SlackErrorCode::other, "Slack didn't open a DM with you."});
        channel = opened->at(id_at).get<std::string>();
        std::lock_guard lock(dm_cache::CACHE.lock);
        dm_cache::CACHE.value = dm_cache::Channel {bot.user_id, user.user_id, *channel};
    }

    Params message {{"channel", *channel}, {"text", std::move(text)}, {"mrkdwn", "true"}};
    auto posted = co_await call(bot.token, "chat.postMessage", std::move(message));
    if (!posted) {
        // The channel may be gone; the next message opens the conversation again.
        forget_dm_channel();
        co_return std::unexpected(std::move(posted.error()));
    }
    co_return std::expected<void, SlackError> {};
}

// Errors leave as JSON in the gateway's form, unlike the SlackError of the other commands. The
// manager is held by value, which keeps it alive while the request is awaited.
asio::awaitable<std::expected<nlohmann::json, nlohmann::json>> slack_share(
    std::shared_ptr<gateway::GatewayManager> manager, std::string host_id, std::optional<std::string> machine)
{
    auto file = co_await load();
    if (!file.user || !file.bot)
        co_return std::unexpected(
            gateway::GatewayError::transport("Slack DMs need both Slack tokens on this device.").to_json());
    // The gateway gets the bot token and the id of the user to write to, but not the user token.
    // An absent machine is sent as null.
    nlohmann::json params {
        {"bot_token", file.bot->token},
        {"user_id", file.user->user_id},
        {"team", file.user->team_name},
        {"machine", machine ? nlohmann::json(*machine) : nlohmann::json(nullptr)},
    };
    std::optional<std::string> const no_page;
    auto reply = co_await manager->request_from_page(std::move(host_id), "slack.set", std::move(params), no_page);
    if (!reply)
        co_return std::unexpected(reply.error().to_json());
    co_return std::move(*reply);
}

// The link is parsed before the tokens are loaded, so a bad link is reported as such even when
// nothing is connected. Then come the pages of replies, the names, and the channel's label; an
// error from any of these calls ends the command without a partial thread.
asio::awaitable<std::expected<SlackThread, SlackError>> slack_thread(std::string url)
{
    std::string const link_text(text::trim(url));
    auto const where = endpoint();
    auto const link = parse_permalink(link_text, where.domain);
    if (!link)
        co_return std::unexpected(SlackError {
            SlackErrorCode::other, "That isn't a Slack message link. Use Copy link on a message in Slack."});
    auto file = co_await load();
    if (!file.user)
        co_return std::unexpected(
            SlackError {SlackErrorCode::not_connected, needs_token("Reading a Slack thread", TokenKind::user)});
    auto const& user = *file.user;
    // An enterprise link, or a token saved without a team domain, is let through here, and Slack's
    // own answer decides.
    if (!link->enterprise && !user.team_domain.empty() && user.team_domain != link->team_domain)
        co_return std::unexpected(SlackError {SlackErrorCode::wrong_workspace,
            fmt::format("That link is for {}.{}, but Slack is connected to {}.{}.", link->team_domain, where.domain,
                user.team_domain, where.domain)});

    std::vector<nlohmann::json> pages;
    std::string cursor;
    std::size_t received = 0;
    nlohmann::json::json_pointer const next_at("/response_metadata/next_cursor");
    while (pages.size() < PAGES_AT_MOST) {
        // A link to a reply carries the thread's timestamp, which wins over that of the linked
        // message; otherwise the linked message is taken as the start of the thread.
        Params params {{"channel", link->channel}, {"ts", link->thread_ts.value_or(link->ts)}, {"limit", PAGE_SIZE}};
        if (!cursor.empty())
            params.emplace_back("cursor", cursor);
        auto page = co_await call(user.token, "conversations.replies", std::move(params));
        if (!page)
            co_return std::unexpected(not_found_in_thread(std::move(page.error()), user));
        // Counts what arrived, repeats included, so the merged thread can be shorter than this
        // number.
        if (auto const list = page->find("messages"); list != page->end() && list->is_array())
            received += list->size();
        // The cursor is copied out before the page is moved into `pages`. An absent, empty or
        // non-string cursor ends the paging.
        std::string next;
        if (page->contains(next_at) && page->at(next_at).is_string())
            next = page->at(next_at).get<std::string>();
        pages.push_back(std::move(*page));
        if (next.empty() || received > MESSAGES_ENOUGH)
            break;
        cursor = std::move(next);
    }

    auto messages = thread_messages(pages);
    pages.clear();
    if (messages.size() > MESSAGES_KEPT)
        messages.resize(MESSAGES_KEPT);

    Names names;
    // Names that came along with the messages are stored first, because user_name makes no request
    // for an id already in `names`. A blank real name gives way to the display name, and when both
    // are blank the id is left to the lookup below.
    for (auto const& message : messages) {
        if (!message.user || !message.user_profile)
            continue;
        auto name = text::trim(message.user_profile->real_name);
        if (name.empty())
            name = text::trim(message.user_profile->display_name);
        if (!name.empty())
            names[*message.user] = std::string(name);
    }
    for (auto const& id : ids_to_look_up(messages)) {
        auto named = co_await user_name(user.token, id, names);
        if (!named)
            co_return std::unexpected(std::move(named.error()));
    }

    Params info_params {{"channel", link->channel}};
    auto info = co_await call(user.token, "conversations.info", std::move(info_params));
    if (!info)
        co_return std::unexpected(not_found_in_thread(std::move(info.error()), user));
    std::string label;
    auto const channel = info->find("channel");
    bool const usable = channel != info->end() && channel->is_object();
    // Only a JSON true counts: "is_im": "true" as text does not make the channel a DM. It also
    // returns false when `channel` can't be used, so the DM branch may call find on it without a
    // further check.
    auto const is_true = [&](char const* key) {
        if (!usable)
            return false;
        auto const found = channel->find(key);
        return found != channel->end() && found->is_boolean() && found->get<bool>();
    };
    if (is_true("is_im")) {
        auto const partner = channel->find("user");
        if (partner != channel->end() && partner->is_string()) {
            auto named = co_await user_name(user.token, partner->get<std::string>(), names);
            if (!named)
                co_return std::unexpected(std::move(named.error()));
            label = "DM with " + *named;
        } else {
            label = "DM";
        }
    } else if (is_true("is_mpim")) {
        label = "group DM";
    } else {
        // The channel id from the link stands in when Slack gives no usable name, as in "#C1".
        label = "#" + link->channel;
        if (usable)
            if (auto const name = channel->find("name"); name != channel->end() && name->is_string())
                label = "#" + name->get<std::string>();
    }

    SlackThread thread;
    thread.url = link_text;
    // Must be set before thread_text, which prints the label from thread.channel; `label` is empty
    // after the move.
    thread.channel = std::move(label);
    thread.title = thread_title(messages, names);
    thread.text = thread_text(link_text, link->host, thread.channel, messages, names);
    thread.message_count = static_cast<std::uint32_t>(messages.size());
    thread.fetched_at_ms = now_ms();
    co_return thread;
}

}
