// Voice and push registration against a stand-in site on 127.0.0.1: the session's token and origin
// on every request, signed out versus signed in, the site's refusals and garbage, a site that never
// answers, and the grant's own reading of its answer.
#include "account/account.hpp"
#include "backend/backend.hpp"
#include "hosts/testing/files.hpp"
#include "push/push.hpp"
#include "rt/runtime.hpp"
#include "voice/voice.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using hosts::testing::TempDir;
using nlohmann::json;

// Spawns the coroutine on a fresh strand of the runtime and waits for it on the test thread. An
// exception from the coroutine comes out of get().
template<class T>
T await(asio::awaitable<T> task)
{
    return asio::co_spawn(asio::make_strand(rt::executor()), std::move(task), asio::use_future).get();
}

// The body is kept as raw bytes, since a recording is not JSON and the exact text of some requests
// is compared.
struct Seen {
    std::string method;
    std::string path;
    std::string authorization;
    std::string content_type;
    std::string user_agent;
    std::string body;
};

// By default a successful, empty JSON object. The type can be changed for answers that are HTML or
// plain text.
struct Answer {
    int status = 200;
    std::string body = "{}";
    std::string type = "application/json";
};

// Takes GET, POST and DELETE on any path and gives them all the same answer. A request to the
// wrong path is thus recorded and shows up in the comparison instead of as a 404.
class StandInSite {
public:
    StandInSite()
    {
        auto handler = [this](httplib::Request const& request, httplib::Response& response) {
            Answer made;
            {
                std::unique_lock lock(m_mutex);
                m_seen.push_back({request.method, request.path, request.get_header_value("Authorization"),
                    request.get_header_value("Content-Type"), request.get_header_value("User-Agent"), request.body});
                // Copied before the wait, so a held request answers with what was set when it
                // arrived. Waiting lets go of the mutex, which keeps answer() and seen() usable
                // meanwhile.
                made = m_answer;
                if (m_hold)
                    m_release.wait(lock, [this] { return !m_hold; });
            }
            response.status = made.status;
            response.set_content(made.body, made.type);
        };
        m_server.Get(".*", handler);
        m_server.Post(".*", handler);
        m_server.Delete(".*", handler);
        // The port is bound before the thread starts, so origin() and host() are right as soon as
        // the constructor returns.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() only ends a server that has begun to listen.
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~StandInSite()
    {
        // Wakes a held handler first; otherwise the server could not finish and the join would not
        // return.
        release();
        m_server.stop();
        m_thread.join();
    }

    // The origin, with its scheme, is what a session or a grant is given; the host without it is
    // what the sentences for the user name.
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
    // Stays in force for later requests until it is replaced, so one call can cover several
    // requests.
    void answer(Answer answer)
    {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(answer);
    }
    void hold()
    {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_hold = false;
        m_release.notify_all();
    }
    std::vector<Seen> seen() const
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_release;
    bool m_hold = false;
    Answer m_answer;
    std::vector<Seen> m_seen;
};

// Gives each test its own data directory, site and account manager. The manager starts without a
// session from the test, so tests that need one call sign_in.
class SiteTest : public ::testing::Test {
protected:
    SiteTest()
    {
        account::AccountManager::Options options;
        options.data_dir = dir.path();
        options.request_limit = 10s;
        account = account::AccountManager::create(options);
    }
    ~SiteTest() override { account->replace(account::SignedOut {}); }

    // Puts a session straight into the manager without asking the site, so the recorded requests
    // are just those of the call under test. The origin is a parameter because it decides where
    // the requests go.
    void sign_in(std::string origin)
    {
        account->replace(account::SignedIn {"session-token", std::move(origin), {"user-1", "Ada", "a@example.com", true, {}}, {}, {}});
    }

