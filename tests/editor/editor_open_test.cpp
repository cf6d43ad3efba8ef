// `editor_open` for a machine other than this computer, end to end as far as this system goes: the
// "ssh.status" question to the machine's stand-in daemon (reached over a fake `ssh` that runs its
// command here), the SSH configuration in a home of the test's own, and the editor's start.
#include "editor/commands.hpp"
#include "editor/testing/env.hpp"
#include "gateway/manager.hpp"
#include "gateway/testing/fake_gateway.hpp"
#include <asio/detached.hpp>
#include "support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using editor::EditorOpenError;
using editor::EditorOpenErrorKind;
using editor::OpenResult;
using editor::testing::calls_of;
using editor::testing::read_file;
using editor::testing::ScopedEnv;
using editor::testing::shown;
using editor::testing::TempDir;
using editor::testing::write_program;
using editor::testing::write_recorder;
using gateway::ConnectTarget;
using gateway::GatewayManager;
using gateway::testing::RecordingSink;
using nlohmann::json;
using test_support::GwDaemon;
using Kind = EditorOpenErrorKind;

// Runs `make()`'s coroutine on `io` until it finishes, then stops `io`: the hosts' actors never run
// out of work. Its result; a coroutine still running after `guard` fails the test.
template <class F>
auto until_done(asio::io_context& io, F make, std::chrono::seconds guard = std::chrono::seconds(60))
{
    using T = typename decltype(make())::value_type;
    std::optional<T> result;
    std::exception_ptr failure;
    bool finished = false;
    io.restart();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        try {
            result.emplace(co_await make());
        } catch (...) {
            failure = std::current_exception();
        }
        finished = true;
        io.stop();
    }, asio::detached);
    io.run_for(guard);
    if (failure)
        std::rethrow_exception(failure);
    if (!finished)
        throw std::runtime_error("the test coroutine did not finish in time");
    return std::move(*result);
}

OpenResult failure(Kind kind, std::string message) { return OpenResult(std::unexpect, EditorOpenError { kind, std::move(message) }); }

// A home, a folder of fake programs first on PATH (`ssh` runs its remote command here), the
// gateway client, and the machines' daemons reached through it.
class EditorOpenThroughGateway : public ::testing::Test {
protected:
    TempDir home;
    fs::path bin = home.path() / "bin";
    ScopedEnv home_env { "HOME", home.path().string() };
    ScopedEnv path_env { "PATH", bin.string() + ":/usr/bin:/bin" };
    ScopedEnv proxy_env { "GW_SSH_PROXY_BIN", "/opt/kest/gw" };
    ScopedEnv data_env { "GW_CLIENT_DATA_DIR", (home.path() / "client").string() };
    asio::io_context io;
    std::shared_ptr<GatewayManager> gateways = std::make_shared<GatewayManager>(io.get_executor());
    std::shared_ptr<editor::EditorState> state = std::make_shared<editor::EditorState>();
    std::vector<std::unique_ptr<GwDaemon>> daemons;

    void SetUp() override
    {
        write_program(bin / "ssh", "for last; do :; done\nexec /bin/sh -c \"$last\"\n");
        write_recorder(bin / "zed");
        write_recorder(bin / "cursor");
        write_recorder(bin / "xdg-open");
    }

    void TearDown() override
    {
        auto stop = [&]() -> asio::awaitable<bool> {
            co_await gateways->shutdown();
            co_return true;
        };
        until_done(io, stop, 60s);
    }

    // A machine whose daemon runs with these arguments and environment, connected over SSH.
    bool add_machine(std::string const& host_id, std::vector<std::string> args = {}, std::map<std::string, std::string> env = {})
    {
        auto const dir = home.path() / ("gw-" + std::to_string(daemons.size()));
        auto& daemon = *daemons.emplace_back(std::make_unique<GwDaemon>(dir, std::move(args), std::move(env)));
        if (!daemon.start())
            return false;
        daemon.install_bundled();
        gateway::P2pTarget via;
        via.relays = { "https://relay.example/" };
        via.token = "t";
        ConnectTarget target(gateway::SshTarget("box", dir.string(), via));
        auto sink = std::make_shared<RecordingSink>();
        std::function<bool()> const connected = [sink] { return sink->count("gateway.connected") > 0; };
        return until_done(io, [&]() -> asio::awaitable<bool> {
            co_await gateways->connect(host_id, target, sink);
            co_return co_await gateway::testing::eventually(connected, 60s);
        }, 90s);
    }

