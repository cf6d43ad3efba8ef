// The real `kest_relay` as a child process: restarts, a relay that stops answering, and its
// admission file read again when it changes.
#include "relay_process.hpp"

#include "p2p/endpoint.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

// Generous: the relay is a process of its own, and a loaded machine starts and schedules it slowly.
constexpr std::chrono::seconds LIMIT { 30 };

using namespace p2p;
using namespace p2p::testing;
using ::relay::testing::RelayProcess;

// The listener offers this protocol name and the dialler asks for the same one.
constexpr char ALPN[] = "test/1";

// Runs the relay as a child process while the endpoints live in this process on `io`. They make
// progress only while a helper such as run, run_until or run_for drives `io`, so each wait for a
// state has to go through one of those.
class RelayProcessTest : public ::testing::Test {
protected:
    RelayProcessTest()
    {
        // The admission file and its temporary neighbour both live here, so the rename stays
        // within one filesystem.
        std::filesystem::create_directories(directory);
    }
    ~RelayProcessTest() override
    {
        std::filesystem::remove_all(directory);
    }

    Endpoint make(SecretKey const& key, RelayUrl const& url, std::vector<std::string> alpns = {})
    {
        auto options = test_options(std::move(alpns));
        // With direct paths off, the two endpoints can reach each other through the relay alone.
        // Otherwise their traffic could bypass it and a killed relay would prove nothing.
        options.direct_paths = false;
        return Endpoint::create(io.get_executor(), key, { url }, options).value();
    }

    void write_admission(std::vector<EndpointId> const& ids)
    {
        // Written beside and renamed, as a feeder would, so the relay never reads half a file.
        auto temporary = directory / "admitted.tmp";
        {
            // The inner scope closes the stream, and so flushes it, before the rename puts the
            // file in place.
            std::ofstream out(temporary);
            out << "# admitted\n";
            for (auto const& id : ids)
                out << id.to_string() << "\n";
        }
        // On POSIX a rename replaces an existing target in one step, so this serves for the first
        // list and for later ones.
        std::filesystem::rename(temporary, directory / "admitted");
    }

    // The process id keeps test processes that run at the same time out of each other's files.
    std::filesystem::path directory = std::filesystem::temp_directory_path() / ("kest-relay-" + std::to_string(::getpid()));
    asio::io_context io;
    SecretKey alice = SecretKey::generate();
    SecretKey bob = SecretKey::generate();
};

