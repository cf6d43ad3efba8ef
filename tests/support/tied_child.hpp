// Child processes of a test that do not outlive it: each runs in its own process group, dies with
// the test (PR_SET_PDEATHSIG, also when the test crashes or is killed), and a group still alive
// when the test exits is killed with everything in it. Header only, so that the stand-ins' test
// harnesses share it with tests/support.
//
//   kest_testing::ChildSetup setup;
//   setup.open(0, "/dev/null", O_RDONLY).dup(out[1], 1);
//   pid_t pid = kest_testing::spawn_tied(argv, envp, setup);   // -1 with errno when it failed
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace kest_testing {

struct ChildSetup {
    struct Open {
        int fd;
        std::string path;
        int flags;
    };
    std::vector<Open> opens;                 // in order, before the dups
    std::vector<std::pair<int, int>> dups;   // (from, to)
    bool search_path = false;                // look the program up on PATH

    ChildSetup& open(int fd, std::string path, int flags)
    {
        opens.push_back({ fd, std::move(path), flags });
        return *this;
    }
    ChildSetup& dup(int from, int to)
    {
        dups.emplace_back(from, to);
        return *this;
    }
};

namespace detail {

struct TiedGroups {
    std::mutex lock;
    std::vector<pid_t> leaders;
};

inline TiedGroups& tied_groups()
{
    static TiedGroups* groups = new TiedGroups; // never destroyed: the exit handler needs it
    return *groups;
}

// Kills the group of every child that has not been reaped yet. A child that the test already
// waited for is left alone: its pid (and so its group id) may belong to someone else by now,
// while the pid of a child not yet reaped cannot be reused.
inline void kill_tied_groups()
{
    auto& groups = tied_groups();
    std::lock_guard hold(groups.lock);
    for (pid_t leader : groups.leaders) {
        siginfo_t info {};
        if (::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            ::kill(-leader, SIGKILL);
    }
    groups.leaders.clear();
}

inline void remember_group(pid_t leader)
{
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(kill_tied_groups); });
    auto& groups = tied_groups();
    std::lock_guard hold(groups.lock);
    // Forget the children that were reaped meanwhile, so the list stays short.
    std::erase_if(groups.leaders, [](pid_t old) {
        siginfo_t info {};
        return ::waitid(P_PID, static_cast<id_t>(old), &info, WEXITED | WNOHANG | WNOWAIT) != 0;
    });
    groups.leaders.push_back(leader);
}

}

// Starts argv[0] with `envp` (nullptr: this process's environment). Returns the child's pid,
// which is also its process group id, or -1 with errno set when fork failed. A program that
// cannot be started exits with 127.
inline pid_t spawn_tied(char* const* argv, char* const* envp, ChildSetup const& setup)
{
    char* const* env = envp ? envp : ::environ;
    pid_t const parent = ::getpid();
    // Everything the child needs is prepared here: after fork only async-signal-safe calls.
    std::vector<char const*> open_paths;
    for (auto const& o : setup.opens)
        open_paths.push_back(o.path.c_str());
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The test may have ended between fork and prctl.
        if (::getppid() != parent)
            ::_exit(127);
        for (std::size_t i = 0; i < setup.opens.size(); ++i) {
            int fd = ::open(open_paths[i], setup.opens[i].flags, 0600);
            if (fd < 0)
                ::_exit(127);
            if (fd != setup.opens[i].fd) {
                ::dup2(fd, setup.opens[i].fd);
                ::close(fd);
            }
        }
        for (auto const& [from, to] : setup.dups)
            if (from != to)
                ::dup2(from, to);
            else
                ::fcntl(from, F_SETFD, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (setup.search_path)
            ::execvpe(argv[0], argv, env);
        else
            ::execve(argv[0], argv, env);
        ::_exit(127);
    }
    // Also from here, so that a kill of the group right after this call finds it.
    ::setpgid(pid, pid);
    detail::remember_group(pid);
    return pid;
}

}
