/*
 * Places extra web views over a window's main content and drives them afterwards. Attaching a view
 * hangs its rectangle and callbacks on the widget itself, enters it in the core's registry and
 * starts the first load. GTK and WebKit signals then read that attached data to place the view,
 * decide navigations and report finished loads. The later operations that take an AppHandle first
 * confirm that the view is still registered, and closing or destroying a view removes its entry.
 * All of this touches GTK widgets and belongs on the main thread.
 */
#include "shell/child_view.hpp"

#include "shell/detail/core.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace shell {

namespace {

// Keys for data hung on GObjects: the rectangle and the handlers on each child view, the positions
// mark on the overlay, and the shared context on the application.
constexpr char const RECT_KEY[] = "kest-child-rect";
constexpr char const HANDLERS_KEY[] = "kest-child-handlers";
constexpr char const POSITIONS_KEY[] = "kest-child-positions";
constexpr char const CONTEXT_KEY[] = "kest-child-context";

constexpr char const GONE[] = "the web view is gone";

// Owned by the view they are attached to and deleted with its data. Any of them may be empty, so
// each is tested before it is called. A false from on_navigation blocks the navigation.
struct Handlers {
    std::function<bool(std::string const&)> on_navigation;
    std::function<void(std::string const&)> on_page_load;
    std::function<void(std::string const&)> on_new_window;
};

// Rounds to the nearest pixel, halves away from zero: 10.5 gives 11 and -10.5 gives -11. NaN and
// infinities become 0, because converting them to an integer has no defined result.
int to_pixels(double value)
{
    if (!std::isfinite(value))
        return 0;
    // Half the int range, so that a clamped position plus a clamped size still fits an int: 1e12
    // becomes 1073741823, and twice that is 2147483646.
    double const limit = double(std::numeric_limits<int>::max() / 2);
    return int(std::lround(std::clamp(value, -limit, limit)));
}

// The child views of one overlay are placed where their rectangles say; every other child of the
// overlay keeps the overlay's own placement.
gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer)
{
    auto const* rect = static_cast<ChildRect const*>(g_object_get_data(G_OBJECT(widget), RECT_KEY));
    // FALSE tells GTK that the position was not set here, so the overlay's default placement
    // applies.
    if (!rect)
        return FALSE;
    allocation->x = to_pixels(rect->x);
    allocation->y = to_pixels(rect->y);
    // A width of 0.3 rounds to 0 and is raised to 1, as is a negative one; the widget is never
    // allocated an empty or negative size.
    allocation->width = std::max(1, to_pixels(rect->width));
    allocation->height = std::max(1, to_pixels(rect->height));
    return TRUE;
}

// Child views share one web context of their own, made on first use and kept for the life of the
// application: ephemeral (no storage of the app's, none left behind), without the app's own scheme,
// and with the `ipc:` scheme, whose calls the permission tables check by the caller's label.
WebKitWebContext* child_context(AppCore& core)
{
    auto* existing = static_cast<WebKitWebContext*>(g_object_get_data(G_OBJECT(core.application), CONTEXT_KEY));
    if (existing)
        return existing;
    auto* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_ipc_scheme_on(core, context);
    // The application takes over the only reference made here and drops it when its data is
    // cleared, so callers borrow the context and must not unref it.
    g_object_set_data_full(G_OBJECT(core.application), CONTEXT_KEY, context, g_object_unref);
    return context;
}

