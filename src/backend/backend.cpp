/*
 * Checks, stores and hands out the site and relay settings. Text from the environment or the saved
 * JSON takes one path: trim, parse_url, the rules in normalize, and then resolve picks the winner
 * and records its source. normalize_list runs the same path piece by piece and joins the results
 * with commas, the form in which relay_urls splits them again. The settings in force sit in one
 * Current object behind a once flag and a shared mutex, used by both config and replace_current.
 * Saving a BackendFile leaves that object alone, so a running process sees a new value only
 * through replace_current.
 */
#include "backend/backend.hpp"

#include "build_config.hpp"
#include "hosts/data_dir.hpp"
#include "json/strict.hpp"
#include "logging/log.hpp"
#include "platform/unix/unix.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <system_error>

namespace backend {

namespace {

// The logger is a function-local static, so it is fetched on the first log call and not during
// static initialisation, when the logging setup might not have run yet.
std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("backend");
    return log;
}

// 65536 bytes. load_file refuses a file only when it is larger than this, so one of exactly 65536
// bytes is still parsed.
constexpr std::size_t MAX_FILE_BYTES = 64 * 1024;
constexpr char const EXAMPLE_ORIGIN[] = "https://kestrane.example";

// A fixed set instead of std::isspace, so the answer does not change with the process locale.
bool is_ascii_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The length of the Unicode white-space character that starts (or ends) `text`, 0 when none.
std::size_t leading_space(std::string_view text)
{
    if (text.empty())
        return 0;
    if (is_ascii_space(static_cast<unsigned char>(text[0])))
        return 1;
    // The UTF-8 bytes of the white-space characters beyond ASCII, each two or three bytes long.
    // trailing_space relies on those two lengths, so a longer entry here would need a change there
    // too.
    static constexpr std::string_view WIDE[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto w : WIDE)
        if (text.starts_with(w))
            return w.size();
    return 0;
}

std::size_t trailing_space(std::string_view text)
{
    if (text.empty())
        return 0;
    if (is_ascii_space(static_cast<unsigned char>(text.back())))
        return 1;
    // Reuses the table from the other end: a suffix of n bytes counts only when leading_space says
    // that all n bytes are one character. For text ending in C2 A0, the two-byte suffix matches
    // with length 2, so 2 is returned.
    for (std::size_t n : {2u, 3u}) {
        if (text.size() >= n && leading_space(text.substr(text.size() - n)) == n)
            return n;
    }
    return 0;
}

// Takes one character off per round, so mixed ASCII and wide spaces go in any order. Text made
// only of spaces ends up empty, which makes both helpers return 0 and ends the loops. The result
// is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view text)
{
    while (auto n = leading_space(text))
        text.remove_prefix(n);
    while (auto n = trailing_space(text))
        text.remove_suffix(n);
    return text;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which bytes above 0x7F would be where char is signed.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The parts of an absolute URL that the settings care about.
struct Url {
    std::string scheme;
    bool has_credentials = false;
    std::string host; // lower case; an IPv6 address keeps its brackets
    std::string port; // empty when none or the scheme's default
    std::string path; // "/" when empty
    bool has_query = false;
    bool has_fragment = false;

    // Leaves out user name, query and fragment, for which the struct keeps only flags. A caller
    // that needs them refused has to test the flags itself, as normalize does before it calls
    // this.
    std::string serialize() const
    {
        std::string out = scheme + "://" + host;
        if (!port.empty())
            out += ":" + port;
        return out + path;
    }
};

// A small absolute-URL reader after the rules browsers use for http and https: scheme and host
// lower-cased, the default port dropped, an empty path read as "/". Other schemes are read far
// enough to name them.
std::optional<Url> parse_url(std::string_view text)
{
    Url url;
    auto colon = text.find(':');
    // Refusing a colon at position 0 also guarantees that scheme[0] below exists.
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    auto scheme = text.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0])))
        return std::nullopt;
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    url.scheme = lower(scheme);
    auto rest = text.substr(colon + 1);
    // Text such as "localhost:3000" reads as a URL with the scheme "localhost" and leaves here
    // with an empty host. normalize then answers that an https URL is needed, not that the text is
    // no URL.
    bool const special = url.scheme == "http" || url.scheme == "https";
    if (!special) {
        // Enough to tell it is not http(s): the message then names the scheme rule.
        return url;
    }
    if (!rest.starts_with("//"))
        return std::nullopt;
    rest.remove_prefix(2);
    // The authority ends at the first of "/", "?" or "#", so an "@" or ":" later in the path or
    // query is never taken for a user name or port.
    auto authority_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authority_end);
    auto tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    // The last "@" ends the user part: "a@b@c" gives the host "c". The name itself is dropped and
    // only the flag survives.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        url.has_credentials = true;
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 address has colons of its own, so the port is looked for only after the closing
    // bracket. "[::1]:9000" splits into the host "[::1]" and the port "9000"; anything but a colon
    // after the bracket is refused.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(0, close + 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return std::nullopt;
            port = after.substr(1);
        }
        for (char c : host.substr(1, host.size() - 2))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
                return std::nullopt;
    } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
        host = authority.substr(0, pc);
        port = authority.substr(pc + 1);
    }
    if (host.empty())
        return std::nullopt;
    for (char c : host)
        if (c == ' ' || c == '<' || c == '>' || c == '%' || c == '\\' || c == '^' || c == '|' || static_cast<unsigned char>(c) < 0x21)
            return std::nullopt;
    url.host = lower(host);
    // A bare colon with no digits after it counts as no port.
    if (!port.empty()) {
        // At most five digits get through, so std::stoul can neither throw nor overflow on what
        // follows.
        if (port.size() > 5 || !std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c); }))
            return std::nullopt;
        auto number = std::stoul(std::string(port));
        if (number > 65535)
            return std::nullopt;
        // Going through the number strips leading zeros: "08443" becomes "8443", and "00443" is
        // recognised as the https default and dropped. Without this, equal origins could differ as
        // text and escape the duplicate check in normalize_list.
        auto canonical = std::to_string(number);
        bool const default_port = (url.scheme == "https" && number == 443) || (url.scheme == "http" && number == 80);
        if (!default_port)
            url.port = canonical;
    }
    auto query = tail.find('?');
    auto fragment = tail.find('#');
    url.has_fragment = fragment != std::string_view::npos;
    // A "?" after the "#" belongs to the fragment. In "/#a?b" the fragment starts at 1 and the "?"
    // is at 3, so has_query stays false.
    url.has_query = query != std::string_view::npos && (!url.has_fragment || query < fragment);
    // npos is the largest value of its type, so the minimum is whichever mark comes first, or the
    // whole tail when there is neither.
    auto path_end = std::min(query, fragment);
    url.path = std::string(tail.substr(0, path_end));
    if (url.path.empty())
        url.path = "/";
    return url;
}

