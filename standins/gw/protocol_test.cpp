// The daemon as a client meets it: the real `gw` binary, started as a child process on a fresh
// data directory, spoken to over its real socket.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "testing/gw_harness.hpp"
#include "tied_child.hpp"

// POSIX leaves this declaration to the program. The last test hands it to `spawn_tied`, so that
// `gw pipe` runs there with this process's own environment.
extern char** environ;

namespace gw {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Daemon;
using testing::EnvOverrides;
using testing::json;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Gives each test a temporary root of its own and at most one current daemon. The members are
// destroyed in reverse order, so `m_daemon` goes before the `TempDir` that holds its data
// directory.
class GwDaemonTest : public ::testing::Test {
protected:
    // Only names the directory; nothing is created here. A test that writes into it has to start a
    // daemon first.
    void SetUp() override { m_data = m_root.path() / "data"; }

    // Calling it again replaces the daemon but keeps `m_data`, which is how the restart tests
    // bring a second process up on the first one's files. The new `Daemon` object is built before
    // the old one is destroyed, so those tests stop the old process themselves beforehand.
    bool start(std::vector<std::string> args = {}, EnvOverrides env = {})
    {
        m_daemon = std::make_unique<Daemon>(m_data, std::move(args), std::move(env));
        return m_daemon->start();
    }

    // Fatal gtest assertions need a function returning void, so a failed connection is only
    // recorded here and the caller gets a null pointer. A test that wants to stop at that point
    // asserts on the pointer itself.
    std::unique_ptr<Client> connect()
    {
        auto client = Client::connect(m_daemon->socket_path());
        EXPECT_NE(client, nullptr) << "cannot connect to " << m_daemon->socket_path();
        return client;
    }

    // The temporary stream is closed at the end of the statement, so the text is complete on disk
    // before the test makes its next connection. The stream reports no error when the directory is
    // missing.
    void write_faults(std::string const& text) { std::ofstream(m_data / "faults.json") << text; }

    TempDir m_root;
    std::filesystem::path m_data;
    std::unique_ptr<Daemon> m_daemon;
};

// A macro and not a function, because `ASSERT_TRUE` returns from the function it stands in: here
// that is the test itself, which must not go on without a daemon. On failure the daemon's log
// becomes the message.
#define START_DAEMON(...) ASSERT_TRUE(start(__VA_ARGS__)) << (m_daemon ? m_daemon->log() : std::string())

// Unwraps a successful response. An error response is recorded as a failure with its full text and
// yields null, without ending the test. Many callers drop the value and use the call only to check
// that the request succeeded.
json result_of(json const& response)
{
    EXPECT_TRUE(response.is_object() && response.contains("result")) << "not a success: " << response.dump();
    return response.is_object() ? response.value("result", json()) : json();
}

std::string create_session(Client& client, json extra = json::object())
{
    // A real folder: the agent writes the files it is allowed to write there.
    static TempDir const work;
    // `update` overwrites keys that are already there, so `extra` can replace the default folder
    // as well as add a title or an approval mode. The folder is static and thus outlives a daemon
    // that a test stops and starts again.
    json params { { "workspace_path", work.path().string() } };
    params.update(extra);
    return result_of(client.call("session.create", params))["session"].value("id", "");
}

// Builds the parameters of `session.prompt`. The content is a list of typed blocks, here a single
// text block; the explicit `json::array` keeps the braces from being read as an object.
json text_prompt(std::string const& session_id, std::string const& text)
{
    return { { "session_id", session_id }, { "content", json::array({ { { "type", "text" }, { "text", text } } }) } };
}

// A payload without a type gives an empty string, which matches none of the kinds compared
// against. The payload itself must be an object, since `value` throws on anything else.
std::string type_of(json const& payload)
{
    return payload.value("type", "");
}

// The event records of subscription `sub`, in arrival order, until `done` holds for the list
// collected so far. `on_event` may act on each one (answer an approval, for instance).
std::vector<json> collect_events(Client& client, std::string const& sub, std::function<bool(std::vector<json> const&)> done,
    std::function<void(json const&)> on_event = {}, std::chrono::milliseconds limit = 20s)
{
    // The deadline covers the whole collection and not each event, so a daemon that keeps sending
    // events without ever satisfying `done` still ends the loop.
    std::vector<json> events;
    auto const deadline = Clock::now() + limit;
    // `done` runs before the first read and therefore sees an empty list; predicates that look at
    // the last event must check for that.
    while (!done(events)) {
        // The time left is negative once the deadline has passed; it is raised to zero before it
        // is passed on.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto note = client.next_notification(std::max(left, 0ms));
        // Null means that nothing came in time. The events so far are still returned, so the
        // caller's comparisons show how far the turn got.
        if (note.is_null()) {
            ADD_FAILURE() << "the events of " << sub << " stopped after " << events.size();
            break;
        }
        // Skips snapshots, replays and events of other subscriptions. They are consumed by this,
        // so a test that wants to see one must read it before it collects.
        if (note["method"] != "event" || note["params"]["subscription_id"] != sub)
            continue;
        events.push_back(note["params"]["event"]);
        // The callback may make calls on the same client. Events that arrive ahead of those
        // responses must stay queued, or the checks for gapless numbering would fail.
        if (on_event)
            on_event(events.back());
    }
    return events;
}

// A turn is over once it ended and the session went back to idle.
bool turn_over(std::vector<json> const& events)
{
    // `collect_events` asks before anything has arrived, and `back()` on an empty vector is
    // undefined.
    if (events.empty())
        return false;
    auto const& last = events.back()["payload"];
    bool ended = std::any_of(events.begin(), events.end(), [](json const& e) {
        auto type = type_of(e["payload"]);
        return type == "turn_completed" || type == "turn_failed";
    });
    // Both conditions are needed. Stopping at `turn_completed` would leave the idle event unread,
    // and it would turn up at the head of the next collection.
    return ended && type_of(last) == "state_changed" && last["state"] == "idle";
}

// The kinds of the events, with runs of deltas folded into one entry.
std::vector<std::string> kinds(std::vector<json> const& events)
{
    std::vector<std::string> out;
    for (auto const& event : events) {
        auto const& p = event["payload"];
        auto type = type_of(p);
        std::string kind = type;
        // Item events carry the item in an inner payload whose type tells a message from a
        // command, giving for example `item_started:command_exec`.
        if (type == "item_started" || type == "item_completed")
            kind += ":" + type_of(p["payload"]);
        else if (type == "state_changed")
            kind += ":" + p.value("state", "");
        // How many deltas a text is cut into is not fixed, so a run counts as one. Only neighbours
        // fold: the deltas of the reply and those of the command stay two entries, because the end
        // of one item and the start of the next lie between them.
        if (type == "item_delta" && !out.empty() && out.back() == "item_delta")
            continue;
        out.push_back(kind);
    }
    return out;
}

// A unified diff whose hunks hold as many lines as their headers say.
void expect_well_formed_diff(std::string const& diff)
{
    // The assertions that stop do so only for this function; the calling test goes on with its
    // next check.
    std::istringstream in(diff);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_TRUE(line.starts_with("--- ")) << diff;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_TRUE(line.starts_with("+++ ")) << diff;
    // Groups 2 and 4 are the line counts of the old and the new side. The unified format leaves a
    // count of 1 out, so `@@ -1 +1,3 @@` means one old line and three new ones.
    std::regex const header(R"(@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@.*)");
    int hunks = 0;
    // After a hunk has used up its counts the next line must be another header, so a surplus line
    // at the end of a hunk is caught here.
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, header)) << "not a hunk header: " << line;
        ++hunks;
        int old_count = m[2].matched ? std::stoi(m[2]) : 1;
        int new_count = m[4].matched ? std::stoi(m[4]) : 1;
        // Reads until neither side is owed a line. With one old and three new lines, one context
        // line and two added ones bring both counts to zero.
        while (old_count > 0 || new_count > 0) {
            ASSERT_TRUE(std::getline(in, line)) << "the hunk ends early";
            ASSERT_FALSE(line.empty());
            // A context line belongs to both sides and so counts down both.
            if (line[0] == ' ') {
                --old_count;
                --new_count;
            } else if (line[0] == '-') {
                --old_count;
            } else if (line[0] == '+') {
                --new_count;
            } else {
                FAIL() << "not a hunk line: " << line;
            }
        }
        // The loop also ends when a count has gone below zero. A header `-1 +1,2` followed by two
        // context lines leaves the old count at -1, which fails here.
        EXPECT_EQ(old_count, 0);
        EXPECT_EQ(new_count, 0);
    }
    // Two file lines without a hunk would pass the loop untouched, hence the check that there was
    // at least one.
    EXPECT_GE(hunks, 1);
}

// Joins the text of one item's deltas in arrival order and passes over those of other items. The
// result should equal the text that the completed item carries.
std::string joined_deltas(std::vector<json> const& events, std::string const& item_id)
{
    std::string text;
    for (auto const& e : events) {
        auto const& p = e["payload"];
        if (type_of(p) == "item_delta" && p["item_id"] == item_id)
            text += p["delta"]["text"].get<std::string>();
    }
    return text;
}