// Only for navigation and new-window decisions, since the cast does not fit a response decision. A
// missing action, request or address gives an empty string.
std::string uri_of(WebKitPolicyDecision* decision)
{
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    char const* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

// Carries a C++ closure through GLib's untyped data pointer. The idle source runs it once, and
// free_deferred deletes it when the source is removed.
struct Deferred {
    std::function<void()> fn;
};

gboolean run_deferred(gpointer data)
{
    static_cast<Deferred*>(data)->fn();
    return G_SOURCE_REMOVE;
}

void free_deferred(gpointer data) { delete static_cast<Deferred*>(data); }

// TRUE means that the decision has been made here; FALSE leaves it to WebKit's default handling.
// New windows are refused in every case, and the handler is merely told the address.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    auto const* handlers = static_cast<Handlers const*>(g_object_get_data(G_OBJECT(view), HANDLERS_KEY));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto uri = uri_of(decision);
        webkit_policy_decision_ignore(decision);
        // The handler may navigate this very view; it runs once WebKit has finished deciding.
        if (handlers && handlers->on_new_window) {
            // The handler is copied, not referenced, because the view and its Handlers may be gone
            // by the time the idle source runs.
            auto handler = handlers->on_new_window;
            g_idle_add_full(G_PRIORITY_DEFAULT, run_deferred,
                new Deferred {[handler = std::move(handler), uri = std::move(uri)] { handler(uri); }}, free_deferred);
        }
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    // Unlike the new-window handler, this one runs inside the decision, as its answer is needed at
    // once. With no handler the navigation goes ahead.
    if (handlers && handlers->on_navigation && !handlers->on_navigation(uri_of(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer)
{
    // WebKit also reports a finished load after one that failed, so on_page_load does not prove
    // that the page arrived intact.
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    auto const* handlers = static_cast<Handlers const*>(g_object_get_data(G_OBJECT(view), HANDLERS_KEY));
    char const* uri = webkit_web_view_get_uri(view);
    if (handlers && handlers->on_page_load && uri)
        handlers->on_page_load(uri);
}

// A view that goes (closed, or with its window) leaves the registry of web views at once.
void on_view_destroy(GtkWidget* widget, gpointer data)
{
    auto* core = static_cast<AppCore*>(data);
    // Finds nothing when child_view_close has already removed the entry, which is harmless.
    std::erase_if(core->webviews, [widget](WebViewEntry const& e) { return GTK_WIDGET(e.view) == widget; });
}

// Guards the operations below: a null view, or one whose entry has left the registry, gives an
// error before any GTK or WebKit call is made on it.
std::expected<void, std::string> known(AppHandle const& app, WebKitWebView* view)
{
    if (!view || !app.core()->entry_for(view))
        return std::unexpected(GONE);
    return {};
}

// Allocated by child_view_snapshot and freed by on_snapshot, which calls `done` once on whichever
// path it takes.
struct SnapshotJob {
    std::function<void(std::expected<std::string, std::string>)> done;
};

// Cairo hands over the PNG in pieces, so each call appends to the string behind `closure`.
cairo_status_t append_png(void* closure, unsigned char const* data, unsigned int length)
{
    static_cast<std::string*>(closure)->append(reinterpret_cast<char const*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
    g_autoptr(GError) error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
        job->done(std::unexpected(std::string(error ? error->message : "the snapshot failed")));
        return;
    }
    std::string png;
    auto status = cairo_surface_write_to_png_stream(surface, append_png, &png);
    // Released before the status is looked at, so that the failure path does not leak the surface.
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        job->done(std::unexpected(std::string(cairo_status_to_string(status))));
        return;
    }
    job->done(std::move(png));
}

}

char const* app_scheme() { return APP_SCHEME; }

// Every refusal comes before anything is created, so a failed attach leaves no widget or registry
// entry behind. The returned pointer is borrowed: the overlay holds the view.
std::expected<WebKitWebView*, std::string> child_view_attach(AppHandle const& app, std::string_view window_label,
    ChildViewConfig config, ChildRect const& rect)
{
    auto& core = *app.core();
    auto* window = app.window(window_label);
    if (!window)
        return std::unexpected("no window labelled " + std::string(window_label));
    auto* overlay = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), "kest-overlay"));
    if (!overlay || !GTK_IS_OVERLAY(overlay))
        return std::unexpected("the window " + std::string(window_label) + " has no place for child web views");
    // The registry spans all windows, so a label must be unique across the application and not
    // just within this window.
    if (core.view_for(config.label))
        return std::unexpected("a web view labelled " + config.label + " already exists");

    auto* manager = webkit_user_content_manager_new();
    if (!config.start_script.empty()) {
        // Runs in the top frame only, before the page's own scripts; frames inside the page do not
        // get it.
        auto* script = webkit_user_script_new(config.start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    }
    auto* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", child_context(core),
        "user-content-manager", manager, "settings", settings, nullptr));
    // The view holds its own references to both by now.
    g_object_unref(manager);
    g_object_unref(settings);

    // The rectangle and the signal handlers are set before the view joins the overlay, so that its
    // first placement already uses them.
    g_object_set_data_full(G_OBJECT(view), RECT_KEY, new ChildRect(rect),
        [](gpointer p) { delete static_cast<ChildRect*>(p); });
    g_object_set_data_full(G_OBJECT(view), HANDLERS_KEY,
        new Handlers {std::move(config.on_navigation), std::move(config.on_page_load), std::move(config.on_new_window)},
        [](gpointer p) { delete static_cast<Handlers*>(p); });
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroy), &core);
    // One handler serves all children of the overlay. The mark keeps a second attach to the same
    // window from connecting it again.
    if (!g_object_get_data(G_OBJECT(overlay), POSITIONS_KEY)) {
        g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);
        g_object_set_data(G_OBJECT(overlay), POSITIONS_KEY, GINT_TO_POINTER(1));
    }

    // Registered before the load starts, because calls from the page are matched to a web view by
    // this entry and refused without one.
    core.webviews.push_back({config.label, std::string(window_label), view});
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, config.url.c_str());
    return view;
}

