// The scripted agent's words and the methods that change a chat, against the real `gw` binary over
// its socket, with real folders and git repositories under a fresh home folder.
#include <algorithm>
#include <deque>
#include <map>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pty_methods.hpp"
#include "testing/git_files.hpp"
#include "testing/gw_harness.hpp"

namespace gw {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::Client;
using testing::Daemon;
using testing::json;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Gives an empty string for anything that is not an object or has no type, so that event checks
// can compare it directly. Checks test this before indexing further, because reading a key that a
// const json lacks is not allowed.
std::string type_of(json const& payload)
{
    return payload.is_object() ? payload.value("type", "") : std::string();
}

// Records a failure without ending the test, and returns null when there is no result. Calls whose
// answer is not needed are still wrapped in it, since that is what checks that they succeeded.
json result_of(json const& response)
{
    EXPECT_TRUE(response.is_object() && response.contains("result")) << "not a success: " << response.dump();
    return response.is_object() ? response.value("result", json()) : json();
}

// Tells a missing file (nullopt) from an empty one (an empty string), and reads in binary so that
// comparisons are byte for byte.
std::optional<std::string> read_file(stdfs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives each test its own daemon, home folder and data directory under one temporary folder. A
// test usually calls chat(), then prompt(), then turn(), which reads events until the turn is
// over. Chats share one connection, so events are sorted by subscription id and those of other
// chats are set aside in m_backlog until asked for.
class ChatMethodsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Resolved to its real path because tests compare it with what git and the shell's pwd
        // print, and a symlink in the temporary folder's path could make the two differ.
        m_home = stdfs::canonical(m_dir.path()) / "home";
        m_work = m_home / "work";
        stdfs::create_directories(m_work);
        // A fatal failure in SetUp makes gtest skip the test body, so tests can use m_client
        // without checking it.
        ASSERT_TRUE(start());
        m_client = Client::connect(m_daemon->socket_path());
        ASSERT_NE(m_client, nullptr);
    }

    // Uses the same data directory each time, so a daemon started later finds the chats of the one
    // before. The earlier daemon must be stopped first: a second one on the same directory refuses
    // to start.
    bool start(testing::EnvOverrides extra = {})
    {
        testing::EnvOverrides env { { "HOME", m_home.string() } };
        env.insert(env.end(), extra.begin(), extra.end());
        m_daemon = std::make_unique<Daemon>(m_dir.path() / "data", std::vector<std::string> {}, env);
        bool started = m_daemon->start();
        EXPECT_TRUE(started) << m_daemon->log();
        return started;
    }

    // Starts a new daemon on the old data. The new connection has attached to nothing, so a test
    // that wants events of an earlier chat must attach to it again.
    void restart()
    {
        m_client.reset();
        // Events held back from the old connection go too, or a later wait could take them for new
        // ones.
        m_backlog.clear();
        m_daemon->stop();
        ASSERT_TRUE(start());
        m_client = Client::connect(m_daemon->socket_path());
        ASSERT_NE(m_client, nullptr);
    }

    // A chat in the work folder, followed at full level under the subscription of its own id.
    std::string chat(json extra = json::object())
    {
        json params { { "workspace_path", m_work.string() }, { "agent_id", "scripted" } };
        params.update(extra);
        auto id = result_of(m_client->call("session.create", params))["session"].value("id", "");
        EXPECT_FALSE(id.empty());
        // Using the chat's id as the subscription id lets events_until() pick out a chat's events
        // by that id alone.
        result_of(m_client->call("session.attach", { { "subscription_id", id }, { "session_id", id }, { "level", "full" } }));
        return id;
    }

    // Only hands over the prompt. What the agent does with it arrives as events, so a turn() or
    // events_until() normally follows.
    void prompt(std::string const& session, std::string const& text)
    {
        result_of(m_client->call("session.prompt",
            { { "session_id", session }, { "content", json::array({ { { "type", "text" }, { "text", text } } }) } }));
    }

