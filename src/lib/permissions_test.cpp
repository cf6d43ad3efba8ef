/*
 * Checks the permission tables through their public entry point, with hand-made callers in place
 * of real web views. Each test builds its own tables, so the tests share no state and may run in
 * any order. They cover who may call what, names that no command has, the full list of application
 * commands, and the scopes that come with opening a URL.
 */
#include "lib/permissions.hpp"

#include "lib/commands.hpp"
#include "shell/plugins/patterns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using Caller = shell::AccessControl::Caller;

// The tables take a page for the app's own by the caller's `local` flag, not by this address, so
// the flag must be set along with it.
constexpr char const APP_PAGE[] = "kestrane://localhost/index.html";

Caller main_page() { return {.window_label = "main", .webview_label = "main", .page_url = APP_PAGE, .local = true}; }

// The window label is `main` here too, so a refused call also shows that sitting in the main
// window earns the preview nothing.
Caller preview_at(char const* url)
{
    return {.window_label = "main", .webview_label = "preview", .page_url = url, .local = false};
}

// One caller and one command per row. The refused rows mostly change a single thing from an
// allowed one, such as the web view's label, the page's origin, the scheme or the host.
TEST(PermissionsTest, GrantsByWebViewAndPage)
{
    auto access = permissions::build();
    struct Row {
        char const* name;
        // Must be spelled exactly. An unknown name without the "plugin:" prefix is let through for
        // every caller, so a typing error in an application command would read as allowed.
        char const* command;
        Caller caller;
        bool allowed;
    };
    Row const rows[] = {
        // The main web view on the app's own page.
        {"main calls an application command", "gw_request", main_page(), true},
        {"main calls a synchronous command", "host_list", main_page(), true},
        {"main restarts", "plugin:process|restart", main_page(), true},
        {"main may not end the program", "plugin:process|exit", main_page(), false},
        {"main may not close its window", "plugin:window|close", main_page(), false},
        {"main may not resize its window", "plugin:window|set_size", main_page(), false},
        {"main may not hide its window", "plugin:window|hide", main_page(), false},
        {"main drags its window", "plugin:window|start_dragging", main_page(), true},
        {"main reads its version", "plugin:app|version", main_page(), true},
        {"main posts a notification", "plugin:notification|notify", main_page(), true},
        {"main checks for updates", "plugin:updater|check", main_page(), true},
        {"main listens to events", "plugin:event|listen", main_page(), true},
        {"main is not the picker", "plugin:preview-pick|picked", main_page(), false},
        {"a plugin nobody declared", "plugin:bridge-probe|stream", main_page(), false},
        {"main showing a remote page", "gw_request",
            {.window_label = "main", .webview_label = "main", .page_url = "https://example.com/", .local = false}, false},
        {"another web view in the window main", "gw_request",
            {.window_label = "main", .webview_label = "main-2", .page_url = APP_PAGE, .local = true}, false},
        {"a caller without labels", "gw_request", {.page_url = APP_PAGE, .local = true}, false},

        // The preview: the picker only, and only from the app's pages or a local development server.
        {"preview on localhost", "plugin:preview-pick|picked", preview_at("http://localhost:5173/"), true},
        {"preview on localhost without a port", "plugin:preview-pick|picked", preview_at("http://localhost/app"), true},
        {"preview on 127.0.0.1", "plugin:preview-pick|picked", preview_at("http://127.0.0.1:3000/x?y=1"), true},
        {"preview on an app page", "plugin:preview-pick|picked",
            {.window_label = "main", .webview_label = "preview", .page_url = APP_PAGE, .local = true}, true},
        {"preview on localhost calls gw_request", "gw_request", preview_at("http://localhost:5173/"), false},
        {"preview on localhost restarts", "plugin:process|restart", preview_at("http://localhost:5173/"), false},
        {"preview on a LAN address", "plugin:preview-pick|picked", preview_at("http://192.168.1.20:3000/"), false},
        {"preview on a public site", "plugin:preview-pick|picked", preview_at("https://example.com/"), false},
        {"preview on https localhost", "plugin:preview-pick|picked", preview_at("https://localhost:5173/"), false},
        {"preview on a host that begins with localhost", "plugin:preview-pick|picked",
            preview_at("http://localhost.example.com:80/"), false},
        {"preview on a host hidden behind user info", "plugin:preview-pick|picked",
            preview_at("http://localhost:80@example.com/"), false},
        {"preview on an address that does not parse", "plugin:preview-pick|picked", preview_at("http://[::1"), false},
    };
    for (auto const& row : rows) {
        // Names the row in a failure message; EXPECT_EQ lets the remaining rows run after a
        // failure.
        SCOPED_TRACE(row.name);
        // Only the presence of a value is compared, since an allowed command without a scope
        // returns an empty list.
        EXPECT_EQ(access->check(row.command, row.caller).has_value(), row.allowed);
    }
}

