/*
 * Checks write_private_file and Store against real files in a temporary directory made for each
 * test, or for each row of the first one. Results are judged by reading the directory back, with
 * its contents, mode bits and file names, and not by return values alone, so leftovers and
 * misplaced files show up too. The Store tests call prepare first, since saves and appends need
 * `sessions/`.
 */
#include "store.hpp"

#include <fstream>
#include <iterator>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/gw_harness.hpp"

namespace gw {
namespace {

namespace fs = std::filesystem;

std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned mode_of(fs::path const& path)
{
    // Zeroed first, so a missing file gives mode 0, which matches none of the expected modes,
    // instead of an undefined value.
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

std::vector<std::string> names_in(fs::path const& dir)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // The directory iterator gives no fixed order; sorting makes the list comparable.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PrivateFile, WritesWholeWithModeSixHundredAndLeavesNoTemporaryFile)
{
    struct Case {
        char const* name;
        std::function<void(fs::path const& target)> before;
    };
    Case const cases[] = {
        { "a new file", [](fs::path const&) {} },
        { "over a file anyone may read", [](fs::path const& target) {
             // The old text is longer than the new, so writing in place without truncation would
             // leave its tail, and mode 0644 would survive if the file were not replaced.
             std::ofstream(target) << "old content that is longer than the new one";
             ::chmod(target.c_str(), 0644);
         } },
        { "over a stale temporary file", [](fs::path const& target) {
             // Builds the very name that write_private_file uses in this process, so its O_EXCL
             // open would fail if the stale file were not removed first.
             auto stale = fs::path(target.string() + ".tmp." + std::to_string(::getpid()));
             std::ofstream(stale) << "left by a crash";
             ::chmod(stale.c_str(), 0644);
         } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        auto const target = dir.path() / "s.json";
        row.before(target);
        auto written = write_private_file(target, "{\"new\":true}\n");
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_EQ(read_file(target), "{\"new\":true}\n");
        EXPECT_EQ(mode_of(target), 0600u);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string> { "s.json" });
    }
}

TEST(PrivateFile, FailsWithThePathWhenTheDirectoryIsMissing)
{
    testing::TempDir dir;
    auto const target = dir.path() / "missing" / "s.json";
    auto written = write_private_file(target, "x");
    ASSERT_FALSE(written.has_value());
    // The message names the temporary file, not the target, so the test looks only for the
    // directory part that both share.
    EXPECT_NE(written.error().find((dir.path() / "missing").string()), std::string::npos) << written.error();
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(Store, LoadsOnlyWellFormedSessionFiles)
{
    testing::TempDir dir;
    Store store(dir.path());
    ASSERT_TRUE(store.prepare().has_value());
    auto const sessions = dir.path() / "sessions";
    EXPECT_EQ(mode_of(sessions), 0700u);
    struct File {
        char const* name;
        char const* content;
    };
    // After the good file comes one row per reason to be passed over: broken JSON, a list instead
    // of an object, a name that is not an id, and two other extensions, ".123" and ".txt".
    File const files[] = {
        { "ses-good.json", R"({"kept": true})" },
        { "ses-broken.json", R"({"kept": tr)" },
        { "ses-list.json", "[1, 2]" },
        { "not a session id!.json", R"({"kept": false})" },
        { "ses-half.json.tmp.123", R"({"kept": false})" },
        { "ses-other.txt", R"({"kept": false})" },
    };
    for (auto const& file : files)
        std::ofstream(sessions / file.name) << file.content;

    auto loaded = store.load_sessions();
    ASSERT_EQ(loaded.size(), 1u);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(loaded[0], (nlohmann::json { { "kept", true } }));
}

TEST(Store, RefusesToNameAFileAfterAnInvalidId)
{
    testing::TempDir dir;
    Store store(dir.path());
    ASSERT_TRUE(store.prepare().has_value());
    // With "../escape" an unchecked path would be `escape.json` beside `sessions`, which is why
    // the data directory itself is listed at the end too.
    for (char const* id : { "", "../escape", "a/b", "with space", "dot.dot" }) {
        SCOPED_TRACE(id);
        auto saved = store.save_session(id, "{}");
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), std::string("not a session id: ") + id);
    }
    EXPECT_TRUE(names_in(dir.path() / "sessions").empty());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string> { "sessions" });
}

TEST(Store, JournalKeepsWholeLinesAndGoesWhenEmptied)
{
    testing::TempDir dir;
    Store store(dir.path());
    ASSERT_TRUE(store.prepare().has_value());
    auto const journal = dir.path() / "sessions" / "ses-a.journal";
    ASSERT_TRUE(store.append_journal("ses-a", "{\"seq\":1}\n").has_value());
    ASSERT_TRUE(store.append_journal("ses-a", "{\"seq\":2}\n").has_value());
    EXPECT_EQ(mode_of(journal), 0600u);
    EXPECT_EQ(read_file(journal), "{\"seq\":1}\n{\"seq\":2}\n");

    struct Case {
        char const* name;
        char const* tail; // appended after the two good lines
        std::size_t kept;
    };
    // In the third row `{"se` ends at its newline and does not parse, so loading stops there and
    // the whole line with seq 4 behind it is not returned: 2 are kept, not 3.
    Case const cases[] = {
        { "nothing more", "", 2 },
        { "a line cut short by a kill", "{\"seq\":3", 2 },
        { "a damaged line, and one after it", "{\"se\n{\"seq\":4}\n", 2 },
        { "another whole line", "{\"seq\":3}\n", 3 },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        std::ofstream(journal, std::ios::binary | std::ios::trunc) << "{\"seq\":1}\n{\"seq\":2}\n" << row.tail;
        auto const lines = store.load_journal("ses-a");
        ASSERT_EQ(lines.size(), row.kept);
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i], (nlohmann::json { { "seq", i + 1 } }));
    }

    // A journal is not a session file, and an empty replacement removes it.
    std::ofstream(dir.path() / "sessions" / "ses-a.json") << R"({"kept": true})";
    // The count is 1 although `ses-a.journal` lies in the same directory, as load_sessions takes
    // only names ending in `.json`.
    EXPECT_EQ(store.load_sessions().size(), 1u);
    ASSERT_TRUE(store.replace_journal("ses-a", "{\"seq\":2}\n").has_value());
    EXPECT_EQ(read_file(journal), "{\"seq\":2}\n");
    ASSERT_TRUE(store.replace_journal("ses-a", "").has_value());
    EXPECT_EQ(names_in(dir.path() / "sessions"), std::vector<std::string> { "ses-a.json" });
    EXPECT_TRUE(store.load_journal("ses-a").empty());
    EXPECT_EQ(store.append_journal("../x", "{}\n").error(), "not a session id: ../x");
}

} // namespace
} // namespace gw
