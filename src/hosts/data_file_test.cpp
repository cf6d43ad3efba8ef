/*
 * Runs the reader and the writer on real files in temporary folders; one injected read error is
 * the sole simulated fault. The first test puts a path into one state after another and checks the
 * state, the error text and whether a write would have to keep the file. The other two write over
 * damaged content and look at the path, at the name of the kept copy and, after a failed write, at
 * the whole folder.
 */
#include "hosts/data_file.hpp"

#include "hosts/testing/files.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using hosts::DataFile;
using hosts::testing::read_file;
using hosts::testing::TempDir;
using hosts::testing::write_file;

TEST(DataFileTest, TellsMissingUnreadableDamagedAndGoodFilesApart)
{
    // One folder serves all rows, so each row must start from a cleared path and the table's order
    // matters at the end.
    TempDir dir;
    auto const path = dir.path() / "store.json";
    struct Row {
        char const* name;
        std::function<void()> make;
        DataFile::State state;
        std::string error;
        std::filesystem::path at = {}; // read there instead of `path`
    };
    // Errors are compared whole, so a message that began to quote the file would fail here. In the
    // row that is not JSON, the stray x is the 25th character: the quoted token fills columns 10
    // to 23 and a space follows. The too large row holds 1048576 letters and two quotes, 1048578
    // bytes, of which the reader takes 1048577 before it gives up.
    Row const rows[] = {
        {"missing", [] {}, DataFile::State::missing, ""},
        {"a folder in its place", [&] { std::filesystem::create_directories(path); }, DataFile::State::unreadable,
            "Is a directory (os error 21)"},
        {"a file where its folder should be", [&] { write_file(dir.path() / "file", "x"); }, DataFile::State::missing, "",
            dir.path() / "file" / "store.json"},
        {"a key given twice", [&] { write_file(path, R"({"a": 1, "a": 2})"); }, DataFile::State::damaged,
            "duplicate key"},
        // What the reader had read when it stopped is not repeated: the files hold tokens.
        {"not JSON", [&] { write_file(path, "{\"host\": \"secret-token\" x}"); }, DataFile::State::damaged,
            "parse error at line 1, column 25"},
        {"a read that fails", [&] { write_file(path, "{}"); hosts::fail_next_read_for_testing(EIO); },
            DataFile::State::unreadable, "Input/output error (os error 5)"},
        {"too large", [&] { write_file(path, "\"" + std::string(hosts::DATA_FILE_LIMIT, 'x') + "\""); },
            DataFile::State::damaged, "file is larger than 1048576 bytes"},
        {"good", [&] { write_file(path, " {\"a\": [1]}\n"); }, DataFile::State::ok, ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The former row may have left a folder here, which a plain file removal would not clear
        // if it had anything in it.
        std::filesystem::remove_all(path);
        row.make();
        auto const file = hosts::read_data_file(row.at.empty() ? path : row.at);
        EXPECT_EQ(file.state, row.state);
        EXPECT_EQ(file.error, row.error);
        EXPECT_EQ(file.needs_keeping(), row.state == DataFile::State::damaged);
    }
    // The good row is last and its file is still there, so this reads it once more for its value;
    // a row added after it would break this check.
    EXPECT_EQ(hosts::read_data_file(path).value, (nlohmann::json {{"a", {1}}}));
}

TEST(DataFileTest, KeepsOnlyTheLatestDamagedFileUnderOneName)
{
    TempDir dir;
    auto const path = dir.path() / "sub" / "store.json";
    auto const kept = hosts::damaged_copy_path(path);
    EXPECT_EQ(kept, dir.path() / "sub" / "store.json.damaged");

    // No file to keep yet: the folder is made and the file written.
    ASSERT_TRUE(hosts::write_data_file(path, "{}", true));
    EXPECT_FALSE(std::filesystem::exists(kept));

    // Written directly, past the writer under test, as damage from outside would be. The writer
    // does not inspect the old content: the flag alone makes it keep the file.
    write_file(path, "first damage");
    ASSERT_TRUE(hosts::write_data_file(path, "{\"a\": 1}", true));
    write_file(path, "second damage");
    ASSERT_TRUE(hosts::write_data_file(path, "{\"b\": 1}", true));
    // The second rename replaced the first kept copy, so "first damage" is gone.
    EXPECT_EQ(read_file(kept), "second damage");
    EXPECT_EQ(read_file(path), "{\"b\": 1}");
    EXPECT_EQ(hosts::testing::file_mode(path), 0600u);

    // An ordinary write leaves the kept copy alone.
    ASSERT_TRUE(hosts::write_data_file(path, "{}", false));
    EXPECT_EQ(read_file(kept), "second damage");
}

// A failed write keeps the damaged file where it was, and no kept copy appears.
TEST(DataFileTest, ADamagedFileStaysInPlaceWhenItsReplacementCannotBeWritten)
{
    TempDir dir;
    auto const path = dir.path() / "store.json";
    auto const kept = hosts::damaged_copy_path(path);
    write_file(path, "damaged");
    // The reader refuses a file over the bound, so none is written.
    auto const too_large = hosts::write_data_file(path, std::string(hosts::DATA_FILE_LIMIT + 1, ' '), true);
    // The text is one byte over the bound, and size is checked before any folder, link or file is
    // made.
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), "the file would be larger than 1048576 bytes");
    EXPECT_EQ(read_file(path), "damaged");
    EXPECT_FALSE(std::filesystem::exists(kept));
    // The whole folder is listed because a leftover temporary name, such as the held link ending
    // in the process id, would escape the two checks above.
    std::vector<std::filesystem::path> left;
    for (auto const& entry : std::filesystem::directory_iterator(dir.path()))
        left.push_back(entry.path());
    EXPECT_EQ(left, (std::vector<std::filesystem::path> {path}));
}

}