    TempDir dir;
    StandInSite site;
    std::shared_ptr<account::AccountManager> account;
};

// ---- Voice ----

TEST_F(SiteTest, SignedOutVoiceSendsNothing)
{
    // The missing session is noticed before anything is sent: both calls give the sign-in sentence
    // and the site records no request.
    EXPECT_EQ(await(voice::usage(*account)), voice::Reply(std::unexpected(std::string(voice::SIGN_IN))));
    EXPECT_EQ(await(voice::transcribe(*account, "RIFF")), voice::Reply(std::unexpected(std::string(voice::SIGN_IN))));
    EXPECT_TRUE(site.seen().empty());
}

TEST_F(SiteTest, VoiceGoesToTheSessionsSiteWithItsToken)
{
    sign_in(site.origin());
    site.answer({200, R"({"remaining_ms": 60000, "max_ms": 120000})"});
    EXPECT_EQ(await(voice::usage(*account)), voice::Reply(json {{"remaining_ms", 60000}, {"max_ms", 120000}}));

    // The length is given because the recording contains zero bytes: 4 for RIFF, 4 zeros, 4 for
    // WAVE and 2 more make 14. Without it the string would end after "RIFF", and the test could
    // not tell whether binary data arrives whole.
    std::string const recording("RIFF\0\0\0\0WAVE\xff\x01", 14);
    site.answer({200, R"({"text": "hello", "usage": {"remaining_ms": 1}})"});
    EXPECT_EQ(await(voice::transcribe(*account, recording)),
        voice::Reply(json {{"text", "hello"}, {"usage", {{"remaining_ms", 1}}}}));
    // An empty recording is still sent.
    EXPECT_TRUE(await(voice::transcribe(*account, "")));

    auto const seen = site.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method + " " + seen[0].path, "GET /api/voice/usage");
    EXPECT_EQ(seen[1].method + " " + seen[1].path, "POST /api/voice/transcribe");
    EXPECT_EQ(seen[1].content_type, "audio/wav");
    EXPECT_EQ(seen[1].body, recording);
    EXPECT_EQ(seen[2].body, "");
    for (auto const& s : seen) {
        EXPECT_EQ(s.authorization, "Bearer session-token");
        EXPECT_EQ(s.user_agent, "Kestrane/0.1.1 (linux)");
    }
}

