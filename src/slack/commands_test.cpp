/*
 * Runs the Slack commands against a scripted FakeSlack server and a data directory of their own,
 * and checks replies, saved file and requests sent. Helpers script the server's answers per
 * method, and `run` drives a command's coroutine to its result. A test usually creates the server,
 * then the SlackScope that takes it, then saves tokens with save_file, and calls the command last.
 * The direct message channel is cached in a global, which the notification tests observe through
 * cache_empty and by counting conversations.open calls.
 */
#include "slack/slack.hpp"

#include "gateway/testing/fake_gateway.hpp"
#include "slack/testing/fake_slack.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using nlohmann::json;
using slack::SavedToken;
using slack::SlackError;
using slack::SlackErrorCode;
using slack::SlackStatus;
using slack::TokenFile;
using slack::TokenIdentity;
using slack::testing::FakeSlack;
using slack::testing::SlackScope;
namespace fs = std::filesystem;

// The messages are spelled out here instead of being built from the prefix constants, so a change
// of wording or prefix shows up as a failed test.
constexpr char const NOT_A_TOKEN[] = "That isn't a Slack user or bot token. Paste the User OAuth Token (xoxp-\u2026) or "
                                     "the Bot User OAuth Token (xoxb-\u2026) from the app's OAuth & Permissions page.";
constexpr char const REJECTED[] = "Slack rejected this token. It may have been revoked or mistyped; copy it again "
                                  "from the app's OAuth & Permissions page.";

// The fields are token, name, team name, team domain, team id and user id. USER_A and BOT_A share
// team T1 and may be saved together; USER_B is of T2 and conflicts with BOT_A.
SavedToken const USER_A {"xoxp-good", "Ada Lovelace", "Acme", "acme", "T1", "U1"};
SavedToken const BOT_A {"xoxb-good", "kestbot", "Acme", "acme", "T1", "B1"};
SavedToken const USER_B {"xoxp-other", "Bea", "Other", "other", "T2", "U2"};

// Slack as the connection commands see it: a few tokens of two workspaces.
void script_workspaces(FakeSlack& server)
{
    server.on("auth.test", [](FakeSlack::Call const& call) {
        // What is left after "Bearer " is the token, so the answer depends on who is calling, as
        // it does with Slack.
        auto const token = call.authorization.substr(std::string("Bearer ").size());
        if (token == "xoxp-good")
            return FakeSlack::ok({{"user_id", "U1"}, {"team_id", "T1"}, {"user", "ada"}, {"team", "Acme"},
                {"url", "https://acme.slack.com/"}});
        if (token == "xoxb-good")
            return FakeSlack::ok({{"user_id", "B1"}, {"team_id", "T1"}, {"user", "kestbot"}, {"team", "Acme"},
                {"url", "https://acme.slack.com/"}});
        if (token == "xoxp-other")
            return FakeSlack::ok({{"user_id", "U2"}, {"team_id", "T2"}, {"user", "bea"}, {"team", "Other"},
                {"url", "https://other.slack.com/"}});
        if (token == "xoxb-other")
            return FakeSlack::ok({{"user_id", "B2"}, {"team_id", "T2"}, {"user", "otherbot"}, {"team", "Other"},
                {"url", "https://other.slack.com/"}});
        // This token's user, U5, is refused by users.info below, which leaves "ada5" as the name.
        // Its enterprise address must still give the domain "acme".
        if (token == "xoxp-noscope")
            return FakeSlack::ok({{"user_id", "U5"}, {"team_id", "T1"}, {"user", "ada5"}, {"team", "Acme"},
                {"url", "https://acme.enterprise.slack.com/"}});
        // An accepted token whose owner isn't named: the empty user_id has to stop the connect
        // after this one call.
        if (token == "xoxp-noid")
            return FakeSlack::ok({{"user_id", ""}, {"team_id", "T1"}});
        return FakeSlack::refuse("invalid_auth");
    });
    server.on("users.info", [](FakeSlack::Call const& call) {
        // U1 has its name inside the profile, with spaces to trim, and U2 has it directly on the
        // user, so both places are covered.
        auto const id = call.param("user");
        if (id == "U1")
            return FakeSlack::ok({{"user", {{"profile", {{"real_name", "  Ada Lovelace  "}}}}}});
        if (id == "U2")
            return FakeSlack::ok({{"user", {{"real_name", "Bea"}}}});
        if (id == "U5")
            return FakeSlack::refuse("missing_scope", {{"needed", "users:read"}});
        return FakeSlack::refuse("user_not_found");
    });
}

