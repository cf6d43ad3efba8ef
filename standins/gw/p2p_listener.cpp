/*
 * Lets remote peers reach the daemon by joining each authenticated stream to its local unix
 * socket. serve_with_p2p settles the saved state, takes a lock, starts the listener on a thread of
 * its own and then runs the daemon on the calling thread, taking the listener down once the daemon
 * returns. On the listener's thread, accept_loop spawns a coroutine per connection, which spawns
 * one per stream. A stream must pass answer_auth before bytes are copied in either direction.
 * These coroutines share one io_context run by one thread, so they need no locks among themselves.
 */
#include "p2p_listener.hpp"

#include "log.hpp"
#include "server.hpp"

#include "p2p/endpoint.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace gw {

namespace {

using nlohmann::json;
using asio::experimental::as_tuple;
using asio::use_awaitable;
using namespace std::chrono_literals;
using stream_socket = asio::local::stream_protocol::socket;

// A dialler has this long to send its `auth` line, which may not be longer than this.
constexpr auto kAuthLimit = 10s;
// Bounds what a dialler can make the daemon hold in memory before it has authenticated.
constexpr std::size_t kMaxAuthLine = 64 * 1024;
// The daemon's socket may not be there yet in the first moments of `gw serve`.
constexpr auto kSocketWait = 5s;
// Each direction of a joined stream has its own buffer of this size, so one stream takes 32 KiB
// while it runs.
constexpr std::size_t kSpliceChunk = 16 * 1024;

// The logger is made on first use. Both the calling thread and the listener's thread log through
// it, and the language makes the initialisation of a static local thread-safe.
std::shared_ptr<spdlog::logger> const& log()
{
    static auto const logger_ = logger("gw.p2p");
    return logger_;
}

// dump() without an indent escapes line breaks inside strings, so the added "\n" is the only one
// and a reply cannot split into two lines.
std::string line_of(json const& value)
{
    return value.dump() + "\n";
}

// The id is echoed so that the dialler can match the reply to its request; callers pass null when
// no id could be read.
AuthAnswer refuse(json const& id, int code, std::string_view message)
{
    json error { { "code", code }, { "message", message } };
    return { line_of(json { { "id", id }, { "error", std::move(error) } }), false };
}

AuthAnswer accept(json const& id, std::string_view mode)
{
    json result { { "mode", mode } };
    return { line_of(json { { "id", id }, { "result", std::move(result) } }), true };
}

// An empty expected token matches nothing; without that test an empty given token would equal it,
// as both sizes are 0. The sizes must agree before sodium_memcmp runs, because it reads the same
// number of bytes from both strings.
bool same_token(std::string const& given, std::string const& expected)
{
    // Compared in constant time: only the length may show.
    return !expected.empty() && given.size() == expected.size()
        && sodium_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// as_tuple hands the timer's error back as a value, which is dropped, so an aborted wait ends the
// pause without throwing.
asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(as_tuple(use_awaitable));
}

// The first line of the stream, without its "\n"; what came after it stays in `buffer`.
asio::awaitable<std::expected<std::string, std::string>> read_first_line(p2p::Stream stream, std::string& buffer)
{
    std::array<std::uint8_t, 4096> chunk {};
    for (;;) {
        // Looks for the line end before reading on, since one read can bring more than the first
        // line. With "A\nB" in the buffer, "A" is returned and "B" stays for the caller to pass
        // on.
        if (auto end = buffer.find('\n'); end != std::string::npos) {
            auto line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            co_return line;
        }
        // Tested before each read, so the buffer can reach the limit plus one 4096-byte chunk and
        // no more.
        if (buffer.size() > kMaxAuthLine)
            co_return std::unexpected(std::string("the auth line is too long"));
        auto got = co_await stream.read(chunk);
        if (!got)
            co_return std::unexpected(got.error().message);
        // A read of zero bytes is the end of the stream; without this exit the loop would go on
        // with nothing more to come.
        if (*got == 0)
            co_return std::unexpected(std::string("the stream ended before the auth line"));
        buffer.append(reinterpret_cast<char const*>(chunk.data()), *got);
    }
}

asio::awaitable<std::expected<std::string, std::string>> first_line_in_time(p2p::Stream stream, std::string& buffer)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, kAuthLimit);
    auto reading = read_first_line(stream, buffer);
    auto waiting = timer.async_wait(as_tuple(use_awaitable));
    // The first of the two to complete cancels the other; index 1 means the timer won.
    // read_first_line returns its failures as values and does not throw them, so a stream that
    // ends early wins the race at once and is not held for the full 10 seconds.
    auto raced = co_await (std::move(reading) || std::move(waiting));
    if (raced.index() == 1)
        co_return std::unexpected(std::string("no auth line in time"));
    co_return std::move(std::get<0>(raced));
}

