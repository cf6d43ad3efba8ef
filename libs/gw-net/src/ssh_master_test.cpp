// The machine's shared SSH connection, through a real sshd on loopback: logins are counted in
// sshd's own log, the master is found among the processes by its command line. The machine's `gw`
// is a script in the test's folder that agrees to the connection and echoes.
#include "gw_net/forward.hpp"

#include "support.hpp"
#include "test_runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using gw_net::forward::Forwarder;
using gw_net::forward::Host;
namespace fs = std::filesystem;

using gw_net::testing::Runtime;

std::string read_text(fs::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> command_line(int pid)
{
    auto const raw = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < raw.size()) {
        auto end = raw.find('\0', start);
        if (end == std::string::npos)
            end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// The machine's gateway in the test's folder: agrees to any connection, then echoes.
std::string const GW = R"(#!/bin/sh
IFS= read -r line
printf '{"id":1,"result":{}}\n'
exec cat
)";

// Sends `data`, ends its side, and reads everything back.
std::string echo_through(std::uint16_t port, std::string const& data)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit { 60, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in in {};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
        ::close(fd);
        return "no connection";
    }
    (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char buffer[4096];
    for (;;) {
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            got.append(buffer, std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            got += " [errno " + std::to_string(errno) + "]";
        break;
    }
    ::close(fd);
    return got;
}

std::string pairing()
{
    // Never dialled: the SSH host wins. A key of its own makes it a valid pairing string.
    auto const payload = nlohmann::json { { "id", p2p::SecretKey::generate().public_key().to_string() },
        { "relays", { "http://127.0.0.1:9/" } } }.dump();
    static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (unsigned char c : payload) {
        bits = (bits << 8) | c;
        held += 8;
        while (held >= 6) {
            held -= 6;
            out += alphabet[(bits >> held) & 63];
        }
    }
    if (held > 0)
        out += alphabet[(bits << (6 - held)) & 63];
    return "kestranep2p1:" + out;
}

class SharedSsh : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (sshd.problem())
            GTEST_SKIP() << "sshd could not start on loopback: " << *sshd.problem();
        char pattern[] = "/tmp/gw-net-ssh-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        data_dir = pattern;
        fs::create_directories(data_dir / "bin");
        std::ofstream(data_dir / "bin" / "gw") << GW;
        fs::permissions(data_dir / "bin" / "gw", fs::perms::owner_all);
        options.ssh_program = sshd.ssh().string();
        options.ssh_open = 60s;
        options.ssh_read = 60s;
    }
    void TearDown() override
    {
        std::error_code ignored;
        if (!data_dir.empty())
            fs::remove_all(data_dir, ignored);
    }

    Host machine() const { return Host { "box", "Box", pairing(), gw_net::forward::SshHost { "box", data_dir.string() } }; }

    // Logins sshd accepted so far.
    int logins() const
    {
        auto const log = read_text(sshd.bin().parent_path() / "sshd.log");
        int count = 0;
        for (std::size_t at = log.find("Accepted publickey"); at != std::string::npos; at = log.find("Accepted publickey", at + 1))
            ++count;
        return count;
    }

    // The shared connections running to this test's sshd: ssh children told to be masters, with
    // its client configuration.
    std::vector<int> masters() const { return ssh_processes(true); }

    // Every ssh running with this test's client configuration, masters or not.
    std::vector<int> ssh_processes(bool masters_only = false) const
    {
        std::vector<int> found;
        std::error_code ec;
        for (auto const& entry : fs::directory_iterator("/proc", ec)) {
            auto const name = entry.path().filename().string();
            if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
                continue;
            auto const args = command_line(std::stoi(name));
            bool const ours = std::find(args.begin(), args.end(), sshd.config().string()) != args.end();
            bool const master = std::find(args.begin(), args.end(), "ControlMaster=yes") != args.end();
            // A zombie has an empty command line, so it is never counted.
            if (ours && (master || !masters_only))
                found.push_back(std::stoi(name));
        }
        return found;
    }

    // The machine's `gw pipe` processes, one per session.
    std::vector<int> gateways() const
    {
        std::vector<int> found;
        std::error_code ec;
        auto const program = (data_dir / "bin" / "gw").string();
        for (auto const& entry : fs::directory_iterator("/proc", ec)) {
            auto const name = entry.path().filename().string();
            if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
                continue;
            auto const args = command_line(std::stoi(name));
            if (std::find(args.begin(), args.end(), program) != args.end() && std::find(args.begin(), args.end(), "pipe") != args.end())
                found.push_back(std::stoi(name));
        }
        return found;
    }

    bool eventually(std::function<bool()> const& condition) const { return test_support::eventually(condition, 60s); }

    test_support::LoopbackSshd sshd;
    fs::path data_dir;
    gw_net::forward::Options options;
    Runtime runtime;
};