    // The events of `session`'s subscription until `done` holds for them; `on_event` may answer.
    std::vector<json> events_until(std::string const& session, std::function<bool(std::vector<json> const&)> const& done,
        std::function<void(json const&)> const& on_event = {})
    {
        std::vector<json> events;
        // One deadline for the whole wait: the time allowed for the next notification shrinks as
        // events come in.
        auto const deadline = Clock::now() + 30s;
        // This reference stays valid when the loop adds entries for other chats, because std::map
        // does not move its elements.
        auto& waiting = m_backlog[session];
        // Asked before the first event is read, so `done` must cope with an empty list; and asked
        // after each one, so later events stay unread for the next call.
        while (!done(events)) {
            // Events of this chat that arrived while another one was followed come first.
            if (!waiting.empty()) {
                events.push_back(waiting.front());
                waiting.pop_front();
                if (on_event)
                    on_event(events.back());
                continue;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            auto note = m_client->next_notification(std::max(left, 0ms));
            if (note.is_null()) {
                ADD_FAILURE() << "the events of " << session << " stopped after " << events.size();
                // Room for the checks that look at the last events, which then fail on their own.
                events.resize(std::max<std::size_t>(events.size(), 2), json::object());
                break;
            }
            // Attaching also brings a `snapshot` notification, which is not an event and is
            // dropped here.
            if (note["method"] != "event")
                continue;
            // Another chat's event is kept in arrival order for the call that asks for that chat.
            if (note["params"]["subscription_id"] != session) {
                m_backlog[note["params"]["subscription_id"].get<std::string>()].push_back(note["params"]["event"]["payload"]);
                continue;
            }
            events.push_back(note["params"]["event"]["payload"]);
            if (on_event)
                on_event(events.back());
        }
        return events;
    }

    // The events of one turn, up to its end and the idle state, answering each approval with
    // `decide` (given the request).
    std::vector<json> turn(std::string const& session, std::function<json(json const&)> const& decide = {})
    {
        return events_until(
            session,
            [](std::vector<json> const& e) {
                // Looks for the end anywhere but for idle only in the last event: the idle state
                // comes after turn_completed or turn_failed, and stopping at the end itself would
                // leave it for the next wait.
                bool ended = std::any_of(e.begin(), e.end(), [](json const& p) {
                    return type_of(p) == "turn_completed" || type_of(p) == "turn_failed";
                });
                return ended && !e.empty() && type_of(e.back()) == "state_changed" && e.back()["state"] == "idle";
            },
            [&](json const& p) {
                if (type_of(p) != "approval_requested")
                    return;
                // In a lambda this returns from the callback alone: the failure is recorded and
                // the approval stays unanswered.
                ASSERT_TRUE(decide) << "an approval nobody expected: " << p.dump();
                result_of(m_client->call("approval.respond", { { "approval_id", p["request"]["id"] }, { "decision", decide(p["request"]) } }));
            });
    }

    // Asks the daemon afresh each time, so it shows what is kept rather than what events have
    // said.
    json record(std::string const& session) { return result_of(m_client->call("session.get", { { "session_id", session } }))["session"]; }

    // Members are destroyed in reverse order: the client goes before the daemon, and both before
    // the folder they use.
    TempDir m_dir;
    stdfs::path m_home;
    stdfs::path m_work;
    std::unique_ptr<Daemon> m_daemon;
    std::unique_ptr<Client> m_client;
    std::map<std::string, std::deque<json>> m_backlog; // subscription id -> events not yet looked at
};

// Returns the first match, or null. The pointer leads into `events`, so it is void once that
// vector is assigned again; tests copy what they need later.
json const* find_event(std::vector<json> const& events, std::function<bool(json const&)> const& pick)
{
    auto it = std::find_if(events.begin(), events.end(), pick);
    return it == events.end() ? nullptr : &*it;
}

// The text of the last agent_message item of a turn.
std::string last_reply(std::vector<json> const& events)
{
    // Overwritten by each agent message, so the last one stays; a turn without any gives an empty
    // string.
    std::string text;
    for (auto const& p : events) {
        if (type_of(p) == "item_completed" && type_of(p["payload"]) == "agent_message")
            text = p["payload"]["content"][0].value("text", "");
    }
    return text;
}

json allow_once()
{
    return { { "type", "allow" }, { "scope", { { "type", "once" } } } };
}

// Follows one file through four edits, one denied and three applied, then takes the applied ones
// back in two steps. The expected texts build on one another, so a change to one prompt changes
// the later expectations as well.
TEST_F(ChatMethodsTest, AnApprovedEditWritesTheFileADeniedOneNothingAndUndoPutsItBack)
{
    auto const session = chat();
    auto const notes = m_work / "NOTES.md";

    // Denied: nothing on disk, the change reported as not applied.
    prompt(session, "edit the notes, first try");
    auto events = turn(session, [](json const&) { return json { { "type", "deny" } }; });
    auto const* change = find_event(events, [](json const& p) { return type_of(p) == "item_completed" && type_of(p["payload"]) == "file_change"; });
    ASSERT_NE(change, nullptr);
    EXPECT_EQ((*change)["payload"]["applied"], false);
    EXPECT_FALSE(stdfs::exists(notes));

    // Allowed once: the file holds what the approval card's diff showed.
    prompt(session, "edit the notes");
    json asked;
    events = turn(session, [&](json const& request) {
        asked = request;
        return allow_once();
    });
    EXPECT_EQ(asked["subject"]["type"], "file_write");
    EXPECT_EQ(asked["subject"]["path"], "NOTES.md");
    EXPECT_EQ(asked["subject"]["diff"]["unified"], "--- /dev/null\n+++ b/NOTES.md\n@@ -0,0 +1,3 @@\n+# Notes\n+\n+- Asked for: edit the notes\n");
    auto const first = read_file(notes);
    EXPECT_EQ(first, "# Notes\n\n- Asked for: edit the notes\n");
    auto const* completed = find_event(events, [](json const& p) { return type_of(p) == "item_completed" && type_of(p["payload"]) == "file_change"; });
    ASSERT_NE(completed, nullptr);
    EXPECT_EQ((*completed)["payload"]["applied"], true);
    // Copied as text since `events` is replaced by the next turn, after which `completed` must not
    // be used.
    auto const edit_turn = (*completed)["turn"].get<std::string>();

    // A second edit, in a chat that now allows every write, changes the file it finds.
    prompt(session, "edit again");
    // Session scope covers the writes that follow in this chat, which is why the next turn passes
    // no `decide`.
    events = turn(session, [](json const&) { return json { { "type", "allow" }, { "scope", { { "type", "session" } } } }; });
    prompt(session, "edit once more");
    events = turn(session); // asks nothing now
    auto const* third = find_event(events, [](json const& p) { return type_of(p) == "item_completed" && type_of(p["payload"]) == "file_change"; });
    ASSERT_NE(third, nullptr);
    EXPECT_EQ((*third)["payload"]["diff"]["unified"],
        "--- a/NOTES.md\n+++ b/NOTES.md\n@@ -4,3 +4,6 @@\n # Notes\n \n - Asked for: edit again\n+# Notes\n+\n+- Asked for: edit once more\n");
    EXPECT_EQ(read_file(notes), *first + "# Notes\n\n- Asked for: edit again\n# Notes\n\n- Asked for: edit once more\n");

    // Undo from the second write's turn: the file is as the first write left it; from the first:
    // gone, as before it; then there is nothing left to undo.
    auto const second_turn = "turn-" + std::to_string(std::stoi(edit_turn.substr(5)) + 1);
    // One call takes back two writes. If the first applied edit was turn-2, this names turn-3 and
    // undoes turn 4 and then turn 3, leaving only the first edit's text.
    result_of(m_client->call("session.rewind", { { "session_id", session }, { "to", second_turn } }));
    auto notice = events_until(session, [](std::vector<json> const& e) { return !e.empty() && type_of(e.back()) == "notice"; });
    EXPECT_EQ(notice.back()["message"], "Put NOTES.md back as before " + second_turn + ".");
    EXPECT_EQ(read_file(notes), first);
    result_of(m_client->call("session.rewind", { { "session_id", session }, { "to", edit_turn } }));
    // Before the first write there was no file, so putting it back means removing it.
    EXPECT_FALSE(stdfs::exists(notes));
    // The undone writes have left the record, so the same request now finds none and gets an
    // error.
    auto again = m_client->call("session.rewind", { { "session_id", session }, { "to", edit_turn } });
    EXPECT_EQ(again["error"], (json { { "code", -32004 }, { "message", edit_turn + " changed no files that can be put back" } }));
}

// Runs one chat per row: a word in the prompt makes the agent ask, the row's decision answers, and
// the last reply must show that the answer was understood.
TEST_F(ChatMethodsTest, EachWordAsksTheCardItNamesAndHearsTheAnswer)
{
    struct Row {
        char const* word;
        std::string subject;     // the subject's type
        std::string interaction; // its request's kind, for an interaction
        json decision;
        std::string reply; // found in the agent's last reply
        std::string absent; // never in it
    };
    // An empty `reply` matches anything and an empty `absent` is not checked. The `questions` row
    // gives a secret, which the reply may mention only as such and never quote.
    Row const rows[] = {
        { "command", "command", "", allow_once(), "", "" },
        { "command", "command", "", { { "type", "deny" } }, "I left `make check` alone, as you asked.", "" },
        { "network", "tool", "", { { "type", "deny" } }, "I stayed off the network, as you asked.", "" },
        { "question", "question", "", { { "type", "allow" }, { "scope", { { "type", "once" } } }, { "updated_input", "Green" } }, "You chose Green.", "" },
        { "questions", "interaction", "questions",
            { { "type", "allow" }, { "scope", { { "type", "once" } } },
                { "updated_input",
                    { { "answers",
                          { { "size", { { "selected", json::array({ "small" }) } } },
                              { "token", { { "selected", json::array() }, { "text", "hunter2" } } } } },
                        { "fields", nullptr } } } },
            "Answers: size: small; token: (a secret).", "hunter2" },
        { "plan", "interaction", "plan", { { "type", "deny" }, { "message", "smaller steps" } }, "The plan was rejected. Your feedback: “smaller steps”.", "" },
        { "form", "interaction", "form",
            { { "type", "allow" }, { "scope", { { "type", "once" } } },
                { "updated_input", { { "answers", json::object() }, { "fields", { { "name", "Ada" }, { "count", 2 } } } } } },
            R"(Fields: {"count":2,"name":"Ada"}.)", "" },
        { "authorize", "interaction", "authorization", allow_once(), "Thanks, carrying on after the authorization.", "" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.word) + " answered " + row.decision.dump());
        auto const session = chat();
        prompt(session, std::string("please ") + row.word);
        json asked;
        auto events = turn(session, [&](json const& request) {
            asked = request;
            return row.decision;
        });
        EXPECT_EQ(asked["subject"]["type"], row.subject);
        if (!row.interaction.empty()) {
            auto const& request = asked["subject"]["request"];
            EXPECT_EQ(request["kind"], row.interaction);
            EXPECT_TRUE(request["title"].is_string());
            EXPECT_TRUE(request["questions"].is_array());
        }
        auto const reply = last_reply(events);
        EXPECT_NE(reply.find(row.reply), std::string::npos) << reply;
        if (!row.absent.empty())
            EXPECT_EQ(reply.find(row.absent), std::string::npos) << reply;
        // The last event is the idle state, so the one before it must be the end of the turn. A
        // denied request still completes the turn rather than failing it.
        EXPECT_EQ(type_of(events[events.size() - 2]), "turn_completed");
    }

