/*
 * Drives the command dispatcher without a window and compares its replies with exact statuses and
 * JSON text. The fixture fills a registry with the shared objects, and its call() builds a shell
 * call with a capturing reply, dispatches it, then runs the io_context and the GLib main context
 * until no work is left. Most tests are tables of cases sent through that helper. Two tests build
 * their calls by hand, one to tell two contexts apart and one to run adapters that are not in the
 * command table. The last test has no application behind it at all.
 */
#include "lib/commands.hpp"

#include "lib/commands_adapter.hpp"

#include "account/account.hpp"
#include "editor/editor.hpp"
#include "events/gw_events.hpp"
#include "gateway/manager.hpp"
#include "hosts/testing/files.hpp"
#include "platform/unix/testing/scoped_env.hpp"
#include "ports/ports.hpp"
#include "preview/preview.hpp"
#include "shell/testing/headless.hpp"
#include "terminal/terminal.hpp"
#include "update_report/update_report.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

// The gateway client on the test's own context: the page's gw_request runs its task where the
// client's actors run, and the test runs that context to the end of every call.
void register_all(shell::Registry& registry, asio::any_io_executor const& executor)
{
    registry.manage(account::AccountManager::create());
    registry.manage(std::make_shared<events::GwEvents>());
    registry.manage(std::make_shared<gateway::GatewayManager>(executor));
    registry.manage(std::make_shared<terminal::TerminalManager>());
    registry.manage(std::make_shared<editor::EditorState>());
    registry.manage(std::make_shared<ports::PortForwards>());
    registry.manage(std::make_shared<preview::PreviewState>());
    registry.manage(std::make_shared<update_report::LastUpdateFailure>());
}

// What one dispatch left behind. The replies are a list of status and body rather than a single
// value, so that a call answered twice, or not at all, shows up as a wrong size.
struct Outcome {
    bool taken = false;
    // Whether the reply was there when the dispatcher returned.
    bool replied_at_return = false;
    std::vector<std::pair<int, std::string>> replies;
};

class DispatchTest : public ::testing::Test {
protected:
    // Bodies that keep files (the host list, telemetry settings) find an empty data directory of
    // the test's own, never the user's.
    DispatchTest()
    {
        // The variables are set before register_all runs, so a manager that reads them while it is
        // being created already finds the test's folder.
        env.set("GW_CLIENT_DATA_DIR", data_dir.path().string());
        // The editor commands edit ~/.ssh: the test's folder stands in for the home directory.
        env.set("HOME", data_dir.path().string());
        // The app member was made from this registry while it was still empty, since members are
        // initialised before the constructor body runs.
        register_all(registry, io.get_executor());
    }

    // Runs one command to its end and returns what it answered. A null `from` means the fixture's
    // registry; another one replaces it for the dispatcher's lookups, while the application handle
    // in the call still comes from the fixture.
    Outcome call(std::string name, shell::Payload payload, shell::Registry const* from = nullptr)
    {
        // The steps must keep their order: dispatch, note whether a reply is already there, run
        // the contexts, then copy the replies. Copying before the contexts have run would miss the
        // answer of an asynchronous command.
        Outcome out;
        // Shared with the reply's callback, so the list lives as long as the callback does, even
        // if that is longer than this function.
        auto replies = std::make_shared<std::vector<std::pair<int, std::string>>>();
        {
            shell::Call call {
                .name = std::move(name),
                .payload = std::move(payload),
                .webview_label = "main",
                .page_url = "kestrane://localhost/index.html",
                .reply = shell::Reply::capture([replies](int status, std::string body) {
                    replies->emplace_back(status, std::move(body));
                }),
                // Bodies that take the application reach the registry through it, as in the program.
                .core = app.core(),
            };
            out.taken = lib::dispatch(std::move(call), from ? *from : registry, io.get_executor());
            // Read before the context runs. A synchronous adapter has replied by now; an
            // asynchronous one has only queued its task on `io`, which nobody is running yet, so
            // the list is still empty.
            out.replied_at_return = !replies->empty();
            if (!out.taken) {
                // Declined calls are the shell's to answer; the dispatcher must not have replied.
                out.replies = *replies;
                // The copy is made while the declined call still exists, so it holds just what was
                // written during the dispatch. The context is not run, because a declined name has
                // started no task.
                return out;
            }
        }
        // Bodies that post work to the main thread (the preview's) have it run there while the
        // run time waits for their answer, until the run time has nothing left.
        while (!io.stopped()) {
            // The 5 ms are a slice, not a limit on the call. The context becomes stopped once it
            // runs out of work, which ends the loop; after a slice that ran out of time it is not
            // stopped, and the main context gets its turn. A task waiting for the main thread
            // would otherwise never be resumed, and one that never ends keeps this loop going.
            io.run_for(std::chrono::milliseconds(5));
            // FALSE makes each iteration non-blocking; the call returns false once nothing is
            // ready, and control goes back to the run time.
            while (g_main_context_iteration(nullptr, FALSE)) { }
        }
        // A stopped context stays stopped until it is restarted. Without this the next call()
        // would skip the loop above, and its asynchronous command would seem never to answer.
        io.restart();
        out.replies = *replies;
        return out;
    }

