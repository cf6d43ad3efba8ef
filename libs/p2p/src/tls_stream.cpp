/*
 * Connects to a relay and hides behind ByteStream whether the bytes travel as they are or through
 * TLS. open_stream checks the URL, resolves, connects and, for https, finishes the handshake
 * before it hands out the stream. In TlsStream GnuTLS never touches the socket: its callbacks push
 * and pull work on m_out and m_in, while the coroutines flush and fill move those bytes to and
 * from the network. The callers therefore flush after calling GnuTLS, and fill when it asks for
 * more input.
 */
#include "tls_stream.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gnutls/gnutls.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace p2p::detail {

namespace {

using asio::ip::tcp;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

class TcpStream final : public ByteStream {
public:
    explicit TcpStream(tcp::socket socket) : m_socket(std::move(socket)) { }

    asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<std::uint8_t> buffer) override
    {
        auto [ec, n] = co_await m_socket.async_read_some(asio::buffer(buffer.data(), buffer.size()), as_tuple);
        // The peer's orderly end is reported as 0 bytes, so callers can tell it from a broken
        // connection.
        if (ec == asio::error::eof)
            co_return std::size_t { 0 };
        if (ec)
            co_return std::unexpected(ec.message());
        co_return n;
    }

    asio::awaitable<std::expected<void, std::string>> write_all(std::span<std::uint8_t const> data) override
    {
        // async_write completes only when all bytes are written or an error stops it, so the count
        // needs no check.
        auto [ec, n] = co_await asio::async_write(m_socket, asio::buffer(data.data(), data.size()), as_tuple);
        if (ec)
            co_return std::unexpected(ec.message());
        co_return std::expected<void, std::string> {};
    }

    void close() override
    {
        // Passing an error code keeps both calls from throwing, for example when the peer has
        // already disconnected or close is called twice.
        std::error_code ec;
        m_socket.shutdown(tcp::socket::shutdown_both, ec);
        m_socket.close(ec);
    }

    int plain_socket() override { return m_socket.is_open() ? m_socket.native_handle() : -1; }

private:
    tcp::socket m_socket;
};

// TLS over the TCP socket: GnuTLS reads from and writes to memory, and the coroutines move those
// bytes. Reads and writes may run at the same time from two coroutines of the strand; one of them
// at a time writes to the socket.
class TlsStream final : public ByteStream {
public:
    TlsStream(tcp::socket socket, Strand const& strand)
        : m_socket(std::move(socket))
        , m_write_done(strand)
    {
    }

    ~TlsStream() override
    {
        // The session refers to the credentials, so it goes first. Either may still be null if the
        // handshake failed early.
        if (m_session)
            gnutls_deinit(m_session);
        if (m_credentials)
            gnutls_certificate_free_credentials(m_credentials);
    }

    // Must succeed once before read_some or write_all, which use m_session unchecked. After a
    // failure the destructor releases whatever had been set up.
    asio::awaitable<std::expected<void, std::string>> handshake(RelayUrl const& url, std::optional<std::string> const& ca_file)
    {
        int rv = gnutls_certificate_allocate_credentials(&m_credentials);
        // Both loaders return the number of certificates loaded or a negative error. Zero is thus
        // no GnuTLS error, but no relay could be verified with it, so it gets its own refusal
        // below.
        if (rv >= 0)
            rv = ca_file ? gnutls_certificate_set_x509_trust_file(m_credentials, ca_file->c_str(), GNUTLS_X509_FMT_PEM)
                         : gnutls_certificate_set_x509_system_trust(m_credentials);
        if (rv < 0)
            co_return std::unexpected(std::string("loading trusted certificates: ") + gnutls_strerror(rv));
        if (rv == 0)
            co_return std::unexpected(std::string("no trusted certificates to check the relay against"));
        if ((rv = gnutls_init(&m_session, GNUTLS_CLIENT)) < 0)
            co_return std::unexpected(std::string("gnutls_init: ") + gnutls_strerror(rv));
        gnutls_set_default_priority(m_session);
        gnutls_credentials_set(m_session, GNUTLS_CRD_CERTIFICATE, m_credentials);
        auto host = url.host_for_lookup();
        in6_addr scratch {};
        bool literal = inet_pton(AF_INET, host.c_str(), &scratch) == 1 || inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
        if (!literal)
            gnutls_server_name_set(m_session, GNUTLS_NAME_DNS, host.data(), host.size());
        // Makes GnuTLS check the chain and the name inside gnutls_handshake, where a mismatch
        // appears as GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR. `host` has to stay alive until the
        // handshake is over, which it does in this coroutine's frame.
        gnutls_session_set_verify_cert(m_session, host.c_str(), 0);
        // The callbacks get this address back as `self`, so the object must stay where it is for
        // as long as the session is used.
        gnutls_transport_set_ptr(m_session, this);
        gnutls_transport_set_push_function(m_session, &TlsStream::push);
        gnutls_transport_set_pull_function(m_session, &TlsStream::pull);

        for (;;) {
            rv = gnutls_handshake(m_session);
            // Flushed before rv is judged: a finished handshake can leave its last message in
            // m_out and a failed one an alert, and the relay should get either.
            if (auto flushed = co_await flush(); !flushed)
                co_return std::unexpected(flushed.error());
            if (rv == GNUTLS_E_SUCCESS)
                co_return std::expected<void, std::string> {};
            if (rv != GNUTLS_E_AGAIN && rv != GNUTLS_E_INTERRUPTED) {
                if (rv == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
                    // GnuTLS allocates this text, so it is copied into `why` and then released
                    // with gnutls_free.
                    gnutls_datum_t text {};
                    auto status = gnutls_session_get_verify_cert_status(m_session);
                    gnutls_certificate_verification_status_print(status, gnutls_certificate_type_get(m_session), &text, 0);
                    std::string why(reinterpret_cast<char const*>(text.data), text.size);
                    gnutls_free(text.data);
                    co_return std::unexpected("the relay's certificate does not check out: " + why);
                }
                co_return std::unexpected(std::string("TLS handshake with the relay: ") + gnutls_strerror(rv));
            }
            // An end of stream counts as success here. On the next round pull returns 0 and
            // gnutls_handshake itself reports the broken connection.
            if (auto got = co_await fill(); !got)
                co_return std::unexpected(got.error());
        }
    }

    asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<std::uint8_t> buffer) override
    {
        for (;;) {
            auto rv = gnutls_record_recv(m_session, buffer.data(), buffer.size());
            // Sends what receiving may have produced, or what a concurrent writer has queued,
            // before waiting for input; the relay might itself be waiting for those bytes.
            if (!m_out.empty())
                if (auto flushed = co_await flush(); !flushed)
                    co_return std::unexpected(flushed.error());
            if (rv > 0)
                co_return static_cast<std::size_t>(rv);
            // Zero is the relay's TLS closing message. A connection cut without it comes back as a
            // negative code and is reported as an error below.
            if (rv == 0)
                co_return std::size_t { 0 };
            if (rv != GNUTLS_E_AGAIN && rv != GNUTLS_E_INTERRUPTED)
                co_return std::unexpected(std::string("TLS: ") + gnutls_strerror(static_cast<int>(rv)));
            if (auto got = co_await fill(); !got)
                co_return std::unexpected(got.error());
        }
    }

    asio::awaitable<std::expected<void, std::string>> write_all(std::span<std::uint8_t const> data) override
    {
        // One call takes at most one TLS record. With the usual limit of 16384 bytes, 40000 bytes
        // go out in three rounds of 16384, 16384 and 7232. Flushing each round keeps m_out from
        // collecting the whole message, and empty data sends nothing.
        while (!data.empty()) {
            auto rv = gnutls_record_send(m_session, data.data(), data.size());
            if (rv < 0 && rv != GNUTLS_E_AGAIN && rv != GNUTLS_E_INTERRUPTED)
                co_return std::unexpected(std::string("TLS: ") + gnutls_strerror(static_cast<int>(rv)));
            if (rv > 0)
                data = data.subspan(static_cast<std::size_t>(rv));
            if (auto flushed = co_await flush(); !flushed)
                co_return std::unexpected(flushed.error());
        }
        co_return std::expected<void, std::string> {};
    }

    void close() override
    {
        std::error_code ec;
        m_socket.shutdown(tcp::socket::shutdown_both, ec);
        m_socket.close(ec);
        // Wakes a flush that waits for another writer's turn; it then finds the socket closed and
        // returns an error.
        m_write_done.notify();
    }

