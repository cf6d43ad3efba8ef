/*
 * Implements Ed25519 public and secret keys on top of libsodium. Text of either kind goes through
 * one decoder to 32 raw bytes; for a public key these must then pass the curve-point check in
 * from_bytes, while for a secret key they are the seed from which the constructor derives
 * everything else. Each entry point that may be the first to use libsodium initialises it.
 */
#include "p2p/keys.hpp"

#include "encoding.hpp"

#include <sodium.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>

namespace p2p {

namespace {

void ensure_sodium()
{
    // sodium_init is idempotent and thread-safe; it fails only without a random source.
    static bool const ready = sodium_init() >= 0;
    if (!ready)
        std::abort();
}

// The text of a key: 64 hex digits, or any other length as base32 of exactly 32 bytes.
std::expected<std::array<std::uint8_t, 32>, std::string> decode_key_text(std::string_view text)
{
    std::array<std::uint8_t, 32> bytes {};
    // Length alone picks the format. The two cannot collide: 64 base32 characters would hold 40
    // bytes, while a 32-byte key takes 52.
    if (text.size() == 64) {
        if (!detail::hex_decode(text, bytes))
            return std::unexpected("not 64 hexadecimal digits");
        return bytes;
    }
    auto decoded = detail::base32_decode(text);
    if (!decoded)
        return std::unexpected(decoded.error());
    if (decoded->size() != 32)
        return std::unexpected("a key is 32 bytes, this text holds " + std::to_string(decoded->size()));
    std::memcpy(bytes.data(), decoded->data(), 32);
    sodium_memzero(decoded->data(), decoded->size());
    return bytes;
}

}

// Skips the point check, so it suits only bytes already known to be a key. Wrong lengths are not
// reported: 20 bytes are followed by 12 zeros, and of 40 only the first 32 count.
PublicKey detail::unchecked_key(std::span<std::uint8_t const> bytes)
{
    std::array<std::uint8_t, PublicKey::SIZE> copy {};
    std::memcpy(copy.data(), bytes.data(), std::min(bytes.size(), copy.size()));
    return PublicKey(copy);
}

std::expected<PublicKey, std::string> PublicKey::from_bytes(std::span<std::uint8_t const> bytes)
{
    ensure_sodium();
    if (bytes.size() != SIZE)
        return std::unexpected("a public key is 32 bytes, not " + std::to_string(bytes.size()));
    // The length test has to come first, as this call reads 32 bytes whatever the span holds. It
    // also refuses small-order points and non-canonical encodings, so a key has one byte form.
    if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1)
        return std::unexpected(std::string("not a valid Ed25519 public key"));
    std::array<std::uint8_t, SIZE> copy {};
    std::memcpy(copy.data(), bytes.data(), SIZE);
    return PublicKey(copy);
}

std::expected<PublicKey, std::string> PublicKey::parse(std::string_view text)
{
    auto bytes = decode_key_text(text);
    if (!bytes)
        return std::unexpected(bytes.error());
    return from_bytes(*bytes);
}

std::string PublicKey::to_string() const
{
    return detail::hex_encode(m_bytes);
}

std::string PublicKey::short_string() const
{
    // Ten hex digits cover only the first 5 bytes: enough to recognise a key in output, not to
    // identify it.
    return to_string().substr(0, 10);
}

bool PublicKey::verify(std::span<std::uint8_t const> message, std::span<std::uint8_t const> signature) const
{
    ensure_sodium();
    // libsodium reads 64 bytes from the bare pointer, so a shorter signature must be refused
    // before the call.
    if (signature.size() != crypto_sign_BYTES)
        return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), m_bytes.data()) == 0;
}

// m_public starts as zeros and gets its real value once the key pair is derived. The seed is kept
// for saving the key, the expanded form for signing.
SecretKey::SecretKey(std::array<std::uint8_t, SIZE> const& seed)
    : m_seed(seed)
    , m_public(std::array<std::uint8_t, 32> {})
{
    ensure_sodium();
    std::array<std::uint8_t, 32> public_bytes {};
    crypto_sign_seed_keypair(public_bytes.data(), m_expanded.data(), m_seed.data());
    m_public = PublicKey(public_bytes);
}

SecretKey SecretKey::generate()
{
    ensure_sodium();
    std::array<std::uint8_t, SIZE> seed {};
    randombytes_buf(seed.data(), seed.size());
    SecretKey key(seed);
    // Unlike a plain memset on a buffer about to die, sodium_memzero is not optimised away.
    sodium_memzero(seed.data(), seed.size());
    return key;
}

// The span's fixed extent settles the length at the call, and any 32 bytes are a usable seed, so
// there is no error to return.
SecretKey SecretKey::from_bytes(std::span<std::uint8_t const, SIZE> seed)
{
    std::array<std::uint8_t, SIZE> copy {};
    std::memcpy(copy.data(), seed.data(), SIZE);
    SecretKey key(copy);
    sodium_memzero(copy.data(), copy.size());
    return key;
}

std::expected<SecretKey, std::string> SecretKey::parse(std::string_view text)
{
    auto bytes = decode_key_text(text);
    if (!bytes)
        return std::unexpected(bytes.error());
    SecretKey key(*bytes);
    sodium_memzero(bytes->data(), bytes->size());
    return key;
}

SecretKey::SecretKey(SecretKey const&) = default;
SecretKey& SecretKey::operator=(SecretKey const&) = default;

// Each copy of a key holds its own seed and expanded key, and wipes them here.
SecretKey::~SecretKey()
{
    sodium_memzero(m_seed.data(), m_seed.size());
    sodium_memzero(m_expanded.data(), m_expanded.size());
}

// This is the secret itself, in the form parse() reads back; the returned string is not wiped for
// the caller.
std::string SecretKey::to_hex() const
{
    return detail::hex_encode(m_seed);
}

// No ensure_sodium() here: the constructor ran it before this key could exist. The length pointer
// may be null because an Ed25519 signature is 64 bytes long.
std::array<std::uint8_t, SecretKey::SIGNATURE_SIZE> SecretKey::sign(std::span<std::uint8_t const> message) const
{
    std::array<std::uint8_t, SIGNATURE_SIZE> signature {};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), m_expanded.data());
    return signature;
}

}
