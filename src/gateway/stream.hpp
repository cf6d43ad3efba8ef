// The byte stream of one connection to a gateway, whatever carries it (a unix socket, an ssh pipe,
// a peer-to-peer stream): a read half and a write half behind small interfaces, and the activity
// record that stamps every read, which request deadlines and health checks look at.
//
// An operation's completion runs on the executor the stream was made on (the dialling coroutine's),
// never inside the call that started it. A connection keeps at most one read and one write
// outstanding, and tries the `_now` forms first, which never wait.
//
//   auto [reader, writer] = gateway::stream_halves(std::move(socket));
//   auto read = co_await gateway::read_some(*reader, buffer);
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

namespace gateway {

// One read or write: the error (asio::error::eof at the end of the stream, would_block from a
// `_now` form that could not move anything) and the bytes moved.
struct IoResult {
    std::error_code error;
    std::size_t bytes = 0;
};

using IoHandler = std::move_only_function<void(IoResult)>;

// The read half. A cancelled read moves no bytes.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    virtual void async_read_some(std::span<char> into, IoHandler done) = 0;
    // Reads what has arrived, without waiting.
    virtual IoResult read_now(std::span<char>) { return { asio::error::would_block, 0 }; }
    // Ends the outstanding read with operation_aborted.
    virtual void cancel() = 0;
    // Closes the stream: nothing outstanding touches its buffer afterwards.
    virtual void close() = 0;
};

// The write half. A cancelled write reports the bytes it moved before it stopped.
class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    virtual void async_write_some(std::span<char const> bytes, IoHandler done) = 0;
    // Writes what fits now, without waiting.
    virtual IoResult write_now(std::span<char const>) { return { asio::error::would_block, 0 }; }
    virtual void cancel() = 0;
    virtual void close() = 0;
    // Ends this direction only, so that the peer reads the end of the stream while the other
    // direction goes on (a spliced session). A stream that cannot end one direction alone keeps it.
    virtual void shutdown_send() { }
};

namespace detail {

template <class Half, class Span, class Start, class Token>
auto async_io(Half& half, Span span, Start start, Token&& token)
{
    return asio::async_initiate<Token, void(IoResult)>(
        [&half, span, start](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected())
                slot.assign([&half](asio::cancellation_type) { half.cancel(); });
            (half.*start)(span, [handler = std::move(handler), slot](IoResult result) mutable {
                // The half may go once its operation is over: nothing may cancel it later.
                if (slot.is_connected())
                    slot.clear();
                std::move(handler)(result);
            });
        },
        token);
}

}

// The awaitable forms, cancellable (a time limit, a race).
inline asio::awaitable<IoResult> read_some(ByteReader& reader, std::span<char> into)
{
    return detail::async_io(reader, into, &ByteReader::async_read_some, asio::use_awaitable);
}

inline asio::awaitable<IoResult> write_some(ByteWriter& writer, std::span<char const> bytes)
{
    return detail::async_io(writer, bytes, &ByteWriter::async_write_some, asio::use_awaitable);
}

// The one monotonic instant that every activity stamp counts from, taken on first use.
std::chrono::steady_clock::time_point activity_epoch();

// Milliseconds from the epoch to now, plus 1 (so that 0 can mean "never").
std::uint64_t activity_now_ms();

// When a host's connection last read bytes, and whether that read ended inside a line. Written by
// the connection's reader, read by other tasks without a lock; the two fields are independent.
struct Activity {
    std::atomic<std::uint64_t> last_read_ms { 0 };
    std::atomic<bool> mid_line { false };

    void stamp(std::span<char const> delivered);
};

// A reader that stamps the host's activity record on every read that delivers bytes.
class ActivityReader final : public ByteReader {
public:
    ActivityReader(std::unique_ptr<ByteReader> inner, std::shared_ptr<Activity> activity)
        : m_inner(std::move(inner))
        , m_activity(activity)
        , m_read(std::make_shared<Read>(Read { std::move(activity), {}, {} }))
    {
    }

    void async_read_some(std::span<char> into, IoHandler done) override;
    IoResult read_now(std::span<char> into) override;
    void cancel() override { m_inner->cancel(); }
    void close() override { m_inner->close(); }

private:
    // The read in flight, held by its completion, so that the completion fits in the handler's own
    // storage and costs no allocation.
    struct Read {
        std::shared_ptr<Activity> activity;
        std::span<char> into;
        IoHandler done;
    };
    struct Stamping;

    std::unique_ptr<ByteReader> m_inner;
    std::shared_ptr<Activity> m_activity;
    std::shared_ptr<Read> m_read;
};

