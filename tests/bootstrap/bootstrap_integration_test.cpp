// The local gateway bootstrap against the stand-in daemon: no daemon (installed), a daemon of
// each kind of hello answer (upgraded or left alone), the stand-in's exit-code switches through
// the runner's reports, and the page's own update.
#include "gateway/testing/fake_gateway.hpp"
#include "platform/unix/bootstrap/bootstrap.hpp"
#include "platform/unix/testing/scoped_env.hpp"
#include "support.hpp"

#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using gateway::testing::eventually;
using gateway::testing::LogCapture;
using gateway::testing::RecordingSink;
using gateway::testing::TempDir;
using nlohmann::json;
using platform::unix::bootstrap::HelloOutcome;
using platform::unix::testing::ScopedEnv;
namespace bootstrap = platform::unix::bootstrap;
namespace fs = std::filesystem;

constexpr char const LOG_TARGET[] = "platform::unix::bootstrap";

// A file that can't be opened gives an empty string, not an error, so this can be used in failure
// messages before the log exists. Where absence itself matters, the tests ask fs::exists.
std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The process serving `sock`, by its peer credentials.
std::optional<pid_t> serving_pid(fs::path const& sock)
{
    // Opens a real connection, because the kernel gives peer credentials only for a connected
    // socket. A refused connection or a missing socket file leaves the result empty, which callers
    // read as "nothing serves".
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the last byte is left alone, so the copied path stays
    // NUL-terminated.
    std::strncpy(address.sun_path, sock.c_str(), sizeof(address.sun_path) - 1);
    std::optional<pid_t> pid;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        ucred peer {};
        socklen_t size = sizeof(peer);
        // On the connecting side of a Unix stream socket, SO_PEERCRED names the process that
        // called listen, so no answer from the daemon is needed. This works even for a daemon told
        // to stay silent.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
            pid = peer.pid;
    }
    ::close(fd);
    return pid;
}