// Returns the first match, or null when there is none. The pointer leads into `events` and holds
// only while that vector is left alone. It points at the event's payload, so the item's id and
// turn are beside the inner payload.
json const* completed_item(std::vector<json> const& events, std::string const& item_type)
{
    for (auto const& e : events) {
        auto const& p = e["payload"];
        if (type_of(p) == "item_completed" && type_of(p["payload"]) == item_type)
            return &p;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------

TEST(GwCommandLine, PrintsItsVersion)
{
    struct Case {
        char const* name;
        EnvOverrides env;
        std::string out;
    };
    // The last row tells a variable that is set but empty from one that is not set: a test for
    // presence alone would print `gw ` with nothing after it.
    Case const cases[] = {
        { "the build's version", {}, std::string("gw ") + GW_BUILT_VERSION + "\n" },
        { "overridden for a test", { { "GW_STANDIN_VERSION", "2.7.1" } }, "gw 2.7.1\n" },
        { "an empty override counts as none", { { "GW_STANDIN_VERSION", "" } }, std::string("gw ") + GW_BUILT_VERSION + "\n" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto run = testing::run_gw({ "--version" }, {}, row.env);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, row.out);
    }
}

TEST_F(GwDaemonTest, HelloAnswersEveryPingWithProtocolOneAndItsVersion)
{
    START_DAEMON({}, { { "GW_STANDIN_VERSION", "0.4.2" } });
    auto client = connect();
    // Health pings are hello requests too, each with a new id on the same connection.
    for (std::uint64_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Sent and awaited in two steps, because `call` would hide the id; the loop checks that
        // each answer carries the id of its own request.
        auto const id = client->request("hello", { { "client_version", "0.1.1" }, { "protocol", 1 } });
        auto response = client->response(id);
        ASSERT_EQ(response["id"], id) << response.dump();
        auto result = result_of(response);
        EXPECT_EQ(result["protocol"], 1);
        EXPECT_EQ(result["gateway_version"], "0.4.2");
        // Only the prefix is compared, so the test does not depend on what the build puts after
        // it.
        EXPECT_TRUE(result["gateway_platform"].get<std::string>().starts_with("linux-")) << result.dump();
    }
    // A handshake through a peer-to-peer path authenticates first; the local socket accepts it.
    EXPECT_EQ(result_of(client->call("auth", { { "account", true } }))["authenticated"], true);
    EXPECT_EQ(result_of(client->call("auth", { { "token", "t0k" } }))["authenticated"], true);
}

// Sends one bad line at a time over a single connection and follows each with a good request.
// Code, message and id are all compared, so an answer to the wrong line would show.
TEST_F(GwDaemonTest, BadInputGetsAnErrorAndTheConnectionKeepsServing)
{
    START_DAEMON();
    auto client = connect();
    // The padding alone is 9 << 20 = 9437184 bytes, above the limit of 8388608 that the refusal
    // names. The expected id is 12, so the daemon still has to find the id in a line it refuses
    // for its length.
    std::string const huge = "{\"id\":12,\"method\":\"hello\",\"params\":{\"pad\":\"" + std::string(9 << 20, 'x') + "\"}}\n";
    struct Case {
        char const* name;
        std::string line;
        // Null where the line has no usable id; otherwise the id has to come back even though the
        // request is refused.
        json id;
        int code;
        std::string message; // exact, or a prefix when it ends with "..."
    };
    // The codes are those of JSON-RPC: -32700 for text that does not parse, -32600 for an invalid
    // request, -32601 for an unknown method and -32602 for bad parameters. Several rows name a
    // session `x` that does not exist and still expect -32602, so parameters are checked before
    // the session is looked up.
    Case const cases[] = {
        { "not JSON", "nope\n", nullptr, -32700, "parse error..." },
        { "not an object", "[1,2]\n", nullptr, -32600, "a request must be a JSON object" },
        { "no id", R"({"method":"hello"})" "\n", nullptr, -32600, "the request has no `id`" },
        { "a method that is not a string", R"({"id":7,"method":5})" "\n", 7, -32600, "`method` must be a string" },
        { "an unknown method", R"({"id":8,"method":"session.fly","params":{}})" "\n", 8, -32601, "unknown method: session.fly" },
        { "params that are not an object", R"({"id":9,"method":"hello","params":[1]})" "\n", 9, -32602,
            "parameter `params` must be an object" },
        { "a version that is a string", R"({"id":10,"method":"session.list","params":{"since_version":"3"}})" "\n", 10, -32602,
            "parameter `since_version` must be a non-negative integer" },
        { "a negative wait", R"({"id":11,"method":"session.list","params":{"since_version":1,"wait_ms":-1}})" "\n", 11, -32602,
            "parameter `wait_ms` must be a non-negative integer" },
        { "a fractional cursor", R"({"id":13,"method":"session.attach","params":{"subscription_id":"s","session_id":"x","since_seq":1.5}})" "\n",
            13, -32602, "parameter `since_seq` must be a non-negative integer" },
        { "an unknown level", R"({"id":14,"method":"session.attach","params":{"subscription_id":"s","session_id":"x","level":"loud"}})" "\n",
            14, -32602, "parameter `level` must be \"status\" or \"full\"" },
        { "a missing session id", R"({"id":15,"method":"session.get","params":{}})" "\n", 15, -32602,
            "missing required parameter `session_id`" },
        { "content that is not a list", R"({"id":16,"method":"session.prompt","params":{"session_id":"x","content":"hi"}})" "\n",
            16, -32602, "parameter `content` must be an array" },
        { "a decision of no known type",
            R"({"id":17,"method":"approval.respond","params":{"approval_id":"a","decision":{"type":"maybe"}}})" "\n", 17, -32602,
            "parameter `decision` must have a `type` of \"allow\", \"deny\" or \"cancel_turn\"" },
        { "a pinned flag that is a string", R"({"id":18,"method":"session.set_pinned","params":{"session_id":"x","pinned":"yes"}})" "\n",
            18, -32602, "parameter `pinned` must be a boolean" },
        { "a line of several MiB", huge, 12, -32600, "request line longer than 8388608 bytes" },
    };
    // Starts well above the ids used in the table, so a late answer to a bad line cannot pass for
    // the answer to a hello.
    std::uint64_t next_hello = 1000;
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        client->send_raw(row.line);
        // The wait is generous because the last row has to pass more than 9 MiB through the socket
        // first.
        auto line = client->read_line(20s);
        ASSERT_TRUE(line.has_value()) << "no answer";
        auto response = json::parse(*line);
        EXPECT_EQ(response["id"], row.id);
        EXPECT_EQ(response["error"]["code"], row.code);
        auto const message = response["error"]["message"].get<std::string>();
        // Drops the three dots and compares what is left, so `parse error...` accepts any message
        // that begins with `parse error`.
        if (row.message.ends_with("...")) {
            EXPECT_TRUE(message.starts_with(row.message.substr(0, row.message.size() - 3))) << message;
        } else {
            EXPECT_EQ(message, row.message);
        }
        // The same connection still answers.
        client->send({ { "id", next_hello }, { "method", "hello" }, { "params", json::object() } });
        auto again = client->read_line();
        ASSERT_TRUE(again.has_value());
        // `EXPECT_EQ` evaluates its arguments once, so the increment happens once per row.
        EXPECT_EQ(json::parse(*again)["id"], next_hello++);
    }
}

// Everything goes out before anything is read. The answers must come back in the order of the
// lines, and blank lines must produce none.
TEST_F(GwDaemonTest, FramingTakesBlankLinesCrlfAndLinesCutAnywhere)
{
    START_DAEMON();
    auto client = connect();
    // An overlong line and a good one in the same write: the refusal, then the answer.
    client->send_raw(std::string(9 << 20, ' ') + "x\n" R"({"id":1,"method":"hello"})" "\r\n");
    // An empty line, a line of spaces ending in CRLF, and then the second request cut in the
    // middle of a key.
    client->send_raw("\n   \r\n" R"({"id":2,"met)");
    // Gives the daemon time to read the first part by itself. Without the pause the kernel could
    // hand over both parts together, and the cut would not be exercised.
    std::this_thread::sleep_for(50ms);
    client->send_raw(R"(hod":"hello"})" "\n" R"({"id":3,"method":"hello"})");
    client->shutdown_writes(); // the last line has no newline; the end of the stream ends it
    std::vector<json> answers;
    while (auto line = client->read_line())
        answers.push_back(json::parse(*line));
    // One refusal and three answers; a blank line taken for a request would add a fifth.
    ASSERT_EQ(answers.size(), 4u);
    // The overlong line is nothing but spaces and an `x`, so there is no id to answer with.
    EXPECT_EQ(answers[0]["id"], nullptr);
    EXPECT_EQ(answers[0]["error"]["code"], -32600);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[i]["id"], i);
        EXPECT_EQ(answers[i]["result"]["protocol"], 1);
    }
    EXPECT_TRUE(client->closed_by_peer()) << "the daemon closes once its answers are written";
}

