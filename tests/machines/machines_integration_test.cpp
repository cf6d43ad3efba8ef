// The machine directory's commands against the stand-in daemon `gw`, over real sockets: the local
// connect starts one actor that reaches the daemon; forgetting a machine connected over SSH drops
// its connection, its pairing and its SSH host entry.
#include "gateway/commands.hpp"
#include "gateway/manager.hpp"
#include "gateway/testing/fake_gateway.hpp"
#include "hosts/connect.hpp"
#include "hosts/testing/files.hpp"
#include "machines/connect.hpp"
#include "pairings/commands.hpp"
#include "platform/unix/testing/scoped_env.hpp"
#include "offline_services.hpp"
#include "support.hpp"

#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

namespace {

using namespace std::chrono_literals;
using gateway::testing::eventually;
using gateway::testing::RecordingSink;
using hosts::testing::read_file;
using hosts::testing::TempDir;
using hosts::testing::TestMachine;
using nlohmann::json;
namespace fs = std::filesystem;

// `gw serve` with the built `gw` also at DATA/bin/gw, as an SSH install leaves it.
std::unique_ptr<test_support::GwDaemon> installed_daemon(fs::path data_dir)
{
    auto daemon = std::make_unique<test_support::GwDaemon>(std::move(data_dir));
    daemon->install_bundled();
    return daemon->start() ? std::move(daemon) : nullptr;
}

// Lets a coroutine wait for a reply that runs as a task of its own.
template <class T>
using Outcome = std::shared_ptr<std::optional<T>>;

Outcome<std::expected<std::string, json>> start_request(asio::io_context& io, gateway::GatewayManager& manager,
    std::string host_id)
{
    auto outcome = std::make_shared<std::optional<std::expected<std::string, json>>>();
    asio::co_spawn(io, [&manager, outcome, host_id]() -> asio::awaitable<void> {
        outcome->emplace(co_await gateway::gw_request(manager, host_id, "session.list", json::object(), "page-1"));
    }, asio::detached);
    return outcome;
}

TEST(MachinesIntegration, HostConnectStartsOneActorForThisComputer)
{
    TempDir dir;
    auto const installed = installed_daemon(dir.path() / "gw");
    ASSERT_TRUE(installed);
    auto const& daemon = *installed;
    platform::unix::testing::ScopedEnv env;
    env.set("GW_DATA_DIR", daemon.data_dir().string());

    asio::io_context io;
    gateway::GatewayManager manager(io.get_executor());
    auto sink = std::make_shared<RecordingSink>();
    int follow_ups = 0;
    hosts::LocalFollowUp const follow_up {[&] { ++follow_ups; }, [&] { ++follow_ups; }};
    std::vector<std::expected<std::string, json>> replies;
    std::optional<std::expected<std::string, json>> listed;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        replies.push_back(co_await hosts::connect_local(manager, "local", sink, follow_up));
        if (!co_await eventually([&] { return sink->count("gateway.connected") > 0; }, 20s))
            co_return;
        replies.push_back(co_await hosts::connect_local(manager, "local", sink, follow_up));
        auto request = start_request(io, manager, "local");
        co_await eventually([&] { return request->has_value(); }, 20s);
        listed = **request;
    });

    ASSERT_EQ(replies.size(), 2u);
    for (auto const& reply : replies)
        EXPECT_EQ(reply, (daemon.data_dir() / "gw.sock").string());
    EXPECT_EQ(follow_ups, 4);
    ASSERT_TRUE(listed);
    ASSERT_TRUE(*listed) << listed->error().dump();
    EXPECT_TRUE(json::parse(**listed).contains("sessions"));
    // The second connect found the live connection and left it alone.
    EXPECT_EQ(sink->count("gateway.connected"), 1u);
    EXPECT_TRUE(sink->params_of("gateway.connection_error").empty());
}

