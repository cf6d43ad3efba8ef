/*
 * Checks the Linear integration without a Linear server: reply bodies go straight into read_reply,
 * key files live in a temporary directory, and issue JSON built in memory passes through
 * read_issue, summarize and detail. The commands are coroutines, and run drives each one to its
 * end on an event loop of its own. The key file tests share a fixture that points the client data
 * directory into that temporary directory. Two of them also aim the process-wide client at a local
 * port, a setting that nothing here puts back, so it holds for tests that run later in the
 * process.
 */
#include "linear/issues.hpp"
#include "linear/linear.hpp"

#include "hosts/testing/files.hpp"
#include "platform/unix/testing/scoped_env.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

using hosts::testing::LogCapture;
using hosts::testing::TempDir;
using hosts::testing::write_file;
using linear::Code;
using linear::LinearError;
using nlohmann::json;

// Drives one coroutine to its end on the calling thread. The spawned task counts as outstanding
// work, so io.run() returns only once it has finished and get() finds the result ready; an
// exception that leaves the task is rethrown there and fails the test.
template<class T>
T run(asio::awaitable<T> task)
{
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return future.get();
}

// ---- Reading Linear's replies ----

TEST(LinearReply, EachRuleDecidesInItsOrder)
{
    struct Row {
        char const* name;
        std::uint16_t status;
        std::string body;
        std::expected<json, LinearError> expected;
    };
    // Gives the unexpected side alone, which converts to the row's expected type, so failing rows
    // need not spell that type out.
    auto fail = [](Code code, std::string message) { return std::unexpected(LinearError {code, std::move(message)}); };
    // The rows fix which rule wins when several apply. A 401 decides whatever the body holds, an
    // authentication code counts in any listed error, "not found" beats the rate limit, and a
    // non-empty error list beats data. Data counts only when the status is good as well: HTTP 500
    // with {"a": 1} is still "no data". The "Linear: " prefix belongs to general errors and is
    // absent from not-found texts.
    Row const rows[] = {
        {"data", 200, R"({"data": {"viewer": {"id": "u"}}})", json {{"viewer", {{"id", "u"}}}}},
        {"401 whose body is not JSON", 401, "<html>nope</html>", fail(Code::unauthorized, linear::KEY_REJECTED)},
        {"401 with data", 401, R"({"data": {"a": 1}})", fail(Code::unauthorized, linear::KEY_REJECTED)},
        {"authentication error anywhere in the list", 200,
            R"({"errors": [{"message": "x"}, {"extensions": {"code": "AUTHENTICATION_ERROR"}}]})",
            fail(Code::unauthorized, linear::KEY_REJECTED)},
        {"errors win over data", 200, R"({"data": {"a": 1}, "errors": [{"message": "boom"}]})",
            fail(Code::other, "Linear: boom")},
        {"not found in capitals keeps its capitals", 200, R"({"errors": [{"message": "Entity NOT FOUND"}]})",
            fail(Code::not_found, "Entity NOT FOUND")},
        {"presentable message is chosen; not found read from message", 200,
            R"({"errors": [{"message": "issue not found", "extensions": {"userPresentableMessage": "Nothing here"}}]})",
            fail(Code::not_found, "Nothing here")},
        {"a presentable message that is not text does not fall back", 200,
            R"({"errors": [{"message": "broken", "extensions": {"userPresentableMessage": 7}}]})",
            fail(Code::other, "Linear: Linear returned an error.")},
        {"a message that is not text", 200, R"({"errors": [{"message": ["x"]}]})",
            fail(Code::other, "Linear: Linear returned an error.")},
        {"an element that is not an object", 200, R"({"errors": ["boom"]})",
            fail(Code::other, "Linear: Linear returned an error.")},
        {"rate limited", 429, R"({"errors": [{"message": "slow down", "extensions": {"code": "RATELIMITED"}}]})",
            fail(Code::other, linear::RATE_LIMITED)},
        {"not found beats rate limited", 200,
            R"({"errors": [{"message": "not found", "extensions": {"code": "RATELIMITED"}}]})",
            fail(Code::not_found, "not found")},
        {"empty error list with data succeeds", 200, R"({"errors": [], "data": {"a": 1}})", json {{"a", 1}}},
        {"500 without errors", 500, R"({"data": {"a": 1}})", fail(Code::other, "Linear answered HTTP 500 with no data.")},
        {"garbage body", 200, "not json at all", fail(Code::other, "Linear answered HTTP 200 with no data.")},
        {"null data", 200, R"({"data": null})", fail(Code::other, "Linear answered HTTP 200 with no data.")},
        {"a JSON array", 200, R"([{"data": 1}])", fail(Code::other, "Linear answered HTTP 200 with no data.")},
        {"errors that are not an array", 502, R"({"errors": {"message": "x"}})",
            fail(Code::other, "Linear answered HTTP 502 with no data.")},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Equality of two expected values covers both sides: a success never equals a failure, and
        // two failures must agree in code and in the exact text.
        EXPECT_EQ(linear::read_reply(row.status, row.body), row.expected);
    }
}

