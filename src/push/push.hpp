// Push registration: a push grant from the site for one phone's token, this device's registration
// with the app's own push plugin ("kest-push", meant for phones: on this system it refuses as
// unsupported and never has a launch tap), and adding or removing this device at the user's account.
//
//   auto grant = co_await push::grant(account.get(), backend::config().site_origin.value, "ios", token, false);
//   auto added = co_await push::account_register(*account, device);
#pragma once

#include "account/account.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell {
class AppHandle;
class Plugin;
}

namespace push {

// The error of every push command: {"message", "unsupported"}.
struct PushError {
    std::string message;
    bool unsupported = false; // only when the plugin said the operation does not exist here
    friend bool operator==(PushError const&, PushError const&) = default;
};

void to_json(nlohmann::json& out, PushError const& error);

inline constexpr char const SIGN_IN[] = "Sign in to get notifications on this phone";
inline constexpr char const PHONES_ONLY[] = "push notifications are for phones; this desktop shows local notifications";

// The kest-push plugin's registration of a device, passed through to the page.
struct PushRegistration {
    std::string platform;
    std::string device_token;
    bool sandbox = false;
    std::string device_pubkey;
    std::string device_id;
    std::string label;
};
void to_json(nlohmann::json& out, PushRegistration const& registration);

// A tapped notification.
struct PushTap {
    std::string host_id;
    std::string session_id;
    std::string kind;
};
void to_json(nlohmann::json& out, PushTap const& tap);

struct PushPluginError {
    enum class Kind {
        unsupported, // the operation does not exist on this system
        failed,      // anything else
    } kind = Kind::failed;
    std::string text;
};

PushError from_plugin(PushPluginError const& error);

// The kest-push plugin's state, kept in the shell's registry. Its operations block: callers run
// them on the blocking pool.
class KestPush {
public:
    virtual ~KestPush() = default;
    // This desktop has no push service: always the unsupported kind.
    virtual std::expected<PushRegistration, PushPluginError> register_device();
    // Nothing ever launches the app from a push notification here: always nothing.
    virtual std::expected<std::optional<PushTap>, PushPluginError> take_launch_tap();
};

// The plugin "kest-push": registers `KestPush` when the application is built. Its listener commands
// succeed; nothing here ever sends "notificationTapped".
std::unique_ptr<shell::Plugin> plugin();

// The site's answer to a grant request; every member optional.
struct GrantReply {
    std::optional<std::string> grant;
    std::optional<std::uint64_t> expires_at;
    std::optional<std::string> error;
};

// An object with those members (null is absent, other members ignored, one given twice or of
// the wrong type fails), or an array of exactly three values in that order. The error says why.
std::expected<GrantReply, std::string> read_grant_reply(std::string_view body);

// What `push_grant` answers: {"grant", "expires_at"}.
struct Grant {
    std::string grant;
    std::uint64_t expires_at = 0;
    friend bool operator==(Grant const&, Grant const&) = default;
};
void to_json(nlohmann::json& out, Grant const& grant);

// POST {site_origin}/api/push/grant with a client of its own; the session's token goes along only
// when the session belongs to `site_origin`. `account` may be null (no session). Any coroutine.
asio::awaitable<std::expected<Grant, PushError>> grant(account::AccountManager const* account,
    std::string site_origin, std::string platform, std::string device_token, bool sandbox,
    std::chrono::milliseconds limit = std::chrono::seconds(15));

// The device as the page hands it back for the account.
struct Device {
    std::string device_id;
    std::string platform;
    std::string device_token;
    bool sandbox = false;
    std::string device_pubkey;
    std::string label;
};

// POST or DELETE {session origin}/api/push/devices with the session. Any coroutine.
asio::awaitable<std::expected<void, PushError>> account_register(account::AccountManager const& account, Device device);
asio::awaitable<std::expected<void, PushError>> account_unregister(account::AccountManager const& account,
    std::string device_id);

// The plugin operations on the blocking pool; `state` null means the plugin is not there.
asio::awaitable<std::expected<PushRegistration, PushError>> register_device(std::shared_ptr<KestPush> state);
asio::awaitable<std::expected<std::optional<PushTap>, PushError>> take_launch_tap(std::shared_ptr<KestPush> state);

// The page's commands.
asio::awaitable<std::expected<Grant, PushError>> push_grant(shell::AppHandle app, std::string platform,
    std::string device_token, bool sandbox);
asio::awaitable<std::expected<PushRegistration, PushError>> push_register_device(shell::AppHandle app);
asio::awaitable<std::expected<nlohmann::json, PushError>> push_take_launch_tap(shell::AppHandle app);
asio::awaitable<std::expected<void, PushError>> push_account_register(shell::AppHandle app, std::string device_id,
    std::string platform, std::string device_token, bool sandbox, std::string device_pubkey, std::string label);
asio::awaitable<std::expected<void, PushError>> push_account_unregister(shell::AppHandle app, std::string device_id);

}