    OpenResult open(std::string editor_id, std::string host_id, std::string path)
    {
        return until_done(io, [&] { return editor::editor_open(gateways, state, editor_id, host_id, path); }, 90s);
    }
};

TEST_F(EditorOpenThroughGateway, OpensOnceTheHostsAreAdded)
{
    ASSERT_TRUE(add_machine("p2p:studio"));
    state->set_machines({ { "p2p:studio", "Studio" } });

    // The machine takes SSH, but the user's configuration does not take the hosts in yet.
    EXPECT_EQ(shown(open("zed", "p2p:studio", "/srv/app")),
        shown(failure(Kind::needs_ssh_config, "Adds Kestrane hosts to ~/.ssh/config")));
    EXPECT_FALSE(fs::exists(home.path() / ".ssh"));

    auto installed = until_done(io, [&] { return editor::editor_ssh_install(state); });
    ASSERT_TRUE(installed) << installed.error().message;

    // A name that makes no alias.
    EXPECT_EQ(shown(open("zed", "p2p:studio", "/srv/app")), shown(failure(Kind::failed, "Studio has no .kest name yet")));

    std::vector<lib::NetMachine> const named { { "p2p:studio", "studio" } };
    auto set = until_done(io, [&] { return editor::editor_set_machines(state, named); });
    ASSERT_TRUE(set) << set.error().message;

    EXPECT_EQ(shown(open("zed", "p2p:studio", "/srv/app")), shown(OpenResult()));
    EXPECT_EQ(calls_of(bin / "zed"), "ssh://studio.kest/srv/app\n");
    auto const managed = read_file(home.path() / ".ssh/kestrane_config");
    auto const socket = (home.path() / "client/ssh-proxy.sock").string();
    EXPECT_NE(managed.find("Host studio.kest\n  HostName studio.kest\n  ProxyCommand /opt/kest/gw ssh-proxy --socket " + socket
                  + " p2p:studio\n"),
        std::string::npos)
        << managed;

    EXPECT_EQ(shown(open("cursor", "p2p:studio", "/srv/my app")), shown(OpenResult()));
    std::function<bool()> const opened = [&] {
        return calls_of(bin / "xdg-open") == "cursor://vscode-remote/ssh-remote+studio.kest/srv/my%20app\n";
    };
    bool const reached = until_done(io, [&] { return gateway::testing::eventually(opened, 20s); });
    EXPECT_TRUE(reached) << calls_of(bin / "xdg-open");
    // The URL went to the opener, not to the editor's program.
    EXPECT_EQ(calls_of(bin / "cursor"), "");
}

TEST_F(EditorOpenThroughGateway, MachinesThatCannotTakeSsh)
{
    json const old_gw_faults { { "errors", { { "ssh.status", { { "code", -32601 }, { "message", "method not found" } } } } } };
    ASSERT_TRUE(add_machine("p2p:nossh", {}, { { "GW_STANDIN_SSH_STATUS", R"({"available":false,"reason":"sshd is not running"})" } }));
    ASSERT_TRUE(add_machine("p2p:oddly", {}, { { "GW_STANDIN_SSH_STATUS", R"({"available":"yes"})" } }));
    ASSERT_TRUE(add_machine("p2p:old", { "--faults", old_gw_faults.dump() }));
    state->set_machines({ { "p2p:nossh", "nossh" }, { "p2p:oddly", "oddly" }, { "p2p:old", "old" } });
    auto installed = until_done(io, [&] { return editor::editor_ssh_install(state); });
    ASSERT_TRUE(installed) << installed.error().message;

    struct Row {
        char const* host_id;
        OpenResult expected;
    };
    Row const rows[] = {
        { "p2p:nossh", failure(Kind::unavailable, "sshd is not running") },
        { "p2p:oddly", failure(Kind::unavailable, "SSH is not available on this machine") },
        { "p2p:old", failure(Kind::update_gw, "Update gw on old (Options \u203a Machines)") },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.host_id);
        EXPECT_EQ(shown(open("zed", row.host_id, "/srv/app")), shown(row.expected));
    }
    EXPECT_EQ(calls_of(bin / "zed"), "");
}

}