TEST_F(SiteTest, VoiceFailuresAreSentencesForTheUser)
{
    sign_in(site.origin());
    auto const host = site.host();
    struct Row {
        char const* name;
        Answer answer;
        std::string message;
    };
    // A 401 has a fixed sentence that ignores the site's own text. Otherwise a non-blank "error"
    // is passed on as it is. A blank one leads to the status sentence, and the "message" beside it
    // is not consulted. A page that is not JSON also ends in the status sentence.
    Row const rows[] = {
        {"401", {401, R"({"error": "expired"})"}, host + " did not accept this device's session; sign in again"},
        {"the site's own error", {429, R"({"error": "Voice limit reached for today"})"}, "Voice limit reached for today"},
        {"a blank error hides the message", {403, R"({"error": "  ", "message": "forbidden"})"}, host + " answered 403 Forbidden"},
        {"an HTML error page", {502, "<html>bad gateway</html>", "text/html"}, host + " answered 502 Bad Gateway"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        site.answer(row.answer);
        // Both calls are checked against the same row, since they must turn a failure into the
        // same sentence.
        EXPECT_EQ(await(voice::usage(*account)), voice::Reply(std::unexpected(row.message)));
        EXPECT_EQ(await(voice::transcribe(*account, "RIFF")), voice::Reply(std::unexpected(row.message)));
    }
    // A 2xx that is not JSON is an unreadable answer, not a status sentence.
    site.answer({200, "not json", "text/plain"});
    auto const garbage = await(voice::usage(*account));
    ASSERT_FALSE(garbage);
    // Only the beginning is compared; what follows the colon describes the decoding failure and is
    // not fixed here.
    EXPECT_TRUE(garbage.error().starts_with("Couldn't reach " + host + ": ")) << garbage.error();
    // None of them signs the user out.
    EXPECT_TRUE(account->bearer());
}

TEST_F(SiteTest, ASilentSiteTimesOutWithTheReachSentence)
{
    sign_in(site.origin());
    site.hold();
    // The limit passed with this call, 500 ms, takes effect instead of the 10 seconds set in the
    // account's options.
    auto const answer = await(voice::transcribe(*account, "RIFF", 500ms));
    EXPECT_EQ(answer, voice::Reply(std::unexpected("Couldn't reach " + site.host() + ": timed out")));
    site.release();
}

TEST_F(SiteTest, AClosedPortIsAConnectionFailure)
{
    sign_in("http://127.0.0.1:9");
    EXPECT_EQ(await(voice::usage(*account)), voice::Reply(std::unexpected(std::string("Couldn't reach 127.0.0.1:9: connection failed"))));
}

// ---- Push: the account's devices ----

TEST_F(SiteTest, DeviceCommandsNeedASession)
{
    // The comparison covers the flag as well as the sentence, for both commands.
    push::PushError const expected {push::SIGN_IN, false};
    EXPECT_EQ(await(push::account_register(*account, {"d", "ios", "t", false, "pk", "Phone"})).error(), expected);
    EXPECT_EQ(await(push::account_unregister(*account, "d")).error(), expected);
    EXPECT_TRUE(site.seen().empty());
}

TEST_F(SiteTest, DevicesAreAddedAndRemovedWithTheSession)
{
    sign_in(site.origin());
    // For registering, a 2xx status is enough: this body is not JSON and the call still succeeds.
    // The empty body below shows the same for removing a device.
    site.answer({201, "not read"});
    EXPECT_TRUE(await(push::account_register(*account, {"dev-1", "ios", "tok", true, "pk", "Ada's phone"})));
    site.answer({200, ""});
    EXPECT_TRUE(await(push::account_unregister(*account, "dev-1")));
    // With no "error" in the answer, its "message" becomes the sentence. The 401 below has an
    // empty body and gets the same sentence as a voice request would.
    site.answer({404, R"({"message": "No such device"})"});
    EXPECT_EQ(await(push::account_unregister(*account, "dev-2")).error(), (push::PushError {"No such device", false}));
    site.answer({401, ""});
    EXPECT_EQ(await(push::account_register(*account, {"d", "ios", "t", false, "pk", "P"})).error().message,
        site.host() + " did not accept this device's session; sign in again");

    auto const seen = site.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method + " " + seen[0].path, "POST /api/push/devices");
    EXPECT_EQ(json::parse(seen[0].body),
        (json {{"device_id", "dev-1"}, {"device_pubkey", "pk"}, {"device_token", "tok"}, {"label", "Ada's phone"},
            {"platform", "ios"}, {"sandbox", true}}));
    // The 13 characters reach up to and including the colon. The parsed comparison above cannot
    // see the order of members, so the text is checked as well.
    EXPECT_EQ(seen[0].body.substr(0, 13), R"({"device_id":)"); // members in alphabetical order
    EXPECT_EQ(seen[1].method + " " + seen[1].path, "DELETE /api/push/devices");
    // This DELETE names its device in a JSON body; the path is the same as for adding one.
    EXPECT_EQ(seen[1].body, R"({"device_id":"dev-1"})");
    for (auto const& s : seen)
        EXPECT_EQ(s.authorization, "Bearer session-token");
}

TEST_F(SiteTest, AnUnreachableSiteForDevices)
{
    sign_in("http://127.0.0.1:9");
    EXPECT_EQ(await(push::account_unregister(*account, "d")).error(),
        (push::PushError {"Couldn't reach 127.0.0.1:9: connection failed", false}));
}

// ---- Push: grants ----