// The listener starts before the daemon runs, so an early dialler can arrive before the socket
// exists. The path is taken by reference and must live until the awaited call is done.
asio::awaitable<std::expected<stream_socket, std::string>> connect_daemon(std::filesystem::path const& path)
{
    auto const executor = co_await asio::this_coro::executor;
    auto const until = std::chrono::steady_clock::now() + kSocketWait;
    for (;;) {
        // A new socket for each attempt, as one whose connect failed is not reliably usable for
        // another.
        stream_socket socket(executor);
        auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path.string()), as_tuple(use_awaitable));
        if (!ec)
            co_return std::move(socket);
        // The deadline is looked at only after a failed attempt, so at least one is made. With 100
        // ms pauses that allows about 50 attempts in 5 seconds.
        if (std::chrono::steady_clock::now() >= until)
            co_return std::unexpected(fmt::format("cannot reach the daemon at {}: {}", path.string(), ec.message()));
        co_await sleep(100ms);
    }
}

// Carries the dialler's bytes to the daemon. It shuts the socket down but does not close it,
// because socket_to_stream is still using the same object.
asio::awaitable<void> stream_to_socket(p2p::Stream stream, stream_socket& socket)
{
    std::vector<std::uint8_t> chunk(kSpliceChunk);
    for (;;) {
        auto got = co_await stream.read(chunk);
        std::error_code ignored;
        if (!got) {
            // The dialler abandoned the stream: the daemon's side goes too.
            socket.shutdown(asio::socket_base::shutdown_both, ignored);
            co_return;
        }
        // The dialler has finished sending but may still be waiting for answers. Closing just the
        // sending half tells the daemon so and leaves the other direction running.
        if (*got == 0) {
            socket.shutdown(asio::socket_base::shutdown_send, ignored);
            co_return;
        }
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(chunk.data(), *got), as_tuple(use_awaitable));
        // The daemon no longer takes input, so the dialler is asked to stop sending.
        if (ec) {
            stream.stop(0);
            co_return;
        }
    }
}

// Carries the daemon's bytes to the dialler, and keeps an orderly end apart from a broken one so
// that the dialler can tell them apart.
asio::awaitable<void> socket_to_stream(stream_socket& socket, p2p::Stream stream)
{
    std::vector<std::uint8_t> chunk(kSpliceChunk);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), as_tuple(use_awaitable));
        // The daemon closed its side in order: the stream is finished, not reset, so what was
        // already written counts as complete.
        if (ec == asio::error::eof) {
            (void)co_await stream.finish();
            co_return;
        }
        if (ec) {
            stream.reset(0);
            co_return;
        }
        auto written = co_await stream.write(std::span<std::uint8_t const>(chunk.data(), n));
        // The dialler no longer takes data. Shutting down both halves also ends the daemon's view
        // of this client, not just this direction.
        if (!written) {
            std::error_code ignored;
            socket.shutdown(asio::socket_base::shutdown_both, ignored);
            co_return;
        }
    }
}

// Shared by the detached coroutines and constant, so no one coordinates access. It holds the
// directory and not the state, because each stream loads the state anew.
struct Context {
    std::filesystem::path data_dir;
};

// The arguments are taken by value because this coroutine is spawned detached and outlives the
// loop step that started it.
asio::awaitable<void> serve_stream(p2p::Connection connection, p2p::Stream stream, std::shared_ptr<Context const> context)
{
    auto const who = connection.peer_id().short_string();

    // 1. The `auth` line, bounded in size and time.
    std::string buffer;
    auto line = co_await first_line_in_time(stream, buffer);
    if (!line) {
        log()->info("peer-to-peer stream from {} dropped: {}", who, line.error());
        stream.reset(1);
        co_return;
    }

    // 2. The answer, from the state as it is on disk now (`gw p2p` may have changed it).
    auto state = load_p2p_state(context->data_dir);
    AuthAnswer answer;
    // Two failures meet here: the file could not be read, or there is none. Both get the
    // "unavailable" code and not "failed", as the dialler's credentials were not judged. The id is
    // null because the line has not been parsed at this point.
    if (!state || !*state) {
        log()->warn("peer-to-peer auth from {} not checked: {}", who, state ? "no p2p.json" : state.error());
        answer = refuse(nullptr, kAuthUnavailable, "the gateway cannot check the pairing now");
    } else {
        // The identity comes from the connection and not from the line, so a dialler cannot claim
        // another endpoint's id in its request.
        answer = answer_auth(*line, **state, connection.peer_id());
    }
    auto reply = std::vector<std::uint8_t>(answer.reply.begin(), answer.reply.end());
    // The reply goes out before the daemon's socket is opened. A dialler can therefore be accepted
    // and then see a reset, if the daemon cannot be reached.
    if (auto written = co_await stream.write(reply); !written) {
        stream.reset(0);
        co_return;
    }
    if (!answer.accepted) {
        log()->info("peer-to-peer auth from {} refused", who);
        (void)co_await stream.finish();
        co_return;
    }
    log()->info("peer-to-peer auth from {} accepted", who);

    // 3. The rest of the stream is a client of the daemon's own socket.
    auto socket = co_await connect_daemon(context->data_dir / "gw.sock");
    if (!socket) {
        log()->warn("{}", socket.error());
        stream.reset(0);
        co_return;
    }
    // A dialler may send its first requests along with the auth line. Those bytes are already in
    // the buffer and must go ahead of anything the copying loop reads, or the daemon would see
    // them out of order or not at all.
    if (!buffer.empty()) {
        auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(buffer), as_tuple(use_awaitable));
        if (ec) {
            stream.reset(0);
            co_return;
        }
    }
    using namespace asio::experimental::awaitable_operators;
    auto up = stream_to_socket(stream, *socket);
    auto down = socket_to_stream(*socket, stream);
    // Waits for both directions. Both hold a reference to the local socket, so this frame must not
    // end while either still runs, even when one side has long finished.
    co_await (std::move(up) && std::move(down));
}

