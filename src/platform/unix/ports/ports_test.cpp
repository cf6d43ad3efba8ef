// Holders and claims against real listening sockets of child processes on loopback.
#include "platform/unix/ports/ports.hpp"

#include "gateway/testing/fake_gateway.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

namespace {

using namespace std::chrono_literals;
namespace ports = platform::unix::ports;

// A listening socket on 127.0.0.1 (or `address`) with a port the system picked.
int listen_on(in_addr_t address, std::uint16_t& port)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int const on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    // A port of 0 on entry asks the system to pick one; getsockname below reads back the choice,
    // which the caller gets through `port`.
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0)
        return -1;
    socklen_t length = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    port = ntohs(sa.sin_port);
    return fd;
}

// A child that listens on loopback and waits; `ignore_term` makes it shrug off SIGTERM.
struct Server {
    pid_t pid = -1;
    std::uint16_t port = 0;

    explicit Server(bool ignore_term = false, in_addr_t address = htonl(INADDR_LOOPBACK))
    {
        // The pipe carries the chosen port back and also serves as the ready signal: the child
        // writes only after listen, so once the read returns a port the socket accepts
        // connections.
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            // Set before the port is written, so the parent can't send SIGTERM while the default
            // action is still in place.
            if (ignore_term)
                ::signal(SIGTERM, SIG_IGN);
            // Stays 0 when listen_on fails, which the tests catch by asserting a port above 0.
            std::uint16_t chosen = 0;
            int const fd = listen_on(address, chosen);
            (void)::write(ready[1], &chosen, sizeof chosen);
            if (fd < 0)
                ::_exit(1);
            // The child must never leave the constructor, or it would go on running the parent's
            // tests.
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        if (::read(ready[0], &port, sizeof port) != sizeof port)
            port = 0;
        ::close(ready[0]);
    }
    ~Server()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Whether the child has ended (reaping it).
    bool ended()
    {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // Once reaped, the pid may be given to another process, so it is forgotten here to
            // keep the destructor from killing that one. Later calls then return true through the
            // last line.
            pid = -1;
            return true;
        }
        return pid < 0;
    }
};

template <class F>
auto run(F make)
{
    asio::io_context io;
    using Result = typename decltype(make())::value_type;
    // Filled from inside the coroutine, so it starts empty; the dereference below relies on the
    // coroutine having finished. `make` is called by reference within it and stays alive until
    // this function returns.
    std::optional<Result> result;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> { result.emplace(co_await make()); });
    return std::move(*result);
}

TEST(PortHolders, AreTheLoopbackListenersOfOtherProcessesOneRowEach)
{
    Server server;
    ASSERT_GT(server.port, 0);
    // Port 1 is expected to have no listener: a port that is asked for but not held adds no row.
    auto rows = ports::holders({ server.port, 1 });
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].pid, server.pid);
    EXPECT_EQ((*rows)[0].port, server.port);
    EXPECT_FALSE((*rows)[0].process.empty());
    // The child is forked without an exec, so its command line is still that of this test binary.
    EXPECT_NE((*rows)[0].command.find("platform_test"), std::string::npos) << (*rows)[0].command;
    EXPECT_EQ(nlohmann::json((*rows)[0])["pid"], server.pid);

    // This process's own listener never counts; no ports, no rows.
    std::uint16_t own = 0;
    int const fd = listen_on(htonl(INADDR_LOOPBACK), own);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ports::holders({ own })->empty());
    ::close(fd);
    EXPECT_TRUE(ports::holders({})->empty());
}

TEST(PortHolders, CountOnlyLoopbackAndWildcardAddresses)
{
    auto const me = std::to_string(::geteuid());
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // literal.
    char pattern[] = "/tmp/kest-ports-XXXXXX";
    std::filesystem::path const proc = ::mkdtemp(pattern);
    std::filesystem::create_directories(proc / "net");
    // Builds one row in the layout of /proc/net/tcp, with the port in hex: 1435 is 5173, the port
    // asked for below. The inode ties the row to a descriptor of a process.
    auto const line = [&](std::string local, std::string inode) {
        return "0: " + local + " 00000000:0000 0A 0:0 0:0 0 " + me + " 0 " + inode + " 1\n";
    };
    std::ofstream(proc / "net/tcp") << "header\n"
                                    << line("0100007F:1435", "1") << line("00000000:1435", "2") << line("0A01A8C0:1435", "3");
    std::ofstream(proc / "net/tcp6") << "header\n" << line("00000000000000000000000001000000:1435", "4");
    // Gives all four sockets to a made-up pid 77 through links like those in a real /proc, where
    // fd 3 points to "socket:[1]". The links need no existing target.
    for (auto [fd, inode] : { std::pair { 3, 1 }, { 4, 2 }, { 5, 3 }, { 6, 4 } }) {
        std::filesystem::create_directories(proc / "77/fd");
        std::filesystem::create_symlink("socket:[" + std::to_string(inode) + "]", proc / "77/fd" / std::to_string(fd));
    }
    auto pairs = ports::listening_pids({ 5173 }, proc);
    ASSERT_TRUE(pairs);
    EXPECT_EQ(pairs->size(), 3u) << "127.0.0.1, 0.0.0.0 and ::1; never the LAN address";
    std::filesystem::remove_all(proc);
}

TEST(PortClaim, RefusesPidsItMustNotStop)
{
    // The pid is refused before any lookup, so port 80 needs no listener here.
    for (std::int32_t pid : { 0, -1, static_cast<std::int32_t>(::getpid()) }) {
        auto claimed = run([pid] { return ports::claim(80, pid); });
        ASSERT_FALSE(claimed);
        EXPECT_EQ(claimed.error(), (ports::PortsError { "pid " + std::to_string(pid) + " can't be stopped from here", false }));
    }
}

TEST(PortClaim, APidThatDoesNotHoldThePortIsLeftAlone)
{
    Server server;
    Server other;
    // `other` listens too, but on a different port, so the claim succeeds without pinning or
    // signalling it.
    auto claimed = run([&] { return ports::claim(server.port, other.pid); });
    EXPECT_TRUE(claimed);
    EXPECT_FALSE(other.ended()) << "nothing was signalled";
}

TEST(PortClaim, StopsAServerWithSigtermAndOneThatIgnoresItWithSigkill)
{
    struct Case {
        char const* name;
        bool ignore_term;
    };
    // The first server should go within a few 20 ms checks, far inside its 20 s SIGTERM phase. The
    // second sits out 300 ms and then falls to SIGKILL.
    for (auto const& c : { Case { "stops on SIGTERM", false }, Case { "ignores SIGTERM", true } }) {
        Server server(c.ignore_term);
        ASSERT_GT(server.port, 0) << c.name;
        // Short phases: the test waits on the outcome, not on the clock.
        ports::ClaimTiming timing { 20ms, c.ignore_term ? 300ms : 20s, 20s };
        auto claimed = run([&] { return ports::claim(server.port, server.pid, timing); });
        EXPECT_TRUE(claimed) << c.name << ": " << (claimed ? "" : claimed.error().message);
        // The killed child remains a zombie until the Server destructor waits for it, but its
        // socket is already closed, so the port counts as free.
        EXPECT_TRUE(ports::holders({ server.port })->empty()) << c.name;
    }
}

}