// The stand-in's own supervisor of `dir`, while one runs: it holds supervisor.lock for its life
// and wrote its pid beside it.
std::optional<pid_t> supervisor_of(fs::path const& dir)
{
    // Opened without O_CREAT: a directory that never had a supervisor gives an empty result and is
    // not left with a lock file.
    int fd = ::open((dir / "supervisor.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // The lock is only probed. LOCK_NB makes the call fail at once when another process holds it,
    // and that failure is the sign of a running supervisor. If the probe does get the lock,
    // closing the descriptor releases it again.
    bool const held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    pid_t pid = 0;
    // A pid file left by a dead supervisor is ignored because its lock is free. Zero and negative
    // numbers are refused since the caller passes the result to kill, where they would mean
    // process groups and not one process.
    if (!held || !(std::ifstream(dir / "supervisor.pid") >> pid) || pid <= 0)
        return std::nullopt;
    return pid;
}

// Blocks the calling thread, so it is for code outside a coroutine; inside one, the tests await
// eventually instead. The condition is checked before the deadline, so it runs at least once and
// gets a last look after the final sleep.
bool wait_until(std::function<bool()> const& condition, std::chrono::milliseconds limit = 20s)
{
    auto const until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A local gateway data directory of its own, and the built stand-in as the app's sidecar. What
// the stand-in starts detached is stopped (by the pid on its socket) when the test ends.
class Home {
public:
    // The data directory must exist before a test writes switches or a serve log into it.
    // GW_STANDIN_VERSION gets no value here, so that a daemon without a version of its own reports
    // the built one.
    Home()
    {
        fs::create_directories(m_data);
        m_env.set("GW_DATA_DIR", m_data.string());
        m_env.set("GW_STANDIN_VERSION", std::nullopt);
    }
    ~Home()
    {
        // The test's own child is let go first, so that the search by socket is left with what was
        // started detached. Both steps run in the destructor's body, while the temporary directory
        // and the environment are still in place.
        m_daemon.reset();
        stop_detached();
    }

    fs::path const& data() const { return m_data; }
    fs::path sock() const { return m_data / "gw.sock"; }
    fs::path log() const { return m_data / "logs" / "self-update.log"; }

    bundled_gw::BundledGw& sidecar() { return m_sidecar; }
    std::string built_version() { return m_sidecar.version().value_or("?"); }

    // `gw serve` of the test's own, with fault switches and a version of its choice.
    pid_t start_daemon(json faults = json::object(), std::optional<std::string> version = std::nullopt)
    {
        std::map<std::string, std::string> env;
        if (version)
            env["GW_STANDIN_VERSION"] = *version;
        // The faults travel as JSON text in one argument, and the output goes to serve.log, which
        // is shown if the socket doesn't answer in time. The returned pid is the child's own, so
        // tests can compare it with serving_pid to see whether the daemon was replaced.
        m_daemon = std::make_unique<test_support::Child>(
            std::vector<std::string> { test_support::built_program("gw").string(), "serve", "--data-dir", m_data.string(), "--faults",
                faults.dump() },
            env, m_data / "serve.log");
        EXPECT_TRUE(wait_until([&] { return serving_pid(sock()).has_value(); })) << read_file(m_data / "serve.log");
        return m_daemon->pid();
    }

    void write_switches(json const& switches) { std::ofstream(m_data / "self-update.json") << switches.dump(); }

    // One bootstrap run, to the end of the self-update it started.
    void run_bootstrap(bootstrap::FailureReport report)
    {
        asio::io_context io;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            // run can return while the self-update is still going, hence the poll after it. The
            // inner limit of 60s is shorter than the outer 90s, so a stuck update shows up as a
            // failed expectation first.
            co_await bootstrap::run(report, m_sidecar);
            EXPECT_TRUE(co_await eventually([] { return !bootstrap::self_update_running(); }, 60s));
        }, 90s);
    }

    HelloOutcome hello()
    {
        asio::io_context io;
        HelloOutcome outcome;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> { outcome = co_await bootstrap::local_daemon_hello(sock().string()); });
        return outcome;
    }

    void stop_detached()
    {
        // Another process may take over the socket once the first one ends, so up to three servers
        // are stopped in turn. Each round waits until the pid on the socket changes; an empty
        // result counts as a change, and the next round then returns.
        for (int i = 0; i < 3; ++i) {
            auto pid = serving_pid(sock());
            if (!pid)
                return;
            ::kill(*pid, SIGTERM);
            wait_until([&] { return serving_pid(sock()) != pid; }, 10s);
        }
    }

private:
    // The order of these members matters: m_data is built from m_dir, and destruction runs in
    // reverse, so the child and the sidecar go before the environment is restored and the
    // directory is removed.
    TempDir m_dir;
    fs::path m_data = m_dir.path() / "gw";
    ScopedEnv m_env;
    bundled_gw::BundledGw m_sidecar { [] {
        bundled_gw::BundledGw::Options options;
        options.locate = [] { return std::optional<fs::path>(test_support::built_program("gw")); };
        return options;
    }() };
    std::unique_ptr<test_support::Child> m_daemon;
};

TEST(BootstrapIntegration, WithNoDaemonTheStandInIsInstalledAndServes)
{
    Home home;
    auto sink = std::make_shared<RecordingSink>();
    auto record = std::make_shared<update_report::LastUpdateFailure>();
    LogCapture log(LOG_TARGET);
    home.run_bootstrap({ sink, record });
    EXPECT_EQ(log.matching("finished").size(), 1u) << read_file(home.log());
    EXPECT_EQ(log.matching("local gateway").size(), 0u) << "no hello follows an install";
    auto const version = home.built_version();
    EXPECT_EQ(home.hello(), (HelloOutcome { HelloOutcome::Kind::with_version, version }));
    // The whole log is compared, so a second start or a stray line would fail here too.
    EXPECT_EQ(read_file(home.log()), "started gw " + version + " on " + home.sock().string() + "\n");
    EXPECT_EQ(record->get(), json(nullptr));
    EXPECT_EQ(sink->events().size(), 0u);
}

