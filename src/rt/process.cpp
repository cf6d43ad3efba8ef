/*
 * Starts child processes with posix_spawn, follows their end through a process file descriptor,
 * and runs a command to its end under a time and output limit. run_with_limit spawns a Child, then
 * feeds its input, collects both outputs and waits for the exit at the same time. A status is
 * taken from the kernel once and kept in the Child, because the process number may be reused after
 * that. A Child dropped before its end is left to a background coroutine on its executor. The list
 * of variables withheld from children is shared by the whole process under a mutex.
 */
#include "rt/process.hpp"

#include "rt/timeout.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

extern char** environ;

namespace rt {

namespace {

using asio::experimental::as_tuple;

// The system category matters to describe, which adds the error number for that category alone.
std::error_code os_error(int number)
{
    return { number, std::system_category() };
}

// Called through syscall(): the C library's header for them lacks C linkage in C++ here.
int pidfd_open(pid_t pid)
{
    // On failure this gives -1 and sets errno. The kernel marks the new descriptor close-on-exec
    // by itself, so later children do not inherit it.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int signal)
{
    // With no signal information given, the kernel fills it in as it does for kill().
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Owns a descriptor until it is handed on.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd)
        : m_fd(fd)
    {
    }
    OwnedFd(OwnedFd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    OwnedFd& operator=(OwnedFd&& other) noexcept
    {
        // Moving onto itself keeps the descriptor: with 5 held, the exchange leaves -1 behind,
        // reset finds nothing to close and stores the 5 again.
        reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    ~OwnedFd() { reset(); }

    int get() const { return m_fd; }
    // Gives up ownership without closing; the caller has to close the descriptor from here on.
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// A pipe end numbered above the standard streams: dup2 onto 0, 1 or 2 then always yields a
// descriptor without close-on-exec (dup2 of a descriptor onto itself would keep the flag).
std::expected<OwnedFd, std::error_code> above_standard_streams(int fd)
{
    // Takes ownership before anything can fail, so the original is closed both when duplicating
    // fails and when the copy replaces it. A pipe end numbered 1, for example, comes back as 3 or
    // higher and 1 is closed.
    OwnedFd owned(fd);
    if (fd > 2)
        return owned;
    int const moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
        return std::unexpected(os_error(errno));
    return OwnedFd(moved);
}

std::mutex OWN_VARIABLES_MUTEX;
// Names without values, added by keep_from_children. They filter just the inherited variables; a
// command may still set one of them itself.
std::vector<std::string> OWN_VARIABLES;

bool names(std::string_view var, std::string_view name)
{
    // The length test comes first and keeps the index in range. For the name PATH, "PATH="
    // matches, while "PATHS=x" fails at the equals sign.
    return var.size() > name.size() && var.starts_with(name) && var[name.size()] == '=';
}

std::vector<std::string> child_environment(Command const& command)
{
    std::vector<std::string> vars;
    {
        std::scoped_lock lock(OWN_VARIABLES_MUTEX);
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string_view const var = *entry;
            if (std::ranges::none_of(OWN_VARIABLES, [&](std::string const& name) { return names(var, name); }))
                vars.emplace_back(var);
        }
    }
    // Applied after the inherited variables, so the command wins. Erasing before adding leaves one
    // entry per name: "A=1" with A set to 2 becomes "A=2", and A without a value disappears.
    for (auto const& [name, value] : command.env) {
        std::erase_if(vars, [&](std::string const& var) { return names(var, name); });
        if (value)
            vars.push_back(name + "=" + *value);
    }
    return vars;
}

// The result points into vars and is valid while that vector stays unchanged. A variable set to
// nothing gives an empty view, not nullopt.
std::optional<std::string_view> variable(std::vector<std::string> const& vars, std::string_view name)
{
    for (std::string_view var : vars) {
        if (names(var, name))
            return var.substr(name.size() + 1);
    }
    return std::nullopt;
}

// The file to execute for argv[0], found as execvp would find it, but on the child's PATH and
// never in the working directory through an empty PATH entry.
std::expected<std::string, std::error_code> resolve_program(std::string const& program, std::vector<std::string> const& vars)
{
    if (program.empty())
        return std::unexpected(os_error(ENOENT));
    // A name with a slash is not searched for or checked here; a wrong one shows up as an error
    // from posix_spawn.
    if (program.find('/') != std::string::npos)
        return program;
    // The default applies when PATH is absent. A PATH that is set but empty has no directory to
    // search and ends in ENOENT.
    std::string_view path = variable(vars, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    int error = ENOENT;
    while (true) {
        std::size_t const colon = path.find(':');
        std::string_view const dir = path.substr(0, colon);
        // For "/a::/b" the parts are "/a", an empty one and "/b"; the empty one, which execvp
        // would take as the working directory, is skipped.
        if (!dir.empty()) {
            std::string candidate = std::string(dir) + "/" + program;
            struct stat status {};
            // The check for a regular file is needed because a directory can pass the X_OK test as
            // well.
            if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
                if (::access(candidate.c_str(), X_OK) == 0)
                    return candidate;
                // The search goes on, as a later directory may hold a file that can be run. If
                // none does, the caller learns that a file was found but not permitted, instead of
                // ENOENT.
                error = EACCES;
            }
        }
        if (colon == std::string_view::npos)
            break;
        path.remove_prefix(colon + 1);
    }
    return std::unexpected(os_error(error));
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends this whole
// process. Ignored, it turns into an EPIPE error that feed can discard. A handler the program
// installed itself stays in place.
void ignore_sigpipe_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        // With SA_SIGINFO set the handler is kept in sa_sigaction, so sa_handler must not be read
        // for the comparison.
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO)
            && current.sa_handler == SIG_DFL)
            ::signal(SIGPIPE, SIG_IGN);
    });
}