asio::awaitable<void> serve_connection(p2p::Connection connection, std::shared_ptr<Context const> context)
{
    log()->info("peer-to-peer connection from {}", connection.peer_id().short_string());
    auto const executor = co_await asio::this_coro::executor;
    for (;;) {
        auto stream = co_await connection.accept_bi();
        if (!stream)
            break;
        // Each stream runs on its own, so one that waits for its auth line does not hold up the
        // others.
        asio::co_spawn(executor, serve_stream(connection, std::move(*stream), context), asio::detached);
    }
    log()->info("peer-to-peer connection from {} ended", connection.peer_id().short_string());
}

asio::awaitable<void> accept_loop(p2p::Endpoint endpoint, std::shared_ptr<Context const> context)
{
    auto const executor = co_await asio::this_coro::executor;
    for (;;) {
        auto connection = co_await endpoint.accept();
        if (!connection) {
            // A closed endpoint is what ends the loop. Other errors are logged and the loop goes
            // on, with a short pause so that a lasting failure does not spin the thread.
            if (connection.error().kind == p2p::Errc::endpoint_closed)
                co_return;
            log()->debug("accepting a peer-to-peer connection failed: {}", connection.error().message);
            co_await sleep(50ms);
            continue;
        }
        asio::co_spawn(executor, serve_connection(std::move(*connection), context), asio::detached);
    }
}

// The endpoint and the thread that runs it, beside the daemon.
class Listener {
public:
    static std::expected<std::unique_ptr<Listener>, std::string> start(std::filesystem::path const& data_dir, P2pState const& state)
    {
        // Built with new because the constructor is private and make_unique could not call it.
        std::unique_ptr<Listener> listener(new Listener());
        // The library's log lines go to standard error with the daemon's own.
        for (auto const* name : { "p2p", "p2p::quic", "p2p::relay", "p2p::path" })
            (void)logger(name);
        p2p::Options options;
        options.alpns = { kGatewayAlpn };
        options.max_connections = 64;
        options.max_incoming_streams = 16;
        auto endpoint = p2p::Endpoint::create(listener->m_io.get_executor(), state.key, state.relays, options);
        if (!endpoint)
            return std::unexpected("peer-to-peer endpoint: " + endpoint.error());
        listener->m_endpoint.emplace(*endpoint);
        auto context = std::make_shared<Context const>(Context { data_dir });
        asio::co_spawn(listener->m_io, accept_loop(*endpoint, context), asio::detached);
        // The promise moves into the thread while m_done keeps its link to it. The raw pointer to
        // m_io holds because the destructor joins the thread before the members go.
        listener->m_thread = std::thread([io = &listener->m_io, done = std::move(listener->m_done_promise)]() mutable {
            io->run();
            done.set_value();
        });
        std::string relays;
        for (auto const& url : state.relays)
            relays += (relays.empty() ? "" : ", ") + url.text();
        log()->info("peer-to-peer as {} through {}", endpoint->id().to_string(), relays);
        return listener;
    }

    // Ends the listener in bounded time. The close is posted to run on the thread where the
    // coroutines use the endpoint, and dropping the work guard lets run() return once they are
    // done. A thread cannot be joined with a time limit, so the future is waited on for 2 seconds
    // before the context is stopped by force.
    ~Listener()
    {
        asio::post(m_io, [endpoint = *m_endpoint]() mutable { endpoint.close(); });
        m_work.reset();
        // The connections end with the endpoint; whatever still hangs is stopped.
        if (m_done.wait_for(2s) != std::future_status::ready)
            m_io.stop();
        m_thread.join();
        m_endpoint.reset();
    }

private:
    Listener()
        : m_work(asio::make_work_guard(m_io))
        , m_done(m_done_promise.get_future())
    {
    }

