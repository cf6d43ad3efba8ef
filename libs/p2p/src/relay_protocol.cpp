/*
 * Encodes and decodes the bytes that pass between a relay and its endpoints: frames, the handshake
 * payloads, addressed datagrams and the HTTP head that comes before the frames. Senders build
 * frames with append_frame() or encode_frame(); a receiver passes what it read to
 * FrameReader::feed() and takes frames out until none is whole. In the handshake a challenge is
 * answered by a client auth, and signer and verifier each rebuild the signed bytes with
 * auth_message(). Parsers return malformed input as an error text.
 */
#include "p2p/relay_protocol.hpp"

#include "encoding.hpp"

#include <cstring>

namespace p2p::relay {

namespace {

// The length is given by hand because a view made from a plain C string would stop at the NUL: 17
// characters of text and the NUL make 18.
constexpr std::string_view AUTH_DOMAIN { "p2p-relay v1 auth\0", 18 };

}

// Both spans become one payload, so a caller can put an id before a datagram without joining them
// first. Their sum must stay within MAX_PAYLOAD, or next_view() refuses the frame at the other
// end.
void append_frame(std::vector<std::uint8_t>& out, FrameType type, std::span<std::uint8_t const> first,
    std::span<std::uint8_t const> second)
{
    out.push_back(static_cast<std::uint8_t>(type));
    detail::put_u32(out, static_cast<std::uint32_t>(first.size() + second.size()));
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
}

// Gives the header without the payload. The length goes most significant byte first, so 258
// becomes 00 00 01 02.
std::array<std::uint8_t, HEADER_SIZE> frame_header(FrameType type, std::size_t payload_size)
{
    auto length = static_cast<std::uint32_t>(payload_size);
    return { static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length) };
}

std::vector<std::uint8_t> encode_frame(FrameType type, std::span<std::uint8_t const> payload)
{
    std::vector<std::uint8_t> out;
    out.reserve(HEADER_SIZE + payload.size());
    append_frame(out, type, payload);
    return out;
}

void FrameReader::feed(std::span<std::uint8_t const> bytes)
{
    // Drop what was handed out before growing, so the buffer stays near one frame.
    if (m_start > 0 && (m_start == m_buffer.size() || m_start > 64 * 1024)) {
        // Erasing moves the unread bytes to the front, so it waits until nothing is unread or more
        // than 64 KiB has been handed out.
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start));
        m_start = 0;
    }
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
}

// Copies the payload out of the buffer, so the frame outlives later calls to feed(). An empty
// optional means that more bytes are needed; an error means that the stream broke the size limit.
std::expected<std::optional<Frame>, std::string> FrameReader::next()
{
    auto view = next_view();
    if (!view)
        return std::unexpected(view.error());
    if (!*view)
        return std::nullopt;
    return Frame { (*view)->type, std::vector<std::uint8_t>((*view)->payload.begin(), (*view)->payload.end()) };
}

// The view points into m_buffer and holds only until the next feed(), which may erase or
// reallocate the bytes under it.
std::expected<std::optional<FrameReader::View>, std::string> FrameReader::next_view()
{
    std::size_t available = m_buffer.size() - m_start;
    if (available < HEADER_SIZE)
        return std::nullopt;
    auto const* head = m_buffer.data() + m_start;
    std::uint32_t length = detail::get_u32(head + 1);
    // Checked before waiting for the payload, so the header alone is enough to refuse a frame.
    // m_start stays where it is, so a further call reports the same error.
    if (length > MAX_PAYLOAD)
        return std::unexpected("a frame of " + std::to_string(length) + " bytes is over the 64 KiB limit");
    if (available < HEADER_SIZE + length)
        return std::nullopt;
    View frame { static_cast<FrameType>(head[0]), { head + HEADER_SIZE, length } };
    // Only a whole frame moves m_start; a partial one is read again from its header once more
    // bytes are in.
    m_start += HEADER_SIZE + length;
    return frame;
}

// Nothing marks where the authority ends and the challenge begins, so challenges must keep one
// fixed size for the split to be unambiguous.
std::vector<std::uint8_t> auth_message(std::string_view authority, std::span<std::uint8_t const> challenge)
{
    std::vector<std::uint8_t> message;
    message.reserve(AUTH_DOMAIN.size() + authority.size() + challenge.size());
    auto domain = detail::as_bytes(AUTH_DOMAIN);
    message.insert(message.end(), domain.begin(), domain.end());
    auto host = detail::as_bytes(authority);
    message.insert(message.end(), host.begin(), host.end());
    message.insert(message.end(), challenge.begin(), challenge.end());
    return message;
}

std::vector<std::uint8_t> encode_challenge(Challenge const& challenge)
{
    std::vector<std::uint8_t> out;
    out.push_back(challenge.version);
    out.insert(out.end(), challenge.nonce.begin(), challenge.nonce.end());
    return out;
}

std::expected<Challenge, std::string> parse_challenge(std::span<std::uint8_t const> payload)
{
    // The exact size comes first, so that reading the version byte and copying the nonce stay in
    // bounds.
    if (payload.size() != 1 + CHALLENGE_SIZE)
        return std::unexpected("a challenge is 33 bytes, not " + std::to_string(payload.size()));
    Challenge challenge {};
    challenge.version = payload[0];
    if (challenge.version != PROTOCOL_VERSION)
        return std::unexpected("the relay speaks protocol version " + std::to_string(challenge.version) + ", not 1");
    std::memcpy(challenge.nonce.data(), payload.data() + 1, CHALLENGE_SIZE);
    return challenge;
}

