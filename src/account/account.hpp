// The shared account state: who is signed in to the product's site, the device-code sign-in, the
// session check and sign-out, `account.json`, and the account's services that other subsystems call
// (the session's credentials, the site's HTTP client, relay endpoint registration).
//
//   if (auto bearer = account.bearer()) send_with(bearer->token);
//   auto status = co_await account.refresh();                       // the session check
//   co_await account.register_for_dial(*account::RelayEndpoint::gateway_of_host(host_id));
#pragma once

#include "account/site.hpp"

#include <p2p/keys.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shell {
class AppHandle;
}

namespace account {

namespace detail {
class AsyncRwLock;
}

// The session's credentials while signed in: copies, taken at the time of the call.
struct Bearer {
    std::string token;
    std::string site_origin; // the site the session belongs to
    std::string user_id;
};

// The site and the relays in force (a view of the site settings).
struct SiteSettings {
    std::string site_origin;
    std::vector<std::string> relay_urls; // in their order
};

// Any thread. A copy of the settings in force.
SiteSettings site_settings();

// Any thread. The user id of the session the account state holds now; nothing while no session
// is signed in. Follows the account state the program (or a test) made last.
std::optional<std::string> signed_in_user_id();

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

// {"id", "kind", "label"}, "label" left out when absent.
void to_json(nlohmann::json& out, RelayEndpoint const& endpoint);

// The app's own relay endpoints, one per endpoint id of its relay identity (kind "app", label
// "Kestrane app (linux)"); none when the app has no relay identity. Blocks on the relay key's file.
std::vector<RelayEndpoint> client_endpoints();

// The signed-in user, as stored and as sent to the page.
struct AccountUser {
    std::string id;
    std::string name;
    std::string email;
    bool email_verified = false;
    std::optional<std::string> image;
    friend bool operator==(AccountUser const&, AccountUser const&) = default;
};

// {"id", "name", "email", "email_verified", "image"}.
nlohmann::ordered_json to_json(AccountUser const& user);
// The stored form; every key but "image" required.
std::expected<AccountUser, std::string> read_user(nlohmann::json const& value);
// The site's form: "id", "email" required; "name" string or null; "emailVerified" boolean;
// "image" string or null.
std::expected<AccountUser, std::string> read_wire_user(nlohmann::json const& value);

// The content of `account.json`.
struct AccountFile {
    std::string token;
    AccountUser user;
    std::optional<std::int64_t> checked_at_ms;
    std::optional<std::string> site_origin;
    friend bool operator==(AccountFile const&, AccountFile const&) = default;
};

std::expected<AccountFile, std::string> parse_account_file(std::string_view text);
// Pretty, two spaces, keys "token", "user", "checked_at_ms", then "site_origin" when present.
std::string account_file_text(AccountFile const& file);

// The polling task of one sign-in attempt, as the state holds it: stopping it wakes its wait.
class PollHandle;

struct SignedOut {
    std::optional<std::string> reason;
};
struct SigningIn {
    std::string user_code;
    std::string verification_url;
    std::shared_ptr<PollHandle> poll;
    std::uint64_t attempt = 0;
    std::int64_t expires_at_ms = 0;
};
struct SignedIn {
    std::string token;
    std::string site_origin;
    AccountUser user;
    std::optional<std::int64_t> checked_at_ms;
    std::optional<std::string> last_error;
};
using State = std::variant<SignedOut, SigningIn, SignedIn>;

// The status sent to the page: {"state": ..., the variant's keys in order}.
using AccountStatus = nlohmann::ordered_json;

// signed_out, signing_in, or signed_in with copies of the token and the session's site origin.
struct Snapshot {
    enum class Kind { signed_out, signing_in, signed_in } kind = Kind::signed_out;
    std::string token;
    std::string site_origin;
};

// "ABCD-EFGH" for a code of eight letters and digits; the kept characters otherwise.
std::string display_code(std::string_view code);

// "Couldn't reach {host}: {detail}" for a site request that got no answer.
std::string cannot_reach(std::string_view site_origin, http::Error const& error);

// What the account needs of the rest of the program. `hooks_of` wires the real ones; tests make
// their own.
struct Hooks {
    // Sends a shell event to every window; an error text when it could not.
    std::function<std::expected<void, std::string>(std::string_view, nlohmann::json const&)> emit;
    // Starts linking the reachable gateways to the account, in the background.
    std::function<void()> spawn_auto_link_all;
    // Makes every peer-to-peer gateway dial again.
    std::function<asio::awaitable<void>()> redial_p2p;
    // This computer's gateway's peer-to-peer endpoint id, when it answers with one.
    std::function<asio::awaitable<std::optional<std::string>>()> local_endpoint_id;
    // The host ids the machine book knows.
    std::function<std::vector<std::string>()> book_host_ids;
    // The app's own endpoints (`client_endpoints`) and their ids for removal at sign-out.
    std::function<std::vector<RelayEndpoint>()> client_endpoints;
};

Hooks hooks_of(shell::AppHandle const& app);

// What a registration takes from the account state.
struct Ticket {
    std::string token;
    std::string site_origin;
    std::vector<RelayEndpoint> endpoints;
    std::uint64_t generation = 0;
};

class AccountManager : public std::enable_shared_from_this<AccountManager> {
public:
    struct Options {
        // Where `account.json` lives; the client data directory when empty.
        std::filesystem::path data_dir;
        // The site's limits: every request, and the short ones (sign-out, relay endpoints).
        std::chrono::milliseconds request_limit = std::chrono::seconds(15);
        std::chrono::milliseconds short_limit = std::chrono::seconds(5);
        // How long one second of the sign-in's polling interval lasts.
        std::chrono::nanoseconds poll_second = std::chrono::seconds(1);
        // Clocks: monotonic for the registration throttle, wall clock for stored times.
        std::function<std::chrono::steady_clock::time_point()> monotonic;
        std::function<std::int64_t()> wall_ms;
        // Forgets what was kept for the user before (machines::forget_cache when unset): called
        // each time the state becomes signed_out, when the manager starts without a session, and
        // when a session of another user than the one before is installed.
        std::function<void()> signed_out;
        // Seen by tests: runs just before account.json is written.
        std::function<void()> on_file_write;
        // Where the background tasks run; the run time when unset.
        std::optional<asio::any_io_executor> executor;
        // Seen by tests: each wait of the polling task, in seconds of the interval.
        std::function<void(std::uint64_t)> on_poll_wait;
    };

