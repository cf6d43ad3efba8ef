#include "pipe.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace gw {

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;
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
        complain(fmt::format("cannot reach the daemon at {}: {}", path.string(), std::strerror(errno)));
        ::close(fd);
        return -1;
    }
    // Only a daemon of this user (or root) may be spoken to, as the daemon itself takes only
    // clients of its own user: whoever else listens there would read everything sent.
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        complain(fmt::format("cannot tell who listens at {}: {}", path.string(), std::strerror(errno)));
        ::close(fd);
        return -1;
    }
    if (credentials.uid != ::geteuid() && credentials.uid != 0) {
        complain(fmt::format("the process listening at {} runs as user {}, not as this user; refusing to talk to it",
            path.string(), credentials.uid));
        ::close(fd);
        return -1;
    }
    return fd;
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

} // namespace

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

    // The daemon's side decides the end: when it closes, the whole process ends, even while
    // standard input is still open.
    std::thread from_daemon([fd] {
        std::string out(kBufferBytes, '\0');
        for (;;) {
            auto got = read_some(fd, out.data(), out.size());
            if (got == 0)
                ::_exit(0);
            if (got < 0 || !write_all(STDOUT_FILENO, out.data(), static_cast<std::size_t>(got)))
                ::_exit(1);
        }
    });
    do {
        if (!write_all(fd, buffer.data(), static_cast<std::size_t>(n)))
            break;
        n = read_some(STDIN_FILENO, buffer.data(), buffer.size());
    } while (n > 0);
    // Standard input ended: tell the daemon, and wait for it to finish answering.
    ::shutdown(fd, SHUT_WR);
    from_daemon.join();
    return 0;
}

} // namespace gw