// Runs one turn per row in a new session and compares the whole event stream with the expected
// kinds. A second connection watches the same turn at level `status`, and its events are checked
// against those of the full stream.
TEST_F(GwDaemonTest, APromptStreamsItsTurnInOrder)
{
    START_DAEMON();
    auto full = connect();
    auto status = connect();
    struct Case {
        char const* name;
        char const* prompt;
        json create;                  // extra session.create params
        std::optional<json> decision; // the answer to the approval, when one is asked
        std::vector<std::string> tail; // the kinds after the command's item
        std::optional<bool> applied;   // the file change's outcome, when there is one
        std::string summary;           // the approval's resolution
        std::string failure;           // the error of a failed turn
    };
    // The first prompt names the chat first; the turn follows.
    std::vector<std::string> const head {
        "session_title", "state_changed:running", "turn_started", "item_started:user_message", "item_completed:user_message",
        "item_started:agent_message", "item_delta", "item_completed:agent_message", "item_started:command_exec", "item_delta",
        "item_completed:command_exec",
    };
    // The scripted agent changes a file when the prompt contains `edit`, in either case of the
    // first letter. A denied edit still ends in `turn_completed`; only `cancel_turn` makes the
    // turn fail, and then there is no usage and no return to `running`.
    Case const cases[] = {
        { "no edit asked", "say hello", json::object(), std::nullopt, { "session_usage", "turn_completed", "state_changed:idle" }, std::nullopt, "", "" },
        { "an edit allowed once", "please edit the notes", json::object(), json { { "type", "allow" }, { "scope", { { "type", "once" } } } },
            { "item_started:file_change", "approval_requested", "state_changed:requires_action", "approval_resolved",
                "state_changed:running", "item_completed:file_change", "session_usage", "turn_completed", "state_changed:idle" },
            true, "allowed once", "" },
        { "an edit denied", "Edit the notes", json::object(), json { { "type", "deny" } },
            { "item_started:file_change", "approval_requested", "state_changed:requires_action", "approval_resolved",
                "state_changed:running", "item_completed:file_change", "session_usage", "turn_completed", "state_changed:idle" },
            false, "denied", "" },
        { "an edit whose approval cancels the turn", "edit", json::object(), json { { "type", "cancel_turn" } },
            { "item_started:file_change", "approval_requested", "state_changed:requires_action", "approval_resolved",
                "item_completed:file_change", "turn_failed", "state_changed:idle" },
            false, "turn cancelled", "cancelled by the user" },
        { "an edit in full-access mode asks nothing", "edit it", { { "approval_mode", "auto" } }, std::nullopt,
            { "item_started:file_change", "item_completed:file_change", "session_usage", "turn_completed", "state_changed:idle" }, true, "", "" },
    };
    int round = 0;
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto const session = create_session(*full, row.create);
        auto const sub = "full-" + std::to_string(round);
        auto const status_sub = "status-" + std::to_string(round++);
        // Both subscriptions exist before the prompt is sent, so neither can miss an event. Each
        // begins with a snapshot, which `collect_events` skips.
        result_of(full->call("session.attach", { { "subscription_id", sub }, { "session_id", session }, { "level", "full" } }));
        result_of(status->call("session.attach", { { "subscription_id", status_sub }, { "session_id", session }, { "level", "status" } }));
        auto const turn_id = result_of(full->call("session.prompt", text_prompt(session, row.prompt)))["turn_id"];

        std::string approval_id;
        auto events = collect_events(*full, sub, turn_over, [&](json const& event) {
            auto const& p = event["payload"];
            // The answer is triggered by the state change and not by `approval_requested`, which
            // comes earlier in the expected order. Only then must the session record already say
            // `requires_action`.
            if (type_of(p) != "state_changed" || p["state"] != "requires_action")
                return;
            // While the agent waits, the session says so and the approval is listed.
            auto record = result_of(full->call("session.get", { { "session_id", session } }))["session"];
            EXPECT_EQ(record["state"], "requires_action");
            EXPECT_EQ(record["pending_approvals"], 1);
            auto pending = result_of(full->call("approval.pending"))["pending"];
            // A fatal assertion in a lambda leaves only the lambda. The approval then goes
            // unanswered, and the collection ends at its time limit.
            ASSERT_EQ(pending.size(), 1u);
            EXPECT_EQ(pending[0]["session"], session);
            approval_id = pending[0]["approval_id"].get<std::string>();
            // Must come before the dereference below: a row without a decision that is asked for
            // one would read an empty optional.
            ASSERT_TRUE(row.decision.has_value()) << "an approval was asked for";
            result_of(full->call("approval.respond", { { "approval_id", approval_id }, { "decision", *row.decision } }));
        });

        auto expected = head;
        expected.insert(expected.end(), row.tail.begin(), row.tail.end());
        EXPECT_EQ(kinds(events), expected);

        // Sequence numbers of a new session count up from 1 without a gap.
        for (std::size_t i = 0; i < events.size(); ++i)
            EXPECT_EQ(events[i]["seq"], i + 1);

        // The deltas add up to the completed items.
        auto const* reply = completed_item(events, "agent_message");
        auto const* command = completed_item(events, "command_exec");
        // `completed_item` returns null when an item never completed, and the lines below
        // dereference both pointers.
        ASSERT_TRUE(reply && command);
        EXPECT_EQ(joined_deltas(events, (*reply)["item_id"]), (*reply)["payload"]["content"][0]["text"]);
        EXPECT_EQ(joined_deltas(events, (*command)["item_id"]), (*command)["payload"]["output"]);
        EXPECT_EQ((*reply)["turn"], turn_id);

        // Asks whether the row expects a file change at all, not whether it was applied: the
        // denied edit holds `false` and must still enter.
        if (row.applied) {
            auto const* change = completed_item(events, "file_change");
            ASSERT_NE(change, nullptr);
            EXPECT_EQ((*change)["payload"]["applied"], *row.applied);
            EXPECT_EQ((*change)["payload"]["path"], "NOTES.md");
            expect_well_formed_diff((*change)["payload"]["diff"]["unified"]);
        }
        // Rows that ask for nothing have no such event, so their empty `approval_id` and summary
        // are never compared.
        for (auto const& e : events) {
            if (type_of(e["payload"]) == "approval_resolved") {
                EXPECT_EQ(e["payload"]["approval_id"], approval_id);
                EXPECT_EQ(e["payload"]["decision_summary"], row.summary);
            }
        }
        // The last event is the change to idle, so the one before it is `turn_completed` or
        // `turn_failed`. The comparison with the expected kinds has just covered this order.
        auto const& end = events[events.size() - 2];
        if (row.failure.empty()) {
            auto const& usage = end["payload"]["usage"];
            EXPECT_GT(usage["total_tokens"], 0);
            EXPECT_EQ(usage["total_tokens"], usage["input_tokens"].get<int>() + usage["output_tokens"].get<int>());
        } else {
            EXPECT_EQ(end["payload"]["error"], row.failure);
        }

        // The status subscription saw the turn's state events, with the same numbers, and none
        // of its items.
        auto status_events = collect_events(*status, status_sub, turn_over);
        std::map<std::uint64_t, json> by_seq;
        for (auto const& e : events)
            by_seq[e["seq"].get<std::uint64_t>()] = e;
        // Derived from the full stream by type and not written out by hand, so it holds for each
        // row. `session_title` belongs to the status level, while `session_usage` does not.
        std::vector<std::uint64_t> expected_status;
        for (auto const& e : events) {
            auto type = type_of(e["payload"]);
            if (type.starts_with("turn_") || type == "state_changed" || type.starts_with("approval_") || type == "session_title")
                expected_status.push_back(e["seq"].get<std::uint64_t>());
        }
        std::vector<std::uint64_t> status_seqs;
        for (auto const& e : status_events) {
            status_seqs.push_back(e["seq"].get<std::uint64_t>());
            EXPECT_FALSE(type_of(e["payload"]).starts_with("item_")) << e.dump();
            // Compares the complete event. For a number the full stream never had, the map yields
            // null and the comparison fails.
            EXPECT_EQ(e, by_seq[e["seq"].get<std::uint64_t>()]);
        }
        EXPECT_EQ(status_seqs, expected_status);

        // Afterwards the session is idle, waits for nothing, and points its attention at the end.
        auto record = result_of(full->call("session.get", { { "session_id", session } }))["session"];
        EXPECT_EQ(record["state"], "idle");
        EXPECT_EQ(record["pending_approvals"], 0);
        // Numbering starts at 1 without gaps, so the last number equals the count of events.
        EXPECT_EQ(record["last_seq"], events.size());
        // The attention points at the end of the turn, one short of `last_seq`: in a session of 14
        // events it would be 13, as the change to idle comes after it.
        EXPECT_EQ(record["attention_seq"], end["seq"]);
        EXPECT_TRUE(result_of(full->call("approval.pending"))["pending"].empty());
    }
}

