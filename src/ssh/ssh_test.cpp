/*
 * Checks the quoting helper and the two remote commands by running them in a real /bin/sh, then
 * runs the probe and the pipe against shell scripts that stand in for `ssh`. The scripts are found
 * through PATH, which the whole process shares, so tests that change it must not overlap within
 * one process. Some scripts leave their arguments or process ids in files beside themselves, which
 * the test reads back once the call is over. Each coroutine is driven to its end on an io_context
 * local to the helper or test.
 */
#include "ssh/ssh.hpp"

#include "rt/process.hpp"
#include "rt/testing/run.hpp"

#include <asio/io_context.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Probed = std::expected<void, std::string>;

// Owns a fresh directory and deletes the whole tree with the object. A copy would delete the same
// tree a second time, so objects stay where they are made.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the six X's in place, so it needs a mutable buffer,
        // and the path can be taken from it only afterwards.
        std::string pattern = (fs::temp_directory_path() / "sshtest-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        m_path = pattern;
    }
    ~TempDir() { fs::remove_all(m_path); }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

std::string read_file(fs::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Missing parent directories are made first, so a row can ask for `bin/gw` under a data directory
// that doesn't exist yet.
void write_program(fs::path const& path, std::string const& body)
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // anyone can run the file.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // A file made by ofstream has no execute permission; this sets the mode to 0700.
    fs::permissions(path, fs::perms::owner_all);
}

// Runs `command` in a POSIX shell with `env` and gives its standard output.
std::string run_shell(std::string const& command, std::vector<std::pair<std::string, std::optional<std::string>>> env = {})
{
    asio::io_context io;
    rt::Command run;
    run.argv = { "/bin/sh", "-c", command };
    run.env = std::move(env);
    auto ran = rt::testing::run(io, [&] { return rt::run_with_limit(run, 10s); });
    // A command that couldn't be run gives its error as the output, so the caller's comparison
    // fails and shows the reason.
    if (!ran)
        return "failed: " + ran.error().to_string();
    return ran->out;
}

// Whatever a value holds, quoted it reaches the program as that one value.
TEST(ShellQuote, EveryValueArrivesAsOneWord)
{
    std::vector<std::string> const values {
        "",
        "plain",
        "two words",
        "it's",
        "''",
        "$HOME",
        "`touch x` $(touch y)",
        "a\nb",
        "back\\slash \"double\"",
        "*; rm -rf nothing &",
        "-n",
    };
    for (auto const& value : values) {
        SCOPED_TRACE(value);
        // printf repeats its format for each argument, so the brackets show a split: `two words`
        // without quotes would print `[two][words]`.
        EXPECT_EQ(run_shell("printf '[%s]' " + ssh::shell_quote(value)), "[" + value + "]");
    }
    // The exact form: the quote is closed after `it`, an escaped quote follows, and a new quoted
    // part holds `s`.
    EXPECT_EQ(ssh::shell_quote("it's"), "'it'\\''s'");
}

