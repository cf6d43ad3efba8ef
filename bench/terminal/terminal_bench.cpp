// bench_terminal [megabytes] [runs]
//
// How fast a shell's output reaches the page's channel. A file of the given size (default 64 MiB
// of text lines) is written out by `cat`:
//   - on a pseudo-terminal of our own, read straight from its master side (the ceiling: what the
//     kernel's terminal layer gives at all);
//   - as the shell of a terminal of the stand-in `gw serve`, attached over the daemon's socket
//     with TerminalManager, its output frames read by the terminal's pump and handed to a page
//     channel that only counts.
// Reported: megabytes per second of each, their ratio, and the longest wait between two output
// messages on the channel (a stall the size of a frame or more shows there). Goal: at least
// 50 MB/s through the terminal, and no wait longer than a few milliseconds.
#include "rt/runtime.hpp"
#include "terminal/terminal.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Lines of printable text, as a build log or a `cat` of source would give.
void write_sample(fs::path const& path, std::size_t bytes)
{
    std::ofstream out(path, std::ios::binary);
    std::string line;
    std::size_t written = 0;
    for (std::size_t n = 0; written < bytes; ++n) {
        line = "line " + std::to_string(n) + ": ";
        while (line.size() < 99)
            line += static_cast<char>('a' + (line.size() * 7 + n) % 26);
        line += '\n';
        out << line;
        written += line.size();
    }
}

// `cat file` on a pty of our own, its master read until the child is gone: bytes and time.
std::pair<std::size_t, Clock::duration> cat_to_pty(fs::path const& file)
{
    struct winsize size {};
    size.ws_col = 120;
    size.ws_row = 40;
    int master = -1;
    auto const start = Clock::now();
    pid_t const pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        ::execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::vector<char> buffer(64 * 1024);
    std::size_t total = 0;
    while (true) {
        auto const n = ::read(master, buffer.data(), buffer.size());
        if (n <= 0)
            break; // EIO once the child has gone
        total += static_cast<std::size_t>(n);
    }
    auto const took = Clock::now() - start;
    ::close(master);
    ::waitpid(pid, nullptr, 0);
    return { total, took };
}

// A page channel that counts what arrives and the longest wait between two output messages.
class CountingOutput final : public terminal::OutputChannel {
public:
    bool send_bytes(std::string_view bytes) override
    {
        auto const now = Clock::now();
        std::scoped_lock lock(m_mutex);
        if (m_last)
            m_longest_gap = std::max(m_longest_gap, now - *m_last);
        m_last = now;
        m_bytes += bytes.size();
        ++m_messages;
        return true;
    }
    bool send_text(std::string json_text) override
    {
        std::scoped_lock lock(m_mutex);
        if (json_text.find("\"exit\"") != std::string::npos)
            m_exited_at = Clock::now();
        else if (json_text.find("\"closed\"") != std::string::npos)
            m_closed = json_text;
        return true;
    }

    struct Seen {
        std::size_t bytes = 0;
        std::size_t messages = 0;
        Clock::duration longest_gap {};
        std::optional<Clock::time_point> exited_at;
        std::optional<std::string> closed;
    };
    Seen seen() const
    {
        std::scoped_lock lock(m_mutex);
        return { m_bytes, m_messages, m_longest_gap, m_exited_at, m_closed };
    }

private:
    mutable std::mutex m_mutex;
    std::size_t m_bytes = 0;
    std::size_t m_messages = 0;
    std::optional<Clock::time_point> m_last;
    Clock::duration m_longest_gap {};
    std::optional<Clock::time_point> m_exited_at;
    std::optional<std::string> m_closed;
};

bool socket_answers(fs::path const& path)
{
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bool const ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

struct TerminalRun {
    CountingOutput::Seen seen;
    Clock::duration took {};
    std::string failure;
};

TerminalRun through_terminal(terminal::TerminalManager& terminals, fs::path const& socket)
{
    auto output = std::make_shared<CountingOutput>();
    auto const start = Clock::now();
    auto opened = asio::co_spawn(rt::executor(),
        terminals.open("bench", gateway::ConnectTarget::socket(socket), terminal::OpenRequest { 120, 40, std::nullopt, std::nullopt, std::nullopt },
            output),
        asio::use_future)
                      .get();
    if (!opened)
        return { {}, {}, opened.error() };
    // The pump hands over the exit when the shell's last output has gone through.
    auto const limit = start + std::chrono::minutes(2);
    while (Clock::now() < limit) {
        auto const seen = output->seen();
        if (seen.exited_at)
            return { seen, *seen.exited_at - start, {} };
        if (seen.closed)
            return { seen, {}, *seen.closed };
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return { output->seen(), {}, "the terminal did not finish within two minutes" };
}

}

int main(int argc, char** argv)
{
    std::size_t const megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    int const runs = argc > 2 ? std::atoi(argv[2]) : 3;

    auto const root = fs::temp_directory_path() / ("bench-terminal-" + std::to_string(::getpid()));
    fs::create_directories(root / "gw");
    auto const sample = root / "sample.txt";
    write_sample(sample, megabytes << 20);

    // The daemon's terminals run `cat` of the sample instead of a login shell.
    std::string const command = "GW_PTY_COMMAND=exec cat '" + sample.string() + "'";
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        env_text.emplace_back(*e);
    env_text.push_back(command);
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    auto const data_dir = (root / "gw").string();
    char const* args[] = { KEST_GW, "serve", "--data-dir", data_dir.c_str(), nullptr };
    pid_t daemon = -1;
    if (::posix_spawn(&daemon, KEST_GW, nullptr, nullptr, const_cast<char**>(args), envp.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", KEST_GW);
        return 1;
    }
    auto const socket = root / "gw" / "gw.sock";
    for (int i = 0; i < 1000 && !socket_answers(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    terminal::TerminalManager terminals;
    int status = 0;
    for (int run = 1; run <= runs; ++run) {
        auto const [pty_bytes, pty_took] = cat_to_pty(sample);
        auto const term = through_terminal(terminals, socket);
        if (!term.failure.empty()) {
            std::fprintf(stderr, "run %d: %s\n", run, term.failure.c_str());
            status = 1;
            break;
        }
        double const pty_rate = static_cast<double>(pty_bytes) / 1e6 / seconds(pty_took);
        double const term_rate = static_cast<double>(term.seen.bytes) / 1e6 / seconds(term.took);
        std::printf("run %d: cat to a pty %8.1f MB/s (%zu bytes) | through the terminal %8.1f MB/s (%zu bytes, %zu messages, "
                    "longest wait %.2f ms) | ratio %.2f\n",
            run, pty_rate, pty_bytes, term_rate, term.seen.bytes, term.seen.messages,
            std::chrono::duration<double, std::milli>(term.seen.longest_gap).count(), term_rate / pty_rate);
        if (term.seen.bytes != pty_bytes) {
            std::fprintf(stderr, "run %d: the terminal delivered %zu bytes, the pty %zu\n", run, term.seen.bytes, pty_bytes);
            status = 1;
        }
    }

    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return status;
}
