// The desktop web-view shell: the GTK application with its windows and web views, the embedded
// assets served from the app's own scheme, the command bridge on the `ipc:` scheme, channels and
// shell events towards the page, the state registry and the plugins.
//
//   shell::Builder builder;
//   builder.plugin(make_notification_plugin()).setup(app_setup).commands(command_handler);
//   return builder.build(std::move(context))->run(on_run_event);
//
// Everything that touches GTK or WebKit runs on the main thread. `AppHandle`, `Reply` and `Channel`
// may be used from any thread: they post their work to the main thread and never wait for it.
#pragma once

#include "shell/registry.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace shell {

class AppCore;
class AppHandle;

// One window the configuration declares.
struct WindowConfig {
    std::string label;
    std::string page;
    std::string title;
    int width = 800;
    int height = 600;
    bool resizable = true;
    bool decorations = true;
    bool create_at_startup = true;
};

// One embedded asset: brotli-compressed bytes and the size they decompress to.
struct Asset {
    std::string_view path;
    std::span<uint8_t const> compressed;
    size_t raw_size = 0;
    std::string_view mime;
};

// Which caller may invoke which command. Built once with the configuration, read on every call.
class AccessControl {
public:
    virtual ~AccessControl() = default;
    // `command` is the full name ("gw_request", "plugin:opener|open_url"); `page_url` the caller's page.
    // Returns the scopes of the matching grants (possibly empty), or nothing when the call is refused.
    struct Caller {
        std::string_view window_label;
        std::string_view webview_label;
        std::string_view page_url;
        bool local = false; // the page is one of the app's own
    };
    struct Scope {
        std::vector<std::string> allow;
        std::vector<std::string> deny;
    };
    virtual std::optional<std::vector<Scope>> check(std::string_view command, Caller const& caller) const = 0;
};

// The generated application context: configuration, assets and permissions.
struct Context {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    std::string dev_url;
    std::vector<std::string> updater_endpoints;
    std::string updater_pubkey;
    std::span<Asset const> assets;
    std::shared_ptr<AccessControl const> access;
};

// The payload of one page call: JSON arguments, raw bytes when the page sent a binary body, or the
// reader's description of a JSON body that does not read (malformed, or nested too deep).
struct RawBody {
    std::string bytes;
};
struct UnreadableBody {
    std::string error;
};
using Payload = std::variant<nlohmann::json, RawBody, UnreadableBody>;

// The one-shot reply of a page call. Exactly one of `ok`/`ok_text`/`ok_bytes`/`err` is honoured; later
// calls are ignored. A reply that is dropped unanswered answers with an error so that no page promise
// hangs forever on a lost reply.
class Reply {
public:
    struct State;
    explicit Reply(std::shared_ptr<State> state);
    // A reply that hands its status (200 or 400) and body to `sink` on the thread that answers, for
    // tests that call handlers without a web view.
    static Reply capture(std::function<void(int status, std::string body)> sink);
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;
    ~Reply();

    void ok(nlohmann::json const& result);
    // A result whose JSON text the body wrote itself; sent unchanged.
    void ok_text(std::string json_text);
    void ok_bytes(std::string bytes);
    void err(nlohmann::json const& error);
    void err_text(std::string_view sentence) { err(nlohmann::json(sentence)); }

private:
    std::shared_ptr<State> m_state;
};

// A channel the page opened; the native side streams messages into it in order.
class Channel {
public:
    Channel() = default;
    Channel(std::shared_ptr<AppCore> core, std::string webview_label, uint32_t id);
    uint32_t id() const { return m_id; }
    std::string const& webview_label() const { return m_webview; }
    bool valid() const { return m_core != nullptr; }
    // A JSON text sent as it stands (the page receives the value it holds).
    void send_json_text(std::string json_text) const;
    void send_json(nlohmann::json const& value) const
    {
        send_json_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    void send_bytes(std::string_view bytes) const;

private:
    std::shared_ptr<AppCore> m_core;
    std::string m_webview;
    uint32_t m_id = 0;
};

// Parses the page's channel reference "__CHANNEL__:ID".
std::optional<uint32_t> parse_channel_reference(std::string_view text);

// One call from a page, handed to the command handler, which owns it from then on.
struct Call {
    std::string name;
    Payload payload;
    std::map<std::string, std::string> headers;
    std::string webview_label;
    std::string page_url;
    std::vector<AccessControl::Scope> scopes;
    Reply reply;
    std::shared_ptr<AppCore> core;