TEST(LinearReply, NestingBeyondTheBoundIsNoData)
{
    // The brackets balance, so this is valid JSON, 201 levels deep with the outer object. Only a
    // depth bound can refuse it, and the refusal must look like that of a garbage body.
    std::string deep = R"({"data": )" + std::string(200, '[') + std::string(200, ']') + "}";
    auto const answer = linear::read_reply(200, deep);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), (LinearError {Code::other, "Linear answered HTTP 200 with no data."}));
}

TEST(LinearReply, UnreachableNamesTheReason)
{
    struct Row {
        http::Error error;
        std::string message;
    };
    // Timeouts and failed connections get fixed wording in place of the library's text, so "after
    // 15000 ms" does not reach the page. A TLS failure keeps its own text, because the reason is
    // what the user needs, and gains a full stop.
    Row const rows[] = {
        {{http::ErrorKind::timeout, "Operation timed out after 15000 ms"}, "Couldn't reach Linear: the request timed out."},
        {{http::ErrorKind::connect, "Failed to connect"}, "Couldn't reach Linear: the connection failed."},
        {{http::ErrorKind::tls, "certificate not trusted"}, "Couldn't reach Linear: certificate not trusted."},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(linear::cannot_reach(row.error), (LinearError {Code::network, row.message}));
    }
}

TEST(LinearReply, ErrorsAndStatusesReachThePageAsObjects)
{
    // The default json object sorts its members by name, so the dumped order is alphabetical and
    // not the order in which to_json sets them.
    EXPECT_EQ(json(LinearError {Code::not_connected, linear::NOT_CONNECTED}).dump(),
        R"({"code":"not_connected","message":"Linear isn't connected on this device."})");
    // Absent names are written as null and not left out, while an empty organization name stays an
    // empty string: the page can tell the two apart.
    EXPECT_EQ(json(linear::LinearStatus {}).dump(), R"({"connected":false,"org_name":null,"user_name":null})");
    EXPECT_EQ(json(linear::LinearStatus {true, "Ada", ""}).dump(), R"({"connected":true,"org_name":"","user_name":"Ada"})");
}

// ---- The key file ----

class KeyFileTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so dir already has its path. The "client"
    // directory is only named here, not made, which lets a test see save_file create it.
    KeyFileTest() { env.set("GW_CLIENT_DATA_DIR", (dir.path() / "client").string()); }

    TempDir dir;
    platform::unix::testing::ScopedEnv env;
};

