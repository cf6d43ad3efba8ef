/*
 * Decodes unpadded base32 strictly: the length is checked first, then characters are gathered five
 * bits at a time into bytes, and leftover bits must be zero.
 */
#include "encoding.hpp"

namespace p2p::detail {

std::expected<std::vector<std::uint8_t>, std::string> base32_decode(std::string_view text)
{
    // Lengths mod 8 that a whole number of bytes produces: 0, 2, 4, 5, 7 characters.
    switch (text.size() % 8) {
    case 1:
    case 3:
    case 6:
        return std::unexpected("a base32 text cannot be " + std::to_string(text.size()) + " characters long");
    default:
        break;
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 5 / 8);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a';
        else if (c >= '2' && c <= '7')
            value = c - '2' + 26;
        else
            return std::unexpected(std::string("not a base32 character: ") + (c == '=' ? "padding" : "'" + std::string(1, c) + "'"));
        // At most 7 bits wait here, so the buffer never holds more than 12. For "MY", 12 and 24
        // give 408, whose upper 8 bits are 102, the letter f.
        buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
            buffer &= (1u << bits) - 1;
        }
    }
    // "MZ" would leave a 1 here and is refused.
    if (buffer != 0)
        return std::unexpected(std::string("the last base32 character has bits set beyond the data"));
    return out;
}

}
