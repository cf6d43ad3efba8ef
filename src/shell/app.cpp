#include "shell/detail/core.hpp"
#include "shell/detail/memory_pressure.hpp"
#include "shell/detail/painting.hpp"
#include "shell/detail/recorder.hpp"

#include "hosts/data_dir.hpp"
#include "logging/log.hpp"
#include "rt/process.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace shell {

namespace {

auto const LOG = logging::target("shell");

// A message that fails (a malformed JSON text, a page that threw) is logged; the ones after it
// still arrive.
void on_message_done(GObject* view, GAsyncResult* result, gpointer)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (error)
        LOG->warn("failed to deliver a message to the page: {}", error->message);
}

void make_valid_utf8(std::string& text)
{
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return;
    g_autofree char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = valid;
}

// A string argument that owns its text without a copy. The text is valid UTF-8 without NUL bytes
// (g_utf8_validate refuses those), which is what a trusted GVariant string must be.
GVariant* string_argument(std::string text)
{
    auto* held = new std::string(std::move(text));
    return g_variant_new_from_data(G_VARIANT_TYPE_STRING, held->c_str(), held->size() + 1, TRUE,
        [](gpointer data) { delete static_cast<std::string*>(data); }, held);
}

void deliver(WebKitWebView* view, PageMessage&& message)
{
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    char const* body = nullptr;
    switch (message.kind) {
    case PageMessage::Kind::channel:
        body = "window.__KEST_DELIVER__.channelText(id, text)";
        g_variant_dict_insert_value(&arguments, "id", g_variant_new_uint32(message.channel));
        break;
    case PageMessage::Kind::bytes:
        body = "window.__KEST_DELIVER__.bytes(id, text)";
        g_variant_dict_insert_value(&arguments, "id", g_variant_new_uint32(message.channel));
        break;
    case PageMessage::Kind::event:
        body = "window.__KEST_DELIVER__.eventText(name, text)";
        g_variant_dict_insert_value(&arguments, "name", string_argument(std::move(message.name)));
        break;
    }
    g_variant_dict_insert_value(&arguments, "text", string_argument(std::move(message.text)));
    // WebKit reads the arguments without taking the floating reference the dictionary hands out:
    // left floating, every message's text stayed behind in the app, serialised as WebKit read it
    // (10 MB after twenty chats of 2,000 events). Held here, they go once the call has them.
    g_autoptr(GVariant) held = g_variant_ref_sink(g_variant_dict_end(&arguments));
    webkit_web_view_call_async_javascript_function(view, body, -1, held, nullptr, nullptr, nullptr, on_message_done, nullptr);
}

// Navigation of the app's own web view stays on the app's pages: links elsewhere are the opener's
// business, never a reason to leave the page.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto* request = webkit_navigation_action_get_request(action);
    char const* uri = webkit_uri_request_get_uri(request);
    if (uri && (is_app_url(uri) || std::strcmp(uri, "about:blank") == 0))
        return FALSE;
    LOG->warn("blocked navigation away from the app: {}", uri ? uri : "");
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// JavaScriptCore lets its heap grow further between full collections the more memory the machine
// has; on a machine with many gigabytes, a page that draws and drops rows while a long chat scrolls
// keeps hundreds of megabytes of garbage. The page's live heap is a few tens of megabytes, so the
// web processes size their heaps as for 384 MiB. They read it from the environment they start
// with, after this; a value the user set stays. The programs the user starts from here (a browser
// through the opener, the local gateway and its terminals) get the environment as it was.
void size_script_heap()
{
    constexpr char const* name = "JSC_forceRAMSize";
    constexpr char const* bytes = "402653184";
    if (g_getenv(name)) {
        LOG->info("keeping the script heap size from the environment: {}={}", name, g_getenv(name));
        return;
    }
    if (g_setenv(name, bytes, FALSE))
        rt::keep_from_children(name);
}