// The first turn is held open by an approval nobody answers, so the second prompt is certain to
// arrive while a turn is running.
TEST_F(GwDaemonTest, PromptsDuringATurnWaitAndAnInterruptEndsOnlyTheCurrentOne)
{
    START_DAEMON();
    auto client = connect();
    auto const session = create_session(*client);
    result_of(client->call("session.attach", { { "subscription_id", "s" }, { "session_id", session } }));
    auto const first = result_of(client->call("session.prompt", text_prompt(session, "edit one")))["turn_id"];
    // The prompt is accepted and gets a turn id of its own straight away, although its turn cannot
    // start yet.
    auto const second = result_of(client->call("session.prompt", text_prompt(session, "two")))["turn_id"];
    EXPECT_NE(first, second);

    // The first turn waits for its approval; an interrupt ends it and the second one runs.
    auto events = collect_events(*client, "s", [](std::vector<json> const& e) {
        // Stops at the request for approval; the state change that follows it is left for the
        // second collection.
        return !e.empty() && type_of(e.back()["payload"]) == "approval_requested";
    });
    result_of(client->call("session.interrupt", { { "session_id", session } }));
    auto rest = collect_events(*client, "s", [&](std::vector<json> const& e) {
        // `turn_over` also accepts a failed turn followed by idle, which could describe the first
        // turn alone. Counting one `turn_completed` makes the collection last until the second
        // turn is done.
        return std::count_if(e.begin(), e.end(), [](json const& x) { return type_of(x["payload"]) == "turn_completed"; }) == 1
            && turn_over(e);
    });
    events.insert(events.end(), rest.begin(), rest.end());

    std::vector<std::string> ends;
    for (auto const& e : events) {
        auto const& p = e["payload"];
        auto type = type_of(p);
        // Each entry joins the kind with the turn's id, so the final comparison shows both the
        // order and which turn each event belongs to: the second turn may start only after the
        // first has failed.
        if (type == "turn_started" || type == "turn_completed" || type == "turn_failed")
            ends.push_back(type + " " + p["turn"].get<std::string>());
        if (type == "turn_failed") {
            EXPECT_EQ(p["error"], "interrupted");
        }
        if (type == "approval_resolved") {
            // An approval that is still open when its turn is interrupted gets resolved too, with
            // the reason in the summary, so that no client keeps showing it as open.
            EXPECT_EQ(p["decision_summary"], "expired: interrupted");
        }
        if (type == "item_completed" && type_of(p["payload"]) == "file_change") {
            EXPECT_EQ(p["payload"]["applied"], false);
        }
    }
    EXPECT_EQ(ends, (std::vector<std::string> { "turn_started " + first.get<std::string>(), "turn_failed " + first.get<std::string>(),
                        "turn_started " + second.get<std::string>(), "turn_completed " + second.get<std::string>() }));
    EXPECT_TRUE(result_of(client->call("approval.pending"))["pending"].empty());
    // The decision arrives too late: the approval is gone.
    auto late = client->call("approval.respond", { { "approval_id", "appr-none" }, { "decision", { { "type", "allow" } } } });
    EXPECT_EQ(late["error"]["code"], -32001);
}

// Steers once during a turn and once after it. The turn id and the user messages tell the two
// outcomes apart.
TEST_F(GwDaemonTest, SteeringJoinsTheRunningTurnOrStartsOne)
{
    START_DAEMON();
    auto client = connect();
    auto const session = create_session(*client);
    result_of(client->call("session.attach", { { "subscription_id", "s" }, { "session_id", session } }));
    auto const turn = result_of(client->call("session.prompt", text_prompt(session, "a long answer please")))["turn_id"];
    // The first delta proves that the turn is under way, so the steer that follows meets a running
    // turn and not one that is about to start.
    auto events = collect_events(*client, "s", [](std::vector<json> const& e) {
        return !e.empty() && type_of(e.back()["payload"]) == "item_delta";
    });
    result_of(client->call("session.steer", { { "session_id", session }, { "text", "shorter" },
                                               { "file_references", json::array({ { { "type", "file_reference" }, { "path", "a.txt" }, { "workspace_path", "/srv/demo" } } }) } }));
    auto rest = collect_events(*client, "s", turn_over);
    events.insert(events.end(), rest.begin(), rest.end());

    std::vector<json> user_items;
    for (auto const& e : events) {
        if (type_of(e["payload"]) == "item_completed" && type_of(e["payload"]["payload"]) == "user_message")
            user_items.push_back(e["payload"]);
    }
    // The prompt and the steer are each a user message item; that the second has the same turn id
    // shows it joined the turn and did not queue a new one.
    ASSERT_EQ(user_items.size(), 2u);
    EXPECT_EQ(user_items[1]["turn"], turn);
    // The text comes first and the file references follow as further blocks of the same message.
    EXPECT_EQ(user_items[1]["payload"]["content"],
        (json::array({ { { "type", "text" }, { "text", "shorter" } }, { { "type", "file_reference" }, { "path", "a.txt" }, { "workspace_path", "/srv/demo" } } })));

    // With no turn running, a steer starts one.
    result_of(client->call("session.steer", { { "session_id", session }, { "text", "and now?" } }));
    auto next = collect_events(*client, "s", turn_over);
    // The first turn opened with `session_title`. The session has its name by now, so this one
    // opens with the state change.
    EXPECT_EQ(kinds(next).front(), "state_changed:running");
    // Directly following numbers show that nothing happened in the session between the two turns.
    EXPECT_EQ(next.front()["seq"], events.back()["seq"].get<std::uint64_t>() + 1);
}

TEST_F(GwDaemonTest, SessionListLongPollAnswersOnChangeAndOnTime)
{
    START_DAEMON();
    auto poller = connect();
    auto other = connect();
    // The version is opaque to the client: it is read here and only handed back or compared.
    auto const version = result_of(poller->call("session.list"))["list_version"].get<std::uint64_t>();

    // Nothing changes: the answer comes when the wait is over, and says so.
    auto const started = Clock::now();
    auto unchanged = result_of(poller->call("session.list", { { "since_version", version }, { "wait_ms", 300 } }));
    // Only the lower bound is checked, as a loaded machine may answer later. The clock was read
    // before the request went out, so the measured time cannot fall short of the real wait.
    EXPECT_GE(Clock::now() - started, 300ms);
    // Comparing the whole object also shows that an unchanged answer carries no session list.
    EXPECT_EQ(unchanged, (json { { "list_version", version }, { "unchanged", true } }));

    // A change answers a waiting poll at once. The hello behind it proves the poll is parked.
    auto const poll = poller->request("session.list", { { "since_version", version }, { "wait_ms", 20000 } });
    EXPECT_TRUE(result_of(poller->call("hello")).contains("protocol"));
    auto const created = create_session(*other);
    // The limit of 5 s lies far below the poll's own wait of 20 s, so an answer in time can only
    // come from the change.
    auto changed = result_of(poller->response(poll, 5s));
    EXPECT_EQ(changed["unchanged"], false);
    EXPECT_GT(changed["list_version"].get<std::uint64_t>(), version);
    ASSERT_EQ(changed["sessions"].size(), 1u);
    EXPECT_EQ(changed["sessions"][0]["id"], created);

    // A version the client holds from before is answered at once with the whole list.
    auto stale = result_of(poller->call("session.list", { { "since_version", version }, { "wait_ms", 20000 } }, 3s));
    // The limit of 3 s plays the same part here: a poll that waited although its version was old
    // would not answer in time.
    EXPECT_EQ(stale["unchanged"], false);
    EXPECT_EQ(stale["sessions"].size(), 1u);
}

