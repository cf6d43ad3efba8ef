/*
 * Runs the gw binary as a child process and speaks to it through pipes or a Unix socket, with
 * deadlines on its reads. run_gw carries one command from start to exit, while Daemon keeps a `gw
 * serve` child whose start must succeed before a Client can connect. A Client collects raw bytes
 * in a buffer, cuts them into lines, and pump sorts each JSON object into waiting responses or
 * notifications for later calls to pick up. Nothing is locked, so a Client belongs to one thread
 * at a time.
 */
#include "testing/gw_harness.hpp"
#include "tied_child.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace gw::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Builds the child's environment in layers, the later one winning: the outer environment, then the
// two unset names, then the caller's overrides. A GW_DATA_DIR set in the shell is thus dropped,
// yet a test can still pass its own.
std::vector<std::string> child_environment(EnvOverrides const& overrides)
{
    // The tests decide the version and the data directory; the outer environment must not.
    EnvOverrides all { { "GW_STANDIN_VERSION", std::nullopt }, { "GW_DATA_DIR", std::nullopt } };
    all.insert(all.end(), overrides.begin(), overrides.end());
    // Keyed by name so the child gets each variable once; an empty value marks a name to leave
    // out.
    std::map<std::string, std::optional<std::string>> chosen;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text = *entry;
        // Splits at the first equals sign, so `A=b=c` becomes the name `A` with the value `b=c`.
        auto eq = text.find('=');
        if (eq != std::string_view::npos)
            chosen[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
    }
    for (auto const& [name, value] : all)
        chosen[name] = value;
    std::vector<std::string> out;
    for (auto const& [name, value] : chosen) {
        if (value)
            out.push_back(name + "=" + *value);
    }
    return out;
}

