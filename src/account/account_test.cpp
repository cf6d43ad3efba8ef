/*
 * Checks the account's text and JSON helpers as plain functions, then drives AccountManager
 * through a fixture with a temporary directory and a recording emit hook. The manager reads
 * account.json while it is created, so a test that needs a session writes the file before calling
 * make(). The site settings and relay::SIGNED_IN belong to the whole process and outlive a test:
 * SetUp puts the settings back, and the manager tests end with the flag cleared.
 */
#include "account/account.hpp"

#include "backend/backend.hpp"
#include "hosts/testing/files.hpp"
#include "relay/relay.hpp"

#include <gtest/gtest.h>

namespace {

using hosts::testing::file_mode;
using hosts::testing::LogCapture;
using hosts::testing::read_file;
using hosts::testing::TempDir;
using hosts::testing::write_file;

constexpr char const SITE[] = "https://site.example";

// Replaces the process-wide settings at once, also for managers that already exist; the relay
// stays the same whatever the origin.
void use_site(std::string const& origin)
{
    backend::BackendConfig config;
    config.site_origin = {origin, backend::BackendSource::saved, backend::default_site_origin()};
    config.relay_url = {"https://relay.site.example", backend::BackendSource::saved, backend::default_relay_url()};
    backend::replace_current(config);
}

// The stored form, hence "email_verified" and not the site's "emailVerified". "image" is left out,
// which the reader accepts and the status shows as null.
std::string user_json() { return R"({"id": "u1", "name": "Ann", "email": "ann@example.com", "email_verified": true})"; }

TEST(AccountDisplayCode, KeepsLettersAndDigitsUpperCase)
{
    struct Row {
        char const* code;
        char const* shown;
    };
    // Only exactly eight kept characters get the hyphen: "ABC-123" keeps six and "abcdefghi" nine,
    // so both come out unbroken. The two bytes of the accented letter are dropped, leaving seven.
    // That literal is split in two because the hex escape would otherwise swallow the "bcd" after
    // it.
    Row const rows[] = {
        {"abcd-efgh", "ABCD-EFGH"},
        {"ab cd ef gh", "ABCD-EFGH"},
        {"ABCDEFGH", "ABCD-EFGH"},
        {"ABC-123", "ABC123"},
        {"abcdefghi", "ABCDEFGHI"},
        {"\xC3\xA9" "bcd-efgh", "BCDEFGH"},
        {"", ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(account::display_code(row.code), row.shown);
    }
}

TEST(AccountStatusLine, NamesTheReasonOrSaysItIsUnknown)
{
    EXPECT_EQ(account::status_line(503), "503 Service Unavailable");
    EXPECT_EQ(account::status_line(401), "401 Unauthorized");
    // 599 has no registered reason phrase, so the fallback text shows.
    EXPECT_EQ(account::status_line(599), "599 <unknown status code>");
}

TEST(AccountCannotReach, WordsTimeoutsAndConnectFailures)
{
    // The scheme is dropped but an explicit port stays. For a timeout or a failed connect a fixed
    // phrase replaces the error's own detail; the TLS case below passes its detail through.
    EXPECT_EQ(account::cannot_reach("https://site.example:8443", {http::ErrorKind::timeout, "Operation timed out"}),
        "Couldn't reach site.example:8443: timed out");
    EXPECT_EQ(account::cannot_reach("https://site.example", {http::ErrorKind::connect, "refused"}),
        "Couldn't reach site.example: connection failed");
    EXPECT_EQ(account::cannot_reach("https://site.example", {http::ErrorKind::tls, "bad certificate"}),
        "Couldn't reach site.example: bad certificate");
}

TEST(AccountFile, WritesKeysInOrderAndReadsItBack)
{
    account::AccountFile file {"tok", {"u1", "Ann", "ann@example.com", false, std::nullopt}, 42, std::string(SITE)};
    auto const text = account::account_file_text(file);
    // Comparing the whole text pins the key order, the indent and the lack of a final newline. An
    // absent image is written as null, not left out.
    EXPECT_EQ(text, "{\n  \"token\": \"tok\",\n  \"user\": {\n    \"id\": \"u1\",\n    \"name\": \"Ann\",\n    \"email\": "
                    "\"ann@example.com\",\n    \"email_verified\": false,\n    \"image\": null\n  },\n  \"checked_at_ms\": 42,\n"
                    "  \"site_origin\": \"https://site.example\"\n}");
    EXPECT_EQ(account::parse_account_file(text), file);

    struct Row {
        char const* name;
        std::string text;
        std::string error;
    };
    // The first missing key is the one reported: "{}" lacks both token and user, and the error
    // names token.
    Row const bad[] = {
        {"empty object", "{}", "missing field `token`"},
        {"no user", R"({"token": "t"})", "missing field `user`"},
        {"user without email_verified", R"({"token": "t", "user": {"id": "u", "name": "n", "email": "e"}})",
            "missing field `email_verified`"},
        {"checked_at_ms a string", R"({"token": "t", "user": )" + user_json() + R"(, "checked_at_ms": "1"})",
            "`checked_at_ms` must be a 64-bit integer or null"},
    };
    for (auto const& row : bad) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(account::parse_account_file(row.text), std::unexpected(row.error));
    }
}

TEST(AccountWireUser, FillsWhatTheSiteLeavesOut)
{
    // A null name becomes an empty string, and a missing "emailVerified" reads as false.
    auto user = account::read_wire_user(nlohmann::json::parse(R"({"id": "u", "email": "e", "name": null})"));
    ASSERT_TRUE(user);
    EXPECT_EQ(*user, (account::AccountUser {"u", "", "e", false, std::nullopt}));
    // Missing is accepted but an explicit null is not: id and email are present here, so the null
    // alone causes the refusal.
    EXPECT_FALSE(account::read_wire_user(nlohmann::json::parse(R"({"id": "u", "email": "e", "emailVerified": null})")));
    EXPECT_FALSE(account::read_wire_user(nlohmann::json::parse(R"({"id": "u"})")));
}

// The callbacks made here capture the fixture and append to its members without a lock, so they
// must run on the test's thread and a manager must not outlive its test.
class AccountManagerTest : public ::testing::Test {
protected:
    // Runs before every test because one of them switches the site to another origin.
    void SetUp() override { use_site(SITE); }