TEST(MachinesIntegration, HostForgetDropsTheConnectionThePairingAndTheSshEntry)
{
    TempDir dir;
    auto const installed = installed_daemon(dir.path() / "gw");
    ASSERT_TRUE(installed);
    auto const& daemon = *installed;
    // An `ssh` that runs the remote command on this computer.
    hosts::testing::write_file(dir.path() / "bin" / "ssh", "#!/bin/sh\nfor last; do :; done\nexec /bin/sh -c \"$last\"\n");
    fs::permissions(dir.path() / "bin" / "ssh", fs::perms::owner_all);
    platform::unix::testing::ScopedEnv env;
    env.set("PATH", (dir.path() / "bin").string() + ":" + std::getenv("PATH"));

    auto const machine = TestMachine::make();
    auto const other = TestMachine::make();
    pairings::PairingStore const pairings(dir.path() / "client" / "pairings.json");
    ssh_hosts::SshHostStore const ssh(dir.path() / "client" / "ssh_hosts.json");
    ASSERT_TRUE(pairings.save(machine.host_id, machine.pairing("secret")));
    ASSERT_TRUE(pairings.save(other.host_id, other.pairing("secret")));
    ASSERT_TRUE(ssh.save(machine.host_id, {"box", daemon.data_dir().string()}));

    auto const services = test_support::offline_services(pairings.path(), dir.path() / "client", ssh.path());

    asio::io_context io;
    gateway::GatewayManager manager(io.get_executor());
    auto sink = std::make_shared<RecordingSink>();
    bool connected = false;
    std::expected<void, std::string> forgotten;
    std::optional<gateway::ConnectTarget> target_after;
    std::optional<std::expected<std::string, json>> request_after;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        auto const done = co_await machines::connect_machine(manager, sink, services, machine.host_id);
        EXPECT_TRUE(done) << done.error().text();
        connected = co_await eventually([&] { return sink->count("gateway.connected") > 0; }, 30s);
        if (!connected)
            co_return;
        forgotten = co_await pairings::forget_host(manager, pairings, ssh, machine.host_id);
        target_after = co_await manager.target(machine.host_id);
        auto request = start_request(io, manager, machine.host_id);
        co_await eventually([&] { return request->has_value(); }, 20s);
        request_after = **request;
    }, 90s);

    ASSERT_TRUE(connected) << "the machine never connected over the fake ssh";
    ASSERT_TRUE(forgotten) << forgotten.error();
    EXPECT_EQ(pairings::PairingStore::load(pairings.path()), (pairings::PairingMap {{other.host_id, other.pairing("secret")}}));
    EXPECT_EQ(read_file(ssh.path()), "{}");
    EXPECT_FALSE(target_after);
    ASSERT_TRUE(request_after);
    ASSERT_FALSE(*request_after);
    EXPECT_EQ(request_after->error(), (json {{"type", "not_connected"}, {"host_id", machine.host_id}}));
}

// `gw pipe` joins an ssh session to the daemon on its machine. The daemon takes clients of its own
// user only; the pipe likewise talks only to a daemon of its own user (or root), never to whoever
// else got to listen at the socket's path.
TEST(MachinesIntegration, GwPipeRefusesADaemonOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    TempDir dir;
    auto const data = dir.path() / "foreign";
    fs::create_directories(data);
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(data, fs::perms::all);
    auto const socket_path = data / "gw.sock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another user's listener: it accepts and waits, and ends as soon as anything comes in.
        ::close(ready[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
            ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        for (;;) {
            int const client = ::accept(fd, nullptr, nullptr);
            char byte;
            if (client >= 0 && ::read(client, &byte, 1) > 0)
                ::_exit(4);
        }
    }
    ::close(ready[1]);
    char byte = 0;
    auto const started = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    struct Reaper {
        pid_t pid;
        ~Reaper()
        {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    } reaper { child };
    ASSERT_EQ(started, 1) << "the foreign listener did not start";

    // With nothing on its input, the pipe would probe the daemon with a hello.
    auto const run = test_support::run_program({ test_support::built_program("gw").string(), "pipe", "--data-dir", data.string() },
        {}, 20s);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the foreign listener was sent something";
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("runs as user 65534, not as this user; refusing to talk to it"), std::string::npos) << run.err;
}

}