// For each kind of edit, parks a poll on one connection, makes the edit on another and then reads
// the list with and without hidden sessions.
TEST_F(GwDaemonTest, EveryEditWakesTheLongPollAndShowsInTheList)
{
    START_DAEMON();
    auto poller = connect();
    auto editor = connect();
    struct Case {
        char const* name;
        char const* method;
        // Functions and not values, because the session and its folder are only created when the
        // row runs.
        std::function<json(std::string const& session, std::string const& folder)> params;
        std::function<void(json const& visible, json const& all, std::string const& session)> check;
    };
    // Returns null for a session that is not in the list, so the checks below can use `is_null` to
    // mean absent.
    auto find = [](json const& list, std::string const& session) -> json {
        for (auto const& s : list["sessions"]) {
            if (s["id"] == session)
                return s;
        }
        return nullptr;
    };
    // The rows do not build on each other, since each gets its own session and folder. That is why
    // an archived project or a deletion can stand in the same table as a rename.
    Case const cases[] = {
        { "a new title", "session.set_title", [](auto const& s, auto const&) { return json { { "session_id", s }, { "title", "Renamed" } }; },
            [&](json const& visible, json const&, auto const& s) { EXPECT_EQ(find(visible, s)["title"], "Renamed"); } },
        { "a pin", "session.set_pinned", [](auto const& s, auto const&) { return json { { "session_id", s }, { "pinned", true } }; },
            [&](json const& visible, json const&, auto const& s) { EXPECT_TRUE(find(visible, s)["pinned_at"].is_number()); } },
        { "archived at a given time", "session.set_hidden",
            [](auto const& s, auto const&) { return json { { "session_id", s }, { "hidden", true }, { "hidden_at", 1234 } }; },
            [&](json const& visible, json const& all, auto const& s) {
                EXPECT_TRUE(find(visible, s).is_null());
                // The time given by the client is stored as it is, not replaced by the time of the
                // call.
                EXPECT_EQ(find(all, s)["hidden_at"], 1234);
            } },
        { "seen up to an event", "session.set_last_seen", [](auto const& s, auto const&) { return json { { "session_id", s }, { "seq", 2 } }; },
            [&](json const& visible, json const&, auto const& s) { EXPECT_EQ(find(visible, s)["last_seen_seq"], 2); } },
        { "seen beyond the last event", "session.set_last_seen", [](auto const& s, auto const&) { return json { { "session_id", s }, { "seq", 999999 } }; },
            [&](json const& visible, json const&, auto const& s) {
                auto record = find(visible, s);
                // A cursor beyond the end is lowered to the last event; stored as given, it would
                // mark events as seen that are yet to come.
                EXPECT_EQ(record["last_seen_seq"], record["last_seq"]);
            } },
        { "a project name", "workspace.set_label", [](auto const&, auto const& folder) { return json { { "path", folder }, { "label", "Demo" } }; },
            [&](json const& visible, json const&, auto const& s) { EXPECT_EQ(find(visible, s)["workspace_label"], "Demo"); } },
        { "an archived project", "workspace.set_hidden", [](auto const&, auto const& folder) { return json { { "path", folder }, { "hidden", true } }; },
            [&](json const& visible, json const& all, auto const& s) {
                // Archiving a folder hides the sessions in it, and each of them carries the
                // folder's archive time in the full list.
                EXPECT_TRUE(find(visible, s).is_null());
                EXPECT_TRUE(find(all, s)["workspace_hidden_at"].is_number());
            } },
        { "a deletion", "session.delete", [](auto const& s, auto const&) { return json { { "session_id", s } }; },
            [&](json const& visible, json const& all, auto const& s) {
                EXPECT_TRUE(find(visible, s).is_null());
                EXPECT_TRUE(find(all, s).is_null());
            } },
    };
    int round = 0;
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // A session with a few events, in a folder of its own.
        auto const sub = "s" + std::to_string(round++);
        // With a shared folder, the project name and the archiving would reach the sessions of
        // other rows.
        auto const folder = "/srv/" + sub;
        auto const session = create_session(*editor, { { "workspace_path", folder } });
        result_of(editor->call("session.attach", { { "subscription_id", sub }, { "session_id", session }, { "level", "status" } }));
        result_of(editor->call("session.prompt", text_prompt(session, "hi")));
        // The list version is read only after the turn is over, because the turn changes the
        // session's record too and could wake the poll in place of the edit.
        collect_events(*editor, sub, turn_over);
        auto const params = row.params(session, folder);

        auto const version = result_of(poller->call("session.list"))["list_version"].get<std::uint64_t>();
        auto const poll = poller->request("session.list", { { "since_version", version }, { "wait_ms", 20000 } });
        // The hello was sent after the poll on the same connection, so its answer shows that the
        // daemon has taken the poll in before the edit is made.
        result_of(poller->call("hello"));
        result_of(editor->call(row.method, params));
        auto woken = result_of(poller->response(poll, 5s));
        EXPECT_EQ(woken["unchanged"], false);
        auto visible = result_of(poller->call("session.list"));
        auto all = result_of(poller->call("session.list", { { "include_hidden", true } }));
        row.check(visible, all, session);
    }
    // Projects are listed with their names and archive times.
    auto workspaces = result_of(poller->call("workspace.list"))["workspaces"];
    // The name was given in the sixth row, to `/srv/s5`. It has to be there still after the later
    // rows have archived and deleted other things.
    bool named = false;
    for (auto const& w : workspaces)
        named = named || (w.value("label", "") == "Demo");
    EXPECT_TRUE(named) << workspaces.dump();
}

// Records a turn, restarts the daemon and attaches with different cursors. The choice between
// `replay` and `snapshot` must follow from the cursor and the stored events alone, as the new
// process has seen nothing live.
TEST_F(GwDaemonTest, AttachReplaysWhatWasMissedAcrossARestart)
{
    START_DAEMON();
    std::string session;
    std::uint64_t last = 0;
    {
        auto client = connect();
        session = create_session(*client, { { "title", "Kept" } });
        result_of(client->call("session.attach", { { "subscription_id", "s" }, { "session_id", session } }));
        result_of(client->call("session.prompt", text_prompt(session, "remember this")));
        auto events = collect_events(*client, "s", turn_over);
        last = events.back()["seq"].get<std::uint64_t>();
    }
    ASSERT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->log();
    for (auto const& entry : std::filesystem::directory_iterator(m_data / "sessions")) {
        struct stat info {};
        ::stat(entry.path().c_str(), &info);
        // The transcripts hold what the user wrote, so the files must be open to the owner only.
        // `0777` masks off the file type bits.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
    }
    START_DAEMON();
    auto client = connect();
    auto listed = result_of(client->call("session.list"))["sessions"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], session);
    EXPECT_EQ(listed[0]["title"], "Kept");
    EXPECT_EQ(listed[0]["state"], "idle");
    EXPECT_EQ(listed[0]["last_seq"], last);

    struct Case {
        char const* name;
        json attach;
        std::string method;         // the first notification
        std::uint64_t first_replayed; // replay: the first event's seq (0: none)
        bool only_status;
    };
    // Integer division: with `last` at 15 the middle is 7, the replay starts at 8 and holds 15 - 7
    // = 8 events.
    std::uint64_t const middle = last / 2;
    // `since_seq` names the last event the client has, so a replay starts one after it. A cursor
    // equal to the end gives an empty replay, while one beyond it cannot be continued from and
    // gets a snapshot like a client without a cursor.
    Case const cases[] = {
        { "from the middle", { { "since_seq", middle } }, "replay", middle + 1, false },
        { "from the start, status only", { { "since_seq", 0 }, { "level", "status" } }, "replay", 1, true },
        { "already up to date", { { "since_seq", last } }, "replay", 0, false },
        { "from a cursor the daemon never reached", { { "since_seq", last + 10 } }, "snapshot", 0, false },
        { "without a cursor", json::object(), "snapshot", 0, false },
    };
    int round = 0;
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto const sub = "r" + std::to_string(round++);
        json params { { "subscription_id", sub }, { "session_id", session } };
        params.update(row.attach);
        EXPECT_EQ(result_of(client->call("session.attach", params))["subscription_id"], sub);
        // Earlier rows leave their subscriptions open on this connection, but the session is idle
        // and sends them nothing, so the next notification belongs to this attach.
        auto note = client->next_notification();
        ASSERT_EQ(note["method"], row.method) << note.dump();
        auto const& p = note["params"];
        EXPECT_EQ(p["subscription_id"], sub);
        if (row.method == "replay") {
            EXPECT_EQ(p["high_water_seq"], last);
            auto const& replayed = p["events"];
            if (row.first_replayed == 0) {
                EXPECT_TRUE(replayed.empty());
                // The checks below look at the first and last event, which an empty replay does
                // not have.
                continue;
            }
            ASSERT_FALSE(replayed.empty());
            EXPECT_EQ(replayed.front()["seq"], row.first_replayed);
            // This holds for the status-only row as well, because the last event is the change to
            // idle and a status replay carries it.
            EXPECT_EQ(replayed.back()["seq"], last);
            std::uint64_t previous = 0;
            for (auto const& e : replayed) {
                // Only rising and not gapless, since a status replay leaves the item events out.
                EXPECT_GT(e["seq"].get<std::uint64_t>(), previous);
                previous = e["seq"].get<std::uint64_t>();
                if (row.only_status) {
                    EXPECT_FALSE(type_of(e["payload"]).starts_with("item_")) << e.dump();
                }
            }
            if (!row.only_status) {
                EXPECT_EQ(replayed.size(), last - middle);
            }
        } else {
            EXPECT_EQ(p["event_seq"], last);
            auto const& items = p["session"]["items"];
            ASSERT_EQ(items.size(), 3u) << "the prompt, the reply and the command";
            // No older items were left out, so the snapshot is the entire transcript.
            EXPECT_EQ(p["session"]["items_before"], 0);
            for (auto const& item : items)
                EXPECT_EQ(item["streaming"], false);
            EXPECT_EQ(items[0]["payload"]["content"][0]["text"], "remember this");
            EXPECT_EQ(p["session"]["meta"]["title"], "Kept");
        }
    }

    // Numbers go on from where they stopped.
    result_of(client->call("session.attach", { { "subscription_id", "live" }, { "session_id", session }, { "since_seq", last } }));
    // The cursor is at the end, so this is the empty replay that precedes the live events.
    EXPECT_EQ(client->next_notification()["method"], "replay");
    result_of(client->call("session.prompt", text_prompt(session, "and again")));
    auto more = collect_events(*client, "live", turn_over);
    EXPECT_EQ(more.front()["seq"], last + 1);
}

TEST_F(GwDaemonTest, ARestartEndsTheTurnItInterrupted)
{
    START_DAEMON();
    std::string session;
    {
        auto client = connect();
        session = create_session(*client);
        result_of(client->call("session.attach", { { "subscription_id", "s" }, { "session_id", session } }));
        result_of(client->call("session.prompt", text_prompt(session, "edit please")));
        // The events themselves are not needed; the call only makes sure that the turn stands at
        // its approval when the daemon is stopped.
        collect_events(*client, "s", [](std::vector<json> const& e) {
            return !e.empty() && type_of(e.back()["payload"]) == "state_changed" && e.back()["payload"]["state"] == "requires_action";
        });
    }
    // A turn waiting for an answer must not hold up the shutdown or change the exit status.
    ASSERT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->log();
    START_DAEMON();
    auto client = connect();
    auto record = result_of(client->call("session.get", { { "session_id", session } }))["session"];
    EXPECT_EQ(record["state"], "idle");
    EXPECT_EQ(record["pending_approvals"], 0);
    EXPECT_TRUE(result_of(client->call("approval.pending"))["pending"].empty());
    // The transcript says what happened to the turn.
    auto page = result_of(client->call("session.items", { { "session_id", session } }));
    for (auto const& item : page["items"])
        EXPECT_EQ(item["streaming"], false) << item.dump();
    result_of(client->call("session.attach", { { "subscription_id", "r" }, { "session_id", session }, { "since_seq", 0 } }));
    auto replay = client->next_notification();
    ASSERT_EQ(replay["method"], "replay");
    // Keeps only the two events that close the interrupted turn. Their order matters: the approval
    // expires before the turn fails, just as with an interrupt.
    std::vector<std::string> tail;
    for (auto const& e : replay["params"]["events"]) {
        auto type = type_of(e["payload"]);
        // The two events keep their reason in different fields, so the key is picked by type.
        if (type == "approval_resolved" || type == "turn_failed")
            tail.push_back(type + ": " + e["payload"].value(type == "turn_failed" ? "error" : "decision_summary", ""));
    }
    EXPECT_EQ(tail, (std::vector<std::string> { "approval_resolved: expired: the gateway restarted",
                        "turn_failed: the gateway restarted during this turn" }));
}

