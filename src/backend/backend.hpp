// The site and relay settings: which site the app signs in to and which relays carry its
// peer-to-peer traffic. Each value comes from an environment variable, else `backend.json` in the
// client data directory, else the build's default; candidates are checked and brought to one
// normal form, and a bad one is logged and skipped. The settings in force are resolved once, on
// first use, and change afterwards only through `replace_current` (the settings command).
//
//   auto origin = backend::config().site_origin.value;       // a copy, any thread
//   auto relays = backend::relay_urls();
//   auto host = backend::host_of(origin);                     // "example.com:8443"
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace backend {

inline constexpr char const SITE_VARIABLE[] = "KESTRANE_SITE_ORIGIN";
inline constexpr char const RELAY_VARIABLE[] = "KESTRANE_RELAY_URL";

// Where a value came from. `build` belongs to the page's vocabulary; nothing here produces it.
enum class BackendSource {
    env,
    saved,
    build,
    fallback, // the built-in default ("default")
};

// "env", "saved", "build", "default".
std::string_view source_name(BackendSource source);

struct BackendValue {
    std::string value;    // normalised for env and saved; the built-in default as it is built in
    BackendSource source = BackendSource::fallback;
    std::string fallback; // the built-in default, whatever the source
    friend bool operator==(BackendValue const&, BackendValue const&) = default;
};

struct BackendConfig {
    BackendValue site_origin;
    BackendValue relay_url; // the relay list, comma-joined
    friend bool operator==(BackendConfig const&, BackendConfig const&) = default;
};

// {"site_origin": {"value", "source", "fallback"}, "relay_url": {...}}, keys in that order.
nlohmann::ordered_json to_json(BackendConfig const& config);

// The content of `backend.json`.
struct BackendFile {
    std::optional<std::string> site_origin;
    std::optional<std::string> relay_url;  // the only saved relay, or the first of several
    std::vector<std::string> relay_urls;   // the whole saved list when it has two or more

    // The saved relays as one text: "relay_urls" joined by "," when not empty, else "relay_url".
    std::optional<std::string> saved_relays() const;
    // Replaces the saved relays with the pieces of `relays` (split_list).
    void set_relays(std::optional<std::string> const& relays);
    bool empty() const { return !site_origin && !saved_relays(); }

    friend bool operator==(BackendFile const&, BackendFile const&) = default;
};

// The file's reader: an object {"site_origin", "relay_url", "relay_urls"} (unknown keys ignored) or
// the three values as an array in that order. The error names what is wrong.
std::expected<BackendFile, std::string> parse_file(std::string_view text);
// Pretty text with two spaces of indent and no final line break; absent values left out.
std::string file_text(BackendFile const& file);

// The built-in defaults (build configuration).
std::string default_site_origin();
std::string default_relay_url();

// The non-empty pieces of `text` between commas, spaces, tabs and line feeds.
std::vector<std::string> split_list(std::string_view text);

// The normal form of one site or relay URL (lower-case scheme and host, no default port, no
// trailing "/"), or the message naming `label` that says what is wrong.
std::expected<std::string, std::string> normalize(std::string_view label, std::string_view text);
// A list of URLs normalised, duplicates dropped, joined by ",".
std::expected<std::string, std::string> normalize_list(std::string_view label, std::string_view text);

using Normalizer = std::expected<std::string, std::string> (*)(std::string_view, std::string_view);

// One setting from the environment variable `variable`, else `saved`, else `fallback`. Rejected
// candidates are logged as "ignoring the {label}".
BackendValue resolve(std::string_view label, Normalizer normalizer, char const* variable,
    std::optional<std::string> const& saved, std::string const& fallback);
// Both settings for `file`, with the environment read afresh.
BackendConfig resolve_all(BackendFile const& file);

// `backend.json` in the client data directory.
std::filesystem::path file_path();
// The file; empty when missing or unreadable, empty with a warning when it does not parse.
BackendFile load_file();
BackendFile load_file(std::filesystem::path const& path);
// Writes the file, or removes it when it holds nothing. Errors: "removing backend.json: ...",
// "saving backend.json: ...".
std::expected<void, std::string> save_file(BackendFile const& file);
std::expected<void, std::string> save_file(std::filesystem::path const& path, BackendFile const& file);

// A copy of the settings in force; the first call resolves them (exactly once). Any thread.
BackendConfig config();
// The relay list in force, split.
std::vector<std::string> relay_urls();
// Makes `config` the settings in force. Any thread.
void replace_current(BackendConfig config);

// The host part of a URL for messages: after "://", up to the next "/"; the port stays.
std::string host_of(std::string_view url);

}
