/*
 * Checks that keys survive each accepted text form, that malformed texts are refused with the
 * exact message, and that signatures hold only for their own key and message. Most keys are
 * generated afresh per run, so the tests compare properties and round trips rather than stored
 * values. The base32 texts come from an encoder written here, so the library's decoder is not
 * tested against its own counterpart.
 */
#include "p2p/keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace {

using p2p::PublicKey;
using p2p::SecretKey;

// Encodes without padding, highest bits first. For 32 bytes that is 256 bits: 51 full characters
// and one leftover bit, hence 52 characters.
std::string base32(std::span<std::uint8_t const> bytes)
{
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string text;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (auto b : bytes) {
        // Old bits shifted out at the top do no harm: at most 4 bits wait from the byte before, so
        // only the low 12 matter.
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            text.push_back(ALPHABET[(buffer >> bits) & 31]);
        }
    }
    // Pads the leftover bits with zeros on the right. A 32-byte key leaves one bit, shifted by 4,
    // so its last character is 'A' (0) or 'Q' (16).
    if (bits > 0)
        text.push_back(ALPHABET[(buffer << (5 - bits)) & 31]);
    return text;
}

std::string upper(std::string text)
{
    // The unsigned char parameter matters: std::toupper is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

TEST(PublicKeyParse, EveryTextFormNamesTheSameCanonicalId)
{
    auto key = SecretKey::generate().public_key();
    auto hex = key.to_string();
    ASSERT_EQ(hex.size(), 64u);
    ASSERT_EQ(hex, lower(hex));
    auto b32 = base32(key.bytes());
    ASSERT_EQ(b32.size(), 52u);

    struct Row {
        char const* name;
        std::string text;
    };
    for (auto const& row : std::vector<Row> {
             { "lower-case hex", hex },
             { "upper-case hex", upper(hex) },
             { "upper-case base32", b32 },
             { "lower-case base32", lower(b32) },
         }) {
        SCOPED_TRACE(row.name);
        auto parsed = PublicKey::parse(row.text);
        // Must be an ASSERT, since the lines below dereference the result.
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, key);
        EXPECT_EQ(parsed->to_string(), hex);
    }
}

TEST(PublicKeyParse, RefusesTextsThatAreNotOneValidKey)
{
    auto hex = SecretKey::generate().public_key().to_string();
    std::array<std::uint8_t, 32> identity {};
    identity[0] = 1; // the neutral point: small order
    std::array<std::uint8_t, 32> non_canonical {};
    non_canonical.fill(0xff);
    // The encoding is little-endian, so p = 2^255 - 19 starts with 256 - 19 = 0xed and ends with
    // 0x7f.
    non_canonical[0] = 0xed;
    non_canonical[31] = 0x7f; // y = p, the non-canonical encoding of 0
    auto padded = base32(SecretKey::generate().public_key().bytes()) + "====";
    auto trailing = base32(SecretKey::generate().public_key().bytes());
    // '7' stands for 31, five set bits. Only the top one belongs to the key (51 * 5 + 1 = 256);
    // the other four must be zero.
    trailing.back() = '7'; // sets the bits beyond the 256 of the key

    struct Row {
        char const* name;
        std::string text;
        std::string error;
    };
    // Any length but 64 is read as base32, which explains the messages for 63 and 65 hex digits:
    // '0' is not in that alphabet, and 65 leaves one character over a group of 8. A length of 51
    // leaves 3, equally impossible. The two bad points decode to 32 bytes and fail only at the
    // curve check.
    for (auto const& row : std::vector<Row> {
             { "63 hex digits", std::string(63, '0'), "not a base32 character: '0'" },
             { "65 hex digits", std::string(65, 'a'), "a base32 text cannot be 65 characters long" },
             { "a non-hex digit among 64", hex.substr(0, 63) + "g", "not 64 hexadecimal digits" },
             { "empty", "", "a key is 32 bytes, this text holds 0" },
             { "base32 of 31 bytes", base32(std::vector<std::uint8_t>(31, 7)), "a key is 32 bytes, this text holds 31" },
             { "base32 with padding", padded, "not a base32 character: padding" },
             { "base32 with stray trailing bits", trailing, "the last base32 character has bits set beyond the data" },
             { "base32 of an impossible length", std::string(51, 'A'), "a base32 text cannot be 51 characters long" },
             { "a small-order point", base32(identity), "not a valid Ed25519 public key" },
             { "a non-canonical point", base32(non_canonical), "not a valid Ed25519 public key" },
         }) {
        SCOPED_TRACE(row.name);
        auto parsed = PublicKey::parse(row.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), row.error);
    }
}

TEST(SecretKey, SavedTextReadsBackToTheSameKeyAndSignatures)
{
    auto key = SecretKey::generate();
    auto text = key.to_hex();
    ASSERT_EQ(text.size(), 64u);
    ASSERT_EQ(text, lower(text));

    // Equal public keys show that the same seed was read, since the public half is derived from
    // it.
    for (auto const& form : { text, upper(text), base32(key.bytes()) }) {
        SCOPED_TRACE(form);
        auto again = SecretKey::parse(form);
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(again->public_key(), key.public_key());
    }
    // 63 characters take the base32 path and could hold 39 bytes at most, so no generated key can
    // make this pass by luck.
    EXPECT_FALSE(SecretKey::parse(text.substr(0, 63)).has_value());
    EXPECT_NE(SecretKey::generate().public_key(), key.public_key());
}

TEST(SecretKey, SignaturesVerifyOnlyForTheirKeyAndMessage)
{
    auto key = SecretKey::generate();
    std::vector<std::uint8_t> message { 1, 2, 3, 4 };
    auto signature = key.sign(message);

    auto other_message = message;
    // A single flipped bit is enough to break verification, in the message or in the signature.
    other_message[0] ^= 1;
    auto other_signature = signature;
    other_signature[10] ^= 1;

    EXPECT_TRUE(key.public_key().verify(message, signature));
    EXPECT_FALSE(key.public_key().verify(other_message, signature));
    EXPECT_FALSE(key.public_key().verify(message, other_signature));
    EXPECT_FALSE(SecretKey::generate().public_key().verify(message, signature));
    // Refused by the length check in verify(), before libsodium sees the 63 bytes.
    EXPECT_FALSE(key.public_key().verify(message, std::span(signature).first(63)));
}

}
