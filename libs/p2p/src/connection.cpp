#include "p2p/endpoint.hpp"

#include "handles.hpp"

namespace p2p {

namespace {

asio::awaitable<std::expected<void, Error>> finish_on_strand(std::shared_ptr<detail::QuicConn> conn, std::shared_ptr<detail::StreamState> state)
{
    co_return conn->finish(*state);
}

}

// ---- Connection ----

EndpointId const& Connection::peer_id() const
{
    return m_handle->peer();
}

std::string const& Connection::alpn() const
{
    return m_handle->alpn();
}

asio::awaitable<std::expected<Stream, Error>> Connection::open_bi()
{
    auto handle = m_handle;
    auto const& conn = handle->conn();
    auto state = co_await detail::on_strand(conn->strand(), conn->open_bi());
    if (!state)
        co_return std::unexpected(state.error());
    co_return Stream(std::make_shared<detail::StreamHandle>(handle, std::move(*state)));
}

asio::awaitable<std::expected<Stream, Error>> Connection::accept_bi()
{
    auto handle = m_handle;
    auto const& conn = handle->conn();
    auto state = co_await detail::on_strand(conn->strand(), conn->accept_bi());
    if (!state)
        co_return std::unexpected(state.error());
    co_return Stream(std::make_shared<detail::StreamHandle>(handle, std::move(*state)));
}

void Connection::close(std::uint64_t code, std::string_view reason)
{
    asio::post(m_handle->conn()->strand(), [conn = m_handle->conn(), code, reason = std::string(reason)] {
        conn->close_application(code, reason);
    });
}

std::optional<CloseReason> Connection::close_reason() const
{
    return m_handle->conn()->close_reason();
}

Route Connection::route() const
{
    return m_handle->core()->route_to(m_handle->peer());
}

// ---- Stream ----

std::int64_t Stream::id() const
{
    return m_handle->state()->id;
}

asio::awaitable<std::expected<void, Error>> Stream::write(std::span<std::uint8_t const> data)
{
    auto handle = m_handle;
    auto const& conn = handle->conn()->conn();
    co_return co_await detail::on_strand(conn->strand(), conn->write(handle->state(), data));
}

asio::awaitable<std::expected<std::size_t, Error>> Stream::read(std::span<std::uint8_t> buffer)
{
    auto handle = m_handle;
    auto const& conn = handle->conn()->conn();
    co_return co_await detail::on_strand(conn->strand(), conn->read(handle->state(), buffer));
}

asio::awaitable<std::expected<void, Error>> Stream::finish()
{
    auto handle = m_handle;
    auto const& conn = handle->conn()->conn();
    co_return co_await detail::on_strand(conn->strand(), finish_on_strand(conn, handle->state()));
}

void Stream::reset(std::uint64_t code)
{
    asio::post(m_handle->conn()->conn()->strand(), [conn = m_handle->conn()->conn(), state = m_handle->state(), code] {
        conn->reset(*state, code);
    });
}

void Stream::stop(std::uint64_t code)
{
    asio::post(m_handle->conn()->conn()->strand(), [conn = m_handle->conn()->conn(), state = m_handle->state(), code] {
        conn->stop(*state, code);
    });
}

}