// `present` tells an unset variable from one that is set but empty, since both give back an empty
// string.
std::string env_text(char const* variable, bool& present)
{
    present = false;
    char const* raw = std::getenv(variable);
    if (!raw)
        return {};
    present = true;
    return raw;
}

bool valid_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = text[i];
        // The top bits of the lead byte give the length of the character, and 0 marks a byte that
        // cannot start one. For C2 A0, C2 >> 5 is 6, so n is 2, and A0 >> 6 is 2, as a
        // continuation byte must be.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The length test comes before the continuation loop, so a character cut off at the end of
        // the text is refused without reading past it.
        if (n == 0 || i + n > text.size())
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2)
                return false;
        i += n;
    }
    return true;
}

nlohmann::ordered_json value_json(BackendValue const& value)
{
    nlohmann::ordered_json out;
    out["value"] = value.value;
    out["source"] = source_name(value.source);
    out["fallback"] = value.fallback;
    return out;
}

// Two layers of result: the outer one fails on a wrong type, the inner one is empty for null. The
// caller can thus tell "not set" from "damaged".
std::expected<std::optional<std::string>, std::string> optional_string(nlohmann::json const& value, char const* key)
{
    if (value.is_null())
        return std::optional<std::string>();
    if (!value.is_string())
        return std::unexpected(std::string(key) + " must be a string or null");
    return std::optional<std::string>(value.get<std::string>());
}