// Kills the daemon in the middle of a reply and compares the replay after the restart with what a
// subscriber had already received. A number that was shown to a client and later given to another
// event would break that client's cursor.
TEST_F(GwDaemonTest, AKillMidStreamLosesNoEventAndNeverReusesASequenceNumber)
{
    START_DAEMON();
    std::string session;
    std::vector<json> seen;
    {
        auto client = connect();
        session = create_session(*client);
        result_of(client->call("session.attach", { { "subscription_id", "s" }, { "session_id", session } }));
        std::string words;
        for (int i = 0; i < 60; ++i)
            words += "word" + std::to_string(i) + " ";
        result_of(client->call("session.prompt", text_prompt(session, words)));
        // Killed while the reply streams: deltas are the events written to disk only later.
        seen = collect_events(*client, "s", [](std::vector<json> const& events) {
            // The kill has to land while the turn is still running. Were it over by then, the
            // replay would not end in the restart error expected below.
            return std::count_if(events.begin(), events.end(), [](json const& e) { return type_of(e["payload"]) == "item_delta"; }) >= 5;
        });
    }
    // 128 plus the signal number, the shell's way of reporting a death by signal: 128 + 9 = 137.
    ASSERT_EQ(m_daemon->stop(SIGKILL), 128 + SIGKILL);
    ASSERT_FALSE(seen.empty());
    auto const last_seen = seen.back()["seq"].get<std::uint64_t>();

    START_DAEMON();
    auto client = connect();
    result_of(client->call("session.attach", { { "subscription_id", "r" }, { "session_id", session }, { "since_seq", 0 } }));
    auto replay = client->next_notification();
    ASSERT_EQ(replay["method"], "replay") << replay.dump();
    auto const replayed = replay["params"]["events"];
    // Everything a subscriber saw before the kill comes back as it was, and more follows: the
    // kill ended the turn.
    ASSERT_GT(replayed.size(), seen.size());
    // The assertion above has made sure that `replayed` is the longer list, so each index exists
    // in both.
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(replayed[i], seen[i]) << "event " << i;
    // The events written during recovery must carry on the numbering directly, without a gap
    // between the last one before the kill and the first one after it.
    std::uint64_t expected_seq = 1;
    for (auto const& e : replayed)
        EXPECT_EQ(e["seq"], expected_seq++);
    EXPECT_EQ(type_of(replayed.back()["payload"]), "state_changed");
    // As with any turn, the change to idle comes last and the failure stands right before it.
    EXPECT_EQ(replayed[replayed.size() - 2]["payload"]["error"], "the gateway restarted during this turn");
    EXPECT_GT(replay["params"]["high_water_seq"].get<std::uint64_t>(), last_seen);

    // The next turn goes on numbering after the recovered ones: no turn, item or event twice.
    result_of(client->call("session.attach", { { "subscription_id", "live" }, { "session_id", session },
                                                 { "since_seq", replay["params"]["high_water_seq"] } }));
    EXPECT_EQ(client->next_notification()["method"], "replay");
    result_of(client->call("session.prompt", text_prompt(session, "again")));
    auto more = collect_events(*client, "live", turn_over);
    ASSERT_FALSE(more.empty());
    // The first live event takes the very next number after the replay's high-water mark, so a
    // client can join the two without a gap or an overlap.
    EXPECT_EQ(more.front()["seq"], replay["params"]["high_water_seq"].get<std::uint64_t>() + 1);
    std::set<std::string> item_ids;
    for (auto const& e : replayed)
        if (type_of(e["payload"]) == "item_started")
            item_ids.insert(e["payload"]["item_id"].get<std::string>());
    for (auto const& e : more) {
        if (type_of(e["payload"]) == "turn_started") {
            // The turn that was killed was the first, so the counter has survived the kill as
            // well.
            EXPECT_EQ(e["payload"]["turn"], "turn-2");
        }
        if (type_of(e["payload"]) == "item_started") {
            EXPECT_FALSE(item_ids.contains(e["payload"]["item_id"].get<std::string>())) << e.dump();
        }
    }
}

// The status subscription is there to show when each turn ends; the items are fetched by request.
TEST_F(GwDaemonTest, ItemsComeInPagesAndSnapshotsKeepTheTail)
{
    START_DAEMON();
    auto client = connect();
    auto const session = create_session(*client);
    result_of(client->call("session.attach", { { "subscription_id", "s" }, { "session_id", session }, { "level", "status" } }));
    for (char const* text : { "one", "two" }) {
        result_of(client->call("session.prompt", text_prompt(session, text)));
        collect_events(*client, "s", turn_over);
    }
    // Two turns of three items each.
    struct Case {
        char const* name;
        json params;
        // The index of the page's first item within the whole transcript, counted from 0.
        std::uint64_t start;
        std::size_t count;
    };
    // The six items have the indexes 0 to 5. The newest four start at 2; `before` 2 leaves only
    // items 0 and 1, although four were asked for; `before` 100 is lowered to 6, so two items
    // start at 4. Without limits all six come.
    Case const cases[] = {
        { "the newest page", { { "max_items", 4 } }, 2, 4 },
        { "the page before it", { { "before", 2 }, { "max_items", 4 } }, 0, 2 },
        { "a cursor past the end", { { "before", 100 }, { "max_items", 2 } }, 4, 2 },
        { "all of it", json::object(), 0, 6 },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        json params { { "session_id", session } };
        params.update(row.params);
        auto page = result_of(client->call("session.items", params));
        EXPECT_EQ(page["start"], row.start);
        EXPECT_EQ(page["items"].size(), row.count);
        EXPECT_TRUE(page["messages"].is_array());
    }
    // A tail of 2 out of 6 items leaves 4 before it, which is the `before` a client would pass to
    // fetch the rest.
    result_of(client->call("session.attach", { { "subscription_id", "t" }, { "session_id", session }, { "tail_items", 2 } }));
    auto snapshot = client->next_notification();
    ASSERT_EQ(snapshot["method"], "snapshot");
    EXPECT_EQ(snapshot["params"]["session"]["items"].size(), 2u);
    EXPECT_EQ(snapshot["params"]["session"]["items_before"], 4);
}

TEST_F(GwDaemonTest, EventsComeInPagesOfBoundedSizeAfterTheGivenSequence)
{
    START_DAEMON();
    auto client = connect();
    auto const session = create_session(*client);
    result_of(client->call("session.attach", { { "subscription_id", "s" }, { "session_id", session }, { "level", "status" } }));
    result_of(client->call("session.prompt", text_prompt(session, "one")));
    collect_events(*client, "s", turn_over);
    auto const last = result_of(client->call("session.list"))["sessions"][0]["last_seq"].get<std::uint64_t>();
    // The later request asks for what follows event 2, so there must be more than two.
    ASSERT_GT(last, 2u);

    // Pages of one event each (a page holds at least one), then all of it after the second.
    std::vector<std::uint64_t> seen;
    std::uint64_t after = 0;
    bool more = true;
    // The page count is a stop for the test itself, should `more` never turn false.
    for (int page = 0; more && page < 1000; ++page) {
        auto result = result_of(client->call("session.events",
            { { "session_id", session }, { "after_seq", after }, { "offset", nullptr }, { "max_bytes", 1 } }));
        // One byte is less than any event takes, yet the page must hold one event. An empty page
        // would never let the client advance.
        ASSERT_EQ(result["events"].size(), 1u);
        after = result["events"][0]["seq"].get<std::uint64_t>();
        seen.push_back(after);
        // The offset for the next page is the number of the last event on this one. The loop
        // passes a null `offset` and moves `after_seq` instead, so null has to count as not given.
        EXPECT_EQ(result["next_offset"], after);
        more = result["more"].get<bool>();
    }
    // As many pages as there are numbers, and the last page holds the last event: none was skipped
    // or sent twice.
    EXPECT_EQ(seen.size(), last);
    EXPECT_EQ(seen.back(), last);
    auto rest = result_of(client->call("session.events", { { "session_id", session }, { "after_seq", 2 }, { "offset", 2 } }));
    // Events 3 up to `last` remain, which is `last` - 2 of them.
    EXPECT_EQ(rest["events"].size(), last - 2);
    EXPECT_EQ(rest["more"], false);

    auto unknown = client->call("session.events", { { "session_id", "nope" } });
    EXPECT_EQ(unknown["error"]["code"], -32001);
    auto mistyped = client->call("session.events", { { "session_id", session }, { "offset", "2" } });
    EXPECT_EQ(mistyped["error"]["code"], -32602);
}

