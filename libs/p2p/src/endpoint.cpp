/*
 * Forwards the public calls to the EndpointCore behind a shared handle. Changes to the core are
 * posted to its strand, and connect and accept run the core's coroutines there, while the
 * remaining getters call the core directly from the caller's thread.
 */
#include "p2p/endpoint.hpp"

#include "handles.hpp"

namespace p2p {

std::expected<Endpoint, std::string> Endpoint::create(asio::any_io_executor executor, SecretKey key,
    std::vector<RelayUrl> relays, Options options)
{
    auto core = detail::EndpointCore::create(std::move(executor), std::move(key), std::move(relays), std::move(options));
    if (!core)
        return std::unexpected(core.error());
    return Endpoint(std::make_shared<detail::EndpointHandle>(std::move(*core)));
}

EndpointId const& Endpoint::id() const
{
    return m_handle->core()->id();
}

asio::ip::udp::endpoint Endpoint::local_address() const
{
    return m_handle->core()->local_address();
}

void Endpoint::add_relay(RelayUrl const& url)
{
    // The url is captured by value because the call returns before the strand gets to it; relays()
    // may not show the relay yet.
    asio::post(m_handle->core()->strand(), [core = m_handle->core(), url] { core->add_relay(url); });
}

std::vector<RelayUrl> Endpoint::relays() const
{
    return m_handle->core()->relays();
}

bool Endpoint::online() const
{
    return m_handle->core()->online();
}

std::optional<RelayUrl> Endpoint::home_relay() const
{
    return m_handle->core()->home_relay();
}

asio::awaitable<std::expected<Connection, Error>> Endpoint::connect(PeerAddr peer, std::string alpn)
{
    // The coroutine keeps its own copy of the handle, since the Endpoint may be destroyed while
    // the dial is suspended.
    auto handle = m_handle;
    auto const& core = handle->core();
    auto conn = co_await detail::on_strand(core->strand(), core->connect(std::move(peer), std::move(alpn)));
    if (!conn)
        co_return std::unexpected(conn.error());
    co_return Connection(std::make_shared<detail::ConnHandle>(std::move(*conn), core));
}

asio::awaitable<std::expected<Connection, Error>> Endpoint::accept()
{
    auto handle = m_handle;
    auto const& core = handle->core();
    auto conn = co_await detail::on_strand(core->strand(), core->accept());
    if (!conn)
        co_return std::unexpected(conn.error());
    co_return Connection(std::make_shared<detail::ConnHandle>(std::move(*conn), core));
}

void Endpoint::close()
{
    // Returns before the shutdown has run; the captured core stays alive until then.
    asio::post(m_handle->core()->strand(), [core = m_handle->core()] { core->shutdown(); });
}

}
