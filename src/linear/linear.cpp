/*
 * Keeps the user's Linear key in `linear.json` and sends GraphQL requests with it.
 * `linear_connect` proves a pasted key by asking Linear who it belongs to, and writes the file
 * only after a usable answer; `linear_status` answers from that file alone and `linear_disconnect`
 * deletes it. Requests pass through `graphql`, which takes the shared client, sends on a blocking
 * worker and hands status and body to `read_reply`, where they become either `data` or a
 * `LinearError`. The client pointer is the shared mutable state: `CLIENT_MUTEX` guards it, and
 * `client::configure` may replace it between requests.
 */
#include "linear/linear.hpp"

#include "account/site.hpp"
#include "build_config.hpp"
#include "hosts/data_dir.hpp"
#include "json/strict.hpp"
#include "linear/detail/text.hpp"
#include "logging/log.hpp"
#include "pairings/pairing_string.hpp"
#include "platform/unix/unix.hpp"
#include "rt/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace linear {

namespace {

// Built on first use, so it does not depend on the order in which static objects of different
// files are initialised.
auto const& LOG()
{
    static auto const logger = logging::target("linear");
    return logger;
}

// A key file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t MAX_KEY_FILE_BYTES = 64 * 1024;
// Linear's replies to the queries sent here are small; this bounds a misbehaving server.
constexpr std::size_t MAX_REPLY_BYTES = 4 * 1024 * 1024;
constexpr std::size_t MAX_REPLY_DEPTH = 64;

// Handed out as a shared pointer to const: nothing changes after construction, and a replaced
// client lives until the last request holding it ends.
struct Client {
    http::Client http;
    std::string endpoint;
    std::chrono::milliseconds limit;
};

// Held just while `CLIENT` is read, built or swapped, never while a request is under way.
std::mutex CLIENT_MUTEX;
std::shared_ptr<Client const> CLIENT;

// An empty endpoint selects the URL from the build configuration, so default options give a
// working client.
std::shared_ptr<Client const> make_client(client::Options options)
{
    auto endpoint = options.endpoint.empty() ? std::string(build_config::LINEAR_GRAPHQL_URL) : std::move(options.endpoint);
    return std::make_shared<Client const>(
        Client {http::Client({.user_agent = account::user_agent()}), std::move(endpoint), options.limit});
}

// The shared client, built by the first caller (later ones wait for that build under the lock).
std::shared_ptr<Client const> shared_client()
{
    std::lock_guard lock(CLIENT_MUTEX);
    if (!CLIENT)
        CLIENT = make_client({});
    // The returned pointer is copied before the lock is released, so a concurrent `configure`
    // cannot change `CLIENT` in the middle of the copy.
    return CLIENT;
}

// A header value may hold tabs but no other control character.
bool fits_a_header(std::string_view value)
{
    return std::ranges::none_of(value, [](char c) {
        // Without the cast, a platform with signed `char` would see UTF-8 bytes from 0x80 up as
        // negative, hence below 0x20, and refuse them.
        auto const u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

std::optional<std::string> string_member(nlohmann::json const& object, char const* key)
{
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// The comparison is exact, case included; an absent or non-string code counts as no match.
bool has_extension_code(nlohmann::json const& element, std::string_view code)
{
    auto const* found = wire::at_pointer(element, "/extensions/code");
    return found && found->is_string() && found->get_ref<std::string const&>() == code;
}

// Changes A to Z alone, whatever the locale: 'N' (78) becomes 'n' (110), and the bytes of
// multi-byte characters stay as they are.
std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return out;
}

// The parser's text without what it last read: that may be a piece of the key.
std::string without_content(std::string error)
{
    // Everything from the first marker to the end goes: "syntax error; last read: 'abc'" becomes
    // "syntax error". Text without the marker is returned whole.
    if (auto cut = error.find("; last read"); cut != std::string::npos)
        error.erase(cut);
    return error;
}

// Walks the text one code point at a time and stops at the first bad sequence. Empty text is
// valid, which `load_file` relies on.
bool valid_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto const c = static_cast<unsigned char>(text[i]);
        // The leading bits give the sequence length: 0xC3 is 110 00011, so two bytes. A stray
        // continuation byte such as 0x80 matches no pattern, gets 0 and is refused, as is a
        // sequence cut off by the end of the text.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        // The mask drops the length bits: 0x1f for two bytes, 0x0f for three, 0x07 for four. For
        // C3 A9 the start is 0x03, and the loop makes (0x03 << 6) | 0x29 = 0xE9.
        std::uint32_t point = length == 1 ? c : c & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto const next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            point = (point << 6) | (next & 0x3f);
        }
        // A code point must use its shortest form: C0 80 decodes to 0, which fits in one byte, so
        // it is refused. Surrogates and values above 0x10ffff are refused below.
        bool const overlong = (length == 2 && point < 0x80) || (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
        if (overlong || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

// Up to `limit` bytes of a regular file; nothing when it cannot be opened or read.
std::optional<std::string> read_at_most(std::filesystem::path const& path, std::size_t limit)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> text;
    struct stat info {};
    // Checked on the open descriptor, so the answer concerns the very file that is read, even if
    // the path is replaced meanwhile. A directory can be opened read-only too, and is turned away
    // here.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        text.emplace();
        char buffer[4096];
        // One `read` may return less than asked, so the loop goes on until the limit or the end of
        // the file. An empty regular file gives an empty string, not nothing.
        while (text->size() < limit) {
            auto const n = ::read(fd, buffer, std::min(sizeof buffer, limit - text->size()));
            // A signal interrupted the call before any byte arrived; the read is simply tried
            // again.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                // Drops the bytes already collected, so that a partial read is not taken for the
                // whole file.
                text.reset();
                break;
            }
            if (n == 0)
                break;
            text->append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return text;
}

// Carries the names but neither the key nor the viewer id, so those two stay out of what callers
// get.
LinearStatus status_of(KeyFile const& file)
{
    return {true, file.user_name, file.org_name};
}

}

std::string_view code_name(Code code)
{
    switch (code) {
    case Code::not_connected: return "not_connected";
    case Code::unauthorized: return "unauthorized";
    case Code::not_found: return "not_found";
    case Code::network: return "network";
    case Code::other: return "other";
    }
    // Reached just by a value outside the enumerators; the switch has no default, which lets
    // compilers warn when a new code is left out.
    return "other";
}

void to_json(nlohmann::json& out, LinearError const& error)
{
    out = nlohmann::json {{"code", code_name(error.code)}, {"message", error.message}};
}

// Both names are written even when unset, as null, so a reader can count on the members being
// there.
void to_json(nlohmann::json& out, LinearStatus const& status)
{
    out = nlohmann::json::object();
    out["connected"] = status.connected;
    out["user_name"] = status.user_name ? nlohmann::json(*status.user_name) : nlohmann::json(nullptr);
    out["org_name"] = status.org_name ? nlohmann::json(*status.org_name) : nlohmann::json(nullptr);
}

// Stops at the first problem, checking members in the order of the list below. Extra members are
// ignored and empty strings accepted. The errors name members but not their values, because
// `load_file` logs them.
std::expected<KeyFile, std::string> parse_key_file(std::string_view text)
{
    auto value = json::parse_strict(text, 16);
    if (!value)
        return std::unexpected(without_content(std::move(value).error()));
    if (!value->is_object())
        return std::unexpected(std::string("invalid type: expected an object"));
    KeyFile file;
    for (auto [key, slot] : {std::pair {"key", &file.key}, std::pair {"user_name", &file.user_name},
             std::pair {"org_name", &file.org_name}, std::pair {"viewer_id", &file.viewer_id}}) {
        auto it = value->find(key);
        if (it == value->end())
            return std::unexpected(std::string("missing field `") + key + "`");
        if (!it->is_string())
            return std::unexpected(std::string("invalid type for `") + key + "`: expected a string");
        *slot = it->get<std::string>();
    }
    return file;
}

// The ordered type keeps the members in the order they are added; plain `nlohmann::json` would
// sort them by name.
std::string key_file_text(KeyFile const& file)
{
    nlohmann::ordered_json out;
    out["key"] = file.key;
    out["user_name"] = file.user_name;
    out["org_name"] = file.org_name;
    out["viewer_id"] = file.viewer_id;
    // With the `replace` handler, invalid UTF-8 in a name becomes U+FFFD; the default handler
    // would throw.
    return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::filesystem::path key_file_path()
{
    return hosts::client_data_dir() / "linear.json";
}

std::optional<KeyFile> load_file()
{
    auto const path = key_file_path();
    // 1. The whole file; a read that fails for any reason is no record, without a word.
    auto text = read_at_most(path, MAX_KEY_FILE_BYTES + 1);
    // The read asks for one byte over the maximum, so 65537 bytes back means too large. Such a
    // file is checked as an empty view, which passes, so that it reaches step 2 and is logged;
    // text that is not UTF-8 ends here silently.
    if (!text || !valid_utf8(text->size() > MAX_KEY_FILE_BYTES ? std::string_view() : std::string_view(*text)))
        return std::nullopt;
    // 2. A file that reads but is no key file is damaged: said once per read, and left as it is.
    auto file = text->size() > MAX_KEY_FILE_BYTES
        ? std::expected<KeyFile, std::string>(std::unexpected("file is larger than " + std::to_string(MAX_KEY_FILE_BYTES) + " bytes"))
        : parse_key_file(*text);
    if (!file) {
        LOG()->warn("linear.json failed to parse — treating as not connected err={} path={}", file.error(), path.string());
        return std::nullopt;
    }
    return std::move(*file);
}

std::expected<void, std::string> save_file(KeyFile const& file)
{
    auto const dir = hosts::client_data_dir();
    std::error_code ec;
    // A directory that already exists is not an error.
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::unexpected(ec.message());
    auto written = platform::unix::write_private_file(dir / "linear.json", key_file_text(file));
    if (!written)
        return std::unexpected(written.error().to_string());
    return {};
}

namespace client {

void configure(Options options)
{
    // Built before the lock is taken, so other callers wait only for the swap. Requests already
    // under way keep the client they started with.
    auto next = make_client(std::move(options));
    std::lock_guard lock(CLIENT_MUTEX);
    CLIENT = std::move(next);
}

}

// The order of the steps decides the outcome: 401 wins over any body, and a non-empty error list
// wins over both the status and any `data` beside it, so a 200 with errors is a failure.
std::expected<nlohmann::json, LinearError> read_reply(std::uint16_t status, std::string_view body)
{
    // 1. A body that is not JSON has neither errors nor data.
    auto parsed = json::parse_strict(body, MAX_REPLY_DEPTH);
    // An unreadable body becomes null, fails both object checks below and ends in the sentence
    // with the HTTP status.
    nlohmann::json const value = parsed ? std::move(*parsed) : nlohmann::json();

    // 2.
    if (status == 401)
        return std::unexpected(LinearError {Code::unauthorized, KEY_REJECTED});

    // 3. The error list, when there is a non-empty one.
    nlohmann::json const* errors = nullptr;
    if (value.is_object()) {
        auto it = value.find("errors");
        if (it != value.end() && it->is_array() && !it->empty())
            errors = &*it;
    }
    if (errors) {
        // 4.
        for (auto const& element : *errors)
            if (has_extension_code(element, "AUTHENTICATION_ERROR"))
                return std::unexpected(LinearError {Code::unauthorized, KEY_REJECTED});

        // 5. A chosen member that is not a string gives the generic sentence, without falling back.
        auto const& first = errors->front();
        std::string chosen = GENERIC_ERROR;
        // The presentable message, when present, is preferred over `message`, even if it turns out
        // not to be a string.
        if (auto const* presentable = wire::at_pointer(first, "/extensions/userPresentableMessage")) {
            if (presentable->is_string())
                chosen = presentable->get<std::string>();
        } else if (first.is_object() && first.contains("message")) {
            if (first["message"].is_string())
                chosen = first["message"].get<std::string>();
        }

        // 6.
        auto const message = string_member(first, "message");
        // Both texts are searched, since the presentable one may hide the cause: with message
        // "Entity not found" and presentable text "Could not load", the result is `not_found`
        // saying "Could not load". Only the first error's text counts, while the code checks look
        // at every error.
        if ((message && ascii_lower(*message).contains("not found")) || ascii_lower(chosen).contains("not found"))
            return std::unexpected(LinearError {Code::not_found, chosen});

        // 7.
        for (auto const& element : *errors)
            if (has_extension_code(element, "RATELIMITED"))
                return std::unexpected(LinearError {Code::other, RATE_LIMITED});

        // 8.
        return std::unexpected(LinearError {Code::other, "Linear: " + chosen});
    }

    // 9.
    if (value.is_object() && status >= 200 && status <= 299) {
        // Null `data` counts as none, so a 200 with it gives "Linear answered HTTP 200 with no
        // data."
        auto it = value.find("data");
        if (it != value.end() && !it->is_null())
            return *it;
    }
    return std::unexpected(LinearError {Code::other, "Linear answered HTTP " + std::to_string(status) + " with no data."});
}

// Timeouts and failed connections get fixed wording; other kinds show the error's own message.
LinearError cannot_reach(http::Error const& error)
{
    std::string reason = error.kind == http::ErrorKind::timeout ? std::string("the request timed out")
        : error.kind == http::ErrorKind::connect              ? std::string("the connection failed")
                                                               : error.message;
    return {Code::network, "Couldn't reach Linear: " + reason + "."};
}

// The parameters are taken by value because a coroutine outlives the full call expression once
// suspended, and references to temporaries could dangle.
asio::awaitable<std::expected<nlohmann::json, LinearError>> graphql(std::string key, std::string query,
    nlohmann::json variables)
{
    // 1.
    auto const client = shared_client();

    // 3. A key that cannot be a header value is not sent; the error does not show it.
    if (!fits_a_header(key))
        co_return std::unexpected(cannot_reach(
            http::Error {http::ErrorKind::invalid_request, "the value of header Authorization holds a control character"}));

    // 2, 4.
    nlohmann::json const body {{"query", std::move(query)}, {"variables", std::move(variables)}};
    auto request = http::Request::post(client->endpoint);
    request.header("Authorization", std::move(key), http::Sensitivity::sensitive);
    request.json_body(body);
    request.limit(client->limit);
    // Connecting may not take longer than the whole request: with a limit of 5 s, a connect
    // timeout of 10 s would drop to 5 s.
    request.connect_timeout = std::min(request.connect_timeout, client->limit);
    request.max_response_bytes = MAX_REPLY_BYTES;

    // 5, 6. Sending and reading the whole answer share the one limit.
    auto job = [client, request = std::move(request)] { return client->http.send(request); };
    // The send blocks, so it runs on a worker while the coroutine waits. The job holds its own
    // client pointer, which keeps the client alive if `configure` swaps it meanwhile.
    auto answer = co_await rt::spawn_blocking(std::move(job));
    if (!answer)
        co_return std::unexpected(cannot_reach(answer.error()));

    // 7.
    auto const status = static_cast<std::uint16_t>(std::clamp<long>(answer->status, 0, 65535));
    // The clamp comes before the narrowing cast so that an odd status cannot wrap into a
    // meaningful one: 65937 would otherwise become 401.
    co_return read_reply(status, answer->body);
}

// A failure before the save leaves an earlier key file untouched.
asio::awaitable<std::expected<LinearStatus, LinearError>> linear_connect(std::string key)
{
    // 1.
    auto const trimmed = std::string(pairings::trim_whitespace(key));
    if (trimmed.empty())
        co_return std::unexpected(LinearError {Code::unauthorized, PASTE_FIRST});

    // 2.
    auto data = co_await graphql(trimmed, "query { viewer { id name } organization { name } }", nlohmann::json::object());
    if (!data)
        co_return std::unexpected(std::move(data).error());

    // 3, 4.
    auto const* id = wire::at_pointer(*data, "/viewer/id");
    auto const* name = wire::at_pointer(*data, "/viewer/name");
    // Id and name are both required; a missing organization name is stored as an empty string
    // instead.
    if (!id || !id->is_string() || !name || !name->is_string())
        co_return std::unexpected(LinearError {Code::other, WHOSE_KEY});
    auto const* org = wire::at_pointer(*data, "/organization/name");

    KeyFile const file {
        .key = trimmed,
        .user_name = name->get<std::string>(),
        .org_name = org && org->is_string() ? org->get<std::string>() : std::string(),
        .viewer_id = id->get<std::string>(),
    };

    // 5.
    auto job = [file] { return save_file(file); };
    // The job works on its own copy of the record, so `file` is still there for the status below.
    auto saved = co_await rt::spawn_blocking(std::move(job));
    if (!saved)
        co_return std::unexpected(LinearError {Code::other, "Couldn't save the key on this device: " + saved.error()});

    // 6.
    co_return status_of(file);
}

// Deletes the local record without contacting Linear. Having no file counts as success, so it can
// be called repeatedly.
asio::awaitable<std::expected<LinearStatus, LinearError>> linear_disconnect()
{
    std::error_code ec;
    std::filesystem::remove(key_file_path(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        co_return std::unexpected(LinearError {Code::other, "Couldn't remove the saved key: " + ec.message()});
    co_return LinearStatus {};
}

// Sends no request, so a key revoked at Linear still reads as connected here. A missing or damaged
// file reads as not connected.
asio::awaitable<LinearStatus> linear_status()
{
    auto file = load_file();
    co_return file ? status_of(*file) : LinearStatus {};
}

}