TEST_F(KeyFileTest, SavedFileIsPrivateOrderedAndReadsBack)
{
    linear::KeyFile const file {"lin_api_secret", "Ada", "Acme", "user-7"};
    ASSERT_TRUE(linear::save_file(file)); // the data directory is made when missing
    EXPECT_EQ(hosts::testing::file_mode(linear::key_file_path()), 0600u);
    // The whole text is compared, which also fixes that no newline follows the last brace. The
    // member order is not alphabetical (user_name stands before org_name), so writing the file
    // through a plain sorted json object would fail here.
    EXPECT_EQ(hosts::testing::read_file(linear::key_file_path()),
        "{\n  \"key\": \"lin_api_secret\",\n  \"user_name\": \"Ada\",\n  \"org_name\": \"Acme\",\n  \"viewer_id\": \"user-7\"\n}");
    EXPECT_EQ(linear::load_file(), file);
    EXPECT_EQ(run(linear::linear_status()), (linear::LinearStatus {true, "Ada", "Acme"}));
}

TEST_F(KeyFileTest, UnusableFilesReadAsNotConnectedAndOnlyDamageIsLogged)
{
    struct Row {
        char const* name;
        std::function<void(std::filesystem::path const&)> make;
        // Whether each read of the file must leave a warning.
        bool logged;
    };
    // Makes a maker: the inner lambda holds its own copy of the text, since it is called long
    // after this call has returned.
    auto text = [](std::string t) { return [t](std::filesystem::path const& p) { write_file(p, t); }; };
    // The first three rows fail while the file is being read and stay silent; the other four are
    // read but do not parse, and warn. The repeated "key" needs its own row because the JSON
    // library by itself accepts a repeated member.
    Row const rows[] = {
        {"missing", [](auto const&) { }, false},
        {"a read error (a directory in its place)", [](auto const& p) { std::filesystem::create_directories(p); }, false},
        {"not UTF-8", text("{\"key\": \"\xff\xfe\", \"user_name\": \"a\", \"org_name\": \"\", \"viewer_id\": \"v\"}"), false},
        {"not JSON", text("{\"key\": \"lin_api_half"), true},
        {"viewer_id missing", text(R"({"key": "k", "user_name": "a", "org_name": ""})"), true},
        {"a member that is not text", text(R"({"key": "k", "user_name": "a", "org_name": null, "viewer_id": "v"})"), true},
        {"a member twice", text(R"({"key": "k", "key": "j", "user_name": "a", "org_name": "", "viewer_id": "v"})"), true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty directory. Without this, the directory that the second row
        // puts in the file's place would still be there when the third row tries to write its
        // text.
        std::filesystem::remove_all(dir.path() / "client");
        std::filesystem::create_directories(dir.path() / "client");
        row.make(linear::key_file_path());
        LogCapture log("linear");
        EXPECT_EQ(linear::load_file(), std::nullopt);
        // The status command reads the file again by itself, so a damaged file is reported a
        // second time here.
        EXPECT_EQ(run(linear::linear_status()), linear::LinearStatus {});
        auto const lines = log.lines();
        EXPECT_EQ(lines.size(), row.logged ? 2u : 0u); // once per read
        for (auto const& line : lines) {
            EXPECT_TRUE(line.starts_with("warning linear.json failed to parse — treating as not connected")) << line;
            // What the parser last read may be a piece of the key.
            EXPECT_FALSE(line.contains("lin_api_half")) << line;
        }
    }
}

TEST_F(KeyFileTest, DisconnectRemovesTheFileAndAMissingOneIsSuccess)
{
    ASSERT_TRUE(linear::save_file({"k", "Ada", "", "v"}));
    // Comparing an expected with a plain status is true only when it holds a value, so this checks
    // success and the disconnected status together.
    EXPECT_EQ(run(linear::linear_disconnect()), linear::LinearStatus {});
    EXPECT_FALSE(std::filesystem::exists(linear::key_file_path()));
    EXPECT_EQ(run(linear::linear_disconnect()), linear::LinearStatus {});
}

TEST_F(KeyFileTest, DisconnectThatCannotRemoveSaysSo)
{
    // A directory with something in it stands where the key file belongs. Removing it as a single
    // file fails for every user, root included, which a test built on permissions could not
    // promise.
    std::filesystem::create_directories(linear::key_file_path() / "inside");
    auto const answer = run(linear::linear_disconnect());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, Code::other);
    // Only the start is compared, as the rest gives the reason for the failure.
    EXPECT_TRUE(answer.error().message.starts_with("Couldn't remove the saved key: ")) << answer.error().message;
}

