// The account's machines against the stand-in site and stand-in daemons over real sockets: the
// list with its fallback to the cache, approving and removing, linking a gateway (polling, the
// time limit, the automatic back-off), a collaboration link between two daemons, and the connect
// command refreshing the list once for a machine it does not know yet.
#include "account/account.hpp"
#include "backend/backend.hpp"
#include "collab_link/collab_link.hpp"
#include "gateway/manager.hpp"
#include "gateway/testing/fake_gateway.hpp"
#include "hosts/testing/files.hpp"
#include "machines/account_machines.hpp"
#include "machines/connect.hpp"
#include "machines/book.hpp"
#include "machines/link.hpp"
#include "p2p/keys.hpp"
#include "pairings/pairing_string.hpp"
#include "pairings/store.hpp"
#include "platform/unix/testing/scoped_env.hpp"
#include "rt/runtime.hpp"
#include "site.hpp"
#include "support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

namespace {

using namespace std::chrono_literals;
using gateway::testing::RecordingSink;
using hosts::testing::read_file;
using hosts::testing::TempDir;
using hosts::testing::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

// Spawns the coroutine on a new strand of the runtime's executor and blocks the calling thread on
// the future. The runtime's own threads must therefore drive the work, and calling this from one
// of them would tie that thread up. An exception thrown inside the coroutine is rethrown here by
// get().
template <class T>
T await(asio::awaitable<T> task)
{
    return asio::co_spawn(asio::make_strand(rt::executor()), std::move(task), asio::use_future).get();
}

// Waits for `condition` with a generous limit.
bool wait_until(std::function<bool()> const& condition, std::chrono::milliseconds limit = 30s)
{
    // With no limit given the wait lasts up to 30 s. Callers assert on the result, so a condition
    // that never holds ends as a test failure and not as a hang.
    return test_support::eventually(condition, limit);
}

using test_support::GwDaemon;

// `gw serve` on its own data directory, which its account and collaboration files live in.
std::unique_ptr<GwDaemon> started_daemon(fs::path const& data_dir)
{
    auto daemon = std::make_unique<GwDaemon>(data_dir, std::vector<std::string> {},
        std::map<std::string, std::string> {{"GW_DATA_DIR", data_dir.string()}});
    // Null stands for a daemon that did not start, so callers assert on the pointer before they
    // dereference it. The move is spelled out because the operand of a conditional expression is
    // not moved from implicitly.
    return daemon->start() ? std::move(daemon) : nullptr;
}

void script_account(GwDaemon const& daemon, json const& state)
{
    write_file(daemon.data_dir() / "standin_account.json", state.dump());
}

json account_state(GwDaemon const& daemon)
{
    // A file that does not exist yet reads as an empty object, so a look-up such as ["labels"]
    // gives null, whose size is 0, and does not fail the parse.
    return json::parse(read_file(daemon.data_dir() / "standin_account.json").value_or("{}"));
}

json collab_state(GwDaemon const& daemon)
{
    return json::parse(read_file(daemon.data_dir() / "standin_collab.json").value_or("{}"));
}

// Each call makes a new key pair and keeps only the public half. Ids from two calls differ, and
// nothing in a test can answer as the machine such an id names.
std::string key_text() { return p2p::SecretKey::generate().public_key().to_string(); }

// The id `user-1` is what the cache rows, the `users` lists of the scripted gateways and the
// AttemptKey checks are compared with, so changing it means changing those literals too.
account::AccountUser const USER {"user-1", "Test User", "test@example.com", true, std::nullopt};

class AccountMachines : public ::testing::Test {
protected:
    void SetUp() override
    {
        backend::BackendConfig config;
        config.site_origin = {site.origin(), backend::BackendSource::saved, backend::default_site_origin()};
        config.relay_url = {"https://relay.site.example", backend::BackendSource::saved, backend::default_relay_url()};
        backend::replace_current(config);
        // Error texts name the site by its host alone, without the scheme, so the expected
        // sentences are built from this value.
        host = backend::host_of(site.origin());
        *machines::session() = machines::Session {};
    }
    void TearDown() override
    {
        // A test that never signs in leaves this null. Signing out comes while the fixture is
        // still whole, because the signed-out callback captures `this` and uses the directory.
        if (account)
            account->replace(account::SignedOut {});
        *machines::session() = machines::Session {};
    }

    // An account signed in with a session the site knows; its signed-out callback removes the
    // cache as the application's does.
    void sign_in()
    {
        token = site.issue_token();
        // The session file has to exist before the manager is created, since that file is how it
        // comes up signed in. The token is issued by the site first, so requests that carry it are
        // recognised.
        write_file(dir.path() / "account.json", account::account_file_text({token, USER, 1, site.origin()}));
        account::AccountManager::Options options;
        options.data_dir = dir.path();
        options.request_limit = 5s;
        options.short_limit = 1s;
        options.signed_out = [this] { machines::MachineCache(cache_path()).remove(); };
        account::Hooks hooks;
        // Accepts every account event and reports success; the events these tests check come
        // through services() instead.
        hooks.emit = [](std::string_view, json const&) -> std::expected<void, std::string> { return {}; };
        account = account::AccountManager::create(std::move(options), std::move(hooks));
    }

