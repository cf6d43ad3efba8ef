/*
 * Exercises the host store on real files in a temporary directory, comparing the loaded map, the
 * bytes on disk and the captured log lines. Each test gets a new fixture, so its file starts out
 * missing; tests that loop over rows remove or overwrite the file themselves. Damaged content is
 * written straight to the path, past the store's own checks, to show what reading does with it.
 * Whether a write took place is judged by the inode, the file's text or its absence.
 */
#include "ssh_hosts/ssh_hosts.hpp"

#include "hosts/data_file.hpp"
#include "hosts/testing/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <thread>

namespace {

using hosts::testing::LogCapture;
using hosts::testing::read_file;
using hosts::testing::TempDir;
using hosts::testing::TestMachine;
using hosts::testing::write_file;
using ssh_hosts::SshHost;
using ssh_hosts::SshHosts;
using ssh_hosts::SshHostStore;

// Only the fixed start of the message; the error and path that follow are checked separately.
char const WARNING[] = "ssh_hosts.json failed to parse; ssh-installed machines fall back to the relay";
char const DATA_DIR[] = "$HOME/.local/share/vozozor-gateway";

// A write replaces the file by a rename, which gives the path another inode, so an unchanged
// number means nothing was written. If stat fails the result is 0, because the struct starts
// zeroed.
ino_t inode(std::filesystem::path const& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
}

// The members depend on their order: the path is built from the directory, and the store from the
// path.
class SshHostStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    // The `client` folder isn't created here, so the first save has to succeed without it.
    std::filesystem::path const path = dir.path() / "client" / "ssh_hosts.json";
    SshHostStore const store {path};
    TestMachine const a = TestMachine::make();
    TestMachine const b = TestMachine::make();

    // The body goes in as raw text, neither quoted nor checked, so a row can pass a bare string or
    // an object with a repeated key.
    std::string entry(std::string const& host_id, std::string const& body) const
    {
        return R"({")" + host_id + R"(": )" + body + "}";
    }
};

TEST_F(SshHostStoreTest, ReadsFileContentsStrictlyAndKeysCanonically)
{
    struct Row {
        char const* name;
        std::optional<std::string> content; // nothing: no file
        SshHosts hosts;
        bool warned;
    };
    SshHost const box {"box", DATA_DIR};
    // Repeated keys are judged by where they stand. A host id given twice is settled before the
    // entries are checked, so a broken earlier entry does no harm. A key repeated inside an entry
    // damages the whole file, even when that entry is the later one.
    Row const rows[] = {
        {"missing", std::nullopt, {}, false},
        {"an array", "[]", {}, true},
        {"cut short", "{", {}, true},
        {"an entry without data_dir", entry(a.host_id, R"({"alias": "box"})"), {}, true},
        {"an alias that is not a string", entry(a.host_id, R"({"alias": 1, "data_dir": "d"})"), {}, true},
        {"an entry that is a string", entry(a.host_id, R"("box")"), {}, true},
        {"a key given twice inside an entry", entry(a.host_id, R"({"alias": "box", "alias": "other", "data_dir": "d"})"),
            {}, true},
        {"a host id given twice keeps the later entry", R"({")" + a.host_id + R"(": {"alias": "x", "data_dir": "d"}, ")"
                + b.host_id + R"(": {"alias": "box", "data_dir": "d"}, ")" + a.host_id + R"(": {"alias": "y", "data_dir": "d"}})",
            {{a.host_id, {"y", "d"}}, {b.host_id, {"box", "d"}}}, false},
        {"a damaged entry given again whole", R"({")" + a.host_id + R"(": "box", ")" + a.host_id
                + R"(": {"alias": "y", "data_dir": "d"}})",
            {{a.host_id, {"y", "d"}}}, false},
        {"a key given twice inside the later entry", R"({")" + a.host_id + R"(": {"alias": "x", "data_dir": "d"}, ")"
                + a.host_id + R"(": {"alias": "y", "alias": "z", "data_dir": "d"}})",
            {}, true},
        {"trailing characters", entry(a.host_id, R"({"alias": "box", "data_dir": "d"})") + " x", {}, true},
        {"an extra key is dropped", entry(a.host_id, R"({"alias": "box", "port": 22, "data_dir": ")" + std::string(DATA_DIR) + R"("})"),
            {{a.host_id, box}}, false},
        {"an id in capitals", entry(a.upper_host_id(), R"({"alias": "box", "data_dir": ")" + std::string(DATA_DIR) + R"("})"),
            {{a.host_id, box}}, false},
        {"the canonical key wins over another form",
            R"({")" + a.base32_host_id() + R"(": {"alias": "other", "data_dir": "d"}, ")" + a.host_id
                + R"(": {"alias": "box", "data_dir": ")" + DATA_DIR + R"("}})",
            {{a.host_id, box}}, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the previous row's file; without this the row with no content would read an old
        // one.
        std::filesystem::remove(path);
        if (row.content)
            write_file(path, *row.content);
        // Made anew for each row, so the count below covers this row's load alone.
        LogCapture log("ssh_hosts");
        EXPECT_EQ(SshHostStore::load(path), row.hosts);
        auto const warnings = log.matching(WARNING);
        if (row.warned) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find("err="), std::string::npos) << warnings[0];
            EXPECT_NE(warnings[0].find("path=" + path.string()), std::string::npos) << warnings[0];
        } else {
            // A row without a warning must log nothing at all, not merely lack this message.
            EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
        }
    }
}

