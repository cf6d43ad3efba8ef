// The app's identity on the relay network and the one peer-to-peer endpoint that every
// peer-to-peer connection of the process shares. The identity is an Ed25519 secret key kept in
// `relay.key` in the client data directory and made on first use; its public key is the app's
// endpoint id, which the site admits to the configured relays. The module also keeps the
// process-wide signed-in flag and the rule by which reaching a machine over the configured relays
// needs a signed-in account.
//
//   auto endpoint = co_await relay::endpoint(pairing.relays);     // the same endpoint every time
//   if (auto refusal = relay::pairing_refusal(text)) fail(*refusal);
//   auto ids = relay::client_ids();                                // registered at the site
#pragma once

#include "gateway/target.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/keys.hpp"
#include "p2p/relay_url.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// The application protocol of a machine's gateway on peer-to-peer connections.
inline constexpr char const GW_ALPN[] = "kestrane-gw/1";

// The refusal for reaching a machine over the configured relays while signed out.
inline constexpr char const SIGN_IN_TO_REACH[] = "Sign in to reach machines over the Kestrane relay";

// True exactly while an account is signed in. Written only by the account state; read without a
// lock (relaxed loads and stores: nothing else is ordered by it).
extern std::atomic<bool> SIGNED_IN;

// The app's relay key: loaded from `relay.key` in the client data directory, or made and saved
// there when there is no such file or the file, read whole, does not parse. A read that fails on
// the way ("reading relay.key: ...") leaves the file as it is. Cached for the life of the process
// after the first success; a failure ("reading relay.key: ...", "saving relay.key: ...") caches
// nothing, so the next call tries again. Blocks on the file system; any thread.
std::expected<p2p::SecretKey, std::string> app_key();

// The app's endpoint ids: its one public key, or none (logged) when there is no key. Any thread.
std::vector<p2p::EndpointId> client_ids();

// The same ids as 64 lower-case hexadecimal digits each.
std::vector<std::string> client_id_texts();

// Where the relay list in force comes from (the site settings install it). Until a source is
// installed no relay counts as configured. Any thread.
void install_configured_relays(std::function<std::vector<std::string>()> source);

// Whether `url` is one of the configured relays: a configured text that parses as a relay URL
// matches the same relay; one that does not parse matches when it equals the URL's normalised
// text once trailing "/" are removed from both. Any thread; no side effect.
bool is_kestrane_relay(p2p::RelayUrl const& url);
bool is_kestrane_relay(p2p::RelayUrl const& url, std::span<std::string const> configured);

// Whether reaching a machine through `relays` needs a signed-in account: it does when the machine
// has no pairing token (it is reached through the account) or when any of its relays is one of
// the configured relays.
bool needs_sign_in(std::span<p2p::RelayUrl const> relays, bool has_token);

// The refusal for reaching the machine a pairing string names, or none: SIGN_IN_TO_REACH while
// signed out when the pairing needs the relays; none for a pairing that does not parse. Any thread.
std::optional<std::string> pairing_refusal(std::string_view pairing);

// A slot for one shared endpoint: empty until the first successful build, then the same endpoint
// for as long as the slot lives, knowing every relay it was ever given. The process has one
// (`relay::endpoint`); tests make their own.
class EndpointSlot {
public:
    using KeySource = std::function<std::expected<p2p::SecretKey, std::string>()>;

    // The endpoint is made on `executor` from the key that `key` gives, with `options`.
    EndpointSlot(asio::any_io_executor executor, KeySource key, p2p::Options options = {});

    // The endpoint, built on first use with the key and `relays` (binding it), afterwards with
    // each relay of `relays` it does not know yet added, in order. Callers are served one at a
    // time. Errors: the key's error text, or "could not bind the peer-to-peer endpoint: ..."; the
    // slot then stays empty. Added relays take effect on the endpoint's strand, ahead of any
    // operation asked of it afterwards. Any executor.
    asio::awaitable<std::expected<p2p::Endpoint, std::string>> endpoint(std::vector<p2p::RelayUrl> relays);

    // The relays the slot has given its endpoint, in the order they were added. Any thread.
    std::vector<p2p::RelayUrl> relays() const;

private:
    // Adds the unknown relays to a built endpoint; nothing when the slot is empty.
    std::optional<p2p::Endpoint> extend(std::vector<p2p::RelayUrl> const& relays);
    std::expected<p2p::Endpoint, std::string> build_or_extend(std::vector<p2p::RelayUrl> const& relays);

    asio::any_io_executor m_executor;
    KeySource m_key;
    p2p::Options m_options;
    mutable std::mutex m_mutex;
    std::optional<p2p::Endpoint> m_endpoint;
    std::vector<p2p::RelayUrl> m_relays;
};

// The process's shared endpoint, made on the run time with the app key (see EndpointSlot).
asio::awaitable<std::expected<p2p::Endpoint, std::string>> endpoint(std::vector<p2p::RelayUrl> relays);

// The gateway client's peer-to-peer dial: the sign-in rule, the endpoint for the target's relays,
// a connection to the machine's endpoint id with GW_ALPN, and one bidirectional stream on it.
// Errors: SIGN_IN_TO_REACH, the endpoint's own text, "p2p connect failed: ...", "p2p open_bi
// failed: ...". The stream's halves run on the dialling coroutine's executor; the connection rides
// along as the dial's keep-alive.
class GatewayDialer final : public gateway::P2pDialer {
public:
    using Endpoints = std::function<asio::awaitable<std::expected<p2p::Endpoint, std::string>>(std::vector<p2p::RelayUrl>)>;

    // Dials through the process's shared endpoint (`relay::endpoint`).
    GatewayDialer();
    explicit GatewayDialer(Endpoints endpoints);

    asio::awaitable<std::expected<gateway::DialedStream, std::string>> dial(gateway::P2pTarget const& target) override;

private:
    Endpoints m_endpoints;
};

// Makes the gateway client dial peer-to-peer targets through the shared endpoint. Called once at
// start-up; any thread.
void install_gateway_dialer();

namespace detail {

// The key in `path` (trimmed, then the library's secret-key text), or a new one saved there; the
// steps of `app_key` without the cache. Logs "made a relay key" and, for a file that does not
// parse, "relay key does not parse; making a new one".
std::expected<p2p::SecretKey, std::string> load_or_make_key(std::filesystem::path const& path);

// For tests: the next read of a key file fails once after opening it, with the system error
// `error` (EIO, ENOMEM), as a passing fault of the disk or the system would. Any thread.
void fail_next_read_for_testing(int error);

}

}
