// The running program's own log, its start and its end: the program is started as a user starts it
// (no driver), its window is closed the way a window manager asks a window to close, and what it
// printed is read back; the restart is asked for by the probe's page. The page's side of the shell
// (bodies it cannot send, channel messages that fail alone) is driven through WebKitGTK's driver.

#include "support.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using test_support::AppSession;
using test_support::TestHome;
using test_support::eventually;

namespace {

namespace fs = std::filesystem;

std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The direct child of `parent` whose command name begins like `program` (the kernel keeps 15 bytes).
std::optional<int> child_named(int parent, std::string const& program)
{
    auto const comm = program.substr(0, 15);
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
            continue;
        auto stat = read_file(entry.path() / "stat");
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == comm)
            return std::stoi(name);
    }
    return std::nullopt;
}

// This display as a window manager sees it: the mapped top-level windows of a process, and the
// request to close one (WM_DELETE_WINDOW), which the window answers as if its close button had
// been pressed.
class Screen {
public:
    Screen()
    {
        // The display can refuse a connection for a moment, e.g. while the server resets after
        // the last program of the test before this one let go of it.
        eventually([&] { return (m_display = XOpenDisplay(nullptr)) != nullptr; }, 10s);
        // A window may go between listing it and reading its properties; Xlib's own handler would
        // end the test for that.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~Screen()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    bool open() const { return m_display != nullptr; }

    struct Top {
        Window window;
        int pid;
    };

    // Mapped top-level windows that take WM_DELETE_WINDOW, with the process that owns each.
    std::vector<Top> closable()
    {
        std::vector<Top> out;
        Atom const pid_atom = XInternAtom(m_display, "_NET_WM_PID", False);
        Atom const delete_atom = XInternAtom(m_display, "WM_DELETE_WINDOW", False);
        Window root = DefaultRootWindow(m_display), parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_display, root, &root, &parent, &children, &count))
            return out;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes {};
            if (!XGetWindowAttributes(m_display, children[i], &attributes) || attributes.map_state != IsViewable)
                continue;
            Atom* protocols = nullptr;
            int n = 0;
            bool closes = false;
            if (XGetWMProtocols(m_display, children[i], &protocols, &n)) {
                for (int p = 0; p < n; ++p)
                    closes = closes || protocols[p] == delete_atom;
                XFree(protocols);
            }
            if (!closes)
                continue;
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            int pid = -1;
            if (XGetWindowProperty(m_display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                    &after, &data) == Success && data) {
                if (items == 1 && format == 32)
                    pid = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
                XFree(data);
            }
            out.push_back({children[i], pid});
        }
        if (children)
            XFree(children);
        return out;
    }

    std::optional<Window> window_of(int pid)
    {
        for (auto const& top : closable())
            if (top.pid == pid)
                return top.window;
        return std::nullopt;
    }

    void close(Window window)
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_display, window, False, NoEventMask, &event);
        XFlush(m_display);
    }

private:
    Display* m_display = nullptr;
};

// One run of a program as a user starts it, in a D-Bus session of its own, with its output (both
// streams) in a file.
class DirectRun {
public:
    DirectRun(TestHome const& home, std::string program, std::map<std::string, std::string> env)
        : m_program(std::move(program))
        , m_output(home.root() / (m_program + "-" + std::to_string(next_run()) + ".log"))
    {
        auto merged = home.environment();
        // The accessibility bus's own daemons print GLib warnings of their own into the same
        // output; only the program's lines are under test.
        merged.insert_or_assign("NO_AT_BRIDGE", "1");
        for (auto const& [k, v] : env)
            merged.insert_or_assign(k, v);
        m_session = std::make_unique<test_support::Child>(
            std::vector<std::string> {"dbus-run-session", "--", test_support::built_program(m_program).string()},
            merged, m_output);
    }

    std::string output() const { return read_file(m_output); }

    // Waits for the program's window, then asks it to close as a window manager would.
    ::testing::AssertionResult close_window(Screen& screen)
    {
        std::optional<int> pid;
        if (!eventually([&] { return (pid = child_named(m_session->pid(), m_program)).has_value(); }, 30s))
            return ::testing::AssertionFailure() << "the program did not start: " << output();
        std::optional<Window> window;
        if (!eventually([&] { return (window = screen.window_of(*pid)).has_value(); }, 60s))
            return ::testing::AssertionFailure() << "no window appeared: " << output();
        screen.close(*window);
        return ::testing::AssertionSuccess();
    }

