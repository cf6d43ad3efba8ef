#include "gw_telemetry/gw_telemetry.hpp"

#include "text.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <vector>

namespace gw_telemetry {

namespace {

using nlohmann::json;
using detail::ascii_lower;

constexpr std::size_t MAX_TEXT_CHARS = 400;
constexpr char const ELLIPSIS[] = "\xE2\x80\xA6"; // U+2026

constexpr std::array<std::string_view, 4> LOCAL_SUFFIXES {".local", ".kest", ".lan", ".internal"};

bool is_separator(char32_t c)
{
    switch (c) {
    // White space.
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
    // Quotes and brackets that commonly wrap a path or a name.
    case '"': case '\'': case '(': case ')': case ',': case ';': case '<': case '>': case '[': case ']':
    case '`': case '{': case '}':
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_key_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Four pieces of 1 to 3 digits separated by ".".
bool looks_like_ipv4(std::string_view host)
{
    int pieces = 0;
    std::size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        auto piece = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (piece.empty() || piece.size() > 3 || !std::ranges::all_of(piece, is_digit))
            return false;
        ++pieces;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return pieces == 4;
}

bool contains_name(std::string_view lowered_word, std::optional<std::string> const& name)
{
    return name && lowered_word.find(ascii_lower(*name)) != std::string_view::npos;
}

std::vector<std::string_view> path_pieces(std::string_view path)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (i > start)
                pieces.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

std::string relative_path(std::string_view path)
{
    auto pieces = path_pieces(path);
    if (pieces.empty())
        return {};
    for (std::size_t i = pieces.size() - 1; i > 0; --i) {
        if (pieces[i] == "src") {
            std::string out;
            for (std::size_t k = i - 1; k < pieces.size(); ++k) {
                if (!out.empty())
                    out += '/';
                out += pieces[k];
            }
            return out;
        }
    }
    return std::string(pieces.back());
}

// The relative source with every piece of its path that names this computer's user or host
// replaced; a project folder named after its owner says who the owner is.
std::string scrub_source(std::string_view source, LocalNames const& names)
{
    auto relative = relative_source(source);
    std::size_t path_start = 0;
    if (auto scheme_end = relative.find(":///"); scheme_end != std::string::npos)
        path_start = scheme_end + 4;
    std::string out = relative.substr(0, path_start);
    std::string_view path = std::string_view(relative).substr(path_start);
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        auto lowered = ascii_lower(piece);
        if (!piece.empty() && contains_name(lowered, names.host))
            out += "<host>";
        else if (!piece.empty() && contains_name(lowered, names.user))
            out += "<user>";
        else
            out += piece;
        if (slash == std::string_view::npos)
            break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

void scrub_string_field(json& object, char const* key, LocalNames const& names)
{
    auto it = object.find(key);
    if (it != object.end() && it->is_string())
        *it = detail::scrub_text(it->get_ref<std::string const&>(), names);
}

// Calls `fn` for each entry of a list given as an array or as {"values": [...]}.
template<typename Fn>
void for_each_entry(json& list, Fn&& fn)
{
    json* entries = &list;
    if (list.is_object()) {
        auto it = list.find("values");
        if (it == list.end())
            return;
        entries = &*it;
    }
    if (!entries->is_array())
        return;
    for (auto& entry : *entries)
        if (entry.is_object())
            fn(entry);
}

void keep_only(json& object, std::initializer_list<std::string_view> fields)
{
    for (auto it = object.begin(); it != object.end();) {
        if (std::ranges::find(fields, std::string_view(it.key())) == fields.end())
            it = object.erase(it);
        else
            ++it;
    }
}

void scrub_contexts(json& contexts)
{
    if (!contexts.is_object())
        return;
    for (auto it = contexts.begin(); it != contexts.end();) {
        auto& context = it.value();
        if (!context.is_object()) {
            it = contexts.erase(it);
            continue;
        }
        // A context without its own type is of the kind its key names.
        std::string kind = it.key();
        if (auto type = context.find("type"); type != context.end() && type->is_string())
            kind = type->get<std::string>();
        bool keep = true;
        if (kind == "device") {
            keep_only(context, {"type", "family", "model", "model_id", "arch", "battery_level", "orientation",
                                   "simulator", "memory_size", "free_memory", "usable_memory", "storage_size",
                                   "free_storage", "external_storage_size", "external_free_storage"});
        } else if (kind == "os") {
            keep_only(context, {"type", "name", "version", "build", "kernel_version", "rooted"});
        } else if (kind == "runtime") {
            keep_only(context, {"type", "name", "version"});
        } else if (kind == "app") {
            keep_only(context, {"type", "app_start_time", "build_type", "app_identifier", "app_name", "app_version",
                                   "app_build"});
        } else if (kind == "browser" || kind == "trace" || kind == "gpu" || kind == "otel" || kind == "response") {
            keep = false;
        } else {
            keep = it.key() == TOOLCHAIN_CONTEXT;
        }
        if (keep)
            ++it;
        else
            it = contexts.erase(it);
    }
}

void scrub_tags(json& tags)
{
    if (tags.is_object()) {
        for (auto it = tags.begin(); it != tags.end();)
            it = it.key() == "surface" ? std::next(it) : tags.erase(it);
    } else if (tags.is_array()) {
        json kept = json::array();
        for (auto& pair : tags)
            if (pair.is_array() && pair.size() == 2 && pair[0] == "surface")
                kept.push_back(pair);
        tags = std::move(kept);
    }
}

}

std::string relative_source(std::string_view source)
{
    auto sep = source.find("://");
    if (sep == std::string_view::npos)
        return relative_path(source);
    auto scheme = source.substr(0, sep);
    auto rest = source.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (scheme == "file")
        return relative_path(rest);
    // The host and port say which machine served the page (a LAN address in development); only the
    // path is kept.
    auto slash = rest.find('/');
    auto path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    std::string out(scheme);
    out += ":///";
    if (path.starts_with("@fs/"))
        out += relative_path(path.substr(4));
    else
        out += path;
    return out;
}

std::string detail::scrub_word(std::string_view word, LocalNames const& names)
{
    if (word.empty())
        return {};
    auto lowered = ascii_lower(word);
    if (lowered.find("://") != std::string::npos)
        return "<url>";
    if (word.starts_with('~') || word.find('\\') != std::string_view::npos)
        return "<path>";
    if (word.find('/') != std::string_view::npos && word.size() > 3)
        return "<path>";
    if (word.find('@', 1) != std::string_view::npos && word.find('.', word.find('@') + 1) != std::string_view::npos)
        return "<email>";
    if (word.find('=', 1) != std::string_view::npos) {
        auto key = word.substr(0, word.find('='));
        if (std::ranges::all_of(key, is_key_char))
            return std::string(key) + "=<redacted>";
    }
    std::string_view host = lowered;
    while (!host.empty() && (host.back() == ':' || host.back() == '.'))
        host.remove_suffix(1);
    host = host.substr(0, host.find(':'));
    if (looks_like_ipv4(host))
        return "<ip>";
    if (std::ranges::any_of(LOCAL_SUFFIXES, [&](std::string_view s) { return host.ends_with(s); }))
        return "<host>";
    if (contains_name(lowered, names.host))
        return "<host>";
    if (contains_name(lowered, names.user))
        return "<user>";
    return std::string(word);
}

std::string detail::scrub_text(std::string_view text, LocalNames const& names)
{
    std::string homeless(text);
    if (names.home && !names.home->empty()) {
        std::string out;
        std::size_t at = 0;
        for (auto hit = homeless.find(*names.home); hit != std::string::npos; hit = homeless.find(*names.home, at)) {
            out.append(homeless, at, hit - at);
            out += '~';
            at = hit + names.home->size();
        }
        out.append(homeless, at);
        homeless = std::move(out);
    }

    std::string result;
    result.reserve(homeless.size());
    std::string_view rest = homeless;
    std::size_t word_start = 0;
    // A byte that is not valid UTF-8 steps as U+FFFD, which is no separator: it stays in its word.
    for (std::size_t i = 0; i < rest.size();) {
        auto step = utf8_step(rest, i);
        if (is_separator(step.code_point)) {
            result += scrub_word(rest.substr(word_start, i - word_start), names);
            result.append(rest.substr(i, step.length));
            word_start = i + step.length;
        }
        i += step.length;
    }
    result += scrub_word(rest.substr(word_start), names);

    if (count_code_points(result) > MAX_TEXT_CHARS) {
        std::string cut(first_code_points(result, MAX_TEXT_CHARS));
        cut += ELLIPSIS;
        return cut;
    }
    return result;
}

void detail::scrub_stack(json& stacktrace, LocalNames const& names)
{
    if (!stacktrace.is_object())
        return;
    stacktrace.erase("registers");
    auto frames = stacktrace.find("frames");
    if (frames == stacktrace.end() || !frames->is_array())
        return;
    for (auto& frame : *frames) {
        if (!frame.is_object())
            continue;
        for (auto const* key : {"abs_path", "package", "context_line", "vars", "pre_context", "post_context"})
            frame.erase(key);
        if (auto file = frame.find("filename"); file != frame.end() && file->is_string())
            *file = scrub_source(file->get_ref<std::string const&>(), names);
        // A script's function text can carry a URL or a path ("eval at f (http://…)").
        scrub_string_field(frame, "function", names);
    }
}

json detail::scrub_event(json event, LocalNames const& names, std::string const* install_id)
{
    if (!event.is_object())
        return event;
    event.erase("server_name");
    event.erase("request");
    if (install_id)
        event["user"] = json {{"id", *install_id}};
    else
        event.erase("user");
    for (auto const* key : {"extra", "modules", "breadcrumbs", "template", "debug_meta"})
        event.erase(key);
    if (auto tags = event.find("tags"); tags != event.end())
        scrub_tags(*tags);

    for (auto const* key : {"culprit", "transaction", "message"})
        scrub_string_field(event, key, names);
    if (auto entry = event.find("logentry"); entry != event.end() && entry->is_object()) {
        scrub_string_field(*entry, "message", names);
        entry->erase("params");
    }

    if (auto exceptions = event.find("exception"); exceptions != event.end()) {
        for_each_entry(*exceptions, [&](json& exception) {
            // The type and module of a script's error are whatever the script named them.
            for (auto const* key : {"value", "type", "module"})
                scrub_string_field(exception, key, names);
            for (auto const* key : {"stacktrace", "raw_stacktrace"})
                if (auto st = exception.find(key); st != exception.end())
                    scrub_stack(*st, names);
            if (auto mechanism = exception.find("mechanism"); mechanism != exception.end() && mechanism->is_object()) {
                mechanism->erase("data");
                scrub_string_field(*mechanism, "description", names);
            }
        });
    }
    if (auto threads = event.find("threads"); threads != event.end()) {
        for_each_entry(*threads, [&](json& thread) {
            thread.erase("name");
            for (auto const* key : {"stacktrace", "raw_stacktrace"})
                if (auto st = thread.find(key); st != thread.end())
                    scrub_stack(*st, names);
        });
    }
    if (auto st = event.find("stacktrace"); st != event.end())
        scrub_stack(*st, names);
    if (auto contexts = event.find("contexts"); contexts != event.end())
        scrub_contexts(*contexts);
    return event;
}

std::string scrub_text(std::string_view text) { return detail::scrub_text(text, detail::local_names()); }

std::string scrub_word(std::string_view word) { return detail::scrub_word(word, detail::local_names()); }

void scrub_stack(json& stacktrace) { detail::scrub_stack(stacktrace, detail::local_names()); }

json scrub_event(json event) { return detail::scrub_event(std::move(event), detail::local_names(), INSTALL_ID.get()); }

}
