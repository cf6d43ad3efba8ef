// Child web views: web views of their own laid over a rectangle of a window's main web view (the
// preview). Each is registered under its label like the window's own view, so that it is found by
// label, events reach it by label, and the command bridge checks its calls by that label. A child
// view has its own content manager (only its own start script, never the app's bridge) and its own
// ephemeral web context, which serves the `ipc:` scheme but not the app's pages; the permission
// tables decide which commands it reaches there.
//
//   shell::ChildViewConfig config {.label = "preview", .url = "http://localhost:5173/"};
//   auto view = shell::child_view_attach(app, "main", std::move(config), {0, 40, 600, 400});
//   shell::child_view_place(app, *view, {0, 60, 600, 380});
//
// Main thread only, except where a function says otherwise.
#pragma once

#include "shell/shell.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace shell {

// The scheme under which the shell serves the app's own pages.
char const* app_scheme();

// A place in a window's content area, in logical pixels; it may lie partly outside the window.
struct ChildRect {
    double x = 0;
    double y = 0;
    double width = 1;
    double height = 1;
};

struct ChildViewConfig {
    std::string label;
    std::string url;
    // Run at the start of every document of the main frame.
    std::string start_script;
    // A navigation (of any frame) proceeds only when this answers true; none lets all proceed.
    std::function<bool(std::string const& url)> on_navigation;
    // A page load of the main frame finished, with the loaded address.
    std::function<void(std::string const& url)> on_page_load;
    // A link or script asked for a new window for `url`; no window is ever made.
    std::function<void(std::string const& url)> on_new_window;
};

// Adds the web view as a child of the window `window_label`, placed at `rect`, shown, and loading
// the configured address.
std::expected<WebKitWebView*, std::string> child_view_attach(AppHandle const& app, std::string_view window_label,
    ChildViewConfig config, ChildRect const& rect);
std::expected<void, std::string> child_view_set_position(AppHandle const& app, WebKitWebView* view, double x, double y);
std::expected<void, std::string> child_view_set_size(AppHandle const& app, WebKitWebView* view, double width,
    double height);
std::expected<void, std::string> child_view_show(AppHandle const& app, WebKitWebView* view);
std::expected<void, std::string> child_view_focus(AppHandle const& app, WebKitWebView* view);
std::expected<void, std::string> child_view_close(AppHandle const& app, WebKitWebView* view);
std::expected<void, std::string> child_view_navigate(AppHandle const& app, WebKitWebView* view, std::string const& url);
// Runs `script` in the main frame without waiting for its result.
std::expected<void, std::string> child_view_eval(AppHandle const& app, WebKitWebView* view, std::string const& script);
std::expected<void, std::string> child_view_reload(AppHandle const& app, WebKitWebView* view);
// Takes a PNG of the visible area at device pixels; `done` runs once on the main thread, also
// when the view goes away first.
void child_view_snapshot(WebKitWebView* view, std::function<void(std::expected<std::string, std::string>)> done);

}
