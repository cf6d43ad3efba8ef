// The method families beside the chats, as the page meets them: the real `gw` over its real
// socket, answering with the fields the screens read. Each test drives one family through what a
// user does with it, restarts included where its state must outlive one.
#include <algorithm>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/gw_harness.hpp"

namespace gw {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Daemon;
using testing::EnvOverrides;
using testing::json;
using testing::TempDir;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The expectation is not fatal: on an error answer the test is marked failed with the whole
// response printed, and a null json is returned so the caller goes on.
json result_of(json const& response)
{
    EXPECT_TRUE(response.is_object() && response.contains("result")) << "not a success: " << response.dump();
    return response.is_object() ? response.value("result", json()) : json();
}

// The counterpart for calls that must be refused; a success answer fails the test here and yields
// null, so the later checks on code and message fail too.
json error_of(json const& response)
{
    EXPECT_TRUE(response.is_object() && response.contains("error")) << "not an error: " << response.dump();
    return response.is_object() ? response.value("error", json()) : json();
}

// Polls `check` until it holds or `limit` passes; the conditions here move with the daemon's clock.
bool eventually(std::function<bool()> const& check, std::chrono::milliseconds limit = 20s)
{
    auto const deadline = Clock::now() + limit;
    while (!check()) {
        // The deadline is looked at after a failed check, so `check` runs at least once even with
        // a zero limit. A check that blocks, such as a long poll, can carry the wait past the
        // limit by its own duration.
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A file that can't be opened reads as an empty string, so tests that care whether it exists ask
// fs::exists separately.
std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text has reached
    // the file by the time the function returns and the daemon can read it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Pads to at least four lower-case digits, so 0 gives "0000" and 29 gives "001d". Different
// numbers give different names, which the staging test relies on.
std::string fmt_hex(int n)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04x", n);
    return text;
}

// A TCP listener of the test's own on 127.0.0.1; its port.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The address starts zeroed, and a port of 0 makes the kernel pick a free one. getsockname
        // then reads the choice back into the same struct. If any step fails `port` stays 0, which
        // the test checks before using it.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd, 4) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port = ntohs(address.sin_port);
    }
    ~Listener() { close(); }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        // Resetting the descriptor makes a second close do nothing. The port test closes the
        // listener by hand, and the destructor would otherwise close that number again, which
        // might belong to something else by then.
        fd = -1;
    }
};

// Setting up chooses the data folder but starts nothing, so a test can first write state files
// into it and then start the daemon with the environment it needs. Connections are made
// separately, and one test may hold several.
class GwFamiliesTest : public ::testing::Test {
protected:
    void SetUp() override { m_data = m_root.path() / "data"; }

    bool start(EnvOverrides env = {})
    {
        // The copy has to be taken before `env` is moved into the daemon, because restart() starts
        // the next one with the same environment.
        m_env = env;
        m_daemon = std::make_unique<Daemon>(m_data, std::vector<std::string> {}, std::move(env));
        return m_daemon->start();
    }

    // A new daemon process over the same m_data, so whatever it still knows was read back from
    // disk. Clients connected before belong to the stopped process, which is why tests call
    // connect() again afterwards.
    bool restart()
    {
        m_daemon->stop();
        m_daemon = std::make_unique<Daemon>(m_data, std::vector<std::string> {}, m_env);
        return m_daemon->start();
    }

    std::unique_ptr<Client> connect()
    {
        auto client = Client::connect(m_daemon->socket_path());
        EXPECT_NE(client, nullptr);
        return client;
    }

    // The job of `vozozor` in a status answer's `jobs`.
    static json job_in(json const& answer, std::string const& vozozor, std::string const& kind)
    {
        // An answer without `jobs` counts as an empty list. When nothing matches the caller gets
        // null, which it tells apart with is_object().
        for (auto const& job : answer.value("jobs", json::array()))
            if (job["vozozor"] == vozozor && job["kind"] == kind)
                return job;
        return nullptr;
    }

    // Follows the job as the page does, by its status method, until it is no longer running.
    json finished_job(Client& client, std::string const& method, std::string const& kind)
    {
        json job;
        EXPECT_TRUE(eventually([&] {
            // A job that is not listed counts as not finished, so the wait goes on until it shows
            // up with another state than "running". Success and failure both end it; the caller
            // checks which one it was. `job` lives outside the lambda so the last answer can be
            // printed on a timeout.
            job = job_in(result_of(client.call(method)), "practice", kind);
            return job.is_object() && job["state"] != "running";
        })) << "the " << kind << " job never ended: " << job.dump();
        return job;
    }

    // Asks the daemon anew on each call, so the row reflects the step just taken; null when the
    // agent is not listed.
    json practice_row(Client& client)
    {
        auto const answer = result_of(client.call("vozozor.status"));
        for (auto const& row : answer["vozozores"])
            if (row["vozozor"] == "practice")
                return row;
        return nullptr;
    }

    // Members are destroyed in reverse order, so m_daemon goes first, while the folder it serves
    // is still there. Keep it declared after m_root.
    TempDir m_root;
    fs::path m_data;
    EnvOverrides m_env;
    std::unique_ptr<Daemon> m_daemon;
};

// A macro rather than a function, because ASSERT_TRUE returns from the function it stands in and
// must end the test itself. The variadic parameter lets a braced environment with commas through,
// and the daemon's log is added to a failure.
#define START(...) ASSERT_TRUE(start(__VA_ARGS__)) << (m_daemon ? m_daemon->log() : std::string())

// --- ports

