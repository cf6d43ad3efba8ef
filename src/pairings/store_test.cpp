/*
 * Runs PairingStore on a real file in a temporary directory, with a fresh fixture for each test.
 * Tests change the file through `save`, `remove` or a direct write, then read it back through
 * `load` or byte for byte, so both the parsed map and the text on disk are pinned. The file's
 * inode shows whether a write took place. A log capture has to exist before the call whose
 * warnings it counts. Failed changes are checked for their exact error text, and in several tests
 * for leaving the file as it was.
 */
#include "pairings/store.hpp"

#include "hosts/data_file.hpp"
#include "hosts/testing/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <thread>

namespace {

using hosts::testing::LogCapture;
using hosts::testing::read_file;
using hosts::testing::TempDir;
using hosts::testing::TestMachine;
using hosts::testing::write_file;
using pairings::PairingMap;
using pairings::PairingStore;

char const WARNING[] = "pairings.json failed to parse; paired machines need pairing again";

// Two equal results mean that no new file was put in place between the calls. That tells a write
// from none only while writes replace the file, since a rewrite in place keeps the number. The
// tests call it right after a `save` asserted to succeed, so there is a file to look at.
ino_t inode(std::filesystem::path const& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
}

// Members are initialised in the order they are declared: `path` is built from `dir`, and `store`
// from `path`, so these three must stay in this order.
class PairingStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    // The `client` folder is not made here, so the first `save` of a test has to make it as well.
    std::filesystem::path const path = dir.path() / "client" / "pairings.json";
    // Const is enough even for saving and removing: the store holds just the path, and the
    // pairings live in the file.
    PairingStore const store {path};
    TestMachine const a = TestMachine::make();
    TestMachine const b = TestMachine::make();
};

TEST_F(PairingStoreTest, ReadsFileContentsStrictlyAndKeysCanonically)
{
    struct Row {
        char const* name;
        std::optional<std::string> content; // nothing: no file
        PairingMap map;
        bool warned;
    };
    // The raw strings are cut around the host id: R"({")" is the two characters {" and R"(": 5})"
    // is ": 5}, so the row reads {"<host id>": 5}. An empty file differs from a missing one: it
    // does not parse, so it warns. In the row with two forms of one id, the canonical key wins
    // although it stands second in the text.
    Row const rows[] = {
        {"missing", std::nullopt, {}, false},
        {"empty file", "", {}, true},
        {"an array", "[]", {}, true},
        {"a number", "5", {}, true},
        {"a value that is not a string", R"({")" + a.host_id + R"(": 5})", {}, true},
        {"a key given twice", R"({"k": "one", "k": "two"})", {}, true},
        {"trailing characters", R"({"k": "v"} x)", {}, true},
        {"one machine, white space around", "\n " + std::string(R"({")" + a.host_id + R"(": "s"})") + " \n",
            {{a.host_id, "s"}}, false},
        {"an id in capitals", R"({")" + a.upper_host_id() + R"(": "s"})", {{a.host_id, "s"}}, false},
        {"an id in base32", R"({")" + a.base32_host_id() + R"(": "s"})", {{a.host_id, "s"}}, false},
        {"the canonical key wins over another form", R"({")" + a.upper_host_id() + R"(": "upper", ")" + a.host_id
                + R"(": "canonical"})",
            {{a.host_id, "canonical"}}, false},
        {"a key that names no endpoint stays as it is", R"({"p2p:XYZ": "s", "b": "t"})", {{"b", "t"}, {"p2p:XYZ", "s"}},
            false},
        {"an empty key names no machine", R"({"": "s", "b": "t"})", {{"b", "t"}}, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears what the previous row wrote, so that the row without content really has no file.
        // Removing a path that does not exist is no error.
        std::filesystem::remove(path);
        if (row.content)
            write_file(path, *row.content);
        // Made anew for each row and after the file is written, so the count below covers this
        // row's `load` alone.
        LogCapture log("pairings");
        EXPECT_EQ(PairingStore::load(path), row.map);
        auto const warnings = log.matching(WARNING);
        if (row.warned) {
            // An ASSERT, because the next lines index the first warning.
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_TRUE(warnings[0].starts_with("warning ")) << warnings[0];
            EXPECT_NE(warnings[0].find("path=" + path.string()), std::string::npos) << warnings[0];
        } else {
            // The message is evaluated only when the check fails, and then there is a first line
            // to show.
            EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
        }
    }
}