    Outcome call_json(std::string name, std::string_view json) { return call(std::move(name), nlohmann::json::parse(json)); }

    // The order of these members matters, as they are destroyed from the last to the first. The
    // registry, whose gateway manager holds an executor of `io`, goes before `io`; the environment
    // goes before the folder that its variables name; and `app` is made from a registry that
    // already exists.
    hosts::testing::TempDir data_dir;
    platform::unix::testing::ScopedEnv env;
    asio::io_context io;
    shell::Registry registry;
    shell::AppHandle app = shell::testing::headless_app(registry);
};

// One request and the exact reply it must get. The body is compared byte for byte, so expected
// objects are written as nlohmann::json dumps them: keys in sorted order and no spaces, as in
// {"host_id":"local","type":"not_connected"}.
struct Row {
    char const* name;
    char const* command;
    char const* payload; // the page's JSON text
    int status;
    std::string body;
};

// Builds the reply for a refused argument as a JSON string. With `id`, `terminal_resize` and a
// detail, the sentence reads: invalid args `id` for command `terminal_resize`: followed by the
// detail. Going through dump() adds the outer quotes and escapes the inner ones, as in the detail
// that quotes "yes".
std::string invalid(std::string_view key, std::string_view command, std::string_view detail)
{
    return nlohmann::json("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
        std::string(detail))
        .dump();
}

// Encodes a sentence as the JSON string the page receives, quotes included, for errors that do not
// have the "invalid args" form.
std::string text(std::string_view sentence) { return nlohmann::json(sentence).dump(); }

TEST_F(DispatchTest, UnknownNamesAreLeftToTheShellWithoutAReply)
{
    // Near misses of a real name: another case, a space at either end, one letter less, a suffix.
    // The shortened and the lengthened name sort right beside gw_request, so a search in the
    // ordered table that did not check for equality at the end could take the neighbour's row.
    for (auto const* name : {"gw_requesT", "GW_REQUEST", "gw_request ", " gw_request", "gw_reques", "gw_request_x", "",
             "plugin:opener|open_url"}) {
        SCOPED_TRACE(name);
        auto outcome = call(name, nlohmann::json::object());
        EXPECT_FALSE(outcome.taken);
        EXPECT_TRUE(outcome.replies.empty());
    }
    // A name with an embedded NUL is not the name before it.
    auto outcome = call(std::string("host_list\0", 10), nlohmann::json::object());
    // The explicit length of 10 keeps the NUL after the nine letters. Built from the bare literal,
    // the string would end before the NUL and be the valid name host_list.
    EXPECT_FALSE(outcome.taken);
}