TEST_F(GwFamiliesTest, PortListShowsItsTerminalsListenersAndNamedPortsAndWaitsForChange)
{
    auto const port_file = m_root.path() / "terminal-port";
    // The terminal runs a Python program that binds port 0, so the kernel picks a free port, and
    // reports the number through a file. It writes a .tmp file and renames it, so the file appears
    // with its content complete. The sleep keeps the listener open while the test looks at it.
    START({ { "GW_PTY_COMMAND",
        "exec python3 -c \"import socket,time; s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(); "
        "open('" + port_file.string() + ".tmp','w').write(str(s.getsockname()[1])); "
        "__import__('os').rename('" + port_file.string() + ".tmp','" + port_file.string() + "'); time.sleep(120)\"" } });
    auto terminal = connect();
    // Attaching starts the program above. The chat id given here is what the port's row must later
    // carry as its session_id, tying the listener to the chat whose terminal opened it.
    auto attached = result_of(terminal->call("pty.attach", { { "chat", "ses-chat" }, { "cwd", m_root.path().string() } }));
    ASSERT_TRUE(attached.contains("session_id"));
    ASSERT_TRUE(eventually([&] { return fs::exists(port_file); })) << "the terminal's program never listened";
    auto const terminal_port = std::stoi(read_text(port_file));

    auto client = connect();
    auto row_of = [](json const& answer, int port) {
        for (auto const& row : answer["ports"])
            if (row["port"] == port)
                return row;
        return json();
    };
    json first;
    // The port file proves that the program listens, not that the daemon has noticed, so the list
    // is asked until the row appears. `first` keeps the answer whose revision the long poll below
    // starts from.
    ASSERT_TRUE(eventually([&] {
        first = result_of(client->call("port.list"));
        return row_of(first, terminal_port).is_object();
    })) << first.dump();
    auto const row = row_of(first, terminal_port);
    EXPECT_EQ(row["reachable"], true);
    EXPECT_EQ(row["kind"], "agent");
    EXPECT_EQ(row["ignored"], false);
    EXPECT_GT(row["pid"].get<int>(), 0);
    EXPECT_EQ(row["addrs"], json::array({ "127.0.0.1" }));
    EXPECT_EQ(row["session_id"], "ses-chat");
    EXPECT_FALSE(row["process"].get<std::string>().empty());

    // A port of the test's own is not the daemon's: listed only once the test names it, and the
    // naming wakes a parked long poll.
    Listener own;
    ASSERT_NE(own.port, 0);
    // The revision is handed back as `since`: the daemon holds the answer until its list differs
    // from that one or wait_ms runs out.
    auto const rev = first["rev"];
    EXPECT_TRUE(row_of(first, own.port).is_null());
    // request() sends without waiting for the answer, so this poll stays parked on its connection
    // while the test goes on. The hello on a second connection must still be answered in the
    // meantime.
    auto const poll = client->request("port.list", { { "since", rev }, { "wait_ms", 20000 } });
    EXPECT_TRUE(result_of(connect()->call("hello")).contains("protocol"));
    write_text(m_data / "standin_ports.json", json { { "ports", json::array({ { { "port", own.port }, { "session_id", "ses-named" } } }) } }.dump());
    // The poll may wait 20 seconds but the answer is expected within 10, so it can't be the
    // timeout that produced it; the written file must have woken it.
    auto changed = result_of(client->response(poll, 10s));
    EXPECT_NE(changed["rev"], rev);
    auto const named = row_of(changed, own.port);
    ASSERT_TRUE(named.is_object()) << changed.dump();
    // The listener was opened by this process, so the daemon must find the test's own pid behind
    // the port, although it did not start it.
    EXPECT_EQ(named["pid"], static_cast<int>(::getpid()));
    EXPECT_EQ(named["reachable"], true);
    EXPECT_EQ(named["session_id"], "ses-named");

    // Nothing changes: the answer waits its whole time and keeps the revision.
    auto const started = Clock::now();
    // With `since` equal to the current revision there is nothing new to report, so the daemon has
    // to use up the full 400 ms and then repeat the revision.
    auto unchanged = result_of(client->call("port.list", { { "since", changed["rev"] }, { "wait_ms", 400 } }));
    EXPECT_GE(Clock::now() - started, 400ms);
    EXPECT_EQ(unchanged["rev"], changed["rev"]);

    // A named port that nobody listens on any more stays listed, unreachable and without a process.
    // (Switching forwarding off is checked last, below.)
    own.close();
    json closed;
    // Each try is itself a long poll of up to 5 seconds from the same revision, so it returns
    // early once the closed port is noticed, and a try that times out is simply repeated.
    ASSERT_TRUE(eventually([&] {
        closed = result_of(client->call("port.list", { { "since", changed["rev"] }, { "wait_ms", 5000 } }));
        return closed["rev"] != changed["rev"];
    }));
    EXPECT_EQ(row_of(closed, own.port)["reachable"], false);
    EXPECT_TRUE(row_of(closed, own.port)["pid"].is_null());

    // Forwarding switched off on the gateway: the refusal the page takes as "unavailable".
    write_text(m_data / "standin_ports.json", R"({"disabled": true})");
    // The file just written replaces the one that named the port, so nothing after this point can
    // use the named row. The refusal is a proper error, not an empty list.
    auto off = error_of(client->call("port.list"));
    EXPECT_EQ(off["code"], -32011);
    EXPECT_EQ(off["message"], "port forwarding is switched off on this gateway");
}

// --- agents, accounts and usage

TEST_F(GwFamiliesTest, ThePracticeAgentInstallsSignsInAndOutAndUninstallsAsJobs)
{
    START();
    auto client = connect();
    auto row = practice_row(*client);
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row["installed"], false);
    // The member is absent rather than empty or null while nothing is installed.
    EXPECT_FALSE(row.contains("version"));

    // The call starts the install and answers at once with the job as it stands; the outcome has
    // to be followed through install_status.
    auto started = result_of(client->call("vozozor.install", { { "vozozor", "practice" } }));
    ASSERT_TRUE(started.contains("job")) << started.dump();
    EXPECT_EQ(started["job"]["state"], "running");
    EXPECT_EQ(started["job"]["command"], "practice-agent-installer --user");
    // A second start while it runs follows the same job.
    EXPECT_EQ(result_of(client->call("vozozor.install", { { "vozozor", "practice" } }))["job"]["id"], started["job"]["id"]);
    auto installed = finished_job(*client, "vozozor.install_status", "install");
    EXPECT_EQ(installed["state"], "succeeded");
    EXPECT_NE(installed["log_tail"].get<std::string>().find("Installed practice-agent 1.4.0"), std::string::npos);
    row = practice_row(*client);
    EXPECT_EQ(row["installed"], true);
    EXPECT_EQ(row["version"], "1.4.0");
    // Installing does not sign the agent in; that is a separate job below.
    EXPECT_EQ(row["auth"], "no");
    // With the agent in place no job is started. The whole answer is compared, so a `job` member
    // beside the flag would fail the test.
    EXPECT_EQ(result_of(client->call("vozozor.install", { { "vozozor", "practice" } })), (json { { "already_installed", true } }));

    // Signing in through the agent's own login, then out again: the logout job is followed with
    // the sign-in jobs.
    result_of(client->call("vozozor.auth_login", { { "vozozor", "practice" } }));
    EXPECT_EQ(finished_job(*client, "vozozor.auth_login_status", "login")["state"], "succeeded");
    EXPECT_EQ(practice_row(*client)["auth"], "yes");
    auto accounts = result_of(client->call("vozozor.accounts_list", { { "vozozor", "practice" } }));
    EXPECT_EQ(accounts["accounts"][0]["kind"], "own_login");
    EXPECT_EQ(accounts["logout_command"], "practice-agent logout");
    result_of(client->call("vozozor.auth_logout", { { "vozozor", "practice" } }));
    // The logout is started by one method and followed by another: its job appears in
    // auth_login_status under the kind "logout", which is how job_in tells it from the finished
    // login.
    EXPECT_EQ(finished_job(*client, "vozozor.auth_login_status", "logout")["state"], "succeeded");
    EXPECT_EQ(practice_row(*client)["auth"], "no");

    // What was installed outlives a restart; the jobs do not.
    ASSERT_TRUE(restart()) << m_daemon->log();
    client = connect();
    EXPECT_EQ(practice_row(*client)["installed"], true);
    // The list must be empty although four jobs ran to their end before the restart: installed
    // state is kept on disk, jobs live with the process.
    EXPECT_EQ(result_of(client->call("vozozor.install_status")), (json { { "jobs", json::array() } }));

    result_of(client->call("vozozor.uninstall", { { "vozozor", "practice" } }));
    EXPECT_EQ(finished_job(*client, "vozozor.uninstall_status", "uninstall")["state"], "succeeded");
    EXPECT_EQ(practice_row(*client)["installed"], false);
    // The mirror of already_installed: a repeated uninstall succeeds with a flag and starts no
    // job.
    EXPECT_EQ(result_of(client->call("vozozor.uninstall", { { "vozozor", "practice" } })), (json { { "not_installed", true } }));
}

TEST_F(GwFamiliesTest, AFailingInstallEndsWithItsLogAndInstallsNothing)
{
    START();
    // Written while the daemon is already running, so the scripted failure takes effect without a
    // restart. Its text must come out as the last line of the job's log.
    write_text(m_data / "standin_agents.json", R"({"fail": {"install": "error: no space left on device"}})");
    auto client = connect();
    result_of(client->call("vozozor.install", { { "vozozor", "practice" } }));
    auto job = finished_job(*client, "vozozor.install_status", "install");
    EXPECT_EQ(job["state"], "failed");
    auto const log = job["log_tail"].get<std::string>();
    EXPECT_TRUE(log.ends_with("error: no space left on device\n")) << log;
    // The failed job has to leave the agent's state untouched, so that the page offers the install
    // again.
    EXPECT_EQ(practice_row(*client)["installed"], false);
}

