/*
 * Checks link parsing, workspace names, timestamp keys, message reading, page merging and the
 * choice of a person's name. All but the page-merging test hold a table of inputs and expected
 * results and loop over it with EXPECT_EQ, so a failing row does not stop the rows after it. The
 * row's name or input is streamed into the failure message to tell which one broke. Link and
 * workspace tests pass the domain themselves, so they do not depend on the configured endpoint.
 */
#include "slack/slack.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using slack::Permalink;

// The expected Permalink lists host, workspace name, channel, ts, thread_ts and the enterprise
// flag in that order; nullopt stands for a refused link. A bad thread_ts only empties that one
// field, while a fault in host or path refuses the whole link. The rows with 15 and 17 digits sit
// on either side of the sixteen that the message id needs.
TEST(SlackLinks, ParsesMessageLinks)
{
    struct Row {
        char const* name;
        char const* text;
        std::optional<Permalink> link;
    } const rows[] = {
        {"plain", "https://acme.slack.com/archives/C0123ABC/p1700000000000100",
            Permalink {"acme.slack.com", "acme", "C0123ABC", "1700000000.000100", std::nullopt, false}},
        {"spaces and trailing slash, channel upper-cased", "  https://Acme.Slack.com/archives/c0123abc/p1700000000000100/ \n",
            Permalink {"acme.slack.com", "acme", "C0123ABC", "1700000000.000100", std::nullopt, false}},
        {"thread_ts with %2E", "https://acme.slack.com/archives/C1/p1700000000000100?thread_ts=1699999999%2E000200&cid=C1",
            Permalink {"acme.slack.com", "acme", "C1", "1700000000.000100", "1699999999.000200", false}},
        {"thread_ts with %2e after other keys", "https://acme.slack.com/archives/C1/p1700000000000100?x&cid=C1&thread_ts=1%2e2",
            Permalink {"acme.slack.com", "acme", "C1", "1700000000.000100", "1.2", false}},
        {"thread_ts with letters ignored", "https://acme.slack.com/archives/C1/p1700000000000100?thread_ts=12a.3",
            Permalink {"acme.slack.com", "acme", "C1", "1700000000.000100", std::nullopt, false}},
        {"thread_ts with two dots ignored", "https://acme.slack.com/archives/C1/p1700000000000100?thread_ts=1.2.3",
            Permalink {"acme.slack.com", "acme", "C1", "1700000000.000100", std::nullopt, false}},
        {"only the first thread_ts counts", "https://acme.slack.com/archives/C1/p1700000000000100?thread_ts=x&thread_ts=1.2",
            Permalink {"acme.slack.com", "acme", "C1", "1700000000.000100", std::nullopt, false}},
        {"fragment dropped", "https://acme.slack.com/archives/C1/p1700000000000100#thread_ts=1.2",
            Permalink {"acme.slack.com", "acme", "C1", "1700000000.000100", std::nullopt, false}},
        {"enterprise", "https://big-co.enterprise.slack.com/archives/C1/p1700000000000100",
            Permalink {"big-co.enterprise.slack.com", "big-co", "C1", "1700000000.000100", std::nullopt, true}},
        {"http", "http://acme.slack.com/archives/C1/p1700000000000100", std::nullopt},
        {"capital scheme", "HTTPS://acme.slack.com/archives/C1/p1700000000000100", std::nullopt},
        {"bare domain", "https://slack.com/archives/C1/p1700000000000100", std::nullopt},
        {"other domain", "https://acme.slack.com.evil.test/archives/C1/p1700000000000100", std::nullopt},
        {"look-alike domain", "https://acme.notslack.com/archives/C1/p1700000000000100", std::nullopt},
        {"underscore in workspace", "https://ac_me.slack.com/archives/C1/p1700000000000100", std::nullopt},
        {"dot in workspace", "https://a.cme.slack.com/archives/C1/p1700000000000100", std::nullopt},
        {"user info in host", "https://x@acme.slack.com/archives/C1/p1700000000000100", std::nullopt},
        {"port", "https://acme.slack.com:443/archives/C1/p1700000000000100", std::nullopt},
        {"fourth segment", "https://acme.slack.com/archives/C1/p1700000000000100/more", std::nullopt},
        {"no path", "https://acme.slack.com", std::nullopt},
        {"not archives", "https://acme.slack.com/Archives/C1/p1700000000000100", std::nullopt},
        {"channel with symbol", "https://acme.slack.com/archives/C-1/p1700000000000100", std::nullopt},
        {"empty channel", "https://acme.slack.com/archives//p1700000000000100", std::nullopt},
        {"15 digits", "https://acme.slack.com/archives/C1/p170000000000010", std::nullopt},
        {"17 digits", "https://acme.slack.com/archives/C1/p17000000000001000", std::nullopt},
        {"capital P", "https://acme.slack.com/archives/C1/P1700000000000100", std::nullopt},
        {"not a link", "hello", std::nullopt},
        {"empty", "", std::nullopt},
    };
    // The two-argument form is used on purpose of the table: its rows are written for slack.com,
    // and the look-alike hosts only make sense against that domain.
    for (auto const& row : rows)
        EXPECT_EQ(slack::parse_permalink(row.text, "slack.com"), row.link) << row.name;
}