TEST_F(RelayProcessTest, OnlineFallsAndRisesWithARestartedRelayAndConnectionsCarryOn)
{
    auto relay = RelayProcess::start({ "--listen", "127.0.0.1:0", "--admit-id", alice.public_key().to_string(),
        "--admit-id", bob.public_key().to_string(), "--ping-interval-ms", "200" });
    ASSERT_TRUE(relay.has_value()) << relay.error();
    auto url = relay->url();
    // Kept for the restart: the endpoints know only the first URL, so the second relay has to
    // listen on this same port.
    auto port = relay->port();
    auto listener = make(alice, url, { ALPN });
    auto dialler = make(bob, url);
    asio::co_spawn(io, echo_server(listener), asio::detached);
    auto connection = run(io, dialler.connect(PeerAddr { listener.id(), { url } }, ALPN));
    ASSERT_TRUE(connection && *connection) << (connection && !*connection ? connection->error().message : "no answer");
    ASSERT_TRUE(run(io, round_trip(**connection, pattern(100'000, 1)))->has_value());
    EXPECT_TRUE(listener.online());
    EXPECT_TRUE(dialler.online());

    relay->kill();
    // Both ends must have noticed the loss first, or the later wait for online could pass on the
    // old state.
    ASSERT_TRUE(run_until(io, [&] { return !listener.online() && !dialler.online(); }, LIMIT));

    auto again = RelayProcess::start({ "--listen", "127.0.0.1:" + std::to_string(port), "--admit-id", alice.public_key().to_string(),
        "--admit-id", bob.public_key().to_string(), "--ping-interval-ms", "200" });
    ASSERT_TRUE(again.has_value()) << again.error();
    ASSERT_TRUE(run_until(io, [&] { return listener.online() && dialler.online(); }, LIMIT));

    // The connection made before the restart goes on through the new relay process.
    auto after = run(io, round_trip(**connection, pattern(100'000, 2)));
    ASSERT_TRUE(after && *after) << (after && !*after ? after->error().message : "no answer");
    EXPECT_EQ(**after, pattern(100'000, 2));
}

TEST_F(RelayProcessTest, ARelayThatStopsAnsweringIsNoLongerOnline)
{
    // No ping interval is given to the relay here; the loss has to be noticed from the endpoint's
    // side.
    auto relay = RelayProcess::start({ "--listen", "127.0.0.1:0", "--admit-id", alice.public_key().to_string() });
    ASSERT_TRUE(relay.has_value()) << relay.error();
    auto endpoint = make(alice, relay->url());
    ASSERT_TRUE(run_until(io, [&] { return endpoint.online(); }, LIMIT));
    // A stopped process keeps its sockets open, so the endpoint sees no close or error, just
    // missing answers.
    relay->signal(SIGSTOP);
    // Three ping intervals of 200 ms without a pong.
    ASSERT_TRUE(run_until(io, [&] { return !endpoint.online(); }, LIMIT));
    relay->signal(SIGCONT);
    ASSERT_TRUE(run_until(io, [&] { return endpoint.online(); }, std::chrono::seconds(15)));
}

TEST_F(RelayProcessTest, TheAdmissionFileIsReadAgainWhenItChangesAndOnSighup)
{
    write_admission({ alice.public_key() });
    auto relay = RelayProcess::start({ "--listen", "127.0.0.1:0", "--admit", (directory / "admitted").string() });
    ASSERT_TRUE(relay.has_value()) << relay.error();
    auto a = make(alice, relay->url());
    auto b = make(bob, relay->url());
    ASSERT_TRUE(run_until(io, [&] { return a.online(); }, LIMIT));
    // A refusal leaves no state to wait for, so bob gets a fixed time in which he could wrongly
    // come online. Alice being online already shows that the relay is serving.
    run_for(io, std::chrono::milliseconds(300));
    EXPECT_FALSE(b.online());

    // A change of the file lets bob in.
    write_admission({ alice.public_key(), bob.public_key() });
    // No signal is sent before this wait, so the relay must notice the changed file by itself.
    ASSERT_TRUE(run_until(io, [&] { return b.online(); }, LIMIT));

    // The relay is told by SIGHUP, too; alice is taken off and dropped.
    write_admission({ bob.public_key() });
    relay->signal(SIGHUP);
    ASSERT_TRUE(run_until(io, [&] { return !a.online(); }, LIMIT));
    // Dropping alice must leave the connection of a client still on the list alone.
    EXPECT_TRUE(b.online());

    // A file that goes away keeps the list in force.
    std::filesystem::remove(directory / "admitted");
    relay->signal(SIGHUP);
    // Gives the relay time to act on the signal; checked at once, bob would be online whatever the
    // relay did.
    run_for(io, std::chrono::milliseconds(500));
    EXPECT_TRUE(b.online());
    EXPECT_EQ(relay->stop(), 0);
}

TEST_F(RelayProcessTest, ABadCommandLineExitsWithUsage)
{
    // One command line with the exit code and the text its output must contain.
    struct Row {
        std::vector<std::string> args;
        int code;
        char const* message;
    };
    // The fixture creates the directory but not this file, so reading it has to fail.
    auto missing = (directory / "missing").string();
    // The two rows tell the exit codes apart: 2 when no admission option is given, 1 when the
    // option is there but its file cannot be read.
    for (auto const& row : std::vector<Row> {
             { { "--listen", "127.0.0.1:0" }, 2, "kest_relay: give --admit FILE or --admit-id ID: a relay admits no one by default" },
             { { "--listen", "127.0.0.1:0", "--admit", missing }, 1, "kest_relay: the admission list cannot be read" },
         }) {
        SCOPED_TRACE(row.message);
        auto [code, text] = ::relay::testing::run_relay(row.args);
        EXPECT_EQ(code, row.code);
        EXPECT_NE(text.find(row.message), std::string::npos) << text;
    }
}

}
