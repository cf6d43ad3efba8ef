/*
 * Runs connect_machine on real pairing, cache and SSH host files in a temporary folder, with
 * services that only record what they are asked. A test prepares the files, connects through a
 * real gateway manager on its own io_context, and compares the target the manager then holds. The
 * recorders show which route was taken: a token leads to linking and perhaps a registration for
 * the dial, no token to the registration of all endpoints.
 */
#include "machines/connect.hpp"

#include "gateway/testing/fake_gateway.hpp"
#include "hosts/testing/files.hpp"
#include "json/strict.hpp"
#include "machines/cache.hpp"
#include "pairings/store.hpp"
#include "platform/unix/testing/scoped_env.hpp"
#include "ssh_hosts/ssh_hosts.hpp"

#include <gtest/gtest.h>

namespace {

using gateway::GatewayError;
using gateway::testing::RecordingSink;
using hosts::testing::TempDir;
using hosts::testing::TestMachine;
using machines::ConnectServices;
using machines::MachineBook;

std::string const SITE = "https://site.example";
// Compared as text with a parsed relay URL, so it has to be spelled as RelayUrl::text() gives it,
// with the slash at the end.
std::string const CONFIGURED = "https://relay.kestrane.example/";
std::string const FOREIGN = "https://relay.elsewhere.example/";
// Spelled out instead of taken from the header, so that a change of the text shown to the user
// fails a test.
std::string const NOT_KNOWN = "this machine isn't paired on this device or in your account's machines; pair it again, "
                              "or sign in to the account it is linked to";

// The services of a test: the stores in a folder of its own, a site that records what it is asked.
class ConnectTest : public ::testing::Test {
protected:
    ConnectTest()
    {
        // An `ssh` that never reaches anything, so that an SSH target's dial ends at once.
        hosts::testing::write_file(dir.path() / "bin" / "ssh", "#!/bin/sh\nexit 255\n");
        // The search along PATH needs the file to be executable.
        std::filesystem::permissions(dir.path() / "bin" / "ssh", std::filesystem::perms::owner_all);
        // The test's folder comes first, so its ssh is found before an installed one.
        env.set("PATH", (dir.path() / "bin").string() + ":" + std::getenv("PATH"));
    }

    // Declared before the paths below, whose initialisers use it.
    TempDir dir;
    platform::unix::testing::ScopedEnv env;
    std::filesystem::path const pairings_path = dir.path() / "pairings.json";
    std::filesystem::path const cache_path = dir.path() / "account_machines.json";
    std::filesystem::path const ssh_path = dir.path() / "ssh_hosts.json";
    bool signed_in = false;
    int refreshes = 0;
    // Plays the site's part in a refresh, for example by writing the cache file; when empty, the
    // refresh changes nothing.
    std::function<void()> on_refresh;
    std::vector<std::vector<account::RelayEndpoint>> registered;
    std::vector<account::RelayEndpoint> registered_for_dial;
    std::vector<std::string> linked;

    // The lambdas point back to the fixture and read its members when called, so a test may change
    // signed_in or on_refresh between connects.
    ConnectServices services()
    {
        return ConnectServices {
            .book = [this] { return MachineBook(pairings_path, cache_path, {SITE, "u1"}, [] { return std::vector {CONFIGURED}; }); },
            .ssh_hosts = ssh_path,
            .signed_in = [this] { return signed_in; },
            .refresh_machines = [this]() -> asio::awaitable<void> {
                ++refreshes;
                if (on_refresh)
                    on_refresh();
                co_return;
            },
            .is_kestrane_relay = [](p2p::RelayUrl const& url) { return url.text() == CONFIGURED; },
            .register_endpoints = [this](std::vector<account::RelayEndpoint> endpoints) -> asio::awaitable<void> {
                registered.push_back(std::move(endpoints));
                co_return;
            },
            .register_for_dial = [this](account::RelayEndpoint endpoint) -> asio::awaitable<void> {
                registered_for_dial.push_back(std::move(endpoint));
                co_return;
            },
            .auto_link = [this](std::string const& host_id) { linked.push_back(host_id); },
        };
    }