    fs::path cache_path() const { return dir.path() / "account_machines.json"; }

    machines::Services services()
    {
        // Copies the account and gateway pointers as they are at this moment, so call it after
        // sign_in() and after the gateway manager exists. A Services value made earlier would keep
        // the old pointers.
        machines::Services s;
        s.account = account;
        s.gateways = gateways;
        s.cache_path = cache_path();
        s.pairings_path = dir.path() / "pairings.json";
        s.ssh_hosts_path = dir.path() / "ssh_hosts.json";
        // A fixed clock makes the origin of a list visible: 777 means it was fetched just now,
        // while the caches written by these tests carry 5.
        s.wall_ms = [] { return 777; };
        s.endpoint_limit = 3s;
        // Runs on whichever thread publishes the view, while the test thread reads `emitted`, so
        // both sides take the mutex. The view is stored as JSON so that tests check the form in
        // which it is published.
        s.emit = [this](machines::AccountMachines const& view) {
            std::scoped_lock lock(mutex);
            emitted.push_back(json(view));
        };
        return s;
    }

    std::size_t emitted_count()
    {
        std::scoped_lock lock(mutex);
        return emitted.size();
    }

    void connect_local(GwDaemon const& daemon)
    {
        gateways = std::make_shared<gateway::GatewayManager>(rt::executor());
        auto target = gateway::ConnectTarget(gateway::SocketTarget {daemon.socket()});
        await(gateways->connect("local", std::move(target), sink));
        // Waits for the connected event as well as for connect() to return. The sink's count only
        // grows, so `> 0` proves a connection only for the first one; later connections in the
        // same test have to wait for a higher count.
        ASSERT_TRUE(wait_until([&] { return sink->count("gateway.connected") > 0; }));
    }

