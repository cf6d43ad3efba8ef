/*
 * Checks which dials are refused for want of a sign-in, without using the network. Each row sets
 * the process-wide sign-in flag and dials through an endpoint source that records the relays it is
 * given and then fails. Every dial thus ends in an error, whose text shows whether it stopped
 * before or after asking for the endpoint.
 */
#include "relay/relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

namespace {

p2p::RelayUrl url(std::string const& text)
{
    return p2p::RelayUrl::parse(text).value();
}

constexpr char NO_ENDPOINT[] = "no endpoint in this test";

// The dial up to the endpoint: the sign-in rule decides before anything is asked of the network.
TEST(GatewayDial, SignedOutRefusesTheAccountsMachinesAndOurRelays)
{
    // Has no trailing slash while the rows do, so the second row also checks that both spellings
    // count as the same relay.
    relay::install_configured_relays([] { return std::vector<std::string> { "https://relay.kestrane.example" }; });
    struct Case {
        char const* name;
        bool signed_in;
        std::vector<std::string> relays;
        std::optional<std::string> token;
        std::string error;
    };
    // The third row uses a foreign relay on purpose: without a token, needs_sign_in says yes
    // before it looks at the relays.
    Case const cases[] = {
        { "token, foreign relay", false, { "https://relay.other.example/" }, "t", NO_ENDPOINT },
        { "token, one of ours", false, { "https://relay.other.example/", "https://relay.kestrane.example/" }, "t",
            "Sign in to reach machines over the Kestrane relay" },
        { "no token", false, { "https://relay.other.example/" }, std::nullopt, "Sign in to reach machines over the Kestrane relay" },
        { "signed in, no token", true, { "https://relay.kestrane.example/" }, std::nullopt, NO_ENDPOINT },
        { "signed in, token, ours", true, { "https://relay.kestrane.example/" }, "t", NO_ENDPOINT },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        relay::SIGNED_IN.store(row.signed_in);
        std::vector<std::vector<p2p::RelayUrl>> asked;
        relay::GatewayDialer dialer([&asked](std::vector<p2p::RelayUrl> relays) -> asio::awaitable<std::expected<p2p::Endpoint, std::string>> {
            asked.push_back(std::move(relays));
            co_return std::unexpected(std::string(NO_ENDPOINT));
        });
        gateway::P2pTarget target { p2p::SecretKey::generate().public_key().bytes(), row.relays, row.token };
        std::optional<std::expected<gateway::DialedStream, std::string>> dialed;
        asio::io_context io;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { dialed = co_await dialer.dial(target); }, asio::detached);
        io.run();
        // asio::detached drops exceptions, so a dial that threw would show up only here, as an
        // empty optional.
        ASSERT_TRUE(dialed.has_value());
        ASSERT_FALSE(dialed->has_value());
        EXPECT_EQ(dialed->error(), row.error);
        if (row.error == NO_ENDPOINT) {
            // The endpoint is asked for the target's relays, in order.
            std::vector<p2p::RelayUrl> relays;
            for (auto const& text : row.relays)
                relays.push_back(url(text));
            EXPECT_EQ(asked, std::vector<std::vector<p2p::RelayUrl>> { relays });
        } else {
            // The right error text is not enough: the refusal must also come before the endpoint
            // is asked for.
            EXPECT_TRUE(asked.empty());
        }
    }
    // Both settings are global to the process and would otherwise carry over into later tests.
    relay::SIGNED_IN.store(false);
    relay::install_configured_relays(nullptr);
}

}