// glibc's allocator raises its threshold for giving large blocks their own mapping to the largest
// block freed so far, and then keeps what such blocks leave in its heaps: the pages of a chat's
// history parsed here, the tiles and textures the web process paints with. With the threshold
// fixed, blocks of 128 KiB and more are mapped and returned when freed, and free memory at the top
// of a heap is returned from 128 KiB on. This process sets it for itself; its web processes read it
// from the environment they start with. A value the user set, either way, stays.
void tune_allocator()
{
    struct Setting {
        char const* variable;
        char const* tunable;
        int option;
    };
    constexpr int bytes = 128 * 1024;
    constexpr char const* text = "131072";
    char const* const tunables = g_getenv("GLIBC_TUNABLES");
    for (auto const& [variable, tunable, option] : { Setting { "MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold", M_MMAP_THRESHOLD },
             Setting { "MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold", M_TRIM_THRESHOLD } }) {
        if (g_getenv(variable) || (tunables && std::strstr(tunables, tunable))) {
            LOG->info("keeping the allocator's {} from the environment", tunable);
            continue;
        }
        mallopt(option, bytes);
        if (g_setenv(variable, text, FALSE))
            rt::keep_from_children(variable);
    }
}

// WebKit paints the page's layers through GL when it can. Without a GPU render node, that GL is
// Mesa's software rasterizer, which paints the same tiles on the CPU through an emulated GPU and
// keeps its textures, shader code and buffers in the web process: a chat of 20,000 events scrolled
// end to end left 520 MB there where Skia's own CPU raster leaves 390 MB, and its 572 screens took
// 60 s instead of 137 s side by side. With a render node the engine chooses; a value the user set,
// either way, stays.
void choose_painting()
{
    constexpr char const* name = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
    if (g_getenv(name))
        LOG->info("keeping the web processes' painting from the environment: {}={}", name, g_getenv(name));
    if (!wants_cpu_painting(g_getenv(name), "/dev/dri"))
        return;
    if (g_setenv(name, "1", FALSE))
        rt::keep_from_children(name);
}

GtkWidget* on_automation_create_view(WebKitAutomationSession*, gpointer data)
{
    auto* core = static_cast<AppCore*>(data);
    auto* view = core->view_for("main");
    if (!view) {
        for (auto const& window : core->context.windows)
            if (window.label == "main")
                core->create_window(window);
        view = core->view_for("main");
    }
    return view ? GTK_WIDGET(view) : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
{
    auto* core = static_cast<AppCore*>(data);
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, core->context.product_name.c_str());
    webkit_application_info_set_version(info, 0, 1, 1);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), core);
}

void on_activate(GtkApplication*, gpointer data)
{
    auto* core = static_cast<AppCore*>(data);
    if (core->ready) {
        // A second launch of the program: bring the existing window forward.
        if (auto it = core->windows.find("main"); it != core->windows.end())
            gtk_window_present(it->second);
        return;
    }
    core->ready = true;
    for (auto const& window : core->context.windows)
        if (window.create_at_startup && !core->windows.contains(window.label))
            core->create_window(window);
    if (core->setup)
        core->setup(AppHandle(core->shared_from_this()));
    if (core->run_handler)
        core->run_handler(AppHandle(core->shared_from_this()), RunEvent::ready);
}

GdkPixbuf* default_icon(Context const& context)
{
    for (auto const& asset : context.assets) {
        if (asset.path != "favicon.png")
            continue;
        auto raw = decompress_asset(asset);
        g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_data(raw.data(), raw.size(), nullptr);
        g_autoptr(GError) error = nullptr;
        auto* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, &error);
        return pixbuf;
    }
    return nullptr;
}

}

WebViewEntry const* AppCore::entry_for(WebKitWebView* view) const
{
    for (auto const& entry : webviews)
        if (entry.view == view)
            return &entry;
    return nullptr;
}

