/*
 * Turns pairing strings into checked values and back. `parse_pairing` sends the text through
 * trimming, the prefix check, base64url, strict JSON and the shape check, then parses the id and
 * the relays; the first step that fails ends it with its own sentence. `account_pairing` goes the
 * other way and builds compact JSON that it encodes with the same alphabet. Nothing here keeps
 * mutable state: the only shared data are two constant tables, one derived from the other.
 */
#include "pairings/pairing_string.hpp"

#include "json/strict.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>

namespace pairings {

namespace {

using Json = nlohmann::json;

// A symbol's position is its six-bit value: 'A' is 0, 'a' 26, '0' 52, '-' 62 and '_' 63.
// Reordering it would change every string written.
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The alphabet inverted at compile time, so encoder and decoder cannot drift apart. It has an
// entry for each possible byte, and -1 marks a byte outside the alphabet.
constexpr std::array<std::int8_t, 256> DECODE_TABLE = [] {
    std::array<std::int8_t, 256> table {};
    table.fill(-1);
    // Stops at 64 to leave out the literal's closing NUL, which would otherwise count as a symbol.
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    return table;
}();

// Prints visible ASCII as itself and anything else in hex, so that spaces, control characters and
// pieces of UTF-8 can be read in the message: '=' gives "symbol '='", a space gives "byte 0x20".
std::string describe_symbol(unsigned char c)
{
    if (c >= 0x21 && c < 0x7f)
        return fmt::format("symbol '{}'", static_cast<char>(c));
    return fmt::format("byte 0x{:02x}", c);
}

// Unicode's white space, which a copied string may pick up from a page or a document. The
// zero-width space U+200B is not in that set, so it is not trimmed.
bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The character that starts at `text[at]` and its length in bytes; nothing for a byte that does
// not begin a well-formed UTF-8 sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view text, std::size_t at)
{
    // `at` must be inside the text; both callers check that it is not empty first.
    auto const lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t c = 0;
    if (lead < 0x80)
        return std::pair<char32_t, std::size_t>(lead, 1);
    // The leading one bits of the first byte give the length, and the mask keeps the bits below
    // them. For U+2028, bytes e2 80 a8, the lead gives length 3 and value 2; the loop then makes
    // 0x80 and 0x2028.
    if ((lead & 0xe0) == 0xc0) {
        length = 2;
        c = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        c = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        c = lead & 0x07;
    } else {
        // A continuation byte or 0xf8 and above cannot start a character.
        return std::nullopt;
    }
    // A sequence cut off by the end of the text is refused before the loop would read past it.
    if (at + length > text.size())
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        auto const next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xc0) != 0x80)
            return std::nullopt;
        c = (c << 6) | (next & 0x3f);
    }
    return std::pair<char32_t, std::size_t>(c, length);
}

// The reader's word for what a JSON value is, for its type errors.
std::string kind_of(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return "a boolean";
    case Json::value_t::string:
        return "a string";
    case Json::value_t::array:
        return "an array";
    case Json::value_t::object:
        return "an object";
    // The library has separate types for signed, unsigned and floating numbers; the user sees one
    // word for them.
    default:
        return "a number";
    }
}

// The payload with only its JSON types checked: the id and relays are still raw text, the list may
// be empty and the token may be "". `parse_pairing` settles those points.
struct Payload {
    std::string id;
    std::vector<std::string> relays;
    std::optional<std::string> token;
};

std::expected<std::string, std::string> read_id(Json const& value)
{
    if (!value.is_string())
        return std::unexpected(fmt::format("invalid type for `id`: {}, expected a string", kind_of(value)));
    return value.get<std::string>();
}

// Items are counted from 0 in the error, so a bad second relay is "item 1". An empty array passes
// here, because the id is to be judged before the lack of relays.
std::expected<std::vector<std::string>, std::string> read_relays(Json const& value)
{
    if (!value.is_array())
        return std::unexpected(fmt::format("invalid type for `relays`: {}, expected an array of strings", kind_of(value)));
    std::vector<std::string> relays;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_string())
            return std::unexpected(fmt::format("invalid type for `relays` item {}: {}, expected a string", i, kind_of(value[i])));
        relays.push_back(value[i].get<std::string>());
    }
    return relays;
}

