#include "dsn.hpp"

#include <gtest/gtest.h>

namespace {

using gw_telemetry::detail::Dsn;

TEST(Dsn, ParsesTheServicesAddressForms)
{
    struct Row {
        char const* text;
        Dsn expected;
        char const* envelope_url;
    };
    Row const rows[] = {
        {"https://abc123@o1.ingest.example.io/42",
            {.scheme = "https", .public_key = "abc123", .host = "o1.ingest.example.io", .project_id = "42"},
            "https://o1.ingest.example.io/api/42/envelope/"},
        {"http://pub:sec@127.0.0.1:9000/sub/path/7",
            {.scheme = "http", .public_key = "pub", .secret_key = "sec", .host = "127.0.0.1", .port = "9000",
                .path = "/sub/path", .project_id = "7"},
            "http://127.0.0.1:9000/sub/path/api/7/envelope/"},
        {"https://k@[::1]:8080/3",
            {.scheme = "https", .public_key = "k", .host = "[::1]", .port = "8080", .project_id = "3"},
            "https://[::1]:8080/api/3/envelope/"},
        // Plain http is for this computer only.
        {"http://k@localhost:9000/4",
            {.scheme = "http", .public_key = "k", .host = "localhost", .port = "9000", .project_id = "4"},
            "http://localhost:9000/api/4/envelope/"},
        {"http://k@127.8.9.10/5", {.scheme = "http", .public_key = "k", .host = "127.8.9.10", .project_id = "5"},
            "http://127.8.9.10/api/5/envelope/"},
        {"http://k@[::1]:1/6", {.scheme = "http", .public_key = "k", .host = "[::1]", .port = "1", .project_id = "6"},
            "http://[::1]:1/api/6/envelope/"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        auto dsn = Dsn::parse(row.text);
        ASSERT_TRUE(dsn) << dsn.error();
        EXPECT_EQ(*dsn, row.expected);
        EXPECT_EQ(dsn->envelope_url(), row.envelope_url);
    }
}

TEST(Dsn, RefusesWhatIsNotAnAddress)
{
    struct Row {
        char const* text;
        char const* error;
    };
    Row const rows[] = {
        {"o1.example.io/42", "the address has no scheme"},
        {"ftp://k@h/1", "the scheme ftp is not http or https"},
        {"https://h/1", "the address has no key"},
        {"https://h/k@1", "the address has no key"},
        {"https://@h/1", "the address has an empty key"},
        {"https://:s@h/1", "the address has an empty key"},
        {"https://k@h", "the address has no project"},
        {"https://k@h/", "the address has no project"},
        {"https://k@/1", "the address has no host"},
        {"https://k@a@b/1", "the address has no host"},
        {"https://k@h:99999/1", "the address has an invalid port"},
        {"https://k@h:/1", "the address has an invalid port"},
        {"https://k@h:0/1", "the address has an invalid port"},
        {"https://k@h:8x/1", "the address has an invalid port"},
        {"https://k@[::1/1", "the address has an unclosed IPv6 host"},
        {"https://k@h/1?x=y", "the address has a query or a fragment"},
        {"https://k@ h/1", "the address holds white space or a control character"},
        {"http://k@o1.ingest.example.io/42",
            "the address uses http for o1.ingest.example.io, which is not this computer; use https"},
        {"http://k@10.0.0.1:9000/1", "the address uses http for 10.0.0.1, which is not this computer; use https"},
        {"http://k@localhost.example.io/1",
            "the address uses http for localhost.example.io, which is not this computer; use https"},
        {"http://k@128.0.0.1/1", "the address uses http for 128.0.0.1, which is not this computer; use https"},
        {"http://k@[::2]/1", "the address uses http for [::2], which is not this computer; use https"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        auto dsn = Dsn::parse(row.text);
        ASSERT_FALSE(dsn);
        EXPECT_EQ(dsn.error(), row.error);
    }
}

TEST(Dsn, AuthenticationHeaderNamesTheKeys)
{
    EXPECT_EQ(Dsn::parse("https://pub@h/1")->auth_header("gw-telemetry/0.1.1"),
        "Sentry sentry_version=7, sentry_client=gw-telemetry/0.1.1, sentry_key=pub");
    EXPECT_EQ(Dsn::parse("https://pub:sec@h/1")->auth_header("c/1"),
        "Sentry sentry_version=7, sentry_client=c/1, sentry_key=pub, sentry_secret=sec");
}

}
