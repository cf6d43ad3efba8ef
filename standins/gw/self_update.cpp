#include "self_update.hpp"

#include <cerrno>
#include <expected>
#include <chrono>
#include <csignal>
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
std::expected<void, std::string> stop_daemon(fs::path const& dir)
{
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

// Starts `binary serve --data-dir dir` detached, under a watcher that stops it once `dir` is
// removed or replaced, and waits until the socket accepts.
std::expected<void, std::string> start_daemon(fs::path const& binary, fs::path const& dir)
{
    std::error_code ec;
    fs::create_directories(dir / "logs", ec);
    struct stat home {};
    if (::stat(dir.c_str(), &home) != 0)
        return std::unexpected(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
    auto const log = dir / "logs" / "gw.log";
    std::string const program = binary.string();
    std::string const dir_text = dir.string();

    pid_t first = ::fork();
    if (first < 0)
        return std::unexpected(fmt::format("fork: {}", std::strerror(errno)));
    if (first == 0) {
        ::setsid();
        if (::fork() != 0)
            ::_exit(0);
        // The watcher: nothing of its starter's stays open, so that no one waits on its pipes.
        int null = ::open("/dev/null", O_RDONLY);
        int out = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        ::dup2(null, 0);
        ::dup2(out >= 0 ? out : null, 1);
        ::dup2(out >= 0 ? out : null, 2);
        ::close_range(3, ~0U, 0);
        pid_t serve = ::fork();
        if (serve == 0) {
            char const* argv[] = { program.c_str(), "serve", "--data-dir", dir_text.c_str(), nullptr };
            ::execv(program.c_str(), const_cast<char* const*>(argv));
            ::_exit(127);
        }
        if (serve < 0)
            ::_exit(1);
        while (true) {
            int status = 0;
            if (::waitpid(serve, &status, WNOHANG) == serve)
                ::_exit(0);
            struct stat now {};
            if (::stat(dir_text.c_str(), &now) != 0 || now.st_ino != home.st_ino || now.st_dev != home.st_dev) {
                ::kill(serve, SIGTERM);
                for (int i = 0; i < 250 && ::waitpid(serve, &status, WNOHANG) == 0; ++i)
                    ::usleep(20'000);
                ::kill(serve, SIGKILL);
                ::waitpid(serve, &status, 0);
                ::_exit(0);
            }
            ::usleep(200'000);
        }
    }
    int status = 0;
    ::waitpid(first, &status, 0);

    auto const sock = dir / "gw.sock";
    auto const until = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < until) {
        if (accepts(sock))
            return {};
        std::this_thread::sleep_for(20ms);
    }
    return std::unexpected(fmt::format("gw serve did not come up on {} within {}s; see {}", sock.string(),
        std::chrono::duration_cast<std::chrono::seconds>(kStartLimit).count(), log.string()));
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

int service_install(fs::path const& dir)
{
    auto const sock = dir / "gw.sock";
    if (accepts(sock)) {
        fmt::print("gw service already running on {}\n", sock.string());
        return 0;
    }
    if (auto started = start_daemon(own_binary(), dir); !started)
        return fail(started.error());
    fmt::print("gw service installed: gw serve runs on {}\n", sock.string());
    return 0;
}

} // namespace

std::optional<int> run_update_command(std::vector<std::string> const& args, Environment const& environment)
{
    bool const self_update = !args.empty() && args[0] == "self-update";
    bool const service = args.size() >= 2 && args[0] == "service" && args[1] == "install";
    if (!self_update && !service)
        return std::nullopt;

    std::optional<fs::path> data_dir;
    std::optional<fs::path> artifact;
    bool from_self_flag = false;
    for (std::size_t i = service ? 2 : 1; i < args.size(); ++i) {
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
    char const* name = service ? "service_install" : artifact ? "artifact" : "from_self";
    auto chosen = read_switch(dir, name);
    if (!chosen) {
        fmt::print(stderr, "gw: {}\n", chosen.error());
        return 2;
    }
    if (*chosen)
        return play(**chosen);
    if (service)
        return service_install(dir);
    if (artifact)
        return from_artifact(*artifact, dir);
    return from_self(dir);
}

} // namespace gw
