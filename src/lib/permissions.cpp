/*
 * Decides whether a caller may run a command, from a map of command names to grants. The
 * constructor fills the map and the list of scopes once; after that the lookup only reads them. A
 * call is allowed when at least one grant of its command fits both the page's origin and a label
 * of the caller. The answer has three forms: no value refuses, an empty list allows without a
 * scope, and a filled list allows with the scopes of the fitting grants.
 */
#include "lib/permissions.hpp"

#include "lib/commands.hpp"
#include "shell/plugins/patterns.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace permissions {

namespace {

using shell::AccessControl;

// One grant of one command.
struct Grant {
    // Where the calling page must come from: the app's own pages, or a remote URL pattern.
    bool local = true;
    // Read only when `local` is false; a local grant leaves it empty.
    std::string url_pattern;
    // Glob patterns for the labels. A match in either list is enough, so a window pattern would
    // admit every web view in that window.
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    // Index into the table's scopes.
    std::optional<size_t> scope;
};

// The views must outlive the table; here they point at string literals, which last for the whole
// program.
struct PluginGrants {
    std::string_view plugin;
    std::vector<std::string_view> commands;
};

// What the web view `main` may call besides the application's commands. Of the window commands
// only the getters, dragging and the maximise toggle are here: the page cannot move, resize, hide
// or close its window, and the process plugin's `exit` is absent.
std::vector<PluginGrants> const& main_plugin_grants()
{
    // Built on the first call and kept, so the returned reference stays valid. The names are bare;
    // the "plugin:" prefix is added when the grants are stored.
    static std::vector<PluginGrants> const grants {
        {"app",
            {"bundle_type", "identifier", "name", "version", "shell_version", "register_listener", "remove_listener",
                "supports_multiple_windows"}},
        {"event",
            {"emit", "emit_to", "listen", "unlisten"}},
        {"image",
            {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
            {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
        {"path",
            {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources",
            {"close"}},
        {"tray",
            {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
        {"webview",
            {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
            {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                "inner_position", "inner_size", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
                "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
                "scale_factor", "scene_identifier", "theme", "title", "internal_toggle_maximize", "start_dragging"}},
        {"notification",
            {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
                "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
                "register_listener", "remove_active", "request_permission", "show"}},
        {"opener",
            {"reveal_item_in_dir"}},
        {"process",
            {"restart"}},
        {"updater",
            {"check", "download", "install", "download_and_install"}},
        {"kest-insets",
            {"insets", "open_browser", "close_browser"}},
        {"kest-push",
            {"register_listener", "remove_listener"}},
    };
    return grants;
}

// Gives the full name under which a plugin command is looked up: "process" and "restart" become
// "plugin:process|restart". The lookup compares whole names, so this must equal what the caller
// sends.
std::string plugin_command(std::string_view plugin, std::string_view command)
{
    return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

class Tables final : public AccessControl {
public:
    Tables()
    {
        // Makes a grant for the web view `main` on local pages. The window list stays empty, so
        // the window's label alone never satisfies it.
        auto main = [](std::optional<size_t> scope = std::nullopt) {
            return Grant {.local = true, .webview_patterns = {"main"}, .scope = scope};
        };
        for (auto name : lib::command_names())
            m_grants[std::string(name)].push_back(main());
        for (auto const& [plugin, commands] : main_plugin_grants())
            for (auto command : commands)
                m_grants[plugin_command(plugin, command)].push_back(main());

        // The opener's URLs: its default list, and the app's own list for opening in the in-app
        // browser that phones and tablets have.
        using shell::plugins::url_scope_value;
        // The order of these two additions matters: this scope gets index 0 and the next one index
        // 1, the numbers passed to main() below.
        m_scopes.push_back({.allow = {"mailto:*", "tel:*", "http://*", "https://*"}});
        m_scopes.push_back({.allow = {
                                "x-apple.systempreferences:com.apple.Notifications-Settings.extension",
                                url_scope_value("https://*", "inAppBrowser"),
                                url_scope_value("http://localhost:*", "inAppBrowser"),
                                url_scope_value("http://127.0.0.1:*", "inAppBrowser"),
                            }});
        // Both grants fit the same caller, so a call from `main` receives both scopes, in this
        // order.
        auto& open_url = m_grants[plugin_command("opener", "open_url")];
        open_url.push_back(main(0));
        open_url.push_back(main(1));

        // The preview's element picker hands back what was picked, from whatever the preview shows
        // that is a local development server.
        auto& picked = m_grants[plugin_command("preview-pick", "picked")];
        picked.push_back({.local = true, .webview_patterns = {"preview"}});
        // A remote grant does not cover the app's own pages, hence the local one above. The two
        // loopback spellings are different hosts to a URL pattern, so each has its own grant.
        picked.push_back({.local = false, .url_pattern = "http://localhost:*", .webview_patterns = {"preview"}});
        picked.push_back({.local = false, .url_pattern = "http://127.0.0.1:*", .webview_patterns = {"preview"}});
    }

    std::optional<std::vector<Scope>> check(std::string_view command, Caller const& caller) const override
    {
        // The binary search needs command_names() in ascending order; a real command it missed
        // would skip the grants and be let through. Plugin names are not exempt: an unknown one
        // goes on to the map and is refused.
        if (!command.starts_with("plugin:") && !std::ranges::binary_search(lib::command_names(), command))
            return std::vector<Scope> {};

        // find() takes the string_view directly because the map compares with std::less<>, and
        // unlike operator[] it adds no entry.
        auto it = m_grants.find(command);
        if (it == m_grants.end())
            return std::nullopt;
        std::vector<Scope> scopes;
        // Kept apart from `scopes`, because a fitting grant without a scope leaves that list empty
        // and must still allow the call.
        bool kept = false;
        for (auto const& grant : it->second) {
            if (!matches(grant, caller))
                continue;
            kept = true;
            // The index is tested as an optional, so scope 0 counts as present.
            if (grant.scope)
                scopes.push_back(m_scopes[*grant.scope]);
        }
        if (!kept)
            return std::nullopt;
        return scopes;
    }

private:
    static bool matches(Grant const& grant, Caller const& caller)
    {
        // A grant fits one kind of page only. A local page is judged by the flag and its URL is
        // not read; a remote page must match the pattern.
        bool context = grant.local ? caller.local
                                   : !caller.local && shell::plugins::url_matches(grant.url_pattern, caller.page_url);
        if (!context)
            return false;
        // any_of over an empty list is false, so a list without patterns matches no label.
        auto any = [](std::vector<std::string> const& patterns, std::string_view label) {
            return std::ranges::any_of(patterns, [&](auto const& p) { return shell::plugins::glob_match(p, label); });
        };
        return any(grant.window_patterns, caller.window_label) || any(grant.webview_patterns, caller.webview_label);
    }

    // One command may hold several grants, tried in the order they were added.
    std::map<std::string, std::vector<Grant>, std::less<>> m_grants;
    // Grants refer to these by position, so entries may be appended but not reordered or removed.
    std::vector<Scope> m_scopes;
};

}

// Each call builds a separate table; the const pointer lets its holders read it but not change it.
std::shared_ptr<shell::AccessControl const> build() { return std::make_shared<Tables>(); }

}
