/*
 * Accepts TCP connections, takes them through an HTTP upgrade and a signed challenge, and forwards
 * datagrams between admitted clients by endpoint id. accept_loop starts serve for a new socket,
 * which races authenticate against a time limit, then read_frames against keep_alive. Outgoing
 * bytes collect in the session's queue, and its writer coroutine drains them. The coroutines and
 * the RelayServer share one State without locks, so they must all run on the io_context's single
 * thread. The admission list starts empty, so set_admitted must be called before a client can get
 * in.
 */
#include "relay_server.hpp"

#include "p2p/relay_protocol.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <unordered_map>

namespace relay {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
// Makes an awaited operation return its error code as a value instead of throwing, so a closed
// socket or a cancelled timer is handled inline.
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
namespace proto = p2p::relay;

// Peer-gone answers for one unknown id, at most one per this interval per client.
constexpr auto PEER_GONE_INTERVAL = std::chrono::seconds(1);
// Above this many ids in one client's table, answer_gone prunes it.
constexpr std::size_t MAX_REMEMBERED_GONE = 1024;

// Reuses a logger already registered as "relay", or else makes one with the default logger's sinks
// and level. Both are copied on the first call, so later changes to the default logger's level do
// not reach it.
std::shared_ptr<spdlog::logger> log()
{
    static auto const logger = [] {
        if (auto existing = spdlog::get("relay"))
            return existing;
        auto base = spdlog::default_logger();
        auto made = std::make_shared<spdlog::logger>("relay", base->sinks().begin(), base->sinks().end());
        made->set_level(base->level());
        spdlog::register_logger(made);
        return made;
    }();
    return logger;
}

std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return { text.begin(), text.end() };
}

// Checks an upgrade request head; returns the HTTP answer to send when it is not one.
std::optional<std::string> check_request(std::string_view head)
{
    // Without a line end this is npos, and the whole head is taken as the request line.
    auto line_end = head.find("\r\n");
    auto request_line = head.substr(0, line_end);
    auto first_space = request_line.find(' ');
    auto last_space = request_line.rfind(' ');
    // For "GET /relay HTTP/1.1" the spaces are at 3 and 10, which gives the method "GET" and the
    // six characters "/relay" as target. A line with a single space has both positions equal and
    // is answered with 400.
    if (first_space == std::string_view::npos || last_space == first_space || request_line.substr(last_space + 1) != "HTTP/1.1")
        return "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    auto method = request_line.substr(0, first_space);
    auto target = request_line.substr(first_space + 1, last_space - first_space - 1);
    // The query is cut off first, so "/relay?x=1" still matches. The suffix test below also
    // accepts a path prefix such as "/a/relay".
    target = target.substr(0, target.find('?'));
    if (method != "GET" || !target.ends_with("/relay"))
        return "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    // Both headers are needed, and they may come in either order or among other fields.
    bool upgrade = false;
    bool connection_upgrade = false;
    for (auto const& field : proto::header_fields(head)) {
        if (field.name == "upgrade" && field.value == proto::UPGRADE_TOKEN)
            upgrade = true;
        if (field.name == "connection" && proto::lists_token(field.value, "upgrade"))
            connection_upgrade = true;
    }
    if (!upgrade || !connection_upgrade)
        return "HTTP/1.1 426 Upgrade Required\r\nUpgrade: p2p-relay-1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    return std::nullopt;
}

// One client's socket, its outgoing queue and what the relay remembers about it. Coroutines hold
// it by shared_ptr, so it outlives its entry in the client map for as long as one of them still
// runs.
struct Session : std::enable_shared_from_this<Session> {
    // The timer is set to the far end of the clock and so does not expire in practice; cancelling
    // it is how the writer is woken.
    Session(tcp::socket s, std::size_t limit)
        : socket(std::move(s))
        , wake(socket.get_executor(), Clock::time_point::max())
        , queue_limit(limit)
    {
    }