TEST_F(SharedSsh, LaterConnectionsRideTheFirstLogin)
{
    Forwarder forwarder(runtime.executor(), { machine() }, p2p::SecretKey::generate(), options);
    auto first = forwarder.open("box", 5432, std::uint16_t(test_support::free_tcp_port()), true);
    auto second = forwarder.open("box", 5433, std::uint16_t(test_support::free_tcp_port()), true);
    ASSERT_TRUE(first && second);
    int const before = logins();

    EXPECT_EQ(echo_through(first->local, "one"), "one");
    EXPECT_EQ(echo_through(first->local, "two"), "two");
    EXPECT_EQ(echo_through(second->local, std::string(300'000, 'x')), std::string(300'000, 'x'));
    // Two at once, both through the same master.
    std::string parallel;
    std::thread other([&] { parallel = echo_through(second->local, "parallel"); });
    EXPECT_EQ(echo_through(first->local, "side by side"), "side by side");
    other.join();
    EXPECT_EQ(parallel, "parallel");

    EXPECT_EQ(logins() - before, 1) << read_text(sshd.bin().parent_path() / "sshd.log");
    EXPECT_EQ(masters().size(), 1u);
    for (auto const& row : forwarder.list())
        EXPECT_FALSE(row.last_error) << *row.last_error;
}

TEST_F(SharedSsh, AKilledMasterIsReplacedAtTheNextConnection)
{
    Forwarder forwarder(runtime.executor(), { machine() }, p2p::SecretKey::generate(), options);
    auto opened = forwarder.open("box", 5432, std::uint16_t(test_support::free_tcp_port()), true);
    ASSERT_TRUE(opened);
    ASSERT_EQ(echo_through(opened->local, "before"), "before");
    // Once the session for the next connection is up over it (else that ssh, finding no master,
    // would log in on its own, which is its fallback but not what is counted here).
    ASSERT_TRUE(eventually([&] { return gateways().size() == 1; }));
    auto const killed = masters();
    ASSERT_EQ(killed.size(), 1u);
    ::kill(killed.front(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return masters().empty(); }));

    EXPECT_EQ(echo_through(opened->local, "after"), "after");
    // On a busy machine that connection may have ridden a session made ahead while the master was
    // going, which logs in on its own; the master is back by the next connections.
    ASSERT_TRUE(eventually([&] { return masters().size() == 1 || (echo_through(opened->local, "more") == "more" && masters().size() == 1); }));
    auto const now = masters();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now.front(), killed.front());
    // However many logins the replacement took (on a busy machine a session made ahead while the
    // old master was going logs in on its own, which is its fallback), what follows rides the new
    // master: once its session ahead is up, another connection costs no login.
    ASSERT_TRUE(eventually([&] { return gateways().size() == 1; }));
    int const replaced = logins();
    EXPECT_EQ(echo_through(opened->local, "again"), "again");
    EXPECT_EQ(logins(), replaced);
    EXPECT_EQ(masters(), now);
}

