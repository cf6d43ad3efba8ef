#include "shell/plugins/patterns.hpp"

#include <gtest/gtest.h>

namespace {

using shell::plugins::glob_match;
using shell::plugins::url_matches;

TEST(PatternsTest, GlobsMatchWholeLabels)
{
    struct Row {
        char const* pattern;
        char const* text;
        bool matches;
    };
    Row const rows[] = {
        {"main", "main", true},
        {"main", "main-2", false},
        {"main", "mai", false},
        {"main", "Main", false},
        {"main*", "main-2", true},
        {"*", "", true},
        {"*", "anything", true},
        {"pre*ew", "preview", true},
        {"pre*ew", "prevue", false},
        {"*view", "preview", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"?", "", false},
        {"m?in", "main", true},
        {"[mw]ain", "wain", true},
        {"[mw]ain", "rain", false},
        {"[!m]ain", "main", false},
        {"[!m]ain", "rain", true},
        {"win[0-9]", "win7", true},
        {"win[0-9]", "winx", false},
        {"[main", "[main", true},
        {"\\*", "*", true},
        {"\\*", "x", false},
        {"a\\?c", "abc", false},
        {"a\\?c", "a?c", true},
        {"**a", "bbba", true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.pattern) + " ~ " + row.text);
        EXPECT_EQ(glob_match(row.pattern, row.text), row.matches);
    }
}

TEST(PatternsTest, GlobsStayFastOnHostileInput)
{
    // Many stars against a long text that almost matches: bounded work, not exponential.
    std::string pattern;
    for (int i = 0; i < 30; ++i)
        pattern += "a*";
    pattern += "b";
    EXPECT_FALSE(glob_match(pattern, std::string(5000, 'a')));
}

TEST(PatternsTest, UrlPatternsMatchTheParsedAddress)
{
    struct Row {
        char const* pattern;
        char const* url;
        bool matches;
    };
    Row const rows[] = {
        {"http://localhost:*", "http://localhost:5173/", true},
        {"http://localhost:*", "http://localhost/", true},
        {"http://localhost:*", "http://LOCALHOST:8080/deep/path?q=1#x", true},
        {"http://localhost:*", "HTTP://localhost:8080/", true},
        {"http://localhost:*", "https://localhost:8080/", false},
        {"http://localhost:*", "http://localhost.example.com:8080/", false},
        {"http://localhost:*", "http://localhost:80@example.com/", false},
        {"http://localhost:*", "http://user:pass@localhost:3000/", true},
        {"http://localhost:*", "http://127.0.0.1:3000/", false},
        {"http://localhost:*", "http://[::1]:3000/", false},
        {"http://localhost:*", "not a url", false},
        {"http://localhost:3000", "http://localhost:3000/", true},
        {"http://localhost:3000", "http://localhost:3001/", false},
        {"http://localhost:80", "http://localhost/", true},
        {"http://127.0.0.1:*", "http://127.0.0.1:9000/", true},
        {"http://127.0.0.1:*", "http://127.0.0.10:9000/", false},
        {"https://*", "https://example.com/", true},
        {"https://*", "https://example.com:8443/a", true},
        {"https://*", "http://example.com/", false},
        {"https://*.example.com", "https://docs.example.com/", true},
        {"https://*.example.com", "https://example.com.evil.test/", false},
        {"https://example.com/docs/*", "https://example.com/docs/a", true},
        {"https://example.com/docs/*", "https://example.com/blog/a", false},
        {"mailto:*", "mailto:someone@example.com", true},
        {"mailto:*", "tel:123", false},
        {"x-apple.systempreferences:com.apple.Notifications-Settings.extension",
            "x-apple.systempreferences:com.apple.Notifications-Settings.extension", true},
        {"x-apple.systempreferences:com.apple.Notifications-Settings.extension",
            "x-apple.systempreferences:com.apple.Other", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.pattern) + " ~ " + row.url);
        EXPECT_EQ(url_matches(row.pattern, row.url), row.matches);
    }
}

TEST(PatternsTest, ScopeValuesMayNameAnApplication)
{
    using shell::plugins::parse_url_scope_value;
    using shell::plugins::url_scope_value;
    auto plain = parse_url_scope_value("https://*");
    EXPECT_EQ(plain.pattern, "https://*");
    EXPECT_EQ(plain.app, "");
    auto const value = url_scope_value("http://localhost:*", "inAppBrowser");
    auto bound = parse_url_scope_value(value);
    EXPECT_EQ(bound.pattern, "http://localhost:*");
    EXPECT_EQ(bound.app, "inAppBrowser");

    // A denial without an application holds for every application.
    std::vector<shell::AccessControl::Scope> scopes {
        {.allow = {"https://*", url_scope_value("https://*", "inAppBrowser")}, .deny = {"https://blocked.example/*"}},
    };
    EXPECT_TRUE(shell::plugins::url_allowed(scopes, "https://fine.example/", ""));
    EXPECT_FALSE(shell::plugins::url_allowed(scopes, "https://blocked.example/x", ""));
    EXPECT_FALSE(shell::plugins::url_allowed(scopes, "https://blocked.example/x", "inAppBrowser"));
    EXPECT_FALSE(shell::plugins::url_allowed({}, "https://fine.example/", ""));
}

}
