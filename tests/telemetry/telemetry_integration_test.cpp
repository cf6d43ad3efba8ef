// Telemetry end to end: error reports that the page sends through the command bridge reach a
// stand-in crash-report service scrubbed, and a native crash of a child program is recorded and
// sent when that program starts again.

#include "lib/commands.hpp"
#include "telemetry/telemetry.hpp"

#include "support.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>
#include <sys/utsname.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The crash-report service on 127.0.0.1: keeps every envelope it is sent.
class Collector {
public:
    // The port is bound before the thread starts, so dsn() can name it as soon as the constructor
    // returns. The final wait matters for teardown: stop() on a server whose loop is not running
    // yet has nothing to stop, and join() would then hang.
    Collector()
    {
        // Runs on the server's own threads, hence the lock shared with envelopes(). The captured
        // path segment is kept as the project, so a post to /api/7/envelope/ is stored with "7".
        m_server.Post(R"(/api/(\w+)/envelope/)", [this](httplib::Request const& req, httplib::Response& res) {
            std::scoped_lock lock(m_mutex);
            m_envelopes.push_back({req.matches[1], req.get_header_value("X-Sentry-Auth"), req.body});
            m_arrived.notify_all();
            res.set_content(R"({"id":"ok"})", "application/json");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(1ms);
    }
    ~Collector()
    {
        // Stopping makes listen_after_bind() return, which lets join() finish; the other members
        // are destroyed only after the thread is gone.
        m_server.stop();
        m_thread.join();
    }

    std::string dsn() const { return "http://publickey@127.0.0.1:" + std::to_string(m_port) + "/7"; }

    struct Envelope {
        std::string project;
        std::string auth;
        std::string body;
        // An envelope is lines: its own header, the item's header, then the payload. Everything
        // after the second newline is parsed as one JSON value, so this works for an envelope with
        // a single item and throws if further items follow.
        json event() const
        {
            auto first = body.find('\n');
            auto second = body.find('\n', first + 1);
            return json::parse(body.substr(second + 1));
        }
    };

    // Returns a copy taken under the lock, so a test can go through it while requests still come
    // in.
    std::vector<Envelope> envelopes()
    {
        std::scoped_lock lock(m_mutex);
        return m_envelopes;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<Envelope> m_envelopes;
};

// A file that cannot be opened gives an empty string, which json::parse in the caller then rejects
// with an exception.
std::string read(std::filesystem::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Keeps the part before the first dot: "box.lan" gives "box". Without a dot, find() returns npos
// and the whole name stays.
std::string node_name()
{
    utsname u {};
    uname(&u);
    std::string name = u.nodename;
    return name.substr(0, name.find('.'));
}

// Calls one command through the dispatcher, as the page's bridge does, and returns its reply.
std::pair<int, std::string> call(std::string name, json arguments)
{
    asio::io_context io;
    shell::Registry registry;
    std::vector<std::pair<int, std::string>> replies;
    shell::Call incoming {
        .name = std::move(name),
        .payload = std::move(arguments),
        .webview_label = "main",
        .page_url = "kestrane://localhost/index.html",
        .reply = shell::Reply::capture([&](int status, std::string body) { replies.emplace_back(status, std::move(body)); }),
    };
    EXPECT_TRUE(lib::dispatch(std::move(incoming), registry, io.get_executor()));
    // Runs what the command queued on this thread until no work is left. The reply lambda writes
    // to the local vector by reference, so the replies may be read only after this returns.
    io.run();
    EXPECT_EQ(replies.size(), 1u);
    // With no reply the result is status 0 and an empty body, so the caller's comparison fails
    // instead of front() reading an empty vector.
    return replies.empty() ? std::pair(0, std::string()) : replies.front();
}

TEST(TelemetryEndToEnd, APageReportReachesTheServiceScrubbed)
{
    test_support::TestHome place;
    // The last folder of HOME doubles as the user name that the report must not carry, so it is a
    // word unlikely to turn up in an envelope by chance.
    auto const home = place.home() / "wrenfield";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("GW_CLIENT_DATA_DIR", place.client_data_dir().c_str(), 1);

    Collector collector;
    // The address is padded with spaces and a newline on purpose: init has to accept it, and the
    // envelope expected below shows that it still leads to the collector.
    auto guard = telemetry::init({.crash_report_dsn = "  " + collector.dsn() + "\n", .app_version = "0.1.1"});
    ASSERT_NE(guard, nullptr);

    auto status = call("telemetry_status", json::object());
    ASSERT_EQ(status.first, 200) << status.second;
    auto state = json::parse(status.second);
    std::string const install_id = state["install_id"];
    // Compares the raw text, so the order of the keys and the absence of further ones are checked
    // too, with no settings file written by the test beforehand.
    EXPECT_EQ(status.second, R"({"crash_reports":true,"usage":false,"crash_reports_available":true,"usage_config":null,"install_id":")"
            + install_id + R"("})");
    EXPECT_EQ(json::parse(read(place.client_data_dir() / "telemetry.json"))["install_id"], install_id);

    // What the page sends: its error with a message and a stack that name this computer.
    std::string const host = node_name();
    // One message holds each kind of private text at once: a path under HOME, the host name, a URL
    // with a token in its query, and a mail address.
    std::string const message = "Cannot open '" + home.string() + "/proj/notes.md' on " + host
        + " via http://192.168.1.20:1420/api?token=abc for wrenfield@example.com";
    std::string const stack = "TypeError: " + message + "\n"
        + "    at readNotes (http://192.168.1.20:1420/@fs" + home.string() + "/proj/src/notes.ts:12:5)\n"
        + "    at eval (eval at load (http://192.168.1.20:1420/src/boot.ts:3:9), <anonymous>:1:1)\n"
        + "    at kestrane://localhost/assets/index-4f2a.js?v=2:1:900";
    auto reported = call("telemetry_report_error",
        json {{"name", "TypeError"}, {"message", message}, {"stack", stack}, {"handled", false}});
    EXPECT_EQ(reported, std::pair(200, std::string("null")));
    // Sending goes on in the background; the flush waits for it, so the count below is not a race.
    ASSERT_TRUE(guard->flush(10s));

    auto envelopes = collector.envelopes();
    ASSERT_EQ(envelopes.size(), 1u);
    EXPECT_EQ(envelopes[0].project, "7");
    EXPECT_NE(envelopes[0].auth.find("sentry_key=publickey"), std::string::npos);
    // Nothing in the whole envelope names this computer or its user.
    for (auto const& private_text : {home.string(), std::string("wrenfield"), std::string("192.168.1.20")}) {
        SCOPED_TRACE(private_text);
        EXPECT_EQ(envelopes[0].body.find(private_text), std::string::npos) << envelopes[0].body;
    }
    // A host name of one or two letters could occur inside ordinary words of the envelope, so it
    // is not searched for. The expected message below uses the same limit: "ab" stays as it is,
    // "box" becomes <host>.
    if (host.size() >= 3)
        EXPECT_EQ(envelopes[0].body.find(host), std::string::npos) << envelopes[0].body;

    auto event = envelopes[0].event();
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["platform"], "javascript");
    EXPECT_EQ(event["release"], "cgrzmyyo-xfc@0.1.1");
    EXPECT_EQ(event["environment"], "production");
    // Compared as a whole object, so any field beside the install id, such as a name or an
    // address, fails the test.
    EXPECT_EQ(event["user"], (json {{"id", install_id}}));
    EXPECT_EQ(event["tags"], (json {{"surface", "webview"}}));
    EXPECT_FALSE(event.contains("server_name"));
    auto const& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "TypeError");
    EXPECT_EQ(exception["value"], std::string("Cannot open '<path>' on ") + (host.size() >= 3 ? "<host>" : host)
            + " via <url> for <email>");
    EXPECT_EQ(exception["mechanism"], (json {{"type", "webview"}, {"handled", false}}));
    // The frames are in reverse order of the stack text, outermost call first, and the line with
    // the message yields none. For readNotes the host, port, "/@fs" and home folder are dropped,
    // leaving /proj/src/notes.ts; the packaged script loses its "?v=2".
    EXPECT_EQ(exception["stacktrace"]["frames"], json::parse(R"([
        {"filename": "kestrane:///assets/index-4f2a.js", "lineno": 1, "colno": 900, "in_app": true},
        {"filename": "http:///src/boot.ts:3:9), <anonymous>", "lineno": 1, "colno": 1, "in_app": true,
         "function": "eval (eval at load"},
        {"filename": "http:///proj/src/notes.ts", "lineno": 12, "colno": 5, "in_app": true, "function": "readNotes"}
    ])"));

