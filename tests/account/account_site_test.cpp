// The account against the stand-in site over real sockets: every reply kind of the sign-in and the
// session, a closed port and a silent socket, token rotation, one request for two checks at once,
// sign-out, the registration throttle with a clock the test moves, and changing the site settings.
#include "account/account.hpp"
#include "backend/backend.hpp"
#include "backend/commands.hpp"
#include "hosts/testing/files.hpp"
#include "p2p/keys.hpp"
#include "platform/unix/testing/scoped_env.hpp"
#include "relay/relay.hpp"
#include "rt/runtime.hpp"
#include "site.hpp"
#include "support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using hosts::testing::LogCapture;
using hosts::testing::read_file;
using hosts::testing::TempDir;
using hosts::testing::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

// The task runs on a fresh strand of the runtime's executor while the calling thread blocks in
// get(), so the executor needs threads of its own to make progress. An exception that leaves the
// task is rethrown here and fails the test.
template<class T>
T await(asio::awaitable<T> task)
{
    return asio::co_spawn(asio::make_strand(rt::executor()), std::move(task), asio::use_future).get();
}

// Waits for `condition` with a generous limit.
bool wait_until(std::function<bool()> const& condition, std::chrono::milliseconds limit = 20s)
{
    return test_support::eventually(condition, limit);
}

// Swaps in a whole configuration with both values marked as saved. The default relay URL matters
// beyond this helper: ValuesResetsAndTheEnvironment passes the same text to set_config to mean "no
// change".
void use_site(std::string const& origin, std::string const& relays = "https://relay.site.example")
{
    backend::BackendConfig config;
    config.site_origin = {origin, backend::BackendSource::saved, backend::default_site_origin()};
    config.relay_url = {relays, backend::BackendSource::saved, backend::default_relay_url()};
    backend::replace_current(config);
}

// The secret half is dropped at once, since the tests only need a well-formed id. A new key per
// call keeps endpoints of different rows apart.
std::string key_text()
{
    return p2p::SecretKey::generate().public_key().to_string();
}

// Has the same values as the default user in the site's script, with the null image as nullopt, so
// an account loaded from the file and one read from the site describe the same person.
account::AccountUser const USER {"user-1", "Test User", "test@example.com", true, std::nullopt};

// Joins one site, one temporary directory and one manager per test. The manager's hooks run on
// runtime threads and record what they are told in the fields below; the mutex covers clock,
// waits, events and file_write, so a test body takes it before touching them directly. Tests
// script the site first, start an operation, then compare the returned status, the recorded
// events, the requests the site saw and account.json.
class AccountSite : public ::testing::Test {
protected:
    void SetUp() override
    {
        use_site(site.origin());
        // Expected messages are built from this, because the manager names the site by its host
        // and the port differs from run to run.
        host = backend::host_of(site.origin());
    }

    // Signing out first ends what the manager still holds; then answers the site is holding back
    // are let go, so a test that used a silent mode does not leave a request waiting. Some tests
    // make no manager of their own, hence the null check.
    void TearDown() override
    {
        if (manager)
            manager->replace(account::SignedOut {});
        site.release_silent();
    }

    // The new manager takes its starting state from account.json in the data directory, so a test
    // that wants a stored session writes the file before calling this. Calling it again replaces
    // the fixture's manager and leaves the recorded events and waits as they were.
    std::shared_ptr<account::AccountManager> make(std::chrono::milliseconds request_limit = 3s)
    {
        account::AccountManager::Options options;
        options.data_dir = data_dir.value_or(dir.path());
        options.request_limit = request_limit;
        options.short_limit = 1s;
        // One second of polling lasts 5 ms here. An interval of 5 therefore takes 25 ms, while the
        // 3600 that several tests script takes 18 s, long enough for a sign-in to stay open until
        // the test ends it. The waits reported to on_poll_wait remain in unscaled seconds.
        options.poll_second = 5ms;
        // Time stands still unless a test calls advance(), so the registration throttle can be
        // checked at exact distances. The lock is needed because the manager reads the clock from
        // runtime threads.
        options.monotonic = [this] {
            std::scoped_lock lock(mutex);
            return clock;
        };
        options.signed_out = [] {};
        options.on_file_write = [this] {
            std::function<void()> hook;
            {
                // The hook is copied under the lock and called after it is released.
                // TheStatusIsReadWhileTheCheckWritesTheAccountFile blocks inside its hook, and
                // holding the mutex through that would also stop the clock, the event recorder and
                // the test body.
                std::scoped_lock lock(mutex);
                hook = file_write;
            }
            if (hook)
                hook();
        };
        options.on_poll_wait = [this](std::uint64_t seconds) {
            std::scoped_lock lock(mutex);
            waits.push_back(seconds);
        };
        account::Hooks hooks;
        // The empty expected means the event was delivered. Events are kept in the order they were
        // emitted, which lets the tests compare whole sequences.
        hooks.emit = [this](std::string_view event, json const& payload) -> std::expected<void, std::string> {
            std::scoped_lock lock(mutex);
            events.emplace_back(std::string(event), payload);
            return {};
        };
        hooks.redial_p2p = [this]() -> asio::awaitable<void> {
            ++redials;
            co_return;
        };
        hooks.spawn_auto_link_all = [this] { ++links; };
        // app_id is read when the manager asks, not when it is made. Without one the list is
        // empty, which stands for an app that has no relay identity yet.
        hooks.client_endpoints = [this] {
            std::vector<account::RelayEndpoint> out;
            if (app_id)
                out.push_back({*app_id, "app", "Kestrane app (linux)"});
            return out;
        };
        hooks.book_host_ids = [this] { return book; };
        hooks.local_endpoint_id = [this]() -> asio::awaitable<std::optional<std::string>> { co_return local_id; };
        manager = account::AccountManager::create(std::move(options), std::move(hooks));
        return manager;
    }

