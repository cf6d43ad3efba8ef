// The shared account state: who is signed in to the product's site, and the account's services
// that other subsystems call (relay endpoint registration, the session's credentials).
//
// This build has no sign-in yet: the account is always signed out, no site and no relay are
// configured, and every service below answers as it does while signed out (it does nothing, and
// never fails its caller). Callers are written against the signed-in behaviour all the same.
//
//   if (auto bearer = account.bearer()) send_with(bearer->token);
//   co_await account.register_for_dial(*account::RelayEndpoint::gateway_of_host(host_id));
#pragma once

#include <p2p/keys.hpp>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class AppHandle;
}

namespace account {

// The session's credentials while signed in: copies, taken at the time of the call.
struct Bearer {
    std::string token;
    std::string site_origin; // the site the session belongs to
    std::string user_id;
};

// The site and the relays in force.
struct SiteSettings {
    std::string site_origin;
    std::vector<std::string> relay_urls; // in their order
};

// Any thread. A copy of the settings in force: none are configured in this build.
SiteSettings site_settings();

// An endpoint the site is asked to admit to its relays: {"id", "kind", "label"}.
struct RelayEndpoint {
    std::string id;   // the endpoint id's canonical text
    std::string kind; // "app" or "gateway"
    std::optional<std::string> label;

    // A machine's gateway endpoint (no label).
    static RelayEndpoint gateway(p2p::EndpointId const& id);
    // The gateway endpoint of a "p2p:" host id whose endpoint id reads; nothing for any other id.
    static std::optional<RelayEndpoint> gateway_of_host(std::string_view host_id);

    friend bool operator==(RelayEndpoint const&, RelayEndpoint const&) = default;
};

void to_json(nlohmann::json& out, RelayEndpoint const& endpoint);

// The app's own relay endpoints, one per endpoint id of its relay identity (kind "app", label
// "Kestrane app (linux)"); none when the app has no relay identity. Blocks on the relay key's file.
std::vector<RelayEndpoint> client_endpoints();

class AccountManager {
public:
    // Reads the stored account. Fails only when the site's HTTP client cannot be built.
    static std::shared_ptr<AccountManager> create() { return std::make_shared<AccountManager>(); }

    // Any thread. The session's credentials while signed in, else nothing.
    std::optional<Bearer> bearer() const;

    // Any coroutine. Registers with the site the endpoints not yet registered in this session;
    // nothing while signed out. A failure is logged, never returned.
    asio::awaitable<void> register_endpoints(std::vector<RelayEndpoint> endpoints);

    // Any coroutine. Registers the app's own endpoints and `gateway` before a dial, unless a
    // registration succeeded less than 60 s ago; nothing while signed out. Never fails its caller.
    asio::awaitable<void> register_for_dial(RelayEndpoint gateway);
};

// Any thread. Starts registering this computer's gateway endpoint with the site in the background
// and returns at once; nothing while signed out.
void spawn_register_local_gateway(shell::AppHandle const& app);

}