    // A failed ASSERT in a helper leaves only the helper; the test itself carries on and reports
    // further failures.
    void pair(TestMachine const& m, std::string const& relay) const
    {
        ASSERT_TRUE(pairings::PairingStore(pairings_path).save(m.host_id, m.pairing("secret", relay)));
    }

    // Stored for the same site and user as the book in services() is made for, and without relays,
    // so the configured relay has to fill in.
    void cache(TestMachine const& m) const
    {
        ASSERT_TRUE(machines::MachineCache(cache_path).save({SITE, "u1", 1, {{m.hex, m.host_id, "Box", {}, true, {}}}}));
    }

    struct Outcome {
        std::expected<void, GatewayError> reply;
        // Empty when the command ended before the manager was given anything.
        std::optional<gateway::ConnectTarget> target;
    };

    // Connects the host on a gateway client of the test's own and reads back the target it got.
    Outcome connect(std::string const& host_id)
    {
        // Outlives the manager, which runs on its executor.
        asio::io_context io;
        gateway::GatewayManager manager(io.get_executor());
        // Starts as a failure, so a coroutine that never ran cannot pass for a successful connect.
        Outcome outcome {std::unexpected(GatewayError::transport("not run")), std::nullopt};
        // Kept outside the coroutine because connect_machine takes the services by reference and
        // runs their coroutine lambdas from there.
        auto const given = services();
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            outcome.reply = co_await machines::connect_machine(manager, std::make_shared<RecordingSink>(), given, host_id);
            outcome.target = co_await manager.target(host_id);
        });
        return outcome;
    }
};

gateway::P2pTarget p2p(TestMachine const& m, std::string const& relay, std::optional<std::string> token)
{
    gateway::P2pTarget target;
    target.id = m.id.bytes();
    target.relays = {relay};
    target.token = std::move(token);
    return target;
}

void expect_target(std::optional<gateway::ConnectTarget> const& got, gateway::ConnectTarget const& wanted)
{
    // Stops here when there is no target, before the next line would dereference it.
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->same_as(wanted));
}

// The relay is not a configured one, so neither registration is made; the token alone is enough to
// start linking.
TEST_F(ConnectTest, APairedMachineOnForeignRelaysIsDialledWithItsTokenAndLinked)
{
    auto const m = TestMachine::make();
    pair(m, FOREIGN);
    auto const outcome = connect(m.host_id);
    ASSERT_TRUE(outcome.reply) << outcome.reply.error().text();
    expect_target(outcome.target, gateway::ConnectTarget(p2p(m, FOREIGN, "secret")));
    EXPECT_TRUE(registered.empty());
    EXPECT_TRUE(registered_for_dial.empty());
    EXPECT_EQ(linked, std::vector {m.host_id});
}

// Differs from the test before only in the relay: now the gateway alone is registered for the
// dial, and the general registration is still not used.
TEST_F(ConnectTest, APairedMachineOnAConfiguredRelayIsRegisteredForTheDial)
{
    auto const m = TestMachine::make();
    pair(m, CONFIGURED);
    auto const outcome = connect(m.host_id);
    ASSERT_TRUE(outcome.reply) << outcome.reply.error().text();
    EXPECT_EQ(registered_for_dial, (std::vector {account::RelayEndpoint {m.hex, "gateway", std::nullopt}}));
    EXPECT_TRUE(registered.empty());
    EXPECT_EQ(linked, std::vector {m.host_id});
}

TEST_F(ConnectTest, AnAccountMachineRegistersItsGatewayAndIsNotLinked)
{
    auto const m = TestMachine::make();
    cache(m);
    auto const outcome = connect(m.host_id);
    ASSERT_TRUE(outcome.reply) << outcome.reply.error().text();
    // No token; the machine lists no relay, so the configured one carries it.
    expect_target(outcome.target, gateway::ConnectTarget(p2p(m, CONFIGURED, std::nullopt)));
    ASSERT_EQ(registered.size(), 1u);
    // The gateway is appended after this client's own endpoints, so looking at the last one does
    // not depend on how many of those there are.
    EXPECT_EQ(registered[0].back(), (account::RelayEndpoint {m.hex, "gateway", std::nullopt}));
    EXPECT_TRUE(linked.empty());
    // The cached list already knew the machine, so the site was not asked.
    EXPECT_EQ(refreshes, 0);
}

