/*
 * Adapts one coroutine-based p2p stream to the callback style of the gateway's reader and writer.
 * Both halves hold the same shared state; a non-empty operation on an open stream gets its own
 * Operation, is recorded there as the current read or write, and runs as a spawned coroutine that
 * moves bytes through that buffer before the handler is called. Closing either half closes both.
 * No lock guards the shared state, so calls on the halves belong on the executor passed in.
 */
#include "relay/detail/quic_stream.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

namespace relay::detail {

namespace {

using gateway::IoHandler;
using gateway::IoResult;

// The most one read or write moves; the line reader asks for far more at a time than a QUIC
// packet carries, and a gateway line is written whole when it fits.
constexpr std::size_t MOST_PER_OPERATION = 64 * 1024;

// One read or write in flight: its own buffer and the signal that cancels it.
struct Operation {
    std::vector<std::uint8_t> buffer;
    asio::cancellation_signal cancel;
};

// What both halves share: the stream, the executor, and whether either half was closed.
struct Shared {
    Shared(p2p::Stream stream, asio::any_io_executor executor)
        : stream(std::move(stream))
        , executor(std::move(executor))
    {
    }

    p2p::Stream stream;
    asio::any_io_executor executor;
    bool closed = false;
    // One count for each object that quic_stream_halves makes; the two must change together, or
    // the stream closes too early or not at all.
    int halves = 2;
    // Holds only the latest read, and `writing` only the latest write, so a cancel reaches just
    // that one: a caller must finish one read before starting the next.
    std::shared_ptr<Operation> reading;
    std::shared_ptr<Operation> writing;

    void cancel_all()
    {
        if (reading)
            reading->cancel.emit(asio::cancellation_type::all);
        if (writing)
            writing->cancel.emit(asio::cancellation_type::all);
    }

    void close()
    {
        if (closed)
            return;
        // Set before the signals go out, so that a coroutine resumed by them already finds the
        // stream closed, and a second close does nothing.
        closed = true;
        cancel_all();
        stream.reset(0);
        stream.stop(0);
    }

    // Like a socket, the stream closes when both halves have gone: an operation still in flight
    // would otherwise hold it, and its connection, open.
    void release_half()
    {
        if (--halves == 0)
            close();
    }
};

// Posting keeps the handler from running inside the call that was given it, even when the result
// is known at once.
void finish_later(asio::any_io_executor const& executor, IoHandler done, IoResult result)
{
    asio::post(executor, [done = std::move(done), result]() mutable { done(result); });
}

// `into` is only a view: its memory must stay valid until the handler runs or the stream is
// closed. cancel() does not set `closed`, so it does not end that duty.
asio::awaitable<IoResult> read_into(std::shared_ptr<Shared> shared, std::shared_ptr<Operation> op, std::span<char> into)
{
    auto const got = co_await shared->stream.read(op->buffer);
    // Back on the caller's executor: the caller's buffer is touched only while the stream is open.
    if (shared->closed)
        co_return IoResult { asio::error::operation_aborted, 0 };
    if (!got)
        co_return IoResult { io_error_of(got.error()), 0 };
    // Zero can stand for the end of the stream because async_read_some answers an empty span
    // itself and never starts a read with an empty buffer.
    if (*got == 0)
        co_return IoResult { asio::error::eof, 0 };
    // The buffer was sized to no more than `into`, so whatever fits the one fits the other.
    std::memcpy(into.data(), op->buffer.data(), *got);
    co_return IoResult { {}, *got };
}

asio::awaitable<IoResult> write_from(std::shared_ptr<Shared> shared, std::shared_ptr<Operation> op)
{
    auto const written = co_await shared->stream.write(op->buffer);
    if (!written) {
        if (written.error().kind == p2p::Errc::cancelled)
            shared->stream.reset(0);
        co_return IoResult { io_error_of(written.error()), 0 };
    }
    co_return IoResult { {}, op->buffer.size() };
}

// The coroutine's frame holds its own references to `shared` and `op`, so the stream, buffer and
// signal outlive the halves while the operation runs.
template <class Op>
void start(std::shared_ptr<Shared> const& shared, std::shared_ptr<Operation> const& op, Op work, IoHandler done)
{
    asio::co_spawn(shared->executor, std::move(work),
        asio::bind_cancellation_slot(op->cancel.slot(), [done = std::move(done)](std::exception_ptr failure, IoResult result) mutable {
            // After an exception `result` is merely default-constructed and could pass for a
            // success of zero bytes, so an error takes its place.
            if (failure)
                result = IoResult { std::make_error_code(std::errc::io_error), 0 };
            done(result);
        }));
}

class QuicReader final : public gateway::ByteReader {
public:
    explicit QuicReader(std::shared_ptr<Shared> shared)
        : m_shared(std::move(shared))
    {
    }
    ~QuicReader() override { m_shared->release_half(); }

