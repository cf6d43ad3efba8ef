/*
 * Drives the whole install, from alias to JSON reply, with provisioning, version and registration
 * replaced and the two stores written to real files in a temporary folder. A rig supplies the
 * replacements and records what they were asked; a test adjusts its outcome or relay, runs an
 * install, then checks the reply, the records and the stores. The control master is not replaced,
 * so it starts whatever `ssh` is first on the PATH, which is the rig's script.
 */
#include "hosts/install.hpp"

#include "gateway/testing/fake_gateway.hpp"
#include "hosts/testing/files.hpp"
#include "pairings/store.hpp"
#include "platform/unix/testing/scoped_env.hpp"
#include "ssh_hosts/ssh_hosts.hpp"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace {

using gateway::testing::TempDir;
using hosts::testing::TestMachine;
using nlohmann::json;
using platform::unix::testing::ScopedEnv;
using provision::RemoteError;
namespace fs = std::filesystem;

// An install whose provisioning is the test's; every `ssh` (the control master's) exits at once.
struct Rig {
    // The script appends its arguments to a log and exits with 255, ssh's own error status. Tests
    // can thus tell whether any ssh was started, and no real connection is made.
    Rig()
    {
        fs::create_directories(dir.path() / "bin");
        std::ofstream(dir.path() / "bin/ssh") << "#!/bin/sh\necho \"$*\" >> '" << (dir.path() / "ssh_calls").string() << "'\nexit 255\n";
        // A file made by a stream has no execute permission, and without it the PATH search would
        // pass over the script to a real ssh.
        fs::permissions(dir.path() / "bin/ssh", fs::perms::owner_all);
        char const* path = std::getenv("PATH");
        // The script's folder goes in front of the old PATH, which stays because the script and
        // the code under test may need other programs.
        env.set("PATH", (dir.path() / "bin").string() + ":" + (path ? path : ""));
        env.set("HOME", (dir.path() / "home").string());
    }

    // Built anew for each install, so a relay set on the rig beforehand is picked up. The
    // callbacks point back to the rig, which must outlive the dependencies. The tests also call
    // this just to get the store paths.
    hosts::InstallDeps deps()
    {
        hosts::InstallDeps deps;
        deps.provision = [this](provision::RemoteShell& shell, provision::ProvisionOptions options)
            -> asio::awaitable<std::expected<provision::ProvisionOutcome, RemoteError>> {
            aliases.push_back(shell.alias());
            asked = options;
            // Returns a copy, so a second install on the same rig sees the same outcome and hence
            // the same machine.
            co_return outcome;
        };
        deps.version = []() -> asio::awaitable<std::string> { co_return "1.4.2"; };
        deps.relay_url = relay;
        deps.pairings = dir.path() / "client/pairings.json";
        deps.ssh_hosts = dir.path() / "client/ssh_hosts.json";
        deps.register_for_dial = [this](account::RelayEndpoint endpoint) -> asio::awaitable<void> {
            registered.push_back(endpoint.id);
            co_return;
        };
        return deps;
    }

    std::expected<json, json> install(std::string alias)
    {
        asio::io_context io;
        // The result is produced inside the coroutine, so it needs a place that starts empty; it
        // is read once the run has ended.
        std::optional<std::expected<json, json>> reply;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> { reply = co_await hosts::install_and_record(alias, deps()); });
        return *reply;
    }

    TempDir dir;
    ScopedEnv env;
    // Must stay declared before the outcome, whose initial value asks this machine for its pairing
    // string; members are initialised in the order of declaration.
    TestMachine machine = TestMachine::make();
    std::optional<std::string> relay;
    // A successful install by default. The probe has no gw version, which lets a test see the null
    // in the reply.
    std::expected<provision::ProvisionOutcome, RemoteError> outcome = provision::ProvisionOutcome {
        "$HOME/.local/share/vozozor-gateway/bin/gw", "$HOME/.local/share/vozozor-gateway", "/home/u/.local/share/vozozor-gateway/gw.sock",
        { "Linux x86_64", std::nullopt, true, false }, machine.pairing("tok"), true };
    std::vector<std::string> aliases;
    std::optional<provision::ProvisionOptions> asked;
    std::vector<std::string> registered;
};

// The same shape as the command's failures, so whole objects are compared and an extra or missing
// key is noticed.
json error(std::string message, bool interactive = false)
{
    return json { { "message", std::move(message) }, { "needs_interactive", interactive } };
}