ExitStatus status_of(siginfo_t const& info)
{
    ExitStatus status;
    // The meaning of si_status depends on si_code: an exit code after a normal exit, a signal
    // number otherwise. So either code or signal is set, not both.
    switch (info.si_code) {
    case CLD_EXITED:
        status.code = info.si_status;
        break;
    case CLD_DUMPED:
        status.core_dumped = true;
        status.signal = info.si_status;
        break;
    default:
        status.signal = info.si_status;
        break;
    }
    return status;
}

// The status of `pid` when it has ended (reaping it), nothing while it runs.
std::expected<std::optional<ExitStatus>, std::error_code> reap(pid_t pid)
{
    // Must start zeroed: with WNOHANG, waitid also returns 0 while the child still runs, and an
    // si_pid of 0 is what tells the two apart.
    siginfo_t info {};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) {
        if (errno != EINTR)
            return std::unexpected(os_error(errno));
    }
    if (info.si_pid == 0)
        return std::nullopt;
    return status_of(info);
}

// Waits in the background for a child nobody waits for any more, so that it does not stay a zombie.
asio::awaitable<void> reap_later(asio::posix::stream_descriptor pidfd, pid_t pid)
{
    while (true) {
        // The descriptor becomes readable when the process ends. It is a parameter held by value,
        // so it lives in this frame after the Child that owned it is gone.
        auto [error] = co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, as_tuple(asio::use_awaitable));
        if (error)
            co_return;
        auto reaped = reap(pid);
        // Stops when the child was reaped or can't be; a child that still runs sends the loop back
        // to waiting.
        if (!reaped || *reaped)
            co_return;
    }
}

std::string describe(std::error_code const& error)
{
    if (error.category() == std::system_category())
        return error.message() + " (os error " + std::to_string(error.value()) + ")";
    return error.message();
}

// What one output pipe gave: the bytes kept, whether more came than the limit allowed, and the
// read error, if one ended it before the end of the stream.
struct Collected {
    std::string bytes;
    bool truncated = false;
    std::error_code error;
};

// Both arguments are references, so the caller must keep the pipe and the bytes alive until this
// finishes. Without a pipe there is nothing to feed.
asio::awaitable<void> feed(std::optional<asio::posix::stream_descriptor>& pipe, std::string const& bytes)
{
    if (!pipe)
        co_return;
    // A child that exits without reading all of its input is not an error of the run (EPIPE).
    co_await asio::async_write(*pipe, asio::buffer(bytes), as_tuple(asio::use_awaitable));
    // Closing the pipe is how the child learns that its input is over; a child that reads to the
    // end would otherwise wait until the time limit.
    pipe.reset();
}

