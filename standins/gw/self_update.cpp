#include "self_update.hpp"

#include <cerrno>
#include <expected>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "child_run.hpp"
#include "version.hpp"

namespace gw {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kStartLimit = 10s;
constexpr auto kStopLimit = 10s;
constexpr auto kHelloLimit = 2s;

struct Switch {
    int exit_code = 0;
    std::string out;
    std::string err;
    std::uint32_t sleep_ms = 0;
    int signal = 0;
};

// The switch of `name` in D/self-update.json; an error text when the file is unusable.
std::expected<std::optional<Switch>, std::string> read_switch(fs::path const& dir, std::string const& name)
{
    auto const path = dir / "self-update.json";
    std::error_code ec;
    if (!fs::exists(path, ec))
        return std::nullopt;
    if (fs::file_size(path, ec) > (1 << 20))
        return std::unexpected(fmt::format("{}: too large", path.string()));
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto file = json::parse(text, nullptr, false);
    if (file.is_discarded() || !file.is_object())
        return std::unexpected(fmt::format("{}: not a JSON object", path.string()));
    auto entry = file.find(name);
    if (entry == file.end())
        return std::nullopt;
    if (!entry->is_object())
        return std::unexpected(fmt::format("{}: `{}` must be an object", path.string(), name));
    Switch chosen;
    for (auto const& [key, value] : entry->items()) {
        auto bad = [&] { return std::unexpected(fmt::format("{}: bad `{}.{}`", path.string(), name, key)); };
        if (key == "exit_code") {
            if (!value.is_number_integer() || value.get<int>() < 0 || value.get<int>() > 255)
                return bad();
            chosen.exit_code = value.get<int>();
        } else if (key == "stdout" || key == "stderr") {
            if (!value.is_string())
                return bad();
            (key == "stdout" ? chosen.out : chosen.err) = value.get<std::string>();
        } else if (key == "sleep_ms") {
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 600'000)
                return bad();
            chosen.sleep_ms = value.get<std::uint32_t>();
        } else if (key == "signal") {
            if (!value.is_number_integer() || value.get<int>() < 1 || value.get<int>() > 64)
                return bad();
            chosen.signal = value.get<int>();
        } else {
            return bad();
        }
    }
    return chosen;
}

int play(Switch const& chosen)
{
    // In this order in a log that both streams share: standard output is buffered in a file.
    std::fputs(chosen.out.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(chosen.err.c_str(), stderr);
    std::fflush(stderr);
    if (chosen.sleep_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(chosen.sleep_ms));
    if (chosen.signal) {
        std::signal(chosen.signal, SIG_DFL);
        ::raise(chosen.signal);
    }
    return chosen.exit_code;
}

// A connected socket to `sock`, or -1.
int connect_to(fs::path const& sock)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (sock.native().size() >= sizeof(address.sun_path))
        return -1;
    std::memcpy(address.sun_path, sock.c_str(), sock.native().size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool accepts(fs::path const& sock)
{
    int fd = connect_to(sock);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// The process that serves `sock`, by the socket's peer credentials; only one of this user's.
std::optional<pid_t> daemon_pid(fs::path const& sock)
{
    int fd = connect_to(sock);
    if (fd < 0)
        return std::nullopt;
    ucred peer {};
    socklen_t size = sizeof(peer);
    bool const known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0 && peer.uid == ::getuid();
    ::close(fd);
    if (!known)
        return std::nullopt;
    return peer.pid;
}

// The daemon's "gateway_version", when it answers hello with one within the limit.
std::optional<std::string> daemon_version(fs::path const& sock)
{
    int fd = connect_to(sock);
    if (fd < 0)
        return std::nullopt;
    std::string const hello = "{\"id\":1,\"method\":\"hello\",\"params\":{\"protocol\":1}}\n";
    std::optional<std::string> version;
    if (::write(fd, hello.data(), hello.size()) == static_cast<ssize_t>(hello.size())) {
        auto const until = std::chrono::steady_clock::now() + kHelloLimit;
        std::string buffer;
        char chunk[4096];
        while (!version && buffer.size() < (1 << 20)) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left <= 0ms)
                break;
            pollfd ready { fd, POLLIN, 0 };
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                break;
            auto n = ::read(fd, chunk, sizeof(chunk));
            if (n <= 0)
                break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = buffer.find('\n')) != std::string::npos) {
                auto message = json::parse(buffer.substr(0, end), nullptr, false);
                buffer.erase(0, end + 1);
                if (!message.is_object() || message.value("id", json()) != 1)
                    continue;
                auto const& result = message.value("result", json());
                if (result.is_object() && result.contains("gateway_version") && result["gateway_version"].is_string())
                    version = result["gateway_version"].get<std::string>();
                else
                    version = std::string();
                break;
            }
        }
    }
    ::close(fd);
    if (version && version->empty())
        return std::nullopt;
    return version;
}

