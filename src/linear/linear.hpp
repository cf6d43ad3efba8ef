// The Linear integration's door: the pasted API key in `linear.json`, the one routine that sends a
// GraphQL operation, how Linear's replies become data or an error the page can show, and the three
// connection commands. The issue commands (`linear/issues.hpp`) read the key and call through here.
//
//   auto file = linear::load_file();                     // nothing: not connected
//   auto data = co_await linear::graphql(file->key, "query { viewer { id } }", nlohmann::json::object());
//   if (!data && data.error().code == linear::Code::unauthorized) ask_for_a_new_key();
//
// The key is a secret: it travels only in the "Authorization" header (marked sensitive) and in the
// private key file, never in a log line or an error text.
#pragma once

#include <asio/awaitable.hpp>
#include <http/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace linear {

enum class Code {
    not_connected, // no usable key file
    unauthorized,  // Linear refused the key, or no key was pasted
    not_found,     // Linear says the thing asked for does not exist
    network,       // Linear was not reachable or did not answer in time
    other,         // every other failure
};

// "not_connected", "unauthorized", ...: the code as the page reads it.
std::string_view code_name(Code code);

// The error of every Linear command, {"code", "message"} for the page.
struct LinearError {
    Code code = Code::other;
    std::string message;
    friend bool operator==(LinearError const&, LinearError const&) = default;
};

void to_json(nlohmann::json& out, LinearError const& error);

inline constexpr char const NOT_CONNECTED[] = "Linear isn't connected on this device.";
inline constexpr char const PASTE_FIRST[] = "Paste a Linear API key first.";
inline constexpr char const KEY_REJECTED[] = "Linear rejected this key. Check it and paste it again.";
inline constexpr char const RATE_LIMITED[] = "Linear is limiting requests from this key. Try again in a minute.";
inline constexpr char const GENERIC_ERROR[] = "Linear returned an error.";
inline constexpr char const WHOSE_KEY[] = "Linear didn't say whose key this is.";

// `linear.json`: the key as pasted (trimmed) and whose it is.
struct KeyFile {
    std::string key;
    std::string user_name;
    std::string org_name; // empty when Linear named no organization
    std::string viewer_id;
    friend bool operator==(KeyFile const&, KeyFile const&) = default;
};

// The file's reader: an object with the four string members (others ignored; a key given twice
// fails). The error is the reader's text.
std::expected<KeyFile, std::string> parse_key_file(std::string_view text);
// Two spaces of indent, members in the order key, user_name, org_name, viewer_id.
std::string key_file_text(KeyFile const& file);

// `linear.json` in the client data directory.
std::filesystem::path key_file_path();

// The stored key, or nothing: a file that cannot be read (missing, no permission, not UTF-8) is
// silently nothing; one that does not parse is logged and nothing. Never touches the file. Blocks.
std::optional<KeyFile> load_file();
// Writes the key file privately (0600), making the client data directory when missing. The
// failure's text. Blocks.
std::expected<void, std::string> save_file(KeyFile const& file);

// The reply of the connection commands: {"connected", "user_name", "org_name"}.
struct LinearStatus {
    bool connected = false;
    std::optional<std::string> user_name;
    std::optional<std::string> org_name;
    friend bool operator==(LinearStatus const&, LinearStatus const&) = default;
};

void to_json(nlohmann::json& out, LinearStatus const& status);

namespace client {

// Where the integration's one HTTP client sends and how long a request may take in all.
struct Options {
    std::string endpoint; // the GraphQL endpoint; the build's when empty
    std::chrono::milliseconds limit = std::chrono::seconds(15);
};

// Replaces the process-wide client (tests point it at a stand-in and shorten the limit). Any thread;
// calls under way keep the client they started with.
void configure(Options options);

}

// Turns Linear's answer into its `data` value or the error for the page. Never fails otherwise.
std::expected<nlohmann::json, LinearError> read_reply(std::uint16_t status, std::string_view body);

// The `network` error for a request that got no usable answer.
LinearError cannot_reach(http::Error const& error);

// One GraphQL operation with `variables` (user text goes there, never into `query`): one POST,
// no retry. Any coroutine; the request itself runs on the blocking pool.
asio::awaitable<std::expected<nlohmann::json, LinearError>> graphql(std::string key, std::string query,
    nlohmann::json variables);

// The page's commands.
asio::awaitable<std::expected<LinearStatus, LinearError>> linear_connect(std::string key);
asio::awaitable<std::expected<LinearStatus, LinearError>> linear_disconnect();
asio::awaitable<LinearStatus> linear_status();

}
