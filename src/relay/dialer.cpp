#include "relay/detail/quic_stream.hpp"
#include "relay/relay.hpp"

#include "logging/log.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

namespace relay {

namespace {

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("relay");
    return log;
}

}

GatewayDialer::GatewayDialer()
    : GatewayDialer([](std::vector<p2p::RelayUrl> relays) { return endpoint(std::move(relays)); })
{
}

GatewayDialer::GatewayDialer(Endpoints endpoints)
    : m_endpoints(std::move(endpoints))
{
}

asio::awaitable<std::expected<gateway::DialedStream, std::string>> GatewayDialer::dial(gateway::P2pTarget const& target)
{
    // The target's relays are normalised URL texts already (they come from a parsed pairing).
    std::vector<p2p::RelayUrl> relays;
    for (auto const& text : target.relays) {
        auto url = p2p::RelayUrl::parse(text);
        if (!url)
            co_return std::unexpected(fmt::format("p2p connect failed: bad relay url `{}`: {}", text, url.error()));
        relays.push_back(std::move(*url));
    }

    // 1. Reaching a machine over the configured relays, or through the account, needs a
    // signed-in account; a paired machine on foreign relays does not.
    if (needs_sign_in(relays, target.token.has_value()) && !SIGNED_IN.load(std::memory_order_relaxed))
        co_return std::unexpected(std::string(SIGN_IN_TO_REACH));

    // 2. The shared endpoint, knowing the target's relays.
    auto endpoint = co_await m_endpoints(relays);
    if (!endpoint)
        co_return std::unexpected(std::move(endpoint).error());

    // 3-4. The machine's address, and a connection to it.
    auto id = p2p::PublicKey::from_bytes(target.id);
    if (!id)
        co_return std::unexpected("p2p connect failed: " + id.error());
    p2p::PeerAddr peer { *id, std::move(relays) };
    std::string alpn = GW_ALPN;
    auto connection = co_await endpoint->connect(std::move(peer), std::move(alpn));
    if (!connection)
        co_return std::unexpected("p2p connect failed: " + connection.error().message);

    // 5. One stream carries the gateway's line protocol.
    auto stream = co_await connection->open_bi();
    if (!stream) {
        connection->close(0, "no stream");
        co_return std::unexpected("p2p open_bi failed: " + stream.error().message);
    }
    LOG()->debug("connected to a gateway peer-to-peer id={} route={}", id->short_string(),
        connection->route().kind == p2p::Route::Kind::direct ? "direct" : "relay");

    // 6. The halves, and the connection kept for as long as they are used.
    auto executor = co_await asio::this_coro::executor;
    auto [reader, writer] = detail::quic_stream_halves(std::move(*stream), executor);
    co_return gateway::DialedStream { std::move(reader), std::move(writer), gateway::ConnectTarget(target),
        std::make_shared<p2p::Connection>(std::move(*connection)) };
}

void install_gateway_dialer()
{
    gateway::install_p2p_dialer(std::make_shared<GatewayDialer>());
}

}
