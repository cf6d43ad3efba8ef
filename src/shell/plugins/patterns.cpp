#include "shell/plugins/patterns.hpp"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace shell::plugins {

namespace {

constexpr std::string_view WITH = " with ";

char lower(char c) { return g_ascii_tolower(c); }

std::string lowered(std::string_view text)
{
    std::string out(text);
    std::ranges::transform(out, out.begin(), lower);
    return out;
}

// One "[...]" set at the start of `pattern`; returns whether `c` is in it and how long the set is,
// or nothing when the bracket is not closed (it is then an ordinary character).
std::optional<std::pair<bool, size_t>> match_set(std::string_view pattern, char c)
{
    size_t i = 1;
    bool negate = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
    if (negate)
        ++i;
    bool found = false;
    bool first = true;
    for (; i < pattern.size(); ++i) {
        if (pattern[i] == ']' && !first)
            return std::pair {found != negate, i + 1};
        first = false;
        char from = pattern[i];
        char to = from;
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            to = pattern[i + 2];
            i += 2;
        }
        if (c >= from && c <= to)
            found = true;
    }
    return std::nullopt;
}

std::optional<int> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    return std::nullopt;
}

struct ParsedUri {
    std::string scheme;
    std::string host;
    int port = -1;
    std::string path;
};

std::optional<ParsedUri> parse_uri(std::string_view text)
{
    std::string owned(text);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GUri) uri = g_uri_parse(owned.c_str(), G_URI_FLAGS_NONE, &error);
    if (!uri)
        return std::nullopt;
    ParsedUri out;
    out.scheme = lowered(g_uri_get_scheme(uri));
    if (char const* host = g_uri_get_host(uri))
        out.host = lowered(host);
    out.port = g_uri_get_port(uri);
    out.path = g_uri_get_path(uri);
    return out;
}

}

bool glob_match(std::string_view pattern, std::string_view text)
{
    // One element of the pattern other than "*" against one character: the position after the
    // element when it matches, else nothing.
    auto step = [&](size_t p, char c) -> std::optional<size_t> {
        char e = pattern[p];
        if (e == '?')
            return p + 1;
        if (e == '[') {
            if (auto set = match_set(pattern.substr(p), c))
                return set->first ? std::optional<size_t>(p + set->second) : std::nullopt;
            // An unclosed bracket stands for itself.
        }
        if (e == '\\' && p + 1 < pattern.size())
            return pattern[p + 1] == c ? std::optional<size_t>(p + 2) : std::nullopt;
        return e == c ? std::optional<size_t>(p + 1) : std::nullopt;
    };
    // Iterative matching that remembers only the last star: it never backtracks further, so the
    // time stays bounded by the product of the two lengths.
    size_t p = 0, t = 0;
    std::optional<std::pair<size_t, size_t>> star;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = std::pair {++p, t};
            continue;
        }
        if (p < pattern.size()) {
            if (auto next = step(p, text[t])) {
                p = *next, ++t;
                continue;
            }
        }
        if (!star)
            return false;
        p = star->first;
        t = ++star->second;
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool url_matches(std::string_view pattern, std::string_view url)
{
    auto sep = pattern.find("://");
    if (sep == std::string_view::npos) {
        // Without an authority only the URL's own text is there to match, and only if it parses.
        return parse_uri(url) && glob_match(pattern, url);
    }
    auto parsed = parse_uri(url);
    if (!parsed)
        return false;
    if (lowered(pattern.substr(0, sep)) != parsed->scheme)
        return false;

    auto rest = pattern.substr(sep + 3);
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    std::optional<std::string_view> path_pattern;
    if (slash != std::string_view::npos)
        path_pattern = rest.substr(slash);

    std::string_view host_pattern = authority;
    std::string_view port_pattern;
    auto colon = authority.rfind(':');
    auto bracket = authority.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host_pattern = authority.substr(0, colon);
        port_pattern = authority.substr(colon + 1);
    }

    if (!glob_match(lowered(host_pattern), parsed->host))
        return false;
    if (!port_pattern.empty() && port_pattern != "*") {
        int wanted = 0;
        auto [end, ec] = std::from_chars(port_pattern.data(), port_pattern.data() + port_pattern.size(), wanted);
        if (ec != std::errc() || end != port_pattern.data() + port_pattern.size())
            return false;
        auto port = parsed->port >= 0 ? std::optional<int>(parsed->port) : default_port(parsed->scheme);
        if (port != wanted)
            return false;
    }
    if (path_pattern && !glob_match(*path_pattern, parsed->path))
        return false;
    return true;
}

UrlScopeValue parse_url_scope_value(std::string_view value)
{
    auto at = value.rfind(WITH);
    if (at == std::string_view::npos)
        return {value, {}};
    return {value.substr(0, at), value.substr(at + WITH.size())};
}

std::string url_scope_value(std::string_view pattern, std::string_view app)
{
    std::string out(pattern);
    if (!app.empty()) {
        out += WITH;
        out += app;
    }
    return out;
}

bool url_allowed(std::span<AccessControl::Scope const> scopes, std::string_view url, std::string_view app)
{
    bool allowed = false;
    for (auto const& scope : scopes) {
        for (auto const& value : scope.deny) {
            auto entry = parse_url_scope_value(value);
            if ((entry.app.empty() || entry.app == app) && url_matches(entry.pattern, url))
                return false;
        }
        for (auto const& value : scope.allow) {
            auto entry = parse_url_scope_value(value);
            if (entry.app == app && url_matches(entry.pattern, url))
                allowed = true;
        }
    }
    return allowed;
}

}
