// The Slack integration: the two saved tokens (slack.json in the client data directory), the one
// routine that calls a Slack Web API method, the connection, notify and share commands, and the
// reader that turns a message link into a plain-text copy of its thread for an agent.
//
//   auto answer = co_await slack::call(token, "auth.test", {});
//   if (!answer) co_return std::unexpected(answer.error());     // {code, message} for the page
//   auto link = slack::parse_permalink(pasted);                  // nullopt: not a message link
//
// Tokens are secrets: they live only in slack.json (mode 0600) and travel only in the
// Authorization header; no log line, error text or reply carries one.
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gateway {
class GatewayManager;
}

namespace http {
struct Error;
}

namespace slack {

// ---- Errors ---------------------------------------------------------------------------------------

enum class SlackErrorCode {
    not_connected,
    unauthorized,
    missing_scope,
    not_found,
    wrong_workspace,
    network,
    other,
};

// "not_connected", "unauthorized", ...: the code as the page reads it.
std::string_view code_name(SlackErrorCode code);

// The failure of every Slack command: a code and a sentence for the user.
struct SlackError {
    SlackErrorCode code = SlackErrorCode::other;
    std::string message;
    friend bool operator==(SlackError const&, SlackError const&) = default;
};

// {"code": ..., "message": ...}
void to_json(nlohmann::json& out, SlackError const& error);

// ---- Where Slack is -----------------------------------------------------------------------------

struct Endpoint {
    // The Web API base address; a method's name is appended ("https://slack.com/api/auth.test").
    std::string api_base;
    // The domain of workspace addresses in message links ("slack.com").
    std::string domain;
    // The whole of one request: connect, send and the last byte of the answer.
    std::chrono::milliseconds limit {15000};
};

// The endpoint in force: the built-in one, or the one a test set. Any thread.
Endpoint endpoint();

namespace detail {
// For tests: every later call goes to `endpoint` (nullopt: back to the built-in one).
void set_endpoint(std::optional<Endpoint> endpoint);
}

// ---- The saved tokens ---------------------------------------------------------------------------

// What the page may learn about a saved token.
struct TokenIdentity {
    std::string name;
    std::string team_name;
    std::string team_domain;
    friend bool operator==(TokenIdentity const&, TokenIdentity const&) = default;
};

void to_json(nlohmann::json& out, TokenIdentity const& identity);

struct SavedToken {
    std::string token;
    std::string name;
    std::string team_name;
    std::string team_domain;
    std::string team_id;
    std::string user_id;

    TokenIdentity identity() const { return {name, team_name, team_domain}; }
    friend bool operator==(SavedToken const&, SavedToken const&) = default;
};

struct TokenFile {
    std::optional<SavedToken> user;
    std::optional<SavedToken> bot;
    friend bool operator==(TokenFile const&, TokenFile const&) = default;
};

// The client data directory joined with "slack.json".
std::filesystem::path token_path();

// The saved tokens; neither when the file is missing, unreadable or damaged (damage is logged).
// Blocks; any thread.
TokenFile load_file();

// Writes `file` privately (mode 0600), or removes slack.json when it holds neither token; empties
// the direct-message channel cache whether or not that worked. Blocks; any thread.
std::expected<void, SlackError> save_file(TokenFile const& file);

// The text slack.json is written with: two-space indent, the members in their fixed order.
std::string file_text(TokenFile const& file);

// ---- The direct-message channel cache ------------------------------------------------------------

namespace dm_cache {

struct Channel {
    std::string bot_user_id;
    std::string user_user_id;
    std::string channel_id;
};

struct Cache {
    std::mutex lock;
    std::optional<Channel> value;
};

// The one cache of the process; its lock is held only to read, replace or empty the value.
extern Cache CACHE;

}

void forget_dm_channel();

// ---- Web API calls -------------------------------------------------------------------------------

using Params = std::vector<std::pair<std::string, std::string>>;

// One POST to the method, sent once: Slack's whole answer object, or the error it makes.
asio::awaitable<std::expected<nlohmann::json, SlackError>> call(std::string token, std::string method, Params params);

// name=value pairs joined by "&", every byte but ASCII letters, digits and "-._~" percent-encoded.
std::string form_body(Params const& params);

// The Retry-After header value as whole seconds: visible ASCII, a decimal number of at most 64
// bits after trimming, optionally preceded by "+"; anything else gives nothing.
std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> header);

// Turns an answer into Slack's object or into the error it means.
std::expected<nlohmann::json, SlackError> read_reply(std::string_view method, std::uint16_t status,
    std::optional<std::uint64_t> retry_after, std::string_view body);

SlackError rate_limited(std::optional<std::uint64_t> retry_after);
SlackError cannot_reach(http::Error const& failure);

