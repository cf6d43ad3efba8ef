// The review book: changes numbered as they are seen, reviewed marks that only move forward and
// never past the latest change, comments checked at the door, sends delivered once per delivery
// id and kept when the delivery fails, and the message a review becomes.
#include <gtest/gtest.h>

#include "review_book.hpp"

namespace gw::review {
namespace {

using nlohmann::json;

// Plays one chat's history against a single book, so each step depends on the ones before it. The
// steps cover the ways a sighting can go: untracked, first change, repeat, further work, landing,
// and work after landing.
TEST(ReviewBook, ChangesAreNumberedAsTheyAreSeen)
{
    struct Step {
        char const* name;
        std::uint64_t at_ms;
        std::uint64_t fingerprint;
        bool has_changes;
        // Also the switch for the checks below: with no value the test expects `observe` to return
        // no mark at all.
        std::optional<std::uint64_t> change_seq; // none: the chat is not tracked
        std::uint64_t changed_at_ms;
    };
    std::vector<Step> const steps {
        { "clean at first: not tracked", 10, 1, false, std::nullopt, 0 },
        { "the first change", 20, 2, true, 1, 20 },
        { "seen again unchanged", 30, 2, true, 1, 20 },
        { "more work", 40, 3, true, 2, 40 },
        { "landed: clean again, no new change", 50, 4, false, 2, 40 },
        { "new work after landing", 60, 5, true, 3, 60 },
    };
    ReviewBook book;
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        auto mark = book.observe("ses-1", step.fingerprint, step.has_changes, step.at_ms);
        if (!step.change_seq) {
            EXPECT_FALSE(mark);
            // There is no mark to read here, so the field checks below are skipped.
            continue;
        }
        // Stops the test if the mark is absent, since the next lines dereference it.
        ASSERT_TRUE(mark);
        EXPECT_EQ(mark->change_seq, *step.change_seq);
        EXPECT_EQ(mark->changed_at_ms, step.changed_at_ms);
    }
}

// The rows run in order on the same book, so each starts from the reviewed mark the previous one
// left. The row asking for 1 after 9 passes only because the mark already stands at 2.
TEST(ReviewBook, TheReviewedMarkMovesForwardOnlyAndNeverPastTheLatestChange)
{
    struct Row {
        char const* name;
        std::uint64_t seq;
        std::optional<std::uint64_t> reviewed;
    };
    std::vector<Row> const rows {
        { "nothing reviewed yet: 0 leaves it absent", 0, std::nullopt },
        { "up to the first change", 1, 1 },
        { "past the latest change: held at it", 9, 2 },
        { "backwards: kept", 1, 2 },
    };
    ReviewBook book;
    // Two different fingerprints with changes put the latest change at 2, the ceiling that the
    // request for 9 is held to.
    book.observe("ses-1", 1, true, 1);
    book.observe("ses-1", 2, true, 2);
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        book.set_reviewed("ses-1", row.seq);
        EXPECT_EQ(book.mark("ses-1")->reviewed_seq, row.reviewed);
    }
    // A chat that never changed gets no mark.
    book.set_reviewed("ses-2", 3);
    EXPECT_FALSE(book.mark("ses-2"));
}

