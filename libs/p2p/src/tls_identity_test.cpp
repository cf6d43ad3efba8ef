/*
 * Checks which byte strings become a peer id: a well-formed key must come back equal to the
 * generated one, and each malformed variant must fail with its exact error text. The texts matter
 * because they tell a refusal by the header and size check from one by the key check behind it.
 */
#include "tls_identity.hpp"

#include <gtest/gtest.h>

namespace {

using namespace p2p;

std::vector<std::uint8_t> spki_of(std::vector<std::uint8_t> prefix, std::span<std::uint8_t const> key)
{
    prefix.insert(prefix.end(), key.begin(), key.end());
    return prefix;
}

TEST(PeerKey, OnlyOneEd25519RawPublicKeyNamesAPeer)
{
    auto key = SecretKey::generate().public_key();
    std::vector<std::uint8_t> ed25519 { 0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00 };
    // The same shape with the OID of X25519 (1.3.101.110), a key for agreement, not signatures.
    std::vector<std::uint8_t> x25519 { 0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x6e, 0x03, 0x21, 0x00 };
    // The encoding of the point with y = 1, the curve's neutral element. Its header and length are
    // right, so it gets past the prefix check and only PublicKey::from_bytes can refuse it.
    std::array<std::uint8_t, 32> small_order {};
    small_order[0] = 1;

    auto valid = detail::peer_id_from_spki(spki_of(ed25519, key.bytes()));
    ASSERT_TRUE(valid.has_value()) << valid.error();
    EXPECT_EQ(*valid, key);

    struct Row {
        char const* name;
        std::vector<std::uint8_t> spki;
        char const* error;
    };
    auto longer = spki_of(ed25519, key.bytes());
    // Gives 45 bytes whose first 44 are a valid key, so only the exact size test can catch it.
    longer.push_back(0);
    for (auto const& row : std::vector<Row> {
             { "another algorithm", spki_of(x25519, key.bytes()), "the peer's key is not an Ed25519 raw public key" },
             { "one byte more", longer, "the peer's key is not an Ed25519 raw public key" },
             { "the key cut short", spki_of(ed25519, std::span(key.bytes()).first(31)), "the peer's key is not an Ed25519 raw public key" },
             { "empty", {}, "the peer's key is not an Ed25519 raw public key" },
             { "a small-order point", spki_of(ed25519, small_order), "not a valid Ed25519 public key" },
         }) {
        SCOPED_TRACE(row.name);
        auto id = detail::peer_id_from_spki(row.spki);
        ASSERT_FALSE(id.has_value());
        EXPECT_EQ(id.error(), row.error);
    }
}

}