// Makes the null-terminated array that exec expects. The pointers reach into `strings`, which must
// outlive the result and not change: growing the vector would move short strings and leave them
// dangling.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Polls for the exit and reports a death by signal as a shell does, 128 plus the signal, so
// SIGKILL gives 137. Past the limit the child is killed and still reaped, which leaves no zombie,
// and the result is -1.
int wait_for_exit(pid_t pid, std::chrono::milliseconds limit)
{
    auto const deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Returns a descriptor the caller must close, or -1. Close-on-exec keeps it out of children
// spawned later, which would otherwise hold the connection open after the test closes it.
int connect_unix(std::filesystem::path const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Never negative, because poll takes a negative time-out as waiting forever. Part milliseconds are
// dropped, so 0.4 ms left becomes 0 and poll returns at once.
int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

TempDir::TempDir()
{
    std::string pattern = "/tmp/gwt-XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code form does not throw on a failed removal, which matters in a destructor.
    std::filesystem::remove_all(m_path, ignored);
}

RunResult run_gw(std::vector<std::string> const& args, std::string const& input, EnvOverrides const& env,
    std::chrono::milliseconds limit)
{
    int in[2], out[2], err[2];
    // Close-on-exec stops the child from keeping these ends under their own numbers; a child
    // holding in[1] would never see the end of its own input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    kest_testing::ChildSetup setup;
    setup.dup(in[0], 0).dup(out[1], 1).dup(err[1], 2);

    std::vector<std::string> argv_strings { GW_BINARY };
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    auto argv = pointers(argv_strings);
    auto env_strings = child_environment(env);
    auto envp = pointers(env_strings);
    pid_t pid = kest_testing::spawn_tied(argv.data(), envp.data(), setup);
    // errno is saved before the closes can overwrite it. The child's ends must be closed here, or
    // reading out[0] and err[0] would never reach the end.
    int spawned = pid > 0 ? 0 : errno;
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0)
        throw std::runtime_error("posix_spawn failed");

    RunResult result;
    std::string_view pending = input;
    // With nothing to send, closing at once lets a child that reads its input see the end instead
    // of waiting.
    if (pending.empty()) {
        ::close(in[1]);
        in[1] = -1;
    }
    // A blocking write larger than the pipe would stall here while the child stalls on output
    // nobody reads.
    if (in[1] >= 0)
        ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    auto const deadline = Clock::now() + limit;
    bool out_open = true, err_open = true;
    // Ends when both outputs are closed, not when gw exits: a grandchild that inherited them keeps
    // the loop going until the limit.
    while ((out_open || err_open) && Clock::now() < deadline) {
        // poll skips entries whose descriptor is -1, so finished streams keep their place in the
        // array.
        pollfd fds[3] = { { out_open ? out[0] : -1, POLLIN, 0 }, { err_open ? err[0] : -1, POLLIN, 0 },
            { in[1], POLLOUT, 0 } };
        if (::poll(fds, 3, remaining_ms(deadline)) <= 0)
            continue;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            // A hang-up is read as well, since leftover bytes and then the end of the stream
            // arrive that way.
            if (fds[i].revents & (POLLIN | POLLHUP)) {
                auto n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0)
                    (i == 0 ? out_open : err_open) = false;
                else
                    (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
        if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            auto n = ::write(in[1], pending.data(), pending.size());
            // Keeps what did not fit. Of 100000 bytes, an empty pipe of 65536 takes the first
            // 65536 and 34464 wait for the next round.
            if (n > 0)
                pending.remove_prefix(static_cast<std::size_t>(n));
            if (n < 0 || pending.empty()) {
                ::close(in[1]);
                in[1] = -1;
            }
        }
    }
    if (in[1] >= 0)
        ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    // The extra 100 ms gives a child that closed its outputs right at the deadline a chance to
    // exit by itself.
    result.exit_code = wait_for_exit(pid, std::chrono::milliseconds(remaining_ms(deadline)) + 100ms);
    return result;
}

// The log lies beside the data folder, not in it: `data` gets `data-daemon.log`. It is built from
// m_data_dir because the parameter has been moved from by then.
Daemon::Daemon(std::filesystem::path data_dir, std::vector<std::string> extra_args, EnvOverrides env)
    : m_data_dir(std::move(data_dir))
    , m_args(std::move(extra_args))
    , m_env(std::move(env))
    , m_log(m_data_dir.parent_path() / (m_data_dir.filename().string() + "-daemon.log"))
{
}

Daemon::~Daemon()
{
    if (m_pid > 0)
        stop(SIGKILL);
}

bool Daemon::start()
{
    std::vector<std::string> argv_strings { GW_BINARY, "serve", "--data-dir", m_data_dir.string() };
    argv_strings.insert(argv_strings.end(), m_args.begin(), m_args.end());
    auto argv = pointers(argv_strings);
    auto env_strings = child_environment(m_env);
    auto envp = pointers(env_strings);
    kest_testing::ChildSetup setup;
    // Appending keeps the output of earlier starts when the same Daemon is started again.
    setup.open(2, m_log.string(), O_WRONLY | O_CREAT | O_APPEND).open(0, "/dev/null", O_RDONLY);
    m_pid = kest_testing::spawn_tied(argv.data(), envp.data(), setup);
    if (m_pid <= 0) {
        m_pid = -1;
        std::cerr << "cannot spawn " << GW_BINARY << "\n";
        return false;
    }
    auto const deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        int status = 0;
        // Notices an early exit without waiting out the ten seconds. The child is reaped by this
        // call, so m_pid is cleared lest a later stop signal a reused pid.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            std::cerr << "gw serve exited at start:\n" << log() << "\n";
            return false;
        }
        // The daemon sees this probe as a connection that opens and closes without a message.
        int fd = connect_unix(socket_path());
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    // m_pid stays set here: the child still runs, and stop or the destructor has to end it.
    std::cerr << "gw serve did not open its socket:\n" << log() << "\n";
    return false;
}

// Also gives -1 when nothing is running. A daemon that dies of SIGTERM itself, without handling
// it, gives 143.
int Daemon::stop(int signal)
{
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, signal);
    int status = wait_for_exit(m_pid, 10s);
    m_pid = -1;
    return status;
}