    // A manager signed in with a session the site knows, from account.json.
    std::shared_ptr<account::AccountManager> signed_in(std::chrono::milliseconds request_limit = 3s)
    {
        token = site.issue_token();
        // The check time of 1 ms is a marker: a status or file that still shows 1 was not updated
        // by a check, and a larger value proves that one succeeded. The file goes to `dir`, so a
        // test that sets data_dir does not get this session.
        write_file(dir.path() / "account.json",
            account::account_file_text({token, USER, 1, site.origin()}));
        return make(request_limit);
    }

    // Returns a copy made under the lock, so the caller can compare it while hooks go on adding
    // events.
    std::vector<std::string> event_names()
    {
        std::scoped_lock lock(mutex);
        std::vector<std::string> names;
        for (auto const& [name, payload] : events)
            names.push_back(name);
        return names;
    }

    std::string state() { return manager->status()["state"].get<std::string>(); }
    json reason() { return manager->status()["reason"]; }

    void advance(std::chrono::seconds by)
    {
        std::scoped_lock lock(mutex);
        clock += by;
    }

    site::Site site;
    std::string host;
    TempDir dir;
    std::shared_ptr<account::AccountManager> manager;
    std::string token;
    std::mutex mutex;
    // Starts 1000 s in, so a time the manager takes from this clock cannot equal a
    // default-constructed time_point.
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point() + 1000s;
    std::vector<std::uint64_t> waits;
    std::vector<std::pair<std::string, json>> events;
    std::atomic<int> redials {0};
    std::atomic<int> links {0};
    std::optional<std::string> app_id;
    std::vector<std::string> book;
    std::optional<std::string> local_id;
    std::optional<fs::path> data_dir; // the client data directory, when not `dir`
    std::function<void()> file_write;  // runs before each write of account.json
};

// Each row begins a sign-in against another form of the device code reply. One manager serves them
// all, so a successful row must cancel its attempt before the next one starts; otherwise the
// failing rows would not find the state "signed_out".
TEST_F(AccountSite, BeginAnswersEachKindOfDeviceCodeReply)
{
    struct Row {
        char const* name;
        site::CodeMode mode;
        std::expected<std::string, std::string> url; // the verification url, or the error
    };
    auto const page = site.origin() + "/device";
    // With a complete verification address the page carries the user code in its query; when that
    // field is null the plain page is used. The failing rows tell a refusal (status or error name)
    // from a reply that cannot be read, which is reported as not reaching the site.
    Row const rows[] = {
        {"object", site::CodeMode::ok, page + "?user_code=abcd-efgh"},
        {"array", site::CodeMode::array, page + "?user_code=abcd-efgh"},
        {"complete null", site::CodeMode::null_complete, page},
        {"html 500", site::CodeMode::html_500,
            std::unexpected(host + " refused the sign-in request (500 Internal Server Error)")},
        {"refused", site::CodeMode::refused, std::unexpected(host + " refused the sign-in request (invalid_client)")},
        {"no expires_in", site::CodeMode::missing_expires,
            std::unexpected("Couldn't reach " + host + ": missing field `expires_in`")},
        {"unsafe page", site::CodeMode::unsafe_page,
            std::unexpected(host + " sent a sign-in page that is not a safe https address.")},
    };
    make();
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        site.script([&](site::Script& s) {
            s.code = row.mode;
            // The manager waits before its first token request, so at 5 ms per second this gives
            // 18 s in which no poll can change the state under the checks.
            s.interval = 3600;
        });
        auto begun = await(manager->sign_in_begin());
        if (!row.url) {
            EXPECT_EQ(begun, std::unexpected(row.url.error()));
            EXPECT_EQ(state(), "signed_out") << "a failed begin leaves the state";
            continue;
        }
        ASSERT_TRUE(begun) << begun.error();
        EXPECT_EQ((*begun)["state"], "signing_in");
        // The site sent "abcd-efgh"; the status shows the code in capitals, while the address
        // above keeps it as the site wrote it.
        EXPECT_EQ((*begun)["user_code"], "ABCD-EFGH");
        EXPECT_EQ((*begun)["verification_url"], *row.url);
        manager->sign_in_cancel();
    }
}

