/*
 * Serves one client over a local socket with a reading coroutine, a writing coroutine and one more
 * for each accepted request. Responses and the lines the hub delivers meet in one queue, which the
 * writer empties. The coroutines share plain members without locks because they run on the
 * socket's executor, so what happens between two co_await points is one step to the others. The
 * writer's timer is set never to expire and serves as a signal: code that changes what the writer
 * waits for cancels it. A method can also take over the socket once its own reply has been
 * written.
 */
#include "connection.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "hub.hpp"
#include "line_framer.hpp"
#include "log.hpp"
#include "methods.hpp"
#include "rpc.hpp"
#include "wakeup.hpp"

namespace gw {

namespace {

using asio::experimental::as_tuple;
using asio::use_awaitable;
using json = nlohmann::json;

constexpr std::size_t kReadChunk = 64 * 1024;
// Requests of one connection being answered at once; more are refused until some are done.
constexpr std::size_t kMaxInFlight = 256;
// Output waiting for a peer that does not read; beyond it the connection is closed.
constexpr std::size_t kMaxQueuedBytes = std::size_t { 64 } << 20;

constexpr std::string_view kJunkText = "this line is not JSON {\"id\":";
constexpr std::string_view kJunkBytes = "\xff\xfe not UTF-8 \xc3\x28";

std::shared_ptr<spdlog::logger> const& log()
{
    static auto const logger_ = logger("gw.connection");
    return logger_;
}

void log_failure(std::exception_ptr error)
{
    // co_spawn calls this when a coroutine ends, with a null pointer if nothing was thrown.
    if (!error)
        return;
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& e) {
        log()->error("connection task failed: {}", e.what());
    }
}

class Connection final : public Subscriber, public std::enable_shared_from_this<Connection> {
public:
    // Members are built in declaration order, so m_socket is already in place when the timer is
    // given its executor. The parameter has been moved from by then.
    Connection(asio::local::stream_protocol::socket socket, Hub& hub, Faults faults, std::uint64_t id)
        : m_socket(std::move(socket))
        , m_hub(hub)
        , m_faults(std::move(faults))
        , m_id(id)
        , m_framer(kMaxLineBytes)
        , m_writer_wake(m_socket.get_executor())
    {
    }

    void run()
    {
        // shared_from_this needs an owning shared_ptr, so this cannot run from the constructor.
        // Each coroutine keeps a copy in its frame, which holds the object alive until the last
        // one ends.
        auto self = shared_from_this();
        asio::co_spawn(m_socket.get_executor(), read_loop(self), log_failure);
        asio::co_spawn(m_socket.get_executor(), write_loop(self), log_failure);
    }

    // Any thread; the hub calls it with its lock held, so it only posts.
    void deliver(std::string line) override
    {
        // The captured pointer keeps the connection alive until the posted work runs; enqueue then
        // drops the line if the connection has closed.
        asio::post(m_socket.get_executor(), [self = shared_from_this(), line = std::move(line)]() mutable {
            self->enqueue(std::move(line));
        });
    }

private:
    asio::awaitable<void> read_loop(std::shared_ptr<Connection> self)
    {
        std::vector<char> buffer(kReadChunk);
        for (;;) {
            auto [ec, n] = co_await m_socket.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
            // The flag can be set while the read is pending. Whatever that read brings, nothing if
            // it was cancelled, is then kept raw, and the reader stops.
            if (m_taking_over) {
                // A method takes the stream after its reply: these bytes are its, not lines.
                m_raw_after.append(buffer.data(), n);
                break;
            }
            // Done before the error is looked at, so bytes that arrive together with one are not
            // lost.
            if (n > 0) {
                for (auto& frame : m_framer.feed({ buffer.data(), n }))
                    on_frame(self, std::move(frame));
            }
            if (ec)
                break;
        }
        // hand_over waits for m_reader_stopped, so it is set and signalled on this path too. The
        // framer is not finished here, because its partial line belongs to the method.
        if (m_taking_over) {
            m_reader_stopped = true;
            m_writer_wake.cancel();
            co_return;
        }
        // A last line without a line break still counts as a request.
        if (auto last = m_framer.finish())
            on_frame(self, std::move(*last));
        // The peer is done sending: end the long polls, and let the writer finish up.
        m_read_done = true;
        m_reader_stopped = true;
        end_waits();
        m_writer_wake.cancel();
    }

