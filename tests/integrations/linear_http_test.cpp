// The Linear integration against a stand-in GraphQL server on 127.0.0.1: what is sent (the key as
// the whole "Authorization" value, user text only in variables), connecting and its failures, the
// issue list and search with the exact hit, one issue in full, and a server that never answers.
#include "hosts/testing/files.hpp"
#include "linear/issues.hpp"
#include "linear/linear.hpp"
#include "platform/unix/testing/scoped_env.hpp"
#include "rt/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using hosts::testing::TempDir;
using linear::Code;
using linear::LinearError;
using nlohmann::json;

// Runs the coroutine on its own strand of the runtime's executor and blocks the test thread until
// it ends. Through the future, get() also rethrows an exception that escapes the coroutine, so it
// fails the test that awaited it.
template<class T>
T await(asio::awaitable<T> task)
{
    return asio::co_spawn(asio::make_strand(rt::executor()), std::move(task), asio::use_future).get();
}

// One request as the server received it. A header that was not sent reads as an empty string.
struct Seen {
    std::string authorization;
    std::string user_agent;
    std::string content_type;
    json body;
};

struct Answer {
    int status = 200;
    std::string body;
};

// Answers each POST /graphql with what `answer` makes of its body; records every request.
class StandInLinear {
public:
    StandInLinear()
    {
        // httplib runs this handler on its own threads, and two requests can be inside it at once,
        // so the shared members are touched only while m_mutex is held.
        m_server.Post("/graphql", [this](httplib::Request const& request, httplib::Response& response) {
            // With exceptions turned off, a body that is not JSON becomes a discarded value
            // instead of throwing inside the handler.
            Seen seen {request.get_header_value("Authorization"), request.get_header_value("User-Agent"),
                request.get_header_value("Content-Type"), json::parse(request.body, nullptr, false)};
            std::function<Answer(json const&)> answer;
            {
                std::unique_lock lock(m_mutex);
                // Recorded before any holding, so wait_for_requests can count a request that has
                // not been answered yet.
                m_seen.push_back(seen);
                m_arrived.notify_all();
                // Copied under the lock and called after it is dropped, so the test's callback
                // runs without the mutex. The copy is made before the wait: a held request keeps
                // the answer that was set when it arrived, even if answer() is called meanwhile.
                answer = m_answer;
                // Waiting gives up the mutex, which lets a second request in to be recorded while
                // the first is still held.
                if (m_hold)
                    m_release.wait(lock, [this] { return !m_hold; });
            }
            auto const made = answer(seen.body);
            response.status = made.status;
            response.set_content(made.body, "application/json");
        });
        // Binding happens here, before the thread starts, so m_port is settled by the time
        // endpoint() is first read; the thread only listens.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() only ends a server that has begun to listen.
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!m_server.is_running() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~StandInLinear()
    {
        // A handler still waiting on m_release would keep the server from finishing, and the join
        // below would hang. Holding must therefore end before stop().
        release();
        m_server.stop();
        // The thread and the handlers use this object's members, so it has to be over before they
        // are destroyed.
        m_thread.join();
    }

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/graphql"; }

    // Replaces the answer for requests that arrive from now on; it stays in force until the next
    // call.
    void answer(std::function<Answer(json const&)> answer)
    {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(answer);
    }
    // Every answer waits until `release`.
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
    // Counts the requests since the server started, not since this call. Returns false when the
    // limit passes with fewer than n.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = 20s)
    {
        std::unique_lock lock(m_mutex);
        return m_arrived.wait_for(lock, limit, [&] { return m_seen.size() >= n; });
    }
    // Hands out a copy, so a test can walk through it while further requests are being recorded.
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
    std::condition_variable m_arrived;
    std::condition_variable m_release;
    // The condition both sides agree on under m_mutex. A handler that arrives after release() sees
    // false and does not wait, so a notification cannot be missed.
    bool m_hold = false;
    std::vector<Seen> m_seen;
    std::function<Answer(json const&)> m_answer = [](json const&) { return Answer {200, R"({"data": {}})"}; };
};

// Wraps a value in the "data" member where GraphQL puts its results, with status 200. Failures are
// written out by hand in the tests, as they need "errors" or another status.
Answer data(json value)
{
    return {200, json {{"data", std::move(value)}}.dump()};
}

// An issue node as a list query would return it. The time is plain text so that a test can pass an
// unreadable one, and without an assignee the member is present but null.
json issue(std::string id, std::string updated, std::string state_type = "started", std::optional<std::string> assignee = {})
{
    json out {{"identifier", id}, {"title", "T " + id}, {"url", "https://linear.example/" + id}, {"updatedAt", updated},
        {"state", {{"type", state_type}, {"name", state_type}}}, {"labels", {{"nodes", json::array()}}}};
    out["assignee"] = assignee ? json {{"id", *assignee}} : json(nullptr);
    return out;
}

// Keeps the order of the list, so comparing the result checks sorting and duplicates as well as
// membership.
std::vector<std::string> keys_of(std::vector<linear::LinearIssueSummary> const& list)
{
    std::vector<std::string> keys;
    for (auto const& s : list)
        keys.push_back(s.key);
    return keys;
}

// Gives each test its own data directory and server. Members are destroyed in reverse order, so
// the server stops first and the directory goes last.
class LinearHttp : public ::testing::Test {
protected:
    LinearHttp()
    {
        // Must come before a test saves or loads the key file, which would otherwise not land in
        // the temporary directory.
        env.set("GW_CLIENT_DATA_DIR", dir.path().string());
        linear::client::configure({.endpoint = server.endpoint(), .limit = 10s});
    }
    // The client's configuration outlives the fixture, so it is reset here, before the server it
    // points to is destroyed.
    ~LinearHttp() override { linear::client::configure({}); }

