/*
 * Checks how Slack messages become plain text: entity decoding, author names, dates, the
 * size-limited thread text and the one-line title. Most tests walk a table of rows and compare one
 * call with the exact text expected, passing the row's name or input along so that a failure
 * identifies its row. Messages are built in memory through `said` or a local lambda, and names
 * come from a plain map, so no token, network or saved file is involved. The budget test checks
 * sizes, beginnings and endings instead of whole texts.
 */
#include "slack/slack.hpp"

#include <gtest/gtest.h>

namespace {

using slack::Names;
using slack::WireFile;
using slack::WireMessage;

// The defaults stand for a message by U1 at 2023-11-14 22:13:20 UTC, and several expected texts
// below depend on them. Bot fields, username and files stay unset, so a test that needs them fills
// them in afterwards.
WireMessage said(std::string text, std::string ts = "1700000000.000100", std::optional<std::string> user = "U1")
{
    WireMessage message;
    message.ts = std::move(ts);
    message.user = std::move(user);
    message.text = std::move(text);
    return message;
}

// The order matters for doubly escaped text. `&amp;lt;` must give `&lt;`: if `&amp;` were decoded
// first, the new `&lt;` would be decoded again and end as `<`. A broken escape such as `&am p;`
// passes through unchanged.
TEST(SlackRender, UnescapesEachEscapeOnceWithAmpersandLast)
{
    struct Row {
        char const* in;
        char const* out;
    } const rows[] = {
        {"a &lt;b&gt; &amp; c", "a <b> & c"},
        {"&amp;lt;", "&lt;"},
        {"&amp;amp;", "&amp;"},
        {"&lt;&gt;", "<>"},
        {"no escapes", "no escapes"},
        {"&am p;", "&am p;"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(slack::unescape(row.in), row.out) << row.in;
}

// An entity is a target between angle brackets, with an optional label after a bar. A user's label
// wins over the map, but its leading `@` signs collapse into one, and an empty label falls back to
// the known name. A link prints its address alone when the label repeats it, also when the label
// lacks only `mailto:`; any other label is printed with the address in parentheses. Without a
// closing bracket the text stays, though its escapes are still decoded.
TEST(SlackRender, BodyDecodesEntities)
{
    Names const names {{"U1", "Ada Lovelace"}};
    struct Row {
        char const* name;
        char const* text;
        char const* body;
    } const rows[] = {
        {"plain", "hello &amp; bye", "hello & bye"},
        {"unclosed angle keeps the rest", "a <b &amp; c", "a <b & c"},
        {"special mention", "<!here> look", "@here look"},
        {"special mention with label", "<!here|@here now>", "@here now"},
        {"subteam mention", "<!subteam^S01>", "@subteam"},
        {"channel", "<#C123>", "#C123"},
        {"channel with label", "<#C123|general>", "#general"},
        {"user known", "hi <@U1>", "hi @Ada Lovelace"},
        {"user unknown", "hi <@U9>", "hi @U9"},
        {"user with label", "<@U1|@@ada>", "@ada"},
        {"user with empty label", "<@U1|>", "@Ada Lovelace"},
        {"link alone", "<https://x.test/a?b=1&amp;c=2>", "https://x.test/a?b=1&c=2"},
        {"link labelled with itself", "<https://x.test|https://x.test>", "https://x.test"},
        {"mail link with bare address", "<mailto:a@b.test|a@b.test>", "mailto:a@b.test"},
        {"link with another label", "<https://x.test|the site>", "the site (https://x.test)"},
        {"empty entity", "<>", ""},
        {"empty target with label", "<|label>", "label ()"},
        {"two entities", "<#C1> and <@U1>", "#C1 and @Ada Lovelace"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(said(row.text).body(names), row.body) << row.name;
}

// The title is trimmed and preferred over the name, and a blank one counts as absent. A file with
// neither adds no line at all, so `x` gains no trailing newline. The newline separates lines and
// does not lead them: with empty text the body starts at the first `[file: ...]`.
TEST(SlackRender, BodyListsFiles)
{
    struct Row {
        char const* name;
        char const* text;
        std::vector<WireFile> files;
        char const* body;
    } const rows[] = {
        {"titled file alone", "", {{"a.png", "  Diagram "}}, "[file: Diagram]"},
        {"file after text", "see", {{"a.png", std::nullopt}}, "see\n[file: a.png]"},
        {"blank title falls back to name", "", {{"a.png", "  "}}, "[file: a.png]"},
        {"neither name nor title", "x", {{std::nullopt, std::nullopt}, {"", " "}}, "x"},
        {"two files", "", {{"a", std::nullopt}, {"b", std::nullopt}}, "[file: a]\n[file: b]"},
    };
    for (auto const& row : rows) {
        auto message = said(row.text);
        message.files = row.files;
        EXPECT_EQ(message.body({}), row.body) << row.name;
    }
}

TEST(SlackRender, AuthorOfHumansBotsAndNobody)
{
    Names const names {{"U1", "Ada"}};
    // Builds a message from the four fields that can decide the author; `{}` leaves a field unset.
    // The bot name is wrapped in a `bot_profile` only when given, so a missing profile and a
    // profile with a blank name remain separate cases.
    auto make = [](std::optional<std::string> user, std::optional<std::string> bot_id,
                    std::optional<std::string> bot_name, std::optional<std::string> username) {
        WireMessage m;
        m.user = std::move(user);
        m.bot_id = std::move(bot_id);
        if (bot_name)
            m.bot_profile = slack::Named {*bot_name};
        m.username = std::move(username);
        return m;
    };
    // With a bot id, the profile name comes first, then the username, then the user, and blank
    // values are skipped: the row with U1, B1 and two blanks ends at Ada. An unknown user shows as
    // the id, and `Slack` is the last resort.
    struct Row {
        char const* name;
        WireMessage message;
        char const* author;
    } const rows[] = {
        {"known user", make("U1", {}, {}, {}), "Ada"},
        {"unknown user", make("U7", {}, {}, {}), "U7"},
        {"bot profile name", make("U1", "B1", " Deploy Bot ", {}), "Deploy Bot"},
        {"bot username", make({}, "B1", "  ", " hook "), "hook"},
        {"blank bot falls to user", make("U1", "B1", " ", " "), "Ada"},
        {"username only", make({}, {}, {}, " relay "), "relay"},
        {"nobody", make({}, {}, {}, {}), "Slack"},
        {"blank username", make({}, {}, {}, "  "), "Slack"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(row.message.author(names), row.author) << row.name;
}

// Seconds are dropped, not rounded: 1700000000 is 22:13:20 and prints 22:13. Text that does not
// read as a number counts as 0, hence the 1970 date. The other rows cover a timestamp without a
// fraction, the leap day of 2000, and the step from the last four-digit year to a five-digit one.
TEST(SlackRender, DatesInUtc)
{
    struct Row {
        char const* ts;
        char const* date;
    } const rows[] = {
        {"1700000000.000100", "2023-11-14 22:13 UTC"},
        {"0.1", "1970-01-01 00:00 UTC"},
        {"garbage", "1970-01-01 00:00 UTC"},
        {"951782400", "2000-02-29 00:00 UTC"},
        {"253402300799.0", "9999-12-31 23:59 UTC"},
        {"253402300800.0", "10000-01-01 00:00 UTC"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(slack::message_date(row.ts), row.date) << row.ts;
}

TEST(SlackRender, ThreadTextHeaderAndBlocks)
{
    Names const names {{"U1", "Ada"}, {"U2", "Bob"}};
    std::string const link = "https://acme.slack.com/archives/C1/p1700000000000100";
    // The count is singular for exactly one message. With no messages the text ends right after
    // the link, without a newline, because the blank line belongs to the block that follows it.
    // Trailing whitespace of a body is cut, as `yo  \n` shows, and 60 seconds more moves the
    // second date to 22:14.
    struct Row {
        char const* name;
        std::vector<WireMessage> messages;
        std::string text;
    } const rows[] = {
        {"none", {}, "Slack thread in #general (acme.slack.com), 0 messages\n" + link},
        {"one", {said("hi")},
            "Slack thread in #general (acme.slack.com), 1 message\n" + link + "\n\nAda, 2023-11-14 22:13 UTC:\nhi"},
        {"two", {said("hi"), said("yo  \n", "1700000060.000000", "U2")},
            "Slack thread in #general (acme.slack.com), 2 messages\n" + link
                + "\n\nAda, 2023-11-14 22:13 UTC:\nhi\n\nBob, 2023-11-14 22:14 UTC:\nyo"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(slack::thread_text(link, "acme.slack.com", "#general", row.messages, names), row.text) << row.name;
}

TEST(SlackRender, ThreadTextStaysWithinItsBudget)
{
    std::string const link = "https://acme.slack.com/archives/C1/p1700000000000100";
    auto header = [&](std::size_t count) {
        return "Slack thread in #g (acme.slack.com), " + std::to_string(count) + " messages\n" + link + "\n";
    };

    // The third of five does not fit: the first two and the note for three.
    {
        // Two bodies take 6000 of the 8192 bytes, and a third would need 9000. The short `d` and
        // `e` would still fit, yet they are counted in the note: once a message is left out, so
        // are those after it.
        std::vector<WireMessage> messages {said(std::string(3000, 'a')), said(std::string(3000, 'b')),
            said(std::string(3000, 'c')), said("d"), said("e")};
        auto const text = slack::thread_text(link, "acme.slack.com", "#g", messages, {});
        EXPECT_LE(text.size(), slack::THREAD_TEXT_LIMIT);
        EXPECT_TRUE(text.ends_with("\n\u2026 3 more messages not included.")) << text.substr(text.size() - 60);
        EXPECT_NE(text.find(std::string(3000, 'b')), std::string::npos);
        // A run of 100 is enough to reveal a partly included third message; it must be left out
        // whole.
        EXPECT_EQ(text.find(std::string(100, 'c')), std::string::npos);
    }
    // A first message larger than the budget is cut on a character boundary; the rest is noted.
    for (std::size_t const followers : {0u, 1u, 4u}) {
        std::vector<WireMessage> messages {said(std::string(5000, 'x') + std::string(3000, 'a') + "\u00e9\u00e9\u00e9"
            + std::string(2000, 'z'))};
        for (std::size_t i = 0; i < followers; ++i)
            messages.push_back(said("later", "1700000100.000000"));
        auto const text = slack::thread_text(link, "acme.slack.com", "#g", messages, {});
        SCOPED_TRACE(followers);
        EXPECT_LE(text.size(), slack::THREAD_TEXT_LIMIT);
        // Only the first 20 characters, up to the opening parenthesis, are compared, so the
        // message count and its plural play no part here.
        EXPECT_TRUE(text.starts_with(header(messages.size()).substr(0, 20)));
        EXPECT_EQ(text.find("later"), std::string::npos);
        if (followers == 0) {
            EXPECT_TRUE(text.ends_with("\u2026"));
        } else {
            auto const note = "\u2026 " + std::to_string(followers)
                + (followers == 1 ? " more message" : " more messages") + " not included.";
            EXPECT_TRUE(text.ends_with(note)) << text.substr(text.size() - 60);
            // The first ellipsis ends the cut body; the second, after a blank line, opens the
            // note.
            EXPECT_NE(text.find("\u2026\n\n\u2026 "), std::string::npos);
        }
    }
    // Cutting inside a two-byte character steps back to its start.
    for (std::size_t pad = 0; pad < 4; ++pad) {
        std::string body(pad, 'p');
        for (int i = 0; i < 6000; ++i)
            body += "\u00e9";
        auto const text = slack::thread_text(link, "acme.slack.com", "#g", {said(body)}, {});
        EXPECT_LE(text.size(), slack::THREAD_TEXT_LIMIT);
        EXPECT_TRUE(text.ends_with("\u00e9\u2026")) << pad;
    }
    // Many small messages: as many as fit, then the note, never over the budget.
    {
        std::vector<WireMessage> messages;
        for (int i = 0; i < 1000; ++i)
            messages.push_back(said("message number " + std::to_string(i)));
        auto const text = slack::thread_text(link, "acme.slack.com", "#g", messages, {});
        EXPECT_LE(text.size(), slack::THREAD_TEXT_LIMIT);
        // A block here is about 46 bytes, so stopping more than 200 bytes short would mean that
        // messages were dropped although they fit.
        EXPECT_GT(text.size(), slack::THREAD_TEXT_LIMIT - 200);
        EXPECT_TRUE(text.find("more messages not included.") != std::string::npos);
        // The cast is needed because `std::isspace` is undefined for a negative `char`, which a
        // UTF-8 byte can be.
        EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.back())));
    }
}

TEST(SlackRender, Titles)
{
    // Makes a one-message thread by U1. The titles are rendered with an empty name map, which is
    // why the fallback reads `Message from U1`.
    auto first = [](std::string text) {
        WireMessage m = said(std::move(text));
        return std::vector<WireMessage> {m};
    };
    std::string const eighty(80, 't');
    // 78 letters plus three characters make 81. Keeping 79 leaves a space at the end, which is
    // trimmed before the ellipsis is added, so the title has 79 characters.
    std::string const eighty_one = std::string(78, 't') + " uv";
    struct Row {
        char const* name;
        std::vector<WireMessage> messages;
        std::string title;
    } const rows[] = {
        {"none", {}, "Slack thread"},
        {"first line", first("Deploy failed\nsecond"), "Deploy failed"},
        {"blank first line", first("  \r\n  many   spaced\twords  \nthird"), "many spaced words"},
        {"empty body", first(""), "Message from U1"},
        {"only whitespace lines", first(" \n\t\n"), "Message from U1"},
        {"exactly eighty", first(eighty), eighty},
        {"eighty-one", first(eighty_one), std::string(78, 't') + "\u2026"},
        {"long multibyte", first(std::string(100, 'a') + "\u00e9"), std::string(79, 'a') + "\u2026"},
        {"mention rendered", first("<@U1> please look"), "@U1 please look"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(slack::thread_title(row.messages, {}), row.title) << row.name;

    // 81 characters in 162 bytes. The expected title keeps 79 of them plus the ellipsis, 80
    // characters in all, which shows that the title limit counts characters while the thread limit
    // counts bytes.
    std::string eighty_accents;
    for (int i = 0; i < 81; ++i)
        eighty_accents += "\u00e9";
    auto const title = slack::thread_title(first(eighty_accents), {});
    std::string expected;
    for (int i = 0; i < 79; ++i)
        expected += "\u00e9";
    EXPECT_EQ(title, expected + "\u2026");
}

}
