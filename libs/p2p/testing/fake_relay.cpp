#include "fake_relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <sodium.h>

#include <algorithm>
#include <deque>

namespace p2p::testing {

namespace {

using asio::ip::tcp;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// One client connection with an outgoing queue. It has to be owned by a shared_ptr, since each
// write keeps the session alive through shared_from_this.
struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket s) : socket(std::move(s)) { }

    void send(std::vector<std::uint8_t> bytes)
    {
        if (closed)
            return;
        // At most one async_write may run per socket, or the bytes of two messages could mix.
        // While one is under way, messages wait here in order and its completion handler starts
        // the next.
        queue.push_back(std::move(bytes));
        if (!writing)
            write_next();
    }

    // Needs a non-empty queue and no write in progress. The handler's copy of `data` keeps the
    // buffer valid until the write has ended.
    void write_next()
    {
        writing = true;
        auto data = std::make_shared<std::vector<std::uint8_t>>(std::move(queue.front()));
        queue.pop_front();
        asio::async_write(socket, asio::buffer(*data), [self = shared_from_this(), data](std::error_code ec, std::size_t) {
            // `writing` stays true here; close has set `closed`, so send drops later messages and
            // no new write begins.
            if (ec) {
                self->close();
                return;
            }
            if (self->queue.empty())
                self->writing = false;
            else
                self->write_next();
        });
    }

    void close()
    {
        closed = true;
        std::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }

    tcp::socket socket;
    std::deque<std::vector<std::uint8_t>> queue;
    bool writing = false;
    bool closed = false;
    // Empty until the client is admitted; serve uses that at its end to decide whether there is a
    // map entry to remove.
    std::optional<EndpointId> id;
};

}

struct FakeRelay::State : std::enable_shared_from_this<FakeRelay::State> {
    State(asio::io_context& io, Faults f)
        : faults(std::move(f))
        // One strand for the whole relay, so that it stays right when the test runs the
        // io_context on several threads.
        , acceptor(asio::make_strand(io))
    {
    }

    Faults faults;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::map<EndpointId, std::shared_ptr<Session>> clients;
    // Also covers connections that have not authenticated and so are missing from `clients`, which
    // lets stop close them too. The weak pointers do not keep finished sessions alive.
    std::vector<std::weak_ptr<Session>> all;
    std::vector<std::uint8_t> last_auth;
    std::size_t sends = 0;
    std::size_t admitted = 0;
    bool stopped = false;