    // Writes the key file directly instead of connecting, so no request is recorded. "viewer-1" is
    // the user id that the "mine" tests compare assignees with.
    void connected() { ASSERT_TRUE(linear::save_file({"lin_key", "Ada", "Acme", "viewer-1"})); }

    TempDir dir;
    platform::unix::testing::ScopedEnv env;
    StandInLinear server;
};

TEST_F(LinearHttp, ConnectStoresTheTrimmedKeyLinearAccepted)
{
    // The organization is null, which is accepted: the workspace name in the status and in the
    // stored file becomes empty.
    server.answer([](json const&) { return data({{"viewer", {{"id", "viewer-1"}, {"name", "Ada"}}}, {"organization", nullptr}}); });
    auto const status = await(linear::linear_connect("  lin_api_abc\n"));
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, (linear::LinearStatus {true, "Ada", ""}));
    EXPECT_EQ(linear::load_file(), (linear::KeyFile {"lin_api_abc", "Ada", "", "viewer-1"}));
    // 0600 lets only the owner read and write the file that holds the key.
    EXPECT_EQ(hosts::testing::file_mode(linear::key_file_path()), 0600u);

    auto const seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].authorization, "lin_api_abc");
    EXPECT_EQ(seen[0].user_agent, "Kestrane/0.1.1 (linux)");
    EXPECT_EQ(seen[0].content_type, "application/json");
    // The variables are sent as an empty object even though this query takes none.
    EXPECT_EQ(seen[0].body,
        (json {{"query", "query { viewer { id name } organization { name } }"}, {"variables", json::object()}}));
}

TEST_F(LinearHttp, AFailedConnectLeavesTheStoredKey)
{
    struct Row {
        char const* name;
        Answer answer;
        LinearError error;
    };
    // A 401 is decided by its status, whatever the body holds, while an authentication error can
    // also come with status 200 and is then known by its extension code. An answer without
    // readable data ends in a sentence naming the status. A viewer needs both a name and an id
    // that is text: the number 5 is refused.
    Row const rows[] = {
        {"401 with a page", {401, "<html>no</html>"}, {Code::unauthorized, linear::KEY_REJECTED}},
        {"authentication error", {200, R"({"errors": [{"message": "bad", "extensions": {"code": "AUTHENTICATION_ERROR"}}]})"},
            {Code::unauthorized, linear::KEY_REJECTED}},
        {"rate limited", {429, R"({"errors": [{"message": "x", "extensions": {"code": "RATELIMITED"}}]})"},
            {Code::other, linear::RATE_LIMITED}},
        {"server error", {503, "upstream down"}, {Code::other, "Linear answered HTTP 503 with no data."}},
        {"garbage", {200, "\x01\x02garbage"}, {Code::other, "Linear answered HTTP 200 with no data."}},
        {"no viewer name", data({{"viewer", {{"id", "v"}}}}), {Code::other, linear::WHOSE_KEY}},
        {"viewer id not text", data({{"viewer", {{"id", 5}, {"name", "Ada"}}}}), {Code::other, linear::WHOSE_KEY}},
    };
    connected();
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        server.answer([&](json const&) { return row.answer; });
        auto const status = await(linear::linear_connect("new_key"));
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), row.error);
        // The key from connected() is still there after each refusal: the new key is stored only
        // once Linear has accepted it.
        EXPECT_EQ(linear::load_file()->key, "lin_key");
    }
}

