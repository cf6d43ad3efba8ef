// An editor's SSH session through the proxy socket, end to end: the real OpenSSH client runs
// `gw ssh-proxy --socket ... <host id>` as its ProxyCommand, the proxy (with the app's resolver
// over its shared state) asks the machine's stand-in daemon for "ssh.open", and the daemon joins
// it to a real sshd on loopback.
#include "editor/editor.hpp"
#include "editor/proxy.hpp"
#include "gateway/manager.hpp"
#include "gateway/testing/fake_gateway.hpp"
#include "harness.hpp"
#include "shell/registry.hpp"
#include "shell/testing/headless.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>

namespace {

namespace fs = std::filesystem;
using forward_harness::LoopbackSshd;
using forward_harness::Runtime;
using gateway::testing::LogCapture;
using gateway::testing::TempDir;
using namespace std::chrono_literals;

struct Fixture {
    LoopbackSshd sshd;
    TempDir dir;
    std::string port = std::to_string(sshd.port());
    test_support::GwDaemon machine { dir.path() / "gw", {}, { { "GW_SSH_PORT", port } } };
    // A gateway too old to know "ssh.open".
    test_support::GwDaemon old_machine { dir.path() / "old-gw", { "--faults", R"({"errors":{"ssh.open":{"code":-32601,"message":"method not found"}}})" } };
    Runtime runtime;
    shell::Registry registry;
    std::shared_ptr<gateway::GatewayManager> gateways = std::make_shared<gateway::GatewayManager>(runtime.executor());
    fs::path socket = dir.path() / "client" / "ssh-proxy.sock";

    Fixture()
    {
        auto state = std::make_shared<editor::EditorState>();
        state->set_machines({ { "box", "Build box" }, { "old", "Old box" } });
        registry.manage(state);
        registry.manage(gateways);
    }

    ~Fixture()
    {
        auto stopping = gateways->shutdown();
        asio::co_spawn(runtime.io(), std::move(stopping), asio::use_future).wait_for(10s);
    }

    // Everything up: the daemons, the hosts known to the gateway client, the proxy on its socket.
    std::optional<std::string> start()
    {
        if (sshd.problem())
            return sshd.problem();
        if (port.empty())
            return "no port for the test's sshd";
        if (!machine.start() || !old_machine.start())
            return "gw serve did not start";
        auto connecting = connect_hosts();
        asio::co_spawn(runtime.io(), std::move(connecting), asio::use_future).get();
        editor::proxy::start(socket, editor::proxy::app_resolver(shell::testing::headless_app(registry)));
        if (!forward_harness::until([&] { return test_support::socket_answers(socket); }))
            return "the proxy socket did not come";
        return std::nullopt;
    }

    asio::awaitable<void> connect_hosts()
    {
        auto const sink = std::make_shared<gateway::testing::RecordingSink>();
        co_await gateways->connect("box", gateway::ConnectTarget::socket(machine.socket()), sink);
        co_await gateways->connect("old", gateway::ConnectTarget::socket(old_machine.socket()), sink);
    }

    // `ssh` to `host_id` through the proxy, running `command` there (through /bin/sh, so that a
    // test can pipe into it).
    test_support::RunResult ssh(std::string const& host_id, std::string const& remote, std::string const& input = {})
    {
        auto const proxy = test_support::built_program("gw").string() + " ssh-proxy --socket " + socket.string() + " " + host_id;
        std::string line = sshd.ssh().string() + " -o BatchMode=yes -o 'ProxyCommand=" + proxy + "' box '" + remote + "'";
        if (!input.empty())
            line = input + " | " + line;
        return test_support::run_program({ "/bin/sh", "-c", line }, {}, 60s);
    }
};

TEST(EditorProxyEndToEnd, AnSshSessionRunsThroughTheProxyAndTheGateway)
{
    Fixture f;
    LogCapture log("editor");
    if (auto problem = f.start())
        GTEST_SKIP() << *problem;

    auto const hello = f.ssh("box", "echo proxied-$((6*7))");
    EXPECT_EQ(hello.exit_code, 0) << hello.err;
    EXPECT_EQ(hello.out, "proxied-42\n");

    // Megabytes both ways, whole.
    auto const down = f.ssh("box", "head -c 3000000 /dev/zero | od -An -c | tail -n 2");
    auto const local_down = test_support::run_program({ "/bin/sh", "-c", "head -c 3000000 /dev/zero | od -An -c | tail -n 2" }, {}, 20s);
    EXPECT_EQ(down.exit_code, 0) << down.err;
    EXPECT_EQ(down.out, local_down.out);
    auto const up = f.ssh("box", "wc -c", "head -c 3000000 /dev/zero");
    EXPECT_EQ(up.exit_code, 0) << up.err;
    EXPECT_EQ(up.out, "3000000\n");

    // Each session ended both ways: a closed event with both counts for each.
    auto const closed = [&] { return log.matching("ssh-proxy: closed host_id=box up=Some(").size() >= 3; };
    EXPECT_TRUE(forward_harness::until(closed)) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.matching("ssh-proxy: splicing host_id=box").size(), 3u);
}

TEST(EditorProxyEndToEnd, TwoEditorsOnOneMachineAtOnce)
{
    Fixture f;
    if (auto problem = f.start())
        GTEST_SKIP() << *problem;
    // Each session marks that it runs and answers only once it sees the other's mark, so both are
    // open at the same time (a session that never meets the other gives up after a minute).
    auto const meet = [&](std::string const& self, std::string const& other) {
        auto const mine = (f.dir.path() / self).string();
        auto const theirs = (f.dir.path() / other).string();
        return "touch '" + mine + "'; i=0; while [ ! -e '" + theirs + "' ]; do i=$((i+1)); [ $i -gt 1200 ] && exit 1; sleep 0.05; done; echo " + self;
    };
    auto one = std::async(std::launch::async, [&] { return f.ssh("box", meet("one", "two")); });
    auto two = std::async(std::launch::async, [&] { return f.ssh("box", meet("two", "one")); });
    auto const first = one.get();
    auto const second = two.get();
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "one\n");
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out, "two\n");
}

struct RefusalCase {
    std::string host_id;
    std::string said; // on the SSH client's standard error
};

TEST(EditorProxyEndToEnd, TheUserReadsWhyAMachineCannotBeReached)
{
    Fixture f;
    if (auto problem = f.start())
        GTEST_SKIP() << *problem;
    std::vector<RefusalCase> const cases {
        { "p2p:0123abcd", "gw ssh-proxy: p2p:0123abcd isn't connected in Kestrane" },
        { "local", "gw ssh-proxy: This machine isn't connected in Kestrane" },
        { "old", "gw ssh-proxy: Update gw on Old box (Options \u203a Machines)" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.host_id);
        auto const refused = f.ssh(row.host_id, "true");
        EXPECT_NE(refused.exit_code, 0);
        EXPECT_NE(refused.err.find(row.said), std::string::npos) << refused.err;
    }
}

}