// Plays a queue of token replies per row and checks three things: the final state, the stored
// session, and the exact waits between requests. A wait comes before every request, the first
// included, so a row that ends on its first reply still has one wait.
TEST_F(AccountSite, PollingEndsOnEachKindOfTokenReply)
{
    using T = site::TokenReply;
    struct Row {
        char const* name;
        std::deque<T> replies;
        std::optional<std::uint64_t> interval;
        std::optional<std::string> reason; // nothing: signed in
        std::vector<std::uint64_t> waits;
    };
    // The slow-down row shows the arithmetic: wait 1 and get pending, wait 1 and get slow_down,
    // which adds 5, wait 6 and get another, wait 11 and get the token, giving {1, 1, 6, 11}. An
    // unreadable reply leaves the interval alone, so interval 2 gives {2, 2}.
    Row const rows[] = {
        {"denied", {T::denied}, 1, "The sign-in was denied in the browser.", {1}},
        {"expired", {T::expired}, 1, "The code expired before it was confirmed.", {1}},
        {"invalid grant", {T::invalid_grant}, 1, host + " ended the sign-in (invalid_grant).", {1}},
        {"empty 503", {T::empty_503}, 1, host + " ended the sign-in (503 Service Unavailable).", {1}},
        {"pending, two slow-downs, token", {T::pending, T::slow_down, T::slow_down, T::token}, 1, std::nullopt, {1, 1, 6, 11}},
        {"no interval means 5 s", {T::token}, std::nullopt, std::nullopt, {5}},
        {"interval 0 is 1 s", {T::token}, 0, std::nullopt, {1}},
        {"200 without a token is retried", {T::no_token_200, T::token}, 2, std::nullopt, {2, 2}},
        {"a token cut off mid-string is retried", {T::token_cut, T::token}, 1, std::nullopt, {1, 1}},
        {"array form", {T::token_array}, 1, std::nullopt, {1}},
    };
    make();
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // A row that signed in leaves a session and a file behind. Without this reset the next
        // begin would only return the existing session, and the file check of a failing row would
        // see the old account.json.
        manager->replace(account::SignedOut {});
        fs::remove(dir.path() / "account.json");
        {
            std::scoped_lock lock(mutex);
            waits.clear();
        }
        site.script([&](site::Script& s) {
            s.code = site::CodeMode::ok;
            s.interval = row.interval;
            s.tokens = row.replies;
        });
        LogCapture log("account");
        ASSERT_TRUE(await(manager->sign_in_begin()));
        // sign_in_begin returns as soon as the code is known; polling goes on in the background,
        // so the outcome has to be waited for.
        ASSERT_TRUE(wait_until([&] { return state() != "signing_in"; }));
        if (row.reason) {
            EXPECT_EQ(state(), "signed_out");
            EXPECT_EQ(reason(), *row.reason);
            EXPECT_FALSE(fs::exists(dir.path() / "account.json"));
        } else {
            EXPECT_EQ(state(), "signed_in");
            auto stored = account::parse_account_file(read_file(dir.path() / "account.json").value_or(""));
            ASSERT_TRUE(stored);
            // Memory, disk and site must agree on one token, since the next start relies on the
            // file alone.
            EXPECT_EQ(stored->token, manager->bearer()->token);
            EXPECT_EQ(stored->site_origin, site.origin());
            EXPECT_TRUE(site.knows(stored->token));
        }
        std::scoped_lock lock(mutex);
        EXPECT_EQ(waits, row.waits);
        // In the table these two replies come first only in rows that need a retry, and each is
        // followed by a good token, so exactly one retry line is due.
        if (row.replies.front() == T::no_token_200 || row.replies.front() == T::token_cut) {
            EXPECT_EQ(log.matching("account: poll failed, will retry").size(), 1u);
        }
        // What the site's reply held is never quoted: it may be a token.
        for (auto const& line : log.lines())
            EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

// The expiry is tested after the wait and before the request. With a lifetime of 0 the single wait
// already passes the deadline, so the attempt ends with the same reason as an "expired" reply, yet
// the token endpoint is not called.
TEST_F(AccountSite, ACodeThatExpiresAtOnceSendsNoTokenRequest)
{
    make();
    site.script([](site::Script& s) {
        s.expires_in = 0;
        s.interval = 1;
    });
    ASSERT_TRUE(await(manager->sign_in_begin()));
    ASSERT_TRUE(wait_until([&] { return state() == "signed_out"; }));
    EXPECT_EQ(reason(), "The code expired before it was confirmed.");
    EXPECT_TRUE(site.requests_to("/api/auth/device/token").empty());
}

// A token alone does not sign the user in: the manager then loads the session with it, and that
// answer decides. A null session leaves nothing to end at the site, whereas after a 401 the
// manager still sends a sign-out for the token it was given.
TEST_F(AccountSite, TheSessionAfterTheTokenDecidesTheSignIn)
{
    struct Row {
        char const* name;
        site::SessionMode session;
        std::optional<std::string> reason;
        bool sign_out_sent;
    };
    Row const rows[] = {
        {"no session", site::SessionMode::null, host + " issued a session it then did not recognise.", false},
        {"401", site::SessionMode::unauthorized,
            "Approved, but the account could not be loaded. " + host + " answered 401 Unauthorized", true},
        {"rotated", site::SessionMode::rotate, std::nullopt, false},
    };
    make();
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        manager->replace(account::SignedOut {});
        // The site keeps its requests over all rows, so the row's own sign-out is found as a
        // difference of counts.
        auto const before = site.requests_to("/api/auth/sign-out").size();
        site.script([&](site::Script& s) {
            s.session = row.session;
            s.tokens = {site::TokenReply::token};
        });
        ASSERT_TRUE(await(manager->sign_in_begin()));
        ASSERT_TRUE(wait_until([&] { return state() != "signing_in"; }));
        // There is no waiting here: the sign-out must have reached the site before the state
        // leaves "signing_in". Moving that request behind the state change would make the 401 row
        // unreliable.
        EXPECT_EQ(site.requests_to("/api/auth/sign-out").size() - before, row.sign_out_sent ? 1u : 0u);
        if (row.reason) {
            EXPECT_EQ(reason(), *row.reason);
            continue;
        }
        // The replacement token is the one kept, on disk and in memory.
        auto const kept = manager->bearer()->token;
        EXPECT_TRUE(kept.starts_with("rotated-"));
        EXPECT_EQ(account::parse_account_file(*read_file(dir.path() / "account.json"))->token, kept);
    }
}

TEST_F(AccountSite, AnApprovedSessionThatCannotBeSavedIsEndedHereAndAtTheSite)
{
    // The data directory lies under a plain file, so account.json cannot be written.
    write_file(dir.path() / "plain-file", "x");
    // Must be set before make(), which copies the path into the manager's options. With a plain
    // file as its parent the directory cannot be created.
    data_dir = dir.path() / "plain-file" / "client";
    make();
    site.script([](site::Script& s) { s.tokens = {site::TokenReply::token}; });
    LogCapture log("account");
    ASSERT_TRUE(await(manager->sign_in_begin()));
    ASSERT_TRUE(wait_until([&] { return state() != "signing_in"; }));
    EXPECT_EQ(state(), "signed_out");
    EXPECT_TRUE(reason().get<std::string>().starts_with("Signed in, but the session could not be saved on this device: "))
        << reason();
    EXPECT_EQ(log.matching("could not write account.json err=").size(), 1u);
    // Unlike the 401 case above, this sign-out may arrive after the state has changed, so the test
    // waits for it.
    EXPECT_TRUE(wait_until([&] { return site.requests_to("/api/auth/sign-out").size() == 1; }));
    EXPECT_EQ(event_names().back(), "account-machines-changed");
}

