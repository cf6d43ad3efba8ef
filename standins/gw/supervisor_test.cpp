// `gw service install` keeps this computer's daemon running: under the user's service manager
// when one answers, otherwise under the stand-in's own supervisor. Both are driven here through
// the real `gw` binary; the service manager is a small fake `systemctl` on PATH, which also hides
// a real one so that the supervisor's path is taken on any machine.
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/gw_harness.hpp"

namespace gw {
namespace {

using namespace std::chrono_literals;
using testing::EnvOverrides;
using testing::TempDir;
using testing::run_gw;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Runs `check` before looking at the clock, so it is tried at least once and a success during the
// last sleep still counts. The limit is only tested between tries; a `check` that blocks is not
// cut short.
bool eventually(std::function<bool()> const& check, std::chrono::milliseconds limit = 20s)
{
    auto const deadline = Clock::now() + limit;
    while (!check()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A file that is missing or cannot be opened reads as empty text, so a caller sees a failed
// comparison rather than an exception.
std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_program(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the whole text is on file
    // before the program can be run.
    std::ofstream(path, std::ios::trunc) << text;
    // The execute bit is what lets a shell or a PATH lookup run the file.
    fs::permissions(path, fs::perms::owner_all);
}

// The process that serves the socket, by its peer credentials; nothing when none accepts.
std::optional<pid_t> serving_pid(fs::path const& sock)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, sock.c_str(), sizeof(address.sun_path) - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Fails both when the socket file is missing and when it exists but nobody listens on it any
    // more, so a leftover file does not count as a daemon.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // For a Unix stream socket Linux reports the credentials recorded when the peer called listen,
    // so this is the pid of the listening process.
    ucred peer {};
    socklen_t size = sizeof peer;
    bool const known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    ::close(fd);
    return known ? std::optional<pid_t>(peer.pid) : std::nullopt;
}

// Signal 0 delivers nothing and only asks whether the pid exists. Only ESRCH means gone; a refusal
// for lack of rights counts as alive, and so does a zombie nobody has reaped yet.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Gives each test its own temporary root with the data folder, the fake programs, the unit files
// and the call log beneath it. The order matters: a test writes its fake `systemctl` before the
// first run_gw, TearDown uninstalls while the folders still exist, and m_root deletes them when
// the fixture is destroyed.
class GwServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_data = m_root.path() / "data";
        fs::create_directories(m_data);
        char const* path = std::getenv("PATH");
        // The test's own bin folder comes first so its `systemctl` is found before a real one; the
        // rest of PATH stays because the fake scripts need tools such as `cat`.
        m_path = (m_root.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
    }

    // Runs even after a failed ASSERT in the test body. The result is ignored, since a test may
    // have uninstalled the service already.
    void TearDown() override
    {
        // Whatever the test left running stops before its folder goes.
        run_gw({ "service", "uninstall", "--data-dir", m_data.string() }, {}, env(), 30s);
    }

    // Every gw run in a test has to get this same environment, or install and uninstall would look
    // at different service managers and unit folders. CALLS, GW_UNDER_TEST, DATA and PIDFILE are
    // read by the fake `systemctl` of the last test, and XDG_CONFIG_HOME keeps unit files out of
    // the real user's configuration.
    EnvOverrides env() const
    {
        return { { "PATH", m_path }, { "XDG_CONFIG_HOME", (m_root.path() / "config").string() },
            { "CALLS", (m_root.path() / "calls").string() }, { "GW_UNDER_TEST", GW_BINARY }, { "DATA", m_data.string() },
            { "PIDFILE", (m_root.path() / "unit.pid").string() } };
    }

    // Fails whatever it is asked, so no command to the service manager can succeed.
    void no_service_manager() { write_program(m_root.path() / "bin" / "systemctl", "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n"); }

    fs::path sock() const { return m_data / "gw.sock"; }

    TempDir m_root;
    fs::path m_data;
    std::string m_path;
};

TEST_F(GwServiceTest, TheSupervisorRestartsAKilledDaemonAndStopsOnUninstall)
{
    no_service_manager();
    auto installed = run_gw({ "service", "install", "--data-dir", m_data.string() }, {}, env(), 30s);
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_EQ(installed.out, "gw service installed: gw serve runs on " + sock().string() + "\n");
    // Asked without waiting: install may return only once the daemon accepts connections.
    auto const first = serving_pid(sock());
    ASSERT_TRUE(first);

    ::kill(*first, SIGKILL);
    std::optional<pid_t> second;
    // Between the kill and the restart nobody may be serving, so an empty answer just means
    // another try. The last value stays in `second` for the checks below.
    ASSERT_TRUE(eventually([&] {
        second = serving_pid(sock());
        return second && *second != *first;
    })) << read_text(m_data / "logs" / "gw.log");
    // Signal 9 is SIGKILL. The line must already be there, because the supervisor has to announce
    // the restart before the new daemon can serve.
    EXPECT_NE(read_text(m_data / "logs" / "gw.log").find("supervisor: gw serve ended by signal 9; starting it again"), std::string::npos);

    auto again = run_gw({ "service", "install", "--data-dir", m_data.string() }, {}, env(), 30s);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "gw service already running on " + sock().string() + "\n");
    // The same pid shows that the repeated install left the running daemon alone.
    EXPECT_EQ(serving_pid(sock()), second);

    auto removed = run_gw({ "service", "uninstall", "--data-dir", m_data.string() }, {}, env(), 30s);
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(removed.out, "gw service uninstalled: gw serve on " + sock().string() + " is stopped\n");
    // No waiting here either: uninstall may return only when the socket no longer accepts. The
    // process itself gets more time on the next line.
    EXPECT_FALSE(serving_pid(sock()));
    EXPECT_TRUE(eventually([&] { return !alive(*second); }));