std::string Daemon::log() const
{
    std::ifstream in(m_log);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::unique_ptr<Client> Client::connect(std::filesystem::path const& socket_path)
{
    int fd = connect_unix(socket_path);
    if (fd < 0)
        return nullptr;
    // The constructor is private, which rules out make_unique. The Client owns the descriptor from
    // here on.
    return std::unique_ptr<Client>(new Client(fd));
}

Client::Client(int fd)
    : m_fd(fd)
{
}

Client::~Client()
{
    ::close(m_fd);
}

void Client::send_raw(std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed connection into an error; a SIGPIPE would end the whole test
        // program. The unsent rest is dropped and the caller is not told.
        auto n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Client::send(json const& message)
{
    // dump() escapes line breaks inside strings, so one message is exactly one line.
    send_raw(message.dump() + "\n");
}

// Closes only the sending half: the daemon sees the end of input and can still answer.
void Client::shutdown_writes()
{
    ::shutdown(m_fd, SHUT_WR);
}

// Bypasses m_buffer both ways: bytes already held there are not returned, and those returned here
// are not seen by read_line.
std::optional<std::string> Client::read_chunk(std::chrono::milliseconds limit)
{
    pollfd ready { m_fd, POLLIN, 0 };
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0)
        return std::nullopt;
    char buffer[65536];
    auto n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::string> Client::read_line(std::chrono::milliseconds limit)
{
    auto const deadline = Clock::now() + limit;
    for (;;) {
        // Looks at the buffer first, so a line already received is returned even with no time
        // left. From `a\nb` it returns `a` and keeps `b`; an unfinished line survives a time-out
        // for the next call.
        if (auto newline = m_buffer.find('\n'); newline != std::string::npos) {
            std::string line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            return line;
        }
        auto chunk = read_chunk(std::chrono::milliseconds(remaining_ms(deadline)));
        if (!chunk)
            return std::nullopt;
        m_buffer += *chunk;
    }
}

bool Client::closed_by_peer(std::chrono::milliseconds limit)
{
    auto const deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        pollfd ready { m_fd, POLLIN, 0 };
        if (::poll(&ready, 1, remaining_ms(deadline)) <= 0)
            return false;
        char buffer[65536];
        auto n = ::recv(m_fd, buffer, sizeof buffer, 0);
        // A reset counts as closed too: a peer that closes with unread input causes one instead of
        // a plain end.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;
    }
    return false;
}

// True means a line was consumed, even a useless one, so callers keep looping until the deadline
// or the end of the stream.
bool Client::pump(Clock::time_point deadline)
{
    auto line = read_line(std::chrono::milliseconds(remaining_ms(deadline)));
    if (!line)
        return false;
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    // The last argument turns off exceptions; bad JSON comes back as a discarded value.
    auto value = json::parse(*line, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return true; // not a message; the tests that care read lines themselves
    // Anything with a `method` is a notification, even if it carries an id.
    if (value.contains("method"))
        m_notifications.push_back(std::move(value));
    else if (value.contains("id") && value["id"].is_number_unsigned()) {
        // Copied out first, because `value` is moved on the next line.
        auto const id = value["id"].get<std::uint64_t>();
        m_responses[id] = std::move(value);
    }
    return true;
}

// Returns without waiting, so several requests can be open at once.
std::uint64_t Client::request(std::string const& method, json params)
{
    auto const id = m_next_id++;
    send({ { "id", id }, { "method", method }, { "params", std::move(params) } });
    return id;
}

json Client::response(std::uint64_t id, std::chrono::milliseconds limit)
{
    auto const deadline = Clock::now() + limit;
    for (;;) {
        // The answer may have been filed while waiting for another one. If 2 is answered before 1,
        // response(1) files it and response(2) then returns at once. Each answer can be taken only
        // once.
        if (auto it = m_responses.find(id); it != m_responses.end()) {
            json out = std::move(it->second);
            m_responses.erase(it);
            return out;
        }
        if (!pump(deadline))
            return nullptr;
    }
}

json Client::call(std::string const& method, json params, std::chrono::milliseconds limit)
{
    return response(request(method, std::move(params)), limit);
}

// Oldest first; responses read on the way stay filed for response().
json Client::next_notification(std::chrono::milliseconds limit)
{
    auto const deadline = Clock::now() + limit;
    while (m_notifications.empty()) {
        if (!pump(deadline))
            return nullptr;
    }
    json out = std::move(m_notifications.front());
    m_notifications.pop_front();
    return out;
}

} // namespace gw::testing