// Has three outcomes: an error, no token for null, or the text, which may still be empty.
std::expected<std::optional<std::string>, std::string> read_token(Json const& value)
{
    if (value.is_null())
        return std::optional<std::string>();
    if (!value.is_string())
        return std::unexpected(fmt::format("invalid type for `token`: {}, expected a string or null", kind_of(value)));
    return std::optional<std::string>(value.get<std::string>());
}

// The payload's members by name; or, in its short form, an array of id, relays and an optional token.
std::expected<Payload, std::string> read_payload(Json const& value)
{
    Payload payload;
    if (value.is_object()) {
        auto const id = value.find("id");
        if (id == value.end())
            return std::unexpected(std::string("missing field `id`"));
        // Both required members are looked up before either is type-checked, so a missing `relays`
        // is reported ahead of an `id` of the wrong type. Members with other names are ignored.
        auto const relays = value.find("relays");
        if (relays == value.end())
            return std::unexpected(std::string("missing field `relays`"));
        auto read_id_value = read_id(*id);
        if (!read_id_value)
            return std::unexpected(std::move(read_id_value).error());
        payload.id = std::move(*read_id_value);
        auto read_relay_values = read_relays(*relays);
        if (!read_relay_values)
            return std::unexpected(std::move(read_relay_values).error());
        payload.relays = std::move(*read_relay_values);
        if (auto const token = value.find("token"); token != value.end()) {
            auto read = read_token(*token);
            if (!read)
                return std::unexpected(std::move(read).error());
            payload.token = std::move(*read);
        }
        return payload;
    }
    if (value.is_array()) {
        // Checked before any indexing, since reading a constant array past its end is undefined.
        if (value.size() < 2 || value.size() > 3)
            return std::unexpected(fmt::format("invalid length {}, expected an array of id, relays and an optional token",
                value.size()));
        auto read_id_value = read_id(value[0]);
        if (!read_id_value)
            return std::unexpected(std::move(read_id_value).error());
        payload.id = std::move(*read_id_value);
        auto read_relay_values = read_relays(value[1]);
        if (!read_relay_values)
            return std::unexpected(std::move(read_relay_values).error());
        payload.relays = std::move(*read_relay_values);
        if (value.size() == 3) {
            auto read = read_token(value[2]);
            if (!read)
                return std::unexpected(std::move(read).error());
            payload.token = std::move(*read);
        }
        return payload;
    }
    return std::unexpected(fmt::format("invalid type: {}, expected a pairing object", kind_of(value)));
}

}

// The result is a view into the caller's buffer and must not outlive it. A byte that cannot be
// decoded ends the trimming on its side.
std::string_view trim_whitespace(std::string_view text)
{
    while (!text.empty()) {
        auto const c = decode_at(text, 0);
        if (!c || !is_white_space(c->first))
            break;
        text.remove_prefix(c->second);
    }
    while (!text.empty()) {
        // The last character begins at most three continuation bytes before the end.
        std::size_t start = text.size() - 1;
        // Steps back to the byte that starts the last character. In "a" followed by U+2028, four
        // bytes, it goes from 3 over two continuation bytes to 1.
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80)
            --start;
        auto const c = decode_at(text, start);
        // The character must reach exactly to the end. For a space followed by a stray 0x80 the
        // step back lands on the space, whose length is 1, not 2; removing one byte there would
        // cut the stray byte instead.
        if (!c || start + c->second != text.size() || !is_white_space(c->first))
            break;
        text.remove_suffix(c->second);
    }
    return text;
}