    // An allowed command shows as run in the chat's folder.
    auto const session = chat();
    prompt(session, "command");
    auto events = turn(session, [](json const&) { return allow_once(); });
    auto const* run = find_event(events, [](json const& p) {
        return type_of(p) == "item_completed" && type_of(p["payload"]) == "command_exec" && p["payload"]["command"] == "make check";
    });
    ASSERT_NE(run, nullptr);
    EXPECT_EQ((*run)["payload"]["cwd"], m_work.string());
}

// Covers where a title comes from: the first line of the first prompt, a rename, or the request
// that created the chat. An existing choice, even an empty one, is not replaced by a later prompt.
TEST_F(ChatMethodsTest, TheFirstPromptNamesTheChatAndARenameSticks)
{
    auto const session = chat();
    EXPECT_EQ(record(session)["title"], "");
    prompt(session, "  Fix the login page, it loops\nand more detail here");
    auto events = turn(session);
    ASSERT_FALSE(events.empty());
    // The title is the first line without its leading spaces, and it is announced ahead of the
    // turn's other events.
    EXPECT_EQ(events.front(), (json { { "type", "session_title" }, { "title", "Fix the login page, it loops" } }));
    EXPECT_EQ(record(session)["title"], "Fix the login page, it loops");

    result_of(m_client->call("session.set_title", { { "session_id", session }, { "title", "" } }));
    // Reads the rename's own event here; left unread, it would turn up in the next turn and trip
    // the check for no new title.
    events_until(session, [](std::vector<json> const& e) { return !e.empty() && type_of(e.back()) == "session_title"; });
    prompt(session, "a second prompt");
    events = turn(session);
    EXPECT_EQ(find_event(events, [](json const& p) { return type_of(p) == "session_title"; }), nullptr);
    EXPECT_EQ(record(session)["title"], "");

    // A long first line is cut without splitting a character; a chat named at creation keeps it.
    auto const long_one = chat();
    // The 59 letters are followed by "é", which takes bytes 60 and 61 in UTF-8. The expected title
    // drops that character whole and ends in an ellipsis.
    prompt(long_one, std::string(59, 'a') + "éé and more");
    turn(long_one);
    EXPECT_EQ(record(long_one)["title"], std::string(59, 'a') + "…");
    auto const named = chat({ { "title", "From an issue" } });
    prompt(named, "hello");
    turn(named);
    EXPECT_EQ(record(named)["title"], "From an issue");
    auto const listed = result_of(m_client->call("session.list"))["sessions"];
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](json const& s) { return s["id"] == long_one && s["title"] == record(long_one)["title"]; }));
}