TEST_F(ConnectTest, AnUnknownMachineIsRefreshedOnceWhileSignedIn)
{
    auto const m = TestMachine::make();
    struct Row {
        char const* name;
        bool signed_in;
        bool listed_after_refresh;
        int refreshes;
        bool connects;
    };
    Row const rows[] = {
        {"signed out: no site request", false, true, 0, false},
        {"signed in, found after the refresh", true, true, 1, true},
        {"signed in, still unknown", true, false, 1, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The second row leaves a cache file behind; without this the third row would find the
        // machine and never refresh.
        std::filesystem::remove(cache_path);
        signed_in = row.signed_in;
        refreshes = 0;
        // Refers to the loop's row, so it is replaced on each pass before connect() can call it.
        on_refresh = [&] {
            if (row.listed_after_refresh)
                cache(m);
        };
        auto const outcome = connect(m.host_id);
        EXPECT_EQ(refreshes, row.refreshes);
        if (row.connects) {
            ASSERT_TRUE(outcome.reply) << outcome.reply.error().text();
            EXPECT_TRUE(outcome.target);
        } else {
            ASSERT_FALSE(outcome.reply);
            EXPECT_EQ(outcome.reply.error().to_json(), (nlohmann::json {{"type", "transport"}, {"message", NOT_KNOWN}}));
            EXPECT_FALSE(outcome.target);
        }
    }
}

// The pairing exists but cannot be read. That is an error and not an unknown machine, so the reply
// gives the book's reason instead of NOT_KNOWN, and nothing reaches the manager.
TEST_F(ConnectTest, WhyAMachineCannotBeReachedIsTheReply)
{
    auto const m = TestMachine::make();
    ASSERT_TRUE(pairings::PairingStore::store(pairings_path, {{m.host_id, "kestranep2p1:"}}));
    auto const outcome = connect(m.host_id);
    ASSERT_FALSE(outcome.reply);
    // The second half comes from the parser itself, so this test does not fix the parser's
    // wording.
    EXPECT_EQ(outcome.reply.error(), GatewayError::transport("bad pairing payload: " + json::parse_strict("").error()));
    EXPECT_FALSE(outcome.target);
}

// Uses one manager for both connects, which the connect() helper would not, to show that the
// second target replaces the first. The SSH host file is loaded on each connect, so the removal
// takes effect without new services.
TEST_F(ConnectTest, AnSshInstalledMachineGoesOverSshFirstUntilItsEntryGoes)
{
    auto const m = TestMachine::make();
    pair(m, FOREIGN);
    ASSERT_TRUE(ssh_hosts::SshHostStore(ssh_path).save(m.host_id, {"box", "$HOME/.local/share/vozozor-gateway"}));

    asio::io_context io;
    gateway::GatewayManager manager(io.get_executor());
    auto const given = services();
    std::optional<gateway::ConnectTarget> over_ssh;
    std::optional<gateway::ConnectTarget> after;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await machines::connect_machine(manager, std::make_shared<RecordingSink>(), given, m.host_id));
        over_ssh = co_await manager.target(m.host_id);
        (void)ssh_hosts::SshHostStore(ssh_path).remove(m.host_id);
        EXPECT_TRUE(co_await machines::connect_machine(manager, std::make_shared<RecordingSink>(), given, m.host_id));
        after = co_await manager.target(m.host_id);
    });
    // The SSH target carries the whole peer-to-peer target, token included, as its fallback, and
    // the data folder exactly as stored, with $HOME not expanded.
    expect_target(over_ssh,
        gateway::ConnectTarget(gateway::SshTarget("box", "$HOME/.local/share/vozozor-gateway", p2p(m, FOREIGN, "secret"))));
    expect_target(after, gateway::ConnectTarget(p2p(m, FOREIGN, "secret")));
}

}