std::string encode_base64url(std::string_view bytes)
{
    std::string out;
    // The exact unpadded length, four thirds rounded up: 1 byte gives 2 symbols, 2 give 3, 3 give
    // 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    // Three bytes become four symbols: "foo" is 24 bits that split into 25, 38, 61 and 47, "Zm9v".
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours, and `i +
    // 3` on the left avoids unsigned wrap-around on short input.
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t const group = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8)
            | static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[(group >> 18) & 63];
        out += ALPHABET[(group >> 12) & 63];
        out += ALPHABET[(group >> 6) & 63];
        out += ALPHABET[group & 63];
    }
    // One byte left fills two symbols, the second with four zero bits at its end: "f" gives 25 and
    // 32, "Zg".
    if (bytes.size() - i == 1) {
        std::uint32_t const group = static_cast<unsigned char>(bytes[i]) << 16;
        out += ALPHABET[(group >> 18) & 63];
        out += ALPHABET[(group >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        // Two bytes left fill three symbols, the last with two zero bits: "fo" gives "Zm8".
        std::uint32_t const group = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += ALPHABET[(group >> 18) & 63];
        out += ALPHABET[(group >> 12) & 63];
        out += ALPHABET[(group >> 6) & 63];
    }
    return out;
}

std::expected<std::string, std::string> decode_base64url(std::string_view text)
{
    // All symbols are checked before the length, so a foreign character is named even when the
    // length is wrong too, and the loop below never meets a -1.
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (DECODE_TABLE[c] < 0)
            return std::unexpected(fmt::format("invalid {} at offset {}", describe_symbol(c), i));
    }
    // One symbol over a multiple of four holds six bits, too few for a byte. Remainders 2 and 3
    // carry one and two bytes.
    if (text.size() % 4 == 1)
        return std::unexpected(fmt::format("invalid length {}", text.size()));
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        // Only the low `count` bits still matter; older ones shift off the top harmlessly. "Zg"
        // gives 25 * 64 + 32 = 1632 with 12 bits, so the byte is 1632 >> 4 = 102, 'f', and four
        // zero bits remain.
        bits = (bits << 6) | static_cast<std::uint32_t>(DECODE_TABLE[static_cast<unsigned char>(c)]);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    // The bits left over after the last whole byte must all be zero, or two texts would decode
    // to the same bytes.
    if (count > 0 && (bits & ((1u << count) - 1)) != 0) {
        // "AB" ends here: its byte is 0, as for "AA", but the four bits left over hold 1. Leftover
        // bits mean there was at least one symbol, so the subtraction cannot wrap.
        auto const last = text.size() - 1;
        return std::unexpected(fmt::format("invalid last {} at offset {}: its unused bits are not zero",
            describe_symbol(static_cast<unsigned char>(text[last])), last));
    }
    return out;
}

std::expected<Pairing, std::string> parse_pairing(std::string_view text)
{
    // 1-2. The prefix, after white space around the pasted text.
    text = trim_whitespace(text);
    // The comparison is case-sensitive, and a text shorter than the prefix simply fails it.
    if (!text.starts_with(PAIRING_PREFIX))
        return std::unexpected(std::string("pairing string must start with kestranep2p1:"));

    // 3. The payload's bytes.
    auto bytes = decode_base64url(text.substr(PAIRING_PREFIX.size()));
    // Offsets in the decoder's message count from just after the prefix, not from the start of the
    // pasted text.
    if (!bytes)
        return std::unexpected("pairing string is not valid base64url: " + bytes.error());

    // 4. One JSON value of the payload's shape.
    auto value = json::parse_strict(*bytes);
    if (!value)
        return std::unexpected("bad pairing payload: " + value.error());
    auto payload = read_payload(*value);
    if (!payload)
        return std::unexpected("bad pairing payload: " + payload.error());

    // 5. The endpoint id.
    auto id = p2p::PublicKey::parse(payload->id);
    // Comes before the relays are looked at, so a bad id is reported even when the relay list is
    // empty or bad too.
    if (!id)
        return std::unexpected("bad endpoint id: " + id.error());

    // 6-7. The relays, in order; the first bad one is named.
    std::vector<p2p::RelayUrl> relays;
    for (auto const& relay : payload->relays) {
        auto url = p2p::RelayUrl::parse(relay);
        if (!url)
            return std::unexpected(fmt::format("bad relay url `{}`: {}", relay, url.error()));
        relays.push_back(std::move(*url));
    }
    // Upholds the promise of at least one relay in `Pairing`; the shape check lets an empty array
    // through.
    if (relays.empty())
        return std::unexpected(std::string("pairing has no relay urls"));

    // 8. An empty token is none.
    if (payload->token && payload->token->empty())
        payload->token.reset();
    return Pairing {*id, std::move(relays), std::move(payload->token)};
}

// An empty `relays` is not refused here, but `parse_pairing` would reject the resulting string, so
// callers need to pass at least one.
std::string account_pairing(p2p::EndpointId const& id, std::span<p2p::RelayUrl const> relays)
{
    // Made an array explicitly: a default value would be null and stay so if there were no relays.
    auto texts = Json::array();
    for (auto const& relay : relays)
        texts.push_back(relay.text());
    // "id" sorts before "relays", so the object's own key order is the string's.
    Json const payload {{"id", id.to_string()}, {"relays", std::move(texts)}};
    return std::string(PAIRING_PREFIX) + encode_base64url(payload.dump());
}

}
