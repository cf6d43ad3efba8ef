/*
 * Tests the ssh command lines, the failure sentences and the handling of ssh processes without a
 * real connection. Where a process is needed, a shell script named `ssh` is put first on PATH
 * inside a temporary directory, and the coroutine under test is driven on an io_context. The
 * scripts leave traces such as a pid file, so the tests can check what became of the processes and
 * files as well as what was returned.
 */
#include "ssh/provision_shell.hpp"

#include "gateway/testing/fake_gateway.hpp"
#include "platform/unix/testing/scoped_env.hpp"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

namespace {

using namespace std::chrono_literals;
using gateway::testing::TempDir;
using platform::unix::testing::ScopedEnv;
using provision::RemoteError;
namespace fs = std::filesystem;

// A program called `ssh` first on PATH, with `body` as its shell script.
void fake_ssh(ScopedEnv& env, fs::path const& bin, std::string const& body)
{
    fs::create_directories(bin);
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement. A script still open for writing could not be executed.
    std::ofstream(bin / "ssh") << "#!/bin/sh\n" << body;
    fs::permissions(bin / "ssh", fs::perms::owner_all);
    // The old PATH stays behind the new directory, because the scripts themselves need programs
    // such as `sleep`.
    char const* path = std::getenv("PATH");
    env.set("PATH", bin.string() + ":" + (path ? path : ""));
}

// Whether `pid` still runs: a process that has ended but is not yet reaped does not.
bool running(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The line reads like `42 (sh) Z 1`, with the state two characters after the bracket that
    // closes the name. The name may hold brackets itself, hence the search from the end. For a pid
    // that is gone the file cannot be read, the text is empty and the answer is false.
    auto const close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(ProvisionShell, CommandLinesRideTheMasterWhenThereIsOne)
{
    ssh::SshShell plain("devbox", std::nullopt);
    EXPECT_EQ(plain.argv("uname"),
        (std::vector<std::string> { "ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "--", "devbox", "uname" }));
    ssh::SshShell riding("devbox", fs::path("/h/.ssh/gw-prov-6edcc190-4242-0"));
    // The riding options come first, and the rest equals the plain command line.
    EXPECT_EQ(riding.argv("uname"),
        (std::vector<std::string> { "ssh", "-o", "ControlMaster=no", "-o", "ControlPath=/h/.ssh/gw-prov-6edcc190-4242-0", "-o",
            "BatchMode=yes", "-o", "ConnectTimeout=8", "--", "devbox", "uname" }));
    EXPECT_EQ(ssh::control_socket_path("/h/.ssh", "devbox", 4242, 0), fs::path("/h/.ssh/gw-prov-6edcc190-4242-0"));
    // Another number gives another socket, so two masters of one process for the same alias do not
    // collide.
    EXPECT_EQ(ssh::control_socket_path("/h/.ssh", "devbox", 4242, 1), fs::path("/h/.ssh/gw-prov-6edcc190-4242-1"));

    struct Row {
        std::string alias;
        bool valid;
    };
    // The last row is one byte over the limit of 255. The third would be read by ssh as an option
    // if it stood where options are allowed.
    for (auto const& row : std::vector<Row> { { "devbox", true }, { "user@host.example", true }, { "-oProxyCommand=x", false },
             { "", false }, { "dev box", false }, { "dev\nbox", false }, { std::string(256, 'a'), false } })
        EXPECT_EQ(ssh::valid_alias(row.alias), row.valid) << row.alias;
}

TEST(ProvisionShell, FailuresAreSentencesMarkedWhenOnlyAHandMadeConnectionHelps)
{
    ssh::SshShell shell("devbox", std::nullopt);
    std::string const interactive = "ssh devbox needs an interactive first connection (host-key acceptance, or a passphrase/agent "
                                    "unlock BatchMode can't satisfy). Run `ssh devbox` once by hand, confirm/authenticate, then retry.\n\n";
    struct Row {
        std::string err;
        RemoteError error;
    };
    // The first row has capitals that differ from the phrase looked for, and shows that they
    // survive in the message while the line end is trimmed. In the last row the stray byte 0xff
    // comes out as the three UTF-8 bytes of the replacement character.
    std::vector<Row> const rows {
        { "user@devbox: Permission Denied (publickey).\r\n", { interactive + "user@devbox: Permission Denied (publickey).", true } },
        { "Host key verification failed.\n", { interactive + "Host key verification failed.", true } },
        { "Enter passphrase for key '/h/.ssh/id_ed25519':", { interactive + "Enter passphrase for key '/h/.ssh/id_ed25519':", true } },
        { "  ssh: connect to host devbox port 22: Connection refused\n", { "ssh devbox failed: ssh: connect to host devbox port 22: Connection refused", false } },
        { "bad \xff byte", { "ssh devbox failed: bad \xEF\xBF\xBD byte", false } },
    };
    for (auto const& row : rows)
        EXPECT_EQ(shell.failure(row.err), row.error) << row.err;
}

TEST(ProvisionShell, ARunPastItsLimitIsKilledAndReportedAsNeedingAHandMadeConnection)
{
    TempDir dir;
    ScopedEnv env;
    auto const pid_file = dir.path() / "pid";
    // `$$` is the pid of the script's shell, which then waits for `sleep` and so far outlasts the
    // limit given to `run`.
    fake_ssh(env, dir.path() / "bin", "echo $$ > '" + pid_file.string() + "'\nsleep 30\n");
    ssh::SshShell shell("devbox", std::nullopt);
    asio::io_context io;
    // Stays empty until the coroutine has stored a result, so a run that did not finish is told
    // apart from one that failed.
    std::optional<std::expected<provision::CommandOutput, RemoteError>> outcome;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> { outcome = co_await shell.run("true", 1500ms); });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome,
        std::unexpected(RemoteError { "ssh devbox timed out after 1s \u2014 if this is the first connection to this host, run `ssh "
                                      "devbox` once by hand to accept its host key / unlock your agent, then retry",
            true }));
    // Killed with its group, so that a late end cannot act after the failure was reported.
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    // The pid has to be real before it is polled: with 0 the process would look gone, and the test
    // would pass without a kill.
    ASSERT_GT(pid, 0);
    bool gone = false;
    asio::io_context later;
    gateway::testing::run(later, [&]() -> asio::awaitable<void> {
        // The script would sleep for about 28 more seconds, so if it is gone within 20 it was
        // killed and did not simply end.
        gone = co_await gateway::testing::eventually([&] { return !running(pid); }, 20s);
    });
    EXPECT_TRUE(gone);

    // The directory does not exist and is the whole of PATH, so no `ssh` can be found and starting
    // it fails.
    env.set("PATH", (dir.path() / "nothing").string());
    asio::io_context io2;
    gateway::testing::run(io2, [&]() -> asio::awaitable<void> { outcome = co_await shell.run("true", 5s); });
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_TRUE((*outcome).error().message.starts_with("failed to spawn ssh: ")) << (*outcome).error().message;
    EXPECT_TRUE((*outcome).error().message.ends_with(" (is the `ssh` binary on PATH?)"));
}

TEST(ProvisionShell, AMasterThatGivesUpLeavesNothingAndTheSshDirectoryIsPrivate)
{
    TempDir dir;
    ScopedEnv env;
    // This home directory does not exist yet, so `open` has to create it as well as `.ssh` inside
    // it.
    env.set("HOME", (dir.path() / "home").string());
    // Every ssh exits at once, as a batch-mode master whose login is refused does.
    fake_ssh(env, dir.path() / "bin", "echo \"$*\" >> '" + (dir.path() / "calls").string() + "'\nexit 255\n");
    asio::io_context io;
    bool opened = true;
    auto const started = std::chrono::steady_clock::now();
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        auto master = co_await ssh::ProvisionMaster::open("devbox");
        opened = master.has_value();
    });
    EXPECT_FALSE(opened);
    // Ending before the limit shows that `open` noticed the master's exit and did not wait for its
    // deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, ssh::ProvisionMaster::OPEN_LIMIT);
    auto const ssh_dir = dir.path() / "home/.ssh";
    struct stat info {};
    ASSERT_EQ(::stat(ssh_dir.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(ssh_dir)) << "no socket file is left";
}

}
