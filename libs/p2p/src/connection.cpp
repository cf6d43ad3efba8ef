#include "p2p/endpoint.hpp"

#include "handles.hpp"

namespace p2p {

namespace {

// The read and its reader's handler in one allocation. It counts no work on the reader's
// executor: the reader is a coroutine, and co_spawn counts work on the coroutine's executor for
// as long as the coroutine lives, so that executor's context keeps running until the read
// completes.
template <class Handler>
struct ReadFor final : detail::PendingRead {
    using Executor = asio::associated_executor_t<Handler>;
    using Slot = asio::associated_cancellation_slot_t<Handler>;

    ReadFor(Handler h, Slot s)
        : handler(std::move(h))
        , executor(asio::get_associated_executor(handler))
        , slot(s)
    {
    }

    void complete(std::expected<std::size_t, Error> result) override
    {
        detail::resume_caller(executor, [handler = std::move(handler), result = std::move(result), slot = slot]() mutable {
            slot.clear();
            std::move(handler)(std::move(result));
        });
    }

    Handler handler;
    Executor executor;
    Slot slot;
};

// A read is the operation a stream waits in most: it runs on the strand without a coroutine of
// its own there (see QuicConn::start_read), and the reader resumes on its own executor. A
// cancellation of the reader is handed to the strand. The reader's handle holds the connection and
// the stream until the read completes, so the initiation refers to them without counting
// references.
struct ReadInitiate {
    detail::QuicConn* conn;
    std::shared_ptr<detail::StreamState> const* state;
    std::span<std::uint8_t> buffer;

    template <class Handler>
    void operator()(Handler handler)
    {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::shared_ptr<detail::PendingRead> op = std::make_shared<ReadFor<Handler>>(std::move(handler), slot);
        op->stream = *state;
        op->buffer = buffer;
        // A cancellation is emitted before the read's completion reaches the reader (which
        // clears the slot first), so the connection is still alive here; what goes to the strand
        // keeps it alive.
        if (slot.is_connected())
            slot.assign([conn = conn, weak = std::weak_ptr<detail::PendingRead>(op)](asio::cancellation_type) {
                asio::post(conn->strand(), [conn = conn->shared_from_this(), weak] {
                    if (auto pending = weak.lock())
                        conn->cancel_read(*pending);
                });
            });
        if (conn->strand().running_in_this_thread()) {
            conn->start_read(std::move(op));
            return;
        }
        asio::dispatch(conn->strand(), [conn = conn->shared_from_this(), op = std::move(op)]() mutable { conn->start_read(std::move(op)); });
    }
};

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
    // Most writes fit the send buffer and need no coroutine on the strand. `handle` keeps the
    // connection and the stream alive meanwhile.
    auto fast = [conn = conn.get(), state = handle->state().get(), data]() { return conn->try_write(*state, data); };
    auto started = detail::try_on_strand<std::expected<void, Error>>(conn->strand(), std::move(fast));
    auto done = co_await std::move(started);
    if (done)
        co_return std::move(*done);
    co_return co_await detail::on_strand(conn->strand(), conn->write(handle->state(), data));
}

asio::awaitable<std::expected<std::size_t, Error>> Stream::read(std::span<std::uint8_t> buffer)
{
    auto handle = m_handle;
    ReadInitiate initiate { handle->conn()->conn().get(), &handle->state(), buffer };
    auto started = asio::async_initiate<decltype(asio::use_awaitable) const&, void(std::expected<std::size_t, Error>)>(
        std::move(initiate), asio::use_awaitable);
    co_return co_await std::move(started);
}

asio::awaitable<std::expected<void, Error>> Stream::finish()
{
    auto handle = m_handle;
    auto const& conn = handle->conn()->conn();
    auto finish = [conn = conn.get(), state = handle->state().get()]() { return std::optional(conn->finish(*state)); };
    auto started = detail::try_on_strand<std::expected<void, Error>>(conn->strand(), std::move(finish));
    auto done = co_await std::move(started);
    co_return std::move(*done);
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