bool lock_is_free(fs::path const& dir)
{
    int fd = ::open((dir / "gw.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return true;
    bool const free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Stops the daemon that serves `dir`: SIGTERM, then SIGKILL when it lingers.
std::expected<bool, std::string> stop_supervisor(fs::path const& dir);

std::expected<void, std::string> stop_daemon(fs::path const& dir)
{
    // A supervised daemon would be started again at once: its supervisor goes first.
    if (auto stopped = stop_supervisor(dir); !stopped)
        return std::unexpected(stopped.error());
    auto const sock = dir / "gw.sock";
    auto pid = daemon_pid(sock);
    if (!pid)
        return {};
    ::kill(*pid, SIGTERM);
    for (int signal : { SIGTERM, SIGKILL }) {
        if (signal == SIGKILL)
            ::kill(*pid, SIGKILL);
        auto const until = std::chrono::steady_clock::now() + kStopLimit;
        while (std::chrono::steady_clock::now() < until) {
            if (!accepts(sock) && lock_is_free(dir))
                return {};
            std::this_thread::sleep_for(20ms);
        }
    }
    return std::unexpected(fmt::format("the running daemon (pid {}) did not stop", *pid));
}

// --- the supervisor: `gw serve` kept running by a process of this program's own

// The supervisor of `dir`, when one runs: it holds D/supervisor.lock and wrote its pid beside it.
std::optional<pid_t> supervisor_pid(fs::path const& dir)
{
    int fd = ::open((dir / "supervisor.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    bool const held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    if (!held)
        return std::nullopt;
    std::ifstream in(dir / "supervisor.pid");
    long pid = 0;
    if (!(in >> pid) || pid <= 1)
        return std::nullopt;
    struct stat owner {};
    if (::stat(fmt::format("/proc/{}", pid).c_str(), &owner) != 0 || owner.st_uid != ::getuid())
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

volatile std::sig_atomic_t g_stop_supervisor = 0;

extern "C" void on_supervisor_stop(int) { g_stop_supervisor = 1; }

void say(std::string const& line)
{
    auto const text = "supervisor: " + line + "\n";
    auto ignored = ::write(2, text.data(), text.size());
    (void)ignored;
}

pid_t spawn_serve(std::string const& program, std::string const& dir_text)
{
    pid_t serve = ::fork();
    if (serve == 0) {
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL);
        char const* argv[] = { program.c_str(), "serve", "--data-dir", dir_text.c_str(), nullptr };
        ::execv(program.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    return serve;
}

void stop_serve(pid_t serve)
{
    int status = 0;
    ::kill(serve, SIGTERM);
    for (int i = 0; i < 250 && ::waitpid(serve, &status, WNOHANG) == 0; ++i)
        ::usleep(20'000);
    ::kill(serve, SIGKILL);
    ::waitpid(serve, &status, 0);
}

// The supervisor's life, in the detached child: runs `gw serve`, starts it again when it dies,
// and gives up after kMaxQuickFailures deaths in a row that each came within kQuickFailure of
// the start. A clean end of serve (status 0, or SIGTERM/SIGINT, as a user's own `kill` sends)
// ends the supervisor too, as a user service manager would. SIGTERM to the supervisor stops both.
[[noreturn]] void supervise(std::string const& program, fs::path const& dir, struct stat const& home, int lock_fd)
{
    constexpr auto kQuickFailure = 3s;
    constexpr int kMaxQuickFailures = 5;
    std::string const dir_text = dir.string();
    struct sigaction stop {};
    stop.sa_handler = on_supervisor_stop;
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGINT, &stop, nullptr);
    ::signal(SIGHUP, SIG_IGN);
    int quick_failures = 0;
    while (true) {
        auto const started = std::chrono::steady_clock::now();
        pid_t serve = spawn_serve(program, dir_text);
        if (serve < 0) {
            say("couldn't start gw serve");
            ::_exit(1);
        }
        int status = 0;
        bool ended = false;
        while (!ended) {
            if (g_stop_supervisor) {
                stop_serve(serve);
                say("stopped");
                ::_exit(0);
            }
            struct stat now {};
            if (::stat(dir_text.c_str(), &now) != 0 || now.st_ino != home.st_ino || now.st_dev != home.st_dev) {
                stop_serve(serve);
                ::_exit(0);
            }
            pid_t const done = ::waitpid(serve, &status, WNOHANG);
            if (done == serve)
                ended = true;
            else
                ::usleep(100'000);
        }
        bool const clean = (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            || (WIFSIGNALED(status) && (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGINT));
        if (clean) {
            say("gw serve ended cleanly; the service stops");
            ::_exit(0);
        }
        auto const lived = std::chrono::steady_clock::now() - started;
        quick_failures = lived < kQuickFailure ? quick_failures + 1 : 1;
        auto const how = WIFSIGNALED(status) ? fmt::format("by signal {}", WTERMSIG(status)) : fmt::format("with status {}", WEXITSTATUS(status));
        if (quick_failures >= kMaxQuickFailures) {
            say(fmt::format("gw serve ended {} {} times in a row right after starting; giving up", how, quick_failures));
            ::_exit(1);
        }
        say(fmt::format("gw serve ended {}; starting it again", how));
        // Backs off 200 ms, 400 ms, ... up to 3.2 s between quick failures, staying stoppable.
        auto const pause = std::chrono::milliseconds(200 << std::min(quick_failures - 1, 4));
        auto const until = std::chrono::steady_clock::now() + pause;
        while (std::chrono::steady_clock::now() < until && !g_stop_supervisor)
            ::usleep(20'000);
    }
    (void)lock_fd;
}

// Starts `binary serve --data-dir dir` detached, under the supervisor, and waits until the socket
// accepts (or the supervisor gave up).
std::expected<void, std::string> start_daemon(fs::path const& binary, fs::path const& dir)
{
    std::error_code ec;
    fs::create_directories(dir / "logs", ec);
    struct stat home {};
    if (::stat(dir.c_str(), &home) != 0)
        return std::unexpected(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
    auto const log = dir / "logs" / "gw.log";
    std::string const program = binary.string();

    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
    pid_t first = ::fork();
    if (first < 0)
        return std::unexpected(fmt::format("fork: {}", std::strerror(errno)));
    if (first == 0) {
        ::setsid();
        if (::fork() != 0)
            ::_exit(0);
        // The supervisor: nothing of its starter's stays open, so that no one waits on its pipes.
        int lock_fd = ::open((dir / "supervisor.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        char answer = lock_fd >= 0 && ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        if (answer == 'y') {
            std::ofstream(dir / "supervisor.pid", std::ios::trunc) << ::getpid() << "\n";
        }
        auto written = ::write(ready[1], &answer, 1);
        (void)written;
        if (answer != 'y')
            ::_exit(1);
        int null = ::open("/dev/null", O_RDONLY);
        int out = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        ::dup2(null, 0);
        ::dup2(out >= 0 ? out : null, 1);
        ::dup2(out >= 0 ? out : null, 2);
        // The lock stays open (and held) for the supervisor's life; serve does not inherit it.
        if (lock_fd > 3)
            ::close_range(3, static_cast<unsigned>(lock_fd - 1), 0);
        ::close_range(static_cast<unsigned>(lock_fd + 1), ~0U, 0);
        supervise(program, dir, home, lock_fd);
    }
    ::close(ready[1]);
    int status = 0;
    ::waitpid(first, &status, 0);
    char answer = 'n';
    auto got = ::read(ready[0], &answer, 1);
    ::close(ready[0]);
    if (got != 1 || answer != 'y')
        return std::unexpected(fmt::format("another supervisor already runs for {}", dir.string()));

    auto const sock = dir / "gw.sock";
    auto const until = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < until) {
        if (accepts(sock))
            return {};
        if (!supervisor_pid(dir) && !accepts(sock))
            return std::unexpected(fmt::format("gw serve keeps failing as it starts on {}; see {}", sock.string(), log.string()));
        std::this_thread::sleep_for(20ms);
    }
    return std::unexpected(fmt::format("gw serve did not come up on {} within {}s; see {}", sock.string(),
        std::chrono::duration_cast<std::chrono::seconds>(kStartLimit).count(), log.string()));
}

// Stops the supervisor of `dir` and the daemon it runs; nothing when none runs.
std::expected<bool, std::string> stop_supervisor(fs::path const& dir)
{
    auto pid = supervisor_pid(dir);
    if (!pid)
        return false;
    ::kill(*pid, SIGTERM);
    auto const until = std::chrono::steady_clock::now() + kStopLimit;
    while (std::chrono::steady_clock::now() < until) {
        if (!supervisor_pid(dir) && !accepts(dir / "gw.sock"))
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return std::unexpected(fmt::format("the supervisor (pid {}) did not stop", *pid));
}

fs::path own_binary()
{
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path("gw") : self;
}

int fail(std::string const& message)
{
    fmt::print(stderr, "gw: {}\n", message);
    return 1;
}

// The artifact's version from `P --version`, when it runs as gw.
std::optional<std::string> artifact_version(fs::path const& artifact)
{
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::nullopt;
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe_fds[1], 1);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 2);
        char const* argv[] = { artifact.c_str(), "--version", nullptr };
        ::execv(artifact.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char chunk[256];
    ssize_t n;
    while (out.size() < 4096 && (n = ::read(pipe_fds[0], chunk, sizeof(chunk))) > 0)
        out.append(chunk, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    if (!out.starts_with("gw "))
        return std::nullopt;
    auto version = out.substr(3);
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r' || version.back() == ' '))
        version.pop_back();
    return version;
}

int from_self(fs::path const& dir)
{
    auto const sock = dir / "gw.sock";
    auto const mine = version();
    if (accepts(sock)) {
        auto running = daemon_version(sock);
        if (running && *running == mine) {
            fmt::print("gw {} is already running on {}; nothing to do\n", mine, sock.string());
            return 3;
        }
        if (auto stopped = stop_daemon(dir); !stopped)
            return fail(stopped.error());
        if (auto started = start_daemon(own_binary(), dir); !started)
            return fail(started.error());
        fmt::print("upgraded gw {} to {} on {}\n", running.value_or("(unknown)"), mine, sock.string());
        return 0;
    }
    if (auto started = start_daemon(own_binary(), dir); !started)
        return fail(started.error());
    fmt::print("started gw {} on {}\n", mine, sock.string());
    return 0;
}

int from_artifact(fs::path const& artifact, fs::path const& dir)
{
    std::error_code ec;
    auto const status = fs::status(artifact, ec);
    if (ec || !fs::is_regular_file(status) || ::access(artifact.c_str(), X_OK) != 0)
        return fail(fmt::format("refused: {} is not an executable file", artifact.string()));
    auto installed = artifact_version(artifact);
    if (!installed)
        return fail(fmt::format("refused: {} does not run as gw", artifact.string()));
    if (auto stopped = stop_daemon(dir); !stopped)
        return fail(stopped.error());
    if (auto started = start_daemon(fs::absolute(artifact), dir); !started)
        return fail(started.error());
    fmt::print("installed gw {} from {}\n", *installed, artifact.string());
    return 0;
}

// --- a user service manager, when one answers

bool user_manager_answers()
{
    auto run = run_child({ "systemctl", "--user", "show-environment" }, { std::nullopt, 5s, 65536 });
    return run.started && run.exit_code == 0;
}

fs::path unit_dir(Environment const& environment)
{
    if (char const* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/')
        return fs::path(config) / "systemd/user";
    return fs::path(environment.home.value_or(".")) / ".config/systemd/user";
}

// One unit per data directory: the usual one keeps the plain name.
std::string unit_name(fs::path const& dir, Environment const& environment)
{
    if (fs::weakly_canonical(dir) == fs::weakly_canonical(default_data_dir(Environment { std::nullopt, environment.home })))
        return "vozozor-gateway.service";
    return fmt::format("vozozor-gateway-{:08x}.service", static_cast<std::uint32_t>(std::hash<std::string> {}(fs::weakly_canonical(dir).string())));
}

// systemd's quoting of one word of ExecStart.
std::string unit_word(std::string const& word)
{
    std::string out = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '%')
            out += '%';
        if (c == '$')
            out += '$';
        out += c;
    }
    return out + "\"";
}

int systemctl(std::vector<std::string> args, std::string& error)
{
    args.insert(args.begin(), { "systemctl", "--user" });
    auto run = run_child(args, { std::nullopt, 30s, 65536 });
    if (!run.started) {
        error = "systemctl could not be started";
        return 1;
    }
    if (run.exit_code != 0)
        error = run.err.empty() ? fmt::format("systemctl {} failed", args[2]) : run.err.substr(0, 2000);
    return run.exit_code;
}

int install_unit(fs::path const& dir, Environment const& environment)
{
    auto const sock = dir / "gw.sock";
    auto const name = unit_name(dir, environment);
    auto const path = unit_dir(environment) / name;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    fs::create_directories(dir / "logs", ec);
    // A daemon started before without the manager would hold the socket.
    if (!fs::exists(path, ec))
        if (auto stopped = stop_daemon(dir); !stopped)
            return fail(stopped.error());
    {
        std::ofstream unit(path, std::ios::trunc);
        unit << "[Unit]\n"
             << "Description=vozozor gateway (gw serve)\n"
             << "StartLimitIntervalSec=60\n"
             << "StartLimitBurst=5\n\n"
             << "[Service]\n"
             << "ExecStart=" << unit_word(own_binary().string()) << " serve --data-dir " << unit_word(fs::absolute(dir).string()) << "\n"
             << "Restart=on-failure\n"
             << "RestartSec=1\n\n"
             << "[Install]\n"
             << "WantedBy=default.target\n";
        if (!unit)
            return fail(fmt::format("couldn't write {}", path.string()));
    }
    std::string error;
    if (systemctl({ "daemon-reload" }, error) != 0 || systemctl({ "enable", "--now", name }, error) != 0)
        return fail(fmt::format("{} was written but the user service manager refused it: {}", path.string(), error));
    auto const until = std::chrono::steady_clock::now() + kStartLimit;
    while (!accepts(sock)) {
        if (std::chrono::steady_clock::now() >= until)
            return fail(fmt::format("gw serve did not come up on {} within {}s; see `systemctl --user status {}`", sock.string(),
                std::chrono::duration_cast<std::chrono::seconds>(kStartLimit).count(), name));
        std::this_thread::sleep_for(20ms);
    }
    fmt::print("gw service installed: gw serve runs on {}\n", sock.string());
    return 0;
}

int service_install(fs::path const& dir, Environment const& environment)
{
    auto const sock = dir / "gw.sock";
    if (user_manager_answers())
        return install_unit(dir, environment);
    if (supervisor_pid(dir) && accepts(sock)) {
        fmt::print("gw service already running on {}\n", sock.string());
        return 0;
    }
    // A daemon that answers without a supervisor is replaced by a supervised one.
    if (auto stopped = stop_daemon(dir); !stopped)
        return fail(stopped.error());
    if (auto started = start_daemon(own_binary(), dir); !started)
        return fail(started.error());
    fmt::print("gw service installed: gw serve runs on {}\n", sock.string());
    return 0;
}

int service_uninstall(fs::path const& dir, Environment const& environment)
{
    auto const sock = dir / "gw.sock";
    auto const name = unit_name(dir, environment);
    auto const path = unit_dir(environment) / name;
    std::error_code ec;
    if (fs::exists(path, ec) && user_manager_answers()) {
        std::string error;
        if (systemctl({ "disable", "--now", name }, error) != 0)
            return fail(fmt::format("the user service manager could not stop {}: {}", name, error));
        fs::remove(path, ec);
        systemctl({ "daemon-reload" }, error);
        fmt::print("gw service uninstalled: {} is stopped and removed\n", name);
        return 0;
    }
    auto stopped = stop_supervisor(dir);
    if (!stopped)
        return fail(stopped.error());
    if (!*stopped) {
        fmt::print("gw service is not installed for {}\n", sock.string());
        return 0;
    }
    fmt::print("gw service uninstalled: gw serve on {} is stopped\n", sock.string());
    return 0;
}

} // namespace

std::optional<int> run_update_command(std::vector<std::string> const& args, Environment const& environment)
{
    bool const self_update = !args.empty() && args[0] == "self-update";
    bool const service = args.size() >= 2 && args[0] == "service" && args[1] == "install";
    bool const uninstall = args.size() >= 2 && args[0] == "service" && args[1] == "uninstall";
    if (!self_update && !service && !uninstall)
        return std::nullopt;

    std::optional<fs::path> data_dir;
    std::optional<fs::path> artifact;
    bool from_self_flag = false;
    for (std::size_t i = service || uninstall ? 2 : 1; i < args.size(); ++i) {
        std::string_view const arg = args[i];
        if (arg == "--data-dir" && i + 1 < args.size()) {
            data_dir = args[++i];
        } else if (self_update && arg == "--artifact" && i + 1 < args.size()) {
            artifact = args[++i];
        } else if (self_update && arg == "--from-self") {
            from_self_flag = true;
        } else if (self_update && arg == "--when-idle") {
            // The stand-in's sessions never hold an update back.
        } else {
            fmt::print(stderr, "gw: unknown option for gw {}: {}\n", args[0], arg);
            return 2;
        }
    }
    if (self_update && from_self_flag == artifact.has_value()) {
        fmt::print(stderr, "gw: gw self-update needs either --from-self or --artifact PATH\n");
        return 2;
    }
    auto const dir = data_dir.value_or(default_data_dir(environment));
    if (uninstall)
        return service_uninstall(dir, environment);
    char const* name = service ? "service_install" : artifact ? "artifact" : "from_self";
    auto chosen = read_switch(dir, name);
    if (!chosen) {
        fmt::print(stderr, "gw: {}\n", chosen.error());
        return 2;
    }
    if (*chosen)
        return play(**chosen);
    if (service)
        return service_install(dir, environment);
    if (artifact)
        return from_artifact(*artifact, dir);
    return from_self(dir);
}

} // namespace gw
