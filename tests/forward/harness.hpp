// What the forwarding tests and the forwarding benchmark share: the stand-in relay and daemon as
// child processes, sshd on loopback as the current user, a run time on threads of its own, and
// blocking loopback clients and servers.
#pragma once

#include "pairings/pairing_string.hpp"
#include "support.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <p2p/keys.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace forward_harness {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline bool until(std::function<bool()> const& condition, std::chrono::milliseconds limit = 30s)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

inline std::string read_file(fs::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "kest-forward-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

// Two threads running an io_context, like the app's run time.
class Runtime {
public:
    Runtime()
    {
        for (int i = 0; i < 2; ++i)
            m_threads.emplace_back([this] { m_io.run(); });
    }
    ~Runtime()
    {
        m_work.reset();
        m_io.stop();
        for (auto& thread : m_threads)
            thread.join();
    }
    asio::io_context& io() { return m_io; }
    asio::any_io_executor executor() { return m_io.get_executor(); }

private:
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work = asio::make_work_guard(m_io);
    std::vector<std::thread> m_threads;
};

inline ssize_t receive(int fd, void* buffer, std::size_t size, int flags = 0)
{
    for (;;) {
        auto n = ::recv(fd, buffer, size, flags);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

inline bool send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(std::size_t(n));
    }
    return true;
}

inline int connect_to(std::uint16_t port, int receive_limit_s = 30)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit { receive_limit_s, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in in {};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything until the peer's end of stream; "reset" in `end` when it was reset instead.
struct Received {
    std::string data;
    std::string end; // "eof", "reset", or another errno text
};

inline Received receive_all(int fd)
{
    Received got;
    char buffer[65536];
    for (;;) {
        auto n = receive(fd, buffer, sizeof buffer);
        if (n > 0) {
            got.data.append(buffer, std::size_t(n));
            continue;
        }
        got.end = n == 0 ? "eof" : errno == ECONNRESET ? "reset" : std::strerror(errno);
        return got;
    }
}

// A well-formed pairing string for a machine that is never reached peer-to-peer: a fresh id and a
// relay address nothing listens on.
inline std::string unreachable_pairing()
{
    nlohmann::json payload { { "id", p2p::SecretKey::generate().public_key().to_string() }, { "relays", { "http://127.0.0.1:9/" } } };
    return std::string(pairings::PAIRING_PREFIX) + pairings::encode_base64url(payload.dump());
}

// A socket listening on a free port of 127.0.0.1, and that port.
inline int listen_on_loopback(std::uint16_t& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in {};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    ::listen(fd, 64);
    socklen_t size = sizeof in;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size);
    port = ntohs(in.sin_port);
    return fd;
}

// A loopback TCP server on a thread: for each client, `serve(fd)` runs, then the connection closes.
class Server {
public:
    explicit Server(std::function<void(int)> serve)
        : m_serve(std::move(serve))
    {
        m_fd = listen_on_loopback(m_port);
        m_thread = std::thread([this] {
            for (;;) {
                int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) {
                    if (errno == EINTR)
                        continue;
                    return;
                }
                std::thread([this, client] {
                    int one = 1;
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    m_serve(client);
                    ::close(client);
                }).detach();
            }
        });
    }
    ~Server()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    std::uint16_t port() const { return m_port; }

private:
    std::function<void(int)> m_serve;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

// Reads everything until the client's end of stream, then answers "got N" and closes: only a
// forward that passes the client's half-close on gets the answer.
inline void count_then_answer(int fd)
{
    auto got = receive_all(fd);
    send_all(fd, "got " + std::to_string(got.data.size()));
}

// Echoes until the client ends, then ends too.
inline void echo(int fd)
{
    char buffer[65536];
    for (;;) {
        auto n = receive(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        if (!send_all(fd, std::string_view(buffer, std::size_t(n))))
            break;
    }
    ::shutdown(fd, SHUT_WR);
}

// The stand-in relay, admitting the ids listed in a file.
class Relay {
public:
    Relay(fs::path const& dir, std::vector<p2p::EndpointId> const& admitted)
        : m_admitted(dir / "admitted")
    {
        admit(admitted);
        m_child = std::make_unique<test_support::Child>(
            std::vector<std::string> { test_support::built_program("kest_relay").string(), "--listen", "127.0.0.1:0", "--admit",
                m_admitted.string() },
            std::map<std::string, std::string> {}, dir / "relay.log");
        until([&] {
            auto log = read_file(dir / "relay.log");
            auto at = log.find("listening on ");
            if (at == std::string::npos || log.find('\n', at) == std::string::npos)
                return false;
            auto line = log.substr(at, log.find('\n', at) - at);
            m_url = "http://127.0.0.1:" + line.substr(line.rfind(':') + 1);
            return true;
        });
    }

    // Written beside and renamed, so that the relay never reads half a list.
    void admit(std::vector<p2p::EndpointId> const& ids)
    {
        auto const temporary = m_admitted.string() + ".tmp";
        {
            std::ofstream out(temporary);
            for (auto const& id : ids)
                out << id.to_string() << "\n";
        }
        fs::rename(temporary, m_admitted);
    }

    std::string const& url() const { return m_url; }

private:
    fs::path m_admitted;
    std::unique_ptr<test_support::Child> m_child;
    std::string m_url;
};

// `gw serve` on a data folder, until this goes; with `relay`, listening peer-to-peer there too.
class Daemon {
public:
    // Peer-to-peer: the pairing string `gw p2p --enable` printed; `account_client` may dial it
    // in account mode.
    static std::unique_ptr<Daemon> start(fs::path data_dir, std::optional<std::string> relay_url = std::nullopt,
        std::optional<p2p::EndpointId> account_client = std::nullopt)
    {
        auto daemon = std::unique_ptr<Daemon>(new Daemon(std::move(data_dir)));
        fs::create_directories(daemon->m_dir);
        if (relay_url) {
            std::vector<std::string> argv { test_support::built_program("gw").string(), "p2p", "--enable", "--data-dir",
                daemon->m_dir.string(), "--relay-url", *relay_url };
            if (account_client) {
                argv.push_back("--account-client");
                argv.push_back(account_client->to_string());
            }
            auto enabled = test_support::run_program(argv, {}, 20s);
            if (enabled.exit_code != 0)
                return nullptr;
            auto end = enabled.out.find_last_not_of('\n');
            auto start = enabled.out.rfind('\n', end);
            daemon->m_pairing = enabled.out.substr(start == std::string::npos ? 0 : start + 1,
                end - (start == std::string::npos ? 0 : start + 1) + 1);
        }
        daemon->m_child = std::make_unique<test_support::Child>(
            std::vector<std::string> { test_support::built_program("gw").string(), "serve", "--data-dir", daemon->m_dir.string() },
            std::map<std::string, std::string> {}, daemon->m_dir / "serve.log");
        if (!until([&] { return fs::exists(daemon->m_dir / "gw.sock"); }))
            return nullptr;
        fs::create_directories(daemon->m_dir / "bin");
        fs::create_symlink(test_support::built_program("gw"), daemon->m_dir / "bin/gw");
        return daemon;
    }

    // Stops the daemon and starts it again on the same data folder (same key, same pairing).
    void restart()
    {
        m_child.reset();
        m_child = std::make_unique<test_support::Child>(
            std::vector<std::string> { test_support::built_program("gw").string(), "serve", "--data-dir", m_dir.string() },
            std::map<std::string, std::string> {}, m_dir / "serve.log");
    }

    fs::path const& data_dir() const { return m_dir; }
    std::string const& pairing() const { return m_pairing; }
    std::string log() const { return read_file(m_dir / "serve.log"); }

private:
    explicit Daemon(fs::path dir) : m_dir(std::move(dir)) { }
    fs::path m_dir;
    std::string m_pairing;
    std::unique_ptr<test_support::Child> m_child;
};

using test_support::LoopbackSshd;

}