    std::shared_ptr<account::AccountManager> make()
    {
        account::AccountManager::Options options;
        options.data_dir = dir.path();
        // Setting this also keeps the default, machines::forget_cache, from running in tests.
        options.signed_out = [this] { ++signed_out_calls; };
        account::Hooks hooks;
        hooks.emit = [this](std::string_view event, nlohmann::json const& payload) -> std::expected<void, std::string> {
            events.emplace_back(std::string(event), payload);
            return {};
        };
        return account::AccountManager::create(std::move(options), std::move(hooks));
    }

    TempDir dir;
    int signed_out_calls = 0;
    std::vector<std::pair<std::string, nlohmann::json>> events;
};

TEST_F(AccountManagerTest, StartsFromTheAccountFile)
{
    struct Row {
        char const* name;
        std::optional<std::string> file;
        std::string state;
        char const* log;
    };
    // `extra` is pasted right after the user object, so it must be empty or begin with a comma.
    auto const stored = [](std::string extra) {
        return R"({"token": "t", "user": )" + user_json() + extra + "}";
    };
    // Origins are compared as text, so a trailing slash alone makes the file another site's. A
    // file without an origin is accepted and takes the site in force. A null log means that
    // nothing at all may be logged.
    Row const rows[] = {
        {"no file", std::nullopt, "signed_out", nullptr},
        {"corrupt", "{}", "signed_out", "account.json failed to parse (corrupt, or from an incompatible version)"},
        {"other site by a slash", stored(R"(, "site_origin": "https://site.example/")"), "signed_out",
            "account.json belongs to another site than the configured one; signed out"},
        {"no site origin", stored(""), "signed_in", "account: signed in from account.json"},
        {"this site, extra keys", stored(R"(, "site_origin": "https://site.example", "x": 1)"), "signed_in",
            "account: signed in from account.json"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one directory, so the file of the row before has to go first; remove()
        // does not fail when there is none.
        std::filesystem::remove(dir.path() / "account.json");
        if (row.file)
            write_file(dir.path() / "account.json", *row.file);
        // Must exist before make(), since the lines it looks for are logged during construction.
        LogCapture log("account");
        auto manager = make();
        auto status = manager->status();
        EXPECT_EQ(status["state"], row.state);
        EXPECT_EQ(relay::SIGNED_IN.load(), row.state == "signed_in");
        if (row.state == "signed_out")
            EXPECT_TRUE(status["reason"].is_null());
        else
            EXPECT_EQ(status.dump(), R"({"state":"signed_in","user":{"id":"u1","name":"Ann","email":"ann@example.com",)"
                                     R"("email_verified":true,"image":null},"site_origin":"https://site.example",)"
                                     R"("checked_at_ms":null,"last_error":null})");
        if (row.log)
            EXPECT_EQ(log.matching(row.log).size(), 1u);
        else
            EXPECT_TRUE(log.lines().empty());
        // The file stays on disk whatever it held.
        EXPECT_EQ(std::filesystem::exists(dir.path() / "account.json"), row.file.has_value());
        EXPECT_TRUE(events.empty()) << "construction announces nothing";
    }
    // The last row leaves the flag set, and it would leak into later tests.
    relay::SIGNED_IN.store(false);
}

TEST_F(AccountManagerTest, ReplaceEmptiesTheRecordAndCallsTheSignedOutCallbackEveryTime)
{
    write_file(dir.path() / "account.json", R"({"token": "t", "user": )" + user_json() + "}");
    auto manager = make();
    std::vector<account::RelayEndpoint> endpoints {{std::string(64, 'a'), "gateway", std::nullopt}};
    auto ticket = manager->ticket(endpoints);
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->token, "t");
    EXPECT_EQ(ticket->site_origin, SITE);

    manager->replace(account::SignedOut {});
    EXPECT_FALSE(manager->ticket(endpoints)) << "nothing is registered while signed out";
    manager->replace(account::SignedOut {});
    // Exactly two: starting from a stored session made no call, and going from signed out to
    // signed out still counts.
    EXPECT_EQ(signed_out_calls, 2);

    manager->replace(account::SignedIn {"t2", SITE, {"u1", "Ann", "a", true, std::nullopt}, std::nullopt, std::nullopt});
    auto fresh = manager->ticket(endpoints);
    ASSERT_TRUE(fresh);
    // A grown generation tells a ticket of the earlier session from a current one, even for the
    // same user.
    EXPECT_GT(fresh->generation, ticket->generation);
    EXPECT_TRUE(relay::SIGNED_IN.load());
    manager->replace(account::SignedOut {});
    EXPECT_FALSE(relay::SIGNED_IN.load());
}

TEST_F(AccountManagerTest, TicketDropsRepeats)
{
    write_file(dir.path() / "account.json", R"({"token": "t", "user": )" + user_json() + "}");
    auto manager = make();
    account::RelayEndpoint a {std::string(64, 'a'), "gateway", std::nullopt};
    account::RelayEndpoint b {std::string(64, 'b'), "app", "Kestrane app (linux)"};
    auto ticket = manager->ticket({a, b, a});
    ASSERT_TRUE(ticket);
    // The second `a` is dropped and the first keeps its place.
    EXPECT_EQ(ticket->endpoints, (std::vector<account::RelayEndpoint> {a, b}));
    // The raw string needs the delimiter j because the label ends in a parenthesis followed by a
    // quote, which would close a plain one.
    EXPECT_EQ(nlohmann::json(b).dump(), R"({"id":")" + b.id + R"j(","kind":"app","label":"Kestrane app (linux)"})j");
    EXPECT_EQ(nlohmann::json(a).dump(), R"({"id":")" + a.id + R"(","kind":"gateway"})");
    manager->replace(account::SignedOut {});
}

TEST_F(AccountManagerTest, AnnounceAddsTheEmptyMachineListOnlyWhenSignedOut)
{
    auto manager = make();
    manager->announce(manager->status(), "signed out");
    // Exactly two events, in this order; creating the manager added none.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "account-changed");
    EXPECT_EQ(events[1].first, "account-machines-changed");
    EXPECT_EQ(events[1].second["machines"], nlohmann::json::array());

    events.clear();
    // replace() itself emits nothing: the single event counted below comes from announce().
    auto status = manager->replace(account::SignedIn {"t", SITE, {"u1", "Ann", "a", true, std::nullopt}, 1, std::nullopt});
    manager->announce(status, "signed in");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "account-changed");
    EXPECT_EQ(events[0].second["state"], "signed_in");
    manager->replace(account::SignedOut {});
}

TEST_F(AccountManagerTest, UrlAndStatusFollowTheSettingWhileTheBearerKeepsItsSite)
{
    write_file(dir.path() / "account.json", R"({"token": "t", "user": )" + user_json() + "}");
    auto manager = make();
    // The file names no origin, so the session took the site in force at loading. Changing the
    // setting afterwards moves the URL and the status, while the token stays paired with its first
    // site.
    use_site("https://other.example");
    EXPECT_EQ(manager->url("get-session"), "https://other.example/api/auth/get-session");
    EXPECT_EQ(manager->status()["site_origin"], "https://other.example");
    EXPECT_EQ(manager->bearer()->site_origin, SITE);
    EXPECT_EQ(manager->snapshot().site_origin, SITE);
    manager->replace(account::SignedOut {});
}

}