TEST_F(GwDaemonTest, NamingWhatDoesNotExistIsAnErrorAndADeletedSessionDetaches)
{
    START_DAEMON();
    auto client = connect();
    auto watcher = connect();
    auto const session = create_session(*client);
    result_of(watcher->call("session.attach", { { "subscription_id", "w" }, { "session_id", session }, { "level", "status" } }));
    // Read here so that the next notification is the detachment.
    EXPECT_EQ(watcher->next_notification()["method"], "snapshot");
    result_of(client->call("session.delete", { { "session_id", session } }));
    auto detached = watcher->next_notification();
    // The whole notification is compared: the watcher is told which subscription ended, for which
    // session and why.
    EXPECT_EQ(detached, (json { { "method", "detached" }, { "params", { { "subscription_id", "w" }, { "session_id", session }, { "reason", "session_gone" } } } }));

    struct Case {
        char const* method;
        json params;
        std::string message;
    };
    // The first two rows use the id of the deleted session and the others ids that never existed.
    // Both get the same code and message form, so a client need not tell them apart.
    Case const cases[] = {
        { "session.get", { { "session_id", session } }, "unknown session: " + session },
        { "session.prompt", text_prompt(session, "hi"), "unknown session: " + session },
        { "capabilities.get", { { "session_id", "ses-nope" } }, "unknown session: ses-nope" },
        { "session.items", { { "session_id", "ses-nope" } }, "unknown session: ses-nope" },
        { "approval.respond", { { "approval_id", "appr-nope" }, { "decision", { { "type", "deny" } } } }, "no open approval: appr-nope" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.method);
        auto response = client->call(row.method, row.params);
        EXPECT_EQ(response["error"]["code"], -32001);
        EXPECT_EQ(response["error"]["message"], row.message);
    }
    // Attaching to it again tells the client the session is gone for good.
    auto response = client->call("session.attach", { { "subscription_id", "again" }, { "session_id", session } });
    EXPECT_EQ(response["error"]["code"], -32001);
    // The failed attach produces a notification besides its error, so a client that handles
    // `detached` in one place learns of it there too.
    auto note = client->next_notification();
    EXPECT_EQ(note["method"], "detached");
    EXPECT_EQ(note["params"]["reason"], "session_gone");
    // The attach failed, so there is no subscription to end. Detaching is still a success and only
    // reports that it found nothing.
    EXPECT_EQ(result_of(client->call("session.detach", { { "subscription_id", "again" } }))["detached"], false);
}

TEST_F(GwDaemonTest, ServesManyClientsAtOnce)
{
    START_DAEMON();
    auto owner = connect();
    auto const session = create_session(*owner);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(connect());
        // `connect` merely records a failure, and the loops below dereference each pointer.
        ASSERT_NE(clients.back(), nullptr);
    }
    // Every client asks before any reads its answer.
    std::vector<std::uint64_t> asks;
    // All clients use the same subscription id `w`, so such ids need to be unique only within a
    // connection.
    for (auto& c : clients)
        asks.push_back(c->request("session.attach", { { "subscription_id", "w" }, { "session_id", session }, { "level", "status" } }));
    // All attachments must be confirmed before the prompt is sent, or a late client could miss the
    // beginning of the turn.
    for (std::size_t i = 0; i < clients.size(); ++i)
        result_of(clients[i]->response(asks[i]));
    result_of(owner->call("session.prompt", text_prompt(session, "for everyone")));
    // A set, so equal numbers fall together and a single entry means that all clients agree.
    std::set<std::uint64_t> ends;
    for (auto& c : clients) {
        auto events = collect_events(*c, "w", turn_over);
        ends.insert(events.back()["seq"].get<std::uint64_t>());
    }
    EXPECT_EQ(ends.size(), 1u) << "every client saw the same end";
}

// Covers the four things a starting daemon can find at the socket's path: nothing, the socket of a
// living daemon, one left by a dead daemon, and a file that is no socket.
TEST_F(GwDaemonTest, TheSocketIsOwnedOnceAndAStaleOneIsReplaced)
{
    START_DAEMON();
    struct stat info {};
    ASSERT_EQ(::stat(m_daemon->socket_path().c_str(), &info), 0);
    // Anyone who can connect can use the daemon, so only the owner may have access.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A second daemon on the same directory refuses and leaves the first one serving.
    auto second = testing::run_gw({ "serve", "--data-dir", m_data.string() });
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("another gw serve is running"), std::string::npos) << second.err;
    EXPECT_TRUE(result_of(connect()->call("hello")).contains("protocol"));

    // A daemon that dies leaves its socket behind; the next one replaces it.
    EXPECT_EQ(m_daemon->stop(SIGKILL), 128 + SIGKILL);
    // Makes sure that the kill really left the socket in place; without it the next start would
    // not test the replacement.
    ASSERT_TRUE(std::filesystem::exists(m_daemon->socket_path()));
    START_DAEMON();
    EXPECT_TRUE(result_of(connect()->call("hello")).contains("protocol"));
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0);
    EXPECT_FALSE(std::filesystem::exists(m_daemon->socket_path())) << "a clean stop removes the socket";

    // Something that is not a socket is not the daemon's to remove.
    std::ofstream(m_data / "gw.sock") << "someone's file";
    auto refused = testing::run_gw({ "serve", "--data-dir", m_data.string() });
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("exists and is not a socket"), std::string::npos) << refused.err;
    // The refused start must not have removed or replaced the file.
    EXPECT_TRUE(std::filesystem::is_regular_file(m_data / "gw.sock"));
}

// ---------------------------------------------------------------------------------------------
// Fault switches

