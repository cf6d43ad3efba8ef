// Test helpers for the gateway client: a scripted daemon on a real unix socket, whose every line a
// test reads and writes itself, a sink that records the events for the page, a temporary folder,
// and a capture of the gateway's log lines.
//
//   FakeGateway daemon(io, dir.path() / "gw.sock");
//   auto conn = co_await daemon.accept();
//   auto hello = co_await conn->read_request();          // {"id":1,"method":"hello",...}
//   co_await conn->reply(hello, FakeGateway::hello_result());
#pragma once

#include "gateway/messages.hpp"
#include "logging/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace gateway::testing {

using nlohmann::json;
using namespace std::chrono_literals;

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "gwtest-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Runs `make()`'s coroutine on `io` until it finishes, then stops `io`, so that tasks which never
// end (a host's actor) do not hold the test. A coroutine still running after `guard` fails the test.
template <class F>
void run(asio::io_context& io, F make, std::chrono::seconds guard = 60s)
{
    bool finished = false;
    std::exception_ptr failure;
    asio::co_spawn(io, make(), [&](std::exception_ptr error) {
        finished = true;
        failure = error;
        io.stop();
    });
    io.run_for(guard);
    if (failure)
        std::rethrow_exception(failure);
    if (!finished)
        throw std::runtime_error("the test coroutine did not finish in time");
}

// Sleeps on the calling coroutine's executor.
inline asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Polls `condition` until it holds; false when `limit` passed first.
inline asio::awaitable<bool> eventually(std::function<bool()> condition, std::chrono::milliseconds limit = 10s)
{
    auto const until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            co_return false;
        co_await sleep(2ms);
    }
    co_return true;
}

// One accepted connection of the scripted daemon.
class FakeConn {
public:
    explicit FakeConn(asio::local::stream_protocol::socket socket)
        : m_socket(std::move(socket))
    {
    }

    // The next line without its "\n"; nothing at the end of the stream.
    asio::awaitable<std::optional<std::string>> read_line()
    {
        auto [error, n] = co_await asio::async_read_until(m_socket, asio::dynamic_buffer(m_buffer), '\n',
            asio::experimental::as_tuple(asio::use_awaitable));
        if (error)
            co_return std::nullopt;
        std::string line = m_buffer.substr(0, n - 1);
        m_buffer.erase(0, n);
        lines.push_back(line);
        co_return line;
    }

    // The next line parsed; null at the end of the stream.
    asio::awaitable<json> read_request()
    {
        auto line = co_await read_line();
        if (!line)
            co_return json();
        co_return json::parse(*line);
    }

    asio::awaitable<bool> write(std::string bytes)
    {
        auto [error, n] = co_await asio::async_write(m_socket, asio::buffer(bytes), asio::experimental::as_tuple(asio::use_awaitable));
        co_return !error;
    }

    asio::awaitable<bool> send(json const& message) { co_return co_await write(message.dump() + "\n"); }

    // (The messages are built before the co_await: g++ 12 miscompiles braced JSON inside one.)
    asio::awaitable<bool> reply(json const& request, json result)
    {
        json message = json::object();
        message["id"] = request["id"];
        message["result"] = std::move(result);
        co_return co_await send(message);
    }

    asio::awaitable<bool> reply_error(json const& request, int code, std::string text)
    {
        json message = json::object();
        message["id"] = request["id"];
        message["error"] = json::object();
        message["error"]["code"] = code;
        message["error"]["message"] = std::move(text);
        co_return co_await send(message);
    }

    // Reads hello and answers it as a current daemon does.
    asio::awaitable<json> greet(json result = default_hello())
    {
        auto hello = co_await read_request();
        co_await reply(hello, std::move(result));
        co_return hello;
    }

    static json default_hello()
    {
        return json { { "protocol", 1 }, { "gateway_version", "0.1.1" }, { "gateway_platform", "linux-x86_64" } };
    }

    void close()
    {
        std::error_code ignored;
        m_socket.shutdown(asio::socket_base::shutdown_both, ignored);
        m_socket.close(ignored);
    }

    std::vector<std::string> lines; // every line read, in order

private:
    asio::local::stream_protocol::socket m_socket;
    std::string m_buffer;
};

class FakeGateway {
public:
    FakeGateway(asio::io_context& io, std::filesystem::path socket_path)
        : m_path(std::move(socket_path))
        , m_acceptor(io)
    {
        std::filesystem::remove(m_path);
        m_acceptor.open();
        m_acceptor.bind(asio::local::stream_protocol::endpoint(m_path.string()));
        m_acceptor.listen();
    }

    std::filesystem::path const& path() const { return m_path; }

    asio::awaitable<std::shared_ptr<FakeConn>> accept()
    {
        auto socket = co_await m_acceptor.async_accept(asio::use_awaitable);
        co_return std::make_shared<FakeConn>(std::move(socket));
    }

    // Stops listening and removes the socket file.
    void stop()
    {
        std::error_code ignored;
        m_acceptor.close(ignored);
        std::filesystem::remove(m_path, ignored);
    }

private:
    std::filesystem::path m_path;
    asio::local::stream_protocol::acceptor m_acceptor;
};

// Records every event for the page.
class RecordingSink final : public EventSink {
public:
    void emit(GwEventPayload payload) override
    {
        std::scoped_lock lock(m_mutex);
        m_events.push_back(std::move(payload));
    }

    std::vector<GwEventPayload> events() const
    {
        std::scoped_lock lock(m_mutex);
        return m_events;
    }

    std::vector<std::string> methods() const
    {
        std::vector<std::string> names;
        for (auto const& event : events())
            names.push_back(event.method);
        return names;
    }

    std::vector<json> params_of(std::string_view method) const
    {
        std::vector<json> found;
        for (auto const& event : events())
            if (event.method == method)
                found.push_back(event.params);
        return found;
    }

    std::size_t count(std::string_view method) const { return params_of(method).size(); }

private:
    mutable std::mutex m_mutex;
    std::vector<GwEventPayload> m_events;
};

// The lines a logger target writes while the capture lives, as "level message".
class LogCapture {
public:
    explicit LogCapture(std::string target = "gateway")
        : m_logger(logging::target(target))
        , m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096))
        , m_level(m_logger->level())
    {
        m_sink->set_pattern("%l %v");
        // While capturing, the lines go only here, so that debug lines do not flood the output.
        m_saved = m_logger->sinks();
        m_logger->sinks() = { m_sink };
        m_logger->set_level(spdlog::level::debug);
    }
    ~LogCapture()
    {
        m_logger->sinks() = m_saved;
        m_logger->set_level(m_level);
    }
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    std::vector<std::string> lines() const { return m_sink->last_formatted(); }

    // The lines that contain `text`.
    std::vector<std::string> matching(std::string_view text) const
    {
        std::vector<std::string> found;
        for (auto& line : lines())
            if (line.find(text) != std::string::npos)
                found.push_back(line.substr(0, line.find_last_not_of("\r\n") + 1));
        return found;
    }

private:
    std::shared_ptr<spdlog::logger> m_logger;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
    std::vector<spdlog::sink_ptr> m_saved;
    spdlog::level::level_enum m_level;
};

}
