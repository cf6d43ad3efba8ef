#include "shell/detail/core.hpp"
#include "shell/detail/recorder.hpp"

#include "json/strict.hpp"
#include "logging/log.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <charconv>
#include <cstring>

namespace shell {

struct Reply::State {
    std::function<void(int, std::string, char const*)> send;
    std::atomic<bool> done {false};

    void finish(int status, std::string body, char const* mime)
    {
        if (done.exchange(true))
            return;
        send(status, std::move(body), mime);
    }
};

namespace {

auto const LOG = logging::target("shell");

// The largest request body the bridge reads (a voice recording is the largest that the page sends).
constexpr size_t MAX_BODY_BYTES = 64 * 1024 * 1024;
// How deep the page's JSON arguments may nest.
constexpr size_t MAX_BODY_DEPTH = ::json::DEFAULT_MAX_DEPTH;

std::string url_decode(std::string_view text)
{
    g_autofree char* decoded = g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr);
    return decoded ? std::string(decoded) : std::string();
}

// The request's body, read whole; a body over the bound or one that cannot be read is an error
// that the call is refused with.
std::expected<std::string, std::string> read_body(WebKitURISchemeRequest* request, std::string_view name)
{
    g_autoptr(GInputStream) stream = webkit_uri_scheme_request_get_http_body(request);
    std::string body;
    if (!stream)
        return body;
    char buffer[64 * 1024];
    for (;;) {
        g_autoptr(GError) error = nullptr;
        auto n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
        if (n < 0)
            return std::unexpected(fmt::format("Command {} refused: its request body could not be read ({}).", name,
                error ? error->message : "unknown error"));
        if (n == 0)
            break;
        if (body.size() + static_cast<size_t>(n) > MAX_BODY_BYTES)
            return std::unexpected(fmt::format("Command {} refused: its request body is larger than {} MiB.", name,
                MAX_BODY_BYTES / (1024 * 1024)));
        body.append(buffer, static_cast<size_t>(n));
    }
    return body;
}

std::string header(SoupMessageHeaders* headers, char const* name)
{
    if (!headers)
        return {};
    char const* value = soup_message_headers_get_one(headers, name);
    return value ? value : "";
}

// Answers on the main thread. `origin` is echoed so that the page's cross-scheme fetch may read it.
void respond(WebKitURISchemeRequest* request, int status, std::string const& body, char const* mime,
    std::string const& origin)
{
    auto* bytes = g_bytes_new(body.data(), body.size());
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime);
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.empty() ? "*" : origin.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST, OPTIONS");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
}

void dispatch_call(AppCore& core, Call&& call);

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* core = static_cast<AppCore*>(data);
    auto* headers = webkit_uri_scheme_request_get_http_headers(request);
    auto origin = header(headers, "Origin");
    char const* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::string_view(method) == "OPTIONS") {
        respond(request, 204, "", "text/plain", origin);
        return;
    }

    auto* view = webkit_uri_scheme_request_get_web_view(request);
    auto const* entry = core->entry_for(view);
    char const* page = view ? webkit_web_view_get_uri(view) : nullptr;
    std::string page_url = page ? page : "";
    char const* path = webkit_uri_scheme_request_get_path(request);
    std::string name = url_decode(path && *path == '/' ? path + 1 : (path ? path : ""));

    auto refuse = [&](std::string const& text) { respond(request, 400, nlohmann::json(text).dump(), "application/json", origin); };

    // A caller the shell does not know (a web view it did not make, or a page that is not what its
    // web view claims) gets nothing: the check is by web view, window and page, never by the page's
    // own word.
    AccessControl::Caller caller;
    caller.webview_label = entry ? std::string_view(entry->label) : std::string_view();
    caller.window_label = entry ? std::string_view(entry->window_label) : std::string_view();
    caller.page_url = page_url;
    caller.local = is_app_url(page_url) && (origin.empty() || origin == APP_ORIGIN);
    std::optional<std::vector<AccessControl::Scope>> scopes;
    if (entry && core->context.access)
        scopes = core->context.access->check(name, caller);
    if (!scopes) {
        refuse(fmt::format("Command {} not allowed by ACL", name));
        return;
    }

    auto body = read_body(request, name);
    if (!body) {
        refuse(body.error());
        return;
    }
    Payload payload;
    auto content_type = header(headers, "Content-Type");
    if (content_type.starts_with("application/octet-stream")) {
        payload = RawBody {std::move(*body)};
    } else {
        // The page's JSON is read like any outside input: strictly and with a bound on its depth,
        // so that no body can exhaust the stack of whoever walks the value later. A body that does
        // not read fails the command's first argument with the reader's words.
        if (body->empty()) {
            payload = nlohmann::json(nullptr); // no arguments at all
        } else if (auto parsed = ::json::parse_strict(*body, MAX_BODY_DEPTH)) {
            payload = std::move(*parsed);
        } else {
            payload = UnreadableBody {std::move(parsed.error())};
        }
    }

    std::string recorded_name = name;
    if (auto const* arguments = std::get_if<nlohmann::json>(&payload); arguments && recording::enabled())
        recorded_name = recording::called(entry->label, name, *arguments);

    std::map<std::string, std::string> header_map;
    if (headers) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, headers);
        char const* key;
        char const* value;
        while (soup_message_headers_iter_next(&iter, &key, &value))
        {
            std::string lower(key);
            for (auto& c : lower)
                c = g_ascii_tolower(c);
            header_map.emplace(std::move(lower), value);
        }
    }

    auto state = std::make_shared<Reply::State>();
    // One reference of our own for as long as the reply may still be sent, dropped exactly once,
    // by the last copy of the pointer.
    std::shared_ptr<WebKitURISchemeRequest> held(
        WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), [](WebKitURISchemeRequest* r) { g_object_unref(r); });
    std::weak_ptr<AppCore> weak_core = core->shared_from_this();
    state->send = [held, origin, weak_core, name = std::move(recorded_name)](int status, std::string body, char const* mime) {
        auto core = weak_core.lock();
        if (!core)
            return;
        core->run_on_main([held, origin, status, body = std::move(body), mime, name] {
            recording::replied(name, status, body, mime);
            respond(held.get(), status, body, mime, origin);
        });
    };

    Call call {
        .name = name,
        .payload = std::move(payload),
        .headers = std::move(header_map),
        .webview_label = entry->label,
        .page_url = page_url,
        .scopes = std::move(*scopes),
        .reply = Reply(state),
        .core = core->shared_from_this(),
    };

    // Nothing may leave this callback by an exception: GLib's main loop would end the process. A
    // handler that throws has lost the call with its reply, whose destructor answers the page.
    try {
        dispatch_call(*core, std::move(call));
    } catch (std::exception const& error) {
        LOG->error("command failed: {} threw: {}", name, error.what());
    } catch (...) {
        LOG->error("command failed: {} threw an unknown exception", name);
    }
}