    AppHandle app() const;
    Channel channel(uint32_t id) const { return Channel(core, webview_label, id); }
};

// Answers true when it took the call (and will reply), false for an unknown name.
using CommandHandler = std::function<bool(Call&&)>;

// A plugin: a name the page addresses ("plugin:NAME|command"), commands and scripts for the page.
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // Called in registration order while the application is built, on the main thread.
    virtual std::expected<void, std::string> init(AppHandle const&) { return {}; }
    // A script run at document start in the main web view, or empty.
    virtual std::string page_script() const { return {}; }
    // Handles "plugin:NAME|command"; answers false for a command it does not have.
    virtual bool handle(std::string_view command, Call&& call) = 0;
};

enum class RunEvent {
    ready,
    exit,
};

// A copyable handle to the running application, usable from any thread.
class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppCore> core) : m_core(std::move(core)) { }

    Registry& registry() const;
    Context const& context() const;
    // Emits a shell event to every web view of the app's own pages (any thread).
    void emit(std::string_view event, nlohmann::json const& payload) const;
    void emit_to(std::string_view webview_label, std::string_view event, nlohmann::json const& payload) const;
    // Runs `fn` on the main thread (any thread; never waits).
    void run_on_main(std::function<void()> fn) const;
    // Main thread only: the web view under `label`, or null.
    WebKitWebView* webview(std::string_view label) const;
    GtkWindow* window(std::string_view label) const;
    // Ends the event loop; with `restart` the program starts again after its exit handling.
    void exit(int code) const;
    void restart() const;

    std::shared_ptr<AppCore> const& core() const { return m_core; }

private:
    std::shared_ptr<AppCore> m_core;
};

using SetupHook = std::function<void(AppHandle const&)>;
using RunEventHandler = std::function<void(AppHandle const&, RunEvent)>;

struct Options {
    // Lets WebKit's WebDriver drive the main web view (the program's `--automation` flag).
    bool automation = false;
};

class App;

// Starts the program again in place of this process, with the arguments it was started with. Call
// it only at the very end, once the run time and the shell's objects are gone. Returns (after
// logging why) only when that fails.
void restart_process(int argc, char** argv);

// Assembles the application: plugins in order, state objects, the setup hook and the command handler.
class Builder {
public:
    Builder();
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    Builder& setup(SetupHook hook);
    Builder& commands(CommandHandler handler);
    template<typename T>
    Builder& manage(std::shared_ptr<T> object)
    {
        m_registry->manage(std::move(object));
        return *this;
    }
    Registry& registry() { return *m_registry; }
    // Connects to the window system and initialises the plugins in order.
    std::expected<std::unique_ptr<App>, std::string> build(Context context, Options options);

private:
    std::vector<std::unique_ptr<Plugin>> m_plugins;
    std::shared_ptr<Registry> m_registry;
    SetupHook m_setup;
    CommandHandler m_commands;
};

class App {
public:
    explicit App(std::shared_ptr<AppCore> core);
    ~App();
    // Runs the event loop on the calling (main) thread, then hands `handler` the exit event;
    // returns the exit status.
    int run(RunEventHandler handler);
    // Whether the page asked to start the program again once it has ended.
    bool restart_requested() const;
    AppHandle handle() const { return AppHandle(m_core); }

private:
    std::shared_ptr<AppCore> m_core;
};

}
