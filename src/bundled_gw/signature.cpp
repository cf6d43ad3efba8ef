// minisign signatures. A public key is base64 of the algorithm "Ed", an 8-byte key id and the
// 32-byte Ed25519 key. A signature file holds four lines: an untrusted comment, base64 of the
// algorithm ("ED": over the BLAKE2b-512 hash of the file; "Ed": legacy, over the file itself), the
// key id and the 64-byte signature, then "trusted comment: " with its text, and base64 of the
// global signature over the signature bytes followed by the trusted comment's text.
#include "bundled_gw/bundled_gw.hpp"

#include "build_config.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <vector>

namespace bundled_gw {

namespace {

constexpr std::size_t KEY_ID_BYTES = 8;
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// A signature file is four short lines; a trusted comment is one line of at most this many bytes.
constexpr std::size_t MAX_TRUSTED_COMMENT = 8192;

using KeyId = std::array<unsigned char, KEY_ID_BYTES>;

struct PublicKey {
    KeyId id {};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key {};
};

struct Signature {
    bool prehashed = false;
    KeyId id {};
    std::array<unsigned char, crypto_sign_BYTES> signature {};
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global {};
};

bool sodium_ready()
{
    // Idempotent and thread-safe; it fails only without a random source, which checks never need.
    static bool const ready = sodium_init() >= 0;
    return ready;
}

std::string_view trim(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos)
        return {};
    auto const last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

std::optional<std::vector<unsigned char>> base64(std::string_view text)
{
    std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    char const* end = nullptr;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
            sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size())
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

// The key id as minisign shows it: the eight bytes read as a little-endian number, in hex.
std::string key_id_text(KeyId const& id)
{
    std::string text;
    for (auto it = id.rbegin(); it != id.rend(); ++it)
        text += fmt::format("{:02X}", *it);
    return text;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text)
{
    text = trim(text);
    if (text.empty())
        return std::unexpected(std::string("it is empty"));
    auto bytes = base64(text);
    if (!bytes)
        return std::unexpected(std::string("it is not base64"));
    if (bytes->size() != 2 + KEY_ID_BYTES + crypto_sign_PUBLICKEYBYTES)
        return std::unexpected(fmt::format("it holds {} bytes instead of 42", bytes->size()));
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return std::unexpected(std::string("its algorithm is not Ed25519"));
    PublicKey key;
    std::copy_n(bytes->begin() + 2, KEY_ID_BYTES, key.id.begin());
    std::copy_n(bytes->begin() + 2 + KEY_ID_BYTES, key.key.size(), key.key.begin());
    return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text)
{
    // The lines, with a carriage return before each line feed tolerated.
    std::vector<std::string_view> lines;
    while (!text.empty() && lines.size() < 5) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    while (!lines.empty() && trim(lines.back()).empty())
        lines.pop_back();
    if (lines.size() != 4 || !trim(text).empty())
        return std::unexpected(std::string("it does not have the four lines of a signature file"));
    if (!lines[0].starts_with(UNTRUSTED_PREFIX))
        return std::unexpected(std::string("its first line is not an untrusted comment"));

    auto bytes = base64(trim(lines[1]));
    if (!bytes)
        return std::unexpected(std::string("its signature line is not base64"));
    if (bytes->size() != 2 + KEY_ID_BYTES + crypto_sign_BYTES)
        return std::unexpected(fmt::format("its signature holds {} bytes instead of 74", bytes->size()));
    Signature signature;
    if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D')
        signature.prehashed = true;
    else if (!((*bytes)[0] == 'E' && (*bytes)[1] == 'd'))
        return std::unexpected(std::string("its signature algorithm is neither Ed nor ED"));
    std::copy_n(bytes->begin() + 2, KEY_ID_BYTES, signature.id.begin());
    std::copy_n(bytes->begin() + 2 + KEY_ID_BYTES, signature.signature.size(), signature.signature.begin());

    if (!lines[2].starts_with(TRUSTED_PREFIX))
        return std::unexpected(std::string("its third line is not a trusted comment"));
    signature.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    if (signature.trusted_comment.size() > MAX_TRUSTED_COMMENT)
        return std::unexpected(std::string("its trusted comment is too long"));

    auto global = base64(trim(lines[3]));
    if (!global || global->size() != crypto_sign_BYTES)
        return std::unexpected(std::string("its global signature is not 64 bytes of base64"));
    std::copy(global->begin(), global->end(), signature.global.begin());
    return signature;
}

std::expected<void, std::string> check(PublicKey const& key, Signature const& signature, std::string_view data)
{
    if (signature.id != key.id)
        return std::unexpected(fmt::format("it was made with key {}, not with this build's key {}",
            key_id_text(signature.id), key_id_text(key.id)));
    auto const* bytes = reinterpret_cast<unsigned char const*>(data.data());
    int verified = -1;
    if (signature.prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash {};
        crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data());
    } else {
        verified = crypto_sign_verify_detached(signature.signature.data(), bytes, data.size(), key.key.data());
    }
    if (verified != 0)
        return std::unexpected(std::string("the signature does not match the file"));
    std::string covered(reinterpret_cast<char const*>(signature.signature.data()), signature.signature.size());
    covered += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global.data(), reinterpret_cast<unsigned char const*>(covered.data()),
            covered.size(), key.key.data())
        != 0)
        return std::unexpected(std::string("the trusted comment does not match its signature"));
    return {};
}

}

std::string_view update_pubkey()
{
    return build_config::GW_UPDATE_PUBKEY;
}

std::expected<void, std::string> verify_signature(std::string_view label, std::string_view data,
    std::optional<std::string_view> signature)
{
    return verify_signature_with(update_pubkey(), label, data, signature);
}

std::expected<void, std::string> verify_signature_with(std::string_view pubkey, std::string_view label,
    std::string_view data, std::optional<std::string_view> signature)
{
    // 1. Nothing to check: refused before the key is even looked at.
    if (!signature)
        return std::unexpected(
            fmt::format("{} has no signature \u2014 refusing (this app only installs signed gw releases)", label));
    if (!sodium_ready())
        return std::unexpected(fmt::format("signature check failed for {}: the crypto library did not start \u2014 refusing", label));
    // 2. The build's key.
    auto key = parse_public_key(pubkey);
    if (!key)
        return std::unexpected(fmt::format("this build's GW_UPDATE_PUBKEY is not a minisign public key: {}", key.error()));
    // 3. The signature file.
    auto parsed = parse_signature(*signature);
    if (!parsed)
        return std::unexpected(fmt::format("the signature for {} is not a minisign signature: {}", label, parsed.error()));
    // 4. The check itself.
    if (auto checked = check(*key, *parsed, data); !checked)
        return std::unexpected(fmt::format("signature check failed for {}: {} \u2014 refusing", label, checked.error()));
    return {};
}

}