private:
    // Takes everything GnuTLS offers, so sending never blocks inside GnuTLS; the waiting is done
    // in flush.
    static ssize_t push(gnutls_transport_ptr_t self, void const* data, std::size_t size)
    {
        auto* stream = static_cast<TlsStream*>(self);
        auto const* bytes = static_cast<std::uint8_t const*>(data);
        stream->m_out.insert(stream->m_out.end(), bytes, bytes + size);
        return static_cast<ssize_t>(size);
    }

    // Hands over buffered ciphertext first, and only once m_in is empty reports the end (0) or
    // "try again" (-1 with EAGAIN). That second answer is what makes the callers see
    // GNUTLS_E_AGAIN and run fill.
    static ssize_t pull(gnutls_transport_ptr_t self, void* data, std::size_t size)
    {
        auto* stream = static_cast<TlsStream*>(self);
        if (stream->m_in.empty()) {
            if (stream->m_eof)
                return 0;
            gnutls_transport_set_errno(stream->m_session, EAGAIN);
            return -1;
        }
        // A short read is fine: if GnuTLS wants 5 bytes and 3 are buffered, it gets 3, and its
        // next call gets EAGAIN.
        std::size_t n = std::min(size, stream->m_in.size());
        std::copy_n(stream->m_in.begin(), n, static_cast<std::uint8_t*>(data));
        stream->m_in.erase(stream->m_in.begin(), stream->m_in.begin() + static_cast<std::ptrdiff_t>(n));
        return static_cast<ssize_t>(n);
    }

    // Reads more ciphertext from the socket.
    asio::awaitable<std::expected<void, std::string>> fill()
    {
        std::array<std::uint8_t, 16 * 1024> chunk {};
        auto [ec, n] = co_await m_socket.async_read_some(asio::buffer(chunk), as_tuple);
        if (ec == asio::error::eof) {
            // Only noted, not returned as an error, because m_in may still hold records to
            // decrypt.
            m_eof = true;
            co_return std::expected<void, std::string> {};
        }
        if (ec)
            co_return std::unexpected(ec.message());
        m_in.insert(m_in.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        co_return std::expected<void, std::string> {};
    }

    // Writes the ciphertext GnuTLS produced, one writer at a time.
    asio::awaitable<std::expected<void, std::string>> flush()
    {
        // Loops because more ciphertext can be added while a write is suspended. If 50 bytes
        // arrive in m_out during a write of 100, the next round sends them, by this coroutine or
        // by one that was waiting. Taking the whole of m_out under m_writing keeps the records in
        // the order GnuTLS made them, which the peer needs to decrypt them.
        while (!m_out.empty()) {
            if (m_writing) {
                if (!co_await m_write_done.wait())
                    co_return std::unexpected(std::string("cancelled"));
                if (!m_socket.is_open())
                    co_return std::unexpected(std::string("the connection is closed"));
                continue;
            }
            m_writing = true;
            // The bytes move to a local that lives until the write completes, so push can append
            // to m_out meanwhile without invalidating the buffer. A moved-from vector has no
            // promised content, hence the clear.
            auto data = std::move(m_out);
            m_out.clear();
            auto [ec, n] = co_await asio::async_write(m_socket, asio::buffer(data), as_tuple);
            // Reset and announced before the error check, so that a failed write does not leave
            // other writers waiting for good.
            m_writing = false;
            m_write_done.notify();
            if (ec)
                co_return std::unexpected(ec.message());
        }
        co_return std::expected<void, std::string> {};
    }

    tcp::socket m_socket;
    gnutls_certificate_credentials_t m_credentials = nullptr;
    gnutls_session_t m_session = nullptr;
    std::deque<std::uint8_t> m_in;
    bool m_eof = false;
    std::vector<std::uint8_t> m_out;
    bool m_writing = false;
    Signal m_write_done;
};

}

asio::awaitable<std::expected<std::unique_ptr<ByteStream>, std::string>> open_stream(Strand strand, RelayUrl const& url,
    std::optional<std::string> const& ca_file)
{
    bool secure = url.scheme() == "https";
    if (!secure && url.scheme() != "http")
        co_return std::unexpected("relay URLs are http or https, not " + url.scheme());
    // Decided before the name is resolved, so a refused URL causes no network traffic.
    if (!secure && !url.is_loopback())
        co_return std::unexpected(std::string("plain http is allowed only for relays on this computer; use https"));

    tcp::resolver resolver(strand);
    auto [resolve_error, results] = co_await resolver.async_resolve(url.host_for_lookup(), std::to_string(url.port()), as_tuple);
    if (resolve_error)
        co_return std::unexpected("cannot resolve " + url.host() + ": " + resolve_error.message());
    tcp::socket socket(strand);
    auto [connect_error, where] = co_await asio::async_connect(socket, results, as_tuple);
    if (connect_error)
        co_return std::unexpected("cannot connect to " + url.authority() + ": " + connect_error.message());
    std::error_code ignored;
    // Sends small writes without delay. Failure costs only latency, so it is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    if (!secure)
        co_return std::unique_ptr<ByteStream>(new TcpStream(std::move(socket)));
    // Created on the heap before the handshake because the session stores its address; the
    // conversion at the end moves only the pointer.
    auto stream = std::make_unique<TlsStream>(std::move(socket), strand);
    if (auto ok = co_await stream->handshake(url, ca_file); !ok)
        co_return std::unexpected(ok.error());
    co_return std::unique_ptr<ByteStream>(std::move(stream));
}

}