// "plugin:NAME|COMMAND" goes to the plugin of that name; everything else to the command handler.
// A handler that declines leaves the call untouched, so the refusal goes through the call's own
// reply: the request is answered exactly once.
void dispatch_call(AppCore& core_ref, Call&& call)
{
    auto* core = &core_ref;
    std::string const name = call.name;
    if (name.starts_with("plugin:")) {
        auto bar = name.find('|');
        if (bar != std::string::npos) {
            auto plugin_name = std::string_view(name).substr(7, bar - 7);
            auto command = name.substr(bar + 1);
            for (auto& plugin : core->plugins)
                if (plugin->name() == plugin_name) {
                    if (!plugin->handle(command, std::move(call)))
                        call.reply.err_text(fmt::format("Command {} not found", name));
                    return;
                }
        }
        call.reply.err_text(fmt::format("Command {} not found", name));
        return;
    }
    if (!core->commands || !core->commands(std::move(call)))
        call.reply.err_text(fmt::format("Command {} not found", name));
}

}

Reply::Reply(std::shared_ptr<State> state) : m_state(std::move(state)) { }

Reply Reply::capture(std::function<void(int status, std::string body)> sink)
{
    auto state = std::make_shared<State>();
    state->send = [sink = std::move(sink)](int status, std::string body, char const*) { sink(status, std::move(body)); };
    return Reply(std::move(state));
}

Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&&) noexcept = default;

Reply::~Reply()
{
    if (m_state && !m_state->done)
        m_state->finish(400, nlohmann::json("the command ended without a reply").dump(), "application/json");
}