// T can't be deduced from `make`, so each caller names the result type it expects.
template<class T>
T run(auto make)
{
    return slack::testing::run(std::move(make));
}

// Gives the raw text, so that a test can tell an untouched file from one rewritten with equal
// content but another layout. A missing file gives an empty string.
std::string file_of(SlackScope const& scope)
{
    std::ifstream in(scope.data_dir() / "slack.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Takes the same lock as slack_notify does around its reads and writes of the cache.
bool cache_empty()
{
    std::lock_guard lock(slack::dm_cache::CACHE.lock);
    return !slack::dm_cache::CACHE.value.has_value();
}

TEST(SlackConnect, ChecksAndSavesTokens)
{
    // Each row pastes one text into an empty data directory and states the reply, the number of
    // requests and the user token left in the file.
    struct Row {
        char const* name;
        std::string pasted;
        std::expected<SlackStatus, SlackError> reply;
        // Counts requests of all methods: a user token takes auth.test and users.info, a bot token
        // only auth.test, and a text with a wrong prefix none.
        std::size_t calls;
        // Covers the user slot alone, so the bot token's row expects nothing here although its
        // token is saved.
        std::optional<SavedToken> saved_user;
    } const rows[] = {
        {"user token with a line break", "  xoxp-good\n", SlackStatus {USER_A.identity(), std::nullopt}, 2, USER_A},
        {"bot token", "xoxb-good", SlackStatus {std::nullopt, BOT_A.identity()}, 1, std::nullopt},
        {"four characters", "xoxp", std::unexpected(SlackError {SlackErrorCode::unauthorized, NOT_A_TOKEN}), 0,
            std::nullopt},
        {"prefix in capitals", "XOXP-good", std::unexpected(SlackError {SlackErrorCode::unauthorized, NOT_A_TOKEN}),
            0, std::nullopt},
        {"another prefix", "xoxa-good", std::unexpected(SlackError {SlackErrorCode::unauthorized, NOT_A_TOKEN}), 0,
            std::nullopt},
        {"refused by Slack", "xoxp-bad", std::unexpected(SlackError {SlackErrorCode::unauthorized, REJECTED}), 1,
            std::nullopt},
        {"no user id", "xoxp-noid",
            std::unexpected(SlackError {SlackErrorCode::other, "Slack didn't say whose token this is."}), 1,
            std::nullopt},
        {"no users:read scope", "xoxp-noscope", SlackStatus {TokenIdentity {"ada5", "Acme", "acme"}, std::nullopt},
            2, SavedToken {"xoxp-noscope", "ada5", "Acme", "acme", "T1", "U5"}},
    };
    for (auto const& row : rows) {
        // A new server and scope for each row keep the call count at zero and the directory empty
        // at the start.
        FakeSlack server;
        script_workspaces(server);
        SlackScope scope(server);
        auto const reply = run<std::expected<SlackStatus, SlackError>>([&] { return slack::slack_connect(row.pasted); });
        EXPECT_EQ(reply, row.reply) << row.name;
        EXPECT_EQ(server.calls().size(), row.calls) << row.name;
        auto const file = slack::load_file();
        EXPECT_EQ(file.user, row.saved_user) << row.name;
        // A refused connect must not even create the file.
        if (!row.reply)
            EXPECT_FALSE(fs::exists(scope.data_dir() / "slack.json")) << row.name;
    }
}

// Goes through the conflict in both directions, and through the one case in which changing the
// workspace is allowed.
TEST(SlackConnect, BothTokensBelongToOneWorkspace)
{
    FakeSlack server;
    script_workspaces(server);
    SlackScope scope(server);

    ASSERT_TRUE(slack::save_file(TokenFile {std::nullopt, BOT_A}));
    // The text is kept from before the refused connect, to show that the refusal didn't write.
    auto const before = file_of(scope);
    auto const refused = run<std::expected<SlackStatus, SlackError>>([] { return slack::slack_connect("xoxp-other"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (SlackError {SlackErrorCode::wrong_workspace,
                                   "This token is for Other, but the saved bot token is for Acme. Use a token from "
                                   "the same workspace, or disconnect the bot token first."}));
    EXPECT_EQ(file_of(scope), before);

    // A user token of another workspace replaces the first when no bot token is saved.
    ASSERT_TRUE(slack::save_file(TokenFile {USER_A, std::nullopt}));
    // The new token is of T2 and the saved one of T1, but both are user tokens, so there is
    // nothing to conflict with.
    auto const replaced = run<std::expected<SlackStatus, SlackError>>([] { return slack::slack_connect("xoxp-other"); });
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(slack::load_file(), (TokenFile {USER_B, std::nullopt}));

    // And the bot token of the first workspace is refused beside it, naming the user token.
    auto const bot = run<std::expected<SlackStatus, SlackError>>([] { return slack::slack_connect("xoxb-good"); });
    ASSERT_FALSE(bot);
    EXPECT_EQ(bot.error().message, "This token is for Acme, but the saved user token is for Other. Use a token from "
                                   "the same workspace, or disconnect the user token first.");
}

// No answers are scripted for this server: status and disconnect work from the saved file.
TEST(SlackConnect, StatusAndDisconnect)
{
    FakeSlack server;
    SlackScope scope(server);
    auto const path = scope.data_dir() / "slack.json";

    EXPECT_EQ(run<SlackStatus>([] { return slack::slack_status(); }), SlackStatus {});
    {
        // The stream is a temporary, closed at the end of this statement, so the broken JSON is on
        // disk before the status is read.
        std::ofstream(path) << "{\"user\": ";
        gateway::testing::LogCapture log("slack");
        EXPECT_EQ(run<SlackStatus>([] { return slack::slack_status(); }), SlackStatus {});
        // A broken file reads as no tokens, the same as a missing one, and the log entry is what
        // tells the two apart.
        EXPECT_EQ(log.matching("slack.json failed to parse").size(), 1u);
    }

    ASSERT_TRUE(slack::save_file(TokenFile {USER_A, BOT_A}));
    EXPECT_EQ(run<SlackStatus>([] { return slack::slack_status(); }), (SlackStatus {USER_A.identity(), BOT_A.identity()}));
    // Pins the JSON form: name, team name and domain, without token or ids, and null for the kind
    // that isn't saved.
    EXPECT_EQ(json(SlackStatus {USER_A.identity(), std::nullopt}),
        json::parse(R"({"user":{"name":"Ada Lovelace","team_name":"Acme","team_domain":"acme"},"bot":null})"));

    // Naming one kind must leave the other token in the file.
    auto const kept = run<std::expected<SlackStatus, SlackError>>(
        [] { return slack::slack_disconnect(slack::TokenKind::bot); });
    EXPECT_EQ(kept, (SlackStatus {USER_A.identity(), std::nullopt}));
    EXPECT_EQ(slack::load_file(), (TokenFile {USER_A, std::nullopt}));

    ASSERT_TRUE(slack::save_file(TokenFile {USER_A, BOT_A}));
    // Without a kind both tokens go, and the file itself is removed rather than left behind with
    // empty entries.
    auto const gone = run<std::expected<SlackStatus, SlackError>>([] { return slack::slack_disconnect(std::nullopt); });
    EXPECT_EQ(gone, SlackStatus {});
    EXPECT_EQ(json(*gone), json::parse(R"({"user":null,"bot":null})"));
    EXPECT_FALSE(fs::exists(path));
}

// ---- Direct messages ------------------------------------------------------------------------------

void script_dm(FakeSlack& server)
{
    // User U1 gets a proper channel. Any other user gets the number 42 as id, which slack_notify
    // must refuse because it isn't a string.
    server.on("conversations.open", [](FakeSlack::Call const& call) {
        if (call.param("users") == "U1")
            return FakeSlack::ok({{"channel", {{"id", "D42"}}}});
        return FakeSlack::ok({{"channel", {{"id", 42}}}});
    });
    server.on("chat.postMessage", [](FakeSlack::Call const&) { return FakeSlack::ok(); });
}

// The lambda may capture `text` by reference, because `run` returns only once the command has
// finished.
std::expected<void, SlackError> notify(std::string text)
{
    return run<std::expected<void, SlackError>>([&] { return slack::slack_notify(text); });
}

// With neither token saved the user token is the one asked for, since it is checked first.
TEST(SlackNotify, NeedsBothTokens)
{
    FakeSlack server;
    script_dm(server);
    SlackScope scope(server);
    std::string const needs_user = "A Slack notification needs the Slack user token (xoxp-). Paste it in Options "
                                   "\u2192 Integrations.";
    std::string const needs_bot = "A Slack notification needs the Slack bot token (xoxb-). Paste it in Options "
                                  "\u2192 Integrations.";
    // Pairs what is saved with the token the message must ask for.
    struct Row {
        char const* name;
        TokenFile file;
        std::string message;
    } const rows[] = {
        {"neither", {}, needs_user},
        {"only bot", {std::nullopt, BOT_A}, needs_user},
        {"only user", {USER_A, std::nullopt}, needs_bot},
    };
    for (auto const& row : rows) {
        ASSERT_TRUE(slack::save_file(row.file));
        auto const sent = notify("hi");
        ASSERT_FALSE(sent) << row.name;
        EXPECT_EQ(sent.error(), (SlackError {SlackErrorCode::not_connected, row.message})) << row.name;
    }
    // The tokens are checked before any request, so the server must not have heard of the three
    // attempts.
    EXPECT_TRUE(server.calls().empty());
}

TEST(SlackNotify, OpensTheConversationOnceAndSendsTheTextAsIs)
{
    FakeSlack server;
    script_dm(server);
    SlackScope scope(server);
    ASSERT_TRUE(slack::save_file(TokenFile {USER_A, BOT_A}));

    // Markup, a link, an ampersand, a line break and a non-ASCII letter: characters that escaping
    // or trimming would alter.
    std::string const text = "Chat *needs* you:\n<https://x.test|look> & \u00e9";
    ASSERT_TRUE(notify(text));
    // An empty text is posted like any other; slack_notify doesn't filter it. This second call
    // also has to reuse the cached channel.
    ASSERT_TRUE(notify(""));
    EXPECT_EQ(server.calls_of("conversations.open").size(), 1u);
    auto const posts = server.calls_of("chat.postMessage");
    ASSERT_EQ(posts.size(), 2u);
    // Compares the whole list, so neither the order of the parameters nor an extra one goes
    // unnoticed.
    EXPECT_EQ(posts[0].params,
        (std::vector<std::pair<std::string, std::string>> {{"channel", "D42"}, {"text", text}, {"mrkdwn", "true"}}));
    EXPECT_EQ(posts[0].authorization, "Bearer xoxb-good");
    EXPECT_EQ(posts[1].param("text"), "");
    auto const open = server.calls_of("conversations.open")[0];
    // The request opens the conversation with the user's id but is authorized by the bot token, so
    // the message comes from the bot.
    EXPECT_EQ(open.body, "users=U1");
    EXPECT_EQ(open.authorization, "Bearer xoxb-good");
}

// Follows the cached channel through one server: the running count of conversations.open calls
// shows at each step whether the channel was reused or opened anew.
TEST(SlackNotify, ForgetsTheChannelWhenPostingFailsOrTokensChange)
{
    FakeSlack server;
    script_dm(server);
    script_workspaces(server);
    script_dm(server);
    SlackScope scope(server);
    ASSERT_TRUE(slack::save_file(TokenFile {USER_A, BOT_A}));
    // Counts from the start of the test, so the expected numbers below add up: 1 after "one", 2
    // after "three", 3 after "five".
    auto opens = [&] { return server.calls_of("conversations.open").size(); };

    ASSERT_TRUE(notify("one"));
    // Scripting a method again replaces its earlier answer, which lets the same server turn from
    // working to failing and back.
    server.on("chat.postMessage", [](FakeSlack::Call const&) { return FakeSlack::refuse("channel_not_found"); });
    auto const lost = notify("two");
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), (SlackError {SlackErrorCode::not_found, "Slack: channel_not_found"}));
    // "two" used the cached channel and was refused, so the entry must be gone before the next
    // attempt.
    EXPECT_TRUE(cache_empty());
    server.on("chat.postMessage", [](FakeSlack::Call const&) { return FakeSlack::ok(); });
    // Posting works again, and the channel is opened a second time because the failure dropped it.
    ASSERT_TRUE(notify("three"));
    EXPECT_EQ(opens(), 2u);

    // A connect refused before saving keeps the channel; one that saves forgets it.
    (void)run<std::expected<SlackStatus, SlackError>>([] { return slack::slack_connect("nonsense"); });
    // "nonsense" fails at the prefix check and saves nothing, so this message still finds the
    // channel and the count stays at 2.
    ASSERT_TRUE(notify("four"));
    EXPECT_EQ(opens(), 2u);
    // This is the very token already saved, with the same ids. Saving it forgets the channel all
    // the same, hence the third opening.
    auto const connected = run<std::expected<SlackStatus, SlackError>>([] { return slack::slack_connect("xoxb-good"); });
    ASSERT_TRUE(connected) << connected.error().message;
    ASSERT_TRUE(notify("five"));
    EXPECT_EQ(opens(), 3u);

    // A conversation without a channel id.
    ASSERT_TRUE(slack::save_file(TokenFile {SavedToken {"xoxp-x", "X", "Acme", "acme", "T1", "U7"}, BOT_A}));
    // The user is now U7, for whom script_dm answers with a numeric id.
    auto const unopened = notify("six");
    ASSERT_FALSE(unopened);
    EXPECT_EQ(unopened.error(), (SlackError {SlackErrorCode::other, "Slack didn't open a DM with you."}));
    // A failed opening returns before slack_notify touches the cache, so the entry left by "five"
    // must have been dropped when the tokens were saved.
    EXPECT_TRUE(cache_empty());
}

// ---- Threads --------------------------------------------------------------------------------------

std::string const LINK = "https://acme.slack.com/archives/C1/p1700000000000100";

// Unlike the commands without arguments, this one takes the link as it would be pasted, spaces
// included.
std::expected<slack::SlackThread, SlackError> read_thread(std::string url)
{
    return run<std::expected<slack::SlackThread, SlackError>>([&] { return slack::slack_thread(url); });
}

// Builds a message without a profile, so its author's name has to come from users.info.
json message(std::string ts, std::string user, std::string text)
{
    return {{"ts", std::move(ts)}, {"user", std::move(user)}, {"text", std::move(text)}};
}

// Covers the refusals that need no request: no user token, a text that isn't a message link, and a
// link to another workspace.
TEST(SlackThread, RefusesLinksItCannotRead)
{
    FakeSlack server;
    SlackScope scope(server);
    std::string const not_a_link = "That isn't a Slack message link. Use Copy link on a message in Slack.";
    // Nothing is saved yet. The link itself is valid, since a bad one would be reported before the
    // missing token.
    auto const no_token = read_thread(LINK);
    ASSERT_FALSE(no_token);
    EXPECT_EQ(no_token.error(), (SlackError {SlackErrorCode::not_connected,
                                    "Reading a Slack thread needs the Slack user token (xoxp-). Paste it in Options "
                                    "\u2192 Integrations."}));

    ASSERT_TRUE(slack::save_file(TokenFile {USER_A, std::nullopt}));
    struct Row {
        char const* name;
        std::string url;
        SlackError error;
    } const rows[] = {
        {"not a link", "see https://example.test", {SlackErrorCode::other, not_a_link}},
        {"other workspace", "https://other.slack.com/archives/C1/p1700000000000100",
            {SlackErrorCode::wrong_workspace, "That link is for other.slack.com, but Slack is connected to acme.slack.com."}},
    };
    for (auto const& row : rows) {
        auto const thread = read_thread(row.url);
        ASSERT_FALSE(thread) << row.name;
        EXPECT_EQ(thread.error(), row.error) << row.name;
    }
    // Holds for the attempt without a token as well as for the rows.
    EXPECT_TRUE(server.calls().empty());
}

// One page holds the cases that matter for names and merging: a repeated mention, a labelled one,
// a profile sent along, a bot, a message without text and a repeated parent.
TEST(SlackThread, ReadsNamesAndRendersTheThread)
{
    FakeSlack server;
    SlackScope scope(server);
    ASSERT_TRUE(slack::save_file(TokenFile {USER_A, std::nullopt}));
    server.on("conversations.replies", [](FakeSlack::Call const&) {
        // Five messages go in and three come out: the one whose text is null is dropped, and so is
        // the last, which has the timestamp of the first.
        json messages = json::array({
            message("1700000000.000100", "U1", "Deploy <@U2> and <@U2> and <@U3|carol>, see <#C9|ops>"),
            {{"ts", "1700000060.000000"}, {"user", "U4"}, {"text", "ok"},
                {"user_profile", {{"real_name", " "}, {"display_name", " Dee "}}}},
            {{"ts", "1700000120.000000"}, {"bot_id", "B1"}, {"bot_profile", {{"name", "CI"}}}, {"user", "U8"},
                {"text", "green"}},
            {{"ts", "1700000180.000000"}, {"user", "U5"}, {"text", nullptr}},
            message("1700000000.000100", "U1", "the parent again"),
        });
        return FakeSlack::ok({{"messages", messages}, {"has_more", false}});
    });
    // U1 has a real name and U2 just a handle, "bob", which is used in its place. Other ids are
    // refused, and the list of lookups below shows that none was asked for.
    server.on("users.info", [](FakeSlack::Call const& call) {
        if (call.param("user") == "U1")
            return FakeSlack::ok({{"user", {{"real_name", "Ada"}}}});
        if (call.param("user") == "U2")
            return FakeSlack::ok({{"user", {{"name", "bob"}}}});
        return FakeSlack::refuse("user_not_found");
    });
    server.on("conversations.info", [](FakeSlack::Call const&) { return FakeSlack::ok({{"channel", {{"name", "eng"}}}}); });

    // The link points at a message and names another thread start in thread_ts, so the two
    // timestamps can be told apart in the request.
    auto const thread = read_thread("  " + LINK + "?thread_ts=1699999999.000001  ");
    ASSERT_TRUE(thread) << thread.error().message;
    // The spaces around the link are gone, but the query stays, here and in the second line of the
    // text.
    EXPECT_EQ(thread->url, LINK + "?thread_ts=1699999999.000001");
    EXPECT_EQ(thread->channel, "#eng");
    EXPECT_EQ(thread->title, "Deploy @bob and @bob and @carol, see #ops");
    EXPECT_EQ(thread->message_count, 3u);
    // 1700000000 is 22:13:20 UTC on 2023-11-14, and the next messages follow 60 and 120 seconds
    // later; seconds are not shown. Dee's name comes from the display name, as the real name is
    // blank.
    EXPECT_EQ(thread->text, "Slack thread in #eng (acme.slack.com), 3 messages\n" + LINK
            + "?thread_ts=1699999999.000001\n"
              "\nAda, 2023-11-14 22:13 UTC:\nDeploy @bob and @bob and @carol, see #ops\n"
              "\nDee, 2023-11-14 22:14 UTC:\nok\n"
              "\nCI, 2023-11-14 22:15 UTC:\ngreen");
    // The bound is the first message's time in milliseconds, so a value in seconds would fail.
    EXPECT_GT(thread->fetched_at_ms, 1700000000000u);

    auto const replies = server.calls_of("conversations.replies");
    ASSERT_EQ(replies.size(), 1u);
    // The timestamp is the one from thread_ts, not the one in the path. The first page is
    // requested without a cursor.
    EXPECT_EQ(replies[0].body, "channel=C1&ts=1699999999.000001&limit=200");
    std::vector<std::string> looked_up;
    for (auto const& call : server.calls_of("users.info"))
        looked_up.push_back(call.param("user"));
    // The author, then the unlabelled mention once; not the bot's user, not the profiled author.
    EXPECT_EQ(looked_up, (std::vector<std::string> {"U1", "U2"}));
    // The label is looked up by the channel id from the link.
    EXPECT_EQ(server.calls_of("conversations.info")[0].body, "channel=C1");

    auto const reply = json(*thread);
    // Only the presence of the keys is checked here; the values were compared above on the struct.
    for (auto const* key : {"url", "channel", "title", "text", "message_count", "fetched_at_ms"})
        EXPECT_TRUE(reply.contains(key)) << key;
}

TEST(SlackThread, PagesUntilEnoughMessages)
{
    FakeSlack server;
    SlackScope scope(server);
    ASSERT_TRUE(slack::save_file(TokenFile {USER_A, std::nullopt}));
    // 1500 messages in pages of 200, the cursor naming the next page.
    server.on("conversations.replies", [](FakeSlack::Call const& call) {
        // "page-4" without its first five characters is "4"; no cursor means page 0, which covers
        // messages 0 to 199.
        auto const cursor = call.param("cursor");
        int const page = cursor.empty() ? 0 : std::stoi(cursor.substr(5));
        json messages = json::array();
        for (int i = page * 200; i < std::min(1500, page * 200 + 200); ++i)
            messages.push_back(message(std::to_string(1700000000 + i) + ".000000", "U1", "m" + std::to_string(i)));
        json answer {{"messages", messages}};
        // Pages 0 to 6 name a successor. Page 7 would hold messages 1400 to 1499 and end the
        // thread, but the reader has to stop well before it.
        if ((page + 1) * 200 < 1500)
            answer["response_metadata"] = {{"next_cursor", "page-" + std::to_string(page + 1)}};
        return FakeSlack::ok(answer);
    });
    server.on("users.info", [](FakeSlack::Call const&) { return FakeSlack::ok({{"user", {{"name", "ada"}}}}); });
    // The channel is a string where an object is expected, so the label falls back to the id in
    // the link, "#C1".
    server.on("conversations.info", [](FakeSlack::Call const&) { return FakeSlack::ok({{"channel", "odd"}}); });

    auto const thread = read_thread(LINK);
    ASSERT_TRUE(thread) << thread.error().message;
    EXPECT_EQ(thread->message_count, 1000u);
    EXPECT_EQ(thread->channel, "#C1");
    // A thousand messages can still be too long as text, so the text has its own limit and says at
    // its end that messages were left out.
    EXPECT_LE(thread->text.size(), slack::THREAD_TEXT_LIMIT);
    EXPECT_NE(thread->text.find("more messages not included."), std::string::npos);
    auto const replies = server.calls_of("conversations.replies");
    // After the fifth page 1000 messages have arrived, more than the 999 that count as enough.
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0].param("cursor"), "");
    // The first request has no cursor, so the fifth one asks for page 4.
    EXPECT_EQ(replies[4].param("cursor"), "page-4");
    // The thousand messages share one author, who is looked up a single time.
    EXPECT_EQ(server.calls_of("users.info").size(), 1u);
}

