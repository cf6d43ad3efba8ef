/*
 * Drives the pairing commands against real files in a temporary directory and checks two things:
 * the sentence returned and what is left on disk. The fixture's stores, account and manager share
 * one directory and one `io_context`, and `run` turns each coroutine into a plain result. The
 * cases cover a string pasted for the wrong machine, "local", an unknown machine, a full forget
 * and a read that fails.
 */
#include "pairings/commands.hpp"

#include "gateway/testing/fake_gateway.hpp"
#include "hosts/data_file.hpp"
#include "hosts/testing/files.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using hosts::testing::read_file;
using hosts::testing::TempDir;
using hosts::testing::TestMachine;
using pairings::PairingMap;
using pairings::PairingStore;
using ssh_hosts::SshHostStore;

class PairingCommandsTest : public ::testing::Test {
protected:
    // Declared first because the stores and the account take their paths from it; members are also
    // destroyed in reverse order, so it outlasts them.
    TempDir dir;
    PairingStore const pairings {dir.path() / "pairings.json"};
    SshHostStore const ssh {dir.path() / "ssh_hosts.json"};
    // Must stand above `account` and `manager`, whose initialisers take its executor.
    asio::io_context io;
    // Signed out: registering for a dial is a no-op, so only the files are seen.
    std::shared_ptr<account::AccountManager> const account = [this] {
        account::AccountManager::Options options;
        options.data_dir = dir.path();
        options.executor = io.get_executor();
        return account::AccountManager::create(std::move(options));
    }();
    gateway::GatewayManager manager {io.get_executor()};

    // Takes a callable that makes the awaitable, calls it inside the driving coroutine and moves
    // the outcome out. The optional is there because no result exists until the coroutine ends;
    // the final dereference relies on it having ended.
    template <class F>
    auto run(F make)
    {
        using Result = typename decltype(make())::value_type;
        std::optional<Result> result;
        // A context that ran out of work stays stopped, so a second `run` in the same test would
        // do nothing without this.
        io.restart();
        gateway::testing::run(io, [&]() -> asio::awaitable<void> { result.emplace(co_await make()); });
        return std::move(*result);
    }
};

TEST_F(PairingCommandsTest, PairingSaveStoresOnlyTheNamedMachinesString)
{
    auto const a = TestMachine::make();
    auto const b = TestMachine::make();
    auto const refused = run([&] { return pairings::save_pairing(*account, pairings, b.host_id, a.pairing("t")); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "that pairing string is for " + a.host_id + ", not " + b.host_id);
    // The store compares ids before it takes its lock or touches the file, so a refusal does not
    // even create it.
    EXPECT_FALSE(std::filesystem::exists(pairings.path()));

    auto const saved = run([&] { return pairings::save_pairing(*account, pairings, a.host_id, "\n" + a.pairing("t") + " "); });
    ASSERT_TRUE(saved) << saved.error();
    // The line break and the space around the pasted text are gone: the store keeps the trimmed
    // string.
    EXPECT_EQ(PairingStore::load(pairings.path()), (PairingMap {{a.host_id, a.pairing("t")}}));
}

TEST_F(PairingCommandsTest, HostForgetRefusesThisComputerAndTouchesNothing)
{
    auto const a = TestMachine::make();
    ASSERT_TRUE(pairings.save(a.host_id, a.pairing("t")));
    // The raw bytes are compared, not the parsed map, so even a rewrite with equal content but
    // other formatting would show.
    auto const before = read_file(pairings.path());
    auto const refused = run([&] { return pairings::forget_host(manager, pairings, ssh, "local"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "this machine's own gateway can't be removed");
    EXPECT_EQ(read_file(pairings.path()), before);
}

TEST_F(PairingCommandsTest, HostForgetOfAnUnknownMachineWritesNoFile)
{
    auto const forgotten = run([&] { return pairings::forget_host(manager, pairings, ssh, TestMachine::make().host_id); });
    ASSERT_TRUE(forgotten) << forgotten.error();
    // Removing an id that is not in the map returns before the write, so forgetting a stranger
    // leaves no empty file behind.
    EXPECT_FALSE(std::filesystem::exists(pairings.path()));
    EXPECT_FALSE(std::filesystem::exists(ssh.path()));
}

TEST_F(PairingCommandsTest, HostForgetDropsThePairingAndTheSshEntry)
{
    auto const a = TestMachine::make();
    auto const b = TestMachine::make();
    ASSERT_TRUE(pairings.save(a.host_id, a.pairing("t")));
    ASSERT_TRUE(pairings.save(b.host_id, b.pairing("t")));
    ASSERT_TRUE(ssh.save(a.host_id, {"box", "/srv/gw"}));
    // The page may name the machine in another form of its id.
    auto const forgotten = run([&] { return pairings::forget_host(manager, pairings, ssh, a.upper_host_id()); });
    ASSERT_TRUE(forgotten) << forgotten.error();
    EXPECT_EQ(PairingStore::load(pairings.path()), (PairingMap {{b.host_id, b.pairing("t")}}));
    // Dropping the last entry leaves an empty object in the file; the file itself is not deleted.
    EXPECT_EQ(read_file(ssh.path()), "{}");
}


// A read of pairings.json that fails for a passing reason never passes for an empty file: the
// forget fails, saying why, and the token stays where it was until the user tries again.
TEST_F(PairingCommandsTest, HostForgetFailsAndKeepsThePairingWhenItsFileCannotBeRead)
{
    auto const a = TestMachine::make();
    ASSERT_TRUE(pairings.save(a.host_id, a.pairing("t")));
    ASSERT_TRUE(ssh.save(a.host_id, {"box", "/srv/gw"}));
    auto const before = read_file(pairings.path());
    // The pairing store's read is the one that meets this error, since the pairing goes before the
    // SSH entry.
    hosts::fail_next_read_for_testing(EIO);
    auto const failed = run([&] { return pairings::forget_host(manager, pairings, ssh, a.host_id); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "saving the pairing: pairings.json could not be read: Input/output error (os error 5)");
    EXPECT_EQ(read_file(pairings.path()), before);
    // Unreadable is not damaged: the refusal comes before the write, the only step that sets a
    // damaged copy aside.
    EXPECT_FALSE(std::filesystem::exists(hosts::damaged_copy_path(pairings.path())));
    // The forget stops at the first store that fails, so the SSH entry is still there for the next
    // try.
    EXPECT_EQ(SshHostStore::load(ssh.path()).count(a.host_id), 1u);

    // The injected error is spent after one read, so the same call now clears both stores.
    auto const again = run([&] { return pairings::forget_host(manager, pairings, ssh, a.host_id); });
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(PairingStore::load(pairings.path()).empty());
    EXPECT_TRUE(SshHostStore::load(ssh.path()).empty());
}

}