TEST(HostInstall, AliasesThatSshCouldReadAsOptionsOrThatHoldOddCharactersAreRefusedFirst)
{
    struct Row {
        std::string alias;
        std::optional<std::string> error;
    };
    // Three spaces show that trimming comes before the empty check. The option-like alias also
    // holds a space, yet gets the leading dash message because that check is first. The last row's
    // accented letter is two bytes in UTF-8, both outside the allowed ranges.
    std::vector<Row> const rows {
        { "", "alias must not be empty" },
        { "   ", "alias must not be empty" },
        { "-oProxyCommand=touch x", "alias `-oProxyCommand=touch x` must not start with `-` \u2014 it would be parsed as an ssh option instead of a hostname" },
        { "dev box", "alias `dev box` contains characters not allowed in an ssh alias/hostname (allowed: letters, digits, `.`, `-`, `_`, `@`, `:`)" },
        { "d\xC3\xA9v", "alias `d\xC3\xA9v` contains characters not allowed in an ssh alias/hostname (allowed: letters, digits, `.`, `-`, `_`, `@`, `:`)" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.alias);
        // A fresh rig for each row, so that no recorded alias or ssh log carries over from
        // another.
        Rig rig;
        EXPECT_EQ(rig.install(row.alias), std::unexpected(error(*row.error)));
        EXPECT_TRUE(rig.aliases.empty());
        EXPECT_FALSE(fs::exists(rig.dir.path() / "ssh_calls")) << "no ssh was started";
    }
    // A user, an address and a port together use the permitted punctuation marks `@`, `.` and `:`.
    EXPECT_TRUE(hosts::validate_alias("me@10.0.0.5:22"));
}

TEST(HostInstall, AnInstallStoresThePairingAndTheSshHostAndRegistersTheEndpoint)
{
    Rig rig;
    rig.relay = "https://relay.mine.example";
    auto reply = rig.install("  devbox  ");
    ASSERT_TRUE(reply) << reply.error().dump();
    // The address is the host id without its prefix, and the version that the probe did not find
    // appears as null.
    EXPECT_EQ(*reply, (json { { "host_id", rig.machine.host_id }, { "addr", rig.machine.hex },
                          { "probe", { { "reachable", true }, { "uname_sm", "Linux x86_64" }, { "gw_version", nullptr }, { "gw_live", false } } },
                          { "installed_binary", true } }));
    // Provisioning was asked once, with the spaces around the alias already gone.
    EXPECT_EQ(rig.aliases, std::vector<std::string> { "devbox" });
    ASSERT_TRUE(rig.asked);
    EXPECT_EQ(rig.asked->version, "1.4.2");
    EXPECT_EQ(rig.asked->relay_url, "https://relay.mine.example");
    EXPECT_FALSE(rig.asked->allow_detached);
    EXPECT_TRUE(rig.asked->enable_p2p);
    EXPECT_EQ(pairings::PairingStore(rig.deps().pairings).get(rig.machine.host_id), rig.machine.pairing("tok"));
    auto hosts = ssh_hosts::SshHostStore::load(rig.deps().ssh_hosts);
    // The data folder is stored as provisioning reported it, with `$HOME` unexpanded, since it is
    // a path on the other machine.
    EXPECT_EQ(hosts[rig.machine.host_id], (ssh_hosts::SshHost { "devbox", "$HOME/.local/share/vozozor-gateway" }));
    // Registration receives the bare endpoint id, not the prefixed host id.
    EXPECT_EQ(rig.registered, std::vector<std::string> { rig.machine.hex });
    // The master was tried for the trimmed alias (and gave up), so provisioning ran without it.
    EXPECT_NE(std::ifstream(rig.dir.path() / "ssh_calls").peek(), EOF);

    // Installing the same machine again under its own alias is fine.
    EXPECT_TRUE(rig.install("devbox"));
}

TEST(HostInstall, FailuresAreHostErrorsAndAnotherMachinesEntryIsNeverReplaced)
{
    {
        Rig rig;
        // The interactive flag must survive the way from provisioning to the reply; errors made by
        // the install itself carry false.
        rig.outcome = std::unexpected(RemoteError { "ssh devbox needs an interactive first connection", true });
        EXPECT_EQ(rig.install("devbox"), std::unexpected(error("ssh devbox needs an interactive first connection", true)));
        // Provisioning failed, so the flow ended before the stores, and not even an empty pairings
        // file was made.
        EXPECT_FALSE(fs::exists(rig.deps().pairings));
    }
    {
        Rig rig;
        // Provisioning itself succeeds here; the failure comes later, when the host id is read
        // from the pairing.
        rig.outcome->pairing = "kestranep2p1:!!";
        auto reply = rig.install("devbox");
        ASSERT_FALSE(reply);
        // Only the start is compared, because the rest is the pairing reader's own text.
        EXPECT_TRUE(reply.error()["message"].get<std::string>().starts_with("devbox printed a pairing string Kestrane can't read: "));
    }
    {
        // The machine behind "other" printed the pairing of the machine installed as "devbox".
        Rig rig;
        // The first install records the host id under `devbox`. The rig's outcome does not change,
        // so the next install prints the same pairing under another alias.
        ASSERT_TRUE(rig.install("devbox"));
        EXPECT_EQ(rig.install("other"),
            std::unexpected(error("other printed the pairing of " + rig.machine.host_id
                + ", which is already installed as `devbox` \u2014 refusing to replace it; forget that machine first")));
        // The refusal came before any save, so the entry still has its first alias.
        EXPECT_EQ(ssh_hosts::SshHostStore::load(rig.deps().ssh_hosts)[rig.machine.host_id].alias, "devbox");
    }
}

}