namespace detail {

// Asio's stream objects: sockets and descriptors, which can also be read and written without
// waiting once they are non-blocking.
template <class Stream>
class StreamHalves {
public:
    explicit StreamHalves(Stream stream)
        : m_stream(std::move(stream))
    {
    }

    Stream& stream() { return m_stream; }

    bool make_non_blocking()
    {
        if constexpr (requires(Stream& s, std::error_code& ec) { s.non_blocking(true, ec); }) {
            if (!m_non_blocking) {
                std::error_code ec;
                m_stream.non_blocking(true, ec);
                m_non_blocking = !ec;
            }
            return m_non_blocking;
        }
        return false;
    }

    void cancel()
    {
        std::error_code ignored;
        m_stream.cancel(ignored);
    }

    void close()
    {
        std::error_code ignored;
        m_stream.close(ignored);
    }

private:
    Stream m_stream;
    bool m_non_blocking = false;
};

template <class Stream>
class StreamReader final : public ByteReader {
public:
    explicit StreamReader(std::shared_ptr<StreamHalves<Stream>> halves)
        : m_halves(std::move(halves))
    {
    }
    void async_read_some(std::span<char> into, IoHandler done) override
    {
        m_halves->stream().async_read_some(asio::buffer(into.data(), into.size()),
            [done = std::move(done)](std::error_code error, std::size_t n) mutable { done(IoResult { error, n }); });
    }
    IoResult read_now(std::span<char> into) override
    {
        if constexpr (requires(Stream& s, std::error_code& ec) { s.read_some(asio::buffer(into.data(), into.size()), ec); }) {
            if (m_halves->make_non_blocking()) {
                std::error_code error;
                auto const n = m_halves->stream().read_some(asio::buffer(into.data(), into.size()), error);
                return { error, n };
            }
        }
        return { asio::error::would_block, 0 };
    }
    void cancel() override { m_halves->cancel(); }
    void close() override { m_halves->close(); }

private:
    std::shared_ptr<StreamHalves<Stream>> m_halves;
};

template <class Stream>
class StreamWriter final : public ByteWriter {
public:
    explicit StreamWriter(std::shared_ptr<StreamHalves<Stream>> halves)
        : m_halves(std::move(halves))
    {
    }
    void async_write_some(std::span<char const> bytes, IoHandler done) override
    {
        m_halves->stream().async_write_some(asio::buffer(bytes.data(), bytes.size()),
            [done = std::move(done)](std::error_code error, std::size_t n) mutable { done(IoResult { error, n }); });
    }
    IoResult write_now(std::span<char const> bytes) override
    {
        if constexpr (requires(Stream& s, std::error_code& ec) { s.write_some(asio::buffer(bytes.data(), bytes.size()), ec); }) {
            if (m_halves->make_non_blocking()) {
                std::error_code error;
                auto const n = m_halves->stream().write_some(asio::buffer(bytes.data(), bytes.size()), error);
                return { error, n };
            }
        }
        return { asio::error::would_block, 0 };
    }
    void cancel() override { m_halves->cancel(); }
    void close() override { m_halves->close(); }
    void shutdown_send() override
    {
        if constexpr (requires(Stream& s, std::error_code& ec) { s.shutdown(asio::socket_base::shutdown_send, ec); }) {
            std::error_code ignored;
            m_halves->stream().shutdown(asio::socket_base::shutdown_send, ignored);
        } else {
            // A pipe's write end is a stream of its own (split_halves): closing it ends only this
            // direction.
            m_halves->close();
        }
    }

private:
    std::shared_ptr<StreamHalves<Stream>> m_halves;
};

}

// The two halves of one stream object; it closes when both have gone, or when either is closed.
template <class Stream>
std::pair<std::unique_ptr<ByteReader>, std::unique_ptr<ByteWriter>> stream_halves(Stream stream)
{
    auto shared = std::make_shared<detail::StreamHalves<Stream>>(std::move(stream));
    return { std::make_unique<detail::StreamReader<Stream>>(shared), std::make_unique<detail::StreamWriter<Stream>>(shared) };
}

// A reader and a writer over two separate stream objects (the ends of a child's pipes).
template <class Reader, class Writer>
std::pair<std::unique_ptr<ByteReader>, std::unique_ptr<ByteWriter>> split_halves(Reader reader, Writer writer)
{
    return { std::make_unique<detail::StreamReader<Reader>>(std::make_shared<detail::StreamHalves<Reader>>(std::move(reader))),
        std::make_unique<detail::StreamWriter<Writer>>(std::make_shared<detail::StreamHalves<Writer>>(std::move(writer))) };
}

}
