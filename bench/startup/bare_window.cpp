// The baseline: a bare WebKitGTK window that loads the page's index.html from a custom scheme,
// straight from the dist folder, with nothing else of the app around it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

// Set once in main before the main loop runs, then only read by serve. Request paths start with a
// slash and are appended as they are, so "dist" and "/index.html" give "dist/index.html".
static std::string g_dist;

static void serve(WebKitURISchemeRequest* request, gpointer)
{
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/")
        path = "/index.html";
    gchar* data = nullptr;
    gsize size = 0;
    // On failure data stays null, so the early return has no buffer to free.
    if (!g_file_get_contents((g_dist + path).c_str(), &data, &size, nullptr)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The suffix alone picks the type: "/app.js" is served as text/javascript, while "/logo.svg"
    // falls through to application/octet-stream.
    char const* mime = path.ends_with(".html") ? "text/html"
        : path.ends_with(".js")                ? "text/javascript"
        : path.ends_with(".css")               ? "text/css"
        : path.ends_with(".woff2")             ? "font/woff2"
                                               : "application/octet-stream";
    // The stream takes over data and releases it with g_free, so serve must not free it. The
    // request holds its own reference to the stream, which lets ours be dropped right after
    // finishing.
    GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime);
    g_object_unref(stream);
}

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    g_dist = argv[1];
    gtk_init(&argc, &argv);
    auto* context = webkit_web_context_get_default();
    // The scheme has to be registered before the load below, or WebKit has no handler for the
    // address.
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");
    auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // startup.cpp finds this window by exactly this title, so the two must change together.
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 750);
    auto* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
}
