/*
 * Checks a Slack client from its small pure steps up to whole HTTP calls. The pure tests feed
 * tables of inputs to the form encoder, the Retry-After parser and the reply reader, and compare
 * results exactly, message text included. The later tests start a FakeSlack server, keep a
 * SlackScope alive while calls are made, register a handler for a method, drive the call with
 * `run`, and then look at both the answer and the requests the server recorded. The last test adds
 * a name cache on top and counts requests to see what was cached.
 */
#include "slack/slack.hpp"

#include "slack/testing/fake_slack.hpp"

#include <http/http.hpp>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using slack::SlackError;
using slack::SlackErrorCode;
using slack::testing::FakeSlack;
using slack::testing::SlackScope;

// Several error codes share this sentence, and it is compared whole, so a change of wording in the
// client has to be made here too.
constexpr char const REJECTED[] = "Slack rejected this token. It may have been revoked or mistyped; copy it again "
                                  "from the app's OAuth & Permissions page.";

// Unreserved bytes are letters, digits and `-._~`. A space becomes %20 and not a plus sign, and a
// literal plus becomes %2B, so the two cannot be confused when decoded.
TEST(SlackWebApi, FormBodyEncodesEveryByteButUnreserved)
{
    // Pairs keep their order, and encoding works on bytes: the accented letter is two bytes in
    // UTF-8 and gives %C3%A9. Keys are encoded like values, so the key `a=b` with an empty value
    // gives `a%3Db=`, where the last sign is the real separator.
    struct Row {
        slack::Params params;
        char const* body;
    } const rows[] = {
        {{}, ""},
        {{{"text", "a b&c"}, {"mrkdwn", "true"}}, "text=a%20b%26c&mrkdwn=true"},
        {{{"text", "\u00e9+~-._*<>\n"}}, "text=%C3%A9%2B~-._%2A%3C%3E%0A"},
        {{{"a=b", ""}}, "a%3Db="},
    };
    for (auto const& row : rows)
        EXPECT_EQ(slack::form_body(row.params), row.body);
}

// A usable header is a run of decimal digits with at most one leading plus, and spaces or tabs
// around it. Anything else gives no value, so the caller falls back to a general wait message.
TEST(SlackWebApi, RetryAfterSeconds)
{
    // 18446744073709551615 is the largest 64-bit value and is kept; one more gives nothing instead
    // of wrapping to 0. The date form of the header, which HTTP also permits, gives nothing as
    // well.
    struct Row {
        std::optional<std::string_view> header;
        // Zero stays distinct from no value here. The reply reader later words both as "in a
        // minute".
        std::optional<std::uint64_t> seconds;
    } const rows[] = {
        {std::nullopt, std::nullopt},
        {"30", 30},
        {" \t+30 ", 30},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"", std::nullopt},
        {"3\x01", std::nullopt},
        {"3\xc3\xa9", std::nullopt},
    };
    for (auto const& row : rows)
        EXPECT_EQ(slack::retry_after_seconds(row.header), row.seconds) << row.header.value_or("(none)");
}

