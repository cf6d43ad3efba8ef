/*
 * Turns an Ed25519 key into GnuTLS credentials and QUIC sessions, and turns a peer's raw key back
 * into its id. TlsIdentity::create wraps the two key halves in fixed DER headers and loads them
 * once; make_session then points each new session at those shared credentials, so the identity
 * must outlive its sessions. The caller owns a returned session and has to deinit it. On the way
 * back, peer_id_of takes the key out of a session and peer_id_from_spki checks its form.
 */
#include "tls_identity.hpp"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace p2p::detail {

namespace {

// SEQUENCE { SEQUENCE { OID 1.3.101.112 } BIT STRING (0 unused bits) ...32 bytes }
constexpr std::array<std::uint8_t, 12> SPKI_PREFIX { 0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00 };
// PKCS#8: SEQUENCE { INTEGER 0, SEQUENCE { OID 1.3.101.112 }, OCTET STRING { OCTET STRING ...32 bytes } }
constexpr std::array<std::uint8_t, 16> PKCS8_PREFIX { 0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20 };

// TLS 1.3 only, raw public keys only, and no middlebox compatibility mode (QUIC forbids it).
constexpr char PRIORITY[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                            "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
                            "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

std::string gnutls_text(char const* what, int rv)
{
    return std::string(what) + ": " + gnutls_strerror(rv);
}

}

std::expected<EndpointId, std::string> peer_id_from_spki(std::span<std::uint8_t const> spki)
{
    // The size is tested first because std::equal reads 12 bytes from the input, which may be
    // empty. The header alone says Ed25519; from_bytes still gets to refuse the 32 bytes after it,
    // so a correct header does not guarantee an id.
    if (spki.size() != ED25519_SPKI_SIZE || !std::equal(SPKI_PREFIX.begin(), SPKI_PREFIX.end(), spki.begin()))
        return std::unexpected(std::string("the peer's key is not an Ed25519 raw public key"));
    return PublicKey::from_bytes(spki.subspan(SPKI_PREFIX.size()));
}

std::expected<EndpointId, std::string> peer_id_of(gnutls_session_t session)
{
    // gnutls_certificate_get_peers returns bare bytes whatever the certificate type, so the type
    // has to be settled before they are read as a SubjectPublicKeyInfo.
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK)
        return std::unexpected(std::string("the peer did not present a raw public key"));
    unsigned int count = 0;
    gnutls_datum_t const* keys = gnutls_certificate_get_peers(session, &count);
    if (!keys || count != 1)
        return std::unexpected(std::string("the peer must present exactly one key"));
    return peer_id_from_spki({ keys[0].data, keys[0].size });
}

std::expected<std::shared_ptr<TlsIdentity>, std::string> TlsIdentity::create(SecretKey const& key, VerifyFunction verify)
{
    // The constructor is private, which rules out make_shared. With the object owned from here on,
    // the early returns below free the credentials through the destructor.
    std::shared_ptr<TlsIdentity> identity(new TlsIdentity());
    int rv = gnutls_certificate_allocate_credentials(&identity->m_credentials);
    if (rv < 0)
        return std::unexpected(gnutls_text("gnutls_certificate_allocate_credentials", rv));

    std::array<std::uint8_t, ED25519_SPKI_SIZE> spki {};
    std::memcpy(spki.data(), SPKI_PREFIX.data(), SPKI_PREFIX.size());
    std::memcpy(spki.data() + SPKI_PREFIX.size(), key.public_key().bytes().data(), 32);
    // 16 header bytes and 32 key bytes make 48; the header's length byte 0x2e (46) counts what
    // follows the first two, so another key size would need another header.
    std::array<std::uint8_t, PKCS8_PREFIX.size() + 32> pkcs8 {};
    std::memcpy(pkcs8.data(), PKCS8_PREFIX.data(), PKCS8_PREFIX.size());
    std::memcpy(pkcs8.data() + PKCS8_PREFIX.size(), key.bytes().data(), 32);

    gnutls_datum_t public_datum { spki.data(), static_cast<unsigned>(spki.size()) };
    gnutls_datum_t private_datum { pkcs8.data(), static_cast<unsigned>(pkcs8.size()) };
    rv = gnutls_certificate_set_rawpk_key_mem(identity->m_credentials, &public_datum, &private_datum,
        GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0, GNUTLS_PKCS_PLAIN);
    // Wiped before rv is looked at, so that the secret key does not stay on the stack when loading
    // fails either.
    sodium_memzero(pkcs8.data(), pkcs8.size());
    if (rv < 0)
        return std::unexpected(gnutls_text("gnutls_certificate_set_rawpk_key_mem", rv));
    gnutls_certificate_set_verify_function(identity->m_credentials, verify);
    return identity;
}

TlsIdentity::~TlsIdentity()
{
    if (m_credentials)
        gnutls_certificate_free_credentials(m_credentials);
}

std::expected<gnutls_session_t, std::string> TlsIdentity::make_session(bool server, std::vector<std::string> const& alpns, void* conn_ref)
{
    gnutls_session_t session = nullptr;
    // GnuTLS leaves raw public keys off unless this flag is given at init; the RAWPK entries in
    // PRIORITY do not enable them alone.
    unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS;
    int rv = gnutls_init(&session, flags);
    if (rv < 0)
        return std::unexpected(gnutls_text("gnutls_init", rv));
    // Until it is returned the session is a bare handle without an owner, so failures after
    // gnutls_init go through here to release it.
    auto fail = [&](char const* what, int code) {
        gnutls_deinit(session);
        return std::unexpected(gnutls_text(what, code));
    };

    if ((rv = gnutls_priority_set_direct(session, PRIORITY, nullptr)) < 0)
        return fail("gnutls_priority_set_direct", rv);
    // The ngtcp2 helpers report failure without a GnuTLS error code, hence the general one passed
    // to fail.
    if (server ? ngtcp2_crypto_gnutls_configure_server_session(session) != 0
               : ngtcp2_crypto_gnutls_configure_client_session(session) != 0)
        return fail("configuring the QUIC session", GNUTLS_E_INTERNAL_ERROR);
    gnutls_session_set_ptr(session, conn_ref);
    if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, m_credentials)) < 0)
        return fail("gnutls_credentials_set", rv);
    if (server)
        // Without a required key the verify function never runs for the dialler.
        gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);

    // The entries point into the strings of `alpns`, and GnuTLS copies the names in the call
    // below, so neither has to outlive this function. The const_cast only satisfies the datum's
    // pointer type.
    std::vector<gnutls_datum_t> protocols;
    for (auto const& alpn : alpns)
        protocols.push_back({ reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())), static_cast<unsigned>(alpn.size()) });
    // Mandatory means that a handshake without a common protocol fails instead of finishing with
    // none chosen.
    if ((rv = gnutls_alpn_set_protocols(session, protocols.data(), static_cast<unsigned>(protocols.size()), GNUTLS_ALPN_MANDATORY)) < 0)
        return fail("gnutls_alpn_set_protocols", rv);
    return session;
}

}