std::expected<void, std::string> child_view_set_position(AppHandle const& app, WebKitWebView* view, double x, double y)
{
    if (auto ok = known(app, view); !ok)
        return ok;
    auto* rect = static_cast<ChildRect*>(g_object_get_data(G_OBJECT(view), RECT_KEY));
    // The registry also holds web views that were not attached here; those carry no rectangle and
    // cannot be moved this way.
    if (!rect)
        return std::unexpected("the web view " + std::string(app.core()->entry_for(view)->label) + " is not a child view");
    // An unchanged position skips the layout pass, which makes repeated calls with the same values
    // cheap.
    if (rect->x == x && rect->y == y)
        return {};
    rect->x = x;
    rect->y = y;
    // The stored numbers do nothing by themselves: the new layout makes the overlay ask
    // on_child_position again, and that reads them.
    gtk_widget_queue_resize(GTK_WIDGET(view));
    return {};
}

std::expected<void, std::string> child_view_set_size(AppHandle const& app, WebKitWebView* view, double width,
    double height)
{
    if (auto ok = known(app, view); !ok)
        return ok;
    auto* rect = static_cast<ChildRect*>(g_object_get_data(G_OBJECT(view), RECT_KEY));
    if (!rect)
        return std::unexpected("the web view " + std::string(app.core()->entry_for(view)->label) + " is not a child view");
    if (rect->width == width && rect->height == height)
        return {};
    // Kept as given, even when zero or negative; the minimum of one pixel is applied only at
    // placement.
    rect->width = width;
    rect->height = height;
    gtk_widget_queue_resize(GTK_WIDGET(view));
    return {};
}

std::expected<void, std::string> child_view_show(AppHandle const& app, WebKitWebView* view)
{
    if (auto ok = known(app, view); !ok)
        return ok;
    gtk_widget_show(GTK_WIDGET(view));
    return {};
}

std::expected<void, std::string> child_view_focus(AppHandle const& app, WebKitWebView* view)
{
    if (auto ok = known(app, view); !ok)
        return ok;
    gtk_widget_grab_focus(GTK_WIDGET(view));
    return {};
}

std::expected<void, std::string> child_view_close(AppHandle const& app, WebKitWebView* view)
{
    if (auto ok = known(app, view); !ok)
        return ok;
    // Out of the registry first, so that nothing finds it by its label while it goes.
    std::erase_if(app.core()->webviews, [view](WebViewEntry const& e) { return e.view == view; });
    // Destroying the widget takes it out of the overlay and fires on_view_destroy. The caller must
    // not use the pointer afterwards.
    gtk_widget_destroy(GTK_WIDGET(view));
    return {};
}

std::expected<void, std::string> child_view_navigate(AppHandle const& app, WebKitWebView* view, std::string const& url)
{
    if (auto ok = known(app, view); !ok)
        return ok;
    // Success means only that the load was requested. The navigation still passes through
    // on_decide_policy, where on_navigation may refuse it.
    webkit_web_view_load_uri(view, url.c_str());
    return {};
}

std::expected<void, std::string> child_view_eval(AppHandle const& app, WebKitWebView* view, std::string const& script)
{
    if (auto ok = known(app, view); !ok)
        return ok;
    // No completion callback is given, so the script's result and any exception it throws are not
    // reported to the caller.
    webkit_web_view_evaluate_javascript(view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
        nullptr, nullptr);
    return {};
}

std::expected<void, std::string> child_view_reload(AppHandle const& app, WebKitWebView* view)
{
    if (auto ok = known(app, view); !ok)
        return ok;
    webkit_web_view_reload(view);
    return {};
}

// Returns at once; `done` is called later from the main loop with the PNG bytes or an error text.
// Only the visible part of the page is captured. The view must be a live one, as no registry check
// is made here.
void child_view_snapshot(WebKitWebView* view, std::function<void(std::expected<std::string, std::string>)> done)
{
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        on_snapshot, new SnapshotJob {std::move(done)});
}

}