TEST_F(AccountSite, ABeginWhileSignedInAsksNothingAndANewerBeginWins)
{
    // The first half needs a live session, the second an attempt replaced by another. One manager
    // is used for both, with the session and its file cleared in between.
    signed_in();
    auto const before = site.requests().size();
    auto kept = await(manager->sign_in_begin());
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)["state"], "signed_in");
    EXPECT_EQ(site.requests().size(), before) << "no device code is asked for over a session";

    manager->replace(account::SignedOut {});
    fs::remove(dir.path() / "account.json");
    site.script([](site::Script& s) {
        // The long interval keeps both attempts from polling by themselves, so the only token that
        // turns up is the one handed over below.
        s.interval = 3600;
        s.user_code = "first-one";
    });
    ASSERT_TRUE(await(manager->sign_in_begin()));
    site.script([](site::Script& s) { s.user_code = "wxyz-2345"; });
    auto second = await(manager->sign_in_begin());
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["user_code"], "WXYZ-2345");
    // The first attempt's token arrives late: the newer attempt stays, and the token is ended.
    auto const late = site.issue_token();
    // Attempts are numbered upwards within a manager, and the second begin took a newer number
    // than 1. The result therefore belongs to a replaced attempt: it may change neither the state
    // nor account.json, but its token is live at the site and has to be ended there.
    manager->end_attempt(1, account::AccountManager::Approved {late, USER});
    EXPECT_EQ(manager->status()["user_code"], "WXYZ-2345");
    EXPECT_TRUE(wait_until([&] { return !site.knows(late); }));
    EXPECT_FALSE(fs::exists(dir.path() / "account.json"));
}

TEST_F(AccountSite, ASignInIsFollowedByLinkingRegistrationAndTheRedial)
{
    app_id = key_text();
    make();
    site.script([](site::Script& s) { s.tokens = {site::TokenReply::token}; });
    ASSERT_TRUE(await(manager->sign_in_begin()));
    // The redial is the last step of the chain. Once it is counted, linking and registration are
    // done, and the checks below need no waiting of their own.
    ASSERT_TRUE(wait_until([&] { return redials.load() == 1; }));
    EXPECT_EQ(links.load(), 1);
    auto posts = site.requests_to("/api/relay/endpoints");
    ASSERT_EQ(posts.size(), 1u);
    // The raw string uses the delimiter j because the label ends in `(linux)"`, and that `)"`
    // would close a plain raw string too early.
    EXPECT_EQ(json::parse(posts[0].body),
        json::parse(R"({"endpoints": [{"id": ")" + *app_id + R"j(", "kind": "app", "label": "Kestrane app (linux)"}]})j"));
    EXPECT_EQ(posts[0].authorization, "Bearer " + manager->bearer()->token);
}

