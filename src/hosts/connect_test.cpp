/*
 * Checks which host ids connect_local() accepts and what the host list contains. Each row gets its
 * own manager and counters, so a refused id can be shown to leave no target and to start no
 * follow-up task.
 */
#include "hosts/connect.hpp"

#include "gateway/testing/fake_gateway.hpp"
#include "hosts/host_list.hpp"
#include "hosts/testing/files.hpp"
#include "platform/unix/testing/scoped_env.hpp"

#include <gtest/gtest.h>

namespace {

using gateway::testing::RecordingSink;

TEST(HostConnectTest, OnlyThisComputerConnectsHere)
{
    hosts::testing::TempDir dir;
    platform::unix::testing::ScopedEnv env;
    // Moves the local socket below the temporary directory, where no gateway listens, so a gateway
    // running on this computer is not involved.
    env.set("GW_DATA_DIR", (dir.path() / "gw").string());

    struct Row {
        std::string host_id;
        bool connects;
    };
    // The refused ids include near misses in case and in a final space, so the comparison must not
    // fold or trim.
    Row const rows[] = {
        {"Local", false},
        {"p2p:0123", false},
        {"local ", false},
        {"local", true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.host_id);
        asio::io_context io;
        gateway::GatewayManager manager(io.get_executor());
        int registrations = 0;
        int links = 0;
        hosts::LocalFollowUp const follow_up {[&] { ++registrations; }, [&] { ++links; }};
        // Starts as a success, so a refused row passes only if the call really replaced it with an
        // error.
        std::expected<std::string, nlohmann::json> reply = "";
        std::optional<gateway::ConnectTarget> target;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            reply = co_await hosts::connect_local(manager, row.host_id, std::make_shared<RecordingSink>(), follow_up);
            target = co_await manager.target(row.host_id);
        });
        if (row.connects) {
            // No gateway runs there: the reply names the socket all the same.
            ASSERT_TRUE(reply) << reply.error().dump();
            EXPECT_EQ(*reply, (dir.path() / "gw" / "gw.sock").string());
            ASSERT_TRUE(target);
            EXPECT_TRUE(target->same_as(gateway::ConnectTarget::local()));
            EXPECT_EQ(registrations, 1);
            EXPECT_EQ(links, 1);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), (nlohmann::json {
                {"message", "unknown host `" + row.host_id
                        + "` \u2014 only this machine connects here; other machines connect by pairing string"},
                {"needs_interactive", false},
            }));
            EXPECT_FALSE(target);
            EXPECT_EQ(registrations + links, 0);
        }
    }
}

TEST(HostListTest, AnswersThisComputerOnly)
{
    // Compares the text: nlohmann's default object sorts its keys, so the order is alphabetical
    // and stable.
    EXPECT_EQ(nlohmann::json(hosts::host_list()).dump(),
        R"([{"alias":"local","id":"local","kind":"local","label":"This machine"}])");
}

}