TEST_F(SshHostStoreTest, SaveWritesAPrivateFileInKeyOrderAndSkipsAnEqualEntry)
{
    ASSERT_TRUE(store.save(b.host_id, {"b-box", DATA_DIR}));
    // Saved under the capitals form, but expected in the file under the canonical id.
    ASSERT_TRUE(store.save(a.upper_host_id(), {"a-box", DATA_DIR}));
    auto const line = [&](TestMachine const& m, char const* alias) {
        return "  \"" + m.host_id + "\": {\n    \"alias\": \"" + alias + "\",\n    \"data_dir\": \"" + DATA_DIR + "\"\n  }";
    };
    // Which of the two ids sorts first isn't fixed, so the expected text is built for either
    // order.
    auto const expected = a.host_id < b.host_id ? "{\n" + line(a, "a-box") + ",\n" + line(b, "b-box") + "\n}"
                                                : "{\n" + line(b, "b-box") + ",\n" + line(a, "a-box") + "\n}";
    EXPECT_EQ(read_file(path), expected);
    EXPECT_EQ(hosts::testing::file_mode(path), 0600u);

    auto const written = inode(path);
    ASSERT_TRUE(store.save(a.host_id, {"a-box", DATA_DIR}));
    // The same inode shows that the equal entry was noticed before any write.
    EXPECT_EQ(inode(path), written);

    ASSERT_TRUE(store.save(a.host_id, {"a-box", "/srv/gw"}));
    EXPECT_EQ(SshHostStore::load(path).at(a.host_id), (SshHost {"a-box", "/srv/gw"}));
}

TEST_F(SshHostStoreTest, RemoveWritesOnlyWhenSomethingGoes)
{
    ASSERT_TRUE(store.remove(a.host_id));
    // Removing from a missing file succeeds and must not create one.
    EXPECT_FALSE(std::filesystem::exists(path));

    ASSERT_TRUE(store.save(a.host_id, {"box", DATA_DIR}));
    ASSERT_TRUE(store.remove(b.host_id));
    // The entry was saved under the canonical id and is found through the base32 form.
    ASSERT_TRUE(store.remove(a.base32_host_id()));
    // Removing the last entry leaves an empty object; the file itself stays.
    EXPECT_EQ(read_file(path), "{}");
}

TEST_F(SshHostStoreTest, ASaveAfterADamagedFileKeepsItAside)
{
    // Valid JSON, but without `data_dir`, so the whole file counts as damaged.
    auto const damaged = entry(b.host_id, R"({"alias": "b-box"})");
    write_file(path, damaged);
    ASSERT_TRUE(store.save(a.host_id, {"a-box", DATA_DIR}));
    EXPECT_EQ(read_file(hosts::damaged_copy_path(path)), damaged);
    // The new file holds only the saved entry; nothing is salvaged from the damaged one, which
    // lives on in the copy.
    EXPECT_EQ(SshHostStore::load(path), (SshHosts {{a.host_id, {"a-box", DATA_DIR}}}));

    // A removal finds nothing in a damaged file and leaves it as it is.
    write_file(path, damaged);
    ASSERT_TRUE(store.remove(b.host_id));
    EXPECT_EQ(read_file(path), damaged);
}