// The server offers a cursor with every empty page, so neither the message count nor a missing
// cursor can end the paging; the limit on the number of pages has to.
TEST(SlackThread, EndlessEmptyPagesStop)
{
    FakeSlack server;
    SlackScope scope(server);
    ASSERT_TRUE(slack::save_file(TokenFile {USER_A, std::nullopt}));
    server.on("conversations.replies", [](FakeSlack::Call const&) {
        return FakeSlack::ok({{"messages", json::array()}, {"response_metadata", {{"next_cursor", "again"}}}});
    });
    server.on("conversations.info", [](FakeSlack::Call const&) { return FakeSlack::ok({{"channel", {{"is_mpim", true}}}}); });
    auto const thread = read_thread(LINK);
    ASSERT_TRUE(thread) << thread.error().message;
    EXPECT_EQ(thread->message_count, 0u);
    // With no message to take a title from, a fixed one is used.
    EXPECT_EQ(thread->title, "Slack thread");
    EXPECT_EQ(thread->text, "Slack thread in group DM (acme.slack.com), 0 messages\n" + LINK);
    // The limit in the code is 20 pages. The looser bound proves that paging ends without tying
    // the test to that number.
    EXPECT_LT(server.calls_of("conversations.replies").size(), 50u);
}

TEST(SlackThread, ChannelLabelsAndFailures)
{
    // The name in the message is that of the saved user token, which is USER_A in both rows that
    // expect it.
    std::string const missing = "Slack can't find that message. Ada Lovelace may not be in that channel, or the "
                                "message was deleted.";
    // Each row scripts the answers to conversations.replies and conversations.info, and gives the
    // token and link to use. Most replies are a bare ok without messages, since an empty thread is
    // enough to reach the label.
    struct Row {
        char const* name;
        FakeSlack::Reply replies;
        FakeSlack::Reply info;
        SavedToken token;
        std::string link;
        // Either the channel label or the whole error. The lower-case "c1" of the enterprise link
        // is expected back as "#C1", so the link's channel id is put in capitals.
        std::expected<std::string, SlackError> label;
    } const rows[] = {
        {"DM with a partner", FakeSlack::ok(), FakeSlack::ok({{"channel", {{"is_im", true}, {"user", "U2"}}}}), USER_A,
            LINK, "DM with Bo"},
        {"DM without a partner", FakeSlack::ok(), FakeSlack::ok({{"channel", {{"is_im", true}}}}), USER_A, LINK, "DM"},
        {"is_im as text", FakeSlack::ok(), FakeSlack::ok({{"channel", {{"is_im", "true"}, {"name", "x"}}}}), USER_A,
            LINK, "#x"},
        {"no name", FakeSlack::ok(), FakeSlack::ok({{"channel", json::object()}}), USER_A, LINK, "#C1"},
        {"enterprise link", FakeSlack::ok(), FakeSlack::ok(), USER_A,
            "https://big.enterprise.slack.com/archives/c1/p1700000000000100", "#C1"},
        {"token without a workspace name", FakeSlack::ok(), FakeSlack::ok(),
            SavedToken {"xoxp-t", "Ada Lovelace", "Acme", "", "T1", "U1"},
            "https://other.slack.com/archives/C1/p1700000000000100", "#C1"},
        {"replies not found", FakeSlack::refuse("thread_not_found"), FakeSlack::ok(), USER_A, LINK,
            std::unexpected(SlackError {SlackErrorCode::not_found, missing})},
        {"info not found", FakeSlack::ok(), FakeSlack::refuse("channel_not_found"), USER_A, LINK,
            std::unexpected(SlackError {SlackErrorCode::not_found, missing})},
        {"replies refused", FakeSlack::refuse("invalid_auth"), FakeSlack::ok(), USER_A, LINK,
            std::unexpected(SlackError {SlackErrorCode::unauthorized, REJECTED})},
        {"replies garbage", FakeSlack::Reply {502, "Bad Gateway"}, FakeSlack::ok(), USER_A, LINK,
            std::unexpected(SlackError {SlackErrorCode::other,
                "Slack answered conversations.replies with HTTP 502 and no reply."})},
        {"partner lookup refused", FakeSlack::ok(), FakeSlack::ok({{"channel", {{"is_im", true}, {"user", "U6"}}}}),
            USER_A, LINK, std::unexpected(SlackError {SlackErrorCode::unauthorized, REJECTED})},
    };
    for (auto const& row : rows) {
        FakeSlack server;
        SlackScope scope(server);
        ASSERT_TRUE(slack::save_file(TokenFile {row.token, std::nullopt}));
        // `row` is captured by reference, which works because the rows outlive the server made
        // inside this loop.
        server.on("conversations.replies", [&](FakeSlack::Call const&) { return row.replies; });
        server.on("conversations.info", [&](FakeSlack::Call const&) { return row.info; });
        // U6 is the partner in the last row: a refusal there must fail the command instead of
        // falling back to a plain "DM".
        server.on("users.info", [](FakeSlack::Call const& call) {
            if (call.param("user") == "U6")
                return FakeSlack::refuse("invalid_auth");
            return FakeSlack::ok({{"user", {{"name", "Bo"}}}});
        });
        auto const thread = read_thread(row.link);
        if (row.label) {
            ASSERT_TRUE(thread) << row.name << ": " << thread.error().message;
            EXPECT_EQ(thread->channel, *row.label) << row.name;
        } else {
            ASSERT_FALSE(thread) << row.name;
            // Compares code and message together, so a reworded not_found and an error passed
            // through unchanged are told apart.
            EXPECT_EQ(thread.error(), row.label.error()) << row.name;
        }
    }
}

}