    // The site and the directory are declared before the account and the gateways. Members are
    // destroyed in reverse order, so the fixture lets go of those two first.
    site::Site site;
    std::string host;
    TempDir dir;
    std::string token;
    std::shared_ptr<account::AccountManager> account;
    std::shared_ptr<gateway::GatewayManager> gateways;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::mutex mutex;
    std::vector<json> emitted;
};

TEST(NormalizeCode, KeepsLettersAndDigitsInGroupsOfFour)
{
    struct Row {
        char const* typed;
        char const* sent;
    };
    // Only a code with exactly eight letters and digits left gets the hyphen: `ab-cd-12-34`
    // becomes ABCD-1234, while three, seven or nine characters are sent without one. The non-ASCII
    // literal is split in two because `\xa9` would otherwise take the following `ef` as more hex
    // digits.
    Row const rows[] = {
        {"abcd efgh", "ABCD-EFGH"},
        {"ab-cd-12-34", "ABCD-1234"},
        {"abc", "ABC"},
        {"abcd\xc3\xa9" "efg", "ABCDEFG"}, // a non-ASCII letter is dropped
        {"--- !", ""},
        {"ABCD-EFGH-J", "ABCDEFGHJ"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(machines::normalize_code(row.typed), row.sent) << row.typed;
}

TEST(Refused, OneSentencePerReply)
{
    struct Row {
        char const* name;
        long status;
        std::string body;
        std::string expected;
    };
    // The order of choice is: 401 has a fixed sentence, then a string `error`, then `message`,
    // then the status line. Only a missing or null `error` lets `message` through; a blank one or
    // one of another type leads straight to the status line.
    Row const rows[] = {
        {"401 says sign in again whatever the body", 401, R"({"error": "nope"})",
            "site.example did not accept this device's session; sign in again"},
        {"a blank error hides the message", 403, R"({"error": "  ", "message": "m"})", "site.example answered 403 Forbidden"},
        {"the message exactly as sent", 500, R"({"message": "  down for a bit "})", "  down for a bit "},
        {"an HTML page", 502, "<html>bad</html>", "site.example answered 502 Bad Gateway"},
        {"an error of another type", 400, R"({"error": 3, "message": "m"})", "site.example answered 400 Bad Request"},
        {"null error falls back to the message", 409, R"({"error": null, "message": "taken"})", "taken"},
    };
    for (auto const& row : rows) {
        http::Response response;
        response.status = row.status;
        response.body = row.body;
        // The origin is passed with its scheme and a trailing slash, and the sentences must still
        // show the bare host.
        EXPECT_EQ(machines::refused(response, "https://site.example/"), row.expected) << row.name;
    }
}

TEST(SiteControl, ScriptsTheMachineEndpointsFromOutside)
{
    site::Script script;
    json const control = json::parse(R"({"machines": {"machines": []}, "approve_status": 404})");
    // No value means the control was applied; otherwise the optional holds a complaint, as for the
    // two statuses below, one of the wrong type and one out of range.
    EXPECT_EQ(site::apply_control(script, control), std::nullopt);
    EXPECT_EQ(script.approve_status, 404);
    // The script keeps the reply body as text, so it is parsed before comparing and does not
    // depend on spacing.
    EXPECT_EQ(json::parse(script.machines_body), (json {{"machines", json::array()}}));
    EXPECT_TRUE(site::apply_control(script, {{"remove_status", "gone"}}));
    EXPECT_TRUE(site::apply_control(script, {{"machines_status", 42}}));
}

TEST_F(AccountMachines, RefreshAnswersEachKindOfSiteReplyAndFallsBackToTheCache)
{
    auto const good = key_text();
    auto const cached_id = key_text();
    struct Row {
        char const* name;
        int status;
        std::string body;
        std::string cached_user; // the user the cache was written for; empty: no cache
        std::size_t machines;
        // 777 for a list fetched now, 5 for one taken from the cache, and null when there was
        // neither.
        json fetched_at_ms;
        std::string error_starts;
    };
    // The first entry has blanks around its id and label, which must be trimmed. The second id
    // lacks its first character and so is no valid key; it is dropped without spoiling the rest,
    // which leaves one machine.
    auto const list = json {{"machines", {{{"id", "  " + good + " "}, {"label", "  Box  "}}, {{"id", good.substr(1)}}}}}.dump();
    std::vector<Row> const rows = {
        {"a good list drops the bad entry", 200, list, "", 1, 777, ""},
        {"a reply without machines is an unreachable site", 200, R"({"items": []})", "user-1", 1, 5,
            "Couldn't reach " + host + ": "},
        {"a refusal falls back to the cache of this user", 500, R"({"error": "down"})", "user-1", 1, 5, "down"},
        {"the cache of another user is not used", 500, R"({"error": "down"})", "user-2", 0, nullptr, "down"},
        {"a field given twice in an entry is refused", 200,
            R"({"machines": [{"id": ")" + good + R"(", "id": ")" + cached_id + R"("}]})", "user-1", 1, 5,
            "Couldn't reach " + host + ": "},
        {"the list given twice is refused", 200, R"({"machines": [], "machines": [{"id": ")" + good + R"("}]})", "user-1",
            1, 5, "Couldn't reach " + host + ": "},
        {"entries as arrays of their values", 200,
            json {{"machines", {json::array({good, "Box", {"https://relay.site.example"}, true, nullptr})}}}.dump(), "", 1,
            777, ""},
        {"an HTML 503", 503, "<html></html>", "", 0, nullptr, host + " answered 503 Service Unavailable"},
    };
    sign_in();
    for (auto const& row : rows) {
        // An earlier row with a good reply saved its list, and that would otherwise serve as the
        // fallback of a row that expects none.
        fs::remove(cache_path());
        if (!row.cached_user.empty()) {
            // The origin is saved with a slash added at the end, and the user-1 rows still expect
            // the cache to be used, so the comparison of origins must not depend on that slash.
            machines::CacheFile const record {site.origin() + "/", row.cached_user, 5,
                {{cached_id, "p2p:" + cached_id, "Old", {}, false, std::nullopt}}};
            ASSERT_TRUE(machines::MachineCache(cache_path()).save(record));
        }
        site.script([&](site::Script& s) {
            s.machines_status = row.status;
            s.machines_body = row.body;
        });
        auto const view = json(await(machines::refresh(services())));
        EXPECT_EQ(view["machines"].size(), row.machines) << row.name;
        EXPECT_EQ(view["fetched_at_ms"], row.fetched_at_ms) << row.name;
        if (row.error_starts.empty())
            EXPECT_TRUE(view["error"].is_null()) << row.name << view.dump();
        else
            EXPECT_TRUE(view["error"].is_string() && view["error"].get<std::string>().starts_with(row.error_starts))
                << row.name << view.dump();
    }
    // The good list was cached for this session's site and user, id and label cleaned up.
    site.script([&](site::Script& s) {
        s.machines_status = 200;
        s.machines_body = list;
    });
    // The last row was a 503, so the good list is fetched once more before the cache file is
    // inspected.
    await(machines::refresh(services()));
    auto record = machines::MachineCache(cache_path()).load();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->user_id, "user-1");
    EXPECT_EQ(record->fetched_at_ms, 777);
    ASSERT_EQ(record->machines.size(), 1u);
    EXPECT_EQ(record->machines[0].host_id, "p2p:" + good);
    EXPECT_EQ(record->machines[0].label, "Box");
    // Every refresh publishes exactly one view, whether it succeeded, fell back or found nothing:
    // eight rows and the extra refresh make nine.
    EXPECT_EQ(emitted_count(), rows.size() + 1);
}

TEST_F(AccountMachines, SignedOutRefreshAsksNothingAndA401RechecksTheSession)
{
    sign_in();
    account->replace(account::SignedOut {});
    auto const out = json(await(machines::refresh(services())));
    EXPECT_EQ(out["machines"], json::array());
    EXPECT_TRUE(out["error"].is_null());
    // Checked before the second sign-in because the site's request log covers the whole test and
    // the next refresh adds to it.
    EXPECT_TRUE(site.requests_to("/api/machines").empty());

    sign_in();
    site.script([](site::Script& s) { s.machines_status = 401; });
    auto const refused = json(await(machines::refresh(services())));
    EXPECT_EQ(refused["error"], host + " did not accept this device's session; sign in again");
    // The session check is not part of what refresh() waits for, so its request may reach the site
    // after the view has been returned.
    EXPECT_TRUE(wait_until([&] { return !site.requests_to("/api/auth/get-session").empty(); }));
}

TEST_F(AccountMachines, ASessionThatEndsDuringTheFetchLeavesNoCache)
{
    sign_in();
    site.script([&](site::Script& s) {
        s.machines_body = json {{"machines", {{{"id", key_text()}}}}}.dump();
        // Holds the reply back long enough for the sign-out below to happen while the fetch is
        // still waiting.
        s.delay = 500ms;
    });
    auto s = services();
    // Started without blocking, unlike await(), because the test has to act in the middle of the
    // fetch. `s` is a named local so that it outlives the coroutine.
    auto refreshed = asio::co_spawn(asio::make_strand(rt::executor()), machines::refresh(s), asio::use_future);
    // Seeing the request at the site proves the fetch began with the session; signing out any
    // earlier would test the signed-out path instead.
    ASSERT_TRUE(wait_until([&] { return !site.requests_to("/api/machines").empty(); }));
    account->replace(account::SignedOut {});
    auto const view = json(refreshed.get());
    // The caller still gets the list that arrived, but it must not be written, or the sign-out's
    // removal of the cache would be undone by the late reply.
    EXPECT_EQ(view["machines"].size(), 1u);
    EXPECT_FALSE(fs::exists(cache_path()));
}

TEST_F(AccountMachines, TheListCachedForOneUserIsNeitherReachedNorKeptForAnother)
{
    platform::unix::testing::ScopedEnv env;
    // A MachineBook built without arguments finds its files through this variable, so it reads the
    // cache this test writes. The variable is set back when `env` goes out of scope.
    env.set("GW_CLIENT_DATA_DIR", dir.path().string());
    auto const theirs = key_text();
    auto const host_id = "p2p:" + theirs;
    auto const cache_for = [&](std::string user) {
        machines::CacheFile const record {site.origin(), std::move(user), 5,
            {{theirs, host_id, "Theirs", {"https://relay.site.example"}, true, std::nullopt}}};
        ASSERT_TRUE(machines::MachineCache(cache_path()).save(record));
    };
    auto const reached = [&] {
        // An error means the look-up itself failed and fails the test; success with an empty
        // optional means that the machine is not known to this account.
        auto reach = machines::MachineBook().reach(host_id);
        EXPECT_TRUE(reach) << reach.error();
        return reach && reach->has_value();
    };

    // A start without a session drops the list an earlier run kept.
    cache_for("user-1");
    {
        account::AccountManager::Options options;
        options.data_dir = dir.path();
        // No signed_out callback is given here and the directory holds no session file, so the
        // removal checked below has to come from create() itself.
        auto const starting = account::AccountManager::create(std::move(options));
        EXPECT_EQ(starting->status()["state"], "signed_out");
    }
    EXPECT_FALSE(fs::exists(cache_path())) << "a start while signed out kept the previous list";

    // Signed in as user-1: user-2's list is none of this account's machines.
    sign_in();
    cache_for("user-2");
    EXPECT_FALSE(reached());
    EXPECT_EQ(machines::MachineBook().host_ids(), std::vector<std::string> {});
    cache_for("user-1");
    EXPECT_TRUE(reached());
    EXPECT_EQ(machines::MachineBook().host_ids(), std::vector<std::string> {host_id});

    // Another user's session replaces this one: the list goes with the user it was fetched for.
    account->replace(account::SignedIn {"other-token", site.origin(),
        {"user-2", "Other", "other@example.com", true, std::nullopt}, 1, std::nullopt});
    EXPECT_FALSE(fs::exists(cache_path()));
    EXPECT_FALSE(reached());

    // The same user again (a session check that confirms it) keeps the list.
    cache_for("user-2");
    // The token differs from the one before but the user and the site do not. The list must
    // therefore be tied to those and not to the token, or each renewed session would throw the
    // cache away.
    account->replace(account::SignedIn {"rotated-token", site.origin(),
        {"user-2", "Other", "other@example.com", true, std::nullopt}, 2, std::nullopt});
    EXPECT_TRUE(reached());
}

TEST_F(AccountMachines, ApproveSendsTheNormalisedCodeAndWordsEachRefusal)
{
    struct Row {
        char const* name;
        int status;
        std::string body;
        std::optional<std::string> error; // none: the refreshed view
    };
    // The body of the approved row is not JSON on purpose: a 200 alone counts as approval. The 404
    // and 401 rows carry an `error` text that must give way to the fixed sentences.
    std::vector<Row> const rows = {
        {"approved", 200, "not json", std::nullopt},
        {"404 has its own sentence", 404, R"({"error": "no such code"})", machines::UNKNOWN_CODE},
        {"401", 401, R"({"error": "x"})", host + " did not accept this device's session; sign in again"},
        {"the site's own text", 409, R"({"error": "already in another account"})", "already in another account"},
    };
    sign_in();
    for (auto const& row : rows) {
        site.script([&](site::Script& s) {
            s.approve_status = row.status;
            s.approve_body = row.body;
        });
        // The log is cumulative, so the refresh is found as a difference. The path has to match
        // exactly: approvals go to /api/machines/approve and are not counted here, which is why a
        // refused row can expect 0.
        auto const before = site.requests_to("/api/machines").size();
        auto reply = await(machines::approve_command(services(), " abcd efgh "));
        auto const refreshed = site.requests_to("/api/machines").size() - before;
        if (row.error) {
            ASSERT_FALSE(reply) << row.name;
            EXPECT_EQ(reply.error(), *row.error) << row.name;
            EXPECT_EQ(refreshed, 0u) << row.name;
        } else {
            ASSERT_TRUE(reply) << row.name << reply.error();
            EXPECT_TRUE(reply->contains("machines")) << row.name;
            EXPECT_EQ(refreshed, 1u) << row.name;
        }
        auto const seen = site.requests_to("/api/machines/approve").back();
        EXPECT_EQ(json::parse(seen.body), (json {{"user_code", "ABCD-EFGH"}})) << row.name;
        EXPECT_EQ(seen.authorization, "Bearer " + token) << row.name;
    }
}

TEST_F(AccountMachines, RemoveSendsTheBareIdAndSignedOutCommandsSendNothing)
{
    struct Row {
        char const* typed;
        char const* sent;
    };
    // Surrounding white space goes first and then a single `p2p:` prefix, so `p2p:p2p:abc` is sent
    // as `p2p:abc`. A blank input is still sent, as an empty id.
    Row const rows[] = {{"  p2p:abc \n", "abc"}, {"p2p:p2p:abc", "p2p:abc"}, {"abc", "abc"}, {"   ", ""}};
    sign_in();
    for (auto const& row : rows) {
        auto reply = await(machines::remove_command(services(), row.typed));
        EXPECT_TRUE(reply) << row.typed;
        auto const seen = site.requests_to("/api/machines");
        // Removals and list requests share one path, and a GET follows each successful DELETE, so
        // the search runs from the end to find this row's removal and not an earlier one.
        auto const removal = std::ranges::find_if(seen.rbegin(), seen.rend(), [](site::Seen const& r) { return r.method == "DELETE"; });
        ASSERT_NE(removal, seen.rend()) << row.typed;
        EXPECT_EQ(json::parse(removal->body), (json {{"id", row.sent}})) << row.typed;
        EXPECT_EQ(seen.back().method, "GET") << row.typed; // the refresh that followed
    }
    site.script([](site::Script& s) { s.remove_status = 404; });
    auto missing = await(machines::remove_command(services(), "abc"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), host + " answered 404 Not Found");

    account->replace(account::SignedOut {});
    // Both counts are taken after signing out, so they show that the two commands below neither
    // contact any endpoint of the site nor publish a view.
    auto const requests = site.requests().size();
    auto const events = emitted_count();
    auto approve = await(machines::approve_command(services(), "abcd-efgh"));
    auto remove = await(machines::remove_command(services(), "abc"));
    ASSERT_FALSE(approve);
    ASSERT_FALSE(remove);
    EXPECT_EQ(approve.error(), machines::SIGN_IN_FIRST);
    EXPECT_EQ(remove.error(), machines::SIGN_IN_FIRST);
    EXPECT_EQ(site.requests().size(), requests);
    EXPECT_EQ(emitted_count(), events);
}

TEST_F(AccountMachines, LinkingAGatewayEndsInEachWay)
{
    auto const started = started_daemon(dir.path() / "gw");
    ASSERT_TRUE(started);
    auto const& daemon = *started;
    sign_in();
    connect_local(daemon);
    // The three values are the pause between polls, the time limit and the back-off. With 20 ms
    // and 400 ms there is room for up to about twenty polls, enough for the row that confirms
    // after 3, while the row that never confirms ends quickly.
    machines::LinkTiming const fast {20ms, 400ms, 600s};
    struct Row {
        char const* name;
        json state;
        int approve_status;
        std::optional<std::string> error; // none: linked
        bool approved;                    // the site was asked to approve
    };
    // The first row names the signed-in user and so ends before a code is requested. In the second
    // the gateway is linked to someone else, which does not stop a link the user asked for. The
    // last row still counts as asked, since the refusal comes from the site.
    std::vector<Row> const rows = {
        {"already linked", {{"status", {{"linked", true}, {"users", {{{"id", "user-1"}}}}}}}, 200, std::nullopt, false},
        {"confirmed after polling", {{"status", {{"linked", true}, {"users", {{{"id", "other"}}}}}}, {"confirm_after", 3}},
            200, std::nullopt, true},
        {"an array answer", {{"link_start", "array"}, {"confirm_after", 0}}, 200, std::nullopt, true},
        {"never confirmed", json::object(), 200, machines::NOT_CONFIRMED, true},
        {"the gateway gave up", {{"end_with", "the site said no"}}, 200, "the site said no", true},
        {"another site", {{"status", {{"linked", false}, {"site_origin", "https://other.example/"}}}}, 200,
            "This machine's gateway uses other.example, and this app " + host + "; they can't link", false},
        {"a bad link_start answer", {{"link_start", "bad"}}, 200, "bad account.link_start answer: missing field `user_code`",
            false},
        {"the site refuses the code", json::object(), 404, machines::UNKNOWN_CODE, true},
    };
    for (auto const& row : rows) {
        script_account(daemon, row.state);
        site.script([&](site::Script& s) { s.approve_status = row.approve_status; });
        auto const approvals = site.requests_to("/api/machines/approve").size();
        auto reply = await(machines::link_command(services(), "local", fast));
        if (row.error) {
            ASSERT_FALSE(reply) << row.name;
            EXPECT_EQ(reply.error(), *row.error) << row.name;
            // The reply carries the bare reason, while the session's copy is prefixed with the
            // machine's description because it is shown apart from the command. The host id
            // `local` is described as `This machine`.
            EXPECT_EQ(machines::session()->link_error, "This machine: " + *row.error) << row.name;
            // The list the command published already carries the failure.
            std::scoped_lock lock(mutex);
            EXPECT_EQ(emitted.back()["link_error"], "This machine: " + *row.error) << row.name;
        } else {
            ASSERT_TRUE(reply) << row.name << reply.error();
            EXPECT_TRUE((*reply)["link_error"].is_null()) << row.name;
        }
        EXPECT_EQ(site.requests_to("/api/machines/approve").size() - approvals, row.approved ? 1u : 0u) << row.name;
        if (row.approved) {
            EXPECT_EQ(json::parse(site.requests_to("/api/machines/approve").back().body)["user_code"], "WXYZ-2345")
                << row.name;
        }
    }
}

TEST_F(AccountMachines, AnOutdatedGatewayIsSkippedForGoodAndAFailureBacksOff)
{
    auto const started = started_daemon(dir.path() / "gw");
    ASSERT_TRUE(started);
    auto const& daemon = *started;
    // The JSON-RPC code for an unknown method, given in answer to account.status, is what marks a
    // gateway as outdated. Other failures are not settled this way.
    write_file(daemon.data_dir() / "faults.json", R"({"errors": {"account.status": {"code": -32601, "message": "no"}}})");
    sign_in();
    connect_local(daemon);
    machines::LinkTiming const fast {20ms, 200ms, 600s};

    auto outdated = await(machines::link_command(services(), "local", fast));
    ASSERT_FALSE(outdated);
    EXPECT_EQ(outdated.error(), machines::OUTDATED_TEXT);
    EXPECT_EQ(machines::session()->link_error, std::string("This machine: ") + machines::OUTDATED_TEXT);

    // Automatic runs: an outdated gateway settles the key, so a second run asks nothing.
    machines::session()->link_error.reset();
    await(machines::auto_link(services(), "local", fast));
    EXPECT_TRUE(machines::session()->settled.contains(machines::AttemptKey {"user-1", "local"}));
    EXPECT_FALSE(machines::session()->link_error);

    // A gateway that never confirms fails once; the next automatic run within the back-off is
    // skipped, one after it runs again.
    fs::remove(daemon.data_dir() / "faults.json");
    // The pair of user-1 and `local` is settled by now and would be skipped, so the back-off needs
    // a gateway under another host id.
    auto const started_second = started_daemon(dir.path() / "gw2");
    ASSERT_TRUE(started_second);
    auto const& second = *started_second;
    auto target = gateway::ConnectTarget(gateway::SocketTarget {second.socket()});
    await(gateways->connect("second", std::move(target), sink));
    // The first gateway already accounts for one connected event, so only a count above 1 shows
    // the second.
    ASSERT_TRUE(wait_until([&] { return sink->count("gateway.connected") > 1; }));
    script_account(second, json::object());
    // Installed over SSH from here, so automatic linking may take it.
    write_file(dir.path() / "ssh_hosts.json", json {{"second", {{"alias", "box"}, {"data_dir", "/srv/gw"}}}}.dump());
    await(machines::auto_link(services(), "second", fast));
    EXPECT_EQ(account_state(second)["labels"].size(), 1u);
    EXPECT_EQ(machines::session()->link_error, std::string("second: ") + machines::NOT_CONFIRMED);
    await(machines::auto_link(services(), "second", fast));
    // Still 1: the attempt just before failed well within the 600 s back-off, so this run ended
    // before asking the gateway.
    EXPECT_EQ(account_state(second)["labels"].size(), 1u);
    // With a back-off of zero the failed attempt no longer holds the next one up, and the count
    // goes from 1 to 2 without the test having to wait.
    machines::LinkTiming const no_back_off {20ms, 200ms, 0ms};
    await(machines::auto_link(services(), "second", no_back_off));
    EXPECT_EQ(account_state(second)["labels"].size(), 2u);

    // Signed out: nothing runs.
    account->replace(account::SignedOut {});
    await(machines::auto_link(services(), "second", no_back_off));
    EXPECT_EQ(account_state(second)["labels"].size(), 2u);
}

TEST_F(AccountMachines, AutomaticLinkingTakesOnlyGatewaysAddedHereThatNoOtherAccountOwns)
{
    auto const started = started_daemon(dir.path() / "gw");
    ASSERT_TRUE(started);
    auto const& daemon = *started;
    sign_in();
    gateways = std::make_shared<gateway::GatewayManager>(rt::executor());
    machines::LinkTiming const fast {20ms, 2s, 600s};
    // All four states would confirm at once, so ownership alone decides the outcome. A gateway
    // counts as someone else's if it names another user, even with `linked` false, and also if it
    // is linked but names nobody.
    json const unowned = {{"confirm_after", 0}};
    json const owned = {{"status", {{"linked", true}, {"users", {{{"id", "someone-else"}}}}}}, {"confirm_after", 0}};
    json const stale = {{"status", {{"linked", false}, {"users", {{{"id", "someone-else"}}}}}}, {"confirm_after", 0}};
    json const nameless = {{"status", {{"linked", true}}}, {"confirm_after", 0}};
    enum class Added { no, local, paired, over_ssh };
    struct Row {
        char const* name;
        Added added;
        json state;
        bool linked;
    };
    std::vector<Row> const rows = {
        {"this computer's gateway", Added::local, unowned, true},
        {"a machine paired here", Added::paired, unowned, true},
        {"a machine installed over SSH from here", Added::over_ssh, unowned, true},
        {"a gateway that reached the app some other way", Added::no, unowned, false},
        {"a paired machine linked to another user", Added::paired, owned, false},
        {"a paired machine that still names another user", Added::paired, stale, false},
        {"a paired machine linked to an account it does not name", Added::paired, nameless, false},
    };
    // The sink counts connections over the whole test, so each wait needs the running total as its
    // threshold; a fixed number would be met by an earlier row.
    int connected = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // A new machine for each row gives a new host id, so a settled attempt or back-off from
        // one row cannot make the next one pass. The fixed id `local` is used by a single row.
        auto const machine = hosts::testing::TestMachine::make();
        auto const host_id = row.added == Added::local ? std::string("local") : machine.host_id;
        // Both files are cleared so that the way the row names is the only evidence that the
        // gateway was added from here.
        fs::remove(dir.path() / "pairings.json");
        fs::remove(dir.path() / "ssh_hosts.json");
        if (row.added == Added::paired) {
            ASSERT_TRUE(pairings::PairingStore(dir.path() / "pairings.json").save(host_id, machine.pairing("secret")));
        }
        if (row.added == Added::over_ssh)
            write_file(dir.path() / "ssh_hosts.json", json {{host_id, {{"alias", "box"}, {"data_dir", "/srv/gw"}}}}.dump());
        script_account(daemon, row.state);
        await(gateways->connect(host_id, gateway::ConnectTarget(gateway::SocketTarget {daemon.socket()}), sink));
        ++connected;
        ASSERT_TRUE(wait_until([&] { return sink->count("gateway.connected") >= static_cast<std::size_t>(connected); }));
        machines::session()->link_error.reset();
        auto const approvals = site.requests_to("/api/machines/approve").size();

        // This gives no result to check, so the outcome is read from three places: the site's log,
        // the gateway's labels and the session.
        await(machines::auto_link(services(), host_id, fast));

        // No code of a gateway the user did not vouch for reaches the site.
        EXPECT_EQ(site.requests_to("/api/machines/approve").size() - approvals, row.linked ? 1u : 0u);
        EXPECT_EQ(account_state(daemon).value("labels", json::array()).size(), row.linked ? 1u : 0u)
            << "account.link_start was asked of it";
        if (row.linked) {
            EXPECT_FALSE(machines::session()->link_error);
        } else if (row.added != Added::no) {
            // Owned elsewhere: not tried again by itself, and the user is told where to act.
            EXPECT_TRUE(machines::session()->settled.contains(machines::AttemptKey {USER.id, host_id}));
            EXPECT_EQ(machines::session()->link_error, machines::describe_host(host_id) + ": " + machines::OWNED_ELSEWHERE);
        } else {
            // A gateway not added from here is passed over without a message, unlike one that
            // another account owns.
            EXPECT_FALSE(machines::session()->link_error);
        }
    }

    // The user's own action links a gateway another account owns.
    auto const machine = hosts::testing::TestMachine::make();
    script_account(daemon, owned);
    await(gateways->connect(machine.host_id, gateway::ConnectTarget(gateway::SocketTarget {daemon.socket()}), sink));
    ++connected;
    ASSERT_TRUE(wait_until([&] { return sink->count("gateway.connected") >= static_cast<std::size_t>(connected); }));
    auto const approvals = site.requests_to("/api/machines/approve").size();
    // The state is the one automatic linking refused above. Ownership elsewhere holds back only
    // the automatic path, so here the code is sent and confirmed.
    auto reply = await(machines::link_command(services(), machine.host_id, fast));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(site.requests_to("/api/machines/approve").size() - approvals, 1u);
}

TEST_F(AccountMachines, ACollaborationLinkJoinsTwoDaemonsAndComesDownAgain)
{
    auto const started_a = started_daemon(dir.path() / "alpha");
    auto const started_b = started_daemon(dir.path() / "beta");
    ASSERT_TRUE(started_a && started_b);
    auto const& a = *started_a;
    auto const& b = *started_b;
    gateways = std::make_shared<gateway::GatewayManager>(rt::executor());
    auto target_a = gateway::ConnectTarget(gateway::SocketTarget {a.socket()});
    auto target_b = gateway::ConnectTarget(gateway::SocketTarget {b.socket()});
    await(gateways->connect("host-a", std::move(target_a), sink));
    await(gateways->connect("host-b", std::move(target_b), sink));
    ASSERT_TRUE(wait_until([&] { return sink->count("gateway.connected") > 1; }));
    // A's pairing as this device stored it: its token must never reach B.
    auto const stored = "kestranep2p1:" + pairings::encode_base64url(
        json {{"id", std::string(64, 'a')}, {"relays", {"https://r.example"}}, {"token", "stored-secret"}}.dump());
    write_file(dir.path() / "pairings.json", json {{"host-a", stored}}.dump());
    pairings::PairingStore const store(dir.path() / "pairings.json");

    auto self = await(collab_link::collab_link_with(*gateways, store, "host-a", "host-a", true));
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error(), "a machine can't be linked to itself");