// Every row starts from a fresh valid line comment and spoils one thing, so the error can come
// only from the rule the row names. Code and full message are compared, which fixes the wording
// callers see.
TEST(ReviewBook, CommentsAreCheckedAtTheDoor)
{
    auto const line = [] {
        Comment c;
        c.session_id = "ses-1";
        c.checkout = "/home/me/app";
        c.path = "src/a.txt";
        c.line_start = 3;
        c.line_end = 4;
        c.side = "new";
        c.body = "Why?";
        return c;
    };
    struct Row {
        char const* name;
        std::function<void(Comment&)> change;
        std::optional<std::string> error; // none: accepted
    };
    // Rows without a path must also clear whatever an earlier check would object to. The row about
    // a side sets both lines to 0, since the line rule is tried first and would answer in its
    // place.
    std::vector<Row> const rows {
        { "a line comment", [](Comment&) { }, std::nullopt },
        { "on the whole change", [](Comment& c) { c.path.reset(); c.line_start = c.line_end = 0; c.side.reset(); }, std::nullopt },
        { "blank body", [](Comment& c) { c.body = " \n"; }, "parameter `body` must not be blank" },
        { "body too long", [](Comment& c) { c.body.assign(kMaxCommentBody + 1, 'x'); }, "parameter `body` must be at most 16384 bytes" },
        { "excerpt too long", [](Comment& c) { c.excerpt.assign(kMaxExcerpt + 1, 'x'); }, "parameter `excerpt` must be at most 16384 bytes" },
        { "absolute path", [](Comment& c) { c.path = "/etc/passwd"; }, "parameter `path` must name a file inside the checkout" },
        { "path climbing out", [](Comment& c) { c.path = "src/../../x"; }, "parameter `path` must name a file inside the checkout" },
        { "line 0 in a file", [](Comment& c) { c.line_start = 0; }, "parameter `line_start` must be at least 1 for a comment on a file" },
        { "lines backwards", [](Comment& c) { c.line_end = 2; }, "parameter `line_end` must not be before `line_start`" },
        { "unknown side", [](Comment& c) { c.side = "left"; }, "parameter `side` must be \"old\", \"new\" or null" },
        { "whole change with lines", [](Comment& c) { c.path.reset(); c.side.reset(); }, "parameter `line_start` must be 0 for a comment without a path" },
        { "whole change with a side", [](Comment& c) { c.path.reset(); c.line_start = c.line_end = 0; }, "parameter `side` must be null for a comment without a path" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto comment = line();
        row.change(comment);
        auto checked = check_comment(comment);
        if (!row.error) {
            // The streamed message is evaluated only when the expectation fails, so `error()` is
            // not called on a success.
            EXPECT_TRUE(checked) << checked.error().message;
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().code, -32602);
        EXPECT_EQ(checked.error().message, *row.error);
    }
}

// Follows one delivery id through a failure, a success and a repeat, with a counter showing how
// often the callback really ran.
TEST(ReviewBook, ASendIsDeliveredOncePerDeliveryIdAndKeptWhenItFails)
{
    ReviewBook book;
    Comment c;
    c.session_id = "ses-1";
    c.checkout = "/w";
    c.body = "Looks fine";
    auto stored = book.add_comment(c, 5);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->created_at_ms, 5u);
    EXPECT_EQ(book.comments("ses-1").size(), 1u);

    // Both callbacks add to this. The failed try and the successful one make 2; the repeat must
    // not raise it.
    int deliveries = 0;
    auto failing = [&](std::vector<Comment> const&) -> rpc::Result<bool> {
        ++deliveries;
        return std::unexpected(rpc::Error { rpc::code::not_found, "gone" });
    };
    // Also checks that the comment which survived the failed send is the one handed over.
    auto steering = [&](std::vector<Comment> const& sent) -> rpc::Result<bool> {
        ++deliveries;
        EXPECT_EQ(sent.size(), 1u);
        return true;
    };
    EXPECT_EQ(book.send("ses-1", "d-1", failing).error().message, "gone");
    EXPECT_EQ(book.comments("ses-1").size(), 1u) << "a failed send keeps the comments";
    // The id that failed before is used again and goes through, which shows that a failure is not
    // recorded as delivered.
    EXPECT_EQ(book.send("ses-1", "d-1", steering), (json { { "steered", true } }));
    EXPECT_EQ(book.comments("ses-1").size(), 0u);
    // The same send again is answered as before without a second message.
    EXPECT_EQ(book.send("ses-1", "d-1", steering), (json { { "steered", true } }));
    EXPECT_EQ(deliveries, 2);
    // A new send with nothing to send is refused.
    EXPECT_EQ(book.send("ses-1", "d-2", steering).error().code, -32602);

    // `add_comment` took its own copy earlier, so `c` can be added again and gets a new id. The
    // second delete finds nothing and must say so.
    EXPECT_TRUE(book.add_comment(c, 6));
    auto const id = book.comments("ses-1").front().id;
    EXPECT_TRUE(book.delete_comment(id));
    EXPECT_FALSE(book.delete_comment(id));
}

// Fills one chat to the limit, where the next comment must be refused as busy, then shows that the
// limit counts per chat and not over the book.
TEST(ReviewBook, TheCommentsOfAChatAreBounded)
{
    ReviewBook book;
    Comment c;
    c.session_id = "ses-1";
    c.body = "x";
    for (std::size_t i = 0; i < kMaxCommentsPerChat; ++i)
        ASSERT_TRUE(book.add_comment(c, 1));
    EXPECT_EQ(book.add_comment(c, 1).error().code, rpc::code::busy);
    c.session_id = "ses-2";
    EXPECT_TRUE(book.add_comment(c, 1)) << "another chat is not held back";
}

// Fixes the whole text of the message, blank lines included.
TEST(ReviewBook, AReviewBecomesOneMessageFileByFileThenTheWholeChange)
{
    auto comment = [](std::optional<std::string> path, std::uint64_t start, std::uint64_t end, std::optional<std::string> side,
                       std::string excerpt, std::string body) {
        Comment c;
        c.path = std::move(path);
        c.line_start = start;
        c.line_end = end;
        c.side = std::move(side);
        c.excerpt = std::move(excerpt);
        c.body = std::move(body);
        return c;
    };
    // Given in the reverse of the expected order: the note on the whole change first, then b.txt
    // before a.txt. The output is right only if the notes are split off and the rest sorted.
    std::vector<Comment> const comments {
        comment(std::nullopt, 0, 0, std::nullopt, "", "Add a test."),
        comment("b.txt", 7, 7, "new", "x = 1", "Name it."),
        comment("a.txt", 2, 3, "old", "one\ntwo", "Keep these."),
    };
    // Only the old side is marked, so b.txt on the new side shows just its line. The two-line
    // excerpt becomes two quoted lines.
    EXPECT_EQ(review_message(comments),
        "Review of your changes: 3 comments.\n"
        "\na.txt:2-3 (old side)\n> one\n> two\nKeep these.\n"
        "\nb.txt:7\n> x = 1\nName it.\n"
        "\nOn the whole change:\nAdd a test.\n");
}

} // namespace
} // namespace gw::review