// Separates answers that end the session from those that merely fail to confirm it. Only a 401 or
// a null session signs the device out and deletes the file; a page or an object without a user is
// treated like an unreachable site, so a passing fault does not cost the user the session.
TEST_F(AccountSite, TheSessionCheckAnswersEachKindOfReply)
{
    struct Row {
        char const* name;
        site::SessionMode mode;
        std::string state;
        std::optional<std::string> last_error;
    };
    Row const rows[] = {
        {"confirmed", site::SessionMode::ok, "signed_in", std::nullopt},
        {"array form", site::SessionMode::array, "signed_in", std::nullopt},
        {"401 ends the session here", site::SessionMode::unauthorized, "signed_out", std::nullopt},
        {"html page", site::SessionMode::html, "signed_in", "Couldn't reach " + host + ": "},
        {"no user", site::SessionMode::no_user, "signed_in", "Couldn't reach " + host + ": missing field `user`"},
        {"gone", site::SessionMode::null, "signed_out", std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Makes a new token, file and manager per row, since some rows end the session and others
        // move its check time.
        signed_in();
        {
            std::scoped_lock lock(mutex);
            // Drops events from the earlier row, so the lists compared below hold only what
            // refresh() emits.
            events.clear();
        }
        site.script([&](site::Script& s) { s.session = row.mode; });
        auto status = await(manager->refresh());
        EXPECT_EQ(status["state"], row.state);
        if (row.state == "signed_out") {
            EXPECT_EQ(status["reason"], "This device was signed out: the session was revoked or expired.");
            EXPECT_FALSE(fs::exists(dir.path() / "account.json"));
            EXPECT_EQ(event_names(), (std::vector<std::string> {"account-changed", "account-machines-changed"}));
            continue;
        }
        EXPECT_EQ(event_names(), (std::vector<std::string> {"account-changed"}));
        if (row.last_error) {
            ASSERT_TRUE(status["last_error"].is_string());
            // Compared as a prefix, because the rest of the message for an HTML page is the JSON
            // parser's own text.
            EXPECT_TRUE(status["last_error"].get<std::string>().starts_with(*row.last_error)) << status["last_error"];
            EXPECT_EQ(status["checked_at_ms"], 1) << "an unreachable site keeps the last check";
            EXPECT_EQ(account::parse_account_file(*read_file(dir.path() / "account.json"))->checked_at_ms, 1);
        } else {
            EXPECT_TRUE(status["last_error"].is_null());
            EXPECT_GT(status["checked_at_ms"].get<std::int64_t>(), 1);
        }
        manager->replace(account::SignedOut {});
    }
}

TEST_F(AccountSite, AClosedPortAndASilentSocketKeepTheSession)
{
    struct Row {
        char const* name;
        // A function rather than a string, because asking for the origin also switches the site to
        // silence. It is called after signed_in(), in the row that needs it.
        std::function<std::string()> origin;
        std::string detail;
    };
    int const closed = test_support::free_tcp_port();
    Row const rows[] = {
        {"closed port", [&] { return "http://127.0.0.1:" + std::to_string(closed); }, "connection failed"},
        {"silent socket", [&] {
             site.script([](site::Script& s) { s.session = site::SessionMode::silent; });
             return site.origin();
         }, "timed out"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The short request limit bounds the silent row: its answer does not come, so the check
        // ends at 500 ms with "timed out".
        signed_in(500ms);
        auto const origin = row.origin();
        use_site(origin);
        // The session's own site must be the one in force, so the stored file carries none.
        auto status = await(manager->refresh());
        EXPECT_EQ(status["state"], "signed_in");
        EXPECT_EQ(status["last_error"], "Couldn't reach " + backend::host_of(origin) + ": " + row.detail);
        // Put back for the next row, whose session is again stored for the fixture's site.
        use_site(site.origin());
        manager->replace(account::SignedOut {});
    }
}

// Rotation makes the old token useless, so the new one has to replace it in memory and on disk in
// the same check. Keeping the old one in the file would sign the device out at its next start. The
// second check proves that the new token is the one sent.
TEST_F(AccountSite, ARotatedTokenIsKeptAndUsedNext)
{
    signed_in();
    site.script([](site::Script& s) { s.session = site::SessionMode::rotate; });
    ASSERT_EQ(await(manager->refresh())["state"], "signed_in");
    auto const rotated = manager->bearer()->token;
    EXPECT_NE(rotated, token);
    EXPECT_EQ(account::parse_account_file(*read_file(dir.path() / "account.json"))->token, rotated);
    site.script([](site::Script& s) { s.session = site::SessionMode::ok; });
    ASSERT_EQ(await(manager->refresh())["state"], "signed_in");
    auto checks = site.requests_to("/api/auth/get-session");
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[1].authorization, "Bearer " + rotated);
}

TEST_F(AccountSite, TheStatusIsReadWhileTheCheckWritesTheAccountFile)
{
    signed_in();
    // `writing` tells the test that the manager has reached the write, and `release` lets the
    // write go on. Between the two the disk counts as stuck.
    std::promise<void> writing;
    std::promise<void> release;
    auto released = release.get_future().share();
    {
        std::scoped_lock lock(mutex);
        // Only the first write is held; call_once also protects set_value, which throws if called
        // twice. std::function needs a copyable callable, hence the shared future and the
        // once_flag behind a shared_ptr.
        file_write = [&writing, released, once = std::make_shared<std::once_flag>()] {
            std::call_once(*once, [&] {
                writing.set_value();
                released.wait();
            });
        };
    }
    // Started without waiting, because this check cannot finish until the test releases the write.
    auto check = asio::co_spawn(asio::make_strand(rt::executor()), manager->refresh(), asio::use_future);
    ASSERT_EQ(writing.get_future().wait_for(20s), std::future_status::ready);
    // The disk is held up; the page's status must not wait for it.
    auto status = std::async(std::launch::async, [&] { return manager->status(); });
    auto const answered = status.wait_for(20s);
    // Released before the assertion. A failed ASSERT returns at once, and the future from
    // std::async would then block in its destructor on a status still waiting for the write.
    release.set_value();
    ASSERT_EQ(answered, std::future_status::ready) << "account_status waited on the write of account.json";
    EXPECT_EQ(status.get()["state"], "signed_in");
    EXPECT_EQ(check.get()["state"], "signed_in");
    // The write that was held up still landed, with the check's time.
    auto const stored = account::parse_account_file(*read_file(dir.path() / "account.json"));
    ASSERT_TRUE(stored);
    EXPECT_GT(stored->checked_at_ms.value_or(0), 1);
    std::scoped_lock lock(mutex);
    // The hook refers to the promises on this stack frame, so it must not stay in the fixture
    // after they are gone.
    file_write = nullptr;
}

TEST_F(AccountSite, TwoChecksAtOnceMakeOneRequest)
{
    signed_in();
    // The delay holds the first request open while the second check starts, and stays below the 3
    // s request limit so that the shared request still succeeds. Both callers then get the status
    // from that one answer.
    site.script([](site::Script& s) { s.delay = 1500ms; });
    auto first = asio::co_spawn(asio::make_strand(rt::executor()), manager->refresh(), asio::use_future);
    auto second = asio::co_spawn(asio::make_strand(rt::executor()), manager->refresh(), asio::use_future);
    auto a = first.get();
    auto b = second.get();
    EXPECT_EQ(site.requests_to("/api/auth/get-session").size(), 1u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a["state"], "signed_in");
    EXPECT_TRUE(a["last_error"].is_null());
}

// The endpoints go first because both requests carry the session's token, and the sign-out makes
// it useless. A refusal of either is only logged: the device is signed out here in any case.
// Without a relay identity there is nothing to remove, so that request is left out.
TEST_F(AccountSite, SignOutRemovesTheAppsEndpointsThenEndsTheSession)
{
    struct Row {
        char const* name;
        bool identity;
        site::SimpleMode mode;
        std::vector<std::string> calls;
        std::vector<char const*> warnings;
    };
    Row const rows[] = {
        {"reachable", true, site::SimpleMode::ok, {"DELETE /api/relay/endpoints", "POST /api/auth/sign-out"}, {}},
        {"both refuse", true, site::SimpleMode::unauthorized, {"DELETE /api/relay/endpoints", "POST /api/auth/sign-out"},
            {"account: relay endpoints not removed status=401", "account: sign-out was not accepted status=401"}},
        {"no relay identity", false, site::SimpleMode::ok, {"POST /api/auth/sign-out"}, {}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Set before the manager is made and changed per row; a fresh key also proves that the
        // removal names this row's endpoint.
        app_id = row.identity ? std::optional<std::string>(key_text()) : std::nullopt;
        signed_in();
        site.script([&](site::Script& s) {
            s.sign_out = row.mode;
            s.relay_endpoints = row.mode;
        });
        auto const before = site.requests().size();
        {
            std::scoped_lock lock(mutex);
            events.clear();
        }
        LogCapture log("account");
        auto status = await(manager->sign_out());
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)["state"], "signed_out");
        EXPECT_TRUE((*status)["reason"].is_null());
        EXPECT_FALSE(fs::exists(dir.path() / "account.json"));
        auto seen = site.requests();
        std::vector<std::string> calls;
        for (auto i = before; i < seen.size(); ++i) {
            calls.push_back(seen[i].method + " " + seen[i].path);
            EXPECT_EQ(seen[i].authorization, "Bearer " + token);
        }
        EXPECT_EQ(calls, row.calls);
        if (row.identity) {
            // With an identity the removal is the first request after `before`, so its body is
            // found at that index.
            EXPECT_EQ(json::parse(seen[before].body), json({{"ids", {*app_id}}}));
        }
        for (auto const* warning : row.warnings)
            EXPECT_EQ(log.matching(warning).size(), 1u) << warning;
        EXPECT_EQ(event_names(), (std::vector<std::string> {"account-changed", "account-machines-changed"}));
    }
}

