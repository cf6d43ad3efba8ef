/*
 * Checks how MachineBook answers from files in a temporary directory, and how describe_host
 * shortens ids for messages. The fixture writes pairings through PairingStore and the account's
 * list through MachineCache, then makes a new book for a chosen site and user for each question.
 * The expected values are taken from the generated TestMachine objects, so the tests do not depend
 * on particular ids. Table rows carry a name that SCOPED_TRACE prints when one fails.
 */
#include "machines/book.hpp"

#include "hosts/testing/files.hpp"
#include "machines/cache.hpp"
#include "pairings/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using hosts::testing::LogCapture;
using hosts::testing::TempDir;
using hosts::testing::TestMachine;
using hosts::testing::write_file;
using machines::AccountMachine;
using machines::MachineBook;

// Written without a trailing slash, the form in which cache_machines stores it by default.
std::string const SITE = "https://site.example";
// The trailing slash is needed because answers are compared with relay.text(), which has one even
// when the address was given without it. The host differs from the cached relays' host, so an
// answer shows which source it came from.
std::string const PAIRED_RELAY = "https://paired.example.net/";

// The expected parts of a Reach, with the relays as text so that a plain vector comparison checks
// both their content and their order.
struct Wanted {
    p2p::EndpointId id;
    std::vector<std::string> relays;
    std::optional<std::string> token;
};

class MachineBookTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path const pairings = dir.path() / "pairings.json";
    std::filesystem::path const cache = dir.path() / "account_machines.json";
    // Empty unless a test fills it, so by default there is no configured relay to fall back on.
    std::vector<std::string> configured;

    // The relay callback captures the fixture and copies `configured` at each call, so a test may
    // change the list after making a book, but the book must not outlive the fixture. The default
    // user matches the one cache_machines writes.
    MachineBook book(std::string site = SITE, std::optional<std::string> user = "u1") const
    {
        return MachineBook(pairings, cache, {std::move(site), std::move(user)}, [this] { return configured; });
    }

    // Adds to the pairings already saved. A failed ASSERT here leaves only this helper, not the
    // test that called it.
    void pair(TestMachine const& m, std::string const& token) const
    {
        ASSERT_TRUE(pairings::PairingStore(pairings).save(m.host_id, m.pairing(token, PAIRED_RELAY)));
    }

    // Replaces the whole cached list. The user is fixed at "u1", so tests vary the user on the
    // book's side.
    void cache_machines(std::vector<AccountMachine> machines, std::string site = SITE) const
    {
        ASSERT_TRUE(machines::MachineCache(cache).save({std::move(site), "u1", 1, std::move(machines)}));
    }

    // The id is the bare hex and the host id its prefixed form. They must name the same endpoint,
    // or loading the cache drops the entry.
    static AccountMachine listed(TestMachine const& m, std::vector<std::string> relays, std::string label = "Box")
    {
        return {m.hex, m.host_id, std::move(label), std::move(relays), true, {}};
    }
};