// The rows fix which sign wins. Status 429 comes first, even over a body that says `"ok":true`;
// otherwise a JSON object with a true `ok` is a success whatever the status, as the row with 500
// shows. A body that is no JSON object counts as no reply, and the HTTP status is then named in
// the message.
TEST(SlackWebApi, ReadsRepliesIntoDataOrErrors)
{
    struct Row {
        char const* name;
        std::uint16_t status;
        // Seconds already parsed from the header. They also serve a refusal in the body:
        // `ratelimited` with status 200 and 5 here reads "Try again in 5 seconds".
        std::optional<std::uint64_t> retry;
        // Null stands for the deeply nested body built after the table.
        char const* body;
        std::optional<SlackError> error; // none: success
    } const rows[] = {
        {"ok", 200, {}, R"({"ok":true,"user_id":"U1"})", std::nullopt},
        {"ok with status 500", 500, {}, R"({"ok":true})", std::nullopt},
        {"ok false", 200, {}, R"({"ok":false})",
            SlackError {SlackErrorCode::other, "Slack couldn't do auth.test: unknown_error."}},
        {"ok as text", 200, {}, R"({"ok":"true"})",
            SlackError {SlackErrorCode::other, "Slack couldn't do auth.test: unknown_error."}},
        {"error not a string", 200, {}, R"({"ok":false,"error":7})",
            SlackError {SlackErrorCode::other, "Slack couldn't do auth.test: unknown_error."}},
        {"429 with retry", 429, 30, "whatever",
            SlackError {SlackErrorCode::other, "Slack is limiting requests from this token. Try again in 30 seconds."}},
        {"429 with retry 1", 429, 1, R"({"ok":true})",
            SlackError {SlackErrorCode::other, "Slack is limiting requests from this token. Try again in 1 seconds."}},
        {"429 with retry 0", 429, 0, "",
            SlackError {SlackErrorCode::other, "Slack is limiting requests from this token. Try again in a minute."}},
        {"429 without retry", 429, {}, "",
            SlackError {SlackErrorCode::other, "Slack is limiting requests from this token. Try again in a minute."}},
        {"ratelimited in the body", 200, 5, R"({"ok":false,"error":"ratelimited"})",
            SlackError {SlackErrorCode::other, "Slack is limiting requests from this token. Try again in 5 seconds."}},
        {"invalid_auth", 200, {}, R"({"ok":false,"error":"invalid_auth"})",
            SlackError {SlackErrorCode::unauthorized, REJECTED}},
        {"token_revoked", 200, {}, R"({"ok":false,"error":"token_revoked"})",
            SlackError {SlackErrorCode::unauthorized, REJECTED}},
        {"not_allowed_token_type", 200, {}, R"({"ok":false,"error":"not_allowed_token_type"})",
            SlackError {SlackErrorCode::unauthorized, REJECTED}},
        {"missing_scope", 200, {}, R"({"ok":false,"error":"missing_scope","needed":"users:read"})",
            SlackError {SlackErrorCode::missing_scope, "The Slack app is missing the users:read scope. Add it under "
                                                       "OAuth & Permissions, reinstall the app, and paste the new token."}},
        {"missing_scope without needed", 200, {}, R"({"ok":false,"error":"missing_scope","needed":["x"]})",
            SlackError {SlackErrorCode::missing_scope, "The Slack app is missing the a scope it needs scope. Add it "
                                                       "under OAuth & Permissions, reinstall the app, and paste the new token."}},
        {"channel_not_found", 200, {}, R"({"ok":false,"error":"channel_not_found"})",
            SlackError {SlackErrorCode::not_found, "Slack: channel_not_found"}},
        {"user_not_found", 200, {}, R"({"ok":false,"error":"user_not_found"})",
            SlackError {SlackErrorCode::not_found, "Slack: user_not_found"}},
        {"plain text 502", 502, {}, "Bad Gateway",
            SlackError {SlackErrorCode::other, "Slack answered auth.test with HTTP 502 and no reply."}},
        {"array", 200, {}, "[1,2]",
            SlackError {SlackErrorCode::other, "Slack answered auth.test with HTTP 200 and no reply."}},
        {"empty body", 200, {}, "",
            SlackError {SlackErrorCode::other, "Slack answered auth.test with HTTP 200 and no reply."}},
        {"truncated", 200, {}, R"({"ok":tr)",
            SlackError {SlackErrorCode::other, "Slack answered auth.test with HTTP 200 and no reply."}},
        {"nested too deep", 200, {}, nullptr,
            SlackError {SlackErrorCode::other, "Slack answered auth.test with HTTP 200 and no reply."}},
    };
    // This is well-formed JSON: 100 arrays inside one object, 101 levels in all. The row therefore
    // fails on depth and not on syntax, even though `ok` is true.
    std::string const deep = R"({"ok":true,"x":)" + std::string(100, '[') + std::string(100, ']') + "}";
    for (auto const& row : rows) {
        auto const reply = slack::read_reply("auth.test", row.status, row.retry, row.body ? row.body : deep);
        if (row.error) {
            // The assertion has to come first, since `error()` may be asked only of a failed
            // result. It ends the test at the first row that fails, and the row's name says which.
            ASSERT_FALSE(reply) << row.name;
            EXPECT_EQ(reply.error(), *row.error) << row.name;
        } else {
            ASSERT_TRUE(reply) << row.name;
            EXPECT_TRUE(reply->is_object());
        }
    }
}

