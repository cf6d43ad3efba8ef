// The shell's own plugins, as the page calls them ("plugin:NAME|command"): desktop notifications
// over D-Bus, the system opener for web addresses (with the page script that hands it link clicks
// meant for a new window), the process plugin's restart, the application's own information, the
// shell's event commands, and plugins whose commands this program refuses.
//
//   builder.plugin(shell::plugins::notification("Kestrane"));
//   builder.plugin(shell::plugins::opener());
//
// Commands arrive on the main thread. None of them blocks it: D-Bus calls are asynchronous on the
// main context, and the opener only starts a child process.
#pragma once

#include "shell/shell.hpp"

#include <asio/any_io_executor.hpp>

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell::plugins {

// The desktop notification service's bus name.
inline constexpr char const NOTIFICATION_SERVICE[] = "org.freedesktop.Notifications";

// "notification": `is_permission_granted` (whether the desktop notification service is on the
// session bus, running or ready to start), `notify` {title, body, sound?}, and the permission
// getters; every other command of the plugin refuses. `app_name` names the sender to the desktop.
std::unique_ptr<Plugin> notification(std::string app_name);

// The system openers, tried in this order; the first one found on PATH opens the address.
struct SystemOpener {
    std::string_view program;
    std::string_view subcommand; // put before the address, or empty
};
inline constexpr std::array<SystemOpener, 4> SYSTEM_OPENERS {{
    {"xdg-open", ""},
    {"gio", "open"},
    {"gnome-open", ""},
    {"kde-open", ""},
}};

// The only schemes the opener opens: web addresses, and the mail and phone links of pages, which
// only the system's own handler opens.
inline constexpr std::array<std::string_view, 4> OPENABLE_SCHEMES {"http", "https", "mailto", "tel"};
inline constexpr std::array<std::string_view, 2> WEB_SCHEMES {"http", "https"};

// The application name a caller may give for opening a web address (phones and tablets use it);
// here it means the system's default handler as well.
inline constexpr char const IN_APP_BROWSER[] = "inAppBrowser";

// "opener": `open_url` {url, with?} through the system opener (a child process given the address
// as one argument, never a shell line; the app's own web view never navigates), and
// `reveal_item_in_dir`, which this system refuses. Children are watched on `executor`; without
// one, on the run time.
std::unique_ptr<Plugin> opener();
std::unique_ptr<Plugin> opener(asio::any_io_executor executor);

// Whether `url` may be opened with `with`: an http, https, mailto or tel address (only the first
// two with `IN_APP_BROWSER`), an application that is none or `IN_APP_BROWSER`, and within the
// call's scopes. The refusal sentence otherwise.
std::expected<void, std::string> check_open_url(std::span<AccessControl::Scope const> scopes, std::string_view url,
    std::optional<std::string_view> with);

// "process": `restart` only; the page cannot end the program by command.
std::unique_ptr<Plugin> process();

// "app": the application's name, identifier and version from the context, and whether it supports
// several windows.
std::unique_ptr<Plugin> app_info();

// "event": `emit` and `emit_to` deliver to the page's listeners through the shell; `listen` and
// `unlisten` succeed (the page's listeners live in its bridge script).
std::unique_ptr<Plugin> events();

// A plugin named `name` that answers each of `commands` (every command, when empty) with the
// error `sentence`, and knows no other.
std::unique_ptr<Plugin> refusing(std::string name, std::vector<std::string> commands, std::string sentence);

}