    void on_frame(std::shared_ptr<Connection> const& self, LineFramer::Frame frame)
    {
        // The reader keeps draining the socket, so the peer sees an open connection that never
        // replies.
        if (m_faults.silent)
            return;
        if (auto* overlong = std::get_if<LineFramer::Overlong>(&frame)) {
            // Without an id from the framer, the error carries a null id.
            json id = overlong->id ? json(*overlong->id) : json(nullptr);
            enqueue(rpc::to_line(rpc::error_response(id,
                { rpc::code::invalid_request, fmt::format("request line longer than {} bytes", kMaxLineBytes) })));
            return;
        }
        auto& text = std::get<LineFramer::Line>(frame).text;
        // Refused before a coroutine is started: with 256 requests open, the next one gets a busy
        // error at once, under its own id if that can be read from the line.
        if (m_in_flight >= kMaxInFlight) {
            auto id = leading_request_id(text);
            enqueue(rpc::to_line(rpc::error_response(id ? json(*id) : json(nullptr),
                { rpc::code::busy, fmt::format("more than {} requests in flight on this connection", kMaxInFlight) })));
            return;
        }
        ++m_in_flight;
        asio::co_spawn(m_socket.get_executor(), answer_line(self, std::move(text)), log_failure);
    }

    asio::awaitable<void> answer_line(std::shared_ptr<Connection> self, std::string line)
    {
        std::optional<StreamTaker> taker;
        CallContext context {
            m_hub,
            m_socket.get_executor(),
            m_id,
            self,
            [this](std::shared_ptr<Wakeup> const& wake) {
                // Finished waits leave expired pointers behind; dropping them at each new one
                // keeps the list from growing.
                std::erase_if(m_waits, [](std::weak_ptr<Wakeup> const& w) { return w.expired(); });
                m_waits.push_back(wake);
            },
            [this] { return m_read_done || m_closed; },
            [&taker](StreamTaker t) { taker = std::move(t); },
        };
        auto response = co_await answer(context, std::move(line), m_faults);
        if (m_faults.delay_ms > 0) {
            asio::steady_timer hold(m_socket.get_executor(), std::chrono::milliseconds(m_faults.delay_ms));
            co_await hold.async_wait(as_tuple(use_awaitable));
        }
        // The delay above still counts as in flight, so the writer does not close during it. There
        // is no co_await between here and the enqueue, so the writer cannot see a count of 0 with
        // the reply not yet queued.
        --m_in_flight;
        // A claim needs a reply that carries a result, and the first claim on the connection wins.
        bool const hands_over = taker && response.contains("result") && !m_closed && !m_handover;
        enqueue(rpc::to_line(response));
        if (hands_over && !m_closed) {
            // From here on the peer's bytes are the method's: the reader keeps them raw.
            m_taking_over = true;
            m_handover = Handover { std::move(*taker), m_enqueued };
        }
        m_writer_wake.cancel();
    }

    void enqueue(std::string line)
    {
        if (m_closed || m_faults.silent)
            return;
        m_queued_bytes += line.size();
        m_queue.push_back(std::move(line));
        ++m_enqueued;
        // The line being written has already left this sum, and line endings are not part of it.
        if (m_queued_bytes > kMaxQueuedBytes) {
            log()->warn("connection {}: the peer is not reading, {} bytes wait; closing", m_id, m_queued_bytes);
            close_now();
            return;
        }
        m_writer_wake.cancel();
    }

    asio::awaitable<void> write_loop([[maybe_unused]] std::shared_ptr<Connection> self)
    {
        std::uint64_t written = 0;
        auto const limit = m_faults.close_after_lines;
        // A close_after_lines of 2 ends the loop after the second line, and 0 ends it before the
        // first; lines still queued are then not sent.
        while (!m_closed && !(limit && written >= *limit)) {
            if (m_queue.empty()) {
                // The queue is empty here, so with no request open there is nothing left to write
                // for a peer that has stopped sending.
                if (m_read_done && m_in_flight == 0)
                    break;
                // No co_await lies between the tests above and this wait, so no signal can be
                // missed in between.
                m_writer_wake.expires_at(std::chrono::steady_clock::time_point::max());
                co_await m_writer_wake.async_wait(as_tuple(use_awaitable));
                continue;
            }
            std::string line = std::move(m_queue.front());
            m_queue.pop_front();
            m_queued_bytes -= line.size();
            if (!co_await write_message(std::move(line)))
                break;
            ++written;
            ++m_written_total;
            // Lines queued before the reply are out by now; later ones are discarded by hand_over.
            // Returning here skips close_now, since the socket has a new owner.
            if (m_handover && m_written_total == m_handover->after_line) {
                co_await hand_over();
                co_return;
            }
        }
        close_now();
    }