    // Refused, a report goes nowhere; allowed again, the next one is sent.
    EXPECT_EQ(call("telemetry_set", json {{"crashReports", false}}).first, 200);
    // Its reply is not looked at; the total of two envelopes further down proves that this report
    // was neither sent nor held back for later.
    call("telemetry_report_error", json {{"name", "Error"}, {"message", "while refused"}, {"handled", false}});
    auto allowed = call("telemetry_set", json {{"crashReports", true}});
    EXPECT_EQ(json::parse(allowed.second)["crash_reports"], true);
    call("telemetry_report_error", json {{"name", "Error"}, {"message", "allowed again"}, {"handled", false}});
    ASSERT_TRUE(guard->flush(10s));
    envelopes = collector.envelopes();
    ASSERT_EQ(envelopes.size(), 2u);
    EXPECT_EQ(envelopes[1].event()["exception"]["values"][0]["value"], "allowed again");

    // Telemetry ends while the data folder variable still points into the temporary home and the
    // collector still listens.
    guard.reset();
    ::unsetenv("GW_CLIENT_DATA_DIR");
}

// The probe's exit codes tell where it stopped: 0 started and flushed, 2 wrong arguments, 3 no
// client, 4 the crash did not happen, 5 the flush ran out of time.
struct ProbeRun {
    int exit_code;
    std::string err;
};