    // Declared first and so destroyed last, since the work guard and the endpoint depend on it.
    // m_done likewise has to follow m_done_promise, from which the constructor takes it.
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::promise<void> m_done_promise;
    std::future<void> m_done;
    std::optional<p2p::Endpoint> m_endpoint;
    std::thread m_thread;
};

// One listener per data directory: a second one with the same key would take the first one's
// place at the relay.
class ListenerLock {
public:
    // Does not wait: a second process gets its error at once. The lock belongs to the open
    // descriptor, so it also goes when the process dies, and a leftover file does no harm.
    // O_CLOEXEC keeps programs started by the daemon from inheriting the descriptor and holding
    // the lock on.
    static std::expected<ListenerLock, std::string> take(std::filesystem::path const& data_dir)
    {
        auto const path = data_dir / "p2p.lock";
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return std::unexpected(fmt::format("another gw serve is running on {}", data_dir.string()));
        }
        return ListenerLock(fd);
    }
    // The source is left with -1, so the descriptor is closed once, by the last owner.
    ListenerLock(ListenerLock&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    ~ListenerLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    explicit ListenerLock(int fd)
        : m_fd(fd)
    {
    }
    int m_fd;
};

} // namespace

// A string token settles the matter alone: a wrong one is refused even if `account` is true as
// well. A token of another type is passed over and the account is looked at next.
AuthAnswer answer_auth(std::string_view line, P2pState const& state, p2p::EndpointId const& dialler)
{
    // Parsing runs with exceptions off, so bad input comes back as a discarded value and is
    // answered like a request without auth.
    auto request = json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object())
        return refuse(nullptr, kAuthFailed, "authenticate first");
    json id = nullptr;
    if (auto found = request.find("id"); found != request.end())
        id = *found;
    auto method = request.find("method");
    if (method == request.end() || *method != "auth")
        return refuse(id, kAuthFailed, "authenticate first");
    // Missing params become an empty object, which falls through both checks to the last refusal.
    json params = json::object();
    if (auto found = request.find("params"); found != request.end())
        params = *found;
    if (!params.is_object())
        return refuse(id, kBadAuthParams, "auth needs a token or an account");
    if (auto token = params.find("token"); token != params.end() && token->is_string()) {
        if (same_token(token->get<std::string>(), state.token))
            return accept(id, "token");
        return refuse(id, kAuthFailed, "invalid pairing token");
    }
    // Only JSON true counts; 1 or "true" do not compare equal to it.
    if (auto account = params.find("account"); account != params.end() && *account == true) {
        for (auto const& client : state.account_clients)
            if (client == dialler)
                return accept(id, "account");
        return refuse(id, kNotAccountClient, "this device is not signed in to the account this machine is linked to");
    }
    return refuse(id, kBadAuthParams, "auth needs a token or an account");
}

int serve_with_p2p(ServeOptions const& options)
{
    auto fail = [](std::string const& message) {
        log()->error("cannot start: {}", message);
        return 1;
    };
    auto const& dir = options.data_dir;
    auto saved = load_p2p_state(dir);
    bool const enabled = saved && *saved && (*saved)->enabled;
    // State that cannot be read counts as off here, with a warning, so local clients are still
    // served. When relay URLs are given, the same failure stops the start further down.
    if (options.relay_urls.empty() && !enabled) {
        if (!saved)
            log()->warn("peer-to-peer stays off: {}", saved.error());
        return serve(options);
    }
    // Parsed before the state is touched, so a bad URL leaves the file as it was.
    auto relays = parse_relays(options.relay_urls);
    if (!relays)
        return fail(relays.error());
    // The relays given now are where the daemon listens, and what its pairing string names.
    auto state = update_p2p_state(dir, [&](P2pState& state) -> std::expected<void, std::string> {
        // Relays given now replace the saved list and are not added to it; with none given, the
        // saved ones stay.
        if (!relays->empty())
            state.relays = *relays;
        if (state.relays.empty())
            return std::unexpected("peer-to-peer needs a relay: give --relay-url");
        state.enabled = true;
        return {};
    });
    if (!state)
        return fail(state.error());
    // Taken before the listener starts and declared before it, so on return the lock is released
    // after the listener is gone.
    auto lock = ListenerLock::take(dir);
    if (!lock)
        return fail(lock.error());
    auto listener = Listener::start(dir, *state);
    if (!listener)
        return fail(listener.error());
    int const status = serve(options);
    // Resets the unique_ptr inside the expected, which runs the listener's destructor here, once
    // the daemon has returned.
    listener->reset();
    return status;
}

} // namespace gw