    std::optional<int> wait(std::chrono::milliseconds limit) { return m_session->wait(limit); }

private:
    // Each run writes a file of its own, so that no run reads what an earlier one printed.
    static int next_run()
    {
        static int runs = 0;
        return ++runs;
    }

    std::string m_program;
    fs::path m_output;
    std::unique_ptr<test_support::Child> m_session;
};

// A line of the log: the time in UTC, the level, the target, the message.
std::regex const LOG_LINE(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{6}Z +(trace|debug|info|warning|error|critical) ([A-Za-z0-9_:.-]+): (.*)$)");

std::string const STARTING = " info vozozor_gateway_app: starting, version 0.1.1";
std::string const DATA_DIR_LINE = "debug vozozor_gateway_app: client data directory ";
std::string const BRIDGED_WARNING = "warning glib: kest-probe: probe warning 7";
std::string const EXITING = " info vozozor_gateway_app: exiting with status 0";

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The program's log filter comes from the environment; this process's own must not leak in.
        unsetenv("SPDLOG_LEVEL");
        ASSERT_TRUE(screen.open()) << "no display";
    }

    TestHome home;
    Screen screen;
};

TEST_F(LifecycleTest, TheRunningProgramLogsWithItsFilterAndFormat)
{
    struct Row {
        char const* name;
        std::map<std::string, std::string> env;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    std::vector<Row> const rows = {
        {"no filter: info and up, GLib's warnings bridged", {}, {STARTING, BRIDGED_WARNING, EXITING}, {DATA_DIR_LINE}},
        {"a filter that hides", {{"SPDLOG_LEVEL", "error"}}, {}, {STARTING, BRIDGED_WARNING, EXITING}},
        {"off", {{"SPDLOG_LEVEL", "off"}}, {}, {STARTING, BRIDGED_WARNING, EXITING}},
        {"a filter that shows", {{"SPDLOG_LEVEL", "warn,vozozor_gateway_app=debug"}},
            {STARTING, DATA_DIR_LINE, BRIDGED_WARNING, EXITING}, {}},
        {"a target of its own", {{"SPDLOG_LEVEL", "error,glib=warn"}}, {BRIDGED_WARNING}, {STARTING, EXITING}},
        {"one bad directive brings the default back", {{"SPDLOG_LEVEL", "debug,glib=chatty"}},
            {STARTING, BRIDGED_WARNING, EXITING}, {DATA_DIR_LINE}},
        {"set but empty: errors only", {{"SPDLOG_LEVEL", ""}}, {}, {STARTING, BRIDGED_WARNING, EXITING}},
        // Standard output is a pipe here: no colour even where NO_COLOR leaves it on (a terminal's
        // colours are the logging test's).
        {"NO_COLOR set but empty, output to a pipe: no colours", {{"NO_COLOR", ""}}, {"starting, version 0.1.1"}, {}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto env = row.env;
        // Lines carry UTC whatever the local time zone says.
        env.emplace("TZ", "Asia/Tokyo");
        DirectRun run(home, "shell_probe", env);
        // A warning is on standard output while the program still runs.
        if (std::ranges::find(row.present, BRIDGED_WARNING) != row.present.end())
            EXPECT_TRUE(eventually([&] { return run.output().find(BRIDGED_WARNING) != std::string::npos; }, 60s))
                << run.output();
        ASSERT_TRUE(run.close_window(screen));
        EXPECT_EQ(run.wait(60s), 0) << run.output();

        auto const output = run.output();
        for (auto const& text : row.present)
            EXPECT_NE(output.find(text), std::string::npos) << text << "\n" << output;
        for (auto const& text : row.absent)
            EXPECT_EQ(output.find(text), std::string::npos) << text << "\n" << output;
        // Colour codes only on a terminal.
        EXPECT_EQ(output.find("\x1b["), std::string::npos) << output;
        // Every line of the log has the log's format, and its time is now in UTC.
        auto const now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        for (auto const& line : lines_of(output)) {
            std::smatch match;
            if (line.find(" vozozor_gateway_app: ") == std::string::npos && line.find(" glib: ") == std::string::npos)
                continue;
            ASSERT_TRUE(std::regex_match(line, match, LOG_LINE)) << line;
            std::tm at {};
            at.tm_year = std::stoi(match[1]) - 1900;
            at.tm_mon = std::stoi(match[2]) - 1;
            at.tm_mday = std::stoi(match[3]);
            at.tm_hour = std::stoi(match[4]);
            at.tm_min = std::stoi(match[5]);
            at.tm_sec = std::stoi(match[6]);
            EXPECT_LT(std::abs(std::difftime(now, timegm(&at))), 600.0) << line;
        }
    }
}

TEST_F(LifecycleTest, ClosingTheWindowEndsTheProgramInOrder)
{
    // The data directory is made private at start: an existing one that others could read is
    // tightened, and so the web view's storage inside it is the user's alone.
    fs::permissions(home.client_data_dir(), fs::perms(0755));
    DirectRun run(home, "vozozor_gateway_app", {});
    ASSERT_TRUE(run.close_window(screen));
    EXPECT_EQ(run.wait(60s), 0) << run.output();

    auto const output = run.output();
    EXPECT_NE(output.find(STARTING), std::string::npos) << output;
    EXPECT_EQ(output.find("CRITICAL"), std::string::npos) << output;
    EXPECT_EQ(output.find("assertion"), std::string::npos) << output;
    EXPECT_EQ(output.find("terminate called"), std::string::npos) << output;
    // The last line of the log is the program's own farewell.
    std::string last;
    for (auto const& line : lines_of(output))
        if (std::regex_match(line, LOG_LINE))
            last = line;
    EXPECT_NE(last.find(EXITING), std::string::npos) << output;

    struct stat st {};
    ASSERT_EQ(::stat(home.client_data_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_directory(home.client_data_dir() / "webview"));
}

TEST_F(LifecycleTest, AMissingDataDirectoryIsMadePrivate)
{
    auto const dir = home.root() / "new" / "client";
    DirectRun run(home, "vozozor_gateway_app", {{"GW_CLIENT_DATA_DIR", dir.string()}});
    ASSERT_TRUE(run.close_window(screen));
    EXPECT_EQ(run.wait(60s), 0) << run.output();
    for (auto const& made : {dir, dir.parent_path()}) {
        SCOPED_TRACE(made.string());
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

TEST_F(LifecycleTest, AContextBuilderThatThrowsEndsStartUpWith101)
{
    auto result = test_support::run_program({test_support::built_program("shell_probe").string()},
        [&] {
            auto env = home.environment();
            env["KEST_PROBE_CONTEXT"] = "throw";
            return env;
        }(),
        60s);
    EXPECT_EQ(result.exit_code, 101) << result.err;
    EXPECT_EQ(result.err,
        "the generated application context failed during creation: the probe's context builder threw\n");
}

// Calls a command from the page; the result is {"ok": value} or {"err": what the call rejected with}.
nlohmann::json invoke(AppSession& app, std::string const& name, nlohmann::json args)
{
    return app.execute_async(R"JS(
        const [name, args, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
        window.__KEST_IPC__.invoke(name, args).then((ok) => done({ ok }), (err) => done({ err }));
    )JS",
        {name, std::move(args)});
}

class PageEdgesTest : public LifecycleTest {
protected:
    void start()
    {
        app = std::make_unique<AppSession>(home, std::map<std::string, std::string> {{"NO_AT_BRIDGE", "1"}},
            test_support::built_program("shell_probe"));
        ASSERT_TRUE(app->started()) << app->error();
        ASSERT_TRUE(app->wait_for("return document.readyState === 'complete' && !!window.__KEST_IPC__", 30s));
    }

    // What the program printed: its output goes where the driver's does.
    std::string printed() const { return read_file(home.root() / "driver.log"); }

    std::unique_ptr<AppSession> app;
};

TEST_F(PageEdgesTest, BodiesThatCannotBeTakenAreRefusedAndTheProgramGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // Sent as the page's fetch sends them, with bodies that no argument can be taken from.
    auto result = app->execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        const post = async (command, body) => {
          const response = await fetch("ipc://localhost/" + command,
            { method: "POST", body, headers: { "Content-Type": "application/json" } });
          return [response.status, await response.json()];
        };
        (async () => {
          const deep = '{"hostId":' + "[".repeat(100000) + "]".repeat(100000) + "}";
          const large = '{"hostId":"' + "x".repeat(65 * 1024 * 1024) + '"}';
          done({
            deep: await post("gw_request", deep),
            large: await post("gw_request", large),
            broken: await post("host_connect", '{"hostId":"local"'),
            thrown: await post("plugin:shell-probe|throw", "{}"),
            after: await post("host_list", "{}"),
          });
        })().catch((e) => done({ error: String(e) }));
    )JS");
    ASSERT_TRUE(result.is_object() && !result.contains("error")) << result.dump();
    EXPECT_EQ(result["deep"], nlohmann::json({400,
                                  "invalid args `hostId` for command `gw_request`: the request body is not valid JSON: "
                                  "nesting deeper than 128 levels"}));
    EXPECT_EQ(result["large"],
        nlohmann::json({400, "Command gw_request refused: its request body is larger than 64 MiB."}));
    EXPECT_EQ(result["broken"], nlohmann::json({400,
                                    "invalid args `hostId` for command `host_connect`: the request body is not valid "
                                    "JSON: parse error at line 1, column 18: syntax error while parsing object - "
                                    "unexpected end of input; expected '}'"}));
    // A handler that throws loses its call, whose reply still answers the page.
    EXPECT_EQ(result["thrown"], nlohmann::json({400, "the command ended without a reply"}));
    EXPECT_EQ(result["after"][0], 200);
}

TEST_F(PageEdgesTest, AMalformedChannelMessageFailsAlone)
{
    ASSERT_NO_FATAL_FAILURE(start());
    auto result = app->execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        const got = [];
        const id = window.__KEST_IPC__.channel((m) => { got.push(m); if (got.length === 4) done({ got }); });
        window.__KEST_IPC__.invoke("plugin:shell-probe|send",
          { channel: "__CHANNEL__:" + id, texts: ['{"n":1}', '{"n":', '{"n":3}', '[4]'], badUtf8: true })
          .catch((e) => done({ err: e }));
        setTimeout(() => done({ got, late: true }), 30000);
    )JS");
    EXPECT_EQ(result, nlohmann::json::parse(R"({"got": [{"n": 1}, {"n": 3}, [4], {"s": "a\ufffdb"}]})"));
}

TEST_F(PageEdgesTest, StartAndCommandsPrintNoCriticalWarnings)
{
    ASSERT_NO_FATAL_FAILURE(start());
    for (auto const& [name, args] : std::vector<std::pair<std::string, nlohmann::json>> {
             {"host_list", nlohmann::json::object()},
             {"telemetry_status", nlohmann::json::object()},
             {"last_gateway_update_failure", nlohmann::json::object()},
             {"set_app_icon", {{"state", "idle"}}},
             {"gw_request", {{"hostId", "nowhere"}, {"method", "session.list"}, {"params", nullptr}}},
         }) {
        SCOPED_TRACE(name);
        auto answer = invoke(*app, name, args);
        EXPECT_TRUE(answer.contains("ok") || answer.contains("err")) << answer.dump();
    }
    // The answers are in; what the program printed on the way is in the file.
    auto const output = printed();
    EXPECT_NE(output.find(STARTING), std::string::npos) << output;
    EXPECT_EQ(output.find("CRITICAL"), std::string::npos) << output;
    EXPECT_EQ(output.find("assertion"), std::string::npos) << output;
}

size_t count_of(std::string const& output, std::string const& text)
{
    size_t n = 0;
    for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
        ++n;
    return n;
}

TEST_F(LifecycleTest, RestartRunsTheExitThenStartsAgain)
{
    // The page asks for the restart once it has loaded; the program started again does not.
    DirectRun run(home, "shell_probe", {{"KEST_PROBE_RESTART", "1"}});
    ASSERT_TRUE(eventually([&] { return count_of(run.output(), STARTING) == 2; }, 60s)) << run.output();
    auto output = run.output();
    auto const exited = output.find(EXITING), restarting = output.find(" info shell: restarting"),
               again = output.find(STARTING, output.find(STARTING) + 1);
    ASSERT_NE(exited, std::string::npos) << output;
    EXPECT_LT(exited, restarting) << output;
    EXPECT_LT(restarting, again) << output;

    // The same process, under its own name, shows a new window; closing it ends the program.
    ASSERT_TRUE(run.close_window(screen));
    EXPECT_EQ(run.wait(60s), 0) << run.output();
    output = run.output();
    EXPECT_EQ(count_of(output, EXITING), 2u) << output;
    EXPECT_EQ(count_of(output, STARTING), 2u) << output;
    EXPECT_EQ(output.find("restart failed"), std::string::npos) << output;
}

}