ProbeRun run_probe(test_support::TestHome const& place, std::string const& dsn, char const* mode)
{
    auto env = place.environment();
    env["HOME"] = (place.home() / "wrenfield").string();
    // Under AddressSanitizer the probe's fault must reach the program's own crash handler, not the
    // sanitizer's; a build without it ignores the variable.
    char const* asan = std::getenv("ASAN_OPTIONS");
    // This entry replaces the inherited variable, so options already set are carried over and the
    // new one goes last: "detect_leaks=0" becomes "detect_leaks=0:handle_segv=0", and an empty or
    // unset value gives just "handle_segv=0".
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "handle_segv=0";
    auto result = test_support::run_program({test_support::built_program("telemetry_crash_probe").string(), dsn, mode}, env, 30s);
    return {result.exit_code, result.err};
}

TEST(TelemetryEndToEnd, ANativeCrashIsSentAtTheNextStart)
{
    struct Row {
        char const* name;
        std::optional<bool> allowed_at_crash; // nothing: no telemetry.json before the crash
        bool allowed_at_next_start;
        bool recorded;
        bool sent;
    };
    // Consent counts twice: refused at the crash, nothing is recorded; refused only afterwards,
    // the record exists but is dropped unsent at the next start.
    Row const rows[] = {
        {"allowed by default", std::nullopt, true, true, true},
        {"refused before the crash", false, false, false, false},
        {"refused between the crash and the next start", true, false, true, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own home and collector, so no settings, pending crash or envelope
        // carries over.
        test_support::TestHome place;
        std::filesystem::create_directories(place.home() / "wrenfield");
        Collector collector;
        auto settings_file = place.client_data_dir() / "telemetry.json";
        auto pending = place.client_data_dir() / "crash.pending";
        // Writes the whole file with a fixed install id, which the event is later checked against.
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a probe starts.
        auto choose = [&](bool allowed) {
            std::ofstream(settings_file) << json {{"crash_reports", allowed}, {"usage", false}, {"install_id", "9b2e4c1a-0d3f-4e5a-8b6c-7d8e9f0a1b2c"}}.dump();
        };
        // Tests whether the row has a choice, not what it is: a row with false still writes the
        // file.
        if (row.allowed_at_crash)
            choose(*row.allowed_at_crash);

        auto crashed = run_probe(place, collector.dsn(), "crash");
        // 128 plus the signal number, 139 for signal 11, which sets the real fault apart from the
        // probe's own codes 3 and 4.
        EXPECT_EQ(crashed.exit_code, 128 + SIGSEGV) << crashed.err;
        EXPECT_EQ(std::filesystem::exists(pending), row.recorded);
        if (row.recorded) {
            struct stat st {};
            ASSERT_EQ(::stat(pending.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        // The crashing run only records; the sending is left to the next start.
        EXPECT_TRUE(collector.envelopes().empty());

        choose(row.allowed_at_next_start);
        auto started = run_probe(place, collector.dsn(), "start");
        EXPECT_EQ(started.exit_code, 0) << started.err;
        // The record is gone whether it was sent or refused, so a later change of mind cannot send
        // it.
        EXPECT_FALSE(std::filesystem::exists(pending));
        auto envelopes = collector.envelopes();
        ASSERT_EQ(envelopes.size(), row.sent ? 1u : 0u);
        if (!row.sent)
            continue;

        auto event = envelopes[0].event();
        EXPECT_EQ(event["level"], "fatal");
        EXPECT_EQ(event["platform"], "native");
        EXPECT_EQ(event["release"], "cgrzmyyo-xfc@0.1.1");
        EXPECT_EQ(event["user"], (json {{"id", "9b2e4c1a-0d3f-4e5a-8b6c-7d8e9f0a1b2c"}}));
        EXPECT_FALSE(event.contains("server_name"));
        EXPECT_TRUE(event["contexts"].contains("os"));
        EXPECT_EQ(envelopes[0].body.find("wrenfield"), std::string::npos);
        auto const& exception = event["exception"]["values"][0];
        EXPECT_EQ(exception["type"], "SIGSEGV");
        // The probe writes through a null pointer, hence address 0x0.
        EXPECT_EQ(exception["value"], "Segmentation fault at 0x0");
        EXPECT_EQ(exception["mechanism"]["handled"], false);
        EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], SIGSEGV);
        // The innermost frame is the faulting one, in the program itself; no path travels.
        auto const& frames = exception["stacktrace"]["frames"];
        // Stops here when there are no frames, since back() on an empty array is undefined.
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back()["module"], "telemetry_crash_probe");
        EXPECT_EQ(frames.back()["in_app"], true);
        for (auto const& frame : frames)
            EXPECT_FALSE(frame.contains("package")) << frame.dump();

        // Sent once: the start after it has nothing to send.
        EXPECT_EQ(run_probe(place, collector.dsn(), "start").exit_code, 0);
        // The collector keeps counting across the runs of a row, so a second sending would make
        // this two.
        EXPECT_EQ(collector.envelopes().size(), 1u);
    }
}

}
