/*
 * Starts real system programs (sh, cat, sleep, tr) and checks what comes back: exit status,
 * captured output, error text, environment, process group and cleanup. Tests that start programs
 * own a local io_context and hand it to run() along with a lambda that makes the coroutine. Short
 * programs go through run_with_limit; tests that need the live child use Child::spawn, then signal
 * it, talk to it or drop it before its end is awaited on the same context. Effects outside the
 * returned values are observed through files in a TempDir and through /proc, so the tests need
 * Linux.
 */
#include "rt/process.hpp"

#include "rt/testing/run.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using rt::testing::run;
namespace fs = std::filesystem;

// A fresh directory for one test, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string that
        // ends in them.
        std::string pattern = (fs::temp_directory_path() / "process_test.XXXXXX").native();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(m_path); }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

// A file that is missing or empty gives an empty string, not an error.
std::string read_file(fs::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether a process is gone or only a zombie waiting for its parent.
bool process_ended(pid_t pid)
{
    // No /proc entry means the process has been reaped, which counts as ended.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return true;
    std::string line;
    std::getline(stat, line);
    // The state letter follows the program name, which stands in parentheses and may hold spaces
    // or ")" itself, hence the search from the end. In "42 (sleep) Z 1" the last ")" is at index 9
    // and the state at index 11.
    auto const close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Polls because a grandchild can't be waited for from here: once its parent dies it is handed to
// another process. It blocks the calling thread, and a zero limit returns false without looking.
bool ends_within(pid_t pid, std::chrono::seconds limit)
{
    auto const until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (process_ended(pid))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

rt::ExitStatus exited(int code)
{
    return { code, std::nullopt, false };
}

// ExitStatus compares all its members, so a status with core_dumped set does not equal this one.
rt::ExitStatus killed_by(int signal)
{
    return { std::nullopt, signal, false };
}

TEST(RunWithLimit, CollectsStatusAndOutput)
{
    struct Row {
        char const* name;
        std::vector<std::string> argv;
        std::string input;
        std::size_t max_output;
        rt::ExitStatus status;
        std::string out;
        std::string err;
        bool out_truncated;
    };
    // An empty input selects the null device, so cat ends at once. The 100000-byte row must end
    // normally although 10 bytes are kept, which needs the rest to be drained. The 1 << 20 byte
    // input is larger than a default Linux pipe (65536 bytes), so `true` exits with input still
    // unwritten, and that must not count as a failure.
    std::vector<Row> const rows = {
        { "both streams and a failing status", { "sh", "-c", "echo out; echo err >&2; exit 3" }, "", 1024,
            exited(3), "out\n", "err\n", false },
        { "input reaches the child", { "cat" }, "hello\nworld", 1024, exited(0), "hello\nworld", "", false },
        { "no input: the null device", { "sh", "-c", "cat; echo end" }, "", 1024, exited(0), "end\n", "", false },
        { "output beyond the bound is dropped", { "sh", "-c", "head -c 100000 /dev/zero | tr '\\0' x; exit 0" }, "", 10,
            exited(0), "xxxxxxxxxx", "", true },
        { "input the child never reads", { "true" }, std::string(1 << 20, 'i'), 1024, exited(0), "", "", false },
        { "killed by a signal", { "sh", "-c", "kill -9 $$" }, "", 1024, killed_by(9), "", "", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        asio::io_context io;
        // The 20s limit is a guard against hanging; these commands end by themselves well before
        // it.
        auto ran = run(io, [&] { return rt::run_with_limit(row.argv, 20s, row.input, row.max_output); });
        ASSERT_TRUE(ran.has_value()) << ran.error().to_string();
        EXPECT_EQ(ran->status, row.status) << ran->status.to_string();
        EXPECT_EQ(ran->out, row.out);
        EXPECT_EQ(ran->err, row.err);
        EXPECT_EQ(ran->out_truncated, row.out_truncated);
    }
}

TEST(RunWithLimit, FailsToStartAMissingProgram)
{
    struct Row {
        char const* name;
        std::string program;
        std::string error;
    };
    TempDir dir;
    fs::path const plain = dir.path() / "plain";
    std::ofstream(plain) << "echo never\n";
    // With no execute bit for anyone, exec fails with EACCES even when the tests run as root.
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    std::vector<Row> const rows = {
        { "not on PATH", "kest-no-such-program", "failed to start: No such file or directory (os error 2)" },
        { "no such path", "/nonexistent/tool", "failed to start: No such file or directory (os error 2)" },
        { "not executable", plain.native(), "failed to start: Permission denied (os error 13)" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        asio::io_context io;
        auto ran = run(io, [&] { return rt::run_with_limit({ row.program }, 5s); });
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error().kind, rt::RunError::Kind::spawn);
        EXPECT_EQ(ran.error().to_string(), row.error);
    }
}

TEST(RunWithLimit, KillsTheWholeGroupWhenTheLimitPasses)
{
    TempDir dir;
    fs::path const pids = dir.path() / "pids";
    // The shell starts a grandchild that would outlive it and keeps the output pipe open.
    std::string const script = "sleep 60 & echo $! > " + pids.native() + "; echo $$ >> " + pids.native() + "; wait";
    asio::io_context io;
    // The 300ms must be long enough for the shell to write both pids, while `wait` keeps it
    // running past the limit.
    auto ran = run(io, [&] { return rt::run_with_limit({ "sh", "-c", script }, 300ms); });
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().kind, rt::RunError::Kind::timed_out);
    std::istringstream listed(read_file(pids));
    // Zero marks a pid that was not read. The asserts below must stop there, since /proc/0/stat
    // does not exist and process_ended would report such a pid as ended.
    pid_t grandchild = 0;
    pid_t child = 0;
    // Same order as the script writes them: $! (the background sleep) first, then $$ (the shell).
    listed >> grandchild >> child;
    ASSERT_GT(grandchild, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ends_within(grandchild, 10s));
    EXPECT_TRUE(ends_within(child, 10s));
}

TEST(Child, ChangesTheEnvironmentAndFindsProgramsOnTheChildsPath)
{
    TempDir dir;
    fs::path const tool = dir.path() / "kest-fake-tool";
    // The temporary stream is flushed and closed at the end of this statement, before the script
    // is run. ${HOME-unset} prints "unset" only when HOME is absent, so an empty HOME would not
    // pass.
    std::ofstream(tool) << "#!/bin/sh\necho \"fake $FOO ${HOME-unset}\"\n";
    fs::permissions(tool, fs::perms::owner_all);

    rt::Command command;
    command.argv = { "kest-fake-tool" };
    // The tool lies only in the temporary directory, so it is found only if the lookup uses this
    // PATH and not the parent's.
    command.env = { { "FOO", "bar" }, { "HOME", std::nullopt }, { "PATH", dir.path().native() + ":/usr/bin:/bin" } };
    asio::io_context io;
    auto ran = run(io, [&] { return rt::run_with_limit(command, 10s); });
    ASSERT_TRUE(ran.has_value()) << ran.error().to_string();
    EXPECT_EQ(ran->out, "fake bar unset\n");
}

TEST(Child, DoesNotInheritWhatThisProcessSetForItself)
{
    ::setenv("KEST_OWN_TUNING", "1", 1);
    ::setenv("KEST_USERS_OWN", "2", 1);
    rt::keep_from_children("KEST_OWN_TUNING");
    asio::io_context io;
    auto inherited = [&](std::vector<std::pair<std::string, std::optional<std::string>>> env) {
        rt::Command command;
        command.argv = { "/bin/sh", "-c", "echo \"${KEST_OWN_TUNING-unset} ${KEST_USERS_OWN-unset}\"" };
        command.env = std::move(env);
        auto ran = run(io, [&] { return rt::run_with_limit(command, 10s); });
        // A failed run returns its error text, so the comparison fails with the reason shown.
        return ran ? ran->out : ran.error().to_string();
    };
    EXPECT_EQ(inherited({}), "unset 2\n");
    EXPECT_EQ(inherited({ { "KEST_OWN_TUNING", "3" } }), "3 2\n") << "a command may still set it";
    EXPECT_STREQ(::getenv("KEST_OWN_TUNING"), "1") << "this process keeps it";
    ::unsetenv("KEST_OWN_TUNING");
    ::unsetenv("KEST_USERS_OWN");
}

TEST(Child, LeadsItsOwnProcessGroupAndCanBeSignalled)
{
    asio::io_context io;
    rt::Command command;
    command.argv = { "sleep", "60" };
    command.input = rt::Stdio::null();
    command.output = rt::Stdio::null();
    command.error = rt::Stdio::null();
    auto child = rt::Child::spawn(io.get_executor(), command);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    // Were the group shared, the kill_group below would signal the test process too.
    EXPECT_NE(::getpgid(child->pid()), ::getpgrp());
    // Shows the child is still running before the signal, so the status below comes from SIGTERM.
    EXPECT_EQ(child->try_wait(), std::nullopt);

    ASSERT_TRUE(child->kill_group(SIGTERM).has_value());
    auto status = run(io, [&] { return child->wait(); });
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(*status, killed_by(SIGTERM));
    EXPECT_EQ(status->to_string(), "signal: 15 (SIGTERM)");
    // Reaped once: the status stays, and the child can no longer be signalled.
    EXPECT_EQ(child->try_wait(), killed_by(SIGTERM));
    // Error codes compare by category as well as value, so ESRCH must come in the system category.
    // Refusing matters because the kernel may give a reaped pid to an unrelated process.
    EXPECT_EQ(child->kill(SIGTERM), std::unexpected(std::error_code(ESRCH, std::system_category())));
}

TEST(Child, StartsWithDefaultSignalHandling)
{
    // Ignored in the parent, SIGTERM must still end the child.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // Keeps the previous handling, which is put back before the first ASSERT, as a failed ASSERT
    // leaves the test at once.
    struct sigaction old {};
    ::sigaction(SIGTERM, &ignore, &old);
    asio::io_context io;
    // An ignored signal stays ignored across exec. If that reached the shell, the kill would do
    // nothing and the shell would exit with 0 after the sleep, failing the status check and not
    // the 20s limit.
    auto ran = run(io, [&] { return rt::run_with_limit({ "sh", "-c", "kill -TERM $$; sleep 5" }, 20s); });
    ::sigaction(SIGTERM, &old, nullptr);
    ASSERT_TRUE(ran.has_value()) << ran.error().to_string();
    EXPECT_EQ(ran->status, killed_by(SIGTERM));
}

TEST(Child, WritesToADescriptorOfTheCaller)
{
    TempDir dir;
    fs::path const log = dir.path() / "log";
    // O_CLOEXEC applies to this descriptor number, yet the child must still find the file open as
    // its streams 1 and 2. O_APPEND puts each write at the end of the log.
    int const fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    rt::Command command;
    command.argv = { "sh", "-c", "echo to-out; echo to-err >&2" };
    command.input = rt::Stdio::null();
    command.output = rt::Stdio::from_fd(fd);
    command.error = rt::Stdio::from_fd(fd);
    asio::io_context io;
    // The parent's descriptor is closed right after this, before the child is awaited, so the
    // child has to write through its own copy.
    auto child = rt::Child::spawn(io.get_executor(), command);
    ::close(fd);
    ASSERT_TRUE(child.has_value());
    EXPECT_FALSE(child->stdout_pipe().has_value());
    auto status = run(io, [&] { return child->wait(); });
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, exited(0));
    EXPECT_EQ(read_file(log), "to-out\nto-err\n");
}

TEST(Child, ADroppedChildIsReapedOrKilledAsAsked)
{
    struct Row {
        char const* name;
        std::vector<std::string> argv;
        bool kill_on_drop;
    };
    // The 60 second sleep outlasts the 20s run below, so that row passes only if dropping the
    // Child kills it; the 0.2 second one ends by itself.
    std::vector<Row> const rows = {
        { "runs to its end", { "sleep", "0.2" }, false },
        { "killed", { "sleep", "60" }, true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        asio::io_context io;
        rt::Command command;
        command.argv = row.argv;
        command.input = rt::Stdio::null();
        command.output = rt::Stdio::null();
        command.error = rt::Stdio::null();
        command.kill_on_drop = row.kill_on_drop;
        // Declared outside the block because the Child is gone by the time the pid is looked up.
        pid_t pid = 0;
        {
            auto child = rt::Child::spawn(io.get_executor(), command);
            ASSERT_TRUE(child.has_value());
            pid = child->pid();
        }
        // The background reap keeps the context running until the child has ended.
        io.run_for(20s);
        // The context is stopped when it ran out of work; had the 20s passed first, it would not
        // be.
        EXPECT_TRUE(io.stopped());
        // Reaped, not a zombie: the process is gone entirely.
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
    }
}

TEST(Child, TalksThroughItsPipes)
{
    asio::io_context io;
    auto child = rt::Child::spawn(io.get_executor(), rt::Command { .argv = { "tr", "a-z", "A-Z" } });
    ASSERT_TRUE(child.has_value());
    auto answer = run(io, [&]() -> asio::awaitable<std::string> {
        co_await asio::async_write(*child->stdin_pipe(), asio::buffer(std::string("shout")), asio::use_awaitable);
        // Closing the write end is what gives tr its end of input. Without it tr would wait for
        // more and the read below would never finish.
        child->stdin_pipe().reset();
        std::string text;
        // Reads until the stream ends, so eof is the expected result; as_tuple returns it as a
        // value instead of throwing, and the text read so far is kept.
        auto [error, n] = co_await asio::async_read(*child->stdout_pipe(), asio::dynamic_buffer(text),
            asio::experimental::as_tuple(asio::use_awaitable));
        EXPECT_EQ(error, asio::error::eof);
        co_return text;
    });
    EXPECT_EQ(answer, "SHOUT");
    auto status = run(io, [&] { return child->wait(); });
    EXPECT_EQ(status, exited(0));
}

TEST(ExitStatus, Text)
{
    struct Row {
        rt::ExitStatus status;
        std::string text;
    };
    // The last row is spelled out because killed_by leaves core_dumped false.
    std::vector<Row> const rows = {
        { exited(0), "exit status: 0" },
        { exited(3), "exit status: 3" },
        { killed_by(9), "signal: 9 (SIGKILL)" },
        { { std::nullopt, 6, true }, "signal: 6 (SIGABRT) (core dumped)" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.status.to_string(), row.text);
    }
}

}