// Sends each setting, then checks the record twice, before and after a daemon restart, so that the
// second look depends on what was written to disk.
TEST_F(ChatMethodsTest, SettingsAnswerWithTheFieldsThePageReadsAndSurviveARestart)
{
    auto const session = chat();
    struct Row {
        char const* method;
        json params;
        json event; // what an open transcript hears, or null
    };
    json const issue { { "provider", "github" }, { "key", "acme/app#7" }, { "url", "https://github.com/acme/app/issues/7" }, { "title", "Login loops" } };
    // The order matters: choosing a model also sets its effort, here "high", so the effort row
    // must come after it for "low" to last.
    Row const rows[] = {
        { "session.set_model", { { "model", "scripted-deep" } }, { { "type", "session_model" }, { "model", "scripted-deep" } } },
        { "session.set_effort", { { "effort", "low" } }, { { "type", "session_effort" }, { "effort", "low" } } },
        { "session.set_approval_mode", { { "mode", "auto" } }, nullptr },
        { "session.set_issue", { { "issue", issue } }, { { "type", "session_issue" }, { "issue", issue } } },
        { "session.set_limit_continue", { { "enabled", true } }, nullptr },
        { "session.switch_account", { { "account", "spare" } }, nullptr },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.method);
        json params = row.params;
        params["session_id"] = session;
        EXPECT_EQ(result_of(m_client->call(row.method, params)), json::object());
        if (!row.event.is_null()) {
            // Waits for exactly this event and passes over others, such as the effort change that
            // comes with a new model.
            auto heard = events_until(session, [&](std::vector<json> const& e) { return !e.empty() && e.back() == row.event; });
            EXPECT_EQ(heard.back(), row.event);
        }
    }
    auto const check = [&] {
        auto r = record(session);
        EXPECT_EQ(r["model"], "scripted-deep");
        EXPECT_EQ(r["effort"], "low");
        EXPECT_EQ(r["approval_mode"], "auto");
        EXPECT_EQ(r["issue"], issue);
        EXPECT_EQ(r["account"], "spare");
    };
    check();
    restart();
    // Marks failures of the second check; without it they would look the same as those of the
    // first.
    SCOPED_TRACE("after a restart");
    check();
    auto caps = result_of(m_client->call("capabilities.get", { { "session_id", session } }))["capabilities"];
    for (auto const* flag : { "rewind", "fork", "set_model", "set_effort", "set_goal", "cancel_turn" })
        EXPECT_EQ(caps[flag], true) << flag;
    EXPECT_EQ(caps["model_options"][1], (json { { "value", "scripted-deep" }, { "label", "Scripted Deep" }, { "provider", "Scripted" }, { "default_effort", "high" } }));

    // Unlinking takes null; choosing a model brings its effort.
    result_of(m_client->call("session.set_issue", { { "session_id", session }, { "issue", nullptr } }));
    result_of(m_client->call("session.set_model", { { "session_id", session }, { "model", "scripted-quick" } }));
    auto r = record(session);
    // Null removes the field from the record instead of keeping it as null.
    EXPECT_FALSE(r.contains("issue"));
    EXPECT_EQ(r["effort"], "medium");
}