// The remote commands run the machine's gw from its data directory, whatever the directory's name
// holds; only a leading $HOME is left to the remote shell.
TEST(RemoteCommand, RunsTheGatewayOfTheDataDirectory)
{
    TempDir home;
    struct Row {
        char const* name;
        std::string data_dir;  // as stored for the machine
        fs::path expanded;     // where it is on the "remote" machine
    };
    // Only the first row relies on expansion, with HOME set to the temporary directory. In the
    // last row `$HOME` stands inside the path and must stay as those five characters.
    std::vector<Row> const rows {
        { "the default, under the remote home", "$HOME/.local/share/vozozor-gateway", home.path() / ".local/share/vozozor-gateway" },
        { "spaces and quotes", (home.path() / "gw data 'x' \"y\"").string(), home.path() / "gw data 'x' \"y\"" },
        { "shell syntax stays text", (home.path() / "$(touch pwned); `touch pwned2`").string(),
            home.path() / "$(touch pwned); `touch pwned2`" },
        { "a $HOME that is not the prefix", (home.path() / "x$HOME").string(), home.path() / "x$HOME" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The gateway prints its arguments, one a line.
        write_program(row.expanded / "bin/gw", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
        auto const expected = "pipe\n--data-dir\n" + row.expanded.string() + "\n";
        std::vector<std::pair<std::string, std::optional<std::string>>> env { { "HOME", home.path().string() } };
        // Running inside the temporary home means that a `touch` which did get executed would
        // leave its file where the last two checks look.
        auto const in_home = "cd " + ssh::shell_quote(home.path().string()) + " && ";
        EXPECT_EQ(run_shell(in_home + ssh::pipe_command(row.data_dir), env), expected);
        // The probe discards the output and keeps the exit status.
        EXPECT_EQ(run_shell(in_home + ssh::probe_command(row.data_dir) + " && echo ok", env), "ok\n");
    }
    EXPECT_FALSE(fs::exists(home.path() / "pwned"));
    EXPECT_FALSE(fs::exists(home.path() / "pwned2"));
}

// Puts a fake `ssh` first on PATH for the life of the object.
class FakeSsh {
public:
    explicit FakeSsh(std::string const& script)
    {
        write_program(m_dir.path() / "ssh", script);
        auto const* path = std::getenv("PATH");
        // Copied into a string before setenv, which may invalidate the pointer that getenv gave.
        m_old_path = path ? path : "";
        ::setenv("PATH", (m_dir.path().string() + ":" + m_old_path).c_str(), 1);
    }
    // The body runs before the members are destroyed, so PATH is restored before the script's
    // directory is deleted.
    ~FakeSsh() { ::setenv("PATH", m_old_path.c_str(), 1); }
    fs::path dir() const { return m_dir.path(); }

private:
    TempDir m_dir;
    std::string m_old_path;
};

// The alias `box` and the folder `/srv/gw` are fixed here; the expected messages and arguments
// below repeat them.
std::expected<void, std::string> probe(std::chrono::milliseconds limit = 4s)
{
    asio::io_context io;
    return rt::testing::run(io, [&] { return ssh::probe_pipe("box", "/srv/gw", limit); });
}

TEST(ProbePipe, Outcomes)
{
    struct Row {
        char const* name;
        std::string script;
        std::expected<void, std::string> result;
    };
    // `kill -9 $$` makes the script kill itself, so there is no exit code at all; that counts as
    // no answer and not as a timeout.
    std::vector<Row> const rows {
        { "the gateway answers", "exit 0\n", {} },
        { "the gateway does not answer", "exit 1\n", std::unexpected("the gateway on box doesn't answer `gw pipe`") },
        { "ssh is killed by a signal", "kill -9 $$\n", std::unexpected("the gateway on box doesn't answer `gw pipe`") },
        { "ssh does not finish in time", "sleep 30\n", std::unexpected("ssh box did not answer in time") },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSsh ssh(row.script);
        EXPECT_EQ(probe(300ms), row.result);
    }
}

TEST(ProbePipe, PassesTheFixedOptionsAndTheQuotedCommand)
{
    FakeSsh ssh("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/argv\"\n");
    ASSERT_TRUE(probe());
    // One line per argument: the remote command arrives as a single seventh argument, its spaces
    // and redirections untouched by the local side.
    EXPECT_EQ(read_file(ssh.dir() / "argv"),
        "-o\nBatchMode=yes\n-o\nConnectTimeout=8\n--\nbox\n'/srv/gw/bin/gw' pipe --data-dir '/srv/gw' </dev/null >/dev/null 2>&1\n");
}

TEST(ProbePipe, AProbeThatTimesOutIsKilledWithItsProcessGroup)
{
    // The fake ssh starts a child of its own, as ssh does for a proxy command, and records both.
    FakeSsh ssh("sleep 30 &\necho $! > \"$(dirname \"$0\")/child\"\necho $$ > \"$(dirname \"$0\")/self\"\nwait\n");
    EXPECT_EQ(probe(300ms), Probed(std::unexpected("ssh box did not answer in time")));
    // Signal 0 sends nothing and only asks whether the pid exists. A killed process keeps its pid
    // until it is reaped, so this polls for up to 200 x 10 ms, about 2 s.
    auto gone = [](fs::path const& file) {
        auto const pid = std::stoi(read_file(file));
        for (int i = 0; i < 200; ++i) {
            if (::kill(pid, 0) != 0)
                return true;
            ::usleep(10'000);
        }
        return false;
    };
    EXPECT_TRUE(gone(ssh.dir() / "self"));
    // The background `sleep` shares the script's process group; killing the script alone would
    // leave it running for its 30 s.
    EXPECT_TRUE(gone(ssh.dir() / "child"));
}

TEST(ProbePipe, WithoutSshOnThePath)
{
    auto const* path = std::getenv("PATH");
    std::string const saved = path ? path : "";
    TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    auto const result = probe();
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(result, Probed(std::unexpected("failed to spawn ssh: No such file or directory (os error 2) (is the `ssh` binary on PATH?)")));
}

TEST(OpenPipe, JoinsTheConnectionToSshAndKillsItWhenDropped)
{
    // `exec` replaces the shell with `cat` under the same pid, so the recorded pid is that of the
    // process echoing the input.
    FakeSsh ssh("echo $$ > \"$(dirname \"$0\")/pid\"\nexec cat\n");
    asio::io_context io;
    std::string echoed;
    rt::testing::run(io, [&]() -> asio::awaitable<void> {
        auto pipe = co_await ssh::open_pipe("box", "/srv/gw");
        // Leaving early keeps `echoed` empty, so the comparison after the run reports the failure.
        if (!pipe)
            co_return;
        std::string const line = "{\"id\":1}\n";
        co_await asio::async_write(pipe->writer, asio::buffer(line), asio::use_awaitable);
        std::array<char, 64> buffer {};
        // One read may give only part of the line, so reading goes on until all 9 bytes are back.
        while (echoed.size() < line.size()) {
            auto n = co_await pipe->reader.async_read_some(asio::buffer(buffer), asio::use_awaitable);
            echoed.append(buffer.data(), n);
        }
    });
    EXPECT_EQ(echoed, "{\"id\":1}\n");
    // The reader went with the coroutine: ssh with it.
    auto const pid = std::stoi(read_file(ssh.dir() / "pid"));
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0;
        ::usleep(10'000);
    }
    EXPECT_TRUE(gone);
}

}