TEST_F(PairingStoreTest, AFolderInPlaceOfTheFileReadsAsEmptyWithoutAWarning)
{
    // A directory can't be read as a file, so this is the unreadable case, not the one that does
    // not parse.
    std::filesystem::create_directories(path);
    LogCapture log("pairings");
    EXPECT_TRUE(PairingStore::load(path).empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(PairingStoreTest, SaveStoresTheTrimmedStringPrivatelyInKeyOrder)
{
    auto const pairing_a = a.pairing("ta");
    auto const pairing_b = b.pairing("tb");
    // `b` is saved before `a`, with white space on both sides: the file's order must come from the
    // keys, not from the order of saving.
    ASSERT_TRUE(store.save(b.host_id, " \n" + pairing_b + "\r\n"));
    ASSERT_TRUE(store.save(a.host_id, pairing_a));

    // Which id sorts first is not known until the machines are made, so the expected order is
    // worked out here: `first` and `third` are the keys, `second` and `fourth` their values.
    auto const [first, second] = a.host_id < b.host_id ? std::pair(a.host_id, pairing_a) : std::pair(b.host_id, pairing_b);
    auto const [third, fourth] = a.host_id < b.host_id ? std::pair(b.host_id, pairing_b) : std::pair(a.host_id, pairing_a);
    // Pins the whole text: two spaces of indent, one entry per line and no newline at the end.
    EXPECT_EQ(read_file(path), "{\n  \"" + first + "\": \"" + second + "\",\n  \"" + third + "\": \"" + fourth + "\"\n}");
    EXPECT_EQ(hosts::testing::file_mode(path), 0600u);
    EXPECT_EQ(store.get(b.host_id), pairing_b);
    EXPECT_EQ(store.host_ids(), (std::vector {first, third}));
}

TEST_F(PairingStoreTest, SaveRefusesStringsThatAreNotThisMachinesWithAToken)
{
    struct Row {
        char const* name;
        std::string host_id;
        std::string pairing;
        std::string error;
    };
    // An id that names no endpoint is not refused for its form: it simply differs from the id in
    // the string, so the mismatch error quotes it as given. The row without relays is encoded from
    // its fields by hand.
    Row const rows[] = {
        {"no token", a.host_id, a.pairing(std::nullopt),
            "that pairing string has no token; copy the whole string `gw p2p` prints"},
        {"an empty token", a.host_id, a.pairing(""), "that pairing string has no token; copy the whole string `gw p2p` prints"},
        {"another machine's string", b.host_id, a.pairing("t"),
            "that pairing string is for " + a.host_id + ", not " + b.host_id},
        {"a host id that names no endpoint", "p2p:nope", a.pairing("t"),
            "that pairing string is for " + a.host_id + ", not p2p:nope"},
        {"not a pairing string", a.host_id, "hello", "pairing string must start with kestranep2p1:"},
        {"no relays", a.host_id,
            hosts::testing::encode_pairing({{"id", a.hex}, {"relays", nlohmann::json::array()}, {"token", "t"}}),
            "pairing has no relay urls"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const saved = store.save(row.host_id, row.pairing);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), row.error);
        // As no row may leave a file, the rows need no clearing between them.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST_F(PairingStoreTest, OneMachineHasOneHostIdWhateverFormNamesIt)
{
    // The string writes its id in capitals and the caller names the machine in base32: both are
    // the machine's canonical host id.
    auto const pairing = a.pairing("t", "https://relay.example.net", hosts::testing::upper(a.hex));
    EXPECT_EQ(pairings::host_id_of(pairing), a.host_id);
    ASSERT_TRUE(store.save(a.base32_host_id(), pairing));
    // Only the key is canonical. The value is the string as pasted, with its id still in capitals.
    EXPECT_EQ(PairingStore::load(path), (PairingMap {{a.host_id, pairing}}));

    // A newer string saved under yet another form replaces it instead of adding a second entry.
    auto const newer = a.pairing("t2");
    ASSERT_TRUE(store.save(a.upper_host_id(), newer));
    EXPECT_EQ(PairingStore::load(path), (PairingMap {{a.host_id, newer}}));
    EXPECT_EQ(store.get(a.upper_host_id()), newer);

    ASSERT_TRUE(store.remove(a.base32_host_id()));
    // Removing the last entry leaves an empty object, not a missing file.
    EXPECT_EQ(read_file(path), "{}");
}

TEST_F(PairingStoreTest, TheSameStringTwiceWritesOnce)
{
    auto const pairing = a.pairing("t");
    ASSERT_TRUE(store.save(a.host_id, pairing));
    auto const written = inode(path);
    // The leading spaces go before the comparison with the stored string, so this counts as the
    // same string.
    ASSERT_TRUE(store.save(a.host_id, "  " + pairing));
    EXPECT_EQ(inode(path), written);
}

TEST_F(PairingStoreTest, RemoveWritesOnlyWhenSomethingGoes)
{
    ASSERT_TRUE(store.remove(a.host_id));
    EXPECT_FALSE(std::filesystem::exists(path));

    ASSERT_TRUE(store.save(a.host_id, a.pairing("t")));
    ASSERT_TRUE(store.save(b.host_id, b.pairing("t")));
    auto const written = inode(path);
    // A machine that was never saved, while the file holds two others: having entries is not a
    // reason to write.
    ASSERT_TRUE(store.remove(TestMachine::make().host_id));
    EXPECT_EQ(inode(path), written);

    ASSERT_TRUE(store.remove(a.host_id));
    EXPECT_EQ(PairingStore::load(path), (PairingMap {{b.host_id, b.pairing("t")}}));
    ASSERT_TRUE(store.remove(b.host_id));
    EXPECT_EQ(read_file(path), "{}");
}

TEST_F(PairingStoreTest, ASaveAfterADamagedFileKeepsItAside)
{
    struct Row {
        char const* name;
        std::string content;
    };
    Row const rows[] = {
        {"a key given twice", R"({")" + b.host_id + R"(": "x", ")" + b.host_id + R"(": "y"})"},
        {"cut short", R"({")" + b.host_id + R"(": "kestranep2p1:)"},
        {"a value of another type", R"({")" + b.host_id + R"(": ["x"]})"},
    };
    // The name follows from `path` alone, so one value serves every row.
    auto const kept = hosts::damaged_copy_path(path);
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(path);
        // Without this, the copy kept for the previous row could be mistaken for this row's.
        std::filesystem::remove(kept);
        write_file(path, row.content);

        LogCapture log("pairings");
        // The save starts from an empty map, so the entry of `b` survives only in the copy kept
        // aside.
        ASSERT_TRUE(store.save(a.host_id, a.pairing("t")));
        EXPECT_EQ(read_file(kept), row.content);
        EXPECT_EQ(PairingStore::load(path), (PairingMap {{a.host_id, a.pairing("t")}}));
        EXPECT_EQ(log.matching("pairings.json did not parse; kept it as " + kept.string()).size(), 1u);
    }

    // A removal finds nothing in a damaged file and leaves it as it is.
    write_file(path, "{");
    ASSERT_TRUE(store.remove(a.host_id));
    EXPECT_EQ(read_file(path), "{");
}

TEST_F(PairingStoreTest, ConcurrentSavesKeepEveryEntry)
{
    std::vector<TestMachine> machines;
    for (int i = 0; i < 16; ++i)
        machines.push_back(TestMachine::make());
    std::vector<std::thread> threads;
    // One slot per thread, all made before the threads start: no two threads write the same
    // element and the vector never grows under them.
    std::vector<std::string> errors(machines.size());
    for (std::size_t i = 0; i < machines.size(); ++i) {
        // `i` is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, i] {
            auto saved = store.save(machines[i].host_id, machines[i].pairing("t"));
            if (!saved)
                errors[i] = saved.error();
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (auto const& error : errors)
        EXPECT_EQ(error, "");
    // Each save reads the file, adds its entry and writes the whole map. If two of them
    // overlapped, the later write would drop the other's entry, and a count here would be 0.
    auto const map = PairingStore::load(path);
    for (auto const& machine : machines)
        EXPECT_EQ(map.count(machine.host_id), 1u) << machine.host_id;
}

TEST_F(PairingStoreTest, AWriteThatCannotHappenSaysWhyAndLeavesTheFile)
{
    // The client folder is a file: nothing can be created below it.
    write_file(dir.path() / "client", "not a folder");
    auto const saved = store.save(a.host_id, a.pairing("t"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "saving the pairing: Not a directory (os error 20)");
}

// A read that fails for a passing reason is not a damaged file: a change fails and leaves the
// file as it is, and the next one, once reading works again, keeps every entry.
TEST_F(PairingStoreTest, AReadThatFailsOnceFailsTheChangeAndLeavesTheFile)
{
    // Gives the removal below something to remove; for a host without a pairing there would be
    // nothing to write.
    ASSERT_TRUE(store.save(a.host_id, a.pairing("t")));
    auto const before = read_file(path);
    struct Row {
        char const* name;
        std::function<std::expected<void, std::string>()> change;
    };
    Row const rows[] = {
        {"a save", [&] { return store.save(b.host_id, b.pairing("t")); }},
        {"a removal", [&] { return store.remove(a.host_id); }},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log("pairings");
        // Armed again in each row, right before the change, so that the change's own read is the
        // one that fails.
        hosts::fail_next_read_for_testing(EIO);
        auto const changed = row.change();
        ASSERT_FALSE(changed);
        // A removal reports the same "saving the pairing" prefix as a save.
        EXPECT_EQ(changed.error(), "saving the pairing: pairings.json could not be read: Input/output error (os error 5)");
        EXPECT_EQ(read_file(path), before);
        EXPECT_FALSE(std::filesystem::exists(hosts::damaged_copy_path(path)));
        EXPECT_TRUE(log.matching(WARNING).empty());
    }
    // No failure is armed now. Both entries must be there afterwards, which also shows that the
    // failed removal did not drop `a`.
    ASSERT_TRUE(store.save(b.host_id, b.pairing("t")));
    EXPECT_EQ(PairingStore::load(path), (PairingMap {{a.host_id, a.pairing("t")}, {b.host_id, b.pairing("t")}}));
}

// A damaged file holds pairing strings, tokens and all: its warning tells where it broke, never
// what it holds.
TEST_F(PairingStoreTest, TheWarningOfADamagedFileHoldsNoneOfItsContent)
{
    auto const secret = a.pairing("the-secret-token");
    // Cut short inside the string: the reader stops having read all of it.
    write_file(path, "{\"" + a.host_id + "\": \"" + secret);
    LogCapture log("pairings");
    EXPECT_TRUE(PairingStore::load(path).empty());
    auto const lines = log.matching(WARNING);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
    // Looking for the prefix as well catches a warning that quotes only the beginning of the
    // string.
    EXPECT_EQ(lines[0].find("kestranep2p1:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("err=parse error at line 1, column "), std::string::npos) << lines[0];
}

// A pasted text far longer than any pairing string is refused before anything is read or written:
// saved, it would make the file too large for the reader, and every paired machine unusable.
TEST_F(PairingStoreTest, APastedTextBeyondTheBoundIsRefused)
{
    ASSERT_TRUE(store.save(a.host_id, a.pairing("t")));
    auto const before = read_file(path);
    // The token alone is 1500 * 1024 = 1,536,000 bytes, far over the 4096 allowed.
    auto const huge = b.pairing(std::string(1500 * 1024, 't'));
    auto const saved = store.save(b.host_id, huge);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
        "that pairing string is longer than 4096 bytes; copy the whole string `gw p2p` prints, and nothing else");
    EXPECT_EQ(read_file(path), before);
    // At the bound it is still a pairing string like any other.
    auto const longest = b.pairing(std::string(2000, 't'));
    // The string also carries the id and the relays, so it is longer than its 2000-byte token;
    // this confirms that it still fits.
    ASSERT_LE(longest.size(), pairings::MAX_PAIRING_BYTES);
    EXPECT_TRUE(store.save(b.host_id, longest));
}

}