TEST_F(SharedSsh, ASessionMadeAheadThatEndedIsReplacedUnnoticed)
{
    Forwarder forwarder(runtime.executor(), { machine() }, p2p::SecretKey::generate(), options);
    auto opened = forwarder.open("box", 5432, std::uint16_t(test_support::free_tcp_port()), true);
    ASSERT_TRUE(opened);
    ASSERT_EQ(echo_through(opened->local, "first"), "first");
    // The machine's side of the session waiting for the next connection ends (as when its
    // gateway restarted).
    std::vector<int> waiting;
    ASSERT_TRUE(eventually([&] {
        waiting = gateways();
        return waiting.size() == 1;
    }));
    ::kill(waiting.front(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return gateways().empty(); }));

    EXPECT_EQ(echo_through(opened->local, "second"), "second");
    EXPECT_FALSE(forwarder.list().front().last_error);
    EXPECT_EQ(masters().size(), 1u);
}

TEST_F(SharedSsh, TheMasterEndsWithTheMachinesLastForward)
{
    Forwarder forwarder(runtime.executor(), { machine() }, p2p::SecretKey::generate(), options);
    auto first = forwarder.open("box", 5432, std::uint16_t(test_support::free_tcp_port()), true);
    auto second = forwarder.open("box", 5433, std::uint16_t(test_support::free_tcp_port()), true);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(echo_through(first->local, "x"), "x");
    ASSERT_EQ(masters().size(), 1u);

    // Another forward of the machine still rides it.
    forwarder.close(first->id);
    int const before = logins();
    EXPECT_EQ(echo_through(second->local, "still"), "still");
    EXPECT_EQ(logins(), before);
    EXPECT_EQ(masters().size(), 1u);

    forwarder.close(second->id);
    EXPECT_TRUE(eventually([&] { return masters().empty(); }));
    // Nor is any session of it left, the one made ahead for the next connection included.
    EXPECT_TRUE(eventually([&] { return ssh_processes().empty(); }));

    // A forward opened later starts a new one.
    auto third = forwarder.open("box", 5434, std::uint16_t(test_support::free_tcp_port()), true);
    ASSERT_TRUE(third);
    EXPECT_EQ(echo_through(third->local, "new"), "new");
    EXPECT_EQ(masters().size(), 1u);
    forwarder.close_all();
    EXPECT_TRUE(eventually([&] { return ssh_processes().empty(); }));
}

TEST_F(SharedSsh, NoMasterOutlivesItsForwarderOrItsMachine)
{
    {
        Forwarder forwarder(runtime.executor(), { machine() }, p2p::SecretKey::generate(), options);
        auto opened = forwarder.open("box", 5432, std::uint16_t(test_support::free_tcp_port()), true);
        ASSERT_TRUE(opened);
        ASSERT_EQ(echo_through(opened->local, "x"), "x");
        ASSERT_EQ(masters().size(), 1u);
        // The machine leaves the list while its forward stays open.
        forwarder.set_machines({});
        EXPECT_TRUE(eventually([&] { return masters().empty(); }));
        forwarder.set_machines({ machine() });
        ASSERT_EQ(echo_through(opened->local, "back"), "back");
        ASSERT_EQ(masters().size(), 1u);
    }
    EXPECT_TRUE(eventually([&] { return ssh_processes().empty(); }));
}

TEST_F(SharedSsh, WithoutAMasterEachConnectionLogsInOnItsOwn)
{
    // An ssh that refuses to be a master, as a client configured against it would.
    auto const refusing = data_dir / "refusing-ssh";
    std::ofstream(refusing) << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = ControlMaster=yes ] && exit 255; done\nexec '"
                            << sshd.ssh().string() << "' \"$@\"\n";
    fs::permissions(refusing, fs::perms::owner_all);
    options.ssh_program = refusing.string();
    Forwarder forwarder(runtime.executor(), { machine() }, p2p::SecretKey::generate(), options);
    auto opened = forwarder.open("box", 5432, std::uint16_t(test_support::free_tcp_port()), true);
    ASSERT_TRUE(opened);
    int const before = logins();
    EXPECT_EQ(echo_through(opened->local, "one"), "one");
    EXPECT_EQ(echo_through(opened->local, "two"), "two");
    EXPECT_EQ(logins() - before, 2);
    EXPECT_TRUE(masters().empty());
}

}
