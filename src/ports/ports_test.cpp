#include "ports/commands.hpp"
#include "ports/ports.hpp"

#include "pairings/pairing_string.hpp"
#include "pairings/store.hpp"
#include "platform/unix/testing/scoped_env.hpp"
#include "relay/relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A client data directory of the test's own.
struct DataDir {
    DataDir()
    {
        auto pattern = (fs::temp_directory_path() / "kest-ports-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        path = pattern;
        env.set("GW_CLIENT_DATA_DIR", path.string());
    }
    ~DataDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
    platform::unix::testing::ScopedEnv env;
};

std::string host_of(p2p::EndpointId const& id) { return "p2p:" + id.to_string(); }

// Two lists sent one right after the other, the first slow to prepare (many machines, each looked
// up in a large pairings file), the second quick: the machines are the second list's.
TEST(PortsSetMachines, TheLaterOfTwoQuickListsStays)
{
    DataDir data;
    relay::SIGNED_IN.store(false);
    std::vector<p2p::RelayUrl> const relays { *p2p::RelayUrl::parse("https://relay.example.com") };
    nlohmann::json pairings = nlohmann::json::object();
    std::vector<std::string> hosts;
    for (int i = 0; i < 100; ++i) {
        auto const id = p2p::SecretKey::generate().public_key();
        hosts.push_back(host_of(id));
        pairings[hosts.back()] = pairings::account_pairing(id, relays);
    }
    std::ofstream(data.path / "pairings.json") << pairings.dump();
    ASSERT_EQ(pairings::PairingStore(data.path / "pairings.json").get(hosts.back()), pairings[hosts.back()].get<std::string>());

    std::vector<lib::NetMachine> older;
    for (int i = 0; i < 100; ++i)
        older.push_back({ hosts[static_cast<std::size_t>(i)], "old-" + std::to_string(i) });
    std::vector<lib::NetMachine> const newer { { hosts.back(), "new" } };

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto ports = std::make_shared<ports::PortForwards>();
        asio::io_context io;
        int finished = 0;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await ports::ports_set_machines(ports, older); ++finished; }, asio::detached);
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await ports::ports_set_machines(ports, newer); ++finished; }, asio::detached);
        io.run_for(std::chrono::seconds(60));
        ASSERT_EQ(finished, 2);
        // Known machines reached through the account are refused while signed out; unknown ones are not.
        EXPECT_EQ(ports->refusal(hosts.back()), std::optional<std::string>(relay::SIGN_IN_TO_REACH));
        EXPECT_EQ(ports->refusal(hosts.front()), std::nullopt);
    }
}

}