// These rows pin the lenient side: a foreign host comes back unchanged and an empty address gives
// an empty name, where parse_permalink would give nullopt. The bare domain stays whole because it
// has no workspace part to cut off.
TEST(SlackLinks, WorkspaceNameOfAnAddress)
{
    struct Row {
        char const* url;
        char const* name;
    } const rows[] = {
        {"https://acme.slack.com/", "acme"},
        {" https://Acme.Slack.COM ", "acme"},
        {"https://big.enterprise.slack.com/", "big"},
        {"https://https://acme.slack.com/x", "acme"},
        {"http://acme.slack.com", "acme"},
        {"https://acme.example.test/", "acme.example.test"},
        {"", ""},
        {"https://slack.com/", "slack.com"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(slack::team_domain_of(row.url, "slack.com"), row.name) << row.url;
}

// Each half falls back to 0 on its own, so "-1.5" keeps its 5. The long row holds the largest
// 64-bit value, which is kept, and that value plus one, which overflows to 0. "1.2.3" splits at
// the first dot, leaving "2.3", which is not all digits. "+.3" has nothing left once its plus is
// dropped.
TEST(SlackMessages, TimestampKeys)
{
    using Key = std::pair<std::uint64_t, std::uint64_t>;
    struct Row {
        char const* ts;
        Key key;
    } const rows[] = {
        {"1700000000.000100", {1700000000, 100}},
        {"17", {17, 0}},
        {"+5.+6", {5, 6}},
        {"+.3", {0, 3}},
        {"a.1", {0, 1}},
        {"1.", {1, 0}},
        {"18446744073709551615.18446744073709551616", {18446744073709551615u, 0}},
        {"1.2.3", {1, 0}},
        {"", {0, 0}},
        {"-1.5", {0, 5}},
    };
    for (auto const& row : rows)
        EXPECT_EQ(slack::ts_key(row.ts), row.key) << row.ts;
}

// The rows separate the kinds of member: null is fine for bot_id, a file's title and bot_profile,
// but refuses the message for text, files and a profile's real_name. The unknown "extra" member in
// the first row shows that additional data does no harm.
TEST(SlackMessages, ReadsMessagesAndSkipsWrongTypes)
{
    struct Row {
        char const* name;
        char const* value;
        bool readable;
    } const rows[] = {
        {"full", R"({"ts":"1.1","user":"U1","bot_id":null,"text":"hi","files":[{"name":"a","title":null}],
                     "user_profile":{"real_name":"Ada"},"bot_profile":{"name":"b"},"extra":[1]})", true},
        {"nothing", R"({})", true},
        {"text null", R"({"ts":"1.1","text":null})", false},
        {"text number", R"({"ts":"1.1","text":5})", false},
        {"ts number", R"({"ts":1.1})", false},
        {"user number", R"({"user":1})", false},
        {"files object", R"({"files":{}})", false},
        {"files null", R"({"files":null})", false},
        {"file name number", R"({"files":[{"name":1}]})", false},
        {"bot_profile text", R"({"bot_profile":"b"})", false},
        {"bot_profile null", R"({"bot_profile":null})", true},
        {"profile name null", R"({"user_profile":{"real_name":null}})", false},
        {"not an object", R"("hi")", false},
    };
    // Only readability is compared in this loop; the values a message gets when its members are
    // missing are checked below.
    for (auto const& row : rows)
        EXPECT_EQ(slack::read_message(json::parse(row.value)).has_value(), row.readable) << row.name;

    auto const missing = slack::read_message(json::object());
    // ASSERT_TRUE leaves the test on failure, which the lines below need because they dereference
    // the optional.
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->ts, "");
    EXPECT_EQ(missing->text, "");
    EXPECT_TRUE(missing->files.empty());
}

// Covers refusal, duplicates, order and misshapen pages in one run. The message at 25.0 is dropped
// for its null text, and the second 20.0 loses to the one on the first page. "3.0" and "+3" differ
// as text, so both stay, yet they share the key {3, 0} and keep their page order. The last three
// pages have no usable message list and add nothing.
TEST(SlackMessages, MergesPagesUniqueAndSorted)
{
    std::vector<json> const pages {
        json::parse(R"({"messages":[{"ts":"20.0","text":"parent"},{"ts":"30.0","text":"b"},{"ts":"25.0","text":null}]})"),
        json::parse(R"({"messages":[{"ts":"20.0","text":"parent again"},{"ts":"3.0","text":"early"},
                                    {"ts":"+3","text":"same key, later page"}]})"),
        json::parse(R"({"messages":{"ts":"1.0"}})"),
        json::parse(R"(["not", "a", "page"])"),
        json::parse(R"({"ok":true})"),
    };
    auto const messages = slack::thread_messages(pages);
    std::vector<std::string> texts;
    for (auto const& m : messages)
        texts.push_back(m.text);
    // The extra parentheses keep the preprocessor from splitting the braced list into several
    // macro arguments at its commas.
    EXPECT_EQ(texts, (std::vector<std::string> {"early", "same key, later page", "parent", "b"}));
}

// The order under test is the profile's real name, the top-level real name, the display name, then
// the plain name. In the second row a blank profile name gives way to "Real" although a display
// name exists. A profile that is a string hides nothing: the lookup moves on to "name", which is
// blank there, so no name results.
TEST(SlackMessages, PersonName)
{
    struct Row {
        char const* user;
        std::optional<std::string> name;
    } const rows[] = {
        {R"({"profile":{"real_name":"  Ada L  ","display_name":"ada"},"real_name":"x","name":"n"})", "Ada L"},
        {R"({"profile":{"real_name":" ","display_name":"ada"},"real_name":"Real"})", "Real"},
        {R"({"profile":{"real_name":1,"display_name":" ada "}})", "ada"},
        {R"({"name":"n"})", "n"},
        {R"({"profile":"x","name":" "})", std::nullopt},
        {R"("text")", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (auto const& row : rows)
        EXPECT_EQ(slack::person_name(json::parse(row.user)), row.name) << row.user;
}

}