// For a timeout or a failed connection the transport's own detail is replaced by fixed words, so
// "15000 ms" does not reach the user. A TLS failure keeps its detail, with a full stop added,
// because the detail tells what is wrong with the certificate.
TEST(SlackWebApi, TransportFailures)
{
    EXPECT_EQ(slack::cannot_reach({http::ErrorKind::timeout, "Operation timed out after 15000 ms"}),
        (SlackError {SlackErrorCode::network, "Couldn't reach Slack: the request timed out."}));
    EXPECT_EQ(slack::cannot_reach({http::ErrorKind::connect, "Failed to connect"}),
        (SlackError {SlackErrorCode::network, "Couldn't reach Slack: the connection failed."}));
    EXPECT_EQ(slack::cannot_reach({http::ErrorKind::tls, "certificate not trusted"}),
        (SlackError {SlackErrorCode::network, "Couldn't reach Slack: certificate not trusted."}));
}

TEST(SlackWebApi, CallsPostTheFormWithTheTokenAndReadTheAnswer)
{
    FakeSlack server;
    SlackScope scope(server);
    server.on("chat.postMessage", [](FakeSlack::Call const&) { return FakeSlack::ok({{"ts", "1.2"}}); });
    slack::Params params {{"channel", "D1"}, {"text", "a b&c"}, {"mrkdwn", "true"}};
    // The lambda holds `params` by reference, which works because `run` hands back the finished
    // answer while `params` is still in scope.
    auto const answer = slack::testing::run([&] { return slack::call("xoxb-secret", "chat.postMessage", params); });
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["ts"], "1.2");

    // A copy of the record, taken once the answer is in. The size is asserted before `calls[0]` is
    // touched, and it also shows that one call sends one request.
    auto const calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "chat.postMessage");
    EXPECT_EQ(calls[0].authorization, "Bearer xoxb-secret");
    EXPECT_EQ(calls[0].content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(calls[0].user_agent, "Kestrane/0.1.1 (linux)");
    // The same encoding as in the form body table, now seen from the server's side.
    EXPECT_EQ(calls[0].body, "channel=D1&text=a%20b%26c&mrkdwn=true");
}

TEST(SlackWebApi, CallsTurnServerTroubleIntoErrors)
{
    FakeSlack server;
    // The short limit is for the row that gets no answer: it has to run into the timeout, and the
    // test waits that long.
    SlackScope scope(server, 2s);
    struct Row {
        char const* name;
        FakeSlack::Reply reply;
        SlackError error;
    } const rows[] = {
        {"429 with Retry-After", {429, "", {{"Retry-After", "30"}}},
            {SlackErrorCode::other, "Slack is limiting requests from this token. Try again in 30 seconds."}},
        {"429 with a date", {429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}},
            {SlackErrorCode::other, "Slack is limiting requests from this token. Try again in a minute."}},
        {"503 page", {503, "<html>down</html>"},
            {SlackErrorCode::other, "Slack answered conversations.open with HTTP 503 and no reply."}},
        {"garbage", {200, "\x01\x02garbage"},
            {SlackErrorCode::other, "Slack answered conversations.open with HTTP 200 and no reply."}},
        {"refusal", FakeSlack::refuse("invalid_auth"), {SlackErrorCode::unauthorized, REJECTED}},
        {"never answers", {200, "", {}, true}, {SlackErrorCode::network, "Couldn't reach Slack: the request timed out."}},
    };
    for (auto const& row : rows) {
        // Registering the method again replaces the handler of the row before. The handler refers
        // to `row`, so it is good for this pass of the loop only.
        server.on("conversations.open", [&](FakeSlack::Call const&) { return row.reply; });
        auto const answer = slack::testing::run([] { return slack::call("xoxb-secret", "conversations.open", {}); });
        ASSERT_FALSE(answer) << row.name;
        EXPECT_EQ(answer.error(), row.error) << row.name;
        // Error messages are shown to people, so no part of the token may turn up in them. The
        // token used here contains the word searched for.
        EXPECT_EQ(answer.error().message.find("secret"), std::string::npos);
    }
}