    // Datagrams are dropped when the client's queue is full; control frames always go.
    bool queue(std::span<std::uint8_t const> bytes, bool droppable)
    {
        // A datagram is queued whole or not at all. With a limit of 2097152 and 2097000 bytes
        // waiting, 200 more are dropped. Bytes the writer has already taken out do not count.
        if (closed || (droppable && out.size() + bytes.size() > queue_limit))
            return false;
        out.insert(out.end(), bytes.begin(), bytes.end());
        // Wakes the writer if it is waiting. If it is in the middle of a write, this does nothing,
        // and the writer finds the new bytes when it looks at the queue again.
        wake.cancel();
        return true;
    }

    // Answers (pongs, peer-gone) are dropped like datagrams when the client does not read;
    // notices the relay itself sends always go. The frame is built in the queue itself, so that a
    // forwarded datagram is copied once on its way.
    void queue_frame(proto::FrameType type, std::span<std::uint8_t const> first, std::span<std::uint8_t const> second = {},
        bool droppable = false)
    {
        // The full size is worked out before anything is appended, so a frame that does not fit
        // leaves no partial header in the stream.
        std::size_t size = proto::HEADER_SIZE + first.size() + second.size();
        if (closed || (droppable && out.size() + size > queue_limit))
            return;
        proto::append_frame(out, type, first, second);
        wake.cancel();
    }

    asio::awaitable<void> writer()
    {
        // Keeps the session alive while this coroutine is suspended, even after serve has
        // returned.
        auto self = shared_from_this();
        // The two buffers trade places, so that both keep their capacity.
        std::vector<std::uint8_t> data;
        while (!closed) {
            if (out.empty()) {
                // The result is ignored because a cancelled wait is the normal wake-up; the loop
                // looks at `closed` and `out` again.
                co_await wake.async_wait(as_tuple);
                continue;
            }
            data.clear();
            // The bytes being written must not move during the write. New frames go into the other
            // buffer, which may grow and reallocate meanwhile.
            std::swap(data, out);
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), as_tuple);
            if (ec) {
                close();
                co_return;
            }
        }
    }

    // May be called repeatedly and from several coroutines; the first call does the work. Closing
    // the socket ends a pending read or write with an error, and cancelling the timer releases a
    // waiting writer, so the other coroutines finish by themselves.
    void close()
    {
        if (closed)
            return;
        closed = true;
        std::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        wake.cancel();
    }

    // Writes what is queued, then closes (a denial or a goodbye must reach the client).
    asio::awaitable<void> flush_and_close()
    {
        auto self = shared_from_this();
        if (!out.empty() && !closed) {
            auto data = std::move(out);
            out.clear();
            // The outcome is not examined, since the session is closed either way.
            co_await asio::async_write(socket, asio::buffer(data), as_tuple);
        }
        close();
    }

    tcp::socket socket;
    asio::steady_timer wake;
    std::size_t queue_limit;
    std::vector<std::uint8_t> out;
    bool closed = false;
    // Empty until authenticate succeeds. The frame handlers dereference it unchecked, so they may
    // run only after that.
    std::optional<p2p::EndpointId> id;
    // Moved forward by read_frames whenever bytes arrive; keep_alive measures silence from it.
    Clock::time_point last_heard = Clock::now();
    // When this client was last told that a given id is not connected.
    std::unordered_map<p2p::EndpointId, Clock::time_point> gone_sent;
};

// The timer lives in the coroutine's frame. When the other side of a race wins, the wait is
// cancelled and simply returns.
asio::awaitable<void> sleep_for(asio::any_io_executor executor, Clock::duration duration)
{
    asio::steady_timer timer(executor, duration);
    co_await timer.async_wait(as_tuple);
}

}

