/*
 * Starts a program with its output on two pipes, collects both until end of file or the deadline,
 * then reaps the process and reports how it ended. One poll loop serves both pipes, so a program
 * that fills one while the other is idle does not stall. When the setup fails, the result comes
 * back with `started` still false.
 */
#include "child_run.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace gw {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

ChildRun run_child(std::vector<std::string> const& argv_text, ChildOptions const& options)
{
    ChildRun run;
    if (argv_text.empty())
        return run;
    // posix_spawnp takes writable `char*` arguments, hence the copy. The pointers lead into these
    // strings, so `args` must not change until the spawn is done.
    std::vector<std::string> args = argv_text;
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Close-on-exec keeps the original pipe ends out of the started program. The dup2 actions
    // below give it copies as descriptors 1 and 2, which do stay open.
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return run;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::string cwd;
    if (options.cwd) {
        cwd = options.cwd->string();
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that a run over the limit is killed with whatever it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid, which is what lets the kill below
    // address it as `-pid`.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    int const spawned = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    // The parent's write ends are closed here too: a pipe reports end of file only once no process
    // holds its write end.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return run;
    }
    run.started = true;

    auto const deadline = Clock::now() + options.limit;
    pollfd fds[2] = { { out[0], POLLIN, 0 }, { err[0], POLLIN, 0 } };
    int open_fds = 2;
    char buffer[16384];
    while (open_fds > 0) {
        // Recomputed on each pass, so steady output cannot extend the run. Less than a millisecond
        // left rounds down to 0 and counts as over the limit, which also keeps a negative timeout,
        // meaning no limit, away from poll.
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            run.timed_out = true;
            break;
        }
        int const ready = ::poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            auto const n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open_fds;
                continue;
            }
            auto& sink = i == 0 ? run.out : run.err;
            // Past the bound the output is dropped, but still read, so the program never blocks.
            if (sink.size() < options.max_output)
                sink.append(buffer, std::min(static_cast<std::size_t>(n), options.max_output - sink.size()));
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0)
            ::close(fd.fd);
    // The child has not been waited for yet, so its pid cannot have been reused by another
    // process.
    if (run.timed_out)
        ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    // A run over the limit keeps -1 even if the program managed to exit by itself just before the
    // kill.
    if (WIFEXITED(status) && !run.timed_out)
        run.exit_code = WEXITSTATUS(status);
    return run;
}

// A final line break adds no empty line: "a\nb\n" gives "a" and "b", while an empty line in the
// middle is kept.
std::vector<std::string> tail_lines(std::string const& text, std::size_t lines)
{
    std::vector<std::string> all;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        all.push_back(text.substr(at, std::min<std::size_t>(end - at, 500)));
        at = end + 1;
    }
    if (all.size() > lines)
        all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(lines));
    return all;
}

} // namespace gw