TEST_F(AccountSite, SignOutAgainstADownSiteStillSignsOutHere)
{
    app_id = key_text();
    // Called for the token; the manager it makes is replaced below. The file is then rewritten
    // without a site origin and the closed port put in force, and only then does the second make()
    // load them, so both requests go to the port where nothing listens.
    signed_in();
    // The session belongs to a site that no longer answers.
    int const closed = test_support::free_tcp_port();
    write_file(dir.path() / "account.json",
        account::account_file_text({token, USER, 1, std::nullopt}));
    use_site("http://127.0.0.1:" + std::to_string(closed));
    make();
    LogCapture log("account");
    auto status = await(manager->sign_out());
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["state"], "signed_out");
    EXPECT_EQ(log.matching("account: removing relay endpoints did not reach the site err=").size(), 1u);
    EXPECT_EQ(log.matching("account: sign-out did not reach the site err=").size(), 1u);
    EXPECT_FALSE(fs::exists(dir.path() / "account.json"));
}

TEST_F(AccountSite, SignOutReportsAnAccountFileItCouldNotRemove)
{
    signed_in();
    // A directory with something in it cannot be removed as the file.
    fs::remove(dir.path() / "account.json");
    // The manager loaded its session when it was made, so turning account.json into a directory
    // does not sign it out. It only makes the later removal fail.
    write_file(dir.path() / "account.json" / "inside", "x");
    auto status = await(manager->sign_out());
    std::string const sentence = "Signed out on this device, but account.json could not be removed (Directory not "
                                 "empty); this device signs in again at its next start.";
    // The same sentence is returned as an error and kept as the reason, while the state is signed
    // out all the same: the user must learn that the stored session could come back at the next
    // start.
    EXPECT_EQ(status, std::unexpected(sentence));
    EXPECT_EQ(state(), "signed_out");
    EXPECT_EQ(reason(), sentence);
}

// An open attempt has no session yet, so there is nothing to end at the site. The request count is
// taken after the device code was asked for and must not grow.
TEST_F(AccountSite, SignOutWhileSigningInOnlyCancels)
{
    make();
    site.script([](site::Script& s) { s.interval = 3600; });
    ASSERT_TRUE(await(manager->sign_in_begin()));
    auto const before = site.requests().size();
    auto status = await(manager->sign_out());
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["reason"], "Sign-in cancelled.");
    EXPECT_EQ(site.requests().size(), before);
}

// end_attempt checks whether its attempt is still current and later changes the state.
// between_check_and_change runs in that gap, so the race is played on one thread and gives the
// same result on each run. The change in the gap must win, and an approved token that is then not
// kept must be ended at the site.
TEST_F(AccountSite, AStateChangeBetweenTheCheckAndTheChangeOfEndAttemptWins)
{
    struct Row {
        char const* name;
        bool approved;
        std::function<void(account::AccountManager&)> meanwhile;
        std::string state;
    };
    Row const rows[] = {
        {"cancel, then approved", true, [](auto& m) { m.sign_in_cancel(); }, "signed_out"},
        {"cancel, then failed", false, [](auto& m) { m.sign_in_cancel(); }, "signed_out"},
        {"newer begin, then approved", true,
            [](auto& m) { m.replace(account::SigningIn {"NEW", "https://x.example", nullptr, 99, 0}); }, "signing_in"},
    };
    make();
    site.script([](site::Script& s) { s.interval = 3600; });
    std::uint64_t attempt = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        manager->replace(account::SignedOut {});
        ASSERT_TRUE(await(manager->sign_in_begin()));
        // Follows the manager's own numbering: each begin takes the next number, and a state set
        // through replace() takes none. This holds only while one manager serves all rows, which
        // is why make() stands outside the loop.
        ++attempt;
        auto const outs = site.requests_to("/api/auth/sign-out").size();
        auto const access = site.issue_token();
        manager->between_check_and_change = [&] { row.meanwhile(*manager); };
        // The outcome is handed over directly, since the real poll is still inside its 18 s wait.
        if (row.approved)
            manager->end_attempt(attempt, account::AccountManager::Approved {access, USER});
        else
            manager->end_attempt(attempt, account::AccountManager::Failed {"The sign-in was denied in the browser."});
        // Cleared because the callback refers to this row, and a later end_attempt must not run it
        // again.
        manager->between_check_and_change = nullptr;
        EXPECT_EQ(state(), row.state);
        if (row.state == "signed_out")
            EXPECT_EQ(reason(), "Sign-in cancelled.");
        else
            EXPECT_EQ(manager->status()["user_code"], "NEW");
        EXPECT_FALSE(fs::exists(dir.path() / "account.json")) << "the session not kept is not on disk";
        if (row.approved) {
            // The session the attempt got is ended at the site.
            EXPECT_TRUE(wait_until([&] { return site.requests_to("/api/auth/sign-out").size() == outs + 1; }));
            EXPECT_TRUE(wait_until([&] { return !site.knows(access); }));
        }
    }
}