TEST_F(SiteTest, AGrantCarriesTheTokenOnlyToTheSessionsOwnSite)
{
    // A complete grant with a 2xx status wins: the "error" beside it is ignored.
    site.answer({200, R"({"grant": "g-1", "expires_at": 1700000000000, "error": "ignored"})"});
    struct Row {
        char const* name;
        std::optional<std::string> session_origin;
        std::string authorization;
    };
    // The token goes along only when the session's origin is the site being asked. In the other
    // two rows the grant is still requested and given, but with no Authorization header, so one
    // site's token is not shown to another.
    Row const rows[] = {
        {"signed out", std::nullopt, ""},
        {"a session of another site", "https://other.example", ""},
        {"a session of this site", site.origin(), "Bearer session-token"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row sets the session anew, because the account would otherwise keep the one from
        // the row before.
        if (row.session_origin)
            sign_in(*row.session_origin);
        else
            account->replace(account::SignedOut {});
        auto const granted = await(push::grant(account.get(), site.origin(), "ios", "apns-token", false));
        ASSERT_TRUE(granted) << granted.error().message;
        EXPECT_EQ(*granted, (push::Grant {"g-1", 1700000000000}));
        auto const last = site.seen().back();
        EXPECT_EQ(last.method + " " + last.path, "POST /api/push/grant");
        EXPECT_EQ(last.authorization, row.authorization);
        EXPECT_EQ(last.body, R"({"device_token":"apns-token","platform":"ios","sandbox":false})");
    }
}

TEST_F(SiteTest, AGrantAnswerWithoutAGrantFails)
{
    auto const host = site.host();
    struct Row {
        char const* name;
        Answer answer;
        std::string message; // a prefix for the decoding failures
        bool prefix = false;
    };
    // A body that can be read but holds no usable grant gives its "error", or else the status
    // sentence. A status outside 2xx fails even with a whole grant. A body that cannot be read as
    // a grant gets "with no grant: " and a reason, whatever the status. That covers an empty body,
    // HTML, a grant that is a number and a member given twice.
    Row const rows[] = {
        {"2xx without expires_at, with an error", {200, R"({"grant": "g", "error": "not now"})"}, "not now"},
        {"2xx without expires_at", {200, R"({"grant": "g"})"}, host + " answered 200 OK"},
        {"non-2xx with a whole grant", {403, R"({"grant": "g", "expires_at": 5})"}, host + " answered 403 Forbidden"},
        {"non-2xx with an error", {429, R"({"error": "Too many devices"})"}, "Too many devices"},
        {"an empty body", {200, ""}, host + " answered 200 OK with no grant: ", true},
        {"an HTML page", {500, "<html>oops</html>", "text/html"}, host + " answered 500 Internal Server Error with no grant: ", true},
        {"a numeric grant", {200, R"({"grant": 5, "expires_at": 5})"}, host + " answered 200 OK with no grant: ", true},
        {"grant twice", {200, R"({"grant": "a", "grant": "b", "expires_at": 5})"}, host + " answered 200 OK with no grant: ", true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        site.answer(row.answer);
        // No account is needed for a grant: a null pointer asks without a session.
        auto const granted = await(push::grant(nullptr, site.origin(), "ios", "t", true));
        ASSERT_FALSE(granted);
        EXPECT_FALSE(granted.error().unsupported);
        // The reason after the colon comes from decoding, so those rows pin only the text before
        // it.
        if (row.prefix)
            EXPECT_TRUE(granted.error().message.starts_with(row.message)) << granted.error().message;
        else
            EXPECT_EQ(granted.error().message, row.message);
    }
}

TEST_F(SiteTest, AGrantFromASiteThatCannotBeReached)
{
    site.hold();
    // The short limit ends the wait on the held site. The sentence differs from the one for voice
    // and devices: the host comes first, followed by "could not be reached".
    auto const silent = await(push::grant(nullptr, site.origin(), "ios", "t", false, 500ms));
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().message.starts_with(site.host() + " could not be reached: ")) << silent.error().message;
    // Lets the held handler finish. The request below goes to another port and does not depend on
    // it.
    site.release();
    // A path on the origin is cut from the host in the messages.
    auto const closed = await(push::grant(nullptr, "http://127.0.0.1:9/base", "ios", "t", false));
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().message.starts_with("127.0.0.1:9 could not be reached: ")) << closed.error().message;
}

}