TEST_F(KeyFileTest, IssueCommandsWithoutAKeySendNothing)
{
    // No server exists: a request would fail with `network`, not `not_connected`.
    linear::client::configure({.endpoint = "http://127.0.0.1:9/graphql", .limit = std::chrono::seconds(2)});
    LinearError const expected {Code::not_connected, linear::NOT_CONNECTED};
    // The fixture starts without a key file, so both commands must stop at the missing key before
    // they reach the client.
    EXPECT_EQ(run(linear::linear_issues(std::nullopt, false, std::nullopt)).error(), expected);
    EXPECT_EQ(run(linear::linear_issue("ENG-1")).error(), expected);
}

TEST_F(KeyFileTest, ConnectWithoutAKeyRefusesAndKeepsTheStoredOne)
{
    ASSERT_TRUE(linear::save_file({"old", "Ada", "", "v"}));
    // The last key ends in U+3000, the ideographic space, so trimming has to know Unicode white
    // space and not just the ASCII kind.
    for (auto const* key : {"", "   ", "\t\n\u3000"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(run(linear::linear_connect(key)).error(), (LinearError {Code::unauthorized, linear::PASTE_FIRST}));
    }
    // A refused paste must leave the earlier connection usable, so the check for an empty key has
    // to come before anything is written.
    EXPECT_EQ(linear::load_file()->key, "old");
}

TEST_F(KeyFileTest, AKeyThatCannotBeAHeaderIsNotSentAndNotShown)
{
    linear::client::configure({.endpoint = "http://127.0.0.1:9/graphql", .limit = std::chrono::seconds(2)});
    // The escape ends at the "s", which is no hex digit, so the key holds the single control byte
    // 0x01, which a header value may not contain.
    auto const answer = run(linear::graphql("lin\x01secret", "query { viewer { id } }", json::object()));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, Code::network);
    // Looks for the part after the control byte, so a message that quotes the key with that byte
    // escaped is caught too.
    EXPECT_FALSE(answer.error().message.contains("secret")) << answer.error().message;
}

// ---- Identifiers and times ----

