/*
 * Turns pings, pongs and address offers into signed datagrams and back. encode writes the body
 * first, signs it together with the recipient's id and puts the fixed header in front; decode
 * walks the same layout in reverse, parsing the body before it checks the signature. Both sides
 * build the signed bytes with signed_part, so a change there makes old and new peers refuse each
 * other. The functions keep no state, and input that does not parse or verify gives an empty
 * result rather than an error.
 */
#include "disco.hpp"

#include "encoding.hpp"

#include <algorithm>
#include <cstring>

namespace p2p::detail::disco {

namespace {

// The length is given by hand because the text ends in a NUL that counts as signed data: 12
// visible characters plus the NUL make 13. A string_view built from the literal alone would stop
// before it.
constexpr std::string_view DOMAIN { "p2p-disco v1\0", 13 };
// The bytes before the body: 8 + 32 + 64 = 104.
constexpr std::size_t HEAD = MAGIC.size() + PublicKey::SIZE + SecretKey::SIGNATURE_SIZE;

enum : std::uint8_t { PING = 1, PONG = 2, CALL_ME_MAYBE = 3 };

// Writes family, raw address and port, 7 bytes for IPv4 and 19 for IPv6. An IPv4-mapped address
// goes out in the short IPv4 form. The scope id of an IPv6 address is not carried.
void put_address(std::vector<std::uint8_t>& out, asio::ip::udp::endpoint const& endpoint)
{
    auto address = canonical(endpoint).address();
    if (address.is_v4()) {
        out.push_back(4);
        auto bytes = address.to_v4().to_bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
        out.push_back(6);
        auto bytes = address.to_v6().to_bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    put_u16(out, endpoint.port());
}

// Reads one address at `at`, advancing it; none when the bytes do not hold one.
std::optional<asio::ip::udp::endpoint> get_address(std::span<std::uint8_t const> bytes, std::size_t& at)
{
    if (at >= bytes.size())
        return std::nullopt;
    std::uint8_t family = bytes[at];
    // An unknown family maps to size 0, which the next check refuses. That check subtracts `at`
    // from the length, which cannot wrap because `at` is already known to be below it.
    std::size_t size = family == 4 ? 4 : family == 6 ? 16 : 0;
    if (size == 0 || bytes.size() - at < 1 + size + 2)
        return std::nullopt;
    asio::ip::address address;
    if (family == 4) {
        asio::ip::address_v4::bytes_type raw {};
        std::memcpy(raw.data(), bytes.data() + at + 1, 4);
        address = asio::ip::address_v4(raw);
    } else {
        asio::ip::address_v6::bytes_type raw {};
        std::memcpy(raw.data(), bytes.data() + at + 1, 16);
        address = asio::ip::address_v6(raw);
    }
    std::uint16_t port = get_u16(bytes.data() + at + 1 + size);
    // `at` moves only on success, so callers can compare it with the body's length afterwards to
    // find leftover bytes.
    at += 1 + size + 2;
    return canonical({ address, port });
}

// The recipient's id is signed but not sent, so a datagram replayed to another endpoint fails to
// verify there.
std::vector<std::uint8_t> signed_part(EndpointId const& recipient, std::span<std::uint8_t const> body)
{
    std::vector<std::uint8_t> message;
    auto domain = as_bytes(DOMAIN);
    message.insert(message.end(), domain.begin(), domain.end());
    message.insert(message.end(), recipient.bytes().begin(), recipient.bytes().end());
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

}

asio::ip::udp::endpoint canonical(asio::ip::udp::endpoint const& endpoint)
{
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return { asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), endpoint.port() };
    return endpoint;
}

bool looks_like_disco(std::span<std::uint8_t const> datagram)
{
    // The size test is strict, so a match has at least one body byte and decode may read body[0].
    // It also comes first, which keeps std::equal from reading past a short datagram.
    return datagram.size() > HEAD && std::equal(MAGIC.begin(), MAGIC.end(), datagram.begin());
}

std::vector<std::uint8_t> encode(SecretKey const& sender, EndpointId const& recipient, Body const& body)
{
    std::vector<std::uint8_t> payload;
    if (auto const* ping = std::get_if<Ping>(&body)) {
        payload.push_back(PING);
        payload.insert(payload.end(), ping->tx.begin(), ping->tx.end());
    } else if (auto const* pong = std::get_if<Pong>(&body)) {
        payload.push_back(PONG);
        payload.insert(payload.end(), pong->tx.begin(), pong->tx.end());
        put_address(payload, pong->observed);
    } else {
        auto const& offer = std::get<CallMeMaybe>(body);
        auto count = std::min(offer.candidates.size(), MAX_CANDIDATES);
        payload.push_back(CALL_ME_MAYBE);
        // The count is at most 16 after the cut, so it fits one byte. It must be the cut number,
        // not the size of the list, or the reader would look for addresses that were not written.
        payload.push_back(static_cast<std::uint8_t>(count));
        for (std::size_t i = 0; i < count; ++i)
            put_address(payload, offer.candidates[i]);
    }
    auto signature = sender.sign(signed_part(recipient, payload));
    std::vector<std::uint8_t> out(MAGIC.begin(), MAGIC.end());
    out.insert(out.end(), sender.public_key().bytes().begin(), sender.public_key().bytes().end());
    out.insert(out.end(), signature.begin(), signature.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<Message> decode(std::span<std::uint8_t const> datagram, EndpointId const& recipient)
{
    if (!looks_like_disco(datagram))
        return std::nullopt;
    auto sender = PublicKey::from_bytes(datagram.subspan(MAGIC.size(), PublicKey::SIZE));
    if (!sender)
        return std::nullopt;
    auto signature = datagram.subspan(MAGIC.size() + PublicKey::SIZE, SecretKey::SIGNATURE_SIZE);
    auto body = datagram.subspan(HEAD);

    // Parse first: a malformed body is refused before the costlier signature check.
    std::optional<Body> parsed;
    switch (body[0]) {
    case PING:
        // A ping has one exact size, 13 bytes with its type; a longer one is refused, not cut.
        if (body.size() == 1 + TX_SIZE) {
            Ping ping {};
            std::memcpy(ping.tx.data(), body.data() + 1, TX_SIZE);
            parsed = ping;
        }
        break;
    case PONG:
        if (body.size() > 1 + TX_SIZE) {
            Pong pong {};
            std::memcpy(pong.tx.data(), body.data() + 1, TX_SIZE);
            std::size_t at = 1 + TX_SIZE;
            auto observed = get_address(body, at);
            // The address must end exactly where the body ends, so bytes appended to a pong make
            // it malformed.
            if (observed && at == body.size()) {
                pong.observed = *observed;
                parsed = pong;
            }
        }
        break;
    case CALL_ME_MAYBE:
        if (body.size() >= 2 && body[1] <= MAX_CANDIDATES) {
            CallMeMaybe offer;
            std::size_t at = 2;
            bool ok = true;
            for (std::size_t i = 0; i < body[1] && ok; ++i) {
                auto candidate = get_address(body, at);
                if (candidate)
                    offer.candidates.push_back(*candidate);
                else
                    ok = false;
            }
            // Both conditions matter: `ok` catches a list shorter than its count, the position
            // catches bytes after the last address.
            if (ok && at == body.size())
                parsed = std::move(offer);
        }
        break;
    default:
        break;
    }
    if (!parsed)
        return std::nullopt;
    if (!sender->verify(signed_part(recipient, body), signature))
        return std::nullopt;
    return Message { *sender, std::move(*parsed) };
}

}