// Covers the early return for names that are neither application nor plugin commands.
TEST(PermissionsTest, UnknownApplicationNamesPassSoThatTheDispatcherAnswersThem)
{
    // Nothing runs under such a name; the page hears "Command {} not found" instead of a refusal.
    auto access = permissions::build();
    // A changed letter case or a trailing space already makes a different name, because names are
    // compared whole.
    for (auto const* name : {"gw_requesT", "gw_request ", ""}) {
        SCOPED_TRACE(name);
        // This caller holds no grant for a remote public page, so a pass can come only from the
        // name being unknown.
        auto scopes = access->check(name, preview_at("https://example.com/"));
        // ASSERT stops the test here, because the next line reads through the optional.
        ASSERT_TRUE(scopes.has_value());
        EXPECT_TRUE(scopes->empty());
    }
}

// Holds the command list to an exact set, so adding, removing or renaming a command fails until
// the list below is changed as well.
TEST(PermissionsTest, MainIsGrantedExactlyTheApplicationCommands)
{
    // The application's command set, as the page knows it.
    std::set<std::string_view> const app_commands {"set_app_icon", "macos_request_notification_permission",
        "macos_notification_permission", "macos_send_notification", "gw_events_register", "gw_connect_p2p",
        "gw_request", "collab_link", "pairing_save", "backend_config", "backend_config_set", "host_forget",
        "gateway_push_gw", "push_register_device", "push_grant", "push_account_register", "push_account_unregister",
        "push_take_launch_tap", "voice_usage", "voice_transcribe", "host_list", "host_install", "host_connect",
        "update_local_gateway", "last_gateway_update_failure", "local_gateway_install_command", "terminal_open", "terminal_write", "terminal_resize",
        "terminal_close", "terminal_end", "account_status", "account_sign_in_begin", "account_sign_in_cancel",
        "account_sign_out", "account_refresh", "account_machines", "account_machine_remove", "account_machine_approve",
        "account_link_host", "linear_status", "linear_connect", "linear_disconnect", "linear_issues", "linear_issue",
        "slack_status", "slack_connect", "slack_disconnect", "slack_thread", "slack_notify", "slack_share",
        "ports_set_machines", "ports_open", "ports_close", "ports_list", "ports_holders", "ports_claim", "preview_open",
        "preview_set_bounds", "preview_navigate", "preview_close", "preview_capture", "preview_pick", "history_read",
        "history_forget", "history_status", "history_set_enabled", "history_clear", "telemetry_status", "telemetry_set",
        "telemetry_report_error", "editor_list", "editor_ssh_status", "editor_ssh_install", "editor_ssh_uninstall",
        "editor_set_machines", "editor_open"};
    auto names = lib::command_names();
    // Comparing as sets ignores order and repeats. A mismatch does not stop the test, so the
    // grants below are still checked.
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()), app_commands);

    auto access = permissions::build();
    for (auto name : app_commands) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(access->check(name, main_page()).has_value());
        // This also proves that the name is known to the tables: an unknown one would be let
        // through for the preview, and the line above would pass without any grant.
        EXPECT_FALSE(access->check(name, preview_at("http://localhost:5173/")).has_value());
    }
}

// Follows the scopes from the grants to the decision about a URL: the access check returns them
// and the opener's matcher applies them.
TEST(PermissionsTest, OpenUrlCarriesTheOpenersScopes)
{
    auto access = permissions::build();
    // Two grants fit this caller, one for each of the opener's scopes, and the list carries both.
    auto scopes = access->check("plugin:opener|open_url", main_page());
    ASSERT_TRUE(scopes.has_value());
    struct Row {
        char const* url;
        char const* app;
        bool allowed;
    };
    Row const rows[] = {
        {"https://example.com/docs", "", true},
        {"http://example.com:8080/", "", true},
        {"mailto:someone@example.com", "", true},
        {"tel:+15551234", "", true},
        {"file:///etc/passwd", "", false},
        {"javascript:alert(1)", "", false},
        {"kestrane://localhost/index.html", "", false},
        {"https://example.com/", "inAppBrowser", true},
        {"http://localhost:3000/", "inAppBrowser", true},
        {"http://example.com/", "inAppBrowser", false},
        {"https://example.com/", "firefox", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.url) + " with " + row.app);
        // The whole list is handed over at once, so a URL passes when an entry of either scope
        // admits it.
        EXPECT_EQ(shell::plugins::url_allowed(*scopes, row.url, row.app), row.allowed);
    }
    // Unscoped commands carry no scope.
    auto unscoped = access->check("gw_request", main_page());
    // Present but empty is the expected form here: a missing value would mean that the call was
    // refused.
    ASSERT_TRUE(unscoped.has_value());
    EXPECT_TRUE(unscoped->empty());
}

}
