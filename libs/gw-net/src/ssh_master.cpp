#include "ssh_master.hpp"

#include "log.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gw_net::gateway {

namespace {

namespace fs = std::filesystem;
using asio::experimental::as_tuple;
using asio::use_awaitable;

constexpr auto POLL = std::chrono::milliseconds(5);
constexpr auto GRACE = std::chrono::seconds(2); // from SIGTERM until SIGKILL

// ssh reads `%` and `~` in a ControlPath as its own tokens, and a socket path has a short limit.
bool usable_folder(std::string const& path)
{
    return !path.empty() && path.front() == '/' && path.size() < 80
        && path.find_first_of("%~ \t\n\"'") == std::string::npos;
}

// A fresh private folder for one master's control socket: in the user's runtime folder when there
// is one, else in /tmp.
std::optional<std::string> private_folder()
{
    std::vector<std::string> parents;
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && usable_folder(runtime))
        parents.emplace_back(runtime);
    parents.emplace_back("/tmp");
    for (auto const& parent : parents) {
        std::string pattern = parent + "/kestrane-ssh-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            continue;
        if (::chmod(pattern.c_str(), 0700) != 0) {
            ::rmdir(pattern.c_str());
            continue;
        }
        return pattern;
    }
    return std::nullopt;
}

// Whether something accepts connections on the unix socket at `path`: the master listens there
// only once it logged in.
bool accepts(std::string const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool const connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Starts `argv` with /dev/null for its standard streams, in a process group of its own, to be sent
// SIGTERM when this process ends however it ends (the master must not outlive the app). -1 when it
// could not be started.
pid_t spawn_tied(std::vector<std::string> const& argv)
{
    std::vector<char*> args;
    for (auto const& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int const null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        return -1;
    pid_t const parent = ::getpid();
    pid_t const pid = ::fork();
    if (pid == 0) {
        // Only calls that are safe after fork in a threaded process from here on.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::closefrom(3);
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(null);
    return pid;
}

}

std::vector<std::string> ssh_base_arguments(std::string const& program)
{
    return { program, "-o", "BatchMode=yes", "-o", "ConnectTimeout=8" };
}

SshMaster::SshMaster(std::string program, std::string alias)
    : m_program(std::move(program))
    , m_alias(std::move(alias))
{
}

SshMaster::~SshMaster()
{
    end();
}

void SshMaster::set_wanted(bool wanted)
{
    std::optional<Process> ended;
    {
        std::scoped_lock lock(m_mutex);
        m_wanted = wanted;
        if (!wanted) {
            ended = std::exchange(m_process, std::nullopt);
            m_failed_at.reset();
        }
    }
    if (ended) {
        log()->debug("shared ssh connection ends: no forward left machine={}", m_alias);
        stop(std::move(*ended));
    }
}

void SshMaster::end()
{
    std::optional<Process> ended;
    {
        std::scoped_lock lock(m_mutex);
        m_ended = true;
        ended = std::exchange(m_process, std::nullopt);
    }
    if (ended)
        stop(std::move(*ended));
}

std::optional<SshMaster::Process> SshMaster::start(std::string const& program, std::string const& alias)
{
    auto folder = private_folder();
    if (!folder)
        return std::nullopt;
    Process process { -1, *folder, *folder + "/c" };
    auto argv = ssh_base_arguments(program);
    // A master whose way to the machine went silent ends within a minute instead of holding every
    // later connection on a dead link; the next connection then starts a new one.
    argv.insert(argv.end(), { "-o", "ControlMaster=yes", "-o", "ControlPersist=no", "-o", "ControlPath=" + process.socket,
        "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3", "-N", "--", alias });
    process.pid = spawn_tied(argv);
    if (process.pid <= 0) {
        std::error_code ignored;
        fs::remove_all(process.dir, ignored);
        return std::nullopt;
    }
    return process;
}

void SshMaster::stop(Process process)
{
    if (process.pid > 0) {
        // SIGTERM lets ssh say goodbye to the server and remove its socket.
        ::kill(-process.pid, SIGTERM);
        ::kill(process.pid, SIGTERM);
    }
    // The folder goes now, not after the reaping: this process may end first.
    std::error_code ignored;
    fs::remove_all(process.dir, ignored);
    // Reaped aside, so that nobody waits for it; one that ignores SIGTERM gets SIGKILL.
    std::thread([process = std::move(process)] {
        if (process.pid > 0) {
            auto const deadline = std::chrono::steady_clock::now() + GRACE;
            bool reaped = false;
            while (!reaped && std::chrono::steady_clock::now() < deadline) {
                pid_t const got = ::waitpid(process.pid, nullptr, WNOHANG);
                reaped = got == process.pid || (got < 0 && errno == ECHILD);
                if (!reaped)
                    std::this_thread::sleep_for(POLL);
            }
            if (!reaped) {
                ::kill(-process.pid, SIGKILL);
                ::kill(process.pid, SIGKILL);
                ::waitpid(process.pid, nullptr, 0);
            }
        }
    }).detach();
}

bool SshMaster::running(Process& process)
{
    if (process.pid <= 0)
        return false;
    pid_t const got = ::waitpid(process.pid, nullptr, WNOHANG);
    if (got == 0)
        return true;
    if (got == process.pid || (got < 0 && errno == ECHILD))
        process.pid = -1;
    return false;
}

std::optional<std::string> SshMaster::current()
{
    if (!m_process)
        return std::nullopt;
    if (running(*m_process))
        return m_process->socket;
    log()->info("shared ssh connection ended, starting another machine={}", m_alias);
    stop(std::exchange(m_process, std::nullopt).value());
    return std::nullopt;
}

asio::awaitable<std::optional<std::string>> SshMaster::control_path(std::chrono::milliseconds limit)
{
    using Result = std::optional<std::string>;
    auto const usable = [this]() -> std::variant<std::string, bool> {
        // A socket to use, or whether a start may be tried.
        std::scoped_lock lock(m_mutex);
        if (m_ended || !m_wanted)
            return false;
        if (auto socket = current())
            return *socket;
        return !m_failed_at || std::chrono::steady_clock::now() - *m_failed_at >= RETRY;
    };
    auto now = usable();
    if (auto const* socket = std::get_if<std::string>(&now))
        co_return *socket;
    if (!std::get<bool>(now))
        co_return Result();

    auto guard = co_await m_start_lock.lock();
    if (!guard)
        co_return Result();
    // Another connection may have started one meanwhile.
    now = usable();
    if (auto const* socket = std::get_if<std::string>(&now))
        co_return *socket;
    if (!std::get<bool>(now))
        co_return Result();

    auto const failed = [this](char const* why) {
        log()->info("no shared ssh connection, each forwarded connection logs in: {} machine={}", why, m_alias);
        std::scoped_lock lock(m_mutex);
        m_failed_at = std::chrono::steady_clock::now();
    };
    auto started = start(m_program, m_alias);
    if (!started) {
        failed("the master could not be started");
        co_return Result();
    }
    // Until it is kept, a master that this wait gives up on (cancelled, failed) is stopped.
    struct Pending {
        std::optional<Process> process;
        ~Pending()
        {
            if (process)
                stop(std::move(*process));
        }
    } pending { std::move(started) };

    auto const deadline = std::chrono::steady_clock::now() + limit;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
        if (accepts(pending.process->socket))
            break;
        if (!running(*pending.process)) {
            failed("the master ended before it was ready");
            co_return Result();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            failed("the master was not ready in time");
            co_return Result();
        }
        timer.expires_after(POLL);
        auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
        auto const state = co_await asio::this_coro::cancellation_state;
        if (ec || state.cancelled() != asio::cancellation_type::none)
            co_return Result();
    }

    std::scoped_lock lock(m_mutex);
    if (m_ended || !m_wanted)
        co_return Result(); // the last forward closed meanwhile: Pending stops it
    m_process = std::exchange(pending.process, std::nullopt);
    m_failed_at.reset();
    log()->info("shared ssh connection up machine={}", m_alias);
    co_return m_process->socket;
}

}
