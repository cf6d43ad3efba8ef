#include "pipe.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace gw {

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;
// Standard input and output, when they are pipes, are asked for this much room.
constexpr int kPipeBytes = 1 << 20;
// The probe answers well within the 4 s a client gives it.
constexpr std::chrono::milliseconds kProbeLimit { 3000 };
// A hello answer is small; a probe reads at most this much while looking for it.
constexpr std::size_t kMaxProbeBytes = 1 << 20;
constexpr std::string_view kProbeRequest = "{\"id\":1,\"method\":\"hello\",\"params\":{\"protocol\":1}}\n";

void complain(std::string const& message)
{
    auto text = fmt::format("gw pipe: {}\n", message);
    [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, text.data(), text.size());
}

bool write_all(int fd, char const* data, std::size_t size)
{
    while (size > 0) {
        auto n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

ssize_t read_some(int fd, char* data, std::size_t size)
{
    for (;;) {
        auto n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

int connect_to(std::filesystem::path const& path)
{
    // Only a daemon of this user (or root) may be spoken to, as the daemon itself takes only
    // clients of its own user: whoever else listens there would read everything sent.
    return connect_to_user_socket(path, "the daemon", true, complain);
}

bool answers_probe(std::string_view line)
{
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return false;
    auto id = value.find("id");
    if (id == value.end() || !id->is_number_integer() || id->get<std::int64_t>() != 1)
        return false;
    return value.contains("result") || value.contains("error");
}

int probe(int fd, std::filesystem::path const& path)
{
    if (!write_all(fd, kProbeRequest.data(), kProbeRequest.size())) {
        complain(fmt::format("cannot write to the daemon at {}", path.string()));
        return 1;
    }
    auto const deadline = std::chrono::steady_clock::now() + kProbeLimit;
    std::string received;
    char buffer[4096];
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd ready { fd, POLLIN, 0 };
        int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            break;
        auto n = read_some(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = received.find('\n')) != std::string::npos) {
            if (answers_probe(std::string_view(received).substr(0, newline)))
                return 0;
            received.erase(0, newline + 1);
        }
        if (received.size() > kMaxProbeBytes)
            break;
    }
    complain(fmt::format("the daemon at {} did not answer", path.string()));
    return 1;
}

// Roomy pipes on standard input and output, so that the SSH server on the other end moves large
// pieces at a time instead of waking this process for every 64 KiB; and non-blocking, as one
// thread serves both directions. Only pipes and sockets are switched: they are this process's
// own, while a terminal would be shared with the shell that started it.
void prepare(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return;
    if (S_ISFIFO(status.st_mode))
        ::fcntl(fd, F_SETPIPE_SZ, kPipeBytes); // a wish: the system's limit may keep it smaller
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool writable_now(int fd)
{
    pollfd ready { fd, POLLOUT, 0 };
    return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLOUT);
}

// One direction of the bridge: from `from` to `to`. Moved inside the kernel with splice(2) while
// one of the two is a pipe (the bytes never pass through this process), else copied through a
// buffer. Each step makes one move, or says what it has to wait for before the next.
class Flow {
public:
    enum class Step { moved, wait_from, wait_to, ended, failed };

    Flow(int from, int to) : m_from(from), m_to(to) { }

    int from() const { return m_from; }
    int to() const { return m_to; }

    Step step()
    {
        if (m_splice) {
            auto n = ::splice(m_from, nullptr, m_to, nullptr, std::size_t(kPipeBytes), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            // Less than asked for: most likely the source is drained, and waiting for it saves
            // the calls that would find out (a full destination shows on the next step).
            if (n > 0)
                return std::size_t(n) < std::size_t(kPipeBytes) ? Step::wait_from : Step::moved;
            if (n == 0)
                return Step::ended;
            if (errno == EINTR)
                return Step::moved;
            if (would_block(errno)) {
                // Either side may be the one that is not ready. Bytes waiting at the source, or a
                // destination with no room (also when the source holds just its end of stream),
                // mean waiting for the destination.
                int queued = 0;
                if ((::ioctl(m_from, FIONREAD, &queued) == 0 && queued > 0) || !writable_now(m_to))
                    return Step::wait_to;
                return Step::wait_from;
            }
            if (errno != EINVAL)
                return Step::failed;
            // Neither end is a pipe (or the system cannot splice these): nothing was taken yet.
            m_splice = false;
            m_buffer.resize(kBufferBytes);
        }
        if (m_start == m_end) {
            if (m_eof)
                return Step::ended;
            auto n = ::read(m_from, m_buffer.data(), m_buffer.size());
            if (n > 0) {
                m_start = 0;
                m_end = std::size_t(n);
                return Step::moved;
            }
            if (n == 0) {
                m_eof = true;
                return Step::ended;
            }
            if (errno == EINTR)
                return Step::moved;
            return would_block(errno) ? Step::wait_from : Step::failed;
        }
        auto n = ::write(m_to, m_buffer.data() + m_start, m_end - m_start);
        if (n > 0) {
            m_start += std::size_t(n);
            return Step::moved;
        }
        if (n < 0 && errno == EINTR)
            return Step::moved;
        return n < 0 && would_block(errno) ? Step::wait_to : Step::failed;
    }

private:
    int m_from;
    int m_to;
    bool m_splice = true;
    std::vector<char> m_buffer;
    std::size_t m_start = 0;
    std::size_t m_end = 0;
    bool m_eof = false;
};

// Runs both directions on this one thread until the daemon's side ends. The end of standard input
// (or a failure to pass it on) shuts down the socket's writing side, so that the daemon sees the
// end of stream and finishes answering; the daemon's end of stream ends the process, even while
// standard input is still open. Returns the exit status: 0 when the daemon's side ended, 1 when
// passing it on failed.
int bridge(Flow* up, Flow& down)
{
    using Step = Flow::Step;
    // A flow that keeps moving yields after this many moves, so that the other direction is
    // never starved.
    constexpr int kMovesPerTurn = 16;
    auto run = [](Flow& flow) {
        Step step = Step::moved;
        for (int i = 0; i < kMovesPerTurn && step == Step::moved; ++i)
            step = flow.step();
        return step;
    };
    auto waited = [](Flow& flow, Step state) {
        return state == Step::wait_from ? pollfd { flow.from(), POLLIN, 0 } : pollfd { flow.to(), POLLOUT, 0 };
    };
    Step up_state = Step::moved;
    Step down_state = Step::moved;
    for (;;) {
        if (up && up_state == Step::moved) {
            up_state = run(*up);
            if (up_state == Step::ended || up_state == Step::failed) {
                ::shutdown(up->to(), SHUT_WR);
                up = nullptr;
            }
        }
        if (down_state == Step::moved) {
            down_state = run(down);
            if (down_state == Step::ended)
                return 0;
            if (down_state == Step::failed)
                return 1;
        }
        // Wait for what the waiting flows need; not at all while one of them can go on.
        pollfd fds[2];
        Step* states[2];
        nfds_t count = 0;
        if (up && up_state != Step::moved) {
            fds[count] = waited(*up, up_state);
            states[count++] = &up_state;
        }
        if (down_state != Step::moved) {
            fds[count] = waited(down, down_state);
            states[count++] = &down_state;
        }
        bool const busy = (up && up_state == Step::moved) || down_state == Step::moved;
        if (count == 0)
            continue;
        int const ready = ::poll(fds, count, busy ? 0 : -1);
        if (ready < 0 && errno != EINTR)
            return 1;
        for (nfds_t i = 0; ready > 0 && i < count; ++i)
            if (fds[i].revents != 0)
                *states[i] = Step::moved;
    }
}

} // namespace

int bridge_standard_streams(int fd)
{
    prepare(STDIN_FILENO);
    prepare(STDOUT_FILENO);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    Flow up(STDIN_FILENO, fd);
    Flow down(fd, STDOUT_FILENO);
    return bridge(&up, down);
}

int connect_to_user_socket(std::filesystem::path const& path, std::string_view what, bool root_too,
    std::function<void(std::string const&)> const& complain)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) {
        complain(fmt::format("the socket path {} is too long", path.string()));
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        complain(std::strerror(errno));
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        complain(fmt::format("cannot reach {} at {}: {}", what, path.string(), std::strerror(errno)));
        ::close(fd);
        return -1;
    }
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        complain(fmt::format("cannot tell who listens at {}: {}", path.string(), std::strerror(errno)));
        ::close(fd);
        return -1;
    }
    if (credentials.uid != ::geteuid() && !(root_too && credentials.uid == 0)) {
        complain(fmt::format("the process listening at {} runs as user {}, not as this user; refusing to talk to it",
            path.string(), credentials.uid));
        ::close(fd);
        return -1;
    }
    return fd;
}

int pipe_to_daemon(std::filesystem::path const& data_dir)
{
    auto const path = data_dir / "gw.sock";
    int fd = connect_to(path);
    if (fd < 0)
        return 1;

    std::string buffer(kBufferBytes, '\0');
    auto n = read_some(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0) {
        complain(fmt::format("cannot read standard input: {}", std::strerror(errno)));
        return 1;
    }
    if (n == 0)
        return probe(fd, path);

    prepare(STDIN_FILENO);
    prepare(STDOUT_FILENO);
    bool const first_written = write_all(fd, buffer.data(), static_cast<std::size_t>(n));
    buffer = {};
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    Flow up(STDIN_FILENO, fd);
    Flow down(fd, STDOUT_FILENO);
    if (!first_written) {
        // The daemon stopped reading at once: what it still says is passed on all the same.
        ::shutdown(fd, SHUT_WR);
        return bridge(nullptr, down);
    }
    return bridge(&up, down);
}

} // namespace gw