TEST_F(DispatchTest, TakesArgumentsInOrderAndAnswersOnce)
{
    std::string const host_list = R"([{"alias":"local","id":"local","kind":"local","label":"This machine"}])";
    std::string const channel_fault = "invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format";
    // A string in the wrong format is refused with this sentence alone, while a value that is no
    // string, such as 5, gets the "invalid args" form. For "output" the placeholder is replaced to
    // give: invalid channel value `output`, expected a string in the `__CHANNEL__:ID` format.
    auto bad_channel = [&](std::string_view value) {
        auto t = channel_fault;
        t.replace(t.find("{}"), 2, value);
        return text(t);
    };
    std::string const states = R"(one of "idle", "running", "needs_action", "unread", "failed")";

    // Status 400 covers two outcomes. An "invalid args" text means that taking the arguments
    // stopped the call; "terminal closed" or a not_connected object comes from a body that ran,
    // which shows that the arguments were accepted. The numbers sit at the edges of the types:
    // 65536 is one above 16 bits, 2147483648 one above signed 32 bits, 18446744073709551615 the
    // largest 64-bit value. An integer argument refuses 2.0 although it is whole, because JSON
    // parses it as floating point. List items count from 0, so in [80, 65536] item 1 is the bad
    // one.
    Row const rows[] = {
        // The fixed host list, whatever else the page sends.
        {"host list", "host_list", R"({})", 200, host_list},
        {"undeclared keys are ignored", "host_list", R"({"x": 1})", 200, host_list},
        {"host list with a payload that is not an object", "host_list", R"([1])", 200, host_list},

        // Missing and null arguments.
        {"gw_request without hostId", "gw_request", R"({"method": "m", "params": {}})", 400,
            invalid("hostId", "gw_request", "command gw_request missing required key hostId")},
        // The body runs: no machine is connected in this test, so the gateway client answers so.
        {"gw_request with params null passes it on", "gw_request", R"({"hostId": "local", "method": "m", "params": null})",
            400, R"({"host_id":"local","type":"not_connected"})"},
        {"gw_request without params", "gw_request", R"({"hostId": "local", "method": "m"})", 400,
            invalid("params", "gw_request", "command gw_request missing required key params")},
        {"gw_request with page null", "gw_request",
            R"({"hostId": "local", "method": "m", "params": {}, "page": null})", 400, R"({"host_id":"local","type":"not_connected"})"},
        {"gw_events_register with page null", "gw_events_register", R"({"channel": "__CHANNEL__:1", "page": null})", 400,
            invalid("page", "gw_events_register", "invalid type: null, expected a string")},
        {"telemetry_set with a text", "telemetry_set", R"({"crashReports": "yes"})", 400,
            invalid("crashReports", "telemetry_set", "invalid type: string \"yes\", expected a boolean")},
        {"linear_issues with only mine", "linear_issues", R"({"mine": true})", 400,
            R"({"code":"not_connected","message":"Linear isn't connected on this device."})"},
        {"linear_issues without mine", "linear_issues", R"({"query": "x"})", 400,
            invalid("mine", "linear_issues", "command linear_issues missing required key mine")},
        {"linear_issues limit with a fraction", "linear_issues", R"({"mine": false, "limit": 2.0})", 400,
            invalid("limit", "linear_issues", "invalid type: floating point `2.0`, expected an integer from 0 to 4294967295")},

        // The first argument that fails ends the call; later ones are not looked at.
        {"terminal_resize with nothing fails on id", "terminal_resize", R"({})", 400,
            invalid("id", "terminal_resize", "command terminal_resize missing required key id")},
        {"terminal_resize cols above range", "terminal_resize", R"({"id": 1, "cols": 70000, "rows": 24})", 400,
            invalid("cols", "terminal_resize", "invalid value: integer `70000`, expected an integer from 0 to 65535")},
        {"terminal_resize cols negative", "terminal_resize", R"({"id": 1, "cols": -1, "rows": "x"})", 400,
            invalid("cols", "terminal_resize", "invalid value: integer `-1`, expected an integer from 0 to 65535")},
        {"terminal_resize cols with a fraction", "terminal_resize", R"({"id": 1, "cols": 80.5, "rows": 24})", 400,
            invalid("cols", "terminal_resize", "invalid type: floating point `80.5`, expected an integer from 0 to 65535")},
        {"ports_open fails on hostId before remote", "ports_open", R"({"remote": -5})", 400,
            invalid("hostId", "ports_open", "command ports_open missing required key hostId")},
        {"terminal id at the top of its range", "terminal_write", R"({"id": 18446744073709551615, "data": "x"})", 400,
            R"("terminal closed")"},
        {"terminal id negative", "terminal_write", R"({"id": -1, "data": "x"})", 400,
            invalid("id", "terminal_write", "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615")},
        {"ports_claim pid is signed", "ports_claim", R"({"port": 8080, "pid": -1})", 400,
            R"({"busy":false,"message":"pid -1 can't be stopped from here"})"},
        {"ports_claim pid above range", "ports_claim", R"({"port": 8080, "pid": 2147483648})", 400,
            invalid("pid", "ports_claim",
                "invalid value: integer `2147483648`, expected an integer from -2147483648 to 2147483647")},

        // Channels.
        {"terminal_open with a channel", "terminal_open",
            R"({"hostId": "local", "cols": 80, "rows": 24, "onOutput": "__CHANNEL__:3"})", 400,
            R"("This machine is not connected.")"},
        {"terminal_open with a text that is no channel", "terminal_open",
            R"({"hostId": "local", "cols": 80, "rows": 24, "onOutput": "output"})", 400, bad_channel("output")},
        {"terminal_open with a number for a channel", "terminal_open",
            R"({"hostId": "local", "cols": 80, "rows": 24, "onOutput": 5})", 400,
            invalid("onOutput", "terminal_open", "invalid type: integer `5`, expected a string")},
        {"gw_events_register with a channel id beyond 32 bits", "gw_events_register",
            R"({"channel": "__CHANNEL__:4294967296", "page": "p"})", 400, bad_channel("__CHANNEL__:4294967296")},
        {"gw_events_register with a channel", "gw_events_register", R"({"channel": "__CHANNEL__:9", "page": "p"})", 200,
            "null"},

        // Records and lists.
        {"machines with an extra field", "ports_set_machines",
            R"({"machines": [{"host_id": "a", "name": "A", "extra": 1}]})", 200, "null"},
        {"machines with a field missing", "ports_set_machines",
            R"({"machines": [{"host_id": "a", "name": "A"}, {"host_id": "b"}]})", 400,
            invalid("machines", "ports_set_machines", "item 1: missing field `name`")},
        {"machines as arrays of their two values", "ports_set_machines", R"({"machines": [["a", "A"], {"host_id": "b", "name": "B"}]})",
            200, "null"},
        {"a machine array with one value", "editor_set_machines", R"({"machines": [["a"]]})", 400,
            invalid("machines", "editor_set_machines", "item 0: invalid length 1, expected 2 elements")},
        {"a machine array with a number for a name", "ports_set_machines", R"({"machines": [["a", 2]]})", 400,
            invalid("machines", "ports_set_machines", "item 0: invalid type: integer `2`, expected a string")},
        {"machines not a list", "editor_set_machines", R"({"machines": {"host_id": "a"}})", 400,
            invalid("machines", "editor_set_machines", "invalid type: an object, expected an array")},
        {"port list with a port out of range", "ports_holders", R"({"localPorts": [80, 65536]})", 400,
            invalid("localPorts", "ports_holders", "item 1: invalid value: integer `65536`, expected an integer from 0 to 65535")},
        {"rect of numbers", "preview_set_bounds", R"({"rect": {"x": 1, "y": 2.5, "width": 300, "height": 200}})", 200,
            "null"},
        {"rect with a text", "preview_set_bounds", R"({"rect": {"x": "1", "y": 2, "width": 3, "height": 4}})", 400,
            invalid("rect", "preview_set_bounds", "field `x`: invalid type: string \"1\", expected a number")},
        {"rect without height", "preview_open", R"({"url": "http://localhost:3000", "rect": {"x": 1, "y": 2, "width": 3}})",
            400, invalid("rect", "preview_open", "missing field `height`")},
        {"token kind", "slack_disconnect", R"({"kind": "bot"})", 200, R"({"bot":null,"user":null})"},
        {"token kind absent", "slack_disconnect", R"({"kind": null})", 200, R"({"bot":null,"user":null})"},
        {"token kind unknown", "slack_disconnect", R"({"kind": "admin"})", 400,
            invalid("kind", "slack_disconnect", R"(unknown value "admin", expected one of "user", "bot")")},

        // The app icon state: the five words exactly, and nothing else.
        {"icon idle", "set_app_icon", R"({"state": "idle"})", 200, "null"},
        {"icon running", "set_app_icon", R"({"state": "running"})", 200, "null"},
        {"icon needs_action", "set_app_icon", R"({"state": "needs_action"})", 200, "null"},
        {"icon unread", "set_app_icon", R"({"state": "unread"})", 200, "null"},
        {"icon failed", "set_app_icon", R"({"state": "failed"})", 200, "null"},
        {"icon capitalised", "set_app_icon", R"({"state": "Running"})", 400,
            invalid("state", "set_app_icon", "unknown value \"Running\", expected " + states)},
        {"icon hyphenated", "set_app_icon", R"({"state": "needs-action"})", 400,
            invalid("state", "set_app_icon", "unknown value \"needs-action\", expected " + states)},
        {"icon empty", "set_app_icon", R"({"state": ""})", 400,
            invalid("state", "set_app_icon", "unknown value \"\", expected " + states)},
        {"icon not a string", "set_app_icon", R"({"state": 1})", 400,
            invalid("state", "set_app_icon", "invalid type: integer `1`, expected " + states)},
        {"icon missing", "set_app_icon", R"({})", 400,
            invalid("state", "set_app_icon", "command set_app_icon missing required key state")},

        // Notifications of another platform: their arguments first, then their fixed refusal.
        {"macos_send_notification", "macos_send_notification", R"({"options": {"title": "t", "body": "b", "sound": null}})",
            400, text("notifications are posted through the notification plugin on this system")},
        {"macos_send_notification without a body", "macos_send_notification", R"({"options": {"title": "t"}})", 400,
            invalid("options", "macos_send_notification", "missing field `body`")},
        {"macos_send_notification without a sound", "macos_send_notification", R"({"options": {"title": "t", "body": "b"}})",
            400, text("notifications are posted through the notification plugin on this system")},
        {"macos_send_notification as an array", "macos_send_notification", R"({"options": ["t", "b", "ping"]})", 400,
            text("notifications are posted through the notification plugin on this system")},
        {"macos_send_notification as a short array", "macos_send_notification", R"({"options": ["t"]})", 400,
            invalid("options", "macos_send_notification", "invalid length 1, expected 2 or 3 elements")},
        {"macos_notification_permission", "macos_notification_permission", R"({})", 400,
            text("notifications are posted through the notification plugin on this system")},
        {"macos_request_notification_permission", "macos_request_notification_permission", R"(null)", 400,
            text("notifications are posted through the notification plugin on this system")},

        // Nothing stored yet.
        {"no update failure", "last_gateway_update_failure", R"({})", 200, "null"},
    };
    // The rows share one fixture, so what one command stores is still there for the rows after it.
    // The last row expects null, which holds as long as no earlier row stores an update failure.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto outcome = call_json(row.command, row.payload);
        EXPECT_TRUE(outcome.taken);
        // Asserted rather than expected, because the next lines index the first reply. A failure
        // here ends the whole test, so later rows are not tried.
        ASSERT_EQ(outcome.replies.size(), 1u);
        EXPECT_EQ(outcome.replies[0].first, row.status);
        EXPECT_EQ(outcome.replies[0].second, row.body);
    }
}

// A missing and a null choice both leave the settings as they are; the reply is the status.
TEST_F(DispatchTest, TelemetrySetWithoutAChoiceChangesNothing)
{
    // Empty during the first pass, then holds the status that the second pass must repeat in full.
    std::optional<nlohmann::json> first;
    for (auto const* payload : {R"({})", R"({"crashReports": null, "usage": null})"}) {
        SCOPED_TRACE(payload);
        auto outcome = call_json("telemetry_set", payload);
        ASSERT_EQ(outcome.replies.size(), 1u);
        ASSERT_EQ(outcome.replies[0].first, 200);
        auto status = nlohmann::json::parse(outcome.replies[0].second);
        // With nothing stored in the test's empty data directory these are the starting values:
        // crash reports on, usage off. A null read as false would turn the first one off.
        EXPECT_EQ(status["crash_reports"], true);
        EXPECT_EQ(status["usage"], false);
        if (first)
            EXPECT_EQ(status, *first) << "a second call changed the settings or the install id";
        first = status;
    }
}

TEST_F(DispatchTest, BytesPayloadFailsOnTheFirstPageArgumentOnly)
{
    // The status is a field because the same payload leads to both outcomes: commands that look up
    // a page key fail, while those that take none run as usual.
    struct Case {
        char const* command;
        int status;
        std::string body;
    };
    Case const cases[] = {
        {"history_forget", 400,
            invalid("hostId", "history_forget",
                "command history_forget expected a value for key hostId but the IPC call used a bytes payload")},
        // Optional arguments too: the bytes hold no keys at all.
        {"telemetry_set", 400,
            invalid("crashReports", "telemetry_set",
                "command telemetry_set expected a value for key crashReports but the IPC call used a bytes payload")},
        // Commands without page arguments run with any payload.
        {"history_status", 200, R"({"bytes":0,"chats":0,"enabled":true})"},
        {"host_list", 200, R"([{"alias":"local","id":"local","kind":"local","label":"This machine"}])"},
        // The one command that takes the request as it is.
        {"voice_transcribe", 400, nlohmann::json("Sign in to use voice input").dump()},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        // The space after \x02 ends the escape. Written without it, the a of "audio" is a
        // hexadecimal digit and would become part of the same byte.
        auto outcome = call(c.command, shell::RawBody {"\x01\x02 audio"});
        ASSERT_EQ(outcome.replies.size(), 1u);
        EXPECT_EQ(outcome.replies[0], std::pair(c.status, c.body));
    }
}

// The page's gw_request does little but wait on the gateway client, so its task runs where the
// client's actors run rather than on the context the shell hands the dispatcher.
TEST_F(DispatchTest, TheGatewayRequestRunsWhereTheGatewayClientRuns)
{
    // Stands for the context of the client's actors, apart from the fixture's `io`. It is declared
    // before the registry, so the manager that holds its executor is released first.
    asio::io_context gateway_io;
    shell::Registry own;
    own.manage(std::make_shared<gateway::GatewayManager>(gateway_io.get_executor()));
    auto replies = std::make_shared<std::vector<std::pair<int, std::string>>>();
    // Built by hand because the fixture's call() drives `io` alone and would not show on which of
    // the two contexts the task was started.
    shell::Call call {
        .name = "gw_request",
        .payload = nlohmann::json::parse(R"({"hostId": "nowhere", "method": "session.list", "params": {}})"),
        .webview_label = "main",
        .page_url = "kestrane://localhost/index.html",
        .reply = shell::Reply::capture([replies](int status, std::string body) { replies->emplace_back(status, std::move(body)); }),
        .core = app.core(),
    };
    ASSERT_TRUE(lib::dispatch(std::move(call), own, io.get_executor()));
    // With the task queued elsewhere, this context has no work and returns at once. Had the
    // adapter used the executor passed to dispatch, the task would have run and replied here, so
    // the check has to stand between the two runs.
    io.run();
    EXPECT_TRUE(replies->empty()) << "the task ran on the shell's context";
    // The adapter picked the manager's own executor, so the task starts here, finds no machine
    // named nowhere and replies.
    gateway_io.run();
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ((*replies)[0].first, 400);
    // value() with a default makes a missing type field a failed comparison instead of an
    // exception; the whole body is printed on failure.
    EXPECT_EQ(nlohmann::json::parse((*replies)[0].second).value("type", ""), "not_connected") << (*replies)[0].second;
}

TEST_F(DispatchTest, SharedObjectsComeFirstAndAMissingOneIsNamed)
{
    // Holds the gateway manager alone, so that any other shared object is found missing by the
    // dispatcher's lookup.
    shell::Registry partial;
    partial.manage(std::make_shared<gateway::GatewayManager>(io.get_executor()));
    struct Case {
        char const* command;
        char const* payload;
        std::string body;
    };
    // The name in backquotes is the one the command's row declares for the object, not its C++
    // type. For terminal_open with {} the lookup of `terminals` fails first and ends the taking,
    // so the absent hostId is never reported.
    Case const cases[] = {
        // The page's arguments are wrong too, but the missing object is found first.
        {"terminal_open", R"({})",
            text("command terminal_open needs the shared object `terminals`, which is not registered")},
        {"last_gateway_update_failure", R"({})",
            text("command last_gateway_update_failure needs the shared object `last`, which is not registered")},
        {"account_status", R"({})",
            text("command account_status needs the shared object `manager`, which is not registered")},
        // Present objects let the arguments be taken.
        {"gw_request", R"({})", invalid("hostId", "gw_request", "command gw_request missing required key hostId")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        auto outcome = call(c.command, nlohmann::json::parse(c.payload), &partial);
        ASSERT_EQ(outcome.replies.size(), 1u);
        // The status is fixed at 400, since each of these cases ends while its arguments are being
        // taken.
        EXPECT_EQ(outcome.replies[0], std::pair(400, c.body));
    }
}

TEST_F(DispatchTest, SynchronousCommandsAnswerBeforeReturningAsynchronousOnesOnTheRunTime)
{
    // Must match the modes in the command table. A new synchronous command, or one that changes
    // its mode, has to be entered or removed here; a name that is not listed is expected to be
    // asynchronous.
    std::set<std::string_view> const synchronous {"account_sign_in_cancel", "account_status", "backend_config",
        "host_list", "last_gateway_update_failure", "preview_close", "preview_navigate", "preview_pick",
        "preview_set_bounds", "telemetry_report_error", "telemetry_set", "telemetry_status"};
    // One payload serves the whole table. Commands that need hostId as a text, or some other key,
    // fail on their arguments; those that require nothing from the page run their body. Either way
    // one reply is due.
    for (auto name : lib::command_names()) {
        SCOPED_TRACE(name);
        // Every command answers, whatever its arguments; an asynchronous one only once its task
        // has run, argument faults included.
        auto outcome = call(std::string(name), nlohmann::json::parse(R"({"hostId": 5})"));
        EXPECT_TRUE(outcome.taken);
        // Comparing the two truth values catches both mistakes: a listed command that answers
        // late, and an unlisted one that answers before dispatch returns.
        EXPECT_EQ(outcome.replied_at_return, synchronous.contains(name));
        EXPECT_EQ(outcome.replies.size(), 1u);
    }
    // The table is in byte order, so that a lookup needs no allocation.
    EXPECT_TRUE(std::ranges::is_sorted(lib::command_names()));
}

TEST_F(DispatchTest, LastUpdateFailureAnswersTheStoredReport)
{
    // The nested braces make an object with two keys, not an array of pairs. Its dump puts error
    // before version, and the reply is compared with that same dump, so the order written here has
    // no effect.
    auto report = nlohmann::json {{"version", "0.1.1"}, {"error", "checksum mismatch"}};
    // Stored through the same shared object that the dispatcher will find, so it must happen
    // before the call.
    registry.find<update_report::LastUpdateFailure>()->set(report);
    auto outcome = call_json("last_gateway_update_failure", "{}");
    ASSERT_EQ(outcome.replies.size(), 1u);
    EXPECT_EQ(outcome.replies[0], std::pair(200, report.dump()));
}

// Bodies of the shapes that later subsystems bring, to see each kind of result reach the page.
lib::JsonText prewritten() { return {R"({"z": 1, "a": [1, 2.50, "\u00e9"]})"}; }

// The reference stays valid although the body is a coroutine: the Held value it is converted from
// lies in the argument tuple of run_body, whose frame outlives this one.
asio::awaitable<std::expected<int, nlohmann::json>> gateway_error(gateway::GatewayManager&, std::string host)
{
    co_return std::unexpected(nlohmann::json {{"type", "not_connected"}, {"host_id", host}});
}

// The text is taken by value, so it lives in the coroutine's own frame. As a JsonText it must come
// back with the two spaces of "[1,  2]", which parsing and dumping again would remove.
asio::awaitable<std::expected<lib::JsonText, nlohmann::json>> relayed(std::string text)
{
    co_return lib::JsonText {std::move(text)};
}

// Has no value to write, so run_body takes its void branch and replies with null.
asio::awaitable<void> nothing() { co_return; }

// The error converts to a string view, so answer_error sends it as a sentence rather than as a
// JSON object.
std::expected<void, std::string> refusal() { return std::unexpected(std::string("Sign in first.")); }

// A valid std::string but not valid UTF-8. nlohmann::json accepts it as a value and throws when it
// is dumped, after the body has already returned.
std::string not_utf8() { return "\xff\xfe"; }

// Bodies with a bug: an exception must not end the process, and the page hears of it.
nlohmann::json throws_sync(std::string key) { return nlohmann::json::object().at(key); }

// The unreachable co_return is what makes this a coroutine. Without it the function would throw as
// soon as it is called, and not when the task awaits it.
asio::awaitable<int> throws_async() { throw std::runtime_error("the body broke"); co_return 0; }

// An int is no std::exception, so there is no what() to quote and the reply must carry the
// fallback reason.
void throws_other() { throw 42; }

TEST_F(DispatchTest, WritesEachKindOfResultAsThePageReadsIt)
{
    using namespace lib::commands;
    struct Case {
        char const* name;
        // Qualified because a bare Row here would be the test's own struct of that name, in spite
        // of the using directive.
        lib::commands::Row row;
        char const* payload;
        std::pair<int, std::string> reply;
    };
    // The adapters are called directly, without a lookup by name. The failing rows are declared as
    // "boom" while the call is named "t", which shows that the error text takes its name from the
    // row.
    Case const cases[] = {
        // A text the body wrote itself is the reply byte for byte: no re-encoding, no key order.
        {"pre-written text", sync<"t", prewritten>(), "{}", {200, R"({"z": 1, "a": [1, 2.50, "\u00e9"]})"}},
        {"pre-written text from a task", async<"t", relayed, Arg<"text", std::string>>(), R"({"text": "[1,  2]"})",
            {200, "[1,  2]"}},
        // An error object stays an object; a shared object may be taken by reference.
        {"error object", async<"t", gateway_error, Shared<"manager", gateway::GatewayManager>, Arg<"hostId", std::string>>(),
            R"({"hostId": "p2p:abc"})", {400, R"({"host_id":"p2p:abc","type":"not_connected"})"}},
        {"nothing is null", async<"t", nothing>(), "{}", {200, "null"}},
        {"a refusal is a string", sync<"t", refusal>(), "{}", {400, R"("Sign in first.")"}},
        {"a synchronous body that throws", sync<"boom", throws_sync, Arg<"key", std::string>>(), R"({"key": "k"})",
            {400, R"("Command boom failed: [json.exception.out_of_range.403] key 'k' not found")"}},
        {"an asynchronous body that throws", async<"boom", throws_async>(), "{}",
            {400, R"("Command boom failed: the body broke")"}},
        {"a body that throws what is no exception", sync<"boom", throws_other>(), "{}",
            {400, R"("Command boom failed: unknown exception")"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto replies = std::make_shared<std::vector<std::pair<int, std::string>>>();
        // The call has no application core, so a body added to these cases must not take the
        // application handle.
        shell::Call call {.name = "t", .payload = nlohmann::json::parse(c.payload),
            .reply = shell::Reply::capture([replies](int status, std::string body) {
                replies->emplace_back(status, std::move(body));
            })};
        EXPECT_TRUE(c.row.adapter(std::move(call), registry, io.get_executor()));
        // A synchronous row leaves no work, and run() returns at once; for an asynchronous row
        // this is where the body runs. The restart makes the context usable for the next case.
        io.run();
        io.restart();
        ASSERT_EQ(replies->size(), 1u);
        EXPECT_EQ((*replies)[0], c.reply);
    }

    // A result that cannot be written as JSON becomes an error text that says why.
    std::vector<std::pair<int, std::string>> replies;
    // Capturing the local list by reference is enough here: the adapter is synchronous and has
    // replied before it returns, so no task is left holding the callback.
    shell::Call call {.name = "t", .payload = nlohmann::json::object(),
        .reply = shell::Reply::capture([&](int status, std::string body) { replies.emplace_back(status, body); })};
    sync<"t", not_utf8>().adapter(std::move(call), registry, io.get_executor());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].first, 400);
    // Just the prefix is compared, because the reason after it is the JSON library's own wording.
    EXPECT_TRUE(nlohmann::json::parse(replies[0].second).get<std::string>().starts_with("cannot write the reply: "))
        << replies[0].second;
}

// A plain TEST without the fixture, so neither a registry nor a run time exists that the handler
// could fall back on.
TEST(CommandHandlerTest, DeclinesUnknownNamesBeforeTouchingTheApplication)
{
    // No application core at all: an unknown name must not need one.
    bool replied = false;
    // The core is left unset. `replied` is declared before the call, so the reference in the
    // callback stays valid until the call is gone.
    shell::Call call {
        .name = "no_such_command",
        .payload = nlohmann::json::object(),
        .reply = shell::Reply::capture([&](int, std::string) { replied = true; }),
    };
    EXPECT_FALSE(lib::command_handler(std::move(call)));
    EXPECT_FALSE(replied);
}

}
