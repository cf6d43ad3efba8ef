// Child processes: a program started with its arguments (never through a shell), optional changes
// to the inherited environment, each standard stream a pipe usable from Asio, the null device, a
// descriptor of the caller's, or inherited. Every child leads a process group of its own, so that
// one signal reaches it and everything it started. Its end is awaited through a process file
// descriptor (Linux 5.3 or later), with no SIGCHLD handler involved.
//
//   auto child = TRY(rt::Child::spawn(executor, rt::Command { .argv = { "gw", "--version" } }));
//   auto status = co_await child.wait();
//
//   auto ran = co_await rt::run_with_limit({ "ssh", "--", alias, command }, 30s);
//   if (!ran) ...; else if (!ran->status.success()) use(ran->err);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace rt {

// How one standard stream of a child is connected.
struct Stdio {
    enum class Kind {
        pipe,       // a pipe whose other end the parent reads or writes through Asio
        null,       // the null device
        inherit,    // the parent's own stream
        descriptor, // a descriptor of the caller's (which the caller keeps and closes)
    };
    Kind kind = Kind::pipe;
    int fd = -1;

    static Stdio pipe() { return { Kind::pipe, -1 }; }
    static Stdio null() { return { Kind::null, -1 }; }
    static Stdio inherit() { return { Kind::inherit, -1 }; }
    static Stdio from_fd(int fd) { return { Kind::descriptor, fd }; }
};

struct Command {
    // argv[0] is the program: a path when it holds a "/", else a name looked up on PATH (the
    // child's PATH when `env` changes it).
    std::vector<std::string> argv;
    // Changes to the inherited environment, in order: a value sets the variable, none removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    Stdio input = Stdio::pipe();
    Stdio output = Stdio::pipe();
    Stdio error = Stdio::pipe();
    // Whether dropping a Child that still runs kills it (SIGKILL to the child itself).
    bool kill_on_drop = false;
};

// Marks a variable that this process set for the libraries it loads (and the helpers they start
// themselves), not for the user's programs: the children started here do not inherit it, unless
// their Command sets it.
void keep_from_children(std::string name);

// How a child ended.
struct ExitStatus {
    std::optional<int> code;   // its exit code, when it exited
    std::optional<int> signal; // the signal that ended it, when one did
    bool core_dumped = false;

    bool success() const { return code == 0; }
    // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
    std::string to_string() const;

    friend bool operator==(ExitStatus const&, ExitStatus const&) = default;
};

class Child {
public:
    // Starts the command; its pipes and its exit watch live on `executor`. A pipe for the child's
    // standard input makes the process ignore SIGPIPE (when it was at the default), so that a
    // child that stops reading gives the writer EPIPE instead of ending the process.
    static std::expected<Child, std::error_code> spawn(asio::any_io_executor const& executor, Command const& command);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    // A child that still runs is killed when `kill_on_drop` was set; either way it is reaped in
    // the background on its executor when it ends, so it never stays a zombie.
    ~Child();

    pid_t pid() const { return m_pid; }

    // The parent's ends of the pipes; empty for a stream that is not a pipe. Move them out to use
    // them elsewhere; dropping one closes it.
    std::optional<asio::posix::stream_descriptor>& stdin_pipe() { return m_stdin; }
    std::optional<asio::posix::stream_descriptor>& stdout_pipe() { return m_stdout; }
    std::optional<asio::posix::stream_descriptor>& stderr_pipe() { return m_stderr; }

    // Waits for the child to end and reaps it; at once when it has ended already. One wait at a
    // time; the Child must outlive it. A cancelled wait fails with operation_aborted.
    asio::awaitable<std::expected<ExitStatus, std::error_code>> wait();

    // The exit status when the child has ended (reaping it), else nothing; never waits.
    std::optional<ExitStatus> try_wait();

    // Sends `signal` to the child alone. Fails with ESRCH once it has been reaped.
    std::expected<void, std::error_code> kill(int signal);

    // Sends `signal` to the child's whole process group, which outlives the child while anything
    // it started still runs. Fails with ESRCH when the group is empty.
    std::expected<void, std::error_code> kill_group(int signal);

private:
    Child(asio::any_io_executor const& executor, pid_t pid, int pidfd, bool kill_on_drop);
    void release();

    pid_t m_pid = -1;
    bool m_kill_on_drop = false;
    std::optional<ExitStatus> m_status;
    std::optional<asio::posix::stream_descriptor> m_pidfd;
    std::optional<asio::posix::stream_descriptor> m_stdin;
    std::optional<asio::posix::stream_descriptor> m_stdout;
    std::optional<asio::posix::stream_descriptor> m_stderr;
};

// What a finished run gave: its status and its output, each stream cut at the byte bound.
struct RunOutput {
    ExitStatus status;
    std::string out;
    std::string err;
    bool out_truncated = false;
    bool err_truncated = false;
};

struct RunError {
    enum class Kind {
        spawn,     // the program could not be started; `error` says why
        timed_out, // the limit passed; the child's process group was killed (SIGKILL)
        io,        // reading its output or awaiting its end failed; `error` says why
    };
    Kind kind;
    std::error_code error;

    // "failed to start: No such file or directory", "timed out", "...".
    std::string to_string() const;
};

inline constexpr std::size_t DEFAULT_MAX_OUTPUT_BYTES = 4 * 1024 * 1024;

// Runs the command to its end within `limit`: `stdin_bytes` are written to its standard input
// (the null device when there are none), standard output and error are collected up to
// `max_output_bytes` each (the rest is read and dropped, so that the child never blocks on a full
// pipe). The run ends when the child has exited and both streams are at their end. When the limit
// passes first, or the run is cancelled, the child's whole process group is killed. Whatever the
// exit status, it is the caller's to judge. Runs on the calling coroutine's executor.
asio::awaitable<std::expected<RunOutput, RunError>> run_with_limit(Command command,
    std::chrono::steady_clock::duration limit, std::string stdin_bytes = {},
    std::size_t max_output_bytes = DEFAULT_MAX_OUTPUT_BYTES);

asio::awaitable<std::expected<RunOutput, RunError>> run_with_limit(std::vector<std::string> argv,
    std::chrono::steady_clock::duration limit, std::string stdin_bytes = {},
    std::size_t max_output_bytes = DEFAULT_MAX_OUTPUT_BYTES);

}