// Sixteen threads each read, change and write the same file. If the lock didn't span all three
// steps, one thread could write a map read before another's save, and that entry would be missing
// at the end.
TEST_F(SshHostStoreTest, ConcurrentSavesKeepEveryEntry)
{
    std::vector<TestMachine> machines;
    for (int i = 0; i < 16; ++i)
        machines.push_back(TestMachine::make());
    std::vector<std::thread> threads;
    // The threads hold references into the vector, so it must not change until they are joined.
    // The result is dropped because a failed save shows up as a missing entry.
    for (auto const& machine : machines)
        threads.emplace_back([&] { (void)store.save(machine.host_id, {"box", DATA_DIR}); });
    for (auto& thread : threads)
        thread.join();
    auto const hosts = SshHostStore::load(path);
    EXPECT_EQ(hosts.size(), machines.size());
    for (auto const& machine : machines)
        EXPECT_EQ(hosts.count(machine.host_id), 1u) << machine.host_id;
}

TEST_F(SshHostStoreTest, AWriteThatCannotHappenSaysWhy)
{
    // A regular file stands where the parent folder should be, which gives error 20, ENOTDIR.
    write_file(dir.path() / "client", "not a folder");
    auto const saved = store.save(a.host_id, {"box", DATA_DIR});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "saving the ssh host: Not a directory (os error 20)");
}

// The data folder is written into a remote command between quotes; one that could break out of
// them is refused when saved and skipped when read, the other entries staying usable.
TEST_F(SshHostStoreTest, ADataFolderWithControlOrQuoteCharactersIsNeverUsed)
{
    struct Row {
        char const* name;
        std::string data_dir;
        bool valid;
    };
    // The valid rows matter as much as the others: spaces and `$` must go on being accepted, since
    // the usual folder itself begins with `$HOME`.
    Row const rows[] = {
        {"the usual folder", DATA_DIR, true},
        {"a folder with spaces and a dollar", "/srv/my gw/$x", true},
        {"a double quote", "/srv/\"; rm -rf ~; \"", false},
        {"a single quote", "/srv/it's", false},
        {"a backquote", "/srv/`id`", false},
        {"a backslash", "/srv/a\\b", false},
        {"a line break", "/srv/a\nb", false},
        {"a tab", "/srv/a\tb", false},
        {"a delete character", "/srv/a\x7f", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(path);
        auto const saved = store.save(a.host_id, {"a-box", row.data_dir});
        EXPECT_EQ(saved.has_value(), row.valid);
        if (!row.valid) {
            EXPECT_EQ(saved.error(), "saving the ssh host: the gateway's data folder may not hold control or quote characters");
            // The refusal comes before the file is touched, so none is created.
            EXPECT_FALSE(std::filesystem::exists(path));
        }

        // Written by someone else: that entry alone is skipped.
        nlohmann::json file = {{a.host_id, {{"alias", "a-box"}, {"data_dir", row.data_dir}}},
            {b.host_id, {{"alias", "b-box"}, {"data_dir", DATA_DIR}}}};
        // Replaces whatever the save left, and brings the bad folder in without passing the check
        // in `save`.
        write_file(path, file.dump());
        LogCapture log("ssh_hosts");
        auto expected = SshHosts {{b.host_id, {"b-box", DATA_DIR}}};
        if (row.valid)
            expected.emplace(a.host_id, SshHost {"a-box", row.data_dir});
        EXPECT_EQ(SshHostStore::load(path), expected);
        // Exactly one warning, for the skipped entry; the good entry beside it causes none.
        EXPECT_EQ(log.matching("skipping an entry whose data_dir holds a control or quote character").size(), row.valid ? 0u : 1u);
    }
}

TEST_F(SshHostStoreTest, AReadThatFailsOnceFailsTheChangeAndLeavesTheFile)
{
    ASSERT_TRUE(store.save(a.host_id, {"a-box", DATA_DIR}));
    auto const before = read_file(path);
    // Both kinds of change must refuse: each writes back the map it has read, and after a failed
    // read that map is empty.
    for (bool removal : {false, true}) {
        SCOPED_TRACE(removal ? "a removal" : "a save");
        // Set just before the change, since it makes only the next read fail; here with EIO, which
        // is error 5 in the message.
        hosts::fail_next_read_for_testing(EIO);
        auto const changed = removal ? store.remove(a.host_id) : store.save(b.host_id, {"b-box", DATA_DIR});
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error(), "saving the ssh host: ssh_hosts.json could not be read: Input/output error (os error 5)");
        EXPECT_EQ(read_file(path), before);
        // An unreadable file isn't a damaged one: it stays in place, with no copy set aside.
        EXPECT_FALSE(std::filesystem::exists(hosts::damaged_copy_path(path)));
    }
}

}