// User id -> the name shown for that user; one per caller.
using Names = std::unordered_map<std::string, std::string>;

// The name of the user (from `names` when it holds the id, else by users.info, which then fills
// it); the id itself when Slack does not know the user or gives no name.
asio::awaitable<std::expected<std::string, SlackError>> user_name(std::string token, std::string user_id, Names& names);

// ---- Links and messages --------------------------------------------------------------------------

struct Permalink {
    std::string host;
    std::string team_domain;
    std::string channel;
    std::string ts;
    std::optional<std::string> thread_ts;
    bool enterprise = false;
    friend bool operator==(Permalink const&, Permalink const&) = default;
};

// A message link of a workspace under `domain` (the endpoint's when not given); nothing for any
// other text.
std::optional<Permalink> parse_permalink(std::string_view text, std::string_view domain);
std::optional<Permalink> parse_permalink(std::string_view text);

// The workspace name of a workspace address ("https://acme.slack.com/" gives "acme"); may be empty.
std::string team_domain_of(std::string_view url, std::string_view domain);
std::string team_domain_of(std::string_view url);

struct Named {
    std::string name;
};

struct WireProfile {
    std::string real_name;
    std::string display_name;
};

struct WireFile {
    std::optional<std::string> name;
    std::optional<std::string> title;
};

// One message of a conversations.replies page.
struct WireMessage {
    std::string ts;
    std::optional<std::string> user;
    std::optional<std::string> bot_id;
    std::optional<std::string> username;
    std::optional<Named> bot_profile;
    std::optional<WireProfile> user_profile;
    std::string text;
    std::vector<WireFile> files;

    // The text with Slack's markup decoded and a line per attached file.
    std::string body(Names const& names) const;
    // Who wrote it.
    std::string author(Names const& names) const;
};

// One element of a page's "messages"; nothing when a member has the wrong type.
std::optional<WireMessage> read_message(nlohmann::json const& value);

// The readable messages of the pages, the first of each `ts` only, sorted by timestamp (stably).
std::vector<WireMessage> thread_messages(std::vector<nlohmann::json> const& pages);

// "1700000000.000100" as (1700000000, 100); a part that does not read is 0.
std::pair<std::uint64_t, std::uint64_t> ts_key(std::string_view ts);

// The name a users.info user object gives, if any.
std::optional<std::string> person_name(nlohmann::json const& user);

// ---- Rendering -----------------------------------------------------------------------------------

inline constexpr std::size_t THREAD_TEXT_LIMIT = 8192;
inline constexpr std::size_t TITLE_LIMIT = 80;

// "&lt;", "&gt;" and then "&amp;" decoded, each once.
std::string unescape(std::string_view text);

// The thread as one text of at most THREAD_TEXT_LIMIT bytes: a header, then a dated block per
// message, and a note of the messages that did not fit.
std::string thread_text(std::string_view link, std::string_view host, std::string_view channel,
    std::vector<WireMessage> const& messages, Names const& names);

// A one-line title from the first message.
std::string thread_title(std::vector<WireMessage> const& messages, Names const& names);

// "2023-11-14 22:13 UTC" for the whole seconds of a timestamp.
std::string message_date(std::string_view ts);

// ---- Commands ------------------------------------------------------------------------------------

enum class TokenKind {
    user,
    bot,
};

struct SlackStatus {
    std::optional<TokenIdentity> user;
    std::optional<TokenIdentity> bot;
    friend bool operator==(SlackStatus const&, SlackStatus const&) = default;
};

void to_json(nlohmann::json& out, SlackStatus const& status);

struct SlackThread {
    std::string url;
    std::string channel;
    std::string title;
    std::string text;
    std::uint32_t message_count = 0;
    std::uint64_t fetched_at_ms = 0;
};

void to_json(nlohmann::json& out, SlackThread const& thread);

inline constexpr char const USER_TOKEN_PREFIX[] = "xoxp-";
inline constexpr char const BOT_TOKEN_PREFIX[] = "xoxb-";

asio::awaitable<std::expected<SlackStatus, SlackError>> slack_connect(std::string token);
asio::awaitable<SlackStatus> slack_status();
asio::awaitable<std::expected<SlackStatus, SlackError>> slack_disconnect(std::optional<TokenKind> kind);
asio::awaitable<std::expected<void, SlackError>> slack_notify(std::string text);
// The gateway's result for "slack.set", or the gateway error in its page form.
asio::awaitable<std::expected<nlohmann::json, nlohmann::json>> slack_share(
    std::shared_ptr<gateway::GatewayManager> manager, std::string host_id, std::optional<std::string> machine);
asio::awaitable<std::expected<SlackThread, SlackError>> slack_thread(std::string url);

}