asio::awaitable<Collected> collect(asio::posix::stream_descriptor& pipe, std::size_t max_bytes)
{
    Collected collected;
    std::vector<char> buffer(64 * 1024);
    while (true) {
        auto [error, n] = co_await pipe.async_read_some(asio::buffer(buffer), as_tuple(asio::use_awaitable));
        // Reading goes on past the limit and drops the excess, since a child facing a full pipe
        // would block and not exit. The subtraction cannot wrap, as no more than max_bytes is ever
        // stored. With a limit of 100, 90 stored and 30 read, 10 are kept and truncated is set.
        std::size_t const keep = std::min(n, max_bytes - collected.bytes.size());
        collected.bytes.append(buffer.data(), keep);
        if (keep < n)
            collected.truncated = true;
        // The end of the stream comes when the last write end is closed, including copies held by
        // processes the child started.
        if (error == asio::error::eof)
            break;
        if (error) {
            collected.error = error;
            break;
        }
    }
    co_return collected;
}

}

std::string ExitStatus::to_string() const
{
    if (code)
        return "exit status: " + std::to_string(*code);
    if (signal) {
        std::string text = "signal: " + std::to_string(*signal);
        // sigabbrev_np gives the name without its prefix, or null for an unknown number. Signal 9
        // reads "signal: 9 (SIGKILL)".
        if (char const* name = ::sigabbrev_np(*signal))
            text += std::string(" (SIG") + name + ")";
        if (core_dumped)
            text += " (core dumped)";
        return text;
    }
    return "unknown status";
}

std::string RunError::to_string() const
{
    switch (kind) {
    case Kind::spawn:
        return "failed to start: " + describe(error);
    case Kind::timed_out:
        return "timed out";
    case Kind::io:
        return describe(error);
    }
    return describe(error);
}

// Takes over the process file descriptor, which is closed together with m_pidfd.
Child::Child(asio::any_io_executor const& executor, pid_t pid, int pidfd, bool kill_on_drop)
    : m_pid(pid)
    , m_kill_on_drop(kill_on_drop)
{
    m_pidfd.emplace(executor, pidfd);
}

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_kill_on_drop(other.m_kill_on_drop)
    , m_status(std::move(other.m_status))
    , m_pidfd(std::move(other.m_pidfd))
    , m_stdin(std::move(other.m_stdin))
    , m_stdout(std::move(other.m_stdout))
    , m_stderr(std::move(other.m_stderr))
{
    // A moved-from optional still counts as filled. Emptying these keeps later checks for a
    // descriptor or pipe from finding an unusable one.
    other.m_pidfd.reset();
    other.m_stdin.reset();
    other.m_stdout.reset();
    other.m_stderr.reset();
}

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        // The child held so far has to be killed or left to the background first; overwriting the
        // members would lose track of it.
        release();
        m_pid = std::exchange(other.m_pid, -1);
        m_kill_on_drop = other.m_kill_on_drop;
        m_status = std::move(other.m_status);
        m_pidfd = std::move(other.m_pidfd);
        m_stdin = std::move(other.m_stdin);
        m_stdout = std::move(other.m_stdout);
        m_stderr = std::move(other.m_stderr);
        other.m_pidfd.reset();
        other.m_stdin.reset();
        other.m_stdout.reset();
        other.m_stderr.reset();
    }
    return *this;
}

Child::~Child()
{
    release();
}

// Shared by the destructor and move assignment. Setting m_pid to -1 at the end makes a second
// call, or one on a moved-from object, do nothing.
void Child::release()
{
    if (m_pid <= 0)
        return;
    m_stdin.reset();
    m_stdout.reset();
    m_stderr.reset();
    // With a status present the child is already reaped, and its number may belong to another
    // process.
    if (!m_status && m_pidfd) {
        if (m_kill_on_drop)
            pidfd_send_signal(m_pidfd->native_handle(), SIGKILL);
        // A child that has ended is reaped on the spot. One still running, often the case right
        // after SIGKILL, passes to reap_later, which makes progress while the executor's context
        // runs.
        auto reaped = reap(m_pid);
        if (reaped && !*reaped)
            asio::co_spawn(m_pidfd->get_executor(), reap_later(std::move(*m_pidfd), m_pid), asio::detached);
    }
    m_pidfd.reset();
    m_pid = -1;
}

// Affects children spawned afterwards; a name given twice is stored once.
void keep_from_children(std::string name)
{
    std::scoped_lock lock(OWN_VARIABLES_MUTEX);
    if (std::ranges::find(OWN_VARIABLES, name) == OWN_VARIABLES.end())
        OWN_VARIABLES.push_back(std::move(name));
}