TEST(BootstrapIntegration, TheDaemonIsUpgradedOnlyWhenItsHelloSaysItIsBehind)
{
    // Each row gets a fresh Home and one bootstrap run against a daemon that is already up. Only a
    // lower version, an unreadable one or an unknown hello method leads to an upgrade; other
    // refusals, silence and a closed connection leave the daemon alone.
    struct Row {
        char const* name;
        json faults;
        std::optional<std::string> version; // the daemon's; none: the built one
        bool upgraded;
        std::string logged; // a line the bootstrap writes ("{}" is the socket)
    };
    std::vector<Row> const rows {
        { "the same version", json::object(), std::nullopt, false, "debug local gateway is not behind the bundled sidecar; no upgrade" },
        { "an older version", json::object(), "0.0.9", true,
            "info local gateway is behind the bundled sidecar; running `gw self-update --from-self --when-idle` daemon=\"0.0.9\"" },
        { "a newer version", json::object(), "99.0.0", false, "debug local gateway is not behind the bundled sidecar; no upgrade daemon=\"99.0.0\"" },
        { "a version that is not one", json::object(), "dev", true, "info local gateway is behind the bundled sidecar" },
        { "hello is an unknown method", json { { "errors", { { "hello", { { "code", -32601 } } } } } }, std::nullopt, true,
            "info local gateway is behind the bundled sidecar; running `gw self-update --from-self --when-idle` daemon=none" },
        { "hello refused with another code", json { { "errors", { { "hello", { { "code", -32000 }, { "message", "busy" } } } } } },
            std::nullopt, false, "warning local gateway rejected hello; not attempting an upgrade sock=\"{}\" code=-32000 message=busy" },
        { "the connection closes at once", json { { "close_after_lines", 0 } }, std::nullopt, false,
            "warning local gateway closed the connection during hello sock=\"{}\"" },
        { "no answer", json { { "silent", true } }, std::nullopt, false, "warning local gateway did not answer hello within 2s sock=\"{}\"" },
        { "a junk text line before the reply", json { { "garbage", "text" } }, std::nullopt, false,
            "debug local gateway is not behind the bundled sidecar; no upgrade" },
        { "a line that is not UTF-8 before the reply", json { { "garbage", "bytes" } }, std::nullopt, false,
            "warning local gateway closed the connection during hello sock=\"{}\"" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Home home;
        auto const old_pid = home.start_daemon(row.faults, row.version);
        auto record = std::make_shared<update_report::LastUpdateFailure>();
        LogCapture log(LOG_TARGET);
        home.run_bootstrap({ std::make_shared<RecordingSink>(), record });
        // The socket path differs for each Home, so it can only be filled in here. Rows without
        // "{}" stay as they are.
        auto logged = row.logged;
        if (auto at = logged.find("{}"); at != std::string::npos)
            logged.replace(at, 2, home.sock().string());
        auto lines = log.lines();
        // Lines are matched by their beginning, so a row may leave out trailing fields: the "dev"
        // row stops before the daemon field.
        EXPECT_TRUE(std::ranges::any_of(lines, [&](std::string const& line) { return line.starts_with(logged); }))
            << "missing: " << logged << "\n" << ::testing::PrintToString(lines);
        // Holds for all rows: even a daemon that refuses or ignores hello counts as present, so no
        // install is tried.
        EXPECT_EQ(log.matching("skipping install").size(), 1u);
        EXPECT_EQ(record->get(), json(nullptr)) << record->get().dump();
        if (row.upgraded) {
            EXPECT_EQ(log.matching("`gw self-update --from-self --when-idle` finished").size(), 1u) << read_file(home.log());
            EXPECT_TRUE(read_file(home.log()).starts_with("upgraded gw ")) << read_file(home.log());
            auto const new_pid = serving_pid(home.sock());
            EXPECT_TRUE(new_pid && *new_pid != old_pid);
            // The row whose faults make hello fail is left out of this check. The others, such as
            // 0.0.9, must now report the built version.
            if (!row.faults.contains("errors"))
                EXPECT_EQ(home.hello(), (HelloOutcome { HelloOutcome::Kind::with_version, home.built_version() }));
        } else {
            // The missing log shows that no self-update was started, and the unchanged pid that
            // the old daemon still serves.
            EXPECT_FALSE(fs::exists(home.log()));
            EXPECT_EQ(serving_pid(home.sock()), old_pid);
        }
    }
}

TEST(BootstrapIntegration, TheStandInsExitCodesReachTheReport)
{
    // The exit code has two kinds of "nothing": an empty optional means no report at all, while
    // json(nullptr) means a report whose exit_code is null, as for a run ended by a signal.
    struct Row {
        char const* name;
        json from_self;
        std::optional<json> exit_code; // none: no report
        json tail;
    };
    // Codes 0, 3 and 4 count as no failure, even when stderr has text. For a failure the tail
    // holds the lines of both streams: exit 1 gives "fetching" and then the stderr line, exit 5
    // with no output gives an empty array, and signal 9 adds a closing line that names the signal.
    std::vector<Row> const rows {
        { "exit 0", { { "exit_code", 0 }, { "stdout", "done\n" } }, std::nullopt, json() },
        { "exit 3", { { "exit_code", 3 }, { "stdout", "nothing to do\n" } }, std::nullopt, json() },
        { "exit 4", { { "exit_code", 4 }, { "stderr", "sessions are running\n" } }, std::nullopt, json() },
        { "exit 1", { { "exit_code", 1 }, { "stdout", "fetching\n" }, { "stderr", "could not replace the service\n" } }, json(1),
            json { "fetching", "could not replace the service" } },
        { "exit 5", { { "exit_code", 5 } }, json(5), json::array() },
        { "signal 9", { { "stdout", "half way\n" }, { "signal", 9 } }, json(nullptr), json { "half way", "(ended by signal 9)" } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Home home;
        home.write_switches({ { "from_self", row.from_self } });
        auto sink = std::make_shared<RecordingSink>();
        auto record = std::make_shared<update_report::LastUpdateFailure>();
        home.run_bootstrap({ sink, record });
        if (!row.exit_code) {
            EXPECT_EQ(record->get(), json(nullptr));
            continue;
        }
        auto report = record->get();
        EXPECT_EQ(report["exit_code"], *row.exit_code);
        EXPECT_EQ(report["trigger"], "provision");
        EXPECT_EQ(report["log_tail"], row.tail);
        // One event is expected, and it must carry the same report that was stored in the record.
        EXPECT_EQ(sink->params_of("gateway.update_failed"), std::vector<json> { report });
    }
}

TEST(BootstrapIntegration, ThePagesUpdateRunsTheStandInToItsEnd)
{
    Home home;
    asio::io_context io;
    // The lambda is called twice on one io_context. An io_context that has stopped returns at once
    // from its next run, so restart must come between the calls.
    auto update = [&] {
        std::optional<std::expected<std::string, std::string>> outcome;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> { outcome = co_await bootstrap::update_local_gateway(home.sidecar()); }, 90s);
        io.restart();
        return *outcome;
    };
    auto const version = home.built_version();
    // No daemon: one is started, and the run ends although the daemon it left keeps running.
    EXPECT_EQ(update(), "started gw " + version + " on " + home.sock().string());
    EXPECT_TRUE(serving_pid(home.sock()).has_value());
    // The same version again: the stand-in's "nothing to do" is a failure of the command.
    EXPECT_EQ(update(), std::unexpected("gw " + version + " is already running on " + home.sock().string() + "; nothing to do"));
}

TEST(BootstrapIntegration, TheStandInInstallsAnArtifactAndAService)
{
    Home home;
    auto const gw = test_support::built_program("gw").string();
    std::map<std::string, std::string> env { { "GW_DATA_DIR", home.data().string() } };
    auto installed = test_support::run_program({ gw, "service", "install" }, env, 30s);
    EXPECT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_EQ(installed.out, "gw service installed: gw serve runs on " + home.sock().string() + "\n");
    auto const first = serving_pid(home.sock());
    // Later checks compare against this pid, and with an empty one they could pass without a
    // daemon, so the test stops here.
    ASSERT_TRUE(first);

    auto again = test_support::run_program({ gw, "service", "install" }, env, 30s);
    EXPECT_EQ(again.exit_code, 0);
    // The same pid shows that a repeated install left the running daemon alone.
    EXPECT_EQ(serving_pid(home.sock()), first);

    auto junk = home.data() / "not-gw";
    std::ofstream(junk) << "#!/bin/sh\necho hello\n";
    // The script is made executable so that it can really be started: it is refused for not being
    // gw, not for a missing permission.
    fs::permissions(junk, fs::perms::owner_all);
    auto refused = test_support::run_program({ gw, "self-update", "--artifact", junk.string() }, env, 30s);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "gw: refused: " + junk.string() + " does not run as gw\n");
    EXPECT_EQ(serving_pid(home.sock()), first);

    auto artifact = test_support::run_program({ gw, "self-update", "--artifact", gw }, env, 30s);
    EXPECT_EQ(artifact.exit_code, 0) << artifact.err;
    EXPECT_EQ(artifact.out, "installed gw " + home.built_version() + " from " + gw + "\n");
    auto const replaced = serving_pid(home.sock());
    // Unlike the refused artifact, an accepted one must end with a new process on the socket, even
    // though it is the same build.
    EXPECT_TRUE(replaced && replaced != first);

    // The switch is written last, because it would have changed the earlier installs. Exit code 7
    // and the text must come through unaltered.
    home.write_switches({ { "service_install", { { "exit_code", 7 }, { "stderr", "no service manager\n" } } } });
    auto switched = test_support::run_program({ gw, "service", "install" }, env, 30s);
    EXPECT_EQ(switched.exit_code, 7);
    EXPECT_EQ(switched.err, "no service manager\n");
}