TEST_F(AccountSite, AFailedRegistrationHoldsDialsBackForAMinute)
{
    app_id = key_text();
    auto const gateway = account::RelayEndpoint {key_text(), "gateway", std::nullopt};
    signed_in();
    site.script([](site::Script& s) { s.relay_endpoints = site::SimpleMode::server_error; });
    LogCapture log("account");
    // Sends the app's own endpoint along with the gateway about to be dialled, hence count=2 in
    // the log. The failure starts the hold-back.
    await(manager->register_for_dial(gateway));
    EXPECT_EQ(site.requests_to("/api/relay/endpoints").size(), 1u);
    EXPECT_EQ(log.matching("account: could not register relay endpoints message=" + host
                  + " answered 500 Internal Server Error count=2 current=true")
                  .size(),
        1u);

    advance(10s);
    await(manager->register_for_dial(gateway));
    EXPECT_EQ(site.requests_to("/api/relay/endpoints").size(), 1u) << "held back 10 s after the failure";

    // Together with the 10 s above this makes 61 s since the failure, just past the minute. The
    // site is repaired first so that this try succeeds.
    advance(51s);
    site.script([](site::Script& s) { s.relay_endpoints = site::SimpleMode::ok; });
    await(manager->register_for_dial(gateway));
    EXPECT_EQ(site.requests_to("/api/relay/endpoints").size(), 2u) << "tried again 61 s after it";

    await(manager->register_for_dial(gateway));
    EXPECT_EQ(site.requests_to("/api/relay/endpoints").size(), 2u) << "registered endpoints are not sent again";
    EXPECT_EQ(log.matching("account: relay endpoints registered count=2").size(), 1u);

    // A full registration still always tries; what is registered drops out of it.
    book = {"local", "p2p:" + gateway.id, "p2p:not-a-key", "ssh:box", "p2p:" + std::string(64, 'z')};
    auto const other = p2p::SecretKey::generate().public_key();
    auto const local = key_text();
    // Hosts in the book may name a key in base32, while the request carries the form of
    // to_string(), so the id is parsed and written anew. Of the book's entries only this one is
    // left to send: "local" and "ssh:box" are not p2p hosts, two are not keys, and the gateway is
    // already registered.
    book.push_back("p2p:" + hosts::testing::base32(other.bytes()));
    local_id = local;
    await(manager->register_all());
    auto posts = site.requests_to("/api/relay/endpoints");
    // Two posts came from the dials above, so this is the third. It holds the book's new key and
    // the local endpoint, both as gateways without a label; the app's endpoint drops out because
    // it was registered before.
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(json::parse(posts[2].body), json::parse(R"({"endpoints": [{"id": ")" + other.to_string()
                                                         + R"(", "kind": "gateway"}, {"id": ")" + local
                                                         + R"(", "kind": "gateway"}]})"));
}

TEST_F(AccountSite, ARegistrationForASessionSinceEndedIsNotRecorded)
{
    app_id = key_text();
    signed_in();
    // Leaves 800 ms between the request being seen and its reply, in which the session record is
    // replaced.
    site.script([](site::Script& s) { s.delay = 800ms; });
    LogCapture log("account");
    std::vector<account::RelayEndpoint> endpoints {{*app_id, "app", "Kestrane app (linux)"}};
    auto registering = asio::co_spawn(asio::make_strand(rt::executor()), manager->register_endpoints(endpoints),
        asio::use_future);
    ASSERT_TRUE(wait_until([&] { return site.requests_to("/api/relay/endpoints").size() == 1; }));
    // The same session again, but a new record: the reply in flight counts for nothing.
    manager->replace(account::SignedIn {token, site.origin(), USER, 1, std::nullopt});
    registering.get();
    EXPECT_EQ(log.matching("account: relay endpoints registered for a session since ended; not recorded count=1").size(), 1u);
    site.script([](site::Script& s) { s.delay = 0ms; });
    await(manager->register_endpoints(endpoints));
    // A second request proves that the first reply was not recorded; otherwise the endpoint would
    // count as registered and nothing would be sent.
    EXPECT_EQ(site.requests_to("/api/relay/endpoints").size(), 2u);
}

// Covers a session check, a registration and a sign-out, which carry the token by different
// routes. A 302 is treated as a plain failed answer, so the second site must see no request at
// all.
TEST_F(AccountSite, TheBearerIsNeverCarriedByARedirectNorLogged)
{
    site::Site elsewhere;
    signed_in();
    site.script([&](site::Script& s) { s.redirect_to = elsewhere.origin(); });
    // The level is global in spdlog. It is lowered so that debug lines are captured and searched
    // too, and set back at the end for the tests that follow.
    spdlog::set_level(spdlog::level::debug);
    LogCapture log("account");
    LogCapture http_log("http");
    auto status = await(manager->refresh());
    EXPECT_EQ(status["last_error"], host + " answered 302 Found");
    await(manager->register_endpoints({{key_text(), "gateway", std::nullopt}}));
    auto left = await(manager->sign_out());
    ASSERT_TRUE(left);
    EXPECT_TRUE(elsewhere.requests().empty()) << "no request followed the redirect";
    for (auto const& line : log.lines())
        EXPECT_EQ(line.find(token), std::string::npos) << line;
    for (auto const& line : http_log.lines())
        EXPECT_EQ(line.find(token), std::string::npos) << line;
    spdlog::set_level(spdlog::level::info);
}

// At start-up the session is checked first, and linking, registration and the redial follow only
// if the device is still signed in. The HTML row goes on, since an unclear answer keeps the
// session; null and 401 end it, and nothing more happens.
TEST_F(AccountSite, TheStartUpChainRunsOnlyForASessionThatStays)
{
    struct Row {
        char const* name;
        bool stored;
        site::SessionMode session;
        int redials;
        std::size_t registrations;
    };
    Row const rows[] = {
        {"signed out", false, site::SessionMode::ok, 0, 0},
        {"session gone", true, site::SessionMode::null, 0, 0},
        {"site answers with a page", true, site::SessionMode::html, 1, 1},
        {"site no longer takes the token", true, site::SessionMode::unauthorized, 0, 0},
        {"confirmed", true, site::SessionMode::ok, 1, 1},
    };
    // Gives the chain an endpoint to register; without one the expected post would have nothing to
    // carry.
    app_id = key_text();
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        redials = 0;
        links = 0;
        auto const before = site.requests().size();
        auto const posts = site.requests_to("/api/relay/endpoints").size();
        if (row.stored)
            signed_in();
        else
            make();
        site.script([&](site::Script& s) { s.session = row.session; });
        await(manager->startup_chain());
        EXPECT_EQ(redials.load(), row.redials);
        EXPECT_EQ(links.load(), row.redials);
        EXPECT_EQ(site.requests_to("/api/relay/endpoints").size() - posts, row.registrations);
        if (!row.stored) {
            EXPECT_EQ(site.requests().size(), before) << "nothing is sent while signed out";
        }
        manager->replace(account::SignedOut {});
        // Removed so that the next row's manager starts from what that row writes.
        fs::remove(dir.path() / "account.json");
    }
}