// Compares each error whole, code and text, so rewording a message means changing its row here.
TEST_F(ChatMethodsTest, BadRequestsGetTheUsualErrors)
{
    auto const session = chat();
    struct Row {
        char const* method;
        json params;
        json error;
    };
    auto invalid = [](std::string const& message) { return json { { "code", -32602 }, { "message", message } }; };
    // No approval `appr-1` was asked for in this test, so its row also shows that the size of a
    // decision is checked before the approval is looked up.
    Row const rows[] = {
        { "session.set_model", { { "session_id", session }, { "model", "gpt-none" } }, invalid("parameter `model` names no model of the scripted agent: gpt-none") },
        { "session.set_model", { { "session_id", session } }, invalid("missing required parameter `model`") },
        { "session.set_effort", { { "session_id", session }, { "effort", "max" } }, invalid("parameter `effort` must be one of low, medium, high") },
        { "session.set_approval_mode", { { "session_id", session }, { "mode", "yolo" } }, invalid("parameter `mode` must be \"ask\" or \"auto\"") },
        { "session.set_goal", { { "session_id", session }, { "objective", "" } }, invalid("parameter `objective` must not be empty") },
        { "session.set_goal", { { "session_id", session }, { "objective", std::string(5000, 'x') } }, invalid("parameter `objective` must be at most 4000 bytes") },
        { "session.set_issue", { { "session_id", session }, { "issue", { { "provider", "github" } } } }, invalid("parameter `issue` needs a string `key`") },
        { "session.set_issue", { { "session_id", session }, { "issue", "acme#7" } }, invalid("parameter `issue` must be an object") },
        { "session.set_limit_continue", { { "session_id", session }, { "enabled", "yes" } }, invalid("parameter `enabled` must be a boolean") },
        { "session.switch_account", { { "session_id", session }, { "account", "" } }, invalid("parameter `account` must not be empty") },
        { "session.rewind", { { "session_id", session }, { "to", "yesterday" } }, invalid("parameter `to` must name a turn such as \"turn-3\"") },
        { "session.rewind", { { "session_id", session }, { "to", "turn-1" } }, { { "code", -32004 }, { "message", "turn-1 changed no files that can be put back" } } },
        { "session.fork", { { "session_id", "ses-none" } }, { { "code", -32001 }, { "message", "unknown session: ses-none" } } },
        { "session.restart", { { "session_id", "" } }, invalid("parameter `session_id` must not be empty") },
        { "session.clear_goal", json::object(), invalid("missing required parameter `session_id`") },
        { "approval.respond", { { "approval_id", "appr-1" }, { "decision", { { "type", "allow" }, { "updated_input", std::string(70 * 1024, 'x') } } } },
            invalid("parameter `decision` has an `updated_input` over 65536 bytes") },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.params.dump().substr(0, 120));
        auto answer = m_client->call(row.method, row.params);
        EXPECT_EQ(answer["error"], row.error) << answer.dump().substr(0, 400);
    }
    // Answers nested deeper than any stack are refused without being walked by recursion.
    for (std::size_t depth : { std::size_t { 40 }, std::size_t { 200'000 } }) {
        SCOPED_TRACE(depth);
        // Sent as raw text so that the nesting is not built as a json value on the test's side.
        // The depth of 200,000 is also far over 65536 bytes, yet the error expected is the one
        // about nesting.
        m_client->send_raw(R"({"id":900,"method":"approval.respond","params":{"approval_id":"appr-1","decision":{"type":"allow","updated_input":)"
            + std::string(depth, '[') + std::string(depth, ']') + "}}}\n");
        EXPECT_EQ(m_client->response(900)["error"],
            invalid("parameter `decision` has an `updated_input` nested too deeply or holding too many values"));
    }
    // The daemon still answers after all of them.
    EXPECT_EQ(record(session)["id"], session);
}

// Checks that the chat, its agent, its list of checkouts and its terminal all agree on one
// worktree folder, using a real repository.
TEST_F(ChatMethodsTest, ANewWorktreeChatRunsInARealWorktreeAndItsTerminalOpensThere)
{
    auto const repo = m_home / "app";
    stdfs::create_directories(repo);
    testing::git(repo, { "init", "--quiet", "--initial-branch=main" });
    // Set in the repository itself, so that the commit below does not depend on the git settings
    // of the machine running the test.
    testing::git(repo, { "config", "user.name", "Test" });
    testing::git(repo, { "config", "user.email", "test@example.invalid" });
    testing::write(repo / "a.txt", "one\n");
    testing::git(repo, { "add", "a.txt" });
    // A new worktree branch needs a commit to start from, so the repository gets one.
    testing::git(repo, { "commit", "--quiet", "-m", "first" });
    // chat() reads m_work for the workspace, so from here on new chats open in the repository.
    m_work = repo;

    auto const session = chat({ { "worktree", { { "branch", "kest/try-1a2b" } } }, { "approval_mode", "auto" } });
    auto const folder = m_home / "app-worktrees" / "kest-try-1a2b";
    EXPECT_EQ(record(session)["branch"], "kest/try-1a2b");
    EXPECT_EQ(record(session)["workspace_path"], repo.string());
    // The space after the path makes sure the whole folder name matched, as git prints the commit
    // after it.
    EXPECT_NE(testing::git(repo, { "worktree", "list" }).find(folder.string() + " "), std::string::npos);
    EXPECT_EQ(testing::git(folder, { "rev-parse", "--abbrev-ref", "HEAD" }), "kest/try-1a2b\n");

    // The agent works there: its edit lands in the worktree, not in the main checkout.
    prompt(session, "edit");
    turn(session);
    EXPECT_TRUE(stdfs::exists(folder / "NOTES.md"));
    EXPECT_FALSE(stdfs::exists(repo / "NOTES.md"));
    auto const checkouts = result_of(m_client->call("session.checkouts", { { "session_id", session } }))["checkouts"];
    // The new NOTES.md is not yet tracked by git, which is enough to make the worktree dirty.
    EXPECT_TRUE(std::any_of(checkouts.begin(), checkouts.end(), [&](json const& c) { return c["checkout"] == folder.string() && c["dirty"] == true; }))
        << checkouts.dump();

    // A second chat on the same branch joins that worktree; a branch git refuses makes nothing.
    auto const second = chat({ { "worktree", { { "branch", "kest/try-1a2b" } } } });
    EXPECT_EQ(record(second)["branch"], "kest/try-1a2b");
    // The folder `plain` is never created, so there is no repository to take a worktree from.
    auto refused = m_client->call("session.create",
        { { "workspace_path", (m_home / "plain").string() }, { "agent_id", "scripted" }, { "worktree", { { "branch", "kest/x" } } } });
    EXPECT_TRUE(refused.contains("error")) << refused.dump();

    // The chat's terminal starts in the worktree: the shell prints its folder once it hears a line.
    m_client.reset();
    m_daemon->stop();
    // The first read holds the shell until the test has attached, so the path is not printed too
    // early; the last read keeps the shell from ending while the output is fetched.
    ASSERT_TRUE(start({ { "GW_PTY_COMMAND", "read line; pwd; read line" } }));
    m_client = Client::connect(m_daemon->socket_path());
    ASSERT_NE(m_client, nullptr);
    auto opened = m_client->call("pty.attach", { { "chat", session }, { "cols", 80 }, { "rows", 24 } });
    ASSERT_EQ(result_of(opened)["chat"], session);
    m_client->send_raw(pty::frame(0, "go\n"));
    std::string seen;
    auto const deadline = Clock::now() + 20s;
    // A terminal ends lines with CR LF, and asking for it after the path shows that the folder
    // name is complete. Chunks may split the path, so they are joined before searching.
    while (seen.find(folder.string() + "\r\n") == std::string::npos && Clock::now() < deadline) {
        if (auto chunk = m_client->read_chunk(1s))
            seen += *chunk;
    }
    EXPECT_NE(seen.find(folder.string() + "\r\n"), std::string::npos) << seen;
}

// Sends one message between two chats and follows it from both ends, then covers a repeat, a
// missing recipient, an unknown message id and paused reception.
TEST_F(ChatMethodsTest, AMessageTheUserWritesReachesTheOtherChatOnceAndItsReceiptCanBeAskedFor)
{
    auto const sender = chat();
    auto const other = chat();
    // Makes a check for the latest event's type. It holds only a view of the name, so it must be
    // given text that outlives it, as the literals here do.
    auto const has = [](std::string_view type) {
        return [type](std::vector<json> const& e) { return !e.empty() && type_of(e.back()) == type; };
    };
    json const params { { "session_id", sender }, { "to", "laptop/" + other }, { "text", "Can you rebase?" }, { "reply_to", nullptr },
        { "request_id", "app-1" }, { "report", false }, { "hops", 0 } };
    auto const sent = result_of(m_client->call("collab.send", params));
    auto const message_id = sent["message_id"].get<std::string>();

    // The sender records the message it wrote, then its receipt: what the page's rows read.
    auto events = events_until(sender, has("agent_message_delivery"));
    auto const* out = find_event(events, [](json const& p) { return type_of(p) == "agent_message"; });
    ASSERT_NE(out, nullptr);
    EXPECT_EQ((*out)["direction"], "out");
    EXPECT_EQ((*out)["human"], true);
    EXPECT_EQ((*out)["message_id"], message_id);
    EXPECT_EQ((*out)["to"]["handle"], other);
    for (auto const* field : { "handle", "title", "agent_id", "machine_name" }) {
        EXPECT_TRUE((*out)["from"][field].is_string()) << field;
        EXPECT_TRUE((*out)["to"][field].is_string()) << field;
    }
    EXPECT_EQ(events.back()["receipt"], (json { { "message_id", message_id }, { "request_id", "app-1" }, { "state", "delivered" } }));
    // This event may have arrived while the sender was being followed; then it comes out of the
    // backlog.
    auto const received = events_until(other, has("agent_message"));
    EXPECT_EQ(received.back()["direction"], "in");
    EXPECT_EQ(received.back()["text"], "Can you rebase?");
    EXPECT_EQ(result_of(m_client->call("collab.message_status", { { "session_id", sender }, { "message_id", message_id } }))["state"], "delivered");

    // Sent again under the same request id, the delivered message is not delivered twice.
    auto const again = result_of(m_client->call("collab.send", params));
    // The same request id leads back to the same message, so a client can repeat a send without
    // knowing whether the first one got through.
    EXPECT_EQ(again["message_id"], message_id);
    EXPECT_EQ(again["receipt"]["state"], "delivered");

    // A chat that is not there gets a failed receipt with its reason; an unknown message, an error.
    auto const lost = result_of(m_client->call("collab.send", { { "session_id", sender }, { "to", "ses-gone" }, { "text", "hello?" }, { "request_id", "app-2" } }));
    // Matches the message id as well, because receipts of the earlier message can still be waiting
    // to be read.
    events = events_until(sender, [&](std::vector<json> const& e) {
        return !e.empty() && type_of(e.back()) == "agent_message_delivery" && e.back()["receipt"]["message_id"] == lost["message_id"];
    });
    EXPECT_EQ(events.back()["receipt"]["state"], "failed");
    EXPECT_EQ(events.back()["receipt"]["reason"], "there is no chat ses-gone on this machine");
    EXPECT_EQ(m_client->call("collab.message_status", { { "session_id", sender }, { "message_id", "msg-none" } })["error"]["code"], -32001);

    // Pausing and resuming reception is said in the chat's own stream.
    result_of(m_client->call("collab.set_reception", { { "session_id", other }, { "paused", true } }));
    EXPECT_EQ(events_until(other, has("reception_changed")).back()["paused"], true);
    result_of(m_client->call("collab.set_reception", { { "session_id", other }, { "paused", false } }));
    EXPECT_EQ(events_until(other, has("reception_changed")).back()["paused"], false);
}

// Covers chats that talk to each other by the agent's own doing: a child started by a parent
// reports back, then the parent writes to another chat.
TEST_F(ChatMethodsTest, AChildChatReportsBackAndAMessageReachesAnotherChat)
{
    auto const other = chat();
    // This first prompt becomes the chat's title, which the sender's reply quotes further down.
    prompt(other, "I am the other chat");
    turn(other);

    auto const parent = chat({ { "approval_mode", "auto" } });
    prompt(parent, "start a child");
    // The parent's turn ends, and the child's report arrives, in either order.
    auto events = events_until(parent, [](std::vector<json> const& e) {
        // turn() will not do here, as it stops at the idle state, possibly before the child's
        // report has come.
        bool const idle = std::any_of(e.begin(), e.end(), [](json const& p) { return type_of(p) == "turn_completed"; })
            && std::any_of(e.begin(), e.end(), [](json const& p) { return type_of(p) == "state_changed" && p["state"] == "idle"; });
        bool const reported = std::any_of(e.begin(), e.end(), [](json const& p) { return type_of(p) == "agent_message" && p["report"] == true; });
        return idle && reported;
    });
    auto const* dispatch = find_event(events, [](json const& p) {
        return type_of(p) == "item_completed" && p["payload"]["name"] == "kestrane.dispatch";
    });
    ASSERT_NE(dispatch, nullptr);
    EXPECT_EQ((*dispatch)["payload"]["kind"], "mcp");
    // The tool's output is json kept as text, so it is parsed a second time.
    auto const output = json::parse((*dispatch)["payload"]["output"].get<std::string>());
    auto const child = output["handle"].get<std::string>();
    EXPECT_EQ(output["status"]["session_id"], child);
    EXPECT_EQ(output["status"]["machine"], output["status"]["parent"]["machine"]);
    auto const child_record = record(child);
    EXPECT_EQ(child_record["parent"]["session_id"], parent);
    EXPECT_EQ(child_record["title"], "Look over the folder");

    // The child's turn ends with its report, which reaches the parent as an incoming report.
    auto const* report = find_event(events, [](json const& p) { return type_of(p) == "agent_message" && p["report"] == true; });
    ASSERT_NE(report, nullptr);
    EXPECT_EQ((*report)["direction"], "in");
    EXPECT_EQ((*report)["from"]["handle"], child);
    EXPECT_EQ((*report)["to"]["handle"], parent);

    // "message" writes to the chat named by its id and reports the delivery.
    prompt(parent, "message " + other + " please");
    events = turn(parent);
    auto const* sent = find_event(events, [](json const& p) { return type_of(p) == "agent_message" && p["direction"] == "out"; });
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ((*sent)["to"]["handle"], other);
    // Only receipts of this message are gathered, in the order they came: it must be queued first
    // and delivered after.
    std::vector<std::string> states;
    for (auto const& p : events)
        if (type_of(p) == "agent_message_delivery" && p["receipt"]["message_id"] == (*sent)["message_id"])
            states.push_back(p["receipt"]["state"]);
    EXPECT_EQ(states, (std::vector<std::string> { "queued", "delivered" }));
    EXPECT_NE(last_reply(events).find("My message reached “I am the other chat”."), std::string::npos) << last_reply(events);
    auto const received = events_until(other, [](std::vector<json> const& e) { return !e.empty() && type_of(e.back()) == "agent_message"; });
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back()["direction"], "in");
    EXPECT_EQ(received.back()["message_id"], (*sent)["message_id"]);

    // A later snapshot still holds the messages, after the items they followed.
    result_of(m_client->call("session.attach", { { "subscription_id", "again" }, { "session_id", other }, { "level", "full" } }));
    json snapshot;
    // Reads notifications directly, so events met on the way are dropped and not kept for later.
    // The check on null ends the loop if nothing comes for 10 seconds.
    while (snapshot.is_null()) {
        auto note = m_client->next_notification(10s);
        ASSERT_FALSE(note.is_null());
        if (note["method"] == "snapshot" && note["params"]["subscription_id"] == "again")
            snapshot = note["params"]["session"];
    }
    ASSERT_EQ(snapshot["messages"].size(), 1u);
    EXPECT_EQ(snapshot["messages"][0]["message"]["message_id"], (*sent)["message_id"]);
    // This is the number of items that came before the message. No item followed it, so it equals
    // the number of all items.
    EXPECT_EQ(snapshot["messages"][0]["after_items"], snapshot["items"].size());
}