    // Reads `account.json` (resolving the site settings when this is their first use) and sets
    // the signed-in flag. Fails only when the site's HTTP client cannot be built.
    static std::shared_ptr<AccountManager> create();
    static std::shared_ptr<AccountManager> create(Options options, Hooks hooks = {});

    ~AccountManager();
    AccountManager(AccountManager const&) = delete;
    AccountManager& operator=(AccountManager const&) = delete;

    // Any thread. Wires the rest of the program (called once by the start-up chain).
    void attach(Hooks hooks);
    // A copy of what is wired.
    Hooks hooks() const;

    // Any thread. The site's HTTP client, shared by every site request of the account and of the
    // machine directory.
    SiteClient const& site() const { return m_site; }

    // Any thread. The site origin in force, "/api/auth/", and `path`.
    std::string url(std::string_view path) const;
    // Any thread. The session's credentials while signed in, else nothing.
    std::optional<Bearer> bearer() const;
    Snapshot snapshot() const;
    AccountStatus status() const;
    static AccountStatus status_of(State const& state);

    // Any thread. Stores `state` (stopping a sign-in's polling it replaces), empties the
    // registration record, sets the signed-in flag; calls the signed-out callback for signed_out.
    AccountStatus replace(State state);
    // Logs "account: {message}", emits "account-changed", and for signed_out also
    // "account-machines-changed" with no machines.
    void announce(AccountStatus const& status, std::string_view message) const;

    // Device-code sign-in. The status after the begin, or the failure sentence.
    asio::awaitable<std::expected<AccountStatus, std::string>> sign_in_begin();
    // Main thread (any thread). Ends a sign-in in progress with "Sign-in cancelled.".
    AccountStatus sign_in_cancel();

    // The session check; one request at a time, a second caller takes the first one's status.
    asio::awaitable<AccountStatus> refresh();

    // The command's sign-out: cancels a sign-in, else leaves the session. The status, or the
    // sentence saying that `account.json` could not be removed (the state is signed out all the same).
    asio::awaitable<std::expected<AccountStatus, std::string>> sign_out();
    // Ends the session at the site and on disk and installs `state`. The status, and the error of
    // removing `account.json` when that failed.
    struct Left {
        AccountStatus status;
        std::optional<std::string> delete_error;
    };
    asio::awaitable<Left> leave(State state);