    // The reply that hands the stream over is out: stop being a line connection and give the
    // socket, with what was read past the request, to the method.
    asio::awaitable<void> hand_over()
    {
        // Set first, so that enqueue takes no more lines and open requests see the connection as
        // over.
        m_closed = true;
        m_queue.clear();
        m_queued_bytes = 0;
        end_waits();
        m_hub.drop_connection(m_id);
        std::error_code ignored;
        // Ends a pending read. The socket may be moved only once the reader is off it, which the
        // loop waits for; if the reader had already stopped, the loop is skipped.
        m_socket.cancel(ignored);
        while (!m_reader_stopped) {
            m_writer_wake.expires_at(std::chrono::steady_clock::time_point::max());
            co_await m_writer_wake.async_wait(as_tuple(use_awaitable));
        }
        // The framer's partial line was read before the raw bytes, so it goes first: "ab" and "cd"
        // reach the method as "abcd".
        std::string leftover = m_framer.take_partial();
        leftover += m_raw_after;
        // Moved out before the reset, which destroys the stored one.
        auto taker = std::move(m_handover->taker);
        m_handover.reset();
        log()->debug("connection {} handed over its stream", m_id);
        taker(RawStream { std::move(m_socket), std::move(leftover) });
    }

    asio::awaitable<bool> write_bytes(std::string_view bytes)
    {
        auto [ec, n] = co_await asio::async_write(m_socket, asio::buffer(bytes), as_tuple(use_awaitable));
        co_return !ec;
    }

    asio::awaitable<void> sleep(std::uint32_t ms)
    {
        asio::steady_timer timer(m_socket.get_executor(), std::chrono::milliseconds(ms));
        co_await timer.async_wait(as_tuple(use_awaitable));
    }

    // Writes one message with the connection's faults; false when the connection broke.
    asio::awaitable<bool> write_message(std::string line)
    {
        std::string_view const ending = m_faults.crlf ? "\r\n" : "\n";
        // Junk goes out before each message, with the same ending, but does not count as a written
        // line.
        if (m_faults.garbage != Garbage::none) {
            std::string junk(m_faults.garbage == Garbage::text ? kJunkText : kJunkBytes);
            junk += ending;
            if (!co_await write_bytes(junk))
                co_return false;
        }
        line += ending;
        std::string_view rest = line;
        // With both switches on, splitting wins over trickling. 11 bytes go out as 5, a pause,
        // then 6.
        if (m_faults.split_lines && rest.size() > 1) {
            auto const half = rest.size() / 2;
            if (!co_await write_bytes(rest.substr(0, half)))
                co_return false;
            co_await sleep(m_faults.split_pause_ms);
            co_return co_await write_bytes(rest.substr(half));
        }
        if (m_faults.trickle && rest.size() >= m_faults.trickle->min_bytes) {
            // With chunk_bytes at 4, 10 bytes leave as 4, 4 and 2, with no pause after the last.
            // chunk_bytes must be above 0, or the rest never shrinks.
            while (!rest.empty()) {
                auto const piece = rest.substr(0, m_faults.trickle->chunk_bytes);
                if (!co_await write_bytes(piece))
                    co_return false;
                rest.remove_prefix(piece.size());
                if (!rest.empty())
                    co_await sleep(m_faults.trickle->pause_ms);
            }
            co_return true;
        }
        co_return co_await write_bytes(rest);
    }

    void end_waits()
    {
        for (auto const& wait : m_waits) {
            if (auto alive = wait.lock())
                alive->notify();
        }
        m_waits.clear();
    }

    void close_now()
    {
        // Both enqueue and the end of write_loop can get here, so a second call must do nothing.
        if (m_closed)
            return;
        m_closed = true;
        std::error_code ignored;
        m_socket.shutdown(asio::socket_base::shutdown_both, ignored);
        // Closing also ends a read that is still pending, which lets the reader finish.
        m_socket.close(ignored);
        m_writer_wake.cancel();
        end_waits();
        m_hub.drop_connection(m_id);
        log()->debug("connection {} closed", m_id);
    }

    asio::local::stream_protocol::socket m_socket;
    Hub& m_hub;
    Faults const m_faults;
    std::uint64_t const m_id;
    LineFramer m_framer;
    asio::steady_timer m_writer_wake;
    std::deque<std::string> m_queue;
    std::size_t m_queued_bytes = 0;
    std::size_t m_in_flight = 0;
    std::vector<std::weak_ptr<Wakeup>> m_waits;
    bool m_read_done = false;
    bool m_closed = false;

    // A method's claim on the stream, honoured once line number `after_line` has been written.
    struct Handover {
        StreamTaker taker;
        std::uint64_t after_line = 0;
    };
    std::optional<Handover> m_handover;
    // The number of the line queued last; m_written_total catches up with it as the writer works,
    // and a handover compares the two.
    std::uint64_t m_enqueued = 0;
    std::uint64_t m_written_total = 0;
    bool m_taking_over = false;
    bool m_reader_stopped = false;
    std::string m_raw_after;
};

} // namespace

void start_connection(asio::local::stream_protocol::socket socket, Hub& hub, Faults faults, std::uint64_t id)
{
    // This pointer is gone after the call; the coroutines that run starts keep the connection
    // alive.
    std::make_shared<Connection>(std::move(socket), hub, std::move(faults), id)->run();
}

} // namespace gw