    void async_read_some(std::span<char> into, IoHandler done) override
    {
        if (m_shared->closed)
            return finish_later(m_shared->executor, std::move(done), IoResult { asio::error::operation_aborted, 0 });
        if (into.empty())
            return finish_later(m_shared->executor, std::move(done), IoResult { {}, 0 });
        auto op = std::make_shared<Operation>();
        op->buffer.resize(std::min(into.size(), MOST_PER_OPERATION));
        m_shared->reading = op;
        start(m_shared, op, read_into(m_shared, op, into), std::move(done));
    }

    void cancel() override
    {
        if (m_shared->reading)
            m_shared->reading->cancel.emit(asio::cancellation_type::all);
    }

    void close() override { m_shared->close(); }

private:
    std::shared_ptr<Shared> m_shared;
};

class QuicWriter final : public gateway::ByteWriter {
public:
    explicit QuicWriter(std::shared_ptr<Shared> shared)
        : m_shared(std::move(shared))
    {
    }
    ~QuicWriter() override { m_shared->release_half(); }

    void async_write_some(std::span<char const> bytes, IoHandler done) override
    {
        if (m_shared->closed)
            return finish_later(m_shared->executor, std::move(done), IoResult { asio::error::operation_aborted, 0 });
        if (bytes.empty())
            return finish_later(m_shared->executor, std::move(done), IoResult { {}, 0 });
        auto op = std::make_shared<Operation>();
        // A longer span is written only in part: of 100000 bytes, 65536 go out and are reported,
        // and the caller must offer the other 34464 again.
        auto const n = std::min(bytes.size(), MOST_PER_OPERATION);
        // Copied before the call returns, so the caller may reuse its bytes at once; write_from
        // therefore needs no check of `closed`.
        op->buffer.assign(reinterpret_cast<std::uint8_t const*>(bytes.data()), reinterpret_cast<std::uint8_t const*>(bytes.data()) + n);
        m_shared->writing = op;
        start(m_shared, op, write_from(m_shared, op), std::move(done));
    }

    void cancel() override
    {
        if (m_shared->writing)
            m_shared->writing->cancel.emit(asio::cancellation_type::all);
    }

    void close() override { m_shared->close(); }

private:
    std::shared_ptr<Shared> m_shared;
};

}

// A cancelled operation gets the same code as one refused on a closed stream, so callers have one
// abort case to handle.
std::error_code io_error_of(p2p::Error const& error)
{
    if (error.kind == p2p::Errc::cancelled)
        return asio::error::operation_aborted;
    return p2p::make_error_code(error.kind);
}

std::pair<std::unique_ptr<gateway::ByteReader>, std::unique_ptr<gateway::ByteWriter>> quic_stream_halves(
    p2p::Stream stream, asio::any_io_executor executor)
{
    auto shared = std::make_shared<Shared>(std::move(stream), std::move(executor));
    return { std::make_unique<QuicReader>(shared), std::make_unique<QuicWriter>(shared) };
}

}