std::vector<std::string> default_authorities(tcp::endpoint const& listen)
{
    auto port = std::to_string(listen.port());
    auto address = listen.address();
    std::vector<std::string> authorities;
    authorities.push_back((address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" + port);
    if (address.is_loopback())
        authorities.push_back("localhost:" + port);
    return authorities;
}

// Everything the server and its coroutines share. It is held by shared_ptr because sessions may
// still be winding down after the RelayServer is destroyed.
struct RelayServer::State : std::enable_shared_from_this<RelayServer::State> {
    State(asio::io_context& context, Config c)
        : io(context)
        , config(std::move(c))
        , acceptor(context)
    {
    }

    asio::io_context& io;
    Config config;
    tcp::acceptor acceptor;
    std::set<p2p::EndpointId> admitted;
    // Authenticated clients only, one session per id. serve adds and removes entries, and stop
    // empties the map.
    std::map<p2p::EndpointId, std::shared_ptr<Session>> clients;
    // Sessions inside serve, including those counted in `pending`, which are still in the
    // handshake.
    std::size_t connections = 0;
    std::size_t pending = 0;
    bool stopped = false;

    // `self` keeps the state alive from the moment the loop is made: the loop first runs later,
    // when the server may already be gone.
    asio::awaitable<void> accept_loop([[maybe_unused]] std::shared_ptr<State> self)
    {
        // stop closes the acceptor, which ends a waiting accept with an error. The flag is tested
        // right after the wait, so that error is not taken for a temporary one and retried.
        while (!stopped) {
            auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
            if (stopped)
                co_return;
            if (ec) {
                // Out of descriptors and the like: wait a little rather than spin.
                co_await sleep_for(io.get_executor(), std::chrono::milliseconds(50));
                continue;
            }
            // Either limit alone turns a connection away, without an answer. With the defaults,
            // 256 unfinished handshakes block newcomers even when far fewer than 4096 are
            // connected.
            if (connections >= config.max_clients || pending >= config.max_pending) {
                std::error_code ignored;
                socket.close(ignored);
                continue;
            }
            std::error_code ignored;
            // Sends small frames at once rather than holding them back to be merged.
            socket.set_option(tcp::no_delay(true), ignored);
            auto session = std::make_shared<Session>(std::move(socket), config.queue_limit);
            auto served = serve(session);
            asio::co_spawn(io, std::move(served), asio::detached);
        }
    }

    // The upgrade, the challenge and its answer. Returns the reader holding any bytes past them.
    asio::awaitable<std::expected<void, std::string>> authenticate(std::shared_ptr<Session> session, proto::FrameReader& frames)
    {
        std::vector<std::uint8_t> chunk(16 * 1024);
        proto::HeadReader head;
        while (!head.complete()) {
            auto [ec, n] = co_await session->socket.async_read_some(asio::buffer(chunk), as_tuple);
            if (ec)
                co_return std::unexpected("read: " + ec.message());
            if (!head.feed({ chunk.data(), n }))
                co_return std::unexpected(std::string("request head too long"));
        }
        // The answer is only queued here; serve sends it through flush_and_close once this returns
        // an error.
        if (auto refusal = check_request(head.head())) {
            session->queue(bytes_of(*refusal), false);
            co_return std::unexpected(std::string("not an upgrade request"));
        }
        // One read may bring bytes beyond the head. They already belong to the frame stream and
        // would be lost if not handed on.
        frames.feed(head.rest());

        proto::Challenge challenge { proto::PROTOCOL_VERSION, {} };
        // A fresh nonce for each connection means a signature recorded on another one does not
        // verify here.
        randombytes_buf(challenge.nonce.data(), challenge.nonce.size());
        // Must be queued before the challenge, since the client reads frames only after the HTTP
        // answer.
        session->queue(bytes_of("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: p2p-relay-1\r\n\r\n"), false);
        session->queue_frame(proto::FrameType::challenge, proto::encode_challenge(challenge));

        for (;;) {
            // Three outcomes: an error for a malformed stream, an empty optional when more bytes
            // are needed, or a complete frame.
            auto next = frames.next();
            if (!next)
                co_return std::unexpected(next.error());
            if (*next) {
                auto& frame = **next;
                if (frame.type != proto::FrameType::client_auth)
                    co_return std::unexpected(std::string("the first frame was not an authentication"));
                // The signature is checked before the admission list, so a client that cannot
                // prove an id does not learn whether that id is admitted. A signature over one of
                // the configured authorities is enough.
                auto auth = proto::parse_client_auth(frame.payload);
                std::string refusal;
                if (!auth) {
                    refusal = auth.error();
                } else if (std::none_of(config.authorities.begin(), config.authorities.end(),
                               [&](auto const& authority) { return proto::verify_client_auth(*auth, authority, challenge.nonce); })) {
                    refusal = "bad signature";
                } else if (!admitted.contains(auth->id)) {
                    refusal = "this endpoint is not admitted here";
                }
                if (!refusal.empty()) {
                    session->queue_frame(proto::FrameType::auth_denied, bytes_of(refusal));
                    log()->info("refused {}: {}", auth ? auth->id.short_string() : std::string("a client"), refusal);
                    co_return std::unexpected(refusal);
                }
                session->id = auth->id;
                co_return std::expected<void, std::string> {};
            }
            auto [ec, n] = co_await session->socket.async_read_some(asio::buffer(chunk), as_tuple);
            if (ec)
                co_return std::unexpected("read: " + ec.message());
            frames.feed({ chunk.data(), n });
        }
    }

    // Runs one connection from handshake to departure. Every path out must lower `connections`
    // again, and `pending` falls as soon as the handshake is decided, or the limits in accept_loop
    // would fill up for good.
    asio::awaitable<void> serve(std::shared_ptr<Session> session)
    {
        auto self = shared_from_this();
        ++connections;
        ++pending;
        // Started before the handshake because authenticate only queues its answers and relies on
        // this coroutine to send them.
        auto writing = session->writer();
        asio::co_spawn(io, std::move(writing), asio::detached);

        proto::FrameReader frames;
        auto handshake = authenticate(session, frames);
        auto limit = sleep_for(io.get_executor(), config.auth_limit);
        // The first to finish cancels the other. Index 0 means the handshake ended in time, though
        // it may still have failed, so its result is tested as well. `frames` lives in this
        // coroutine and outlasts both.
        auto race = std::move(handshake) || std::move(limit);
        auto outcome = co_await std::move(race);
        --pending;
        bool authenticated = outcome.index() == 0 && std::get<0>(outcome).has_value();
        // A session in the handshake is not yet in `clients`, so stop cannot close it; it is
        // caught here instead.
        if (!authenticated || stopped) {
            co_await session->flush_and_close();
            --connections;
            co_return;
        }

        auto id = *session->id;
        // The newest connection of an id wins. The older one is told why and closed, and its own
        // serve then ends.
        if (auto old = clients.find(id); old != clients.end()) {
            old->second->queue_frame(proto::FrameType::health, bytes_of("replaced by a newer connection of this endpoint"));
            auto closing = old->second->flush_and_close();
            asio::co_spawn(io, std::move(closing), asio::detached);
        }
        clients[id] = session;
        // Nothing suspends between the map entry and this line, so no forwarded datagram can get
        // ahead of auth_ok in the queue.
        session->queue_frame(proto::FrameType::auth_ok, {});
        // Silence counts from admission, not from the start of the handshake.
        session->last_heard = Clock::now();
        log()->info("admitted {}", id.short_string());

        // Takes over the same reader, because bytes received after the authentication frame may
        // already be in it.
        auto reading = read_frames(session, frames);
        auto watching = keep_alive(session);
        auto both = std::move(reading) || std::move(watching);
        co_await std::move(both);

        // After a replacement the entry belongs to the newer session and must stay, so the id
        // alone is not enough to erase it.
        if (auto it = clients.find(id); it != clients.end() && it->second == session)
            clients.erase(it);
        session->close();
        --connections;
        log()->info("{} left", id.short_string());
    }

    asio::awaitable<void> read_frames(std::shared_ptr<Session> session, proto::FrameReader& frames)
    {
        std::vector<std::uint8_t> chunk(64 * 1024);
        for (;;) {
            // The frames are handled in place, before the next read feeds the reader.
            for (;;) {
                auto next = frames.next_view();
                if (!next) {
                    log()->info("{}: {}; dropping it", session->id->short_string(), next.error());
                    co_return;
                }
                if (!*next)
                    break;
                if (!handle(*session, (*next)->type, (*next)->payload))
                    co_return;
            }
            auto [ec, n] = co_await session->socket.async_read_some(asio::buffer(chunk), as_tuple);
            // The session may have been closed during the wait, by a replacement for example, and
            // its bytes are then ignored.
            if (ec || session->closed)
                co_return;
            // Incoming bytes of whatever kind count as a sign of life, not just pongs.
            session->last_heard = Clock::now();
            frames.feed({ chunk.data(), n });
        }
    }

    // Returns false when the client broke the protocol and must go.
    bool handle(Session& session, proto::FrameType type, std::span<std::uint8_t const> payload)
    {
        switch (type) {
        case proto::FrameType::send: {
            auto addressed = proto::parse_addressed(payload);
            if (!addressed)
                return false;
            auto it = clients.find(addressed->id);
            if (it == clients.end()) {
                answer_gone(session, addressed->id);
                return true;
            }
            // The sender's id comes from the authenticated session and not from the payload, so a
            // client cannot send under another id. If the receiver's queue is full the datagram is
            // dropped and the sender is not told.
            it->second->queue_frame(proto::FrameType::recv, session.id->bytes(), addressed->datagram, true);
            return true;
        }
        case proto::FrameType::ping:
            if (payload.size() != proto::PING_SIZE)
                return false;
            // The payload goes back unchanged, so the client can match the pong to its ping.
            session.queue_frame(proto::FrameType::pong, payload, {}, true);
            return true;
        // The content is not compared with the ping; its arrival has already updated last_heard.
        case proto::FrameType::pong:
            return true;
        case proto::FrameType::challenge:
        case proto::FrameType::client_auth:
        case proto::FrameType::auth_ok:
        case proto::FrameType::auth_denied:
        case proto::FrameType::recv:
        case proto::FrameType::peer_gone:
            // Frames a client has no business sending.
            return false;
        // Other types, health among them, are skipped without ending the connection.
        default:
            return true;
        }
    }

    void answer_gone(Session& session, p2p::EndpointId const& id)
    {
        auto now = Clock::now();
        // A new id is inserted with the clock's zero value, which the next test reads as never
        // answered. After an answer at 0 s, a datagram at 0.4 s gets none and one at 1 s gets
        // another.
        auto& last = session.gone_sent[id];
        if (last != Clock::time_point {} && now - last < PEER_GONE_INTERVAL)
            return;
        last = now;
        if (session.gone_sent.size() > MAX_REMEMBERED_GONE) {
            // Entries a full interval old no longer hold back an answer, so forgetting them
            // changes nothing. `last` may dangle from here on and must not be used again.
            std::erase_if(session.gone_sent, [&](auto const& entry) { return now - entry.second >= PEER_GONE_INTERVAL; });
            // A client naming ever new ids within a second gets answers without the rate limit
            // rather than a table that grows.
            if (session.gone_sent.size() > MAX_REMEMBERED_GONE)
                session.gone_sent.clear();
        }
        session.queue_frame(proto::FrameType::peer_gone, proto::encode_peer_gone(id, "the endpoint is not connected to this relay"), {}, true);
    }

    // Pings the client and returns once it has been silent too long, which ends the race in serve
    // and so the connection.
    asio::awaitable<void> keep_alive(std::shared_ptr<Session> session)
    {
        auto next_ping = Clock::now() + config.ping_interval;
        // Silence is checked at least about once a second, even with long ping intervals. With 15
        // s between pings the step is 1 s; with 200 ms it is 200 ms.
        auto step = std::min<Clock::duration>(config.ping_interval, std::chrono::seconds(1));
        while (!session->closed) {
            co_await sleep_for(io.get_executor(), step);
            auto now = Clock::now();
            if (now - session->last_heard > config.silence_limit) {
                log()->info("{} was silent too long; dropping it", session->id->short_string());
                co_return;
            }
            if (now >= next_ping) {
                std::array<std::uint8_t, proto::PING_SIZE> payload {};
                randombytes_buf(payload.data(), payload.size());
                session->queue_frame(proto::FrameType::ping, payload);
                // Counted from now and not from the planned time, so a late wake-up does not cause
                // a burst of pings.
                next_ping = now + config.ping_interval;
            }
        }
    }
};

// Once this succeeds the socket is listening, but clients are served only while the caller runs
// `io`. A failure comes back as text and leaves nothing running.
std::expected<std::unique_ptr<RelayServer>, std::string> RelayServer::create(asio::io_context& io, Config config)
{
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure. The nonces and ping payloads depend on it.
    if (sodium_init() < 0)
        return std::unexpected(std::string("no secure random source"));
    auto state = std::make_shared<State>(io, std::move(config));
    std::error_code ec;
    state->acceptor.open(state->config.listen.protocol(), ec);
    // Has to be set before bind. It lets a restarted relay take the same port while old
    // connections still linger in the system.
    if (!ec)
        state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        state->acceptor.bind(state->config.listen, ec);
    if (!ec)
        state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // The steps above are skipped after the first error, so `ec` still holds the one that
    // mattered.
    if (ec)
        return std::unexpected("listening on " + state->config.listen.address().to_string() + " port "
            + std::to_string(state->config.listen.port()) + ": " + ec.message());
    // With port 0 the authority names the port the system chose.
    if (state->config.authorities.empty())
        state->config.authorities = default_authorities(state->acceptor.local_endpoint(ec));
    auto accepting = state->accept_loop(state);
    asio::co_spawn(io, std::move(accepting), asio::detached);
    // The constructor is private, so std::make_unique cannot call it.
    return std::unique_ptr<RelayServer>(new RelayServer(state));
}

// The accept loop holds its own reference to the state and would keep it listening if the acceptor
// were not closed here.
RelayServer::~RelayServer()
{
    stop();
}

// Asks the socket and not the configuration, so a configured port 0 yields the one the system
// chose. Once the server has stopped the query fails and the result is 0.
std::uint16_t RelayServer::port() const
{
    std::error_code ec;
    return m_state->acceptor.local_endpoint(ec).port();
}

void RelayServer::set_admitted(std::set<p2p::EndpointId> ids)
{
    // Replaced before the clients are looked at; a handshake still under way is judged by the new
    // list.
    m_state->admitted = std::move(ids);
    // Collected first, so the map is not being walked while sessions start to close. Their entries
    // go when their own serve ends.
    std::vector<std::shared_ptr<Session>> dropped;
    for (auto const& [id, session] : m_state->clients)
        if (!m_state->admitted.contains(id))
            dropped.push_back(session);
    for (auto const& session : dropped) {
        session->queue_frame(proto::FrameType::health, bytes_of("this endpoint is no longer admitted here"));
        auto closing = session->flush_and_close();
        asio::co_spawn(m_state->io, std::move(closing), asio::detached);
        log()->info("{} is no longer admitted", session->id->short_string());
    }
}

void RelayServer::stop()
{
    if (m_state->stopped)
        return;
    // Set before the acceptor closes, so the accept loop finds it when it wakes.
    m_state->stopped = true;
    std::error_code ec;
    m_state->acceptor.close(ec);
    // Taken out of the state first, so each ending serve finds no entry to erase. The sessions are
    // closed at once, without a goodbye, and what is still queued for them is not sent.
    auto clients = std::move(m_state->clients);
    m_state->clients.clear();
    for (auto const& [id, session] : clients)
        session->close();
}

}