    auto linked = await(collab_link::collab_link_with(*gateways, store, "host-a", "host-b", true));
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_TRUE(linked->is_null());
    // Each daemon files the link under the other's name and holds the token the other one minted
    // for it: A keeps what beta made for machine-alpha, and B the reverse.
    auto const at_a = collab_state(a)["links"]["machine-beta"];
    auto const at_b = collab_state(b)["links"]["machine-alpha"];
    EXPECT_EQ(at_a["token"], "minted-for-machine-alpha-by-beta");
    EXPECT_EQ(at_b["token"], "minted-for-machine-beta-by-alpha");
    // B receives only the address form of A's stored pairing, in which the token is left out; the
    // search on the next line confirms that the secret is not in the text.
    EXPECT_EQ(at_b["pairing"], *collab_link::address_of(stored));
    EXPECT_EQ(at_b["pairing"].get<std::string>().find("stored-secret"), std::string::npos);
    // Taking the address of an address changes nothing, so equality with the stored value shows
    // that A was given no more than an address either.
    auto const b_address = *collab_link::address_of(at_a["pairing"].get<std::string>());
    EXPECT_EQ(at_a["pairing"], b_address); // already an address

    auto unlinked = await(collab_link::collab_link_with(*gateways, store, "host-a", "host-b", false));
    ASSERT_TRUE(unlinked) << unlinked.error();
    EXPECT_TRUE(collab_state(a)["links"].empty());
    EXPECT_TRUE(collab_state(b)["links"].empty());