TEST_F(GwDaemonTest, EachFaultSwitchMisbehavesAsDocumented)
{
    START_DAEMON();
    std::string const hello = R"({"id":1,"method":"hello","params":{}})" "\n";
    // `check` gets a connection made after the faults were written, so each row meets its own
    // fault. A fatal assertion inside it ends only that row.
    struct Case {
        char const* name;
        std::string faults;
        std::function<void(Client&)> check;
    };
    Case const cases[] = {
        { "silent: no answer, the connection stays", R"({"silent": true})", [&](Client& c) {
             c.send_raw(hello);
             EXPECT_FALSE(c.read_line(400ms).has_value());
             // Silence must be told from a closed connection, since in both cases no line arrives.
             EXPECT_FALSE(c.closed_by_peer(100ms));
         } },
        { "refuse: closed at once", R"({"refuse": true})", [&](Client& c) { EXPECT_TRUE(c.closed_by_peer()); } },
        { "garbage text before each message", R"({"garbage": "text"})", [&](Client& c) {
             c.send_raw(hello);
             auto junk = c.read_line();
             ASSERT_TRUE(junk.has_value());
             // With exceptions switched off the parser returns a discarded value for bad text,
             // which can be tested in place of a throw.
             EXPECT_TRUE(json::parse(*junk, nullptr, false).is_discarded()) << *junk;
             auto line = c.read_line();
             ASSERT_TRUE(line.has_value());
             EXPECT_EQ(json::parse(*line)["id"], 1);
         } },
        { "garbage bytes before each message", R"({"garbage": "bytes"})", [&](Client& c) {
             c.send_raw(hello);
             auto junk = c.read_line();
             ASSERT_TRUE(junk.has_value());
             // The byte 0xFF does not occur in valid UTF-8, so finding it shows that the junk is
             // not text.
             EXPECT_NE(junk->find('\xff'), std::string::npos);
             // A missing line becomes JSON null, whose id does not equal 1, so the row fails with
             // a comparison and does not throw.
             EXPECT_EQ(json::parse(c.read_line().value_or("null"))["id"], 1);
         } },
        { "CRLF line endings", R"({"crlf": true})", [&](Client& c) {
             c.send_raw(hello);
             auto line = c.read_line();
             ASSERT_TRUE(line.has_value());
             // `read_line` takes off the newline only, so the carriage return is still at the end
             // of the line.
             ASSERT_TRUE(line->ends_with('\r')) << *line;
             EXPECT_EQ(json::parse(line->substr(0, line->size() - 1))["id"], 1);
         } },
        { "partial lines", R"({"split_lines": true, "split_pause_ms": 300})", [&](Client& c) {
             c.send_raw(hello);
             auto first = c.read_chunk();
             ASSERT_TRUE(first.has_value());
             // The pause of 300 ms between the pieces keeps the kernel from joining them before
             // the first read.
             EXPECT_EQ(first->find('\n'), std::string::npos) << "the first piece is only part of a line";
             auto rest = c.read_line();
             ASSERT_TRUE(rest.has_value());
             EXPECT_EQ(json::parse(*first + *rest)["id"], 1);
         } },
        { "closed after two messages", R"({"close_after_lines": 2})", [&](Client& c) {
             // Three requests for two answers: the third must meet a closed connection, not a late
             // reply.
             c.send_raw(hello + hello + hello);
             EXPECT_TRUE(c.read_line().has_value());
             EXPECT_TRUE(c.read_line().has_value());
             EXPECT_TRUE(c.closed_by_peer());
         } },
        { "delayed replies", R"({"delay_ms": 400})", [&](Client& c) {
             auto const sent = Clock::now();
             c.send_raw(hello);
             EXPECT_TRUE(c.read_line().has_value());
             EXPECT_GE(Clock::now() - sent, 400ms);
         } },
        { "a long reply trickles", R"({"trickle": {"min_bytes": 32, "chunk_bytes": 8, "pause_ms": 30}})", [&](Client& c) {
             c.send_raw(hello);
             std::string received;
             int reads = 0;
             // Each read returns what has arrived so far, so the number of reads shows how the
             // reply was cut.
             while (received.find('\n') == std::string::npos) {
                 auto chunk = c.read_chunk();
                 ASSERT_TRUE(chunk.has_value());
                 received += *chunk;
                 ++reads;
             }
             // A reply of at least 32 bytes in pieces of 8 takes 32 / 8 = 4 pieces or more.
             EXPECT_GE(reads, 4);
             EXPECT_EQ(json::parse(received)["result"]["protocol"], 1);
         } },
        { "an error chosen for one method", R"({"errors": {"session.list": {"code": -32011, "message": "switched off"}}})", [&](Client& c) {
             auto list = c.call("session.list");
             EXPECT_EQ(list["error"], (json { { "code", -32011 }, { "message", "switched off" } }));
             EXPECT_TRUE(c.call("hello").contains("result")) << "other methods answer as usual";
         } },
        { "an auth refusal", R"({"errors": {"auth": {"code": -32002}}})", [&](Client& c) {
             auto auth = c.call("auth", { { "account", true } });
             // The fault gives a code but no message, so the daemon fills in its default text.
             EXPECT_EQ(auth["error"], (json { { "code", -32002 }, { "message", "injected fault" } }));
         } },
        { "a fault file that is not JSON is ignored", "silent: yes", [&](Client& c) {
             EXPECT_TRUE(c.call("hello").contains("result"));
         } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // Must come before the connection is made, because a connection takes its faults when it
        // is accepted.
        write_faults(row.faults);
        auto client = connect();
        ASSERT_NE(client, nullptr);
        row.check(*client);
    }
    // Without the file the daemon behaves again.
    std::filesystem::remove(m_data / "faults.json");
    // Called on the spot, so the connection is closed again as soon as its one line has been read.
    auto line = [&] {
        auto c = connect();
        c->send_raw(hello);
        return c->read_line();
    }();
    ASSERT_TRUE(line.has_value());
    EXPECT_FALSE(line->ends_with('\r'));
    EXPECT_EQ(json::parse(*line)["id"], 1);
}

TEST_F(GwDaemonTest, FaultsFromTheCommandLineYieldToTheFileForNewConnectionsOnly)
{
    START_DAEMON({ "--faults", R"({"crlf": true})" });
    std::string const hello = R"({"id":1,"method":"hello","params":{}})" "\n";
    auto before = connect();
    before->send_raw(hello);
    EXPECT_TRUE(before->read_line().value_or("").ends_with('\r'));

    write_faults(R"({"crlf": false})");
    auto after = connect();
    after->send_raw(hello);
    auto line = after->read_line();
    ASSERT_TRUE(line.has_value());
    // The command line still asks for CRLF; that this reply lacks it shows that the file has the
    // last word.
    EXPECT_FALSE(line->ends_with('\r'));
    // A connection keeps the faults it was accepted with.
    before->send_raw(hello);
    EXPECT_TRUE(before->read_line().value_or("").ends_with('\r'));
}

// ---------------------------------------------------------------------------------------------
// gw pipe

TEST_F(GwDaemonTest, PipeProbesWithEmptyInputAndSplicesOtherwise)
{
    struct Case {
        char const* name;
        std::optional<std::string> faults; // nullopt: no daemon at all
        // Picks one of the two ways to name the directory; the other is left out, so the row
        // depends on the one it tests.
        bool dir_from_env;
        std::string input;
        int exit_code;
        std::function<void(std::string const& out)> check;
    };
    auto nothing = [](std::string const& out) { EXPECT_EQ(out, ""); };
    // Rows with empty input are probes, and they print nothing whether they succeed or fail. An
    // error answer counts as life and exits 0, while silence and a closed connection exit 1.
    Case const cases[] = {
        { "a daemon that answers", "{}", false, "", 0, nothing },
        { "the data directory from GW_DATA_DIR", "{}", true, "", 0, nothing },
        { "no daemon", std::nullopt, false, "", 1, nothing },
        { "a daemon that answers nothing", R"({"silent": true})", false, "", 1, nothing },
        { "a daemon that refuses", R"({"refuse": true})", false, "", 1, nothing },
        { "a daemon that answers with an error still answers", R"({"errors": {"hello": {"code": -32601}}})", false, "", 0, nothing },
        { "a request spliced through", "{}", false,
            R"({"id":5,"method":"hello","params":{}})" "\n" R"({"id":6,"method":"agents.list","params":{}})" "\n", 0,
            [](std::string const& out) {
                std::istringstream lines(out);
                std::string first, second;
                ASSERT_TRUE(std::getline(lines, first) && std::getline(lines, second)) << out;
                EXPECT_EQ(json::parse(first)["id"], 5);
                EXPECT_EQ(json::parse(second)["result"]["default_agent_id"], "scripted");
            } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.faults) {
            // There is no daemon object in the first row, and a stopped one in the row after `no
            // daemon`; both need a start.
            if (!m_daemon || !m_daemon->running()) {
                START_DAEMON();
            }
            // Written after the start, when the data directory exists, and rewritten for each row
            // so that the last row's fault does not linger.
            write_faults(*row.faults);
        } else if (m_daemon && m_daemon->running()) {
            m_daemon->stop(SIGTERM);
        }
        std::vector<std::string> args { "pipe" };
        EnvOverrides env;
        if (row.dir_from_env)
            env.push_back({ "GW_DATA_DIR", m_data.string() });
        else
            args.insert(args.end(), { "--data-dir", m_data.string() });
        auto run = testing::run_gw(args, row.input, env);
        EXPECT_EQ(run.exit_code, row.exit_code) << run.err;
        row.check(run.out);
    }
}

// Standard input and output that are one socket instead of two pipes: the bytes cannot be spliced
// and are copied, and both ends of stream still pass on (the input's end reaches the daemon, whose
// answers still come back, and its end ends `gw pipe`).
TEST_F(GwDaemonTest, PipeOverASocketCopiesAndPassesTheEndsOn)
{
    START_DAEMON();
    int ends[2];
    // Close-on-exec keeps the two original descriptors out of the child, which is left with the
    // duplicates set up below on 0 and 1.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    kest_testing::ChildSetup setup;
    // One socket end serves as both input and output. The error output is dropped, so that nothing
    // but answers can reach the test.
    setup.open(2, "/dev/null", O_WRONLY).dup(ends[1], 0).dup(ends[1], 1);
    std::vector<std::string> argv { GW_BINARY, "pipe", "--data-dir", m_data.string() };
    std::vector<char*> pointers;
    // The pointers lead into the strings of `argv`, which must stay unchanged until the child is
    // started.
    for (auto& arg : argv)
        pointers.push_back(arg.data());
    // The argument list of an exec call ends with a null pointer.
    pointers.push_back(nullptr);
    pid_t const pid = kest_testing::spawn_tied(pointers.data(), environ, setup);
    ::close(ends[1]);
    // The parent's copy of the child's end is closed by now. While it stayed open, the child's
    // exit would not end the stream and the receive loop would wait on.
    ASSERT_GT(pid, 0);
    // Bounds each receive: if the stream never ends, `recv` fails after 10 s and the test reports
    // it instead of hanging.
    timeval limit { 10, 0 };
    ::setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    // More than one buffer's worth before the end, so that the copy goes round more than once.
    std::string const pad(200'000, 'x');
    std::string const requests = R"({"id":5,"method":"hello","params":{"pad":")" + pad + "\"}}\n"
        + R"({"id":6,"method":"agents.list","params":{}})" "\n";
    std::string_view left = requests;
    while (!left.empty()) {
        // Without `MSG_NOSIGNAL` a child that has already gone would kill the test with SIGPIPE;
        // this way the call returns an error that the assertion can show.
        auto n = ::send(ends[0], left.data(), left.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        ASSERT_GT(n, 0) << std::strerror(errno);
        // A stream socket may take only part of the data at a time, so the loop goes on with the
        // rest.
        left.remove_prefix(std::size_t(n));
    }
    ::shutdown(ends[0], SHUT_WR);
    // The write side has been shut down just above, but this end can still read. The answers must
    // therefore arrive after the input has ended.
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(ends[0], buffer, sizeof buffer, 0)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buffer, std::size_t(n));
    // Zero is an orderly end of stream. A negative value here is a real error or the time limit,
    // since interrupted calls are repeated in the loop.
    EXPECT_EQ(n, 0) << "no end of stream: " << std::strerror(errno);
    ::close(ends[0]);
    int status = -1;
    pid_t waited;
    // Waits again when a signal interrupts the call; the child has to be reaped before its status
    // means anything.
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    ASSERT_EQ(waited, pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::istringstream lines(out);
    std::string first, second;
    ASSERT_TRUE(std::getline(lines, first) && std::getline(lines, second)) << out;
    // The padded request was answered, so its 200000 bytes got through whole; the second answer
    // shows that the line behind it was not lost when the input ended.
    EXPECT_EQ(json::parse(first)["id"], 5);
    EXPECT_EQ(json::parse(second)["result"]["default_agent_id"], "scripted");
}

} // namespace
} // namespace gw
