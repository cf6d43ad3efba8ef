// The shell's inner state, shared by its own translation units only.
#pragma once

#include "shell/main_queue.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <mutex>

namespace shell {

// The scheme that serves the embedded page, and the origin of the app's own pages.
inline constexpr char const APP_SCHEME[] = "kestrane";
inline constexpr char const APP_ORIGIN[] = "kestrane://localhost";
inline constexpr char const IPC_SCHEME[] = "ipc";

// One call of the bridge script's delivery functions in a page. The text travels as a string
// argument of a function whose body never changes, not as program text: a page reads a large
// message as JSON in a fraction of the time it takes to compile it as a literal.
struct PageMessage {
    enum class Kind {
        channel, // a JSON text for channel `channel`
        bytes,   // base64 of raw bytes for channel `channel`
        event,   // a shell event `name` with a JSON text as its payload
    };
    Kind kind = Kind::channel;
    uint32_t channel = 0;
    std::string name;
    std::string text;
};

struct WebViewEntry {
    std::string label;
    std::string window_label;
    WebKitWebView* view = nullptr;
};

class AppCore : public std::enable_shared_from_this<AppCore> {
public:
    Context context;
    Options options;
    std::shared_ptr<Registry> registry;
    std::vector<std::unique_ptr<Plugin>> plugins;
    SetupHook setup;
    CommandHandler commands;
    RunEventHandler run_handler;

    GtkApplication* application = nullptr;
    WebKitWebContext* web_context = nullptr;
    WebKitWebsiteDataManager* data_manager = nullptr;
    std::map<std::string, GtkWindow*, std::less<>> windows;
    std::vector<WebViewEntry> webviews;
    bool ready = false;
    std::atomic<int> exit_code {0};
    std::atomic<bool> restart_requested {false};

    // Messages waiting to be delivered to a web view, in the order they were queued. Each one is
    // delivered on its own, so that one that fails takes none of the others with it.
    std::mutex message_mutex;
    std::map<std::string, std::vector<PageMessage>, std::less<>> pending_messages;
    bool flush_scheduled = false;

    // What other threads hand to the main thread (command replies above all), in order.
    MainQueue main_queue;

    // Main thread.
    WebViewEntry const* entry_for(WebKitWebView* view) const;
    WebKitWebView* view_for(std::string_view label) const;
    void create_window(WindowConfig const& config);
    WebKitWebView* create_main_view(std::string const& label, std::string const& window_label);

    // Any thread: queues `message` for the web view and delivers queued messages on the main thread
    // in order. A web view that no longer exists drops its messages. Text that is not valid UTF-8 has
    // its bad bytes replaced (U+FFFD) first.
    void queue_message(std::string_view webview_label, PageMessage message);
    void flush_messages();

    void run_on_main(std::function<void()> fn);
};

// Bridge: the `ipc:` scheme and the script the shell puts into its pages.
void register_ipc_scheme(AppCore& core);
// The same scheme on another web context (the child web views' own).
void register_ipc_scheme_on(AppCore& core, WebKitWebContext* context);
std::string bridge_script();
// Assets: the app's own scheme.
void register_asset_scheme(AppCore& core);
bool is_app_url(std::string_view url);
// The asset's bytes, decompressed; empty when the blob is damaged.
std::string decompress_asset(Asset const& asset);

}
