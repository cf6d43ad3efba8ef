// slack_share against the stand-in daemon over its real socket: what reaches the gateway's
// "slack.set", and the gateway errors the page receives.
#include "gateway/manager.hpp"
#include "gateway/testing/fake_gateway.hpp"
#include "platform/unix/testing/scoped_env.hpp"
#include "slack/slack.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

using gateway::ConnectTarget;
using gateway::GatewayManager;
using gateway::testing::eventually;
using gateway::testing::RecordingSink;
using gateway::testing::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

using Shared = std::optional<std::expected<json, json>>;

slack::SavedToken const USER {"xoxp-user-secret", "Ada", "Acme", "acme", "T1", "U1"};
slack::SavedToken const BOT {"xoxb-bot-secret", "kestbot", "Acme", "acme", "T1", "B1"};

std::optional<json> gateway_state(fs::path const& data_dir)
{
    std::ifstream in(data_dir / "standin_slack.json");
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
}

TEST(SlackShare, HandsTheBotTokenToTheMachinesGateway)
{
    TempDir dir;
    test_support::GwDaemon daemon(dir.path() / "gw", {}, {{"GW_DATA_DIR", (dir.path() / "gw").string()}});
    ASSERT_TRUE(daemon.start());
    platform::unix::testing::ScopedEnv env;
    env.set("GW_CLIENT_DATA_DIR", (dir.path() / "client").string());

    asio::io_context io;
    auto manager = std::make_shared<GatewayManager>(io.get_executor());
    auto sink = std::make_shared<RecordingSink>();
    struct Row {
        char const* name;
        slack::TokenFile tokens;
        std::string host;
        std::optional<std::string> machine;
        Shared reply;
    };
    std::vector<Row> rows {
        {"labelled machine", {USER, BOT}, "local", "Studio", {}},
        {"no label", {USER, BOT}, "local", std::nullopt, {}},
        {"only the user token", {USER, std::nullopt}, "local", "Studio", {}},
        {"only the bot token", {std::nullopt, BOT}, "local", "Studio", {}},
        {"host not connected", {USER, BOT}, "elsewhere", "Studio", {}},
    };
    std::vector<std::optional<json>> states;
    bool connected = false;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await manager->connect("local", ConnectTarget::socket(daemon.socket()), sink);
        connected = co_await eventually([&] { return sink->count("gateway.connected") > 0; }, std::chrono::seconds(30));
        for (auto& row : rows) {
            std::error_code ignored;
            fs::remove(daemon.data_dir() / "standin_slack.json", ignored);
            auto saved = slack::save_file(row.tokens);
            if (!saved)
                break;
            row.reply = co_await slack::slack_share(manager, row.host, row.machine);
            states.push_back(gateway_state(daemon.data_dir()));
        }
        co_await manager->shutdown();
    });
    ASSERT_TRUE(connected);
    ASSERT_EQ(states.size(), rows.size());

    json const set_labelled {{"bot_token", "xoxb-bot-secret"}, {"user_id", "U1"}, {"team", "Acme"}, {"machine", "Studio"}};
    json const set_unlabelled {{"bot_token", "xoxb-bot-secret"}, {"user_id", "U1"}, {"team", "Acme"}, {"machine", nullptr}};
    json const both_needed {{"type", "transport"}, {"message", "Slack DMs need both Slack tokens on this device."}};
    struct Expected {
        std::expected<json, json> reply;
        std::optional<json> state;
    } const expected[] = {
        {json {{"configured", true}}, set_labelled},
        {json {{"configured", true}}, set_unlabelled},
        {std::unexpected(both_needed), std::nullopt},
        {std::unexpected(both_needed), std::nullopt},
        {std::unexpected(json {{"type", "not_connected"}, {"host_id", "elsewhere"}}), std::nullopt},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_TRUE(rows[i].reply) << rows[i].name;
        EXPECT_EQ(*rows[i].reply, expected[i].reply)
            << rows[i].name << ": " << (rows[i].reply->has_value() ? rows[i].reply->value().dump() : rows[i].reply->error().dump());
        EXPECT_EQ(states[i], expected[i].state) << rows[i].name;
        // The user token itself never travels.
        if (states[i])
            EXPECT_EQ(states[i]->dump().find("xoxp"), std::string::npos);
    }
}

}