WebKitWebView* AppCore::view_for(std::string_view label) const
{
    for (auto const& entry : webviews)
        if (entry.label == label)
            return entry.view;
    return nullptr;
}

WebKitWebView* AppCore::create_main_view(std::string const& label, std::string const& window_label)
{
    auto* manager = webkit_user_content_manager_new();
    auto script = bridge_script();
    for (auto const& plugin : plugins)
        if (auto extra = plugin->page_script(); !extra.empty())
            script += "\n;" + extra;
    auto* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);

    auto* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings,
#ifdef NDEBUG
        FALSE
#else
        TRUE
#endif
    );
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
        manager, "settings", settings, "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(manager);
    g_object_unref(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    webviews.push_back({label, window_label, view});
    return view;
}

void AppCore::create_window(WindowConfig const& config)
{
    auto* window = GTK_WINDOW(gtk_application_window_new(application));
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorations);
    if (auto* icon = default_icon(context)) {
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
    }
    windows.insert_or_assign(config.label, window);

    auto* view = create_main_view(config.label, config.label);
    // The web views of a window are stacked in an overlay so that others (the preview) can be laid
    // over part of the page.
    auto* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    gtk_container_add(GTK_CONTAINER(window), overlay);
    g_object_set_data(G_OBJECT(window), "kest-overlay", overlay);

    auto* self = this;
    g_signal_connect_swapped(window, "destroy", G_CALLBACK(+[](AppCore* core, GtkWidget* widget) {
        for (auto it = core->windows.begin(); it != core->windows.end(); ++it)
            if (GTK_WIDGET(it->second) == widget) {
                auto label = it->first;
                core->windows.erase(it);
                std::erase_if(core->webviews, [&](WebViewEntry const& e) { return e.window_label == label; });
                break;
            }
    }), self);

    auto uri = std::string(APP_ORIGIN) + "/" + config.page;
    webkit_web_view_load_uri(view, uri.c_str());
    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_window_present(window);
}

void AppCore::run_on_main(std::function<void()> fn) { main_queue.post(std::move(fn)); }

void AppCore::queue_message(std::string_view webview_label, PageMessage message)
{
    make_valid_utf8(message.name);
    make_valid_utf8(message.text);
    bool schedule = false;
    {
        std::scoped_lock lock(message_mutex);
        pending_messages[std::string(webview_label)].push_back(std::move(message));
        if (!flush_scheduled) {
            flush_scheduled = true;
            schedule = true;
        }
    }
    // Through the same queue as the replies, so that a message and a reply reach the page in the
    // order they were handed over. The core is held until the process exits.
    if (schedule)
        main_queue.post([this] { flush_messages(); });
}

void AppCore::flush_messages()
{
    std::map<std::string, std::vector<PageMessage>, std::less<>> batch;
    {
        std::scoped_lock lock(message_mutex);
        batch.swap(pending_messages);
        flush_scheduled = false;
    }
    for (auto& [label, messages] : batch) {
        auto* view = view_for(label);
        if (!view)
            continue;
        // The web view runs its calls in the order they are asked for.
        for (auto& message : messages) {
            recording::delivered(label, message);
            deliver(view, std::move(message));
        }
    }
}

Registry& AppHandle::registry() const { return *m_core->registry; }
Context const& AppHandle::context() const { return m_core->context; }

void AppHandle::run_on_main(std::function<void()> fn) const { m_core->run_on_main(std::move(fn)); }

WebKitWebView* AppHandle::webview(std::string_view label) const { return m_core->view_for(label); }

GtkWindow* AppHandle::window(std::string_view label) const
{
    auto it = m_core->windows.find(label);
    return it == m_core->windows.end() ? nullptr : it->second;
}

void AppHandle::exit(int code) const
{
    m_core->exit_code = code;
    auto core = m_core;
    m_core->run_on_main([core] { g_application_quit(G_APPLICATION(core->application)); });
}

void AppHandle::restart() const
{
    m_core->restart_requested = true;
    exit(0);
}