std::expected<std::vector<std::string>, std::string> string_list(nlohmann::json const& value)
{
    if (!value.is_array())
        return std::unexpected(std::string("relay_urls must be an array of strings"));
    std::vector<std::string> out;
    for (auto const& item : value) {
        if (!item.is_string())
            return std::unexpected(std::string("relay_urls must be an array of strings"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// The settings in force, resolved on first use.
struct Current {
    std::shared_mutex mutex;
    std::optional<BackendConfig> config;
    std::once_flag resolved;
};

Current& current()
{
    static Current instance;
    return instance;
}

}

std::string_view source_name(BackendSource source)
{
    switch (source) {
    case BackendSource::env:
        return "env";
    case BackendSource::saved:
        return "saved";
    case BackendSource::build:
        return "build";
    // Leaves the switch for the shared return below, which also gives a value outside the
    // enumeration a name.
    case BackendSource::fallback:
        break;
    }
    return "default";
}

nlohmann::ordered_json to_json(BackendConfig const& config)
{
    nlohmann::ordered_json out;
    out["site_origin"] = value_json(config.site_origin);
    out["relay_url"] = value_json(config.relay_url);
    return out;
}

// relay_urls wins whenever it has entries, and relay_url is then ignored even if it disagrees. The
// text is returned as saved; checking it is left to resolve.
std::optional<std::string> BackendFile::saved_relays() const
{
    if (!relay_urls.empty()) {
        std::string joined;
        for (auto const& url : relay_urls)
            joined += (joined.empty() ? "" : ",") + url;
        return joined;
    }
    return relay_url;
}

// Keeps the two fields consistent: no pieces clear both, one piece fills only relay_url, and two
// or more fill relay_urls with relay_url as a copy of the first. Since blank text gives no pieces,
// it clears the relays just as nullopt does.
void BackendFile::set_relays(std::optional<std::string> const& relays)
{
    auto pieces = relays ? split_list(*relays) : std::vector<std::string>();
    relay_url = pieces.empty() ? std::nullopt : std::optional<std::string>(pieces.front());
    relay_urls = pieces.size() >= 2 ? pieces : std::vector<std::string>();
}

std::expected<BackendFile, std::string> parse_file(std::string_view text)
{
    auto parsed = json::parse_strict(text);
    if (!parsed)
        return std::unexpected(parsed.error());
    BackendFile file;
    auto const& value = *parsed;
    // These starting values are what a missing key gets. relay_urls starts as an empty array, not
    // null, because string_list refuses null.
    nlohmann::json site = nullptr, relay = nullptr, relays = nlohmann::json::array();
    if (value.is_object()) {
        if (auto it = value.find("site_origin"); it != value.end())
            site = *it;
        if (auto it = value.find("relay_url"); it != value.end())
            relay = *it;
        if (auto it = value.find("relay_urls"); it != value.end())
            relays = *it;
    } else if (value.is_array()) {
        if (value.size() != 3)
            return std::unexpected("expected an array of 3 values, got " + std::to_string(value.size()));
        site = value[0];
        relay = value[1];
        relays = value[2];
    } else {
        return std::unexpected(std::string("expected an object"));
    }
    // The object and array forms meet here and pass the same type checks. `file` is filled only
    // after all three succeed, and the first failure in this order supplies the message.
    auto s = optional_string(site, "site_origin");
    if (!s)
        return std::unexpected(s.error());
    auto r = optional_string(relay, "relay_url");
    if (!r)
        return std::unexpected(r.error());
    auto list = string_list(relays);
    if (!list)
        return std::unexpected(list.error());
    file.site_origin = std::move(*s);
    file.relay_url = std::move(*r);
    file.relay_urls = std::move(*list);
    return file;
}

std::string file_text(BackendFile const& file)
{
    // Starting from an explicit object makes a file with no values come out as "{}" and not
    // "null".
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (file.site_origin)
        out["site_origin"] = *file.site_origin;
    if (file.relay_url)
        out["relay_url"] = *file.relay_url;
    if (!file.relay_urls.empty())
        out["relay_urls"] = file.relay_urls;
    // With the replace handler, bytes that are not valid UTF-8 are written as the replacement
    // character; the default handler would throw from here.
    return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string default_site_origin() { return build_config::SITE_ORIGIN; }
std::string default_relay_url() { return build_config::RELAY_URL; }

std::vector<std::string> split_list(std::string_view text)
{
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
            if (!piece.empty())
                pieces.push_back(std::move(piece));
            // A moved-from string has an unspecified value, so it is cleared before the next piece
            // is collected.
            piece.clear();
        } else {
            piece += c;
        }
    }
    // The last piece has no separator after it and would be lost without this step.
    if (!piece.empty())
        pieces.push_back(std::move(piece));
    return pieces;
}

// The order of the checks decides the message when several rules are broken: scheme, then user
// name, then path, query and fragment, then characters. An http address elsewhere that also has a
// user name is told about https.
std::expected<std::string, std::string> normalize(std::string_view label, std::string_view text)
{
    auto const trimmed = trim(text);
    auto const url = parse_url(trimmed);
    if (!url)
        return std::unexpected(fmt::format("{} is not a URL: {}", label, trimmed));
    if (url->scheme == "http") {
        if (url->host != "localhost" && url->host != "127.0.0.1" && url->host != "[::1]")
            return std::unexpected(fmt::format("{} must use https (http only for localhost)", label));
    } else if (url->scheme != "https") {
        return std::unexpected(fmt::format("{} must be an https URL", label));
    }
    if (url->host.empty() || url->has_credentials)
        return std::unexpected(fmt::format("{} needs a host and no user name", label));
    if (url->path != "/" || url->has_query || url->has_fragment)
        return std::unexpected(fmt::format("{} must be just the scheme and host, like {}", label, EXAMPLE_ORIGIN));
    auto out = url->serialize();
    // parse_url turns an empty path into "/", so an accepted URL is serialised with a trailing
    // slash, which comes off here.
    while (out.ends_with('/'))
        out.pop_back();
    // Colon and slash are allowed because the scheme is part of the text being checked, and
    // brackets because of IPv6 hosts.
    for (unsigned char c : out)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '/' && c != '[' && c != ']')
            return std::unexpected(fmt::format("{} has characters a host name cannot", label));
    return out;
}

std::expected<std::string, std::string> normalize_list(std::string_view label, std::string_view text)
{
    std::vector<std::string> kept;
    for (auto const& piece : split_list(text)) {
        auto url = normalize(label, piece);
        // One bad piece fails the whole list; the good ones before it are not kept.
        if (!url)
            return url;
        // Compares normal forms, so spellings that differ in case, default port or trailing slash
        // count as the same relay. The first one keeps its place in the order.
        if (std::ranges::find(kept, *url) == kept.end())
            kept.push_back(std::move(*url));
    }
    if (kept.empty())
        return std::unexpected(fmt::format("{} is empty", label));
    std::string joined;
    for (auto const& url : kept)
        joined += (joined.empty() ? "" : ",") + url;
    return joined;
}

BackendValue resolve(std::string_view label, Normalizer normalizer, char const* variable,
    std::optional<std::string> const& saved, std::string const& fallback)
{
    std::optional<std::string> from_env;
    bool present = false;
    auto raw = env_text(variable, present);
    // Blank text and text that is not UTF-8 are passed over here without a log line; only text
    // that reaches the normalizer can cause a warning.
    if (present && valid_utf8(raw) && !trim(raw).empty()) {
        auto normal = normalizer(label, raw);
        if (normal)
            from_env = std::move(*normal);
        else
            LOG()->warn("ignoring the {} err={} source={}", label, normal.error(), variable);
    }
    std::optional<std::string> from_file;
    // Checked even when the environment has already supplied a value, so a bad saved setting shows
    // up in the log although it would not have been used.
    if (saved) {
        auto normal = normalizer(label, *saved);
        if (normal)
            from_file = std::move(*normal);
        else
            LOG()->warn("ignoring the {} err={} source=backend.json", label, normal.error());
    }
    if (from_env)
        return {*from_env, BackendSource::env, fallback};
    if (from_file)
        return {*from_file, BackendSource::saved, fallback};
    return {fallback, BackendSource::fallback, fallback};
}

// Only computes: the settings in force stay as they are until the result is handed to
// replace_current.
BackendConfig resolve_all(BackendFile const& file)
{
    return {
        resolve("site URL", normalize, SITE_VARIABLE, file.site_origin, default_site_origin()),
        resolve("relay URL", normalize_list, RELAY_VARIABLE, file.saved_relays(), default_relay_url()),
    };
}

std::filesystem::path file_path() { return hosts::client_data_dir() / "backend.json"; }

BackendFile load_file() { return load_file(file_path()); }

BackendFile load_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::string text;
    char buffer[4096];
    // The last, short read fails but still leaves bytes in the buffer, hence the test of gcount. A
    // file of 5000 bytes arrives as 4096 and then 904, and the third round ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > MAX_FILE_BYTES) {
            LOG()->warn("backend.json does not parse; using the defaults err=file is larger than {} bytes path={}",
                MAX_FILE_BYTES, path.string());
            return {};
        }
    }
    if (in.bad())
        return {};
    auto file = parse_file(text);
    if (!file) {
        LOG()->warn("backend.json does not parse; using the defaults err={} path={}", file.error(), path.string());
        return {};
    }
    return std::move(*file);
}

