// The endpoint's TLS side of QUIC: GnuTLS credentials holding its Ed25519 key as a raw public key
// (RFC 7250), and sessions for dialled and accepted connections that offer nothing else: TLS 1.3
// only, raw public keys both ways, mandatory ALPN, no early data, no session tickets.
#pragma once

#include "p2p/keys.hpp"

#include <gnutls/gnutls.h>

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace p2p::detail {

// The DER SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte prefix and the 32 key bytes.
inline constexpr std::size_t ED25519_SPKI_SIZE = 44;

// The peer id in a peer's raw public key: exactly one 44-byte Ed25519 SubjectPublicKeyInfo.
std::expected<EndpointId, std::string> peer_id_from_spki(std::span<std::uint8_t const> spki);

// Reads the peer's raw public key from a session whose handshake delivered it.
std::expected<EndpointId, std::string> peer_id_of(gnutls_session_t session);

class TlsIdentity {
public:
    // Called by GnuTLS during each handshake once the peer's key arrived; the session's pointer
    // (gnutls_session_get_ptr) is the ngtcp2_crypto_conn_ref of the connection. Returns 0 to go on.
    using VerifyFunction = int (*)(gnutls_session_t);

    static std::expected<std::shared_ptr<TlsIdentity>, std::string> create(SecretKey const& key, VerifyFunction verify);

    TlsIdentity(TlsIdentity const&) = delete;
    TlsIdentity& operator=(TlsIdentity const&) = delete;
    ~TlsIdentity();

    // A session for QUIC. A client offers exactly `alpns` (one protocol); a server accepts any of
    // `alpns` and requires the client's key. `conn_ref` becomes the session's pointer.
    std::expected<gnutls_session_t, std::string> make_session(bool server, std::vector<std::string> const& alpns, void* conn_ref);

private:
    TlsIdentity() = default;

    gnutls_certificate_credentials_t m_credentials = nullptr;
};

}