    auto absent = await(collab_link::collab_link_with(*gateways, store, "host-a", "nowhere", true));
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "not connected to host `nowhere`");
}

TEST_F(AccountMachines, ConnectingAnUnknownMachineRefreshesTheListOnce)
{
    sign_in();
    auto const id = key_text();
    // The site knows the machine but no cache file exists yet, so the first look-up has to miss
    // and only a refresh can make the id known.
    site.script([&](site::Script& s) {
        s.machines_body = json {{"machines", {{{"id", id}, {"relays", {"https://relay.site.example"}}}}}}.dump();
    });
    gateways = std::make_shared<gateway::GatewayManager>(rt::executor());
    auto s = services();
    machines::ConnectServices connect;
    // A function and not a finished book, so that a look-up after the refresh can build a new one
    // from the cache file just written. The site and user given here must match those the cache is
    // saved for.
    connect.book = [this] {
        return machines::MachineBook(dir.path() / "pairings.json", cache_path(), {site.origin(), USER.id},
            [] { return std::vector<std::string> {"https://relay.site.example"}; });
    };
    connect.ssh_hosts = dir.path() / "ssh_hosts.json";
    connect.signed_in = [] { return true; };
    // The coroutine reads `s` through this lambda's capture, and captures are not copied into the
    // coroutine's frame. Both `s` and `connect` must therefore outlive the call, which await()
    // ensures by blocking.
    connect.refresh_machines = [&s]() -> asio::awaitable<void> { co_await machines::refresh(s); };
    connect.is_kestrane_relay = [](p2p::RelayUrl const&) { return true; };
    // The two registration steps and automatic linking do nothing here, so the only requests to
    // the site's machine list come from the refresh being counted.
    connect.register_endpoints = [](std::vector<account::RelayEndpoint>) -> asio::awaitable<void> { co_return; };
    connect.register_for_dial = [](account::RelayEndpoint) -> asio::awaitable<void> { co_return; };
    connect.auto_link = [](std::string const&) {};
    auto done = await(machines::connect_machine(*gateways, sink, connect, "p2p:" + id));
    // Success means that the connection was accepted and begun, not that a machine answered: the
    // secret key belonging to this id was thrown away when it was made.
    EXPECT_TRUE(done) << (done ? "" : done.error().text());
    EXPECT_EQ(site.requests_to("/api/machines").size(), 1u);
    EXPECT_EQ(emitted_count(), 1u);
    // The dial to a machine that cannot answer may still be running, so the manager is stopped,
    // with up to 5 s to finish, before the locals and the fixture go away.
    gateways->shutdown_and_wait(5s);
}

}