// A daemon that the start-up run installed and that then dies is started again the same way once it
// has been gone a while; a second death within the limit waits for the limit before its start.
TEST(BootstrapIntegration, ADaemonTheBootstrapInstalledIsStartedAgainWhenItHasGone)
{
    Home home;
    auto sink = std::make_shared<RecordingSink>();
    auto record = std::make_shared<update_report::LastUpdateFailure>();
    LogCapture log(LOG_TARGET);
    // The limit is far longer than a restart takes, so that the second death always falls within it.
    bootstrap::Keeping const keeping { .gone_for = 300ms, .start_every = 10s, .look_every = 50ms };
    // Holds the running total of "gone" messages after each restart, not the number for that
    // round.
    std::vector<std::size_t> held_after;
    bool installed = false;
    std::vector<pid_t> served;
    asio::io_context io;
    auto keeping_running = [&] { return log.matching("keeping the local gateway running").size(); };
    // This condition has a side effect: a pid not seen before is added to served, so it is true
    // once per new daemon. Afterwards served.back() is the one to kill next.
    auto serves_anew = [&] {
        auto pid = serving_pid(home.sock());
        if (!pid || std::find(served.begin(), served.end(), *pid) != served.end())
            return false;
        served.push_back(*pid);
        return true;
    };
    // The ASSERT macros use a plain return, which a coroutine doesn't allow. Failed steps leave
    // with co_return instead, and the checks after the run find the gap through installed and the
    // sizes of the lists.
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        installed = co_await bootstrap::run({ sink, record }, home.sidecar());
        if (!installed || !co_await eventually(serves_anew, 30s))
            co_return;
        asio::co_spawn(io, bootstrap::keep_local_daemon({ sink, record }, home.sidecar(), keeping), asio::detached);
        // The keeper logs one "keeping" line after the install and one after each restart, so
        // round 1 waits for one line and round 2 for two. Waiting for the self-update to end as
        // well keeps the kill from landing in the middle of it.
        for (std::size_t round = 1; round <= 2; ++round) {
            if (!co_await eventually([&] { return keeping_running() == round && !bootstrap::self_update_running(); }, 60s))
                co_return;
            // The stand-in keeps what its self-update started under a supervisor of its own, which
            // would bring the daemon back before the keeper looks: it goes first, so that the
            // daemon is gone for good, as one that nothing supervises.
            if (auto supervisor = supervisor_of(home.sock().parent_path()))
                ::kill(*supervisor, SIGKILL);
            ::kill(served.back(), SIGKILL);
            if (!co_await eventually(serves_anew, 60s))
                co_return;
            held_after.push_back(log.matching("local gateway is gone; starting it again in ").size());
        }
        // Waits for the last restart to settle, so that no self-update is still running when the
        // counts are read and Home is torn down.
        co_await eventually([&] { return keeping_running() == 3 && !bootstrap::self_update_running(); }, 60s);
    }, 240s);
    ASSERT_TRUE(installed);
    // Three pids: the installed daemon and the two restarts.
    ASSERT_EQ(served.size(), 3u) << read_file(home.log());
    auto const starts = log.matching("starting it again with `gw self-update --from-self --when-idle`");
    EXPECT_EQ(starts.size(), 2u);
    // The second death came within the limit of the first restart: its start waited for the limit.
    ASSERT_EQ(held_after.size(), 2u);
    // Compared as a difference, so it doesn't matter whether the first start was held back as
    // well: totals of 0 and 1 pass, and so do 1 and 2.
    EXPECT_EQ(held_after[1], held_after[0] + 1);
    // The install and both restarts use the same command, which makes three starts, while the
    // "again" line above counts only the two restarts.
    EXPECT_EQ(log.matching("started `gw self-update --from-self --when-idle`").size(), 3u);
    EXPECT_EQ(record->get(), json(nullptr));
}

}