Builder::Builder() : m_registry(std::make_shared<Registry>()) { }

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin)
{
    m_plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::setup(SetupHook hook)
{
    m_setup = std::move(hook);
    return *this;
}

Builder& Builder::commands(CommandHandler handler)
{
    m_commands = std::move(handler);
    return *this;
}

std::expected<std::unique_ptr<App>, std::string> Builder::build(Context context, Options options)
{
    // Before GTK starts its threads, and before any web process is started.
    size_script_heap();
    tune_allocator();
    choose_painting();
    int argc = 0;
    if (!gtk_init_check(&argc, nullptr))
        return std::unexpected("cannot open the display");

    auto core = std::make_shared<AppCore>();
    core->context = std::move(context);
    core->options = options;
    core->registry = m_registry;
    core->plugins = std::move(m_plugins);
    core->setup = std::move(m_setup);
    core->commands = std::move(m_commands);
    core->application = gtk_application_new(core->context.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);

    // The web view keeps its storage (local storage, IndexedDB) beside the client's own files.
    auto base = hosts::client_data_dir() / "webview";
    auto cache = base / "cache";
    core->data_manager = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
        cache.c_str(), nullptr);
    auto const pressure = web_memory_pressure(g_getenv("KEST_WEB_MEMORY_PRESSURE"));
    if (!pressure.rejected.empty())
        LOG->warn("keeping the web processes' memory pressure settings: KEST_WEB_MEMORY_PRESSURE: {}", pressure.rejected);
    if (pressure.settings) {
        g_autoptr(WebKitMemoryPressureSettings) settings = webkit_settings_of(*pressure.settings);
        core->web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", core->data_manager,
            "memory-pressure-settings", settings, nullptr));
    } else {
        core->web_context = webkit_web_context_new_with_website_data_manager(core->data_manager);
    }
    webkit_web_context_set_cache_model(core->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_asset_scheme(*core);
    register_ipc_scheme(*core);
    if (options.automation) {
        webkit_web_context_set_automation_allowed(core->web_context, TRUE);
        g_signal_connect(core->web_context, "automation-started", G_CALLBACK(on_automation_started), core.get());
    }
    g_signal_connect(core->application, "activate", G_CALLBACK(on_activate), core.get());

    AppHandle handle(core);
    for (auto& plugin : core->plugins) {
        if (auto result = plugin->init(handle); !result)
            return std::unexpected("plugin " + std::string(plugin->name()) + " failed to initialize: " + result.error());
    }
    return std::make_unique<App>(std::move(core));
}

App::App(std::shared_ptr<AppCore> core) : m_core(std::move(core)) { }

App::~App() = default;

int App::run(RunEventHandler handler)
{
    m_core->run_handler = std::move(handler);
    char* argv[] = {const_cast<char*>("vozozor_gateway_app"), nullptr};
    int status = g_application_run(G_APPLICATION(m_core->application), 1, argv);
    if (status == 0)
        status = m_core->exit_code;
    if (m_core->run_handler)
        m_core->run_handler(AppHandle(m_core), RunEvent::exit);
    return status;
}

bool App::restart_requested() const { return m_core->restart_requested.load(); }

void restart_process(int argc, char** argv)
{
    LOG->info("restarting");
    // The program's file by its name, so that the process keeps its name and an update that
    // replaced the file is what starts; the running image only when the name cannot be read.
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error).string();
    // A file replaced since the start is shown with this mark; the new file has the name now.
    constexpr std::string_view replaced = " (deleted)";
    if (program.ends_with(replaced))
        program.resize(program.size() - replaced.size());
    if (error || program.empty() || access(program.c_str(), X_OK) != 0)
        program = "/proc/self/exe";
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);
    if (args.empty())
        args.push_back(program.data());
    args.push_back(nullptr);
    execv(program.c_str(), args.data());
    LOG->error("restart failed: {}", std::strerror(errno));
}

}