TEST_F(LinearHttp, AnUnreachableLinearIsANetworkError)
{
    // Relies on nothing listening on port 9 of the loopback address. The refusal comes at once,
    // far inside the 10 seconds, so the sentence speaks of the connection and not of a timeout.
    linear::client::configure({.endpoint = "http://127.0.0.1:9/graphql", .limit = 10s});
    auto const status = await(linear::linear_connect("k"));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), (LinearError {Code::network, "Couldn't reach Linear: the connection failed."}));
}

TEST_F(LinearHttp, ASilentLinearTimesOutWithinTheLimit)
{
    linear::client::configure({.endpoint = server.endpoint(), .limit = 500ms});
    server.hold();
    auto const started = std::chrono::steady_clock::now();
    auto const status = await(linear::linear_connect("k"));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), (LinearError {Code::network, "Couldn't reach Linear: the request timed out."}));
    // Much looser than the 500 ms limit, so a slow machine does not fail the test, yet a request
    // that ignored its limit would not pass unnoticed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    server.release();
}

TEST_F(LinearHttp, ListsChooseTheirDocumentAndLimit)
{
    connected();
    struct Row {
        char const* name;
        bool mine;
        std::optional<std::string> query;
        std::optional<std::uint32_t> limit;
        char const* root;
        int n;
    };
    // The limit is brought into the range 1 to 250 and is 30 when absent: 0 becomes 1 and 1000
    // becomes 250. A query of blanks counts as no query, so it lists instead of searching.
    Row const rows[] = {
        {"all, default limit", false, std::nullopt, std::nullopt, "issues", 30},
        {"mine, limit 0 asks for 1", true, std::nullopt, 0, "viewer", 1},
        {"blank query lists; 1000 asks for 250", false, "   ", 1000, "issues", 250},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        server.answer([](json const&) { return data({{"issues", {{"nodes", {issue("A-1", "2024-01-01T00:00:00Z")}}}}}); });
        // The server keeps the requests of earlier rows, so the count is taken first and exactly
        // one more is expected.
        auto const before = server.seen().size();
        auto const list = await(linear::linear_issues(row.query, row.mine, row.limit));
        ASSERT_TRUE(list);
        auto const seen = server.seen();
        ASSERT_EQ(seen.size(), before + 1);
        auto const& body = seen.back().body;
        EXPECT_EQ(body["variables"], (json {{"n", row.n}}));
        EXPECT_TRUE(body["query"].get<std::string>().starts_with(
            row.mine ? "query($n: Int!) { viewer { assignedIssues(" : "query($n: Int!) { issues("));
        EXPECT_EQ(seen.back().authorization, "lin_key");
    }
}

TEST_F(LinearHttp, AListIsOrderedOpenFirstThenNewestAndCut)
{
    connected();
    server.answer([](json const&) {
        return data({{"issues",
            {{"nodes",
                {issue("A-1", "2024-01-01T00:00:00Z", "completed"), issue("A-2", "2024-01-02T00:00:00Z"),
                    issue("A-3", "bad time"), issue("A-4", "2024-01-03T00:00:00Z", "duplicate"),
                    issue("A-5", "2024-01-02T00:00:00Z"), json {{"identifier", 7}}}}}}});
    });
    auto const list = await(linear::linear_issues(std::nullopt, false, 4));
    ASSERT_TRUE(list);
    // Open issues come first: A-2 and A-5 share a time and keep the server's order, and A-3
    // follows because its time cannot be read. Of the closed ones, A-4 is newer than A-1. The node
    // with a numeric identifier is dropped, and the limit of 4 then cuts A-1. Cutting before
    // sorting would have lost A-5 instead.
    EXPECT_EQ(keys_of(*list), (std::vector<std::string> {"A-2", "A-5", "A-3", "A-4"}));
}