TEST_F(GwFamiliesTest, APastedKeySignsInAndIsNeverWritten)
{
    START();
    // Seeding the agent as installed skips the install job, which is not what this test is about.
    write_text(m_data / "standin_agents.json", R"({"practice": {"installed": true}})");
    auto client = connect();
    std::string const key = "pk-live-0123456789abcdef";
    auto refused = error_of(client->call("vozozor.auth_set", { { "vozozor", "practice" }, { "method", "api_key" }, { "secret", "short" } }));
    EXPECT_EQ(refused["code"], -32602);
    EXPECT_EQ(refused["message"], "That doesn't look like a key: paste the whole key, in one piece.");

    // The key is wrapped in spaces and a line break, as a paste may bring them. They must not
    // count against it, while the too short text above is refused before anything is saved.
    auto saved = result_of(client->call("vozozor.auth_set", { { "vozozor", "practice" }, { "method", "api_key" }, { "secret", "  " + key + "\n" } }));
    EXPECT_EQ(saved["status"]["detail"], "Key saved on this machine.");
    EXPECT_EQ(practice_row(*client)["auth"], "yes");
    auto accounts = result_of(client->call("vozozor.accounts_list", { { "vozozor", "practice" } }));
    ASSERT_EQ(accounts["accounts"].size(), 1u);
    EXPECT_EQ(accounts["accounts"][0]["kind"], "held");
    // The same key goes in by the second route, as a named account, so that the search below
    // covers what both routes leave behind.
    result_of(client->call("vozozor.accounts_add", { { "vozozor", "practice" }, { "name", "Work" }, { "method", "api_key" }, { "secret", key } }));

    // Walks the whole data folder, logs and state files included, and looks for the key's text.
    // Folders, sockets and the like are passed over because reading them as files makes no sense.
    // SCOPED_TRACE names the file that holds the key if one does.
    for (auto const& entry : fs::recursive_directory_iterator(m_data)) {
        if (!entry.is_regular_file())
            continue;
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(read_text(entry.path()).find(key), std::string::npos);
    }
    result_of(client->call("vozozor.auth_clear", { { "vozozor", "practice" } }));
    // The row must fall back to "no" although a named account with the same key was added above:
    // this status follows the saved key.
    EXPECT_EQ(practice_row(*client)["auth"], "no");
}

