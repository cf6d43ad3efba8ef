// Patterns of the permission tables: glob patterns over labels, URL patterns over page and link
// addresses, and the URL scopes that a scoped command (the opener's `open_url`) receives.
//
//   glob_match("preview*", "preview-2");                      // true
//   url_matches("http://localhost:*", "http://localhost:5173/app"); // true
//   url_matches("http://localhost:*", "http://localhost:80@evil.example/"); // false: the host is evil.example
//
// Pure functions; any thread.
#pragma once

#include "shell/shell.hpp"

#include <span>
#include <string>
#include <string_view>

namespace shell::plugins {

// A glob over the whole text: "*" any run of characters, "?" one character, "[abc]", "[a-z]" and
// "[!a]" one character of (or not of) a set, "\x" the character x itself.
bool glob_match(std::string_view pattern, std::string_view text);

// A URL pattern with an authority ("scheme://host[:port][/path]") is matched part by part against
// the parsed URL: the scheme exactly, the host as a glob (both without regard to case), the port
// ("*" or missing: any; else the number, a missing port of the URL being its scheme's default) and,
// when the pattern has one, the path as a glob. Parsing first means that user info, odd ports or a
// host hidden after "@" cannot make a URL pass for another host. A pattern without an authority
// ("mailto:*") is a glob over the whole URL text. A URL that does not parse matches nothing.
bool url_matches(std::string_view pattern, std::string_view url);

// One value of a URL scope: a URL pattern, optionally bound to the application that the caller
// names for opening the URL ("https://* with inAppBrowser").
struct UrlScopeValue {
    std::string_view pattern;
    std::string_view app; // empty: the default handler
};
UrlScopeValue parse_url_scope_value(std::string_view value);
std::string url_scope_value(std::string_view pattern, std::string_view app = {});

// Whether `url`, to be opened with `app` (empty for the default handler), is within the scopes of
// a call: some scope allows it and none denies it. A value bound to an application allows only
// that application; a value bound to none allows only the default handler, and denies for all.
bool url_allowed(std::span<AccessControl::Scope const> scopes, std::string_view url, std::string_view app);

}