void Reply::ok(nlohmann::json const& result)
{
    std::string text;
    try {
        text = result.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (std::exception const& e) {
        // A result that cannot be written (text that is not UTF-8) becomes an error with the reason.
        m_state->finish(400, nlohmann::json(fmt::format("cannot write the reply: {}", e.what())).dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
        return;
    }
    m_state->finish(200, std::move(text), "application/json");
}

void Reply::ok_text(std::string json_text) { m_state->finish(200, std::move(json_text), "application/json"); }

void Reply::ok_bytes(std::string bytes) { m_state->finish(200, std::move(bytes), "application/octet-stream"); }

void Reply::err(nlohmann::json const& error)
{
    m_state->finish(400, error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

Channel::Channel(std::shared_ptr<AppCore> core, std::string webview_label, uint32_t id)
    : m_core(std::move(core))
    , m_webview(std::move(webview_label))
    , m_id(id)
{
}

void Channel::send_json_text(std::string json_text) const
{
    if (!m_core)
        return;
    m_core->queue_message(m_webview, { .kind = PageMessage::Kind::channel, .channel = m_id, .text = std::move(json_text) });
}

void Channel::send_bytes(std::string_view bytes) const
{
    if (!m_core)
        return;
    std::string encoded(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<unsigned char const*>(bytes.data()),
        bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(std::strlen(encoded.c_str()));
    m_core->queue_message(m_webview, { .kind = PageMessage::Kind::bytes, .channel = m_id, .text = std::move(encoded) });
}

std::optional<uint32_t> parse_channel_reference(std::string_view text)
{
    constexpr std::string_view prefix = "__CHANNEL__:";
    if (!text.starts_with(prefix))
        return std::nullopt;
    auto digits = text.substr(prefix.size());
    if (digits.empty())
        return std::nullopt;
    uint32_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return id;
}

AppHandle Call::app() const { return AppHandle(core); }

void AppHandle::emit(std::string_view event, nlohmann::json const& payload) const
{
    auto core = m_core;
    PageMessage message { .kind = PageMessage::Kind::event, .name = std::string(event),
        .text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) };
    core->run_on_main([core, message = std::move(message)] {
        // Events go to the app's own pages only, never to a web view that shows outside content.
        for (auto const& entry : core->webviews) {
            char const* uri = webkit_web_view_get_uri(entry.view);
            if (uri && is_app_url(uri))
                core->queue_message(entry.label, message);
        }
    });
}

void AppHandle::emit_to(std::string_view webview_label, std::string_view event, nlohmann::json const& payload) const
{
    auto core = m_core;
    PageMessage message { .kind = PageMessage::Kind::event, .name = std::string(event),
        .text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) };
    core->run_on_main([core, label = std::string(webview_label), message = std::move(message)] {
        // As for every event: only a web view that shows one of the app's own pages hears it, so a
        // page of outside content never learns what the app tells its pages.
        auto* view = core->view_for(label);
        if (!view)
            return;
        char const* uri = webkit_web_view_get_uri(view);
        if (uri && is_app_url(uri))
            core->queue_message(label, message);
    });
}

void register_ipc_scheme(AppCore& core) { register_ipc_scheme_on(core, core.web_context); }

void register_ipc_scheme_on(AppCore& core, WebKitWebContext* context)
{
    webkit_web_context_register_uri_scheme(context, IPC_SCHEME, on_ipc_request, &core, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, IPC_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, IPC_SCHEME);
}

// The shell's script bridge, put into the app's pages at document start. The page's own modules
// wrap it; it carries calls out on the `ipc:` scheme and takes channel messages and events in.
std::string bridge_script()
{
    return R"JS((() => {
  if (window.__KEST_IPC__) return;
  const channels = new Map();
  const listeners = new Map();
  let nextListener = 1;
  const decode = (b64) => {
    const bin = atob(b64);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out.buffer;
  };
  const invoke = async (cmd, args = {}, options = {}) => {
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const request = {
      method: "POST",
      body: raw ? args : JSON.stringify(args === undefined ? {} : args),
      headers: { "Content-Type": raw ? "application/octet-stream" : "application/json" },
    };
    // A call made while the page goes away (its "pagehide") is dropped before it leaves unless
    // the load may outlive the page.
    if (options && options.keepalive === true) request.keepalive = true;
    const response = await fetch("ipc://localhost/" + encodeURIComponent(cmd), request);
    const type = response.headers.get("Content-Type") || "";
    const value = type.startsWith("application/json") ? await response.json() : await response.arrayBuffer();
    if (response.ok) return value;
    throw value;
  };
  const deliver = (id, message) => {
    const handler = channels.get(id);
    if (!handler) return;
    try { handler(message); } catch (e) { console.error(e); }
  };
  const emit = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const fn of [...set.values()]) {
      try { fn({ event: name, payload }); } catch (e) { console.error(e); }
    }
  };
  // The shell calls these with the message's text as a string: a text that is not JSON throws here,
  // before any handler sees it, and the shell logs the failure.
  Object.defineProperty(window, "__KEST_DELIVER__", {
    value: Object.freeze({
      channelText: (id, text) => deliver(id, JSON.parse(text)),
      bytes: (id, b64) => deliver(id, decode(b64)),
      eventText: (name, text) => emit(name, JSON.parse(text)),
    }),
  });
  let nextChannel = 1;
  Object.defineProperty(window, "__KEST_IPC__", {
    value: Object.freeze({
      invoke,
      channel: (onmessage) => {
        const id = nextChannel++;
        channels.set(id, onmessage);
        return id;
      },
      closeChannel: (id) => channels.delete(id),
      listen: (name, fn) => {
        const id = nextListener++;
        if (!listeners.has(name)) listeners.set(name, new Map());
        listeners.get(name).set(id, fn);
        return id;
      },
      unlisten: (name, id) => { listeners.get(name)?.delete(id); },
    }),
  });
})();)JS";
}

}