TEST_F(GwFamiliesTest, AccountsAreAddedChosenAndRemovedAndOutliveARestart)
{
    START();
    auto client = connect();
    // Returns the raw response, because the helper serves both for an add that works and for the
    // repeated name that must be refused.
    auto add = [&](std::string const& name) {
        return client->call("vozozor.accounts_add",
            { { "vozozor", "scripted" }, { "name", name }, { "method", "api_key" }, { "secret", "sk-test-0123456789" } });
    };
    auto first = result_of(client->call("vozozor.accounts_list", { { "vozozor", "scripted" } }));
    EXPECT_EQ(first["default_account"], "own");
    EXPECT_EQ(first["methods"], json::array({ "api_key" }));
    auto added = result_of(add("Work"));
    ASSERT_EQ(added["accounts"].size(), 2u);
    // The gateway's own login comes first, so the added account is at index 1. It is copied here
    // because its id is needed after the restart, when the default must still point to it.
    auto const work = added["accounts"][1];
    EXPECT_EQ(work["kind"], "named");
    EXPECT_EQ(work["method"], "api_key");
    auto chosen = result_of(client->call("vozozor.accounts_set_default", { { "vozozor", "scripted" }, { "account", work["id"] } }));
    EXPECT_EQ(chosen["default_account"], work["id"]);

    ASSERT_TRUE(restart()) << m_daemon->log();
    client = connect();
    EXPECT_EQ(result_of(client->call("vozozor.accounts_list", { { "vozozor", "scripted" } }))["default_account"], work["id"]);

    struct Case {
        char const* name;
        json answer;
        int code;
        std::string message;
    };
    // The calls are made while this array is filled, from top to bottom, and their answers are
    // judged afterwards in the loop. All four must change nothing: the removal at the end still
    // expects one account to remain.
    Case const cases[] = {
        { "a name taken", add("Work"), -32602, "parameter `name` is taken: an account named Work exists" },
        { "an unknown method",
            client->call("vozozor.accounts_add", { { "vozozor", "scripted" }, { "name", "B" }, { "method", "oauth" }, { "secret", "sk-test-0123456789" } }),
            -32602, "parameter `method` names no way to add an account: oauth" },
        { "a default that is not an account", client->call("vozozor.accounts_set_default", { { "vozozor", "scripted" }, { "account", "acct-9" } }),
            -32001, "this agent has no account acct-9" },
        { "removing the gateway's own login", client->call("vozozor.accounts_remove", { { "vozozor", "scripted" }, { "account", "own" } }),
            -32001, "no account own was added to this agent" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto error = error_of(row.answer);
        EXPECT_EQ(error["code"], row.code);
        EXPECT_EQ(error["message"], row.message);
    }

    // Removing the default falls back to the first account.
    auto removed = result_of(client->call("vozozor.accounts_remove", { { "vozozor", "scripted" }, { "account", work["id"] } }));
    // Down from two to one: only the gateway's own login is left, so none of the refused adds
    // above slipped through.
    EXPECT_EQ(removed["accounts"].size(), 1u);
    EXPECT_EQ(removed["default_account"], "own");
}

TEST_F(GwFamiliesTest, UsageWindowsMoveAsTurnsRun)
{
    START();
    auto client = connect();
    auto usage = [&] { return result_of(client->call("vozozor.usage", { { "vozozor", "scripted" } })); };
    auto const before = usage();
    EXPECT_EQ(before["usage"]["session_used_pct"], 0.0);
    EXPECT_EQ(before["usage"]["weekly_used_pct"], 0.0);
    // `detail` is null as long as there are figures; the practice agent at the end shows the
    // opposite case, null figures with a reason.
    EXPECT_TRUE(before["detail"].is_null());

    auto session = result_of(client->call("session.create", { { "workspace_path", m_root.path().string() } }))["session"]["id"];
    result_of(client->call("session.prompt",
        { { "session_id", session }, { "content", json::array({ { { "type", "text" }, { "text", "tell me a long story about ports" } } }) } }));
    json after;
    // The prompt only starts the turn, so the figure is polled until some of its use has been
    // counted. It need not be the final value, and the checks below hold for any amount.
    ASSERT_TRUE(eventually([&] {
        after = usage();
        return after["usage"]["session_used_pct"].get<double>() > 0.0;
    })) << after.dump();
    auto const& u = after["usage"];
    // The same use must never weigh more in a longer window than in a shorter one, so the
    // percentages can only stay equal or fall from session to month.
    EXPECT_GE(u["session_used_pct"].get<double>(), u["weekly_used_pct"].get<double>());
    EXPECT_GE(u["weekly_used_pct"].get<double>(), u["monthly_used_pct"].get<double>());
    // Read after the usage answer, so a window that ends five hours from its start can't lie
    // beyond now + 5 h. The lower bound of four hours leaves a slow run an hour of slack.
    auto const now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    EXPECT_GT(u["session_resets_at_ms"].get<std::uint64_t>(), now + 4 * 3'600'000);
    EXPECT_LE(u["session_resets_at_ms"].get<std::uint64_t>(), now + 5 * 3'600'000);

    // The summary puts the turn on today's row of the agent, for a zone west of UTC too.
    auto summary = result_of(client->call("usage.summary",
        { { "from_ms", now - 86'400'000 }, { "to_ms", now + 60'000 }, { "group_by", json::array({ "day", "agent" }) }, { "utc_offset_min", -300 } }));
    // The range reaches one day back and a minute past now, and the rows are grouped by day and
    // agent. One turn of one agent must therefore make exactly one row.
    ASSERT_EQ(summary["rows"].size(), 1u) << summary.dump();
    auto const& row = summary["rows"][0];
    EXPECT_EQ(row["agent_id"], "scripted");
    EXPECT_GT(row["tokens"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(row["tokens"].get<std::uint64_t>(), row["input"].get<std::uint64_t>() + row["output"].get<std::uint64_t>());
    // day_ms is the UTC instant at which the local day began. At -300 minutes local midnight is
    // 05:00 UTC, 18,000,000 ms into the UTC day, so taking 300 * 60,000 off must leave a multiple
    // of 86,400,000.
    auto const day = row["day_ms"].get<std::int64_t>();
    EXPECT_EQ((day - 300 * 60'000) % 86'400'000, 0) << "a local midnight five hours west";
    EXPECT_LE(day, static_cast<std::int64_t>(now));
    EXPECT_EQ(summary["covered_agents"], json::array({ "scripted" }));

    // An agent that reports no windows says why, in the words the page recognises.
    auto practice = result_of(client->call("vozozor.usage", { { "vozozor", "practice" } }));
    EXPECT_TRUE(practice["usage"].is_null());
    EXPECT_NE(practice["detail"].get<std::string>().find("doesn't publish account rate-limit windows"), std::string::npos);
}

TEST_F(GwFamiliesTest, MachineSettingsAreAnsweredAsSetAndOutliveARestart)
{
    START();
    auto client = connect();
    struct Case {
        char const* name;
        char const* method;
        json params;
        char const* read; // the method that reads it back
        std::function<json(json const&)> pick;
        json expected;
    };
    // Each row sends part of a group of settings and expects the whole group back. For
    // collaboration, the members not sent come back with their default values and the member named
    // "unknown" is dropped. `expected` serves twice: for the setter's own answer and for the read
    // after the restart.
    Case const cases[] = {
        { "continue at reset", "usage.set_settings", { { "continue_at_reset", true } }, "usage.settings",
            [](json const& a) { return a; }, { { "continue_at_reset", true }, { "switch_accounts_on_limit", false } } },
        { "collaboration", "collab.set_settings",
            { { "settings", { { "enabled", false }, { "max_children", 3 }, { "external", "auto" }, { "unknown", 1 } } } }, "collab.settings",
            [](json const& a) { return a; },
            { { "enabled", false }, { "global_access", false }, { "max_children", 3 }, { "default_workspace", "shared" }, { "external", "auto" } } },
        { "keep awake", "system.set_keep_awake", { { "mode", "always" } }, "system.status",
            [](json const& a) { return a["keep_awake"]; },
            { { "mode", "always" }, { "holding", true }, { "running", 0 }, { "reason", nullptr }, { "on_battery", false } } },
        { "crash reports", "system.set_telemetry", { { "crash_reports", true } }, "system.status",
            [](json const& a) { return a["telemetry"]; }, { { "crash_reports", true } } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto answer = result_of(client->call(row.method, row.params));
        // The two system setters wrap the group in a member of its own, while the usage and
        // collaboration setters answer with the group itself, so the comparison has to pick the
        // right level.
        if (std::string(row.method) == "system.set_keep_awake")
            EXPECT_EQ(answer["keep_awake"], row.expected);
        else if (std::string(row.method) == "system.set_telemetry")
            EXPECT_EQ(answer["telemetry"], row.expected);
        else
            EXPECT_EQ(answer, row.expected);
    }
    // One restart after all the setters, so the second loop also shows that saving one group did
    // not wipe another.
    ASSERT_TRUE(restart()) << m_daemon->log();
    client = connect();
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // `pick` cuts the group out of the read method's answer. For keep awake this includes
        // `holding`, so the "always" mode must be in force again after the restart and not merely
        // remembered.
        EXPECT_EQ(row.pick(result_of(client->call(row.read))), row.expected);
    }
}

TEST_F(GwFamiliesTest, RefusalsNameTheParameterOrSayWhatToDo)
{
    START();
    auto client = connect();
    struct Case {
        char const* name;
        char const* method;
        json params;
        int code;
        std::string message;
    };
    // The rows run in order against one daemon and none of them may change it; the practice agent,
    // for instance, has to stay uninstalled for its sign-in to be refused. Some values sit just
    // past a limit: 0 where 1 to 64 is allowed, and -1500 minutes, which is 25 hours. "a/../../x"
    // starts inside the skill but steps back once more than it went in.
    Case const cases[] = {
        { "an agent of no one", "vozozor.install", { { "vozozor", "nobody" } }, -32602, "parameter `vozozor` names no agent of this gateway: nobody" },
        { "uninstalling the built-in agent", "vozozor.uninstall", { { "vozozor", "scripted" } }, -32602,
            "parameter `vozozor` is the scripted agent, built into this gateway: it can't be uninstalled" },
        { "signing in what is not installed", "vozozor.auth_login", { { "vozozor", "practice" } }, -32602,
            "parameter `vozozor` names an agent that is not installed on this machine: install it first" },
        { "a cursor that is text", "port.list", { { "since", "7" }, { "wait_ms", 10 } }, -32602, "parameter `since` must be a non-negative integer" },
        { "a keep-awake mode of no kind", "system.set_keep_awake", { { "mode", "sometimes" } }, -32602,
            "parameter `mode` must be \"while_agents_run\", \"always\" or \"never\"" },
        { "collaboration settings of the wrong kind", "collab.set_settings", { { "settings", { { "max_children", 0 } } } }, -32602,
            "parameter `settings` has a `max_children` that is not a whole number from 1 to 64" },
        { "a summary zone beyond a day", "usage.summary", { { "utc_offset_min", -1500 } }, -32602, "parameter `utc_offset_min` must be within a day" },
        { "a skill name that climbs", "skills.export", { { "name", "../etc" } }, -32602,
            "parameter `name` must be a letter or digit and then at most 63 letters, digits, \".\", \"_\" or \"-\"" },
        { "a staged file outside its skill", "skills.stage",
            { { "name", "notes" }, { "hash", "ab" }, { "files", json::array({ { { "path", "a/../../x" }, { "data", "" } } }) } }, -32602,
            "parameter `files` names a path outside the skill: a/../../x" },
        { "an MCP server without a command", "skills.mcp_add",
            { { "name", "gh" }, { "server", { { "transport", "stdio" } } }, { "agents", json::array() }, { "updated_at", 1 } }, -32602,
            "parameter `server` of transport \"stdio\" needs a `command`" },
        { "an update to no version", "gateway.update", { { "version", "../../bin" } }, -32602, "parameter `version` must be a version such as 1.2.3" },
        { "an issue list of no folder", "issue.list", { { "path", "relative/dir" } }, -32602,
            "parameter `path` must be the full path of a folder on this machine" },
        { "muting a phone never registered", "push.set_device_muted", { { "device_id", "d-9" }, { "muted", true } }, -32001,
            "no phone d-9 is registered on this machine" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto error = error_of(client->call(row.method, row.params));
        // -32602 is JSON-RPC's code for invalid params, used where the value itself is at fault.
        // The phone case gets -32001 instead: its id is well formed but names nothing that exists.
        EXPECT_EQ(error["code"], row.code);
        EXPECT_EQ(error["message"], row.message);
    }
}

// --- collaboration reads

TEST_F(GwFamiliesTest, CollaborationReadsNameChatsAndGiveTheirTranscripts)
{
    START();
    auto client = connect();
    auto create = [&](std::string const& title) {
        return result_of(client->call("session.create", { { "workspace_path", m_root.path().string() }, { "title", title } }))["session"]["id"];
    };
    auto const alpha = create("Alpha ports");
    auto const beta = create("Beta docs");
    // Only the first chat gets a turn, since its transcript is read below; the second serves as
    // the search result and as the reader.
    result_of(client->call("session.prompt",
        { { "session_id", alpha }, { "content", json::array({ { { "type", "text" }, { "text", "list the open ports" } } }) } }));

    auto found = result_of(client->call("collab.chats",
        { { "session_id", alpha }, { "query", "BETA" }, { "limit", 20 }, { "include_archived", false }, { "local_only", false } }));
    // "BETA" must find "Beta docs" in spite of the case and must leave out "Alpha ports", so
    // exactly one chat is expected.
    ASSERT_EQ(found["chats"].size(), 1u) << found.dump();
    EXPECT_EQ(found["chats"][0]["session_id"], beta);
    EXPECT_EQ(found["chats"][0]["handle"], beta);
    EXPECT_EQ(found["chats"][0]["title"], "Beta docs");
    EXPECT_EQ(found["chats"][0]["ops"]["message"], true);
    // This is the last part of m_data, the folder name chosen in SetUp; renaming that folder
    // changes this expectation and the one for pairing.
    EXPECT_EQ(found["chats"][0]["machine_name"], "data");

    auto tree = result_of(client->call("collab.tree", { { "session_id", alpha } }));
    EXPECT_EQ(tree["root"]["session_id"], alpha);
    EXPECT_TRUE(tree["root"]["parent"].is_null());
    EXPECT_TRUE(tree["children"].empty());
    EXPECT_EQ(result_of(client->call("collab.whoami", { { "session_id", beta } }))["handle"], beta);

    json transcript;
    // The reply is written after the prompt call has returned, so an early transcript may hold
    // just the user's part. Waiting for "Agent: " makes sure that both speakers are there.
    ASSERT_TRUE(eventually([&] {
        transcript = result_of(client->call("collab.transcript", { { "session_id", alpha }, { "reader", beta } }));
        return transcript["text"].get<std::string>().find("Agent: ") != std::string::npos;
    })) << transcript.dump();
    // A blank line must separate the entries, and the user's words must come through unchanged
    // after the speaker's name.
    EXPECT_TRUE(transcript["text"].get<std::string>().starts_with("User: list the open ports\n\n")) << transcript["text"];
    EXPECT_EQ(transcript["title"], "Alpha ports");

    EXPECT_EQ(result_of(client->call("collab.set_reception", { { "session_id", alpha }, { "paused", true } })), (json { { "paused", true } }));
    auto missing = error_of(client->call("collab.tree", { { "session_id", "ses-none" } }));
    EXPECT_EQ(missing["code"], -32001);
}

// --- review comments

TEST_F(GwFamiliesTest, UnsentReviewCommentsOutliveARestart)
{
    auto const home = m_root.path() / "home";
    fs::create_directories(home);
    START({ { "HOME", home.string() } });
    auto client = connect();
    auto const chat = result_of(client->call("session.create", { { "workspace_path", home.string() } }))["session"]["id"];
    json const note { { "session_id", chat }, { "checkout", home.string() }, { "path", nullptr }, { "line_start", 0 }, { "line_end", 0 },
        { "side", nullptr }, { "excerpt", "" }, { "body", "Split this change in two." } };
    auto const first = result_of(client->call("review.comment_add", note))["comment"];
    auto const second = result_of(client->call("review.comment_add", note))["comment"];
    // The newest comment is the one deleted. That leaves its id in no remaining comment, which is
    // what makes the check for reused ids below a real one.
    result_of(client->call("review.comment_delete", { { "comment_id", second["id"] } }));

    ASSERT_TRUE(restart()) << m_daemon->log();
    client = connect();
    // Compared with the comment as the add returned it, so every member must survive the restart
    // and the deleted one must stay away.
    EXPECT_EQ(result_of(client->call("review.comment_list", { { "session_id", chat } }))["comments"], json::array({ first }));
    // Ids are never given twice, across the restart too.
    auto const third = result_of(client->call("review.comment_add", note))["comment"];
    EXPECT_NE(third["id"], first["id"]);
    // A counter worked out from the comments still kept would hand out the deleted comment's id
    // again, so the last id given must itself be remembered.
    EXPECT_NE(third["id"], second["id"]);

    // A sent review leaves nothing to keep.
    result_of(client->call("review.send", { { "session_id", chat }, { "reviewed_seq", 0 }, { "delivery_id", "d-1" } }));
    ASSERT_TRUE(restart()) << m_daemon->log();
    client = connect();
    // The restart comes between sending and listing, so the sent comments must be gone from disk
    // as well as from memory.
    EXPECT_TRUE(result_of(client->call("review.comment_list", { { "session_id", chat } }))["comments"].empty());
}

TEST_F(GwFamiliesTest, FilesEditedByHandWithOddMembersReadAsIfTheyWereAbsent)
{
    // The files are written before START, so the daemon meets them as it starts and must come up
    // all the same. Each odd value has the wrong kind for its member, such as text for a flag or a
    // number for a name, and sits beside usable ones.
    write_text(m_data / "standin_agents.json", R"({"practice": {"installed": "yes", "held": 3}, "settings": {"continue_at_reset": "no"},
        "accounts": {"scripted": {"default": 4, "named": [{"id": 5}, {"id": "acct-1", "name": "Ok", "method": 2}]}}})");
    write_text(m_data / "standin_machine.json", R"({"keep_awake": 7, "crash_reports": "on"})");
    write_text(m_data / "standin_push.json", R"({"devices": [7, {"device_id": "p", "muted": "x", "label": 1}]})");
    write_text(m_data / "skills.json", R"({"skills": {"x": {"hash": 5, "updated_at": -1}}, "removed": {"y": "soon"}})");
    START();
    auto client = connect();
    EXPECT_EQ(practice_row(*client)["installed"], false);
    EXPECT_EQ(result_of(client->call("usage.settings"))["continue_at_reset"], false);
    auto accounts = result_of(client->call("vozozor.accounts_list", { { "vozozor", "scripted" } }));
    // The gateway's own login and acct-1. The entry whose id is the number 5 is dropped because it
    // can't be addressed, while acct-1 stays and its unusable `method` is read as "api_key".
    ASSERT_EQ(accounts["accounts"].size(), 2u) << accounts.dump();
    EXPECT_EQ(accounts["accounts"][1], (json { { "id", "acct-1" }, { "name", "Ok" }, { "kind", "named" }, { "method", "api_key" } }));
    EXPECT_EQ(accounts["default_account"], "own");
    auto status = result_of(client->call("system.status"));
    EXPECT_EQ(status["keep_awake"]["mode"], "while_agents_run");
    EXPECT_EQ(status["telemetry"]["crash_reports"], false);
    // The bare 7 is no device and disappears. The phone "p" is kept, with its numeric label read
    // as "" and its textual `muted` read as false.
    EXPECT_EQ(result_of(client->call("push.list"))["devices"],
        json::parse(R"([{"device_id": "p", "label": "", "platform": "", "via_account": false, "muted": false}])"));
    auto skills = result_of(client->call("skills.list"));
    ASSERT_EQ(skills["skills"].size(), 1u);
    EXPECT_EQ(skills["skills"][0]["hash"], "");
    // The negative time reads as 0 and the numeric hash as "", yet the skill stays listed: a bad
    // member costs its own value, not the whole entry.
    EXPECT_EQ(skills["skills"][0]["updated_at"], 0);
}

TEST_F(GwFamiliesTest, TheAccountAndSlackMethodsUseTheFolderTheDaemonServes)
{
    // Started with --data-dir and no GW_DATA_DIR, as `gw service install` starts it.
    START({ { "HOME", (m_root.path() / "home").string() } });
    auto client = connect();
    EXPECT_EQ(result_of(client->call("collab.pairing"))["machine_name"], "data");
    result_of(client->call("collab.set_link", { { "machine", "m-b" }, { "machine_name", "Attic" }, { "pairing", "p" }, { "token", "t" } }));
    // The token and the pairing value sent above must not come back; the exact comparison would
    // show any extra member.
    EXPECT_EQ(result_of(client->call("collab.links"))["links"],
        json::parse(R"([{"machine": "m-b", "machine_name": "Attic", "scoped": true, "reachable": true}])"));
    result_of(client->call("slack.set", { { "bot_token", "xoxb-1" }, { "user_id", "U1" }, { "team", "T1" }, { "machine", nullptr } }));
    EXPECT_TRUE(fs::exists(m_data / "standin_slack.json"));
    EXPECT_EQ(result_of(client->call("slack.status")), (json { { "configured", true }, { "team", "T1" }, { "machine", nullptr } }));
    // HOME was pointed at a folder inside the test's root, so a method that fell back to the
    // default place under HOME would leave its folder here, where it can be seen.
    EXPECT_FALSE(fs::exists(m_root.path() / "home" / ".local/share/vozozor-gateway"));
}

// --- skills and MCP servers

class GwSkillsTest : public GwFamiliesTest {
protected:
    // The base version must run first, since it sets m_data; without it the daemon would be
    // started on an empty path.
    void SetUp() override
    {
        GwFamiliesTest::SetUp();
        m_other_data = m_root.path() / "other";
    }
    // Sources live in a folder of their own, outside both data folders, so that what is installed
    // has to be taken over from elsewhere and a folder here is a foreign one to the daemon.
    TempDir m_source_dir;
    fs::path m_other_data;
};

TEST_F(GwSkillsTest, ASkillInstalledOnOneMachineSyncsToAnotherAndDeletionsWin)
{
    auto const source = m_source_dir.path() / "tree";
    write_text(source / "notes" / "SKILL.md", "---\nname: notes\ndescription: Keep notes tidy.\n---\nWrite notes.\n");
    write_text(source / "notes" / "scripts" / "tidy.sh", "#!/bin/sh\necho tidy\n");
    // The space and the capitals make this name unusable, so the folder must be found and listed
    // with a problem, without spoiling the good one next to it.
    write_text(source / "Bad Name" / "SKILL.md", "---\nname: Bad Name\n---\n");
    START();
    // A second machine in effect: another process with its own data folder. Nothing links the two
    // daemons; the test carries the files between them as the page does.
    Daemon other(m_other_data);
    ASSERT_TRUE(other.start()) << other.log();
    auto a = connect();
    auto b = Client::connect(other.socket_path());
    ASSERT_NE(b, nullptr);

    // Fetch a folder, pick what can be installed.
    auto job = result_of(a->call("skills.fetch", { { "source", source.string() } }))["job"];
    EXPECT_EQ(job["state"], "succeeded");
    // Both folders are reported, "Bad Name" first, and the checks and the install below go by that
    // order.
    ASSERT_EQ(job["found"].size(), 2u) << job.dump();
    EXPECT_EQ(job["found"][0]["name"], "Bad Name");
    EXPECT_TRUE(job["found"][0].contains("problem"));
    EXPECT_EQ(job["found"][1]["description"], "Keep notes tidy.");
    auto listed = result_of(a->call("skills.install", { { "job_id", job["id"] }, { "paths", json::array({ job["found"][1]["path"] }) } }));
    ASSERT_EQ(listed["skills"].size(), 1u);
    auto const skill = listed["skills"][0];
    EXPECT_EQ(skill["name"], "notes");
    EXPECT_EQ(skill["links"][0]["state"], "linked");
    EXPECT_EQ(read_text(m_data / "agent-skills" / "notes" / "scripts" / "tidy.sh"), "#!/bin/sh\necho tidy\n");
    EXPECT_EQ(listed["targets"][0]["agents"], json::array({ "scripted" }));

    // The page's copy: export from A, stage and commit on B.
    auto exported = result_of(a->call("skills.export", { { "name", "notes" } }));
    EXPECT_EQ(exported["hash"], skill["hash"]);
    result_of(b->call("skills.stage", { { "name", "notes" }, { "hash", exported["hash"] }, { "files", exported["files"] } }));
    // The raw response is returned so the caller can judge it. Hash and source are fixed to the
    // exported ones and just the time varies, which is what decides between a commit and a
    // removal.
    auto commit = [&](Client& c, std::uint64_t updated_at) {
        return c.call("skills.commit", { { "name", "notes" }, { "hash", exported["hash"] }, { "updated_at", updated_at }, { "source", exported["source"] } });
    };
    EXPECT_EQ(result_of(commit(*b, exported["updated_at"])), (json { { "applied", true } }));
    auto on_b = result_of(b->call("skills.list"));
    ASSERT_EQ(on_b["skills"].size(), 1u);
    EXPECT_EQ(on_b["skills"][0]["hash"], skill["hash"]);
    // The second machine must keep the first one's time rather than its own clock's, as later
    // changes are ordered by comparing these times.
    EXPECT_EQ(on_b["skills"][0]["updated_at"], exported["updated_at"]);
    EXPECT_EQ(read_text(m_other_data / "agent-skills" / "notes" / "SKILL.md"), read_text(source / "notes" / "SKILL.md"));

    // Staged files whose hash is not the one named are refused.
    result_of(b->call("skills.stage", { { "name", "notes" }, { "hash", "00ff" }, { "files", exported["files"] } }));
    // Newer than the copy already there, so the commit can't be turned away for its age and the
    // wrong hash is the reason left.
    auto const later = exported["updated_at"].get<std::uint64_t>() + 10;
    auto mismatch = error_of(b->call("skills.commit", { { "name", "notes" }, { "hash", "00ff" }, { "updated_at", later }, { "source", nullptr } }));
    EXPECT_EQ(mismatch["message"], "parameter `hash` doesn't match the files staged for notes: stage them again");

    // A removal older than the skill's last change loses; a newer one removes it and is listed.
    auto const changed = exported["updated_at"].get<std::uint64_t>();
    // The first machine's removal is dated one before the skill's last change and loses; the
    // second machine's is dated one after and wins. The skill therefore stays on the first and
    // goes from the second.
    EXPECT_EQ(result_of(a->call("skills.remove", { { "name", "notes" }, { "deleted_at", changed - 1 } })), (json { { "applied", false } }));
    EXPECT_EQ(result_of(b->call("skills.remove", { { "name", "notes" }, { "deleted_at", changed + 1 } })), (json { { "applied", true } }));
    on_b = result_of(b->call("skills.list"));
    EXPECT_TRUE(on_b["skills"].empty());
    EXPECT_EQ(on_b["removed"], json::array({ { { "name", "notes" }, { "deleted_at", changed + 1 } } }));
    // symlink_status looks at the entry itself. Plain exists() follows links and would call a
    // dangling link absent, hiding one left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_other_data / "agent-skills" / "notes")));
    // The old version coming back later does not undo the deletion.
    result_of(b->call("skills.stage", { { "name", "notes" }, { "hash", exported["hash"] }, { "files", exported["files"] } }));
    // The files match their hash and the commit is well formed, but its time is one less than the
    // recorded removal, so it answers applied: false instead of an error.
    EXPECT_EQ(result_of(commit(*b, changed)), (json { { "applied", false } }));
}

TEST_F(GwSkillsTest, ASkillOfTheAgentsOwnIsAdoptedAndANetworkSourceIsTurnedAway)
{
    START();
    // Put straight into the agent's folder, past the skills methods, so the daemon has no record
    // of it. The header gives no name, so "handmade" must come from the folder.
    write_text(m_data / "agent-skills" / "handmade" / "SKILL.md", "---\ndescription: Made by hand.\n---\n");
    auto client = connect();
    auto listed = result_of(client->call("skills.list"));
    ASSERT_EQ(listed["unmanaged"].size(), 1u);
    EXPECT_EQ(listed["unmanaged"][0]["name"], "handmade");
    EXPECT_EQ(listed["unmanaged"][0]["description"], "Made by hand.");

    // The folder exists but belongs to no agent. Adopting takes over a skill where it lies, so a
    // path from the caller is accepted only if it is one of the agents' skill folders.
    auto refused = error_of(client->call("skills.adopt", { { "name", "handmade" }, { "dir", m_source_dir.path().string() } }));
    EXPECT_EQ(refused["message"], "parameter `dir` must be a skill folder of an agent of this machine");
    // Uses the folder as the list reported it. Afterwards the skill must have moved from
    // `unmanaged` to `skills`, not appear in both.
    auto adopted = result_of(client->call("skills.adopt", { { "name", "handmade" }, { "dir", listed["unmanaged"][0]["dir"] } }));
    EXPECT_TRUE(adopted["unmanaged"].empty());
    ASSERT_EQ(adopted["skills"].size(), 1u);
    EXPECT_EQ(adopted["skills"][0]["links"][0]["state"], "linked");

    // The call itself succeeds and the refusal is inside the job, so the page can show it where it
    // shows any other failed fetch.
    auto job = result_of(client->call("skills.fetch", { { "source", "https://github.com/someone/skills/tree/main/skills/pdf" } }))["job"];
    EXPECT_EQ(job["state"], "failed");
    EXPECT_EQ(job["error"], "This gateway reads skills from folders on this machine only: clone the repository there and give its folder.");
    auto jobs = result_of(client->call("skills.fetch_status"))["jobs"];
    ASSERT_FALSE(jobs.empty());
    // The failed job stays in the list, and the newest comes last.
    EXPECT_EQ(jobs.back()["id"], job["id"]);
}

TEST_F(GwSkillsTest, McpServersAreWrittenIntoTheAgentsOwnConfig)
{
    START();
    auto client = connect();
    // All members are given, even the empty ones, because both the list and the agent's config
    // file are compared with this value as a whole.
    json const server { { "transport", "stdio" }, { "command", "npx" }, { "args", json::array({ "-y", "server-github" }) },
        { "env", { { "GITHUB_TOKEN", "t" } } }, { "url", nullptr }, { "headers", json::object() } };
    // Reads the file again on each call, so it shows what the agent itself would find after the
    // step just made.
    auto config = [&] { return json::parse(read_text(m_data / "agent-mcp.json"))["mcpServers"]; };
    result_of(client->call("skills.mcp_add", { { "name", "github" }, { "server", server }, { "agents", json::array({ "scripted" }) }, { "updated_at", 100 } }));
    auto listed = result_of(client->call("skills.mcp_list"));
    ASSERT_EQ(listed["servers"].size(), 1u);
    EXPECT_EQ(listed["servers"][0]["server"], server);
    EXPECT_EQ(listed["servers"][0]["links"], json::array({ { { "agent", "scripted" }, { "state", "linked" } } }));
    EXPECT_EQ(config()["github"], server);
    auto const mode = fs::status(m_data / "agent-mcp.json").permissions();
    // Masks out the owner's bits and requires that none remain for the group or for others.
    EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << "its environment may hold tokens";

    // Switching the link off takes the server out of the agent's config but keeps it in the
    // daemon's list, with its definition, so it can be switched on again.
    result_of(client->call("skills.mcp_link", { { "name", "github" }, { "agent", "scripted" }, { "on", false } }));
    EXPECT_EQ(result_of(client->call("skills.mcp_list"))["servers"][0]["links"][0]["state"], "off");
    EXPECT_FALSE(config().contains("github"));

    // The server was added at 100. A removal at 50 is older and loses, one at 200 wins, and the
    // add at 150 below is then older than the removal and loses too, so nothing comes back.
    EXPECT_EQ(result_of(client->call("skills.mcp_remove", { { "name", "github" }, { "deleted_at", 50 } })), (json { { "applied", false } }));
    EXPECT_EQ(result_of(client->call("skills.mcp_remove", { { "name", "github" }, { "deleted_at", 200 } })), (json { { "applied", true } }));
    EXPECT_TRUE(result_of(client->call("skills.mcp_list"))["servers"].empty());
    // An add older than the removal does not bring it back.
    EXPECT_EQ(result_of(client->call("skills.mcp_add", { { "name", "github" }, { "server", server }, { "agents", json::array() }, { "updated_at", 150 } })),
        (json { { "applied", false } }));
}

TEST_F(GwSkillsTest, StagedCopiesThatAreNeverCommittedDoNotPileUp)
{
    START();
    auto client = connect();
    json const files = json::array({ { { "path", "SKILL.md" }, { "data", "aGk=" } } });
    for (int i = 0; i < 30; ++i)
        result_of(client->call("skills.stage", { { "name", "notes" }, { "hash", fmt_hex(i) }, { "files", files } }));
    auto const staged = std::distance(fs::directory_iterator(m_data / "skills-staging"), fs::directory_iterator());
    // Thirty copies under different hashes were staged and none committed. At most 20 may remain,
    // so older ones are cleared along the way; the lower bound rules out that staging keeps
    // nothing at all.
    EXPECT_LE(staged, 20);
    EXPECT_GE(staged, 1);
}

// --- phones, issues and updates

TEST_F(GwFamiliesTest, TheReportedVersionIsTheOneItIsToldEverywhereItIsRead)
{
    // An older, a newer and a blocked version, as the app's compatibility rating meets them.
    for (std::string const version : { "0.0.3", "99.0.0", "0.1.0-blocked" }) {
        SCOPED_TRACE(version);
        ASSERT_TRUE(start({ { "GW_STANDIN_VERSION", version } })) << m_daemon->log();
        auto client = connect();
        EXPECT_EQ(result_of(client->call("hello", { { "protocol", 1 } }))["gateway_version"], version);
        EXPECT_EQ(result_of(client->call("system.status"))["gateway_version"], version);
        // Asking for the version already running must answer "current" for each of these, the one
        // with a suffix included, and start no update.
        EXPECT_EQ(result_of(client->call("gateway.update", { { "version", version } }))["state"], "current");
        // This is a separate gw process that prints its version and exits, so the variable must be
        // honoured without a daemon too.
        EXPECT_EQ(testing::run_gw({ "--version" }, {}, { { "GW_STANDIN_VERSION", version } }).out, "gw " + version + "\n");
        // The next round's start() builds a daemon on the same m_data, so this one has to be
        // stopped before it.
        m_daemon->stop();
    }
}

TEST_F(GwFamiliesTest, PhonesAreListedMutedTestedAndRemoved)
{
    START();
    auto client = connect();
    auto reg = [&](std::string const& id, std::string const& label) {
        return result_of(client->call("push.register",
            { { "device_id", id }, { "platform", "ios" }, { "grant", "g" }, { "device_pubkey", "k" }, { "label", label }, { "host_id", "local" } }));
    };
    reg("phone-1", "Ana's phone");
    reg("phone-2", "Tablet");
    auto muted = result_of(client->call("push.set_device_muted", { { "device_id", "phone-2" }, { "muted", true } }));
    EXPECT_EQ(muted["devices"], json::parse(R"([
        {"device_id": "phone-1", "label": "Ana's phone", "platform": "ios", "via_account": false, "muted": false},
        {"device_id": "phone-2", "label": "Tablet", "platform": "ios", "via_account": false, "muted": true}])"));

    // A phone the push service no longer knows is reported gone and dropped; a muted one gets nothing.
    auto file = json::parse(read_text(m_data / "standin_push.json"));
    // The file is read, extended and written back, so the two registered phones stay in it. The
    // new entry has no label and is marked gone, which no method here can arrange.
    file["devices"].push_back({ { "device_id", "phone-3" }, { "platform", "android" }, { "gone", true } });
    write_text(m_data / "standin_push.json", file.dump());
    auto tested = result_of(client->call("push.test"));
    // phone-2 is missing from the outcomes because it is muted. phone-3 is reported once, as gone
    // rather than as an error with a text.
    EXPECT_EQ(tested["outcomes"], json::parse(R"([
        {"device_id": "phone-1", "ok": true, "gone": false, "error": null},
        {"device_id": "phone-3", "ok": false, "gone": true, "error": null}])"));
    // One message for three phones: the muted one and the gone one must not count as sent.
    // Dropping phone-3 then leaves two in the list, the muted one among them.
    EXPECT_EQ(json::parse(read_text(m_data / "standin_push.json"))["sent"].size(), 1u);
    EXPECT_EQ(result_of(client->call("push.list"))["devices"].size(), 2u);

    // Removing a phone twice is no error; the flag tells whether there was something to remove.
    EXPECT_EQ(result_of(client->call("push.unregister", { { "device_id", "phone-1" } })), (json { { "removed", true } }));
    EXPECT_EQ(result_of(client->call("push.unregister", { { "device_id", "phone-1" } })), (json { { "removed", false } }));
    EXPECT_EQ(result_of(client->call("push.list"))["devices"].size(), 1u);
}

TEST_F(GwFamiliesTest, IssuesComeThroughTheGhProgram)
{
    auto const bin = m_root.path() / "bin";
    auto const calls = m_root.path() / "gh-calls";
    write_text(bin / "gh", "#!/bin/sh\n"
                           "echo \"$PWD|$*\" >> '" + calls.string() + "'\n"
                           "case \"$1 $2\" in\n"
                           "  '--version ') echo 'gh version 2.0.0' ;;\n"
                           "  'api user') echo octo ;;\n"
                           "  'repo view') echo owner/repo ;;\n"
                           "  'issue list') echo '[{\"number\":7,\"title\":\"Ports vanish\",\"url\":\"https://github.com/owner/repo/issues/7\","
                           "\"state\":\"OPEN\",\"labels\":[{\"name\":\"bug\"}],\"assignees\":[{\"login\":\"octo\"}],\"updatedAt\":\"2024-05-01T10:20:30Z\"},"
                           "{\"number\":\"x\"}]' ;;\n"
                           "  'issue view') echo '{\"number\":7,\"title\":\"Ports vanish\",\"url\":\"u\",\"state\":\"CLOSED\",\"labels\":[],"
                           "\"assignees\":[],\"updatedAt\":\"2024-05-01T10:20:30Z\",\"body\":\"Steps\",\"comments\":[{\"author\":{\"login\":\"ana\"},"
                           "\"createdAt\":\"2024-05-02T00:00:00Z\",\"body\":\"Seen too\"}]}' ;;\n"
                           "  *) echo 'unknown command' >&2; exit 1 ;;\n"
                           "esac\n");
    fs::permissions(bin / "gh", fs::perms::owner_all);
    char const* path = std::getenv("PATH");
    // The script's folder goes in front so that it is found before any real gh, and the rest of
    // PATH stays because the daemon and the script may need other programs from it.
    START({ { "PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin") } });
    auto client = connect();
    auto const folder = m_root.path().string();

    EXPECT_EQ(result_of(client->call("issue.status", { { "path", folder } })),
        (json { { "cli", "ready" }, { "login", "octo" }, { "repo", "owner/repo" }, { "detail", nullptr } }));
    auto listed = result_of(client->call("issue.list", { { "path", folder }, { "query", "ports" }, { "mine", false }, { "limit", 20 } }));
    ASSERT_EQ(listed["issues"].size(), 1u) << "the entry without a number is dropped alone";
    // Several members are worked out rather than copied: the key "#7" from the number, the
    // lower-case state from "OPEN", and assigned_to_me from finding the signed-in login "octo"
    // among the assignees. 10:20:30 UTC on 1 May 2024 is 1714558830 seconds, given here in
    // milliseconds.
    EXPECT_EQ(listed["issues"][0], json::parse(R"({"provider": "github", "key": "#7", "number": 7, "url": "https://github.com/owner/repo/issues/7",
        "title": "Ports vanish", "state": "open", "state_label": "Open", "labels": ["bug"], "assigned_to_me": true,
        "updated_at_ms": 1714558830000})"));
    auto const log = read_text(calls);
    // The part before "|" shows that gh ran in the folder asked for, which is how it knows the
    // repository. The limit and the query must be passed on as arguments.
    EXPECT_NE(log.find(folder + "|issue list --json number,title,url,state,labels,assignees,updatedAt --limit 20 --search ports"), std::string::npos) << log;

    auto issue = result_of(client->call("issue.get", { { "path", folder }, { "number", 7 } }));
    EXPECT_EQ(issue["state"], "closed");
    EXPECT_EQ(issue["body"], "Steps");
    EXPECT_EQ(issue["comments"], json::parse(R"([{"author": "ana", "created_at_ms": 1714608000000, "body": "Seen too"}])"));

    // gh's own failure is the error's message.
    write_text(bin / "gh", "#!/bin/sh\necho 'HTTP 401: Bad credentials' >&2\nexit 1\n");
    // Overwriting the script keeps its execute permission, so gh still starts and then fails. The
    // message must be its error output without the final line break.
    auto failed = error_of(client->call("issue.get", { { "path", folder }, { "number", 7 } }));
    EXPECT_EQ(failed["code"], -32020);
    EXPECT_EQ(failed["message"], "HTTP 401: Bad credentials");
    // Every gh call fails now, even --version, yet the answer is not "missing": a program that
    // starts is there, whatever it answers.
    EXPECT_EQ(result_of(client->call("issue.status"))["cli"], "signed_out");
}

TEST_F(GwFamiliesTest, WithoutGhIssuesSayWhatToInstall)
{
    // PATH names a single folder that was never made, so a gh installed on the machine running the
    // tests can't be found either.
    START({ { "PATH", (m_root.path() / "empty").string() } });
    auto client = connect();
    EXPECT_EQ(result_of(client->call("issue.status")),
        (json { { "cli", "missing" }, { "login", nullptr }, { "repo", nullptr },
            { "detail", "gh isn't installed on this machine: install GitHub's gh program to link issues." } }));
}

TEST_F(GwFamiliesTest, AGatewayUpdateInstallsAReleaseAndTheNewDaemonReportsIt)
{
    START({ { "GW_STANDIN_VERSION", "1.0.0" } });
    auto client = connect();
    EXPECT_EQ(result_of(client->call("gateway.update", { { "version", "1.0.0" }, { "when_idle", true } })), (json { { "state", "current" } }));
    // Asking for the current version must leave no trace: the status stays idle rather than
    // showing a finished update.
    EXPECT_EQ(result_of(client->call("gateway.update_status"))["state"], "idle");

    // No release folder for 2.0.0 exists, so the answer is immediate and the daemon stays up. The
    // attempt is still recorded, so the status shows it as failed with the same message.
    auto missing = result_of(client->call("gateway.update", { { "version", "2.0.0" }, { "when_idle", true } }));
    EXPECT_EQ(missing["state"], "unavailable");
    auto status = result_of(client->call("gateway.update_status"));
    EXPECT_EQ(status["state"], "failed");
    EXPECT_EQ(status["target_version"], "2.0.0");
    EXPECT_EQ(status["message"], missing["message"]);

    // A release that is there replaces the daemon once no chat runs; the new one reports the outcome.
    write_text(m_data / "releases" / "3.0.0" / "gw", std::string("#!/bin/sh\nGW_STANDIN_VERSION=3.0.0 exec '") + GW_BINARY + "' \"$@\"\n");
    // The release is a small script that runs the same gw binary with another version set, so the
    // handover is real while the program stays the same. It must be executable to be started.
    fs::permissions(m_data / "releases" / "3.0.0" / "gw", fs::perms::owner_all);
    auto const chat = result_of(client->call("session.create", { { "workspace_path", m_root.path().string() } }))["session"]["id"];
    result_of(client->call("session.prompt", { { "session_id", chat }, { "content", json::array({ { { "type", "text" }, { "text", "edit the notes" } } }) } }));
    json approvals;
    // This prompt leads to a change that needs approval, and the unanswered approval keeps the
    // chat running. Until it is pending the chat's state is not settled, and the update could
    // otherwise start too early.
    ASSERT_TRUE(eventually([&] {
        approvals = result_of(client->call("approval.pending"));
        return !approvals.value("pending", json::array()).empty();
    })) << approvals.dump();
    // "started" means that the request was accepted. The hello below must still report 1.0.0, as
    // the daemon may not be replaced under a running chat.
    EXPECT_EQ(result_of(client->call("gateway.update", { { "version", "3.0.0" }, { "when_idle", true } })), (json { { "state", "started" } }));
    auto waiting = result_of(client->call("gateway.update_status"));
    EXPECT_EQ(waiting["state"], "running");
    EXPECT_EQ(waiting["message"], "Waiting for the running chats to end before installing gw 3.0.0");
    EXPECT_EQ(result_of(client->call("hello"))["gateway_version"], "1.0.0") << "the chat still runs";
    // Answering the approval is what lets the turn end, and with it the wait of the update;
    // denying it leaves the notes unwritten.
    result_of(client->call("approval.respond", { { "approval_id", approvals["pending"][0]["approval_id"] }, { "decision", { { "type", "deny" } } } }));
    json answer;
    ASSERT_TRUE(eventually([&] {
        // A new connection for each try, since the old one ends with the old daemon. While neither
        // daemon listens there is no client, which counts as "not yet", and the short limit on
        // hello keeps one stuck call from using up the time.
        auto fresh = Client::connect(m_daemon->socket_path());
        if (!fresh)
            return false;
        auto hello = fresh->call("hello", json::object(), 2s);
        if (!hello.contains("result") || hello["result"]["gateway_version"] != "3.0.0")
            return false;
        // Asked on the connection that has just reported 3.0.0, so the outcome comes from the new
        // process and must have been handed over by the one it replaced.
        answer = result_of(fresh->call("gateway.update_status"));
        return true;
    }, 30s)) << read_text(m_data / "logs" / "update.log");
    EXPECT_EQ(answer["state"], "succeeded");
    EXPECT_EQ(answer["target_version"], "3.0.0");
    // The replacement runs supervised; stopping the service stops it before the folder goes.
    auto stopped = testing::run_gw({ "service", "uninstall", "--data-dir", m_data.string() });
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

} // namespace
} // namespace gw
