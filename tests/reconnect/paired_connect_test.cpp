// A paired machine that was lost is dialled the moment Connect asks, however long the client's
// back-off has grown: the stand-in daemon `gw` serves through the stand-in relay `kest_relay`, is
// killed with SIGKILL and started again, and the client (its back-off an hour long, so that only
// Connect can bring the dial) is connected again through the command's own call,
// `machines::connect_machine`.
#include "gateway/manager.hpp"
#include "gateway/testing/fake_gateway.hpp"
#include "machines/connect.hpp"
#include "pairings/pairing_string.hpp"
#include "pairings/store.hpp"
#include "relay/relay.hpp"
#include "offline_services.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using gateway::testing::eventually;
using gateway::testing::LogCapture;
using gateway::testing::RecordingSink;
using gateway::testing::TempDir;
namespace fs = std::filesystem;

std::string read_file(fs::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t occurrences(std::string const& text, std::string const& needle)
{
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// Written beside and renamed, so that the relay never reads half a list.
void write_admission(fs::path const& path, std::vector<p2p::EndpointId> const& ids)
{
    auto const temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary);
        for (auto const& id : ids)
            out << id.to_string() << "\n";
    }
    fs::rename(temporary, path);
}

}

TEST(PairedReconnect, ConnectDialsALostMachineAtOnceWhateverTheBackOff)
{
    TempDir dir;
    auto const app = p2p::SecretKey::generate();
    auto const admitted = dir.path() / "admitted";
    auto const relay_log = dir.path() / "relay.log";
    write_admission(admitted, { app.public_key() });
    test_support::Child relay({ test_support::built_program("kest_relay").string(), "--listen", "127.0.0.1:0", "--admit", admitted.string() },
        {}, relay_log);
    std::string listening;
    ASSERT_TRUE(test_support::eventually([&] {
        auto const log = read_file(relay_log);
        auto const at = log.find("listening on ");
        if (at == std::string::npos || log.find('\n', at) == std::string::npos)
            return false;
        listening = log.substr(at, log.find('\n', at) - at);
        return true;
    }, 30s)) << read_file(relay_log);
    auto const relay_url = "http://127.0.0.1:" + listening.substr(listening.rfind(':') + 1);

    // The daemon's pairing, stored as the app stores a pasted one.
    auto const gw_dir = dir.path() / "gw";
    auto enabled = test_support::run_program(
        { test_support::built_program("gw").string(), "p2p", "--enable", "--data-dir", gw_dir.string(), "--relay-url", relay_url }, {}, 10s);
    ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
    auto const pairing_text = enabled.out.substr(enabled.out.rfind("kestranep2p1:"));
    auto const pairing = pairings::parse_pairing(pairing_text.substr(0, pairing_text.find('\n')));
    ASSERT_TRUE(pairing.has_value()) << pairing.error() << " in " << enabled.out;
    write_admission(admitted, { app.public_key(), pairing->id });
    auto const host_id = "p2p:" + pairing->id.to_string();
    pairings::PairingStore const store(dir.path() / "client" / "pairings.json");
    ASSERT_TRUE(store.save(host_id, pairing_text.substr(0, pairing_text.find('\n'))));

    // Dialled only once the relay has let it in: a dial before would fail and wait out the hour.
    auto const admissions = [&] { return occurrences(read_file(relay_log), "admitted " + pairing->id.short_string()); };
    auto start_daemon = [&] {
        return std::make_unique<test_support::Child>(
            std::vector<std::string> { test_support::built_program("gw").string(), "serve", "--data-dir", gw_dir.string() },
            std::map<std::string, std::string> {}, dir.path() / "serve.log");
    };
    auto daemon = start_daemon();
    ASSERT_TRUE(test_support::eventually([&] { return admissions() >= 1; }, 30s)) << read_file(dir.path() / "serve.log");

    asio::io_context io;
    auto options = p2p::Options {};
    options.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    relay::EndpointSlot slot(io.get_executor(), [app] { return std::expected<p2p::SecretKey, std::string>(app); }, options);
    gateway::install_p2p_dialer(std::make_shared<relay::GatewayDialer>(
        [&slot](std::vector<p2p::RelayUrl> relays) { return slot.endpoint(std::move(relays)); }));
    auto const services = test_support::offline_services(store.path(), dir.path() / "client");
    gateway::Timing timing;
    timing.backoff_initial = 1h;
    timing.backoff_max = 1h;
    gateway::GatewayManager manager(io.get_executor(), timing);
    auto sink = std::make_shared<RecordingSink>();
    LogCapture log;

    bool first = false;
    bool lost = false;
    bool back = false;
    bool again = false;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        auto connected = co_await machines::connect_machine(manager, sink, services, host_id);
        EXPECT_TRUE(connected) << connected.error().text();
        first = co_await eventually([&] { return sink->count("gateway.connected") == 1; }, 30s);
        if (!first)
            co_return;
        ::kill(-daemon->pid(), SIGKILL);
        daemon->wait(10s);
        lost = co_await eventually([&] { return sink->count("gateway.connection_error") > 0; }, 60s);
        if (!lost)
            co_return;
        daemon = start_daemon();
        back = co_await eventually([&] { return admissions() >= 2; }, 30s);
        if (!back)
            co_return;
        // The page's Connect: the actor waits out an hour unless this dials at once.
        connected = co_await machines::connect_machine(manager, sink, services, host_id);
        EXPECT_TRUE(connected) << connected.error().text();
        again = co_await eventually([&] { return sink->count("gateway.connected") == 2; }, 60s);
    }, 180s);
    gateway::install_p2p_dialer(nullptr);

    ASSERT_TRUE(first) << "the paired daemon was never reached\n" << read_file(dir.path() / "serve.log");
    ASSERT_TRUE(lost) << "the client never saw the killed daemon go";
    ASSERT_TRUE(back) << "the daemon did not reach the relay again\n" << read_file(dir.path() / "serve.log");
    EXPECT_TRUE(again) << "Connect did not reach the machine that came back";
    EXPECT_EQ(log.matching("reconnect requested; dialing now").size(), 1u);
}