    asio::awaitable<void> accept_loop()
    {
        // Held in the coroutine's frame so that State survives the suspensions below even if the
        // FakeRelay is destroyed meanwhile.
        auto self = shared_from_this();
        while (!stopped) {
            auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
            if (ec || stopped)
                co_return;
            auto session = std::make_shared<Session>(std::move(socket));
            all.push_back(session);
            asio::co_spawn(acceptor.get_executor(), serve(session), asio::detached);
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<Session> session)
    {
        auto self = shared_from_this();
        std::vector<std::uint8_t> chunk(64 * 1024);
        std::string head;
        relay::FrameReader frames;
        // The head may arrive in pieces, so the whole text is searched after each read. Only its
        // end matters; the request line and headers are not examined.
        while (head.find("\r\n\r\n") == std::string::npos) {
            auto [ec, n] = co_await session->socket.async_read_some(asio::buffer(chunk), as_tuple);
            if (ec || head.size() > relay::MAX_HTTP_HEAD) {
                session->close();
                co_return;
            }
            head.append(reinterpret_cast<char const*>(chunk.data()), n);
        }
        auto end = head.find("\r\n\r\n");
        // A client may send frames right behind its request, and those bytes have been read
        // already. With the blank line found at 100 in 110 bytes, the 6 bytes from 104 on go to
        // the frame reader.
        frames.feed({ reinterpret_cast<std::uint8_t const*>(head.data()) + end + 4, head.size() - end - 4 });
        std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: p2p-relay-1\r\n\r\n";
        std::vector<std::uint8_t> out(answer.begin(), answer.end());
        relay::Challenge challenge { relay::PROTOCOL_VERSION, {} };
        if (faults.challenge)
            challenge.nonce = *faults.challenge;
        else
            randombytes_buf(challenge.nonce.data(), challenge.nonce.size());
        relay::append_frame(out, relay::FrameType::challenge, relay::encode_challenge(challenge));
        session->send(std::move(out));

        // The name the client's signature must cover. Setting the fault to something else makes a
        // correctly signed reply fail the check.
        auto authority = faults.authority.value_or("127.0.0.1:" + std::to_string(port));
        bool authenticated = false;
        for (;;) {
            // Three outcomes: an error means broken framing and ends the connection, an empty
            // optional means the frame is incomplete and more must be read, otherwise a frame is
            // ready.
            auto next = frames.next();
            if (!next) {
                session->close();
                break;
            }
            if (!*next) {
                auto size = std::min(chunk.size(), faults.slow_reads.value_or(chunk.size()));
                // The size cap holds from the first frame, but the pause starts only after
                // admission, so logging in is not slowed. With slow_reads at 100, an admitted
                // client is read at no more than 100 bytes per millisecond or so.
                if (faults.slow_reads && authenticated) {
                    asio::steady_timer rest(session->socket.get_executor(), std::chrono::milliseconds(1));
                    co_await rest.async_wait(as_tuple);
                }
                auto [ec, n] = co_await session->socket.async_read_some(asio::buffer(chunk.data(), size), as_tuple);
                if (ec || stopped)
                    break;
                frames.feed({ chunk.data(), n });
                continue;
            }
            auto& frame = **next;
            if (!authenticated) {
                if (frame.type != relay::FrameType::client_auth) {
                    session->close();
                    break;
                }
                // Stored before any check, so tests can also inspect a reply that was refused.
                last_auth = frame.payload;
                auto auth = relay::parse_client_auth(frame.payload);
                // A configured denial wins over the real checks. Past the refusal branch `auth` is
                // known to hold a value, which the code below relies on.
                std::optional<std::string> refusal = faults.deny;
                if (!refusal && (!auth || !relay::verify_client_auth(*auth, authority, challenge.nonce)))
                    refusal = "bad signature";
                if (refusal) {
                    session->send(relay::encode_frame(relay::FrameType::auth_denied,
                        { reinterpret_cast<std::uint8_t const*>(refusal->data()), refusal->size() }));
                    session->close();
                    break;
                }
                authenticated = true;
                ++admitted;
                session->id = auth->id;
                // A second login with the same id takes over: the older connection is closed and
                // its map entry replaced.
                if (auto old = clients.find(auth->id); old != clients.end())
                    old->second->close();
                clients[auth->id] = session;
                session->send(relay::encode_frame(relay::FrameType::auth_ok));
                if (!faults.after_auth.empty())
                    session->send(faults.after_auth);
                continue;
            }
            switch (frame.type) {
            case relay::FrameType::send: {
                // Counted before parsing and before the faults, so malformed and deliberately
                // dropped frames are included.
                ++sends;
                auto addressed = relay::parse_addressed(frame.payload);
                if (!addressed)
                    break;
                if (faults.black_hole)
                    break;
                // Drops one sender's datagrams from a given size upwards: with a limit of 1200,
                // one of 1200 bytes is lost and one of 1199 goes on.
                if (faults.lose && faults.lose->first == *session->id && addressed->datagram.size() >= faults.lose->second)
                    break;
                auto it = clients.find(addressed->id);
                // Misrouting applies only when the addressed client is absent or closed; a
                // reachable one still gets its datagram.
                if ((it == clients.end() || it->second->closed) && faults.misroute_to)
                    it = clients.find(*faults.misroute_to);
                if (it == clients.end() || it->second->closed) {
                    session->send(relay::encode_frame(relay::FrameType::peer_gone, relay::encode_peer_gone(addressed->id, "not here")));
                    break;
                }
                // The outgoing frame names the sender where the incoming one named the target, so
                // the receiver learns whom to answer. claim_source replaces that id with a false
                // one.
                auto source = faults.claim_source.value_or(*session->id);
                std::vector<std::uint8_t> recv;
                relay::append_frame(recv, relay::FrameType::recv, source.bytes(), addressed->datagram);
                it->second->send(std::move(recv));
                break;
            }
            case relay::FrameType::ping:
                if (!faults.silent)
                    session->send(relay::encode_frame(relay::FrameType::pong, frame.payload));
                break;
            // Other frame types are ignored, and this break leaves only the switch, so the
            // connection goes on.
            default:
                break;
            }
        }
        if (session->id) {
            auto it = clients.find(*session->id);
            // After a takeover the entry belongs to the newer session. Without this comparison the
            // older one would remove its successor when it ends.
            if (it != clients.end() && it->second == session)
                clients.erase(it);
        }
        session->close();
    }
};

FakeRelay::FakeRelay(asio::io_context& io, Faults faults, std::uint16_t port)
    : m_io(io)
    , m_state(std::make_shared<State>(io, std::move(faults)))
{
    tcp::endpoint where(asio::ip::make_address("127.0.0.1"), port);
    m_state->acceptor.open(where.protocol());
    // Lets a test start a relay again on a port it has just used, while old connections may still
    // linger in the system.
    m_state->acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_state->acceptor.bind(where);
    m_state->acceptor.listen();
    // For port 0 the system picks a free one, so the real number is read back. It is stored before
    // accepting starts because serve builds the expected authority from it.
    m_port = m_state->acceptor.local_endpoint().port();
    m_state->port = m_port;
    auto accepting = m_state->accept_loop();
    asio::co_spawn(m_state->acceptor.get_executor(), std::move(accepting), asio::detached);
}

FakeRelay::~FakeRelay()
{
    stop();
}

// Gives direct access to the live settings. Frame handling consults them each time, so a change
// affects open connections too, whereas the challenge and authority are fixed once per connection.
FakeRelay::Faults& FakeRelay::faults()
{
    return m_state->faults;
}

std::vector<std::uint8_t> FakeRelay::last_auth() const
{
    return m_state->last_auth;
}

std::size_t FakeRelay::sends() const
{
    return m_state->sends;
}

std::size_t FakeRelay::admitted() const
{
    return m_state->admitted;
}

RelayUrl FakeRelay::url() const
{
    return *RelayUrl::parse("http://127.0.0.1:" + std::to_string(m_port));
}

bool FakeRelay::has(EndpointId const& id) const
{
    auto it = m_state->clients.find(id);
    // A closed session can stay in the map until its serve coroutine finishes, so being listed is
    // not enough.
    return it != m_state->clients.end() && !it->second->closed;
}

void FakeRelay::stop()
{
    if (m_state->stopped)
        return;
    // Set first, so that coroutines woken by the closing sockets see it and end. The destructor
    // calls stop again, which then does nothing.
    m_state->stopped = true;
    std::error_code ec;
    m_state->acceptor.close(ec);
    for (auto const& weak : m_state->all)
        if (auto session = weak.lock())
            session->close();
    m_state->clients.clear();
}

}