    // Uninstalling what is not installed counts as success, with its own message.
    auto twice = run_gw({ "service", "uninstall", "--data-dir", m_data.string() }, {}, env(), 30s);
    EXPECT_EQ(twice.exit_code, 0);
    EXPECT_EQ(twice.out, "gw service is not installed for " + sock().string() + "\n");
}

TEST_F(GwServiceTest, AnUnsupervisedDaemonIsReplacedBySupervisedOne)
{
    no_service_manager();
    // Started directly by the harness, so no supervisor knows of it. Its destructor ends the child
    // when the test body returns, before TearDown.
    testing::Daemon loose(m_data, {}, env());
    ASSERT_TRUE(loose.start()) << loose.log();
    auto const before = serving_pid(sock());
    auto installed = run_gw({ "service", "install", "--data-dir", m_data.string() }, {}, env(), 30s);
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    auto const after = serving_pid(sock());
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);
    ::kill(*after, SIGKILL);
    // A second kill tells the cases apart: a daemon merely started afresh would stay dead, a
    // supervised one comes back under another pid.
    EXPECT_TRUE(eventually([&] {
        auto now = serving_pid(sock());
        return now && *now != *after;
    })) << "the daemon that replaced the loose one is supervised";
}

TEST_F(GwServiceTest, TheSupervisorGivesUpOnADaemonThatFailsAsItStarts)
{
    no_service_manager();
    // While the test holds the data folder's lock, every gw serve refuses to start.
    int lock = ::open((m_data / "gw.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // LOCK_NB makes the test fail at once, rather than hang, if something else holds the lock.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    // Install has to sit through all five failed starts before it can report, hence the longer
    // limit.
    auto installed = run_gw({ "service", "install", "--data-dir", m_data.string() }, {}, env(), 60s);
    EXPECT_EQ(installed.exit_code, 1);
    EXPECT_EQ(installed.err, "gw: gw serve keeps failing as it starts on " + sock().string() + "; see " + (m_data / "logs" / "gw.log").string() + "\n");
    auto const log = read_text(m_data / "logs" / "gw.log");
    EXPECT_NE(log.find("supervisor: gw serve ended with status 1 5 times in a row right after starting; giving up"), std::string::npos) << log;
    ::close(lock);
    auto removed = run_gw({ "service", "uninstall", "--data-dir", m_data.string() }, {}, env(), 30s);
    EXPECT_EQ(removed.out, "gw service is not installed for " + sock().string() + "\n") << "the supervisor that gave up is gone";
}

TEST_F(GwServiceTest, WithAUserServiceManagerTheServiceIsAUnitThatRestarts)
{
    // The first argument is `--user`, so the script chooses by the second. `enable` runs the real
    // daemon in the background and notes its pid for `disable`. Its streams go to /dev/null
    // because a daemon that inherited run_gw's pipes would hold them open, and run_gw reads until
    // they close.
    write_program(m_root.path() / "bin" / "systemctl", "#!/bin/sh\n"
                                                       "echo \"$*\" >> \"$CALLS\"\n"
                                                       "case \"$2\" in\n"
                                                       "  show-environment|daemon-reload) exit 0 ;;\n"
                                                       "  enable) \"$GW_UNDER_TEST\" serve --data-dir \"$DATA\" </dev/null >/dev/null 2>&1 &\n"
                                                       "          echo $! > \"$PIDFILE\"; exit 0 ;;\n"
                                                       "  disable) kill \"$(cat \"$PIDFILE\")\"; exit 0 ;;\n"
                                                       "esac\n"
                                                       "exit 1\n");
    auto installed = run_gw({ "service", "install", "--data-dir", m_data.string() }, {}, env(), 30s);
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_EQ(installed.out, "gw service installed: gw serve runs on " + sock().string() + "\n");

    auto const units = m_root.path() / "config" / "systemd" / "user";
    std::vector<fs::path> written;
    for (auto const& entry : fs::directory_iterator(units))
        written.push_back(entry.path());
    // Must be an ASSERT, as the lines below read written[0].
    ASSERT_EQ(written.size(), 1u);
    auto const name = written[0].filename().string();
    EXPECT_TRUE(name.starts_with("vozozor-gateway-") && name.ends_with(".service")) << name;
    auto const unit = read_text(written[0]);
    // Both paths are expected in quotes, which keeps a path with spaces one argument.
    EXPECT_NE(unit.find(std::string("ExecStart=\"") + GW_BINARY + "\" serve --data-dir \"" + m_data.string() + "\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos) << unit;
    // Compares the whole log, so it also fixes the order: ask whether a manager answers, reload so
    // it sees the new unit, then enable and start it. An extra call would fail the test.
    EXPECT_EQ(read_text(m_root.path() / "calls"), "--user show-environment\n--user daemon-reload\n--user enable --now " + name + "\n");
    EXPECT_TRUE(serving_pid(sock()));

    auto removed = run_gw({ "service", "uninstall", "--data-dir", m_data.string() }, {}, env(), 30s);
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(removed.out, "gw service uninstalled: " + name + " is stopped and removed\n");
    EXPECT_FALSE(fs::exists(written[0]));
    EXPECT_NE(read_text(m_root.path() / "calls").find("--user disable --now " + name + "\n"), std::string::npos);
    // The fake's `kill` returns before the daemon has ended, so the socket may accept for a moment
    // longer.
    EXPECT_TRUE(eventually([&] { return !serving_pid(sock()); }));
}

} // namespace
} // namespace gw
