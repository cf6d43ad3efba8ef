// Identities of the peer-to-peer network: an endpoint is named by its Ed25519 public key (its
// endpoint id) and proves it with the matching secret key, in TLS and in every signed message.
//
//   auto key = p2p::SecretKey::generate();
//   std::string id_text = key.public_key().to_string();        // 64 lower-case hex digits
//   auto again = p2p::PublicKey::parse(id_text);                // hex (either case) or base32
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace p2p {

class PublicKey;

namespace detail {
// The key from 32 bytes without the curve checks, for ids that only serve as lookup keys (the
// addresses of relay frames): such an id can only ever match one that was checked.
PublicKey unchecked_key(std::span<std::uint8_t const> bytes);
}

// An Ed25519 public key that is a valid point of the curve's main subgroup (small-order and
// non-canonical encodings are refused, so that no two texts name one peer).
class PublicKey {
public:
    static constexpr std::size_t SIZE = 32;

    // The key from its 32 bytes; fails when they are not a valid public key.
    static std::expected<PublicKey, std::string> from_bytes(std::span<std::uint8_t const> bytes);

    // The key from its text: exactly 64 hexadecimal digits (either case), or else RFC 4648 base32
    // without padding (either case, 52 characters). The text form is canonical lower-case hex, so a
    // key read from upper-case text prints and compares as the same id.
    static std::expected<PublicKey, std::string> parse(std::string_view text);

    std::array<std::uint8_t, SIZE> const& bytes() const { return m_bytes; }

    // 64 lower-case hexadecimal digits.
    std::string to_string() const;

    // The first 10 hex digits, for log lines.
    std::string short_string() const;

    // Whether `signature` is this key's Ed25519 signature of `message`.
    bool verify(std::span<std::uint8_t const> message, std::span<std::uint8_t const> signature) const;

    friend auto operator<=>(PublicKey const&, PublicKey const&) = default;

private:
    friend class SecretKey;
    friend PublicKey detail::unchecked_key(std::span<std::uint8_t const> bytes);
    explicit PublicKey(std::array<std::uint8_t, SIZE> const& bytes) : m_bytes(bytes) { }

    std::array<std::uint8_t, SIZE> m_bytes {};
};

// The name of an endpoint on the network.
using EndpointId = PublicKey;

// An Ed25519 secret key (its 32-byte seed). The bytes are wiped when the value is destroyed; the
// text form exists only to save the key, never to log it.
class SecretKey {
public:
    static constexpr std::size_t SIZE = 32;
    static constexpr std::size_t SIGNATURE_SIZE = 64;

    // A fresh key from the system's secure random source.
    static SecretKey generate();

    // The key from its 32-byte seed.
    static SecretKey from_bytes(std::span<std::uint8_t const, SIZE> seed);

    // The key from its text: exactly 64 hexadecimal digits (either case) must decode to the 32
    // bytes; any other length is read as base32 (RFC 4648, no padding, either case).
    static std::expected<SecretKey, std::string> parse(std::string_view text);

    SecretKey(SecretKey const&);
    SecretKey& operator=(SecretKey const&);
    ~SecretKey();

    PublicKey const& public_key() const { return m_public; }

    // 64 lower-case hexadecimal digits: the form that is saved.
    std::string to_hex() const;

    // The 32-byte seed.
    std::span<std::uint8_t const, SIZE> bytes() const { return m_seed; }

    std::array<std::uint8_t, SIGNATURE_SIZE> sign(std::span<std::uint8_t const> message) const;

private:
    SecretKey(std::array<std::uint8_t, SIZE> const& seed);

    std::array<std::uint8_t, SIZE> m_seed {};
    // libsodium's expanded form (seed followed by the public key), kept for signing.
    std::array<std::uint8_t, 64> m_expanded {};
    PublicKey m_public;
};

}

template <>
struct std::hash<p2p::PublicKey> {
    std::size_t operator()(p2p::PublicKey const& key) const noexcept
    {
        // The bytes are a uniformly distributed curve point already.
        std::size_t value = 0;
        for (std::size_t i = 0; i < sizeof(value); ++i)
            value = (value << 8) | key.bytes()[i];
        return value;
    }
};