std::vector<std::uint8_t> encode_client_auth(SecretKey const& key, std::string_view authority, std::span<std::uint8_t const> nonce)
{
    auto signature = key.sign(auth_message(authority, nonce));
    std::vector<std::uint8_t> out(key.public_key().bytes().begin(), key.public_key().bytes().end());
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
}

// Checks the size and that the id is a usable key, but not the signature: that takes
// verify_client_auth().
std::expected<ClientAuth, std::string> parse_client_auth(std::span<std::uint8_t const> payload)
{
    if (payload.size() != PublicKey::SIZE + SecretKey::SIGNATURE_SIZE)
        return std::unexpected("a client auth is 96 bytes, not " + std::to_string(payload.size()));
    auto id = PublicKey::from_bytes(payload.first(PublicKey::SIZE));
    if (!id)
        return std::unexpected("bad endpoint id: " + id.error());
    ClientAuth auth { *id, {} };
    std::memcpy(auth.signature.data(), payload.data() + PublicKey::SIZE, SecretKey::SIGNATURE_SIZE);
    return auth;
}

// The caller passes its own authority and the nonce it sent out; a signature made for any other
// pair does not match the rebuilt message.
bool verify_client_auth(ClientAuth const& auth, std::string_view authority, std::span<std::uint8_t const> nonce)
{
    return auth.id.verify(auth_message(authority, nonce), auth.signature);
}

// The datagram is a view into `payload`, which must outlive the result. A payload of just an id
// gives an empty datagram.
std::expected<Addressed, std::string> parse_addressed(std::span<std::uint8_t const> payload)
{
    if (payload.size() < PublicKey::SIZE)
        return std::unexpected(std::string("an addressed frame is shorter than an id"));
    // Every datagram passes here: the id is only looked up, so the costly curve check is left
    // to the handshake that proves it.
    return Addressed { detail::unchecked_key(payload.first(PublicKey::SIZE)), payload.subspan(PublicKey::SIZE) };
}

std::vector<std::uint8_t> encode_peer_gone(EndpointId const& id, std::string_view reason)
{
    std::vector<std::uint8_t> out(id.bytes().begin(), id.bytes().end());
    auto text = detail::as_bytes(reason.substr(0, MAX_TEXT));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// The layout is that of an addressed frame, with the reason in the datagram's place. The id gets
// no curve check here either.
std::expected<PeerGone, std::string> parse_peer_gone(std::span<std::uint8_t const> payload)
{
    auto addressed = parse_addressed(payload);
    if (!addressed)
        return std::unexpected(addressed.error());
    return PeerGone { addressed->id, printable_text(addressed->datagram) };
}

// Cuts to MAX_TEXT bytes, not characters, and puts '?' for ASCII control bytes. Bytes from 0x80 up
// pass unchanged.
std::string printable_text(std::span<std::uint8_t const> bytes)
{
    std::string text;
    auto shown = bytes.first(std::min(bytes.size(), MAX_TEXT));
    text.reserve(shown.size());
    for (auto b : shown)
        text.push_back((b < 0x20 || b == 0x7f) ? '?' : static_cast<char>(b));
    return text;
}


namespace {

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

std::string lower_case(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}

// Skips the request or status line and splits each later line at its first colon, so "Host: a:80"
// gives "host" and "a:80". Values are lowercased too, which loses their case. Repeated names stay
// separate entries, in order.
std::vector<HeaderField> header_fields(std::string_view head)
{
    std::vector<HeaderField> fields;
    auto line_end = head.find("\r\n");
    std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
        auto end = head.find("\r\n", at);
        auto line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? head.size() : end + 2;
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        fields.push_back({lower_case(trim_blanks(line.substr(0, colon))), lower_case(trim_blanks(line.substr(colon + 1)))});
    }
    return fields;
}

// Compares whole list items, so "upgraded" does not match "upgrade". The comparison is
// case-sensitive: it suits the lowercased values of header_fields() and a lowercase token.
bool lists_token(std::string_view value, std::string_view token)
{
    while (!value.empty()) {
        auto comma = value.find(',');
        if (trim_blanks(value.substr(0, comma)) == token)
            return true;
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
    return false;
}

// Returns false when the head is longer than MAX_HTTP_HEAD, whether or not its end has been found.
// The limit does not count bytes that follow a finished head.
bool HeadReader::feed(std::span<std::uint8_t const> bytes)
{
    if (complete()) {
        // Bytes after the head belong to the frames, however the reads fell.
        m_bytes.append(reinterpret_cast<char const*>(bytes.data()), bytes.size());
        return true;
    }
    // The blank line may straddle two reads: look again from just before the new bytes.
    auto const from = m_bytes.size() < 3 ? 0 : m_bytes.size() - 3;
    m_bytes.append(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    m_end = m_bytes.find("\r\n\r\n", from);
    if (complete())
        return m_end <= MAX_HTTP_HEAD;
    return m_bytes.size() <= MAX_HTTP_HEAD;
}

}
