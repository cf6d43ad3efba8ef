/*
 * Checks the on-disk history store, its state records and the history commands against a temporary
 * data directory. The fixture points the store there, writes chats by appending each page and then
 * saving the record, and runs the command coroutines to completion on its own io_context. Several
 * tests turn on one rule: state.json says how many bytes of events.jsonl.gz count, and whatever
 * lies past them is ignored. Some tests overwrite or delete these files directly to reach damaged
 * or half-finished states.
 */
#include "history/commands.hpp"
#include "history/store.hpp"

#include "gateway/testing/fake_gateway.hpp"
#include "hosts/testing/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace {

using history::State;
using hosts::testing::read_file;
using hosts::testing::TempDir;
using hosts::testing::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

std::vector<json> events(std::uint64_t from, std::uint64_t count)
{
    std::vector<json> out;
    for (std::uint64_t seq = from; seq < from + count; ++seq)
        out.push_back(json { { "seq", seq }, { "payload", { { "type", "text" }, { "n", seq } } } });
    return out;
}

// The directory is a member, so it exists before SetUp names it in the environment. The variable
// belongs to the whole process, so these tests cannot run side by side in one process.
class HistoryStore : public ::testing::Test {
protected:
    TempDir dir;
    asio::io_context io;

    void SetUp() override { ::setenv("GW_CLIENT_DATA_DIR", dir.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("GW_CLIENT_DATA_DIR"); }

    // Stores the pages as the sync task does, returning the chat's folder.
    fs::path store(std::string const& host, std::string const& session, std::vector<std::vector<json>> const& pages)
    {
        auto folder = history::session_dir(host, session);
        EXPECT_TRUE(folder);
        EXPECT_TRUE(history::make_private_dirs(*folder));
        auto state = history::load_state(*folder).value_or(State::fresh(host, session));
        for (auto const& page : pages) {
            // append_page moves gz_len forward only in the state in memory; save_state then makes
            // the new length count. Saving first would record a length the file does not have yet.
            EXPECT_TRUE(history::append_page(*folder, state, page));
            // back() on an empty vector is undefined, so an empty page keeps the previous number.
            state.last_seq = page.empty() ? state.last_seq : page.back().at("seq").get<std::uint64_t>();
            EXPECT_TRUE(history::save_state(*folder, state));
        }
        return *folder;
    }

    json read(std::string const& host, std::string const& session)
    {
        // A chat without a copy is a success whose text is null. A failed read also returns null
        // here, but marks the test as failed.
        auto copy = history::read_copy(host, session);
        EXPECT_TRUE(copy) << copy.error().to_string();
        return copy ? json::parse(*copy) : json();
    }

    // Takes a function that makes the coroutine, so decltype can name the result type without
    // starting anything. The optional spares Result a default constructor.
    template <class F>
    auto command(F make)
    {
        using Result = typename decltype(make())::value_type;
        std::optional<Result> result;
        // An io_context that ran out of work stays stopped, so without this a second command in
        // one test would not run.
        io.restart();
        gateway::testing::run(io, [&]() -> asio::awaitable<void> { result.emplace(co_await make()); });
        return std::move(*result);
    }

    json status()
    {
        auto reply = command([] { return history::history_status(); });
        EXPECT_TRUE(reply);
        return json::parse(reply->text);
    }
};

// The mapping is not one to one: p2p:4f2a and p2p_4f2a give the same part. With dots and slashes
// replaced, an id such as .. cannot name a parent folder.
TEST(HistoryComponent, KeepsLettersDigitsAndDashesAndMakesEveryOtherCharacterOneUnderscore)
{
    struct Case {
        char const* id;
        char const* part;
    };
    Case const cases[] = {
        { "local", "local" },
        { "p2p:4f2a", "p2p_4f2a" },
        { "p2p_4f2a", "p2p_4f2a" },
        { "a-b.c/d", "a-b_c_d" },
        { "caf\xc3\xa9", "caf_" },           // two bytes, one character
        { "x\xf0\x9f\x98\x80y", "x_y" },     // four bytes, one character
        { "..", "__" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(history::component(c.id), c.part) << c.id;
}

TEST(HistoryState, ReadsOnlyRecordsThatKeepTheRules)
{
    auto const base = R"("host_id":"local","session_id":"s1","last_seq":4,"gz_len":10,"synced_at_ms":7)";
    struct Case {
        char const* name;
        std::string text;
        bool readable;
    };
    // Of the fields outside base, meta must be present even if null, while next_offset and
    // unlisted_ms may be left out. With last_seq given as 4 and then 5, the record is refused
    // instead of one value being chosen.
    Case const cases[] = {
        { "meta null, no next_offset, no unlisted_ms", std::string("{") + base + R"(,"meta":null})", true },
        { "every key, unknown ones too", std::string("{") + base + R"(,"meta":{"id":"s1"},"next_offset":3,"unlisted_ms":9,"x":1})", true },
        { "without meta", std::string("{") + base + "}", false },
        { "a key twice", std::string("{") + base + R"(,"meta":null,"last_seq":5})", false },
        { "a negative number", R"({"host_id":"local","session_id":"s1","last_seq":-1,"gz_len":0,"synced_at_ms":0,"meta":null})", false },
        { "a fraction", R"({"host_id":"local","session_id":"s1","last_seq":1.5,"gz_len":0,"synced_at_ms":0,"meta":null})", false },
        { "a number as text", R"({"host_id":"local","session_id":"s1","last_seq":"1","gz_len":0,"synced_at_ms":0,"meta":null})", false },
        { "next_offset as text", std::string("{") + base + R"(,"meta":null,"next_offset":"3"})", false },
        { "text after the object", std::string("{") + base + R"(,"meta":null} x)", false },
        { "not an object", "[]", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(history::parse_state(c.text).has_value(), c.readable) << c.name;

    auto full = history::parse_state(cases[1].text);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->next_offset, 3u);
    EXPECT_EQ(full->unlisted_ms, 9u);
    EXPECT_EQ(full->meta, (json { { "id", "s1" } }));
}

TEST(HistoryState, IsWrittenCompactInItsKeyOrderWithNullsForWhatItLacks)
{
    auto state = State::fresh("p2p:ab", "s");
    state.meta = json { { "z", 1 }, { "a", 2 } };
    // The outer keys keep a fixed order that is not alphabetical. Inside meta, z and a come out as
    // a and z because nlohmann::json keeps object keys sorted.
    EXPECT_EQ(history::state_text(state),
        R"({"host_id":"p2p:ab","session_id":"s","last_seq":0,"next_offset":null,"gz_len":0,"meta":{"a":2,"z":1},"synced_at_ms":0,"unlisted_ms":null})");
    EXPECT_EQ(history::parse_state(history::state_text(state)), state);
}

TEST_F(HistoryStore, PagesAreGzipMembersThatReadBackInStoredOrder)
{
    auto folder = store("local", "s1", { events(1, 3), events(4, 2) });
    auto bytes = read_file(folder / "events.jsonl.gz").value_or("");
    ASSERT_GE(bytes.size(), 10u);
    // The length 10 is passed because the header contains zero bytes, which would end a plain C
    // string early. Bytes 4 to 7 are gzip's modification time, left at zero.
    EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));

    auto copy = read("local", "s1");
    ASSERT_EQ(copy["events"].size(), 5u);
    for (std::uint64_t i = 0; i < 5; ++i)
        EXPECT_EQ(copy["events"][i]["seq"], i + 1);
    EXPECT_EQ(copy["last_seq"], 5);
    EXPECT_TRUE(copy["unlisted_ms"].is_null());
    EXPECT_TRUE(copy["meta"].is_null());
    EXPECT_EQ(history::load_state(folder)->gz_len, bytes.size());
}

TEST_F(HistoryStore, AnEmptyPageIsAnEmptyMember)
{
    auto folder = store("local", "s1", { events(1, 1) });
    auto state = *history::load_state(folder);
    auto const before = state.gz_len;
    ASSERT_TRUE(history::append_page(folder, state, {}));
    // A gzip member without events still has a header and a trailer, so the file grows while the
    // event count stays at 1.
    EXPECT_EQ(state.gz_len - before, history::compress_page({}).size());
    ASSERT_TRUE(history::save_state(folder, state));
    EXPECT_EQ(read("local", "s1")["events"].size(), 1u);
}

TEST_F(HistoryStore, BytesPastTheRecordedLengthAreNeverReadAndTheNextAppendCutsThemOff)
{
    auto folder = store("local", "s1", { events(1, 2) });
    auto const good = read_file(folder / "events.jsonl.gz").value_or("");
    // A page written but never recorded, then stray bytes.
    write_file(folder / "events.jsonl.gz", good + history::compress_page(events(3, 4)) + "junk");
    // The extra page is valid gzip with seq 3 to 6, so only the recorded length keeps those four
    // events out.
    EXPECT_EQ(read("local", "s1")["events"].size(), 2u);

    auto state = *history::load_state(folder);
    auto page = events(3, 1);
    ASSERT_TRUE(history::append_page(folder, state, page));
    ASSERT_TRUE(history::save_state(folder, state));
    // The sizes match only if the leftover page and the junk were cut before the new member was
    // written.
    EXPECT_EQ(fs::file_size(folder / "events.jsonl.gz"), state.gz_len);
    EXPECT_EQ(read("local", "s1")["events"].size(), 3u);
}

TEST_F(HistoryStore, ACrashBetweenTheAppendAndTheRecordLeavesTheCopyAsItWas)
{
    auto folder = store("local", "s1", { events(1, 2) });
    // The child has its own copy of memory, so its new gz_len dies with it and only what it wrote
    // to disk remains.
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto state = *history::load_state(folder);
        auto page = events(3, 50);
        (void)history::append_page(folder, state, page);
        ::raise(SIGKILL); // before the record is saved
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Reaching _exit would count as a normal exit, so this confirms that a signal ended the child.
    ASSERT_TRUE(WIFSIGNALED(status));

    auto state = *history::load_state(folder);
    EXPECT_GT(fs::file_size(folder / "events.jsonl.gz"), state.gz_len) << "the child's page is on disk";
    EXPECT_EQ(read("local", "s1")["events"].size(), 2u);
    auto again = events(3, 1);
    ASSERT_TRUE(history::append_page(folder, state, again));
    ASSERT_TRUE(history::save_state(folder, state));
    EXPECT_EQ(read("local", "s1")["events"].size(), 3u);
}

TEST_F(HistoryStore, ADamagedOrCutCopyFailsTheReadWithNothingPartial)
{
    auto folder = store("local", "s1", { events(1, 3), events(4, 2) });
    auto const bytes = read_file(folder / "events.jsonl.gz").value_or("");
    auto const first = history::compress_page(events(1, 3)).size();

    struct Case {
        char const* name;
        std::string file;
        bool fails;
        std::size_t events;
    };
    std::string flipped = bytes;
    // A gzip member ends with a 4-byte CRC and a 4-byte length. The CRC spans first - 8 to first -
    // 5, so first - 6 is its third byte.
    flipped[first - 6] ^= 0x55; // inside the first member's checksum
    // The saved record stays the same in each case. A cut inside a member fails the whole read,
    // intact first page included, but a cut between members leaves a complete gzip stream with 3
    // events.
    Case const cases[] = {
        { "ends inside the second member", bytes.substr(0, bytes.size() - 5), true, 0 },
        { "ends exactly after the first member", bytes.substr(0, first), false, 3 },
        { "a wrong checksum", flipped, true, 0 },
        { "not gzip at all", std::string(bytes.size(), 'x'), true, 0 },
    };
    for (auto const& c : cases) {
        write_file(folder / "events.jsonl.gz", c.file);
        auto copy = history::read_copy("local", "s1");
        EXPECT_EQ(!copy, c.fails) << c.name;
        if (copy)
            EXPECT_EQ(json::parse(*copy)["events"].size(), c.events) << c.name;
        else
            EXPECT_FALSE(copy.error().to_string().empty()) << c.name;
    }
    fs::remove(folder / "events.jsonl.gz");
    EXPECT_FALSE(history::read_copy("local", "s1")) << "a record without its events fails the read";
}

TEST_F(HistoryStore, IdsThatShareAFolderNameKeepCopiesOfTheirOwn)
{
    EXPECT_EQ(read("local", "never"), json());
    // Both id pairs turn into the folder names p2p_4f2a and s_1, so the second chat has to get a
    // session folder with another name.
    auto first = store("p2p:4f2a", "s:1", { events(1, 2) });
    auto second = store("p2p_4f2a", "s_1", { events(1, 3) });
    EXPECT_NE(first, second);
    EXPECT_EQ(first.parent_path(), second.parent_path());
    EXPECT_EQ(read("p2p:4f2a", "s:1")["events"].size(), 2u);
    EXPECT_EQ(read("p2p_4f2a", "s_1")["events"].size(), 3u);
    EXPECT_EQ(read("p2p:4f2a", "s_1"), json()) << "a copy belongs to the ids its record names";

    // Forgetting the first leaves the second where it is, and the first starts afresh.
    ASSERT_TRUE(command([] { return history::history_forget("p2p:4f2a", "s:1"); }));
    EXPECT_EQ(read("p2p_4f2a", "s_1")["events"].size(), 3u);
    // The second chat must still lead to its own folder, not to the plain name its ids turn into.
    EXPECT_EQ(history::session_dir("p2p_4f2a", "s_1"), second);
    EXPECT_EQ(read("p2p:4f2a", "s:1"), json());
}

TEST_F(HistoryStore, EmptyIdsNameNoFolderAndForgettingThemIsRefused)
{
    // With an empty store, a forget that deleted too much would go unnoticed.
    store("local", "s1", { events(1, 1) });
    EXPECT_FALSE(history::session_dir("", "s1"));
    EXPECT_FALSE(history::session_dir("local", ""));
    for (auto [host, session] : { std::pair { "", "" }, { "local", "" }, { "", "s1" } }) {
        auto forgot = command([host, session] { return history::history_forget(host, session); });
        EXPECT_FALSE(forgot) << host << "/" << session;
    }
    EXPECT_EQ(read("local", "s1")["events"].size(), 1u) << "nothing was deleted";
    EXPECT_EQ(status()["chats"], 1);
}

TEST_F(HistoryStore, TheSwitchIsOnUnlessTheSettingsSayOff)
{
    struct Case {
        char const* name;
        std::optional<std::string> text;
        bool on;
    };
    // Only a single enabled key holding the boolean false turns history off. The string "false"
    // leaves it on, and so does a repeated key.
    Case const cases[] = {
        { "missing", std::nullopt, true },
        { "empty", "", true },
        { "an empty object", "{}", true },
        { "a string", R"({"enabled":"false"})", true },
        { "twice", R"({"enabled":false,"enabled":false})", true },
        { "off beside another key", R"({"other":1,"enabled":false})", false },
        { "on", R"({"enabled":true})", true },
    };
    for (auto const& c : cases) {
        // Keeps one case's settings from carrying over to the next; the folder then has to be made
        // again.
        fs::remove_all(history::root());
        if (c.text) {
            fs::create_directories(history::root());
            write_file(history::root() / "settings.json", *c.text);
        }
        EXPECT_EQ(history::enabled(), c.on) << c.name;
    }
}

TEST_F(HistoryStore, StatusSwitchAndClear)
{
    EXPECT_EQ(status(), (json { { "bytes", 0 }, { "chats", 0 }, { "enabled", true } }));

    auto folder = store("local", "s1", { events(1, 2) });
    ASSERT_TRUE(command([] { return history::history_set_enabled(false); }));
    EXPECT_EQ(hosts::testing::file_mode(history::root()), 0700u);
    EXPECT_EQ(read_file(history::root() / "settings.json"), R"({"enabled":false})");
    auto const expected_bytes = fs::file_size(folder / "events.jsonl.gz") + fs::file_size(folder / "state.json")
        + fs::file_size(history::root() / "settings.json");
    EXPECT_EQ(status(), (json { { "bytes", expected_bytes }, { "chats", 1 }, { "enabled", false } }));

    ASSERT_TRUE(command([] { return history::history_clear(); }));
    // Clearing keeps settings.json, so history stays off and that file's size is all that is
    // counted.
    EXPECT_EQ(status(), (json { { "bytes", fs::file_size(history::root() / "settings.json") }, { "chats", 0 }, { "enabled", false } }));
    EXPECT_TRUE(command([] { return history::history_clear(); })) << "clearing an empty store";
}

// The mark exists apart from any copy. The sync asks forgotten() before it stores a chat, so the
// mark keeps later passes from copying it again. Ids match whole: gone does not cover gone2.
TEST_F(HistoryStore, ForgettingAChatWithoutACopySucceedsAndKeepsItForgotten)
{
    EXPECT_FALSE(history::forgotten("local", "gone"));
    EXPECT_TRUE(command([] { return history::history_forget("local", "gone"); }));
    EXPECT_TRUE(history::forgotten("local", "gone"));
    EXPECT_FALSE(history::forgotten("local", "gone2"));
}

TEST_F(HistoryStore, UnlistedStampsGoOnceAndOnlyToThatHostsChats)
{
    auto kept = store("p2p:4f2a", "kept", { events(1, 1) });
    auto dropped = store("p2p:4f2a", "dropped", { events(1, 1) });
    auto other = store("p2p_4f2a", "other", { events(1, 1) });
    // The list names the chats that are still there, so dropped is stamped and kept is not. The
    // full host id decides, not the folder name.
    ASSERT_TRUE(history::mark_unlisted("p2p:4f2a", { "kept" }));
    EXPECT_FALSE(history::load_state(kept)->unlisted_ms);
    auto const stamp = history::load_state(dropped)->unlisted_ms;
    ASSERT_TRUE(stamp);
    EXPECT_FALSE(history::load_state(other)->unlisted_ms) << "another host id with the same folder name";
    EXPECT_EQ(read("p2p:4f2a", "dropped")["unlisted_ms"], *stamp);

    // An empty list marks what is not marked yet and keeps the first stamp.
    ASSERT_TRUE(history::mark_unlisted("p2p:4f2a", {}));
    // The stamp tells when the chat was first found missing, so a later call must not renew it.
    EXPECT_EQ(history::load_state(dropped)->unlisted_ms, stamp);
    EXPECT_TRUE(history::load_state(kept)->unlisted_ms);
    EXPECT_TRUE(history::mark_unlisted("nobody", {})) << "a host without a folder";
}

TEST_F(HistoryStore, SizesCountEveryFileAndEveryRecord)
{
    // A missing folder counts as empty and is not an error.
    EXPECT_EQ(history::dir_size(dir.path() / "missing"), (history::Size { 0, 0 }));
    auto folder = store("local", "s1", { events(1, 2) });
    write_file(history::root() / "settings.json", R"({"enabled":true})");
    auto const size = history::dir_size(history::root());
    EXPECT_EQ(size.sessions, 1u);
    // 16 is the length of the settings text {"enabled":true}.
    EXPECT_EQ(size.bytes, fs::file_size(folder / "events.jsonl.gz") + fs::file_size(folder / "state.json") + 16u);
}

TEST_F(HistoryStore, AReadThatInflatesFarBeyondItsCompressedSizeStillReadsWhole)
{
    // Repetitive events pack far tighter than six to one.
    std::vector<json> page;
    // The text alone comes to 2000 x 500 = 1,000,000 bytes. Checking the last event shows that the
    // end arrived too.
    for (std::uint64_t seq = 1; seq <= 2000; ++seq)
        page.push_back(json { { "seq", seq }, { "payload", { { "text", std::string(500, 'a') } } } });
    store("local", "big", { page });
    auto copy = read("local", "big");
    EXPECT_EQ(copy["events"].size(), 2000u);
    EXPECT_EQ(copy["events"][1999]["payload"]["text"], std::string(500, 'a'));
}

TEST_F(HistoryStore, TheReadCommandAnswersTheCopyAndTheSystemsErrorText)
{
    store("local", "s1", { events(1, 2) });
    auto reply = command([] { return history::history_read("local", "s1"); });
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::parse(reply->text)["events"].size(), 2u);
    auto none = command([] { return history::history_read("local", "s2"); });
    ASSERT_TRUE(none);
    EXPECT_EQ(none->text, "null");

    // Leaves the record in place, so the chat still counts as copied and the missing file surfaces
    // as a system error instead of null.
    fs::remove(*history::existing_session_dir("local", "s1") / "events.jsonl.gz");
    auto failed = command([] { return history::history_read("local", "s1"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

}