class SiteSettings : public AccountSite {
protected:
    fs::path path() const { return dir.path() / "backend.json"; }
    platform::unix::testing::ScopedEnv env;

    void SetUp() override
    {
        // An environment variable takes precedence over a saved value, so both are unset before
        // the base fixture runs. Otherwise a machine that sets them would change the sources and
        // values these tests compare.
        env.set(backend::SITE_VARIABLE, std::nullopt);
        env.set(backend::RELAY_VARIABLE, std::nullopt);
        AccountSite::SetUp();
    }
};

// The old session is ended at the old site, and the sign-out events come before "backend-changed",
// so a listener that reacts to the new server finds the account already signed out. The redial
// happens after set_config has returned, which is why only that check waits.
TEST_F(SiteSettings, ChangingTheSiteSignsOutOfTheOldOne)
{
    signed_in();
    auto changed = await(backend::set_config(manager, path(), "https://new.example", "https://relay.new.example"));
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(changed->site_origin.value, "https://new.example");
    EXPECT_EQ(changed->site_origin.source, backend::BackendSource::saved);
    EXPECT_EQ(backend::config(), *changed);
    EXPECT_EQ(reason(), "Signed out of " + host + ": the server changed.");
    EXPECT_EQ(site.requests_to("/api/auth/sign-out").size(), 1u);
    EXPECT_FALSE(fs::exists(dir.path() / "account.json"));
    EXPECT_EQ(event_names(), (std::vector<std::string> {"account-changed", "account-machines-changed", "backend-changed"}));
    EXPECT_TRUE(wait_until([&] { return redials.load() == 1; }));
}

// Pins the order inside set_config: the file is saved before the account or the configuration in
// force is touched. Signing out first would lose the session for a change that did not take place.
TEST_F(SiteSettings, AFailedSaveChangesNothing)
{
    signed_in();
    auto const before = backend::config();
    write_file(dir.path() / "plain-file", "x");
    auto changed = await(backend::set_config(manager, dir.path() / "plain-file" / "backend.json", "https://new.example", std::nullopt));
    ASSERT_FALSE(changed);
    EXPECT_TRUE(changed.error().starts_with("saving backend.json: ")) << changed.error();
    EXPECT_EQ(state(), "signed_in") << "the account stays signed in to the site still in force";
    EXPECT_EQ(backend::config(), before);
    EXPECT_TRUE(site.requests_to("/api/auth/sign-out").empty());
    EXPECT_TRUE(event_names().empty());
}

// The attempt ends with the same reason as a signed-in session would, but since no token was
// issued there is no sign-out to send.
TEST_F(SiteSettings, ChangingTheSiteWhileSigningInEndsTheAttemptWithoutTheSite)
{
    make();
    site.script([](site::Script& s) { s.interval = 3600; });
    ASSERT_TRUE(await(manager->sign_in_begin()));
    auto const before = site.requests().size();
    ASSERT_TRUE(await(backend::set_config(manager, path(), "https://new.example", std::nullopt)));
    EXPECT_EQ(reason(), "Signed out of " + host + ": the server changed.");
    EXPECT_EQ(site.requests().size(), before);
}

// One settings file is carried through all steps, so their order matters: later checks rely on the
// relay saved by the first.
TEST_F(SiteSettings, ValuesResetsAndTheEnvironment)
{
    make();
    // The values already in force: saved, announced, no redial.
    auto same = await(backend::set_config(manager, path(), site.origin(), "https://relay.site.example"));
    ASSERT_TRUE(same);
    EXPECT_EQ(event_names(), (std::vector<std::string> {"backend-changed"}));
    EXPECT_EQ(read_file(path()), "{\n  \"site_origin\": \"" + site.origin() + "\",\n  \"relay_url\": \"https://relay.site.example\"\n}");

    // Blanks and separators alone leave no relay in the list, which is an error and not a reset.
    // In the next call both values are bad, and the site's error is the one reported.
    EXPECT_EQ(await(backend::set_config(manager, path(), "https://a.example", " ,\n")),
        std::unexpected(std::string("Relay URL is empty")));
    EXPECT_EQ(await(backend::set_config(manager, path(), "ftp://a.example", "also bad")),
        std::unexpected(std::string("Site URL must be an https URL")));

    // A relay list the environment supplies stays out of the file.
    env.set(backend::RELAY_VARIABLE, "https://env-relay.example");
    // The configuration in force was resolved before the variable was set, so it is resolved again
    // from the file and the environment. The same is needed after the variable is removed.
    backend::replace_current(backend::resolve_all(backend::load_file(path())));
    auto with_env = await(backend::set_config(manager, path(), site.origin(), "https://other-relay.example"));
    ASSERT_TRUE(with_env);
    EXPECT_EQ(with_env->relay_url.source, backend::BackendSource::env);
    // The environment's relay stays in force, so the value passed in is not saved; the file keeps
    // the one from the first step.
    EXPECT_EQ(backend::load_file(path()).relay_url, "https://relay.site.example");
    env.set(backend::RELAY_VARIABLE, std::nullopt);
    backend::replace_current(backend::resolve_all(backend::load_file(path())));

    // A blank text and nullopt both mean a return to the default. With neither value left to
    // store, the file is removed instead of being written empty.
    auto reset = await(backend::set_config(manager, path(), "  ", std::nullopt));
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->site_origin.source, backend::BackendSource::fallback);
    EXPECT_EQ(reset->relay_url.source, backend::BackendSource::fallback);
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_TRUE(wait_until([&] { return redials.load() >= 1; }));
}

}