TEST_F(LinearHttp, ASearchWithAnIdentifierPutsTheExactHitFirstOnce)
{
    connected();
    // Atomic because it is raised on a server thread and read on the test thread.
    std::atomic<int> exact_asked {0};
    server.answer([&](json const& body) {
        if (body["query"].get<std::string>().starts_with("query($id: String!)")) {
            ++exact_asked;
            return data({{"issue", issue("ENG-42", "2020-01-01T00:00:00Z", "completed", "viewer-1")}});
        }
        return data({{"searchIssues",
            {{"nodes",
                {issue("ENG-1", "2024-01-01T00:00:00Z", "started", "viewer-1"),
                    issue("ENG-42", "2020-01-01T00:00:00Z", "completed", "viewer-1"),
                    issue("ENG-2", "2024-02-01T00:00:00Z", "started", "someone")}}}}});
    });
    // The text is trimmed for the search term, which keeps its "#" and its case. For the exact
    // request the "#" is dropped and the letters are raised: "  #eng-42 " asks for "ENG-42".
    auto const list = await(linear::linear_issues("  #eng-42 ", false, std::nullopt));
    ASSERT_TRUE(list);
    // ENG-42 is closed and the oldest, so sorting alone would put it last; it leads because it is
    // the exact hit. Both answers contain it, yet it is listed once. The other two follow newest
    // first.
    EXPECT_EQ(keys_of(*list), (std::vector<std::string> {"ENG-42", "ENG-2", "ENG-1"}));
    EXPECT_EQ(exact_asked.load(), 1);
    for (auto const& seen : server.seen()) {
        auto const& variables = seen.body["variables"];
        if (variables.contains("term"))
            EXPECT_EQ(variables, (json {{"term", "#eng-42"}, {"n", 30}}));
        else
            EXPECT_EQ(variables, (json {{"id", "ENG-42"}}));
    }

    // Only the user's: someone's issue goes; the pinned hit stays first.
    auto const mine = await(linear::linear_issues("ENG-42", true, std::nullopt));
    ASSERT_TRUE(mine);
    EXPECT_EQ(keys_of(*mine), (std::vector<std::string> {"ENG-42", "ENG-1"}));
}