// Settles environment and program first, then the pipes, then the spawn. An early return closes
// the descriptors opened so far through their owners.
std::expected<Child, std::error_code> Child::spawn(asio::any_io_executor const& executor, Command const& command)
{
    if (command.argv.empty())
        return std::unexpected(os_error(EINVAL));
    std::vector<std::string> vars = child_environment(command);
    auto program = resolve_program(command.argv[0], vars);
    if (!program)
        return std::unexpected(program.error());

    struct Stream {
        Stdio how;
        int target;
        bool child_reads;
        OwnedFd parent_end;
        OwnedFd child_end;
    };
    std::array<Stream, 3> streams { {
        { command.input, STDIN_FILENO, true, {}, {} },
        { command.output, STDOUT_FILENO, false, {}, {} },
        { command.error, STDERR_FILENO, false, {}, {} },
    } };
    for (auto& stream : streams) {
        if (stream.how.kind != Stdio::Kind::pipe)
            continue;
        int ends[2];
        // Close-on-exec is set as the pipe is made, so a child spawned by another thread at that
        // moment does not inherit an end and hold the stream open.
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return std::unexpected(os_error(errno));
        // Both ends get an owner before either result is checked, so a failure with one does not
        // leak the other.
        auto read_end = above_standard_streams(ends[0]);
        auto write_end = above_standard_streams(ends[1]);
        if (!read_end)
            return std::unexpected(read_end.error());
        if (!write_end)
            return std::unexpected(write_end.error());
        // For standard input the child gets the read end and the parent the write end; for the two
        // outputs it is the other way round.
        stream.child_end = std::move(stream.child_reads ? *read_end : *write_end);
        stream.parent_end = std::move(stream.child_reads ? *write_end : *read_end);
    }
    if (command.input.kind == Stdio::Kind::pipe)
        ignore_sigpipe_once();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    struct Cleanup {
        posix_spawn_file_actions_t* actions;
        posix_spawnattr_t* attributes;
        ~Cleanup()
        {
            posix_spawn_file_actions_destroy(actions);
            posix_spawnattr_destroy(attributes);
        }
    } cleanup { &actions, &attributes };

    for (auto const& stream : streams) {
        switch (stream.how.kind) {
        case Stdio::Kind::pipe:
            // The copy made in the child stays open across exec, while the original pipe ends
            // close themselves.
            posix_spawn_file_actions_adddup2(&actions, stream.child_end.get(), stream.target);
            break;
        case Stdio::Kind::null:
            posix_spawn_file_actions_addopen(&actions, stream.target, "/dev/null",
                stream.child_reads ? O_RDONLY : O_WRONLY, 0);
            break;
        case Stdio::Kind::descriptor:
            posix_spawn_file_actions_adddup2(&actions, stream.how.fd, stream.target);
            break;
        case Stdio::Kind::inherit:
            break;
        }
    }

    // Its own process group; no blocked signals and every handler at its default, whatever the
    // parent ignores (SIGPIPE, for one) or blocks.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Zero makes the child leader of a new group numbered like its pid, which kill_group relies
    // on.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t every;
    sigfillset(&every);
    // The handling of these two signals cannot be changed, so they stay out of the set.
    sigdelset(&every, SIGKILL);
    sigdelset(&every, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &every);

    // The pointers lead into command.argv and vars, so neither may change before posix_spawn
    // returns. Both arrays need a null pointer at their end.
    std::vector<char*> argv;
    for (auto const& arg : command.argv)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto const& var : vars)
        envp.push_back(const_cast<char*>(var.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    // The resolved path picks the file, while the child still sees argv[0] as it was given. The
    // error comes back as the return value, not in errno.
    int const spawned = ::posix_spawn(&pid, program->c_str(), &actions, &attributes, argv.data(), envp.data());
    // If the parent kept its copies of the write ends, reading the outputs would not reach an end
    // even after the child exits.
    for (auto& stream : streams)
        stream.child_end.reset();
    if (spawned != 0)
        return std::unexpected(os_error(spawned));

    int const pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        // Saved first, as the calls below may overwrite errno. Without the descriptor the child
        // could not be followed, so it is ended and reaped here.
        int const error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(os_error(error));
    }
    Child child(executor, pid, pidfd, command.kill_on_drop);
    // Releasing the descriptor as the stream takes it keeps it from being closed twice. A stream
    // that is not a pipe leaves its member empty.
    auto hand_over = [&](Stream& stream, std::optional<asio::posix::stream_descriptor>& into) {
        if (stream.parent_end.get() >= 0)
            into.emplace(executor, stream.parent_end.release());
    };
    hand_over(streams[0], child.m_stdin);
    hand_over(streams[1], child.m_stdout);
    hand_over(streams[2], child.m_stderr);
    return child;
}

