/*
 * Follows the account's machines from the site's reply to the page: the reply is read into wire
 * entries, these become cached records, the records are written to a JSON file and read back, and
 * the view joins them with the process-wide session. Most tests are tables in which a row gives an
 * input and the exact result or error text, so a changed message fails here too. The file tests
 * pass their own path, except the one for forget_cache(), whose file is found through the
 * environment. The session outlives a test, so tests that fill it also empty it again.
 */
#include "machines/cache.hpp"

#include "hosts/testing/files.hpp"
#include "platform/unix/testing/scoped_env.hpp"

#include <gtest/gtest.h>

namespace {

using hosts::testing::LogCapture;
using hosts::testing::read_file;
using hosts::testing::TempDir;
using hosts::testing::TestMachine;
using hosts::testing::write_file;
using machines::AccountMachine;
using machines::CacheFile;
using machines::MachineCache;
using nlohmann::json;

// Looked for among the lines captured from the "machines" log: expected once when a present file
// is refused, and not at all when the file is missing.
char const WARNING[] = "account_machines.json failed to parse; ignoring it";

// An entry with all six keys, whose host id belongs to its id; the loader drops an entry where the
// two disagree. Rows derive their broken variants from it.
json machine_json(TestMachine const& m)
{
    return {{"id", m.hex}, {"host_id", m.host_id}, {"label", "Box"}, {"relays", {"https://r.example.net"}},
        {"online", true}, {"last_seen_at_ms", 1700000000000}};
}

json cache_json(json machines)
{
    return {{"site_origin", "https://site.example"}, {"user_id", "u1"}, {"fetched_at_ms", 1700000000001},
        {"machines", std::move(machines)}};
}

// Works on its own copy, so the caller's value keeps the key.
json without(json value, std::string const& key)
{
    value.erase(key);
    return value;
}

// A fault in one entry, such as a missing label, costs the whole record, not just that entry. The
// exception is an entry that reads well but whose host id belongs to another id: it alone is
// dropped, and the rest of the list is kept.
TEST(MachineCacheTest, ReadsTheFileWholeOrNotAtAll)
{
    TempDir dir;
    auto const path = dir.path() / "account_machines.json";
    MachineCache const cache(path);
    auto const m = TestMachine::make();
    // What machine_json(m) must read as; the values stand in the order of the struct's fields.
    AccountMachine const box {m.hex, m.host_id, "Box", {"https://r.example.net"}, true, 1700000000000};

    struct Row {
        char const* name;
        // Nothing means that no file is written for the row. The same value is compared with the
        // file after the load, so the "missing" row also shows that loading creates no file.
        std::optional<std::string> content;
        std::optional<CacheFile> record;
        // Tells apart the two ways to get no record: a missing file is silent, a refused one is
        // logged.
        bool warned;
    };
    Row const rows[] = {
        {"missing", std::nullopt, std::nullopt, false},
        {"a whole record", cache_json({machine_json(m)}).dump(),
            CacheFile {"https://site.example", "u1", 1700000000001, {box}}, false},
        {"last seen absent or null", cache_json({without(machine_json(m), "last_seen_at_ms")}).dump() + "\n",
            CacheFile {"https://site.example", "u1", 1700000000001, {{m.hex, m.host_id, "Box", {"https://r.example.net"}, true, {}}}},
            false},
        {"keys it does not know", [&] {
             // One unknown key goes at the top level and one inside the entry, since the two
             // levels are read separately; neither changes the record nor causes the warning.
             auto value = cache_json({machine_json(m)});
             value["extra"] = {1};
             value["machines"][0]["extra"] = "x";
             return value.dump();
         }(),
            CacheFile {"https://site.example", "u1", 1700000000001, {box}}, false},
        {"no fetched_at_ms", without(cache_json({machine_json(m)}), "fetched_at_ms").dump(), std::nullopt, true},
        {"a machine without label", cache_json({machine_json(m), without(machine_json(m), "label")}).dump(),
            std::nullopt, true},
        {"fetched_at_ms with a fraction", [&] {
             auto value = cache_json({});
             value["fetched_at_ms"] = 2.5;
             return value.dump();
         }(),
            std::nullopt, true},
        {"a key given twice", R"({"site_origin": "a", "site_origin": "b", "user_id": "u", "fetched_at_ms": 1, "machines": []})",
            std::nullopt, true},
        {"trailing characters", cache_json({}).dump() + " []", std::nullopt, true},
        {"a machine as the array of its values",
            cache_json({json::array({m.hex, m.host_id, "Box", {"https://r.example.net"}, true, 1700000000000})}).dump(),
            CacheFile {"https://site.example", "u1", 1700000000001, {box}}, false},
        {"an array that stops after the last required value",
            cache_json({json::array({m.hex, m.host_id, "Box", {"https://r.example.net"}, true})}).dump(),
            CacheFile {"https://site.example", "u1", 1700000000001, {{m.hex, m.host_id, "Box", {"https://r.example.net"}, true, {}}}},
            false},
        {"an array that stops before online", cache_json({json::array({m.hex, m.host_id, "Box", json::array()})}).dump(),
            std::nullopt, true},
        {"an array with a value too many",
            cache_json({json::array({m.hex, m.host_id, "Box", json::array(), true, nullptr, 1})}).dump(), std::nullopt, true},
        {"an entry whose host id names another machine is left out", [&] {
             // Both entries carry m's id, but this one has the host id of a second machine. Only
             // the entry where id and host id agree survives, so the record holds one box rather
             // than two, and the parse warning is not logged.
             auto other = machine_json(m);
             other["host_id"] = TestMachine::make().host_id;
             return cache_json({other, machine_json(m)}).dump();
         }(),
            CacheFile {"https://site.example", "u1", 1700000000001, {box}}, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one path, so the previous row's file has to go first; otherwise a row
        // without content would read its neighbour's.
        std::filesystem::remove(path);
        if (row.content)
            write_file(path, *row.content);
        // Made anew for each row, so the count below covers this row's load alone.
        LogCapture log("machines");
        EXPECT_EQ(cache.load(), row.record);
        EXPECT_EQ(log.matching(WARNING).size(), row.warned ? 1u : 0u);
        // A file that does not parse is left where it is.
        EXPECT_EQ(read_file(path), row.content);
    }
}

// Compares the text itself as well as the record read back: a comparison of parsed values would
// not notice a changed key order or indentation.
TEST(MachineCacheTest, WritesKeysInTheirOrderPrivatelyAndReadsThemBack)
{
    TempDir dir;
    // The folder "client" does not exist yet, so the save has to create it.
    MachineCache const cache(dir.path() / "client" / "account_machines.json");
    auto const m = TestMachine::make();
    CacheFile const record {"https://site.example", "u1", 5, {{m.hex, m.host_id, "Box", {}, false, {}}}};
    ASSERT_TRUE(cache.save(record));
    // Two spaces per level, no newline at the end, an empty relay list on one line, and an absent
    // last_seen_at_ms written as null instead of being left out.
    EXPECT_EQ(read_file(cache.path()),
        "{\n  \"site_origin\": \"https://site.example\",\n  \"user_id\": \"u1\",\n  \"fetched_at_ms\": 5,\n"
        "  \"machines\": [\n    {\n      \"id\": \""
            + m.hex + "\",\n      \"host_id\": \"" + m.host_id
            + "\",\n      \"label\": \"Box\",\n      \"relays\": [],\n      \"online\": false,\n"
              "      \"last_seen_at_ms\": null\n    }\n  ]\n}");
    // Read and write for the owner, nothing for group and others.
    EXPECT_EQ(hosts::testing::file_mode(cache.path()), 0600u);
    EXPECT_EQ(cache.load(), record);

    // Kept for its own site only; a trailing slash names the same site, letter case another.
    EXPECT_EQ(cache.load_for_site("https://site.example//"), record);
    EXPECT_EQ(cache.load_for_site("https://Site.example"), std::nullopt);
}

// A plain file stands where the parent folder should be, so nothing can be created beneath it.
// Error 20 is the system's ENOTDIR, and the prefix tells the caller which operation failed.
TEST(MachineCacheTest, AWriteThatCannotHappenSaysWhy)
{
    TempDir dir;
    write_file(dir.path() / "client", "not a folder");
    auto const saved = MachineCache(dir.path() / "client" / "account_machines.json").save({});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "saving the machine list: Not a directory (os error 20)");
}

// The comparison is textual after the slashes are cut, not a URL comparison: ":443" makes a
// different origin although it is the default port of https. "" and "/" are the same because
// cutting leaves both empty.
TEST(SameOriginTest, IgnoresTrailingSlashesOnly)
{
    struct Row {
        char const* a;
        char const* b;
        bool same;
    };
    Row const rows[] = {
        {"https://site.example", "https://site.example/", true},
        {"https://site.example///", "https://site.example", true},
        {"https://site.example", "https://Site.example", false},
        {"https://site.example", "https://site.example:443", false},
        {"", "/", true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " | " + row.b);
        EXPECT_EQ(machines::same_origin(row.a, row.b), row.same);
    }
}

// Five entries go in and four come out. Only the id that is one character short is dropped; the
// others keep their places, and the id listed twice stays twice, because the conversion does not
// remove duplicates.
TEST(FromWireTest, KeepsTheSitesOrderWithCanonicalIdsAndDropsBadOnes)
{
    auto const a = TestMachine::make();
    auto const b = TestMachine::make();
    auto const c = TestMachine::make();
    // The first id is in upper case with white space around it and the third is in base32; both
    // must come out as the lower-case hex the pairings use. "owner" is a key the reader does not
    // know and passes over.
    auto const wire = machines::read_wire_machines(json {{"machines", {
        {{"id", " " + hosts::testing::upper(a.hex) + "\n"}, {"label", "  Build box "}, {"relays", {"https://r"}},
            {"online", true}, {"last_seen_at_ms", 7}, {"owner", "someone"}},
        {{"id", a.hex.substr(1)}, {"label", "short id"}},
        {{"id", hosts::testing::base32(b.id.bytes())}, {"label", "   "}},
        {{"id", c.hex}, {"label", nullptr}},
        {{"id", c.hex}},
    }}});
    ASSERT_TRUE(wire) << wire.error();

    LogCapture log("machines");
    auto const machines = machines::from_wire(*wire);
    // The blank label and the null or absent ones all fall back to the first 8 characters of the
    // canonical id, not of the text the site sent: b was sent in base32 but is labelled from its
    // hex.
    std::vector<AccountMachine> const expected {
        {a.hex, a.host_id, "Build box", {"https://r"}, true, 7},
        {b.hex, b.host_id, b.hex.substr(0, 8), {}, false, {}},
        {c.hex, c.host_id, c.hex.substr(0, 8), {}, false, {}},
        {c.hex, c.host_id, c.hex.substr(0, 8), {}, false, {}},
    };
    EXPECT_EQ(machines, expected);
    EXPECT_EQ(log.matching("account machines: the site listed a machine with a bad id; skipping it").size(), 1u);
}

// An error names the entry by its index from 0, then the field, the type found and the type
// expected, so one bad entry can be located in a long reply.
TEST(FromWireTest, ReadsTheSitesReplyWithItsDefaults)
{
    struct Row {
        char const* name;
        json reply;
        std::string error; // empty: it reads
    };
    // Braces that hold only key and value pairs build a JSON object, and one more pair of braces
    // makes an array of it. That is why {{"id", "x"}} is "an object" in the second row, while
    // {{{"id", "x"}}} is a list of one machine further down.
    Row const rows[] = {
        {"no machines key", json::object(), "missing field `machines`"},
        {"machines not a list", {{"machines", {{"id", "x"}}}}, "invalid type for `machines`: an object, expected an array"},
        {"an entry without id", {{"machines", {json::object()}}}, "machine 0: missing field `id`"},
        {"online as a text", {{"machines", {{{"id", "x"}, {"online", "yes"}}}}},
            "machine 0: invalid type for `online`: a string, expected a boolean"},
        {"a relay that is a number", {{"machines", {{{"id", "x"}, {"relays", {1}}}}}},
            "machine 0: invalid type for `relays`: an integer, expected an array of strings"},
        {"every optional key absent or null", {{"machines", {{{"id", "x"}, {"label", nullptr}, {"last_seen_at_ms", nullptr}}}}},
            ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const wire = machines::read_wire_machines(row.reply);
        // These expectations suit only a reply with one entry and no optional values; a row that
        // reads but carries a label or relays would need its own.
        if (row.error.empty()) {
            ASSERT_TRUE(wire) << wire.error();
            ASSERT_EQ(wire->machines.size(), 1u);
            EXPECT_FALSE(wire->machines[0].label);
            EXPECT_TRUE(wire->machines[0].relays.empty());
            EXPECT_FALSE(wire->machines[0].online);
            EXPECT_FALSE(wire->machines[0].last_seen_at_ms);
        } else {
            ASSERT_FALSE(wire);
            EXPECT_EQ(wire.error(), row.error);
        }
    }
}

// An entry may also be an array, read by position: id, label, relays, online, last_seen_at_ms.
// Values may be left off from the end, so ["x"] is a machine with defaults, but none can be
// skipped: null is accepted for label and last_seen_at_ms and refused for online. Here only the id
// is required, whereas a cached entry in array form must reach online.
TEST(FromWireTest, ReadsAnEntryGivenAsTheArrayOfItsValues)
{
    struct Row {
        char const* name;
        json entry;
        std::string error; // empty: it reads
        // Compared only when error is empty; the failing rows leave it at its defaults.
        machines::WireMachine read;
    };
    Row const rows[] = {
        {"every value", json::array({"x", "Box", {"https://r.example"}, true, 5}), "", {"x", "Box", {"https://r.example"}, true, 5}},
        {"only the id", json::array({"x"}), "", {"x", std::nullopt, {}, false, std::nullopt}},
        {"nulls where they may stand", json::array({"x", nullptr, json::array(), false, nullptr}), "",
            {"x", std::nullopt, {}, false, std::nullopt}},
        {"no id", json::array(), "machine 0: missing field `id`", {}},
        {"a label that is a number", json::array({"x", 1}), "machine 0: invalid type for `label`: an integer, expected a string or null", {}},
        {"online null", json::array({"x", "Box", json::array(), nullptr}),
            "machine 0: invalid type for `online`: null, expected a boolean", {}},
        {"a value too many", json::array({"x", "Box", json::array(), true, 5, "more"}),
            "machine 0: invalid length 6, expected at most 5 values", {}},
        {"neither an object nor an array", "x", "machine 0: invalid type: a string, expected an object", {}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The explicit outer array keeps an entry that is itself an array as one element: ["x"] is
        // sent as [["x"]], so it is machine 0 and not a list of strings.
        auto const wire = machines::read_wire_machines({{"machines", json::array({row.entry})}});
        if (!row.error.empty()) {
            ASSERT_FALSE(wire);
            EXPECT_EQ(wire.error(), row.error);
            continue;
        }
        ASSERT_TRUE(wire) << wire.error();
        ASSERT_EQ(wire->machines.size(), 1u);
        auto const& read = wire->machines[0];
        // WireMachine has no equality operator, so a field added to it needs its own line here.
        EXPECT_EQ(read.id, row.read.id);
        EXPECT_EQ(read.label, row.read.label);
        EXPECT_EQ(read.relays, row.read.relays);
        EXPECT_EQ(read.online, row.read.online);
        EXPECT_EQ(read.last_seen_at_ms, row.read.last_seen_at_ms);
    }
}

TEST(ForgetCacheTest, RemovesTheFileAndTheLinkErrorButNotTheEndpointId)
{
    TempDir dir;
    platform::unix::testing::ScopedEnv env;
    // forget_cache() takes no path and uses the client data directory, so the variable must point
    // to the test's folder before the call.
    env.set("GW_CLIENT_DATA_DIR", dir.path().string());
    auto const path = dir.path() / "account_machines.json";

    // The second pass finds the file already gone, which must be as quiet as a successful removal.
    for (bool present : {true, false}) {
        SCOPED_TRACE(present ? "a cache file" : "no cache file");
        if (present)
            write_file(path, cache_json({}).dump());
        // Each session() call holds the lock until its statement ends. A named LockedSession kept
        // across forget_cache() would block it, because clearing the link error needs the same
        // lock.
        machines::session()->link_error = "Couldn't link";
        machines::session()->local_endpoint_id = "abc";
        LogCapture log("machines");
        machines::forget_cache();
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_FALSE(machines::session()->link_error);
        EXPECT_EQ(machines::session()->local_endpoint_id, "abc");
        EXPECT_TRUE(log.lines().empty());
    }

    // A file that cannot go is logged, and the link error is cleared all the same.
    write_file(path / "inside", "x");
    machines::session()->link_error = "Couldn't link";
    LogCapture log("machines");
    machines::forget_cache();
    // The path is now a folder with a file in it, which cannot be removed like a file, so this is
    // the failure that does get logged.
    EXPECT_EQ(log.matching("could not delete account_machines.json").size(), 1u);
    EXPECT_FALSE(machines::session()->link_error);
    // Put back by hand, since forget_cache() keeps the id and later tests share the session.
    machines::session()->local_endpoint_id.reset();
}

// The view takes the endpoint id and link error from the session, not from its arguments. The
// whole session is emptied at the end, which also clears the link error set here.
TEST(ViewTest, CarriesTheRememberedIdAndLinkError)
{
    machines::session()->local_endpoint_id = "ab12";
    machines::session()->link_error = "This machine's gateway is too old to link to an account; update it first";
    auto const view = machines::view({}, std::nullopt, std::nullopt);
    // Keys come out alphabetically because json keeps its objects sorted, unlike the cache file,
    // whose keys follow the record's order.
    EXPECT_EQ(json(view).dump(),
        R"({"error":null,"fetched_at_ms":null,"link_error":"This machine's gateway is too old to link to an account; update it first",)"
        R"("local_endpoint_id":"ab12","machines":[]})");
    *machines::session() = {};
}

}
