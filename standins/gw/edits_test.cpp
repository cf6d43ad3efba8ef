// The agent's edits on real files: the diffs it shows are git's own, and it refuses what it must
// not follow or overwrite.
#include "edits.hpp"

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/git_files.hpp"
#include "testing/gw_harness.hpp"

namespace gw::edits {
namespace {

namespace stdfs = std::filesystem;

// A missing file gives nullopt and an empty one gives "", the same distinction Change::before
// makes, so the two can be compared directly.
std::optional<std::string> read(stdfs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    // Streaming an empty buffer sets failbit on `text`, but str() still returns "", so an empty
    // file is not mistaken for a missing one.
    text << in.rdbuf();
    return text.str();
}

// git's hunks from `before` to `after` (from the first "@@" on).
std::string git_hunks(stdfs::path const& dir, std::optional<std::string> const& before, std::string const& after)
{
    // The caller passes the parent of the work folder, so these two scratch files stay out of the
    // folder being edited.
    auto const old_path = dir / "old";
    auto const new_path = dir / "new";
    if (before)
        testing::write(old_path, *before);
    testing::write(new_path, after);
    // With --no-index git compares two plain paths without a repository, and it exits with 1 when
    // they differ, which is the normal case here. /dev/null as the old side stands for a file that
    // did not exist.
    auto run = review::run_git(dir, { "diff", "--no-index", "--no-color", "--", before ? "old" : "/dev/null", "new" });
    EXPECT_TRUE(run);
    stdfs::remove(old_path);
    stdfs::remove(new_path);
    if (!run)
        return {};
    auto const at = run->out.find("@@");
    if (at == std::string::npos)
        return {};
    // git may name the enclosing "function" after the header; the agent's diffs never do.
    std::string hunks = run->out.substr(at);
    // Searching from 2 skips the opening marks. In "@@ -3,3 +3,6 @@ two" `close` is 12 and the
    // line ends at 19, so the four characters of " two" from 15 on are erased. Without a name,
    // close + 3 equals `end` and nothing is cut.
    auto const close = hunks.find(" @@", 2);
    auto const end = hunks.find('\n');
    if (close != std::string::npos && end != std::string::npos && close + 3 < end)
        hunks.erase(close + 3, end - close - 3);
    return hunks;
}

// The file headers are dropped because git's name the scratch files "old" and "new"; from the
// first "@@" on, both diffs must match byte for byte.
std::string hunks_of(std::string const& unified)
{
    auto const at = unified.find("@@");
    return at == std::string::npos ? std::string() : unified.substr(at);
}

TEST(AgentEdits, DiffsAreTheOnesGitMakes)
{
    testing::TempDir dir;
    struct Row {
        char const* name;
        std::optional<std::string> before;
    };
    Row const rows[] = {
        { "a new file", std::nullopt },
        { "an empty file", "" },
        { "a short file", "one\n" },
        { "a longer file", "one\ntwo\nthree\nfour\nfive\n" },
        { "a file without its last line break", "one\ntwo" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const folder = dir.path() / "work";
        // A file left by the previous row would become this row's starting content, and the first
        // row needs no file at all.
        stdfs::remove_all(folder);
        stdfs::create_directories(folder);
        if (row.before)
            testing::write(folder / "NOTES.md", *row.before);
        auto change = plan_append(folder, "NOTES.md", { "# Notes", "", "- more" });
        ASSERT_TRUE(change) << change.error();
        // Comparing optionals keeps "" apart from nullopt. That matters for the undo, which
        // removes the file when there was none and must leave an empty one in place.
        EXPECT_EQ(change->before, row.before);
        // git gets the plan's own `after`, so this checks the diff alone, including how a last
        // line without a line break is marked.
        EXPECT_EQ(hunks_of(change->unified), git_hunks(dir.path(), row.before, change->after));
        EXPECT_TRUE(change->unified.starts_with(row.before ? "--- a/NOTES.md\n+++ b/NOTES.md\n" : "--- /dev/null\n+++ b/NOTES.md\n"));

        // Nothing is written until asked; then the file is the plan's, and restoring undoes it.
        EXPECT_EQ(read(folder / "NOTES.md"), row.before);
        ASSERT_TRUE(write(folder, *change));
        EXPECT_EQ(read(folder / "NOTES.md"), change->after);
        // For the new-file row `before` is nullopt, so the restore has to delete NOTES.md, and the
        // read that follows must find nothing.
        ASSERT_TRUE(restore(folder, "NOTES.md", change->before));
        EXPECT_EQ(read(folder / "NOTES.md"), row.before);
    }
}

TEST(AgentEdits, RefusesWhatItMustNotFollowOrOverwrite)
{
    testing::TempDir dir;
    auto const folder = dir.path() / "work";
    stdfs::create_directories(folder);
    // Both the link and the "../outside.md" row lead to this file; its content is checked after
    // the loop to show that neither got through.
    testing::write(dir.path() / "outside.md", "keep\n");

    struct Row {
        char const* name;
        std::function<void()> arrange;
        char const* file;
        std::string error; // found in the refusal
    };
    // The lambdas run one by one in the loop, just before their row is planned. The large file has
    // one byte more than kMaxFileBytes, the smallest size that must be refused.
    Row const rows[] = {
        { "a link out of the folder", [&] { stdfs::create_symlink(dir.path() / "outside.md", folder / "LINK.md"); }, "LINK.md", "is not a plain file" },
        { "a folder of that name", [&] { stdfs::create_directories(folder / "DIR.md"); }, "DIR.md", "is not a plain file" },
        { "a path", [] {}, "../outside.md", "is no plain file name" },
        { "a hidden name", [] {}, ".env", "is no plain file name" },
        { "a file too large", [&] { testing::write(folder / "BIG.md", std::string(kMaxFileBytes + 1, 'x')); }, "BIG.md", "is larger than 256 KiB" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange();
        auto change = plan_append(folder, row.file, { "line" });
        ASSERT_FALSE(change);
        EXPECT_NE(change.error().find(row.error), std::string::npos) << change.error();
    }
    EXPECT_EQ(read(dir.path() / "outside.md"), "keep\n");

    // A file that changed between the plan and the approval is left as the person made it.
    auto change = plan_append(folder, "NOTES.md", { "line" });
    ASSERT_TRUE(change);
    testing::write(folder / "NOTES.md", "typed meanwhile\n");
    // The plan saw no file, so its `before` is nullopt while the disk now holds text. That
    // mismatch has to stop the write, or the typed line would be lost.
    auto written = write(folder, *change);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "NOTES.md changed since the edit was proposed");
    EXPECT_EQ(read(folder / "NOTES.md"), "typed meanwhile\n");

    // A missing folder is an error of the plan itself; it is not created on the way, unlike a
    // missing file.
    auto gone = plan_append(dir.path() / "missing", "NOTES.md", { "line" });
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().find("does not exist"), std::string::npos);
}

} // namespace
} // namespace gw::edits
