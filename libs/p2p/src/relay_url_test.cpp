/*
 * Tests relay URL parsing with tables of inputs: what each accepted spelling is normalised to, and
 * the exact error for each refused one. Smaller tests then use parsed URLs for the loopback check
 * and for equality. Each row is traced by its input, so a failure names the URL that caused it.
 */
#include "p2p/relay_url.hpp"

#include <gtest/gtest.h>

namespace {

using p2p::RelayUrl;

TEST(RelayUrlParse, NormalisesToOneTextPerRelay)
{
    struct Row {
        char const* input;
        char const* text;
        char const* authority;
        std::uint16_t port;
        char const* path;
    };
    // The rows change one thing at a time: letter case, a default port written out, another port,
    // an IPv6 spelling, a missing path, an empty port. The case of "/Sub/Path/" must survive,
    // since only scheme and host are lowercased.
    for (auto const& row : std::vector<Row> {
             { "HTTPS://Relay.Example.COM", "https://relay.example.com/", "relay.example.com", 443, "/" },
             { "https://relay.example.com:443/", "https://relay.example.com/", "relay.example.com", 443, "/" },
             { "https://relay.example.com:8443", "https://relay.example.com:8443/", "relay.example.com:8443", 8443, "/" },
             { "http://127.0.0.1:3340", "http://127.0.0.1:3340/", "127.0.0.1:3340", 3340, "/" },
             { "http://localhost:80", "http://localhost/", "localhost", 80, "/" },
             { "http://[0:0::1]:9000/x?y#z", "http://[::1]:9000/x?y#z", "[::1]:9000", 9000, "/x" },
             { "https://relay.example.com/Sub/Path/", "https://relay.example.com/Sub/Path/", "relay.example.com", 443, "/Sub/Path/" },
             { "https://relay.example.com?q", "https://relay.example.com/?q", "relay.example.com", 443, "/" },
             { "https://relay.example.com:", "https://relay.example.com/", "relay.example.com", 443, "/" },
         }) {
        SCOPED_TRACE(row.input);
        auto url = RelayUrl::parse(row.input);
        // Stops the test here on an error, because the lines below read the value.
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->text(), row.text);
        EXPECT_EQ(url->authority(), row.authority);
        EXPECT_EQ(url->port(), row.port);
        EXPECT_EQ(url->path(), row.path);
        // The normal form is a fixed point.
        EXPECT_EQ(RelayUrl::parse(url->text())->text(), url->text());
    }
}

TEST(RelayUrlParse, RefusesWhatIsNotAnAbsoluteUrlOfAHost)
{
    struct Row {
        char const* input;
        char const* error;
    };
    for (auto const& row : std::vector<Row> {
             { "relay.example.com", "not an absolute URL (no scheme)" },
             { "1http://x", "not an absolute URL (no scheme)" },
             { "mailto:relay@example.com", "the scheme must be followed by \"//\" and a host" },
             { "https://user:pw@relay.example.com/", "user names and passwords are not allowed" },
             { "https://relay example.com/", "spaces and control characters are not allowed" },
             { "https://relay.example.com/\n", "spaces and control characters are not allowed" },
             { "https://r\xc3\xa9lay.example/", "only ASCII characters are allowed (write host names in punycode)" },
             { "https:\\\\relay.example.com", "backslashes are not allowed" },
             { "https:///path", "the host is empty" },
             { "https://:443/", "the host is empty" },
             { "https://relay.example.com:99999/", "not a valid port: 99999" },
             { "https://relay.example.com:44a/", "not a valid port: 44a" },
             { "https://[::1/", "unclosed IPv6 address" },
             { "https://[::g]/", "not a valid IPv6 address: ::g" },
             { "https://[::1]x/", "unexpected text after the IPv6 address" },
             { "https://1.2.3/", "not a valid IPv4 address: 1.2.3" },
             { "https://0x7f.1/", "not a valid IPv4 address: 0x7f.1" },
             { "https://relay<x>/", "the host holds a character that is not allowed: '<'" },
         }) {
        SCOPED_TRACE(row.input);
        auto url = RelayUrl::parse(row.input);
        // If a URL is accepted by mistake, the message shows what it was normalised to.
        ASSERT_FALSE(url.has_value()) << url->text();
        EXPECT_EQ(url.error(), row.error);
    }
}

TEST(RelayUrl, PlainHttpCountsAsLocalOnlyForThisComputer)
{
    struct Row {
        char const* input;
        bool loopback;
    };
    for (auto const& row : std::vector<Row> {
             { "http://localhost:1/", true },
             { "http://127.0.0.1:1/", true },
             { "http://127.254.3.9:1/", true },
             { "http://[::1]:1/", true },
             { "http://128.0.0.1:1/", false },
             { "http://10.0.0.1:1/", false },
             { "http://localhost.example.com/", false },
             { "http://[::2]/", false },
         }) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(RelayUrl::parse(row.input)->is_loopback(), row.loopback);
    }
}

TEST(RelayUrl, SameRelayMeansEqualNormalisedText)
{
    // Letter case, a default port and a missing path must make no difference.
    EXPECT_EQ(*RelayUrl::parse("https://A.example"), *RelayUrl::parse("https://a.example:443/"));
    // The path and the scheme do count, so the same host can stand for different relays.
    EXPECT_NE(*RelayUrl::parse("https://a.example/"), *RelayUrl::parse("https://a.example/x"));
    EXPECT_NE(*RelayUrl::parse("https://a.example/"), *RelayUrl::parse("http://a.example/"));
}

}