std::expected<void, std::string> save_file(BackendFile const& file) { return save_file(file_path(), file); }

std::expected<void, std::string> save_file(std::filesystem::path const& path, BackendFile const& file)
{
    // Nothing to save means no file, so the next load falls back to the defaults. A file that is
    // already gone counts as success.
    if (file.empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            return std::unexpected("removing backend.json: " + ec.message());
        return {};
    }
    std::error_code ec;
    // A bare file name has no directory to create, and `ec` then stays clear for the check below.
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return std::unexpected("saving backend.json: " + ec.message());
    auto written = platform::unix::write_private_file(path, file_text(file));
    if (!written)
        return std::unexpected("saving backend.json: " + written.error().to_string());
    return {};
}

BackendConfig config()
{
    auto& state = current();
    // Threads that arrive during the first resolution wait here until it is done, so the optional
    // read below holds a value. The file is read and the log line written before the mutex is
    // taken.
    std::call_once(state.resolved, [&] {
        auto resolved = resolve_all(load_file());
        LOG()->info("backend site={} site_source={} relay={} relay_source={}", resolved.site_origin.value,
            source_name(resolved.site_origin.source), resolved.relay_url.value, source_name(resolved.relay_url.source));
        std::unique_lock lock(state.mutex);
        if (!state.config)
            state.config = std::move(resolved);
    });
    std::shared_lock lock(state.mutex);
    // The copy is made while the shared lock is still held, so a concurrent replace_current cannot
    // change the strings halfway through.
    return *state.config;
}

std::vector<std::string> relay_urls() { return split_list(config().relay_url.value); }

void replace_current(BackendConfig config)
{
    auto& state = current();
    // Settle the first resolution first, so that it never overwrites a newer value.
    std::call_once(state.resolved, [&] {
        std::unique_lock lock(state.mutex);
        // A copy and not a move, because `config` is still needed for the assignment after the
        // call_once. The lock taken here is released before that one is taken; the mutex is not
        // recursive.
        state.config = config;
    });
    std::unique_lock lock(state.mutex);
    state.config = std::move(config);
}

std::string host_of(std::string_view url)
{
    std::string_view piece = url;
    if (auto at = url.find("://"); at != std::string_view::npos) {
        piece = url.substr(at + 3);
        if (auto next = piece.find("://"); next != std::string_view::npos)
            piece = piece.substr(0, next);
    }
    return std::string(piece.substr(0, piece.find('/')));
}

}