// Takes one chat through a limit, a failure, a crash and a goal in turn. Each part starts from the
// state the one before left, and the token totals at the end count on the earlier turns.
TEST_F(ChatMethodsTest, LimitsFailuresStopsAndGoalsReachTheChatScreen)
{
    // A usage limit stops the turn and waits; scheduling "continue" moves the wait; another
    // account takes the chat on at once.
    auto const session = chat();
    prompt(session, "hit the limit");
    auto events = turn(session);
    EXPECT_EQ(events.end()[-2]["error"], "You've hit your 5-hour usage limit.");
    auto wait = record(session)["limit_wait"];
    EXPECT_EQ(wait["window"], "session");
    // A wait has no time to resume until a continue is scheduled.
    EXPECT_FALSE(wait.contains("resume_at_ms"));
    result_of(m_client->call("session.set_limit_continue", { { "session_id", session }, { "enabled", true } }));
    wait = record(session)["limit_wait"];
    // The continue is planned 30,000 ms after the limit lifts; a reset at 1,000,000 gives
    // 1,030,000.
    EXPECT_EQ(wait["resume_at_ms"], wait["resets_at_ms"].get<std::uint64_t>() + 30'000);
    EXPECT_EQ(wait["alternatives"][0]["account"], "spare");
    result_of(m_client->call("session.switch_account", { { "session_id", session }, { "account", "spare" }, { "continue", true } }));
    // No prompt() before this: switching with `continue` set makes the daemon send one.
    events = turn(session);
    EXPECT_FALSE(record(session).contains("limit_wait"));
    auto const* typed = find_event(events, [](json const& p) { return type_of(p) == "item_completed" && type_of(p["payload"]) == "user_message"; });
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ((*typed)["payload"]["content"][0]["text"], "continue");

    // A failure ends the turn with its error; a crash stops the agent until a restart.
    prompt(session, "fail now");
    events = turn(session);
    EXPECT_EQ(events.end()[-2], (json { { "type", "turn_failed" }, { "turn", events.end()[-2]["turn"] }, { "error", "The scripted agent failed this turn, as the prompt asked." } }));
    prompt(session, "crash");
    turn(session);
    EXPECT_EQ(record(session)["stopped_reason"], "The scripted agent stopped, as the prompt asked.");
    auto restarted = result_of(m_client->call("session.restart", { { "session_id", session } }))["session"];
    EXPECT_FALSE(restarted.contains("stopped_reason"));
    events = events_until(session, [](std::vector<json> const& e) { return !e.empty() && type_of(e.back()) == "agent_started"; });

    // A goal counts the tokens of the turns that work on it; clearing it removes it.
    result_of(m_client->call("session.set_goal", { { "session_id", session }, { "objective", "ship the fix" } }));
    // Setting the goal starts a turn by itself, so there is no prompt() here either.
    events = turn(session);
    std::vector<json> goals;
    for (auto const& p : events)
        if (type_of(p) == "session_goal")
            goals.push_back(p["goal"]);
    // One event for the goal as set and one for its completion at the end of the turn.
    ASSERT_EQ(goals.size(), 2u);
    EXPECT_EQ(goals[0]["status"], "active");
    EXPECT_EQ(goals[1]["status"], "complete");
    EXPECT_EQ(goals[1]["iterations"], 1);
    auto const* done = find_event(events, [](json const& p) { return type_of(p) == "turn_completed"; });
    ASSERT_NE(done, nullptr);
    // Equal because the goal's count began at zero and this one turn was all the work done on it.
    EXPECT_EQ(goals[1]["tokens_used"], (*done)["usage"]["total_tokens"]);
    EXPECT_EQ(record(session)["goal"], goals[1]);
    auto const* context = find_event(events, [](json const& p) { return type_of(p) == "session_usage"; });
    ASSERT_NE(context, nullptr);
    EXPECT_GT((*context)["usage"]["context_tokens"], 0);
    EXPECT_EQ((*context)["usage"]["context_window"], 200000);
    // The chat's totals count every turn so far, this one included.
    EXPECT_GT((*context)["usage"]["total_tokens"], (*done)["usage"]["total_tokens"]);
    EXPECT_EQ((*context)["usage"]["total_tokens"],
        (*context)["usage"]["input_tokens"].get<std::uint64_t>() + (*context)["usage"]["output_tokens"].get<std::uint64_t>());
    result_of(m_client->call("session.clear_goal", { { "session_id", session } }));
    EXPECT_FALSE(record(session).contains("goal"));
}

// Shows the wait ending by itself. The reset time is shortened to 300 ms through the daemon's
// environment, which is why the daemon from SetUp is stopped and another started.
TEST_F(ChatMethodsTest, AScheduledContinueGoesOutOnceTheLimitLifts)
{
    m_client.reset();
    m_daemon->stop();
    ASSERT_TRUE(start({ { "GW_LIMIT_RESET_MS", "300" } }));
    m_client = Client::connect(m_daemon->socket_path());
    ASSERT_NE(m_client, nullptr);

    auto const session = chat();
    prompt(session, "limit");
    turn(session);
    result_of(m_client->call("session.set_limit_continue", { { "session_id", session }, { "enabled", true } }));
    auto const wait = record(session)["limit_wait"];
    // The margin is 300 ms here, against 30,000 ms with the usual reset time.
    EXPECT_EQ(wait["resume_at_ms"], wait["resets_at_ms"].get<std::uint64_t>() + 300);

    // The daemon itself prompts "continue" once the wait ends, and the chat works again.
    auto events = events_until(session, [](std::vector<json> const& e) {
        // The failed end of the limited turn was read by turn() above, so a completed turn here is
        // the continued one.
        return std::any_of(e.begin(), e.end(), [](json const& p) { return type_of(p) == "turn_completed"; });
    });
    // The wait moved when the continue was planned, and ended before the continue.
    std::vector<json> waits;
    for (auto const& p : events)
        if (type_of(p) == "session_limit")
            waits.push_back(p["wait"]);
    // turn() has already read what the limited turn announced, so these two are the planned time
    // and the end of the wait.
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0]["resume_at_ms"], wait["resume_at_ms"]);
    EXPECT_TRUE(waits[1].is_null());
    auto const* typed = find_event(events, [](json const& p) { return type_of(p) == "item_completed" && type_of(p["payload"]) == "user_message"; });
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ((*typed)["payload"]["content"][0]["text"], "continue");
    EXPECT_FALSE(record(session).contains("limit_wait"));
}

// Forks a chat after a finished turn and compares the copy with the original.
TEST_F(ChatMethodsTest, AForkCopiesTheFinishedTranscriptAndTheSettings)
{
    auto const session = chat({ { "model", "scripted-deep" } });
    prompt(session, "say hello");
    turn(session);
    auto const forked = result_of(m_client->call("session.fork", { { "session_id", session } }))["session"];
    ASSERT_TRUE(forked["id"].is_string());
    EXPECT_NE(forked["id"], session);
    // The copy gets its own id and a title marked as a fork, while model and folder carry over.
    EXPECT_EQ(forked["title"], "say hello (fork)");
    EXPECT_EQ(forked["model"], "scripted-deep");
    EXPECT_EQ(forked["workspace_path"], m_work.string());
    auto const original = result_of(m_client->call("session.items", { { "session_id", session } }))["items"];
    auto const copy = result_of(m_client->call("session.items", { { "session_id", forked["id"] } }))["items"];
    EXPECT_EQ(copy, original);
    auto const listed = result_of(m_client->call("session.list"))["sessions"];
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](json const& s) { return s["id"] == forked["id"]; }));
}

} // namespace
} // namespace gw
