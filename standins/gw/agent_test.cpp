/*
 * Checks the scripted agent's text helpers against small sets of inputs: cutting a reply into
 * deltas, reading the pace setting, finding the driving words, naming a chat and quoting a prompt.
 * The loops run under SCOPED_TRACE, so a failure names the input that caused it. The pace is
 * tested through its text form, which needs no environment variable.
 */
#include "agent.hpp"

#include <gtest/gtest.h>

namespace gw::agent {
namespace {

// Seven words by three make pieces of 3, 3 and 1 words. Runs of blanks add no piece, and a line
// break separates words as a space does, so two lines of two words give 4 pieces of one word.
TEST(ScriptedAgent, StreamsTextInPiecesThatAddUpToIt)
{
    struct Case {
        char const* name;
        char const* text;
        std::size_t words;
        std::size_t pieces;
    };
    Case const cases[] = {
        { "nothing", "", 3, 0 },
        { "one word", "one", 3, 1 },
        { "seven words by three", "a b c d e f g", 3, 3 },
        { "blanks before, between and after", "  lead  and   trail  ", 2, 2 },
        { "lines", "first line\nsecond line\n", 1, 4 },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto const pieces = split_for_streaming(row.text, row.words);
        EXPECT_EQ(pieces.size(), row.pieces);
        std::string joined;
        for (auto const& piece : pieces) {
            EXPECT_FALSE(piece.empty());
            joined += piece;
        }
        // The joined pieces must match byte for byte, outer blanks and line breaks included, or
        // the streamed item would differ from the reply.
        EXPECT_EQ(joined, row.text);
    }
}

// The whole text has to be a number in range: a leading blank, a trailing unit, a minus sign or
// too many digits fall back to kPace. 0 is a pace of its own, not a sign for unset.
TEST(ScriptedAgent, StreamsAtThePaceItIsGivenAndAtItsOwnOtherwise)
{
    using std::chrono::milliseconds;
    struct Case {
        char const* text;
        milliseconds pace;
    };
    Case const cases[] = {
        { nullptr, kPace },
        { "", kPace },
        { "0", milliseconds(0) },
        { "5", milliseconds(5) },
        { "10000", milliseconds(10'000) },
        { "10001", kPace },
        { "-1", kPace },
        { " 5", kPace },
        { "5ms", kPace },
        { "99999999999999999999999", kPace },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.text ? row.text : "(unset)");
        EXPECT_EQ(pace_from(row.text), row.pace);
    }
}

// A hyphen or a colon ends a word, so "re-edit" and "Edit:" count, while "credit" and "editor"
// merely contain the letters.
TEST(ScriptedAgent, ProposesAnEditWhenThePromptSaysTheWord)
{
    struct Case {
        char const* text;
        bool edit;
    };
    Case const cases[] = {
        { "please edit the notes", true },
        { "EDIT", true },
        { "Edit: the title", true },
        { "re-edit it", true },
        { "credit where due", false },
        { "open the editor", false },
        { "", false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(asks_for_edit(row.text), row.edit);
    }
}

// The result follows the table, not the prompt: "crash, limit, goal" comes back as goal, limit,
// crash. The leading line break is skipped to reach the first line with text, and "message" on the
// line after it is ignored.
TEST(ScriptedAgent, FindsItsWordsWholeInTheTableOrder)
{
    struct Case {
        char const* text;
        std::vector<Word> words;
    };
    Case const cases[] = {
        { "fail after the edit", { Word::edit, Word::fail } },
        { "Questions? One question.", { Word::question, Word::questions } },
        { "a formal planner without limits", {} },
        { "crash, limit, goal", { Word::goal, Word::limit, Word::crash } },
        { "\n  edit this\nthen send a message", { Word::edit } },
        { "", {} },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(words_in(row.text), row.words);
    }
}

// The cut is at 60 bytes, not characters: after 59 letters the two-byte é would end at byte 61, so
// it is dropped whole.
TEST(ScriptedAgent, TitlesAChatAfterTheFirstLineOfItsPrompt)
{
    struct Case {
        char const* name;
        std::string text;
        std::string title;
    };
    Case const cases[] = {
        { "one line", "Fix the login", "Fix the login" },
        { "blanks and later lines", "\n  Fix the login  \nwith details", "Fix the login" },
        { "no text", " \n ", "" },
        { "a long line", std::string(70, 'b'), std::string(60, 'b') + "…" },
        { "a character across the cut", std::string(59, 'c') + "éz", std::string(59, 'c') + "…" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(title_for(row.text), row.title);
    }
}

TEST(ScriptedAgent, QuotesALongPromptWithoutBreakingACharacter)
{
    // 119 ASCII bytes and then a two-byte character across the cut.
    std::string const prompt = std::string(119, 'a') + "é and more";
    // The braced list copies both strings, so the last notes line outlives the temporary vector it
    // came from.
    for (auto const& text : { reply_text(prompt, true), notes_lines(prompt).back() }) {
        SCOPED_TRACE(text);
        EXPECT_NO_THROW(nlohmann::json(text).dump()); // a strict dump throws on a split character
        EXPECT_EQ(text.find("é and more"), std::string::npos);
    }
}

} // namespace
} // namespace gw::agent
