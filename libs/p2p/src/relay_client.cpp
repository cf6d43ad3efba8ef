/*
 * Keeps a session with one relay alive for the endpoint and carries its datagrams as frames over a
 * byte stream. run() repeats session(), with growing pauses in between; a session upgrades and
 * authenticates a new stream, then races reader(), writer() and pinger(), and the first of them to
 * end takes the session down. Outgoing datagrams go straight to the socket when nothing is ahead
 * of them, and otherwise into m_out, which the writer drains. The members these paths share have
 * no lock, so callers must be on the core's strand, where the coroutines run too.
 */
#include "relay_client.hpp"

#include "endpoint_core.hpp"
#include "log.hpp"
#include "tls_stream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <sodium.h>

#include <algorithm>
#include <cctype>

#include <sys/socket.h>
#include <sys/uio.h>

namespace p2p::detail {

namespace {

auto const LOG = logger("p2p::relay");

using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// Covers everything from opening the stream to the relay's verdict on the authentication. The
// error text in session() spells out the 10 s, so the two have to change together.
constexpr auto HANDSHAKE_LIMIT = std::chrono::seconds(10);
// Datagrams beyond this much unsent data are dropped, as a full network queue would.
constexpr std::size_t MAX_QUEUED = 4 * 1024 * 1024;
// The wait before the first reconnect, and the value run() returns to after a session in which a
// pong arrived.
constexpr auto FIRST_PAUSE = std::chrono::milliseconds(100);

asio::awaitable<void> sleep_for(Strand const& strand, Clock::duration duration)
{
    // A cancelled wait comes back as a value that is dropped here, not as an exception. Callers
    // therefore can't tell a full sleep from a cut one and check their own state afterwards.
    asio::steady_timer timer(strand, duration);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Checks the relay's answer to the upgrade request: status 101 and our protocol token.
std::expected<void, std::string> check_upgrade_response(std::string_view head)
{
    // Without a line break the position is npos, and substr then takes the whole text as the
    // status line.
    auto line_end = head.find("\r\n");
    auto status_line = head.substr(0, line_end);
    if (!status_line.starts_with("HTTP/1.1 101") && !status_line.starts_with("HTTP/1.0 101"))
        return std::unexpected("the relay answered \"" + relay::printable_text({ reinterpret_cast<std::uint8_t const*>(status_line.data()), status_line.size() }) + "\"");
    // The status alone is not enough: at least one upgrade field must carry exactly our token, and
    // further upgrade fields with other values do no harm.
    bool upgraded = false;
    for (auto const& field : relay::header_fields(head))
        if (field.name == "upgrade" && field.value == relay::UPGRADE_TOKEN)
            upgraded = true;
    if (!upgraded)
        return std::unexpected(std::string("the relay did not switch to the relay protocol"));
    return {};
}

// Reads until the reader holds a whole frame.
asio::awaitable<std::expected<relay::Frame, std::string>> read_frame(ByteStream& stream, relay::FrameReader& frames)
{
    // The reader is asked before the stream, because one read can bring several frames. Bytes
    // beyond the returned frame stay in `frames` for the next call, so waiting on the stream first
    // could stall on data already here.
    std::array<std::uint8_t, 16 * 1024> chunk {};
    for (;;) {
        auto frame = frames.next();
        if (!frame)
            co_return std::unexpected(frame.error());
        if (*frame)
            co_return std::move(**frame);
        auto n = co_await stream.read_some(chunk);
        if (!n)
            co_return std::unexpected(n.error());
        if (*n == 0)
            co_return std::unexpected(std::string("the relay closed the connection"));
        frames.feed({ chunk.data(), *n });
    }
}

}

// The core is held weakly, so each use has to lock it and cope with its absence. The client works
// on the core's own strand, which is what lets its state go without a mutex.
RelayClient::RelayClient(std::shared_ptr<EndpointCore> const& core, RelayUrl url, bool extra)
    : m_core(core)
    , m_strand(core->strand())
    , m_url(std::move(url))
    , m_extra(extra)
    , m_out_signal(m_strand)
    , m_backoff(m_strand)
{
}

void RelayClient::start()
{
    // Ordinary failures travel as error values inside run() and lead to a reconnect. Only an
    // exception that leaves run() gets here, and it ends the task for good: it is logged and
    // nothing starts the loop again.
    asio::co_spawn(m_strand, run(), [](std::exception_ptr error) {
        if (!error)
            return;
        try {
            std::rethrow_exception(error);
        } catch (std::exception const& e) {
            LOG->error("relay task failed: {}", e.what());
        }
    });
}

void RelayClient::stop()
{
    if (m_stopped)
        return;
    // Set before the two wake-ups below, so that whatever they resume already sees it. From here
    // on send() and send_batch() refuse datagrams, which lets the writer run dry and end.
    m_stopped = true;
    m_backoff.cancel();
    // The writer sends what is queued (the endpoint's last close packets) and then ends the
    // session; a relay that does not take it is cut off shortly after.
    m_out_signal.notify();
    auto timer = std::make_shared<asio::steady_timer>(m_strand, std::chrono::milliseconds(200));
    // The handler holds both the client and the timer itself, so neither disappears before it
    // fires. If the session ended in time, m_stream is null and there is nothing to close.
    timer->async_wait([self = shared_from_this(), timer](std::error_code) {
        if (self->m_stream)
            self->m_stream->close();
    });
}

void RelayClient::set_ready(bool ready)
{
    // The core hears of changes only; repeated calls with the same value are silent.
    if (m_ready == ready)
        return;
    m_ready = ready;
    if (auto core = m_core.lock())
        core->on_relay_state(*this);
}

// Applies no limit of its own. send() and the answer to a ping compare m_out with MAX_QUEUED
// before they call it, while our own pings are added regardless, one at the start of a session and
// one per interval.
void RelayClient::queue_frame(relay::FrameType type, std::span<std::uint8_t const> first, std::span<std::uint8_t const> second)
{
    relay::append_frame(m_out, type, first, second);
    m_out_signal.notify();
}

// False means only that this relay can't be used now. True does not promise delivery: a datagram
// that is too large or finds the queue full is dropped and still reported as true, as a lossy
// network would do.
bool RelayClient::send(EndpointId const& to, std::span<std::uint8_t const> datagram)
{
    if (!m_ready || m_stopped)
        return false;
    // A frame's payload is the destination id followed by the datagram, so the limit applies to
    // their sum.
    if (datagram.size() + PublicKey::SIZE > relay::MAX_PAYLOAD)
        return true;
    if (write_now(to, { &datagram, 1 }))
        return true;
    // Counts only what waits in m_out. The buffer the writer has already taken for its current
    // write comes on top of it.
    if (m_out.size() + datagram.size() > MAX_QUEUED)
        return true;
    queue_frame(relay::FrameType::send, to.bytes(), datagram);
    return true;
}

// Datagram i starts at base + i * stride and is sizes[i] bytes long. The whole batch goes out in
// one system call if it can, and datagram by datagram otherwise.
bool RelayClient::send_batch(EndpointId const& to, std::uint8_t const* base, std::size_t stride, std::span<std::size_t const> sizes)
{
    if (!m_ready || m_stopped)
        return false;
    std::array<std::span<std::uint8_t const>, MAX_DIRECT> datagrams;
    std::size_t count = 0;
    for (std::size_t i = 0; i < sizes.size() && count < datagrams.size(); ++i)
        if (sizes[i] + PublicKey::SIZE <= relay::MAX_PAYLOAD)
            datagrams[count++] = { base + i * stride, sizes[i] };
    // The counts match only if every datagram fits a frame and the batch fits the array. With one
    // oversized datagram among five, count stays below 5, nothing is written here, and the loop
    // below sends the others while send() drops the large one.
    if (count == sizes.size() && write_now(to, { datagrams.data(), count }))
        return true;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        send(to, { base + i * stride, sizes[i] });
    return true;
}

// Appends what a gathered write left over. With parts of 10, 20 and 30 bytes and 25 sent, the
// first part is skipped whole, the last 5 bytes of the second are kept, and the third is kept
// entirely. A failed write returns -1, which counts as nothing sent, so all parts are kept.
void append_unsent(std::span<iovec const> parts, ssize_t sent, std::vector<std::uint8_t>& out)
{
    std::size_t skip = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    for (auto const& part : parts) {
        auto const* bytes = static_cast<std::uint8_t const*>(part.iov_base);
        if (skip >= part.iov_len) {
            skip -= part.iov_len;
            continue;
        }
        out.insert(out.end(), bytes + skip, bytes + part.iov_len);
        skip = 0;
    }
}

// True means the datagrams were taken over, either by the socket or by m_out, and the caller must
// not send them again. False means nothing was touched and the caller has to queue them.
bool RelayClient::write_now(EndpointId const& to, std::span<std::span<std::uint8_t const> const> datagrams)
{
    // Anything queued or being written goes first; the writer sends this after it.
    if (!m_writer_idle || !m_out.empty() || !m_stream || datagrams.empty() || datagrams.size() > MAX_DIRECT)
        return false;
    // A negative value means the stream offers no socket to write to directly, so its bytes have
    // to pass through write_all() in the writer.
    int socket = m_stream->plain_socket();
    if (socket < 0)
        return false;
    std::array<std::array<std::uint8_t, relay::HEADER_SIZE>, MAX_DIRECT> heads;
    // Three pieces per datagram: frame header, destination id, and the datagram in place. They are
    // only pointers, so `heads` and the caller's memory must stay put until the leftovers have
    // been copied below.
    std::array<iovec, 3 * MAX_DIRECT> vectors;
    std::size_t count = 0;
    auto const& id = to.bytes();
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        heads[i] = relay::frame_header(relay::FrameType::send, PublicKey::SIZE + datagrams[i].size());
        vectors[count++] = { heads[i].data(), heads[i].size() };
        vectors[count++] = { const_cast<std::uint8_t*>(id.data()), id.size() };
        vectors[count++] = { const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size() };
    }
    msghdr message {};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    // MSG_DONTWAIT keeps a full socket from blocking the strand, and MSG_NOSIGNAL turns a closed
    // connection into an error return instead of a SIGPIPE.
    auto sent = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A full socket takes nothing now, and a broken one is the writer's to report: either way
    // the rest is queued behind the bytes that went, so that frames stay whole and in order.
    append_unsent({ vectors.data(), count }, sent, m_out);
    // m_out was empty on entry, so it now holds just the leftovers. As long as they are there,
    // later calls fail the check at the top and queue behind them, even before the writer has
    // woken.
    if (!m_out.empty())
        m_out_signal.notify();
    return true;
}

asio::awaitable<void> RelayClient::run()
{
    P2P_STRAND_COROUTINE();
    // Keeps the client alive across every suspension of the loop, whoever else lets go of it.
    auto self = shared_from_this();
    auto pause = std::chrono::duration_cast<Clock::duration>(FIRST_PAUSE);
    bool warned = false;
    while (!m_stopped) {
        // Compared after the session to learn whether a pong arrived during it. A relay that
        // admits us but never answers a ping changes nothing here, so the pauses keep growing.
        auto authenticated_before = m_last_pong;
        auto result = co_await session();
        if (m_stopped)
            break;
        if (m_last_pong != authenticated_before) {
            // The session worked for a while: start over with short pauses.
            pause = FIRST_PAUSE;
            warned = false;
        }
        if (!result) {
            m_last_error = result.error();
            if (!warned)
                LOG->warn("relay {}: {}; reconnecting", m_url.text(), result.error());
            else
                LOG->debug("relay {}: {}", m_url.text(), result.error());
            // Only the first failure of a row is a warning; the repeats go to the debug log until
            // a session gets a pong again.
            warned = true;
        }
        m_backoff.expires_after(pause);
        co_await m_backoff.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // The pauses run 100 ms, 200 ms, 400 ms and so on up to relay_backoff_max. With the core
        // gone there is no maximum to ask for, and the pause stays as it is.
        pause = std::min<Clock::duration>(pause * 2, m_core.lock() ? m_core.lock()->options().relay_backoff_max : pause);
    }
    set_ready(false);
}

asio::awaitable<std::expected<void, std::string>> RelayClient::session()
{
    // Lives for the whole session, because the read that brings the relay's verdict may already
    // hold the first frames for reader().
    relay::FrameReader frames;
    // The raced operations are made into locals first: g++ 12 mishandles temporaries that live
    // across a co_await.
    auto handshake = open_and_authenticate(frames);
    auto limit = sleep_for(m_strand, HANDSHAKE_LIMIT);
    auto race = std::move(handshake) || std::move(limit);
    auto opened = co_await std::move(race);
    // Index 1 is the timer. An error from the handshake is an ordinary value and wins the race as
    // index 0, to be looked at below.
    if (opened.index() == 1)
        co_return std::unexpected(std::string("the relay did not complete its handshake within 10 s"));
    auto stream = std::move(std::get<0>(opened));
    if (!stream)
        co_return std::unexpected(stream.error());
    // stop() may have come during the handshake, when m_stream was still null and it had no stream
    // to close.
    if (m_stopped) {
        (*stream)->close();
        co_return std::expected<void, std::string> {};
    }
    // A borrowed pointer: the stream belongs to this coroutine, so m_stream must be null again
    // before the function returns.
    m_stream = stream->get();
    m_out.clear();
    m_refusal.reset();
    // The first pong makes the relay count as working.
    randombytes_buf(m_ping_payload.data(), m_ping_payload.size());
    // Queued before set_ready(true), which may make the core send at once. With m_out not empty
    // those datagrams line up behind the ping.
    queue_frame(relay::FrameType::ping, m_ping_payload);
    LOG->info("relay {}: authenticated", m_url.text());
    set_ready(true);

    auto reading = reader(**stream, frames);
    auto writing = writer(**stream);
    auto pinging = pinger();
    auto first_two = std::move(reading) || std::move(writing);
    auto all = std::move(first_two) || std::move(pinging);
    auto ended = co_await std::move(all);
    // Cleared before the stream is closed, so that neither write_now() nor the timer of stop()
    // reaches for it any more. Frames still queued are dropped here rather than carried into the
    // next session.
    m_stream = nullptr;
    m_writer_idle = false;
    (*stream)->close();
    m_out.clear();
    set_ready(false);
    std::expected<void, std::string> outcome;
    // Joining the third operation to the first two gives one flat variant of three results of the
    // same type, so a single visitor takes the result of whichever ended first.
    std::visit([&](auto& result) { outcome = std::move(result); }, ended);
    co_return outcome;
}

asio::awaitable<std::expected<std::unique_ptr<ByteStream>, std::string>> RelayClient::open_and_authenticate(relay::FrameReader& frames)
{
    auto core = m_core.lock();
    if (!core)
        co_return std::unexpected(std::string("the endpoint is gone"));
    auto stream = co_await open_stream(m_strand, m_url, core->options().relay_ca_file);
    if (!stream)
        co_return std::unexpected(stream.error());
    auto& s = **stream;

    // 1. The upgrade request to the relay's path.
    auto path = m_url.path();
    // An empty path becomes "/relay", and both "/a" and "/a/" become "/a/relay".
    if (path.empty() || path.back() != '/')
        path += '/';
    std::string request = "GET " + path + "relay HTTP/1.1\r\nHost: " + m_url.authority()
        + "\r\nConnection: Upgrade\r\nUpgrade: " + std::string(relay::UPGRADE_TOKEN) + "\r\n\r\n";
    if (auto written = co_await s.write_all({ reinterpret_cast<std::uint8_t const*>(request.data()), request.size() }); !written)
        co_return std::unexpected(written.error());

    // 2. The answer's head; bytes after it are the first frames.
    relay::HeadReader head;
    std::array<std::uint8_t, 4096> chunk {};
    while (!head.complete()) {
        auto n = co_await s.read_some(chunk);
        if (!n)
            co_return std::unexpected(n.error());
        if (*n == 0)
            co_return std::unexpected(std::string("the relay closed the connection during the upgrade"));
        if (!head.feed({ chunk.data(), *n }))
            co_return std::unexpected(std::string("the relay's answer is too long"));
    }
    if (auto upgraded = check_upgrade_response(head.head()); !upgraded)
        co_return std::unexpected(upgraded.error());
    // Must come before the first read_frame(): the relay may send its challenge together with the
    // answer's head, and those bytes won't come from the stream again.
    frames.feed(head.rest());

    // 3. The challenge, answered for this relay's authority.
    auto frame = co_await read_frame(s, frames);
    if (!frame)
        co_return std::unexpected(frame.error());
    if (frame->type != relay::FrameType::challenge)
        co_return std::unexpected(std::string("the relay sent no challenge"));
    auto challenge = relay::parse_challenge(frame->payload);
    if (!challenge)
        co_return std::unexpected(challenge.error());
    // The answer covers the authority from our own URL and the nonce from the challenge, so it is
    // made anew for each session.
    auto answer = relay::encode_frame(relay::FrameType::client_auth, relay::encode_client_auth(core->key(), m_url.authority(), challenge->nonce));
    if (auto written = co_await s.write_all(answer); !written)
        co_return std::unexpected(written.error());

    // 4. Admitted or not.
    frame = co_await read_frame(s, frames);
    if (!frame)
        co_return std::unexpected(frame.error());
    if (frame->type == relay::FrameType::auth_denied) {
        m_refusal = relay::printable_text(frame->payload);
        LOG->warn("relay {} refused this endpoint: {}", m_url.text(), *m_refusal);
        set_ready(false);
        // set_ready() reports changes only. When m_ready was false already, the core would not
        // learn of the refusal without this call.
        if (auto core_now = m_core.lock())
            core_now->on_relay_state(*this);
        co_return std::unexpected("the relay refused this endpoint: " + *m_refusal);
    }
    if (frame->type != relay::FrameType::auth_ok)
        co_return std::unexpected(std::string("the relay answered the authentication with something else"));
    co_return std::move(*stream);
}

asio::awaitable<std::expected<void, std::string>> RelayClient::reader(ByteStream& stream, relay::FrameReader& frames)
{
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (;;) {
        // Locked anew for each batch and released before the wait below, so that a quiet relay
        // does not keep the endpoint alive. Once the core is gone the session ends without an
        // error.
        auto core = m_core.lock();
        if (!core)
            co_return std::expected<void, std::string> {};
        // The frames are read in place: nothing feeds the reader until they are all handled.
        for (;;) {
            auto next = frames.next_view();
            if (!next)
                co_return std::unexpected(next.error());
            if (!*next)
                break;
            auto& frame = **next;
            switch (frame.type) {
            case relay::FrameType::recv: {
                auto addressed = relay::parse_addressed(frame.payload);
                if (!addressed)
                    co_return std::unexpected("the relay sent a bad datagram frame: " + addressed.error());
                core->on_relay_datagram(*this, addressed->id, addressed->datagram);
                break;
            }
            case relay::FrameType::peer_gone: {
                auto gone = relay::parse_peer_gone(frame.payload);
                if (!gone)
                    co_return std::unexpected("the relay sent a bad peer-gone frame: " + gone.error());
                LOG->debug("relay {}: peer {} gone: {}", m_url.text(), gone->id.short_string(), gone->reason);
                core->on_peer_gone(*this, gone->id, gone->reason);
                break;
            }
            case relay::FrameType::ping:
                // A relay that pings without reading our answers gets no more of them.
                if (frame.payload.size() == relay::PING_SIZE && m_out.size() < MAX_QUEUED)
                    queue_frame(relay::FrameType::pong, frame.payload);
                break;
            case relay::FrameType::pong:
                // Only an echo of the latest ping counts. Each new ping replaces the payload, so a
                // late answer to an earlier one is ignored.
                if (frame.payload.size() == relay::PING_SIZE && std::equal(frame.payload.begin(), frame.payload.end(), m_ping_payload.begin())) {
                    m_last_pong = Clock::now();
                    core->on_relay_state(*this);
                }
                break;
            case relay::FrameType::health:
                LOG->info("relay {}: {}", m_url.text(), relay::printable_text(frame.payload));
                break;
            default:
                // Frames of later versions, or out of place, are skipped.
                break;
            }
        }
        // Runs once per chunk, after all its whole frames, so that the connections are flushed per
        // batch and not per datagram. The first pass handles frames left over from the handshake
        // before anything is read.
        core->end_batch();
        core.reset();
        auto n = co_await stream.read_some(chunk);
        if (!n)
            co_return std::unexpected(n.error());
        if (*n == 0)
            co_return std::unexpected(std::string("the relay closed the connection"));
        frames.feed({ chunk.data(), *n });
    }
}

asio::awaitable<std::expected<void, std::string>> RelayClient::writer(ByteStream& stream)
{
    std::vector<std::uint8_t> data;
    for (;;) {
        // m_stopped is looked at only when the queue is empty, which is how the last frames still
        // go out after stop().
        if (m_out.empty()) {
            if (m_stopped)
                co_return std::expected<void, std::string> {};
            // True only while waiting here. During write_all() it has to be false although m_out
            // may be empty, or write_now() could put its bytes into the middle of a frame.
            m_writer_idle = true;
            bool woken = co_await m_out_signal.wait();
            m_writer_idle = false;
            if (!woken)
                co_return std::expected<void, std::string> {};
            continue;
        }
        // The buffers trade places, so that both keep their capacity.
        data.clear();
        // Frames queued during the write collect in the other buffer and go out together in the
        // next round.
        std::swap(data, m_out);
        if (auto written = co_await stream.write_all(data); !written)
            co_return std::unexpected(written.error());
    }
}

asio::awaitable<std::expected<void, std::string>> RelayClient::pinger()
{
    auto core = m_core.lock();
    if (!core)
        co_return std::expected<void, std::string> {};
    // Read once, so that the endpoint is not held during the sleeps.
    auto interval = core->options().relay_ping_interval;
    core.reset();
    for (;;) {
        co_await sleep_for(m_strand, interval);
        if (m_stopped)
            co_return std::expected<void, std::string> {};
        // With an interval of 10 s, a check that finds the last pong more than 30 s old ends the
        // session, and run() reconnects. This catches a relay whose connection stays open but no
        // longer answers.
        if (Clock::now() - m_last_pong > 3 * interval)
            co_return std::unexpected(std::string("the relay stopped answering pings"));
        randombytes_buf(m_ping_payload.data(), m_ping_payload.size());
        queue_frame(relay::FrameType::ping, m_ping_payload);
    }
}

}