asio::awaitable<std::expected<ExitStatus, std::error_code>> Child::wait()
{
    while (!m_status) {
        if (m_pid <= 0 || !m_pidfd)
            co_return std::unexpected(os_error(ECHILD));
        // Looks before waiting, so a child that has already ended needs no suspension. The status
        // is stored, and a later wait returns it without asking the kernel again.
        auto reaped = reap(m_pid);
        if (!reaped)
            co_return std::unexpected(reaped.error());
        if (*reaped) {
            m_status = **reaped;
            break;
        }
        auto [error] = co_await m_pidfd->async_wait(asio::posix::descriptor_base::wait_read, as_tuple(asio::use_awaitable));
        // A cancelled wait ends here with the child not yet reaped, so waiting again is possible.
        if (error)
            co_return std::unexpected(error);
    }
    co_return *m_status;
}

std::optional<ExitStatus> Child::try_wait()
{
    if (!m_status && m_pid > 0) {
        // A failed reap looks the same to the caller as a child that still runs: no status.
        if (auto reaped = reap(m_pid); reaped && *reaped)
            m_status = **reaped;
    }
    return m_status;
}

std::expected<void, std::error_code> Child::kill(int signal)
{
    // Through the process file descriptor: a reaped child's number may already name another process.
    if (!m_pidfd || m_status)
        return std::unexpected(os_error(ESRCH));
    if (pidfd_send_signal(m_pidfd->native_handle(), signal) != 0)
        return std::unexpected(os_error(errno));
    return {};
}

std::expected<void, std::error_code> Child::kill_group(int signal)
{
    if (m_pid <= 0)
        return std::unexpected(os_error(ESRCH));
    // A negative number addresses the process group instead of the single process.
    if (::kill(-m_pid, signal) != 0)
        return std::unexpected(os_error(errno));
    return {};
}

asio::awaitable<std::expected<RunOutput, RunError>> run_with_limit(Command command,
    std::chrono::steady_clock::duration limit, std::string stdin_bytes, std::size_t max_output_bytes)
{
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    // The three streams are replaced whatever the caller set in the command. Empty input becomes
    // /dev/null, so the child sees the end at once.
    command.input = stdin_bytes.empty() ? Stdio::null() : Stdio::pipe();
    command.output = Stdio::pipe();
    command.error = Stdio::pipe();
    auto spawned = Child::spawn(executor, command);
    if (!spawned)
        co_return std::unexpected(RunError { RunError::Kind::spawn, spawned.error() });
    Child child = std::move(*spawned);

    // All four have to run together. Writing the whole input before reading could hang both sides:
    // the child blocks on a full output pipe and stops reading. The result holds three values
    // because feed returns none.
    auto finished = co_await with_timeout(feed(child.stdin_pipe(), stdin_bytes)
            && collect(*child.stdout_pipe(), max_output_bytes)
            && collect(*child.stderr_pipe(), max_output_bytes)
            && child.wait(),
        limit);
    if (!finished) {
        // Everything it started goes with it; the child is reaped in the background.
        (void)child.kill_group(SIGKILL);
        co_return std::unexpected(RunError { RunError::Kind::timed_out, {} });
    }
    auto& [out, err, status] = *finished;
    if (!status)
        co_return std::unexpected(RunError { RunError::Kind::io, status.error() });
    // Here the child has ended and its status is known, but a failed read would make the output
    // incomplete. A non-zero exit code is not an error; it is returned in the output.
    if (out.error || err.error)
        co_return std::unexpected(RunError { RunError::Kind::io, out.error ? out.error : err.error });
    co_return RunOutput { *status, std::move(out.bytes), std::move(err.bytes), out.truncated, err.truncated };
}

asio::awaitable<std::expected<RunOutput, RunError>> run_with_limit(std::vector<std::string> argv,
    std::chrono::steady_clock::duration limit, std::string stdin_bytes, std::size_t max_output_bytes)
{
    Command command;
    command.argv = std::move(argv);
    // Not a coroutine itself: the arguments move into the other overload's frame at this call, so
    // the returned awaitable holds no reference to these parameters.
    return run_with_limit(std::move(command), limit, std::move(stdin_bytes), max_output_bytes);
}

}
