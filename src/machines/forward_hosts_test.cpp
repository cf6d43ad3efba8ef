/*
 * Runs with_pairings on files in a temporary directory. Five machines go in: one paired, one
 * paired with an SSH entry, one from the account cache, one with only an SSH entry and one stored
 * nowhere. Three must come out, in the order asked.
 */
#include "machines/forward_hosts.hpp"

#include "hosts/testing/files.hpp"
#include "machines/cache.hpp"
#include "pairings/store.hpp"
#include "ssh_hosts/ssh_hosts.hpp"

#include <gtest/gtest.h>

namespace {

using hosts::testing::LogCapture;
using hosts::testing::TempDir;
using hosts::testing::TestMachine;

std::string const SITE = "https://site.example";

TEST(WithPairingsTest, EachNamedMachineGetsHowItIsReachedInTheGivenOrder)
{
    TempDir dir;
    auto const pairings_file = dir.path() / "pairings.json";
    auto const cache_file = dir.path() / "account_machines.json";
    auto const ssh_file = dir.path() / "ssh_hosts.json";
    auto const paired = TestMachine::make();
    auto const over_ssh = TestMachine::make();
    auto const account = TestMachine::make();
    auto const ssh_only = TestMachine::make();
    auto const unknown = TestMachine::make();
    ASSERT_TRUE(pairings::PairingStore(pairings_file).save(paired.host_id, paired.pairing("tok")));
    ASSERT_TRUE(pairings::PairingStore(pairings_file).save(over_ssh.host_id, over_ssh.pairing("t2")));
    // Saved under SITE and "u1", the same pair the book is built with below.
    ASSERT_TRUE(machines::MachineCache(cache_file).save(
        { SITE, "u1", 1, { machines::AccountMachine { account.hex, account.host_id, "Acct", { "https://relay.example.net" }, true, {} } } }));
    ASSERT_TRUE(ssh_hosts::SshHostStore::store(ssh_file,
        { { over_ssh.host_id, { "box", "/home/u/.kest" } }, { ssh_only.host_id, { "other", "/srv/gw" } } }));
    machines::MachineBook book(pairings_file, cache_file, { SITE, "u1" }, [] { return std::vector<std::string> {}; });

    // The capture has to exist before the call, or the two warnings counted at the end would be
    // missed.
    LogCapture log("machines");
    // The order differs from the one the files were written in. With unknown and ssh_only dropped,
    // account, over_ssh and paired land at 0, 1 and 2.
    auto hosts = machines::with_pairings({ { unknown.host_id, "Unknown" }, { account.host_id, "Account" },
                                              { over_ssh.host_id, "Ssh" }, { ssh_only.host_id, "SshOnly" }, { paired.host_id, "Paired" } },
        book, ssh_file);

    ASSERT_EQ(hosts.size(), 3u);
    EXPECT_EQ(hosts[0].id, account.host_id);
    EXPECT_EQ(hosts[0].name, "Account");
    auto const from_account = gw_net::forward::check_pairing(hosts[0].pairing);
    ASSERT_TRUE(from_account) << from_account.error();
    // A pairing made for an account machine has no token, which auto_link_all relies on to tell
    // such machines apart.
    EXPECT_FALSE(from_account->token);
    EXPECT_FALSE(hosts[0].ssh);
    EXPECT_EQ(hosts[1].id, over_ssh.host_id);
    EXPECT_EQ(hosts[1].ssh, (gw_net::forward::SshHost { "box", "/home/u/.kest" }));
    EXPECT_EQ(hosts[2].id, paired.host_id);
    EXPECT_EQ(hosts[2].pairing, paired.pairing("tok"));
    // Neither paired nor in the account: left out, also with an SSH host entry.
    EXPECT_EQ(log.matching("no pairing or account machine for a named machine; leaving it out").size(), 2u);
}

}