TEST_F(MachineBookTest, ReachAnswersByPairingThenByTheAccountsCache)
{
    auto const paired = TestMachine::make();
    auto const damaged = TestMachine::make();
    auto const listed_only = TestMachine::make();
    auto const unparsable_relays = TestMachine::make();
    auto const no_relays = TestMachine::make();
    auto const unknown = TestMachine::make();
    // The '!' directly after the prefix is no base64url symbol, and the parser counts offsets
    // after the prefix, hence offset 0 in the expected error.
    ASSERT_TRUE(pairings::PairingStore::store(pairings,
        {{paired.host_id, paired.pairing("secret", PAIRED_RELAY)}, {damaged.host_id, "kestranep2p1:!"}}));
    // The "zz" entry survives loading because its host id equals "p2p:" plus its id, so the
    // consistency check passes and the bad id is met only by reach().
    cache_machines({
        listed(paired, {"https://account.example.net"}),
        listed(damaged, {"https://account.example.net"}),
        listed(listed_only, {"not a url", "https://account.example.net"}),
        listed(unparsable_relays, {"not a url"}),
        listed(no_relays, {}, "Attic"),
        {"zz", "p2p:zz", "Bad", {"https://account.example.net"}, true, {}},
    });
    // "::" does not parse as a relay, so only the second entry may appear in the answers.
    configured = {"::", "https://configured.example.net"};

    struct Row {
        char const* name;
        std::string host_id;
        std::variant<std::monostate, Wanted, std::string> outcome; // none, a reach, an error
    };
    Row const rows[] = {
        {"a pairing wins, token and all", paired.host_id, Wanted {paired.id, {PAIRED_RELAY}, "secret"}},
        {"another form of a paired machine's id", paired.upper_host_id(), Wanted {paired.id, {PAIRED_RELAY}, "secret"}},
        {"a damaged pairing is the answer even when the account lists the machine", damaged.host_id,
            "pairing string is not valid base64url: invalid symbol '!' at offset 0"},
        {"an account machine keeps the relays that parse", listed_only.host_id,
            Wanted {listed_only.id, {"https://account.example.net/"}, std::nullopt}},
        {"an account machine in base32", listed_only.base32_host_id(),
            Wanted {listed_only.id, {"https://account.example.net/"}, std::nullopt}},
        {"none of its relays parses: the configured ones", unparsable_relays.host_id,
            Wanted {unparsable_relays.id, {"https://configured.example.net/"}, std::nullopt}},
        {"no relays of its own: the configured ones", no_relays.host_id,
            Wanted {no_relays.id, {"https://configured.example.net/"}, std::nullopt}},
        {"a bad id in the cache", "p2p:zz", "the account lists a machine with a bad id: " + p2p::PublicKey::parse("zz").error()},
        {"neither paired nor listed", unknown.host_id, std::monostate {}},
        {"this computer", "local", std::monostate {}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const reach = book().reach(row.host_id);
        // The answer has two levels: the outer one tells an error from an answer, the inner one a
        // machine from none. Both must be checked before the Reach is read.
        if (auto const* error = std::get_if<std::string>(&row.outcome)) {
            ASSERT_FALSE(reach);
            EXPECT_EQ(reach.error(), *error);
        } else if (std::holds_alternative<std::monostate>(row.outcome)) {
            ASSERT_TRUE(reach) << reach.error();
            EXPECT_FALSE(*reach);
        } else {
            auto const& wanted = std::get<Wanted>(row.outcome);
            ASSERT_TRUE(reach) << reach.error();
            ASSERT_TRUE(*reach);
            EXPECT_EQ((*reach)->id, wanted.id);
            std::vector<std::string> relays;
            for (auto const& relay : (*reach)->relays)
                relays.push_back(relay.text());
            EXPECT_EQ(relays, wanted.relays);
            EXPECT_EQ((*reach)->token, wanted.token);
        }
    }

    // With no usable configured relay either, the machine's label says who gave none.
    configured = {"not a url"};
    // Neither the machine nor the configuration gives a usable relay now, so the fallback ends in
    // an error.
    auto const reach = book().reach(no_relays.host_id);
    ASSERT_FALSE(reach);
    EXPECT_EQ(reach.error(), "Attic has reported no relay to reach it by");
}

TEST_F(MachineBookTest, TheCacheCountsOnlyForTheSiteInForce)
{
    auto const paired = TestMachine::make();
    auto const listed_only = TestMachine::make();
    pair(paired, "t");
    cache_machines({listed(listed_only, {"https://account.example.net"})}, "https://other.example");

    auto const reach = book().reach(listed_only.host_id);
    ASSERT_TRUE(reach) << reach.error();
    EXPECT_FALSE(*reach);
    EXPECT_EQ(book().host_ids(), std::vector {paired.host_id});
    // The trailing slash is the only difference from the cached origin, and it must not keep the
    // list from counting.
    EXPECT_EQ(book("https://other.example/").host_ids(), (std::vector {paired.host_id, listed_only.host_id}));
}

TEST_F(MachineBookTest, TheCacheCountsOnlyForTheUserItWasFetchedFor)
{
    auto const paired = TestMachine::make();
    auto const listed_only = TestMachine::make();
    pair(paired, "t");
    cache_machines({listed(listed_only, {"https://account.example.net"})});
    struct Row {
        char const* name;
        std::optional<std::string> user;
        bool reached;
    };
    Row const rows[] = {
        {"the user it was fetched for", "u1", true},
        {"another user", "u2", false},
        {"a user id that differs in case only", "U1", false},
        {"nobody signed in", std::nullopt, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const reach = book(SITE, row.user).reach(listed_only.host_id);
        ASSERT_TRUE(reach) << reach.error();
        EXPECT_EQ(reach->has_value(), row.reached);
        // Pairings stay listed whoever is signed in, so a user mismatch removes only the cached
        // machine.
        auto const expected = row.reached ? std::vector {paired.host_id, listed_only.host_id} : std::vector {paired.host_id};
        EXPECT_EQ(book(SITE, row.user).host_ids(), expected);
        EXPECT_EQ(book(SITE, row.user).pairing(listed_only.host_id).has_value(), row.reached);
        // A pairing is the user's own on this computer, whoever is signed in.
        EXPECT_EQ(book(SITE, row.user).pairing(paired.host_id), pairings::PairingStore(pairings).get(paired.host_id));
    }
}

TEST_F(MachineBookTest, HostIdsListPairingsInOrderThenNewCachedMachines)
{
    std::vector<TestMachine> m;
    for (int i = 0; i < 3; ++i)
        m.push_back(TestMachine::make());
    // Sorting gives a < b < c by host id. Saving b before a below then shows that the answer is
    // sorted and does not follow the order of saving.
    std::ranges::sort(m, {}, &TestMachine::host_id);
    auto const& [a, b, c] = std::tie(m[0], m[1], m[2]);
    pair(b, "t");
    pair(a, "t");
    // C and A cached, A in another form of its id, C twice.
    cache_machines({listed(c, {}), {a.hex, a.upper_host_id(), "A", {}, true, {}}, listed(c, {})});
    // The upper-case form of a is recognised as the paired machine and the second c as a repeat,
    // so four distinct spellings or entries still give three ids.
    EXPECT_EQ(book().host_ids(), (std::vector {a.host_id, b.host_id, c.host_id}));
}

TEST_F(MachineBookTest, PairingGivesTheStoredStringOrAnAccountMachinesOwn)
{
    auto const paired = TestMachine::make();
    auto const listed_only = TestMachine::make();
    auto const bad = TestMachine::make();
    pair(paired, "t");
    // The second machine has no relays and `configured` is empty, so it is listed but can't be
    // dialled.
    cache_machines({listed(listed_only, {"https://account.example.net"}), listed(bad, {})});

    EXPECT_EQ(book().pairing(paired.host_id), paired.pairing("t", PAIRED_RELAY));

    auto const made = book().pairing(listed_only.host_id);
    ASSERT_TRUE(made);
    auto const parsed = pairings::parse_pairing(*made);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->id, listed_only.id);
    EXPECT_EQ(parsed->relays.at(0).text(), "https://account.example.net/");
    EXPECT_FALSE(parsed->token);

    EXPECT_EQ(book().pairing(TestMachine::make().host_id), std::nullopt);

    // Capturing starts just before the call under test, so the count of one covers that call
    // alone.
    LogCapture log("machines");
    EXPECT_EQ(book().pairing(bad.host_id), std::nullopt);
    auto const warnings = log.matching("account machine can't be dialled");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("message=Box has reported no relay to reach it by"), std::string::npos) << warnings[0];
}

TEST(DescribeHostTest, ShortensHostIdsForMessages)
{
    struct Row {
        std::string host_id;
        std::string text;
    };
    // In the row with \xc3\xa9, seven ASCII bytes precede a two-byte character, so a cut at 8
    // would fall between its bytes and the id stays whole. "Local" shows that the match with
    // "local" is case-sensitive.
    Row const rows[] = {
        {"local", "This machine"},
        {"p2p:0123456789abcdef", "01234567"},
        {"p2p:abc", "abc"},
        {"p2p:", ""},
        {"p2p:p2p:0123456789", "01234567"},
        {"p2p:0123456\xc3\xa9xyz", "0123456\xc3\xa9xyz"},
        {"Local", "Local"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.host_id);
        EXPECT_EQ(machines::describe_host(row.host_id), row.text);
    }
}

}
