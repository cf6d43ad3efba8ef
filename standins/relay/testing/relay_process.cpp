/*
 * Runs the relay binary as a child process, either as a long-lived server whose port is read from
 * its first output or as a single run whose error output and exit code are collected. Both ways
 * build an argument array, connect one of the child's output streams to a pipe and spawn it. A
 * RelayProcess owns its child: m_pid is positive while there is one to signal and reap, and -1
 * after it was reaped or moved away.
 */
#include "relay_process.hpp"
#include "tied_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <utility>

extern char** environ;

namespace relay::testing {

namespace {

// The returned pointers refer to the strings in `args`, which must stay alive and unchanged until
// the spawn. The closing null pointer ends the array, as exec requires.
std::vector<char*> argv_of(std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

// Reads from `fd` until a line ends or `limit` passes.
std::string read_line(int fd, std::chrono::milliseconds limit)
{
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Returns what it has on a timeout or end of stream, so the caller must check the text. It may
    // also hold bytes after the newline.
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd ready { fd, POLLIN, 0 };
        if (::poll(&ready, 1, static_cast<int>(left)) <= 0)
            break;
        char buffer[256];
        auto n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    return line;
}

}

std::expected<RelayProcess, std::string> RelayProcess::start(std::vector<std::string> const& args)
{
    std::vector<std::string> all { KEST_RELAY_BIN };
    all.insert(all.end(), args.begin(), args.end());
    auto argv = argv_of(all);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    kest_testing::ChildSetup setup;
    setup.dup(out[1], 1);
    pid_t pid = kest_testing::spawn_tied(argv.data(), nullptr, setup);
    // errno is saved before close can overwrite it. The parent's write end is then closed so that
    // a child that dies early shows up as end of stream.
    int rv = pid > 0 ? 0 : errno;
    ::close(out[1]);
    if (rv != 0) {
        ::close(out[0]);
        return std::unexpected(std::string("posix_spawn: ") + std::strerror(rv));
    }
    auto line = read_line(out[0], std::chrono::seconds(10));
    ::close(out[0]);
    // The last colon is the one before the port: "listening on host:4711\n" yields "4711\n", and
    // stoi stops at the newline.
    auto colon = line.rfind(':');
    if (line.find("listening on") == std::string::npos || colon == std::string::npos) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::unexpected("kest_relay did not start: \"" + line + "\"");
    }
    return RelayProcess(pid, static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1))));
}

RelayProcess::RelayProcess(RelayProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_port(other.m_port)
{
}

RelayProcess& RelayProcess::operator=(RelayProcess&& other) noexcept
{
    // Without this check a self-assignment would kill the very child it is meant to keep.
    if (this != &other) {
        kill();
        m_pid = std::exchange(other.m_pid, -1);
        m_port = other.m_port;
    }
    return *this;
}

RelayProcess::~RelayProcess()
{
    kill();
}

p2p::RelayUrl RelayProcess::url() const
{
    return *p2p::RelayUrl::parse("http://127.0.0.1:" + std::to_string(m_port));
}

void RelayProcess::signal(int number) const
{
    if (m_pid > 0)
        ::kill(m_pid, number);
}

void RelayProcess::kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGCONT);
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    // Once reaped, the number may be given to another process, so it must not be signalled again,
    // for instance by the destructor.
    m_pid = -1;
}

int RelayProcess::stop()
{
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    // Follows the shell's convention for a death by signal: SIGKILL, number 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::pair<int, std::string> run_relay(std::vector<std::string> const& args)
{
    std::vector<std::string> all { KEST_RELAY_BIN };
    all.insert(all.end(), args.begin(), args.end());
    auto argv = argv_of(all);
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0)
        return { -1, "pipe failed" };
    kest_testing::ChildSetup setup;
    setup.dup(err[1], 2);
    pid_t pid = kest_testing::spawn_tied(argv.data(), nullptr, setup);
    int rv = pid > 0 ? 0 : errno;
    ::close(err[1]);
    if (rv != 0) {
        ::close(err[0]);
        return { -1, "posix_spawn failed" };
    }
    std::string text;
    char buffer[512];
    ssize_t n;
    // Reads to the end before waiting, since a child that fills the pipe would block and never
    // exit.
    while ((n = ::read(err[0], buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, text };
}

}