    // Relay endpoint registration: failures are logged, never returned.
    std::optional<Ticket> ticket(std::vector<RelayEndpoint> const& endpoints) const;
    asio::awaitable<void> register_endpoints(std::vector<RelayEndpoint> endpoints);
    asio::awaitable<void> register_for_dial(RelayEndpoint gateway);
    asio::awaitable<void> register_all();
    // Any thread; returns at once.
    void spawn_register_local_gateway();
    void spawn_register_all();

    // The start-up chain: the session check, then (signed in) linking, registration and redial.
    asio::awaitable<void> startup_chain();

    // The outcome of one session fetch (also used by the machine directory's refresh).
    struct Session {
        std::optional<std::string> token; // the replacement token, when the site sent one
        AccountUser user;
    };
    struct NoSession { };
    // The site answered 401: it does not take the token any more.
    struct Unauthorized {
        std::string sentence;
    };
    using Fetched = std::variant<Session, NoSession, Unauthorized, std::string>; // the string: failure sentence
    asio::awaitable<Fetched> fetch_session(std::string token) const;
    asio::awaitable<void> post_sign_out(std::string site_origin, std::string token) const;

    // Test seams of the sign-in (the same steps the polling task takes).
    struct Failed {
        std::string reason;
    };
    struct Approved {
        std::string token;
        AccountUser user;
    };
    using Outcome = std::variant<Failed, Approved>;
    void end_attempt(std::uint64_t attempt, Outcome outcome);
    // Runs between end_attempt's first check and its state change (tests make a race land there).
    std::function<void()> between_check_and_change;

    AccountManager(Options options, Hooks hooks, SiteClient site);

private:
    struct DeviceCode {
        std::string device_code;
        std::string user_code;
        std::string verification_url;
        std::uint64_t expires_in = 0;
        std::uint64_t interval = 5;
    };
    asio::awaitable<std::expected<DeviceCode, std::string>> request_code() const;
    struct Redeemed;
    asio::awaitable<Redeemed> redeem(std::string const& device_code) const;
    asio::awaitable<void> poll(std::shared_ptr<PollHandle> handle, std::string device_code, std::uint64_t attempt,
        std::uint64_t interval, std::int64_t expires_at_ms);
    void spawn(std::function<asio::awaitable<void>()> task) const;

    std::filesystem::path file_path() const;
    std::optional<AccountFile> load_file() const;
    std::expected<void, std::string> save_file(AccountFile const& file) const;
    std::optional<std::string> delete_file() const;
    // Replaces the state only when `current` holds for it (under the status lock); nothing when not.
    std::optional<AccountStatus> replace_when(std::function<bool(State const&)> const& current, State state);
    // A copy of the state (its polling handle shared), under the status lock.
    State copy_state() const;
    std::int64_t now_ms() const;
    std::chrono::steady_clock::time_point now() const;
    void emit_status(AccountStatus const& status) const;

    Options m_options;
    SiteClient m_site;

    mutable std::mutex m_hooks_mutex;
    Hooks m_hooks;

    mutable std::mutex m_status_mutex;
    State m_state;

    std::mutex m_attempt_mutex;
    std::uint64_t m_attempts = 0;

    // The registration record, always locked after the status.
    mutable std::mutex m_record_mutex;
    std::set<std::string> m_registered;
    std::uint64_t m_generation = 0;
    std::optional<std::chrono::steady_clock::time_point> m_failed_at;

    // Writers of account.json hold this across a write and the state change that goes with it.
    mutable std::mutex m_file_mutex;

    std::unique_ptr<detail::AsyncRwLock> m_refresh_lock;
    std::unique_ptr<detail::AsyncRwLock> m_sign_out_lock;
};

// The setup hook's entry: attaches the program's hooks and starts the start-up chain.
void on_startup(shell::AppHandle const& app);
// After a sign-in: linking, full registration, then the redial.
void spawn_register_all(shell::AppHandle const& app);
// Any thread. Starts registering this computer's gateway endpoint with the site in the background
// and returns at once; nothing while signed out.
void spawn_register_local_gateway(shell::AppHandle const& app);

}