TEST(SlackWebApi, CallsThatCannotBeSent)
{
    FakeSlack server;
    SlackScope scope(server);
    {
        // A token with a line break would split the header: nothing is sent.
        auto const answer = slack::testing::run([] { return slack::call("xoxb-a\r\nX-Evil: 1", "auth.test", {}); });
        ASSERT_FALSE(answer);
        // The failure counts as a network error and not as a rejected token, since Slack was not
        // asked.
        EXPECT_EQ(answer.error().code, SlackErrorCode::network);
        EXPECT_EQ(answer.error().message.find("xoxb"), std::string::npos);
        EXPECT_TRUE(server.calls().empty());
    }
    {
        // Nothing listens: a connect failure.
        slack::detail::set_endpoint(slack::Endpoint {"http://127.0.0.1:1/api/", "slack.com", 5s});
        // The endpoint set just above takes the place of the fake server's, so checks that need
        // `server` belong before this block.
        auto const answer = slack::testing::run([] { return slack::call("xoxb-a", "auth.test", {}); });
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), (SlackError {SlackErrorCode::network, "Couldn't reach Slack: the connection failed."}));
    }
}

// A name that cannot be found falls back to the user's id, and that fallback is cached like a real
// name. A rejected token is different: it is returned as an error and leaves the cache alone, so a
// later lookup asks again.
TEST(SlackWebApi, UserNamesAreLookedUpOncePerCache)
{
    FakeSlack server;
    SlackScope scope(server);
    server.on("users.info", [](FakeSlack::Call const& call) {
        auto const id = call.param("user");
        // The profile's real name wins over the account name, and the spaces around it are
        // trimmed.
        if (id == "U1")
            return FakeSlack::ok({{"user", {{"profile", {{"real_name", "  Ada Lovelace "}}}, {"name", "ada"}}}});
        // A name of blanks counts as none, so the id is used.
        if (id == "U2")
            return FakeSlack::ok({{"user", {{"name", " "}}}});
        if (id == "U3")
            return FakeSlack::refuse("invalid_auth");
        // The body is not JSON, so this is a general failure and not a refusal of the token; the
        // lookup still succeeds with the id.
        if (id == "U4")
            return FakeSlack::Reply {500, "oops"};
        return FakeSlack::refuse("user_not_found");
    });
    struct Row {
        char const* id;
        std::expected<std::string, SlackErrorCode> name;
        bool cached;
    } const rows[] = {
        {"U1", "Ada Lovelace", true},
        {"U2", "U2", true},
        {"U9", "U9", true},
        {"U4", "U4", true},
        {"U3", std::unexpected(SlackErrorCode::unauthorized), false},
    };
    for (auto const& row : rows) {
        // Each row starts with an empty cache that both rounds share. The second round is the one
        // that shows whether the first was remembered.
        slack::Names names;
        for (int round = 0; round < 2; ++round) {
            auto const name = slack::testing::run([&] { return slack::user_name("xoxp-t", row.id, names); });
            if (row.name) {
                ASSERT_TRUE(name) << row.id;
                EXPECT_EQ(*name, *row.name) << row.id;
            } else {
                ASSERT_FALSE(name) << row.id;
                EXPECT_EQ(name.error().code, row.name.error()) << row.id;
            }
        }
        EXPECT_EQ(names.contains(row.id), row.cached) << row.id;
        // Two rounds cost one request when the first result was cached and two when it was not.
        EXPECT_EQ(server.calls_of("users.info").size(), row.cached ? 1u : 2u) << row.id;
        // Without this the requests of earlier rows would be counted too, and the second row would
        // already see two instead of one.
        server.clear_calls();
    }
}

}