TEST(LinearText, IdentifiersAreRecognisedOnlyInTheirOneShape)
{
    struct Row {
        char const* text;
        std::optional<std::string> id;
    };
    // White space around the text and leading # signs are dropped and letters are raised, so "
    // ##eng-42\n" gives "ENG-42". The part before the hyphen must begin with a letter, the part
    // after it must be digits alone, and leading zeros stay ("007"). The whole text has to match:
    // an identifier inside a link is not picked out.
    Row const rows[] = {
        {"ENG-42", "ENG-42"},
        {"  ##eng-42\n", "ENG-42"},
        {"a1b2-007", "A1B2-007"},
        {"4ENG-42", std::nullopt},
        {"ENG-", std::nullopt},
        {"-42", std::nullopt},
        {"ENG-4a", std::nullopt},
        {"ENG-4-2", std::nullopt},
        {"EN G-42", std::nullopt},
        {"https://linear.app/acme/issue/ENG-42/title", std::nullopt},
        {"login bug", std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(linear::as_identifier(row.text), row.id);
    }
}

TEST(LinearText, TimesReadAtTheirFixedPlaces)
{
    auto const at = [](char const* text) { return linear::parse_iso_ms(text); };
    // 2024-01-15 is day 19737 after 1970-01-01, and 08:30 adds 30600 seconds: 19737 * 86400 +
    // 30600 = 1705307400. The literal below anchors this value, so the rows can be written as
    // distances from it.
    std::int64_t const base = *at("2024-01-15T08:30:00Z");
    EXPECT_EQ(base, 1705307400000);
    struct Row {
        char const* text;
        std::optional<std::int64_t> ms;
    };
    // The offset is taken away to reach UTC: 10:30 at +02:00 is 08:30, the base, while 10:30 at
    // -05:00 is 15:30, seven hours later. A time without a zone counts as UTC. Fractions are cut
    // to milliseconds, not rounded, so .1239 gives 123. Moments before 1970 and offsets without
    // minutes give nothing.
    Row const rows[] = {
        {"2024-01-15T10:30:00.5+02:00", base + 500},
        {"2024-01-15T08:30:00.500Z", base + 500},
        {"2024-01-15T10:30:00.1239Z", base + 2 * 3600000 + 123},
        {"2024-01-15T10:30:00-0500", base + 7 * 3600000},
        {"2024-01-15T10:30:00-05:00", base + 7 * 3600000},
        {"2024-01-15 10:30:00", base + 2 * 3600000},
        {" 2024-01-15T08:30:00z ", base},
        {"2024-01-15T08:30:00.Z", base},
        {"1970-01-01T00:00:00Z", 0},
        {"2024-13-01T00:00:00Z", *at("2025-01-01T00:00:00Z")}, // fields are only counted
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"2024-01-15T10:30:00+05", std::nullopt},
        {"2024-01-15T10:30", std::nullopt},
        {"2024-01-1xT10:30:00Z", std::nullopt},
        {"2024-01-15T10:30:00+ab:cd", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(at(row.text), row.ms);
    }
}

// ---- Issues read from replies ----

json issue(std::string id, std::string updated = "2024-01-15T08:30:00Z")
{
    // The members a test issue starts with; tests overwrite or add others to bend one thing at a
    // time.
    return {{"identifier", id}, {"title", "T " + id}, {"url", "https://linear.example/" + id}, {"updatedAt", updated}};
}

TEST(LinearIssues, NodesThatDoNotReadAreDroppedAlone)
{
    auto bad_type = issue("B-1");
    bad_type["title"] = 5;
    auto bad_nested = issue("B-2");
    // A state that is present but has no name makes the whole issue unreadable, unlike a state
    // that is null.
    bad_nested["state"] = {{"type", "started"}};
    auto bad_label = issue("B-3");
    // The JSON library turns a list of string-keyed pairs into an object and other lists into an
    // array, so the extra braces make "nodes" an array of one label.
    bad_label["labels"] = {{"nodes", {{{"name", 1}}}}};
    // Null in an optional member reads like an absent one and must not cost the issue its place.
    auto nulls = issue("OK-2");
    nulls["state"] = nullptr;
    nulls["description"] = nullptr;
    json const data {{"issues", {{"nodes", {issue("OK-1"), bad_type, bad_nested, "text", bad_label, nulls}}}}};
    std::vector<std::string> keys;
    for (auto const& wire : linear::issue_nodes(data, "/issues/nodes"))
        keys.push_back(wire.identifier);
    EXPECT_EQ(keys, (std::vector<std::string> {"OK-1", "OK-2"}));
    // A path that ends at something other than an array, here the object around "nodes", gives an
    // empty list just as a missing path does.
    EXPECT_TRUE(linear::issue_nodes(data, "/issues").empty());
    EXPECT_TRUE(linear::issue_nodes(data, "/missing/nodes").empty());
}

TEST(LinearIssues, SummaryStateCategories)
{
    struct Row {
        std::optional<json> state;
        std::string category;
        std::string label;
    };
    // "duplicate" is folded into "canceled", and a type not known here falls back to "unstarted",
    // so a state that Linear adds later still shows. The label keeps Linear's own name in each
    // case.
    Row const rows[] = {
        {json {{"type", "triage"}, {"name", "Triage"}}, "triage", "Triage"},
        {json {{"type", "backlog"}, {"name", "Backlog"}}, "backlog", "Backlog"},
        {json {{"type", "unstarted"}, {"name", "Todo"}}, "unstarted", "Todo"},
        {json {{"type", "started"}, {"name", "Doing"}}, "started", "Doing"},
        {json {{"type", "completed"}, {"name", "Done"}}, "completed", "Done"},
        {json {{"type", "canceled"}, {"name", "No"}}, "canceled", "No"},
        {json {{"type", "duplicate"}, {"name", "Dup"}}, "canceled", "Dup"},
        {json {{"type", "something-new"}, {"name", "New"}}, "unstarted", "New"},
        {std::nullopt, "unstarted", ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.category + "/" + row.label);
        auto value = issue("ENG-1");
        // The last row leaves the member out altogether; a null state is covered by the
        // dropped-nodes test.
        if (row.state)
            value["state"] = *row.state;
        auto const summary = linear::summarize(*linear::read_issue(value), "me");
        EXPECT_EQ(summary.state, row.category);
        EXPECT_EQ(summary.state_label, row.label);
    }
}

TEST(LinearIssues, SummaryAndDetailCarryTheirMembers)
{
    // An update time that does not parse becomes 0 in the summary and does not make the issue
    // unreadable.
    auto value = issue("ENG-7", "not a time");
    value["labels"] = {{"nodes", {{{"name", "bug"}}, {{"name", "ui"}}}}};
    value["assignee"] = {{"id", "me"}};
    // An empty branch name must come out as null, whereas the null description below becomes an
    // empty body.
    value["branchName"] = "";
    value["description"] = nullptr;
    // The comments are given out of order and must come back oldest first. "undated" has an
    // unreadable time, counts as 0 and leads; "early" and "nobody" share one time and keep their
    // given order. The author is the user if there is one, even beside a bot, otherwise the
    // external user or the bot, and "Linear" when nobody is named.
    value["comments"] = {{"nodes",
        {
            {{"body", "late"}, {"createdAt", "2024-01-02T00:00:00Z"}, {"user", {{"name", "Ada"}}}, {"botActor", {{"name", "Bot"}}}},
            {{"body", "early"}, {"createdAt", "2024-01-01T00:00:00Z"}, {"externalUser", {{"name", "Ext"}}}},
            {{"body", "undated"}, {"createdAt", "?"}, {"botActor", {{"name", "Bot"}}}},
            {{"body", "nobody"}, {"createdAt", "2024-01-01T00:00:00Z"}},
        }}};
    auto const detail = linear::detail(*linear::read_issue(value), "me");
    // Compared as JSON, so the order of members does not matter but the order of labels and
    // comments does. "number" is null although the key ends in 7.
    EXPECT_EQ(json(detail),
        (json {{"provider", "linear"}, {"key", "ENG-7"}, {"number", nullptr}, {"title", "T ENG-7"},
            {"url", "https://linear.example/ENG-7"}, {"state", "unstarted"}, {"state_label", ""},
            {"labels", {"bug", "ui"}}, {"updated_at_ms", 0}, {"assigned_to_me", true}, {"body", ""},
            {"branch_name", nullptr},
            {"comments",
                {
                    {{"author", "Bot"}, {"body", "undated"}, {"created_at_ms", 0}},
                    {{"author", "Ext"}, {"body", "early"}, {"created_at_ms", 1704067200000}},
                    {{"author", "Linear"}, {"body", "nobody"}, {"created_at_ms", 1704067200000}},
                    {{"author", "Ada"}, {"body", "late"}, {"created_at_ms", 1704153600000}},
                }}}));
    // Someone else's issue.
    EXPECT_FALSE(linear::summarize(*linear::read_issue(value), "other").assigned_to_me);
}

}