TEST_F(LinearHttp, BothSearchRequestsAreUnderWayAtOnce)
{
    connected();
    server.hold();
    // One answer serves both requests, since each reads its own member. A null issue means no
    // exact hit.
    server.answer([](json const&) { return data({{"searchIssues", {{"nodes", json::array()}}}, {"issue", nullptr}}); });
    // Spawned without await(), which would block here while the server holds its answers.
    auto future = asio::co_spawn(asio::make_strand(rt::executor()), linear::linear_issues("ENG-9", false, 5), asio::use_future);
    // The second request arrives while the first is still held.
    EXPECT_TRUE(server.wait_for_requests(2));
    // Has to come before future.get(), or the search would stay unanswered until its own time
    // limit.
    server.release();
    auto const list = future.get();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

TEST_F(LinearHttp, TheExactHitsFailureDecidesOnlyWhenItIsNotNotFound)
{
    connected();
    struct Row {
        char const* name;
        Answer exact;
        Answer search;
        std::expected<std::vector<std::string>, LinearError> expected;
    };
    auto const found = data({{"searchIssues", {{"nodes", {issue("ENG-1", "2024-01-01T00:00:00Z")}}}}});
    // Only "not found" from the exact request is forgiven, and the search then stands alone. A 401
    // there decides the outcome although the search succeeded. With no exact hit, a failed search
    // gives its own error. A hit that has an identifier but lacks the other fields is treated as
    // none.
    Row const rows[] = {
        {"not found: the plain search", {200, R"({"errors": [{"message": "Entity not found"}]})"}, found,
            std::vector<std::string> {"ENG-1"}},
        {"unauthorized wins over the search", {401, ""}, found,
            std::unexpected(LinearError {Code::unauthorized, linear::KEY_REJECTED})},
        {"a search failure is the failure", data({{"issue", nullptr}}), {500, ""},
            std::unexpected(LinearError {Code::other, "Linear answered HTTP 500 with no data."})},
        {"an unreadable hit is no hit", data({{"issue", {{"identifier", "ENG-7"}}}}), found, std::vector<std::string> {"ENG-1"}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The two requests can arrive in either order, so the answer is picked by the "id"
        // variable and not by counting.
        server.answer([&](json const& body) {
            return body["variables"].contains("id") ? row.exact : row.search;
        });
        auto const list = await(linear::linear_issues("eng-7", false, std::nullopt));
        if (row.expected) {
            ASSERT_TRUE(list) << list.error().message;
            EXPECT_EQ(keys_of(*list), *row.expected);
        } else {
            ASSERT_FALSE(list);
            EXPECT_EQ(list.error(), row.expected.error());
        }
    }
}

TEST_F(LinearHttp, AHitUnderAnotherIdentifierIsNotPinned)
{
    connected();
    server.answer([](json const& body) {
        if (body["variables"].contains("id"))
            return data({{"issue", issue("OPS-1", "2020-01-01T00:00:00Z", "completed")}});
        return data({{"searchIssues", {{"nodes", {issue("ENG-1", "2024-01-01T00:00:00Z")}}}}});
    });
    auto const list = await(linear::linear_issues("eng-5", false, std::nullopt));
    ASSERT_TRUE(list);
    // ENG-5 was asked for and OPS-1 came back. It stays in the list but is sorted like the rest,
    // so as a closed issue it follows the open ENG-1.
    EXPECT_EQ(keys_of(*list), (std::vector<std::string> {"ENG-1", "OPS-1"}));
}

TEST_F(LinearHttp, AFreeTextSearchSendsOnlyTheSearch)
{
    connected();
    server.answer([](json const&) { return data({{"searchIssues", {{"nodes", json::array()}}}}); });
    // None of these counts as an identifier: a leading digit, a second hyphen, a whole address,
    // and text with quotes and braces. So no exact request goes out beside the search.
    for (auto const* text : {"4ENG-42", "ENG-4-2", "https://linear.app/x/issue/ENG-4", "quote \" and { braces }"}) {
        SCOPED_TRACE(text);
        auto const before = server.seen().size();
        ASSERT_TRUE(await(linear::linear_issues(text, false, 3)));
        auto const seen = server.seen();
        ASSERT_EQ(seen.size(), before + 1);
        // The text travels as a variable; the document is the fixed one.
        EXPECT_EQ(seen.back().body["variables"], (json {{"term", text}, {"n", 3}}));
        EXPECT_FALSE(seen.back().body["query"].get<std::string>().contains(text));
    }
}

TEST_F(LinearHttp, OneIssueInFullAndItsNotFoundSentence)
{
    connected();
    struct Row {
        char const* key;
        Answer answer;
        std::string sent_id;
        std::expected<std::string, LinearError> expected; // the body of the detail
    };
    // The list fields plus those read only for a single issue: the description, which becomes the
    // body, the branch name and the comments.
    auto full = issue("ENG-3", "2024-01-01T00:00:00Z");
    full["description"] = "Fix it";
    full["branchName"] = "ada/eng-3";
    full["comments"] = {{"nodes", json::array()}};
    // An identifier is trimmed and raised to capitals, so " eng-3 " is sent as "ENG-3"; other text
    // is only trimmed. An "Entity not found" error and a null issue both become not_found, and the
    // sentence names the key as it was sent.
    Row const rows[] = {
        {" eng-3 ", data({{"issue", full}}), "ENG-3", std::string("Fix it")},
        {"eng-404", {200, R"({"errors": [{"message": "Entity not found: Issue"}]})"}, "ENG-404",
            std::unexpected(LinearError {Code::not_found, "ENG-404 isn't in your Linear workspace."})},
        {"  some uuid  ", data({{"issue", nullptr}}), "some uuid",
            std::unexpected(LinearError {Code::not_found, "some uuid isn't in your Linear workspace."})},
        {"ENG-5", {401, "{}"}, "ENG-5", std::unexpected(LinearError {Code::unauthorized, linear::KEY_REJECTED})},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.key);
        server.answer([&](json const&) { return row.answer; });
        auto const detail = await(linear::linear_issue(row.key));
        // Checked before the outcome, so what was sent is verified for the failing rows too.
        EXPECT_EQ(server.seen().back().body["variables"], (json {{"id", row.sent_id}}));
        if (row.expected) {
            ASSERT_TRUE(detail) << detail.error().message;
            EXPECT_EQ(detail->body, *row.expected);
            EXPECT_EQ(detail->branch_name, "ada/eng-3");
        } else {
            ASSERT_FALSE(detail);
            EXPECT_EQ(detail.error(), row.expected.error());
        }
    }
}

}
