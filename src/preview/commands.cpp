/*
 * Drives the preview web view inside the main window: opening, placing, navigating, capturing, and
 * picking an element on the page. A pick is a round trip: preview_pick sets the shared picking
 * flag and starts the page's script, PickerPlugin parses the picked call that comes back, and
 * picked clears the flag, takes a snapshot, crops it and emits the result to the main page.
 * Opening does its view work in a job on the main thread, while decoding and encoding images goes
 * to blocking threads. Failures travel as text in std::expected.
 */
#include "preview/preview.hpp"

#include "logging/log.hpp"
#include "platform/unix/preview/preview.hpp"
#include "rt/oneshot.hpp"
#include "rt/process.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "shell/child_view.hpp"
#include "shell/plugins/plugins.hpp"

#include <asio/co_spawn.hpp>
#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <exception>

namespace preview {

namespace {

namespace view_ops = platform::unix::preview;

spdlog::logger& log()
{
    static auto const logger = logging::target("preview");
    return *logger;
}

// The && makes both scripts do nothing on a page where the picker object is absent, instead of
// throwing.
constexpr char const START_SCRIPT[] = "window.__kestranePicker && window.__kestranePicker.start()";
constexpr char const STOP_SCRIPT[] = "window.__kestranePicker && window.__kestranePicker.stop()";

// The most of a picked element's selector that goes into the log.
constexpr size_t LOGGED_SELECTOR_LIMIT = 200;

// Gives the view at least one unit each way: a rectangle of 0 by 300 becomes 1 by 300. The
// position is left alone.
Rect raised(Rect rect)
{
    rect.width = std::max(rect.width, 1.0);
    rect.height = std::max(rect.height, 1.0);
    return rect;
}

std::expected<void, std::string> place(shell::AppHandle const& app, WebKitWebView* view, Rect const& rect)
{
    auto const r = raised(rect);
    return view_ops::preview_place(app, view, r.x, r.y, r.width, r.height);
}

// Runs `fn` on the main thread and waits for its answer without holding a run-time thread.
template<class F>
asio::awaitable<std::invoke_result_t<F>> on_main(shell::AppHandle app, F fn)
{
    using R = std::invoke_result_t<F>;
    // R has to be a std::expected with a string error, because a job that is dropped unrun is
    // reported through that same type.
    auto pair = rt::oneshot<R>();
    auto sender = std::make_shared<rt::OneshotSender<R>>(std::move(pair.first));
    auto receiver = std::move(pair.second);
    // The sender sits in a shared_ptr so that copies of the job would all answer through the one
    // sender. The receiver stays in this coroutine's frame.
    auto job = [sender, fn = std::move(fn)]() mutable { sender->send(fn()); };
    app.run_on_main(std::move(job));
    auto got = co_await receiver.receive();
    if (!got)
        co_return R(std::unexpect, std::string("the preview's job on the main thread was dropped"));
    co_return std::move(*got);
}

void emit_url(shell::AppHandle const& app, std::string const& url)
{
    // A URL that does not parse is still reported, as the raw text; otherwise the page gets the
    // normalised form.
    auto parsed = parse_url(url);
    emit(app, "preview-url", {{"url", parsed ? parsed->serialise() : url}});
}

// Hands `url` to the first system opener found, as one argument; the child is reaped on the run time.
void open_in_browser(std::string const& url)
{
    for (auto const& candidate : shell::plugins::SYSTEM_OPENERS) {
        // Freed at the end of each round of the loop, so a skipped candidate leaks nothing.
        g_autofree char* program = g_find_program_in_path(std::string(candidate.program).c_str());
        if (!program)
            continue;
        rt::Command command;
        command.argv.emplace_back(program);
        if (!candidate.subcommand.empty())
            command.argv.emplace_back(candidate.subcommand);
        // The URL is its own argv entry and no shell command line is built here, so characters
        // such as & or spaces in it need no quoting.
        command.argv.push_back(url);
        command.input = rt::Stdio::null();
        command.output = rt::Stdio::null();
        command.error = rt::Stdio::null();
        auto executor = rt::executor();
        auto child = rt::Child::spawn(executor, command);
        // Only a missing program leads on to the next candidate. One that was found but could not
        // be started ends the search, and the caller is not told.
        if (!child)
            return;
        // The child is a parameter and not a capture: parameters are moved into the coroutine's
        // frame, while captures would die with the lambda when this function returns, before the
        // wait is over.
        auto wait = [](rt::Child child) -> asio::awaitable<void> { co_await child.wait(); };
        asio::co_spawn(executor, wait(std::move(*child)), rt::log_failure("preview"));
        return;
    }
}

// The handlers of one preview web view, holding the own-origin list it was created with. They
// hold the application weakly: the view lives inside it.
shell::ChildViewConfig preview_config(shell::AppHandle const& app, std::string url, std::vector<Url> own)
{
    std::weak_ptr<shell::AppCore> weak = app.core();
    // Shared by the navigation and new-window handlers, so both judge by the same list, which
    // outlives this call.
    auto shared_own = std::make_shared<std::vector<Url> const>(std::move(own));
    shell::ChildViewConfig config;
    config.label = PREVIEW_LABEL;
    config.url = std::move(url);
    config.start_script = picker_script();
    // An unreadable or disallowed address gets false and no event. An allowed one is announced to
    // the main page before the answer is given, and again by on_page_load with the address that
    // was loaded. The answer stays true even when the application is already gone.
    config.on_navigation = [weak, shared_own](std::string const& target) {
        auto parsed = parse_url(target);
        if (!parsed || !may_navigate(*parsed, *shared_own))
            return false;
        if (auto core = weak.lock())
            emit(shell::AppHandle(core), "preview-url", {{"url", parsed->serialise()}});
        return true;
    };
    config.on_page_load = [weak](std::string const& loaded) {
        if (auto core = weak.lock())
            emit_url(shell::AppHandle(core), loaded);
    };
    // Each outcome is handled here, with no second preview made: the address is loaded in the
    // existing preview, sent to the system's browser, or dropped.
    config.on_new_window = [weak, shared_own](std::string const& target) {
        auto parsed = parse_url(target);
        if (!parsed)
            return;
        switch (new_window(*parsed, *shared_own)) {
        case NewWindow::load_in_preview:
            if (auto core = weak.lock()) {
                shell::AppHandle app(core);
                // Looked up anew by label because the preview may have been closed since the
                // handlers were made; the pointer must not be kept.
                if (auto* view = app.webview(PREVIEW_LABEL))
                    (void)shell::child_view_navigate(app, view, parsed->serialise());
            }
            break;
        case NewWindow::open_in_browser:
            open_in_browser(parsed->serialise());
            break;
        case NewWindow::ignore:
            break;
        }
    };
    return config;
}

bool is_number(nlohmann::json const& value) { return value.is_number(); }

std::string invalid_pick(std::string_view detail)
{
    return fmt::format("invalid args `pick` for command `picked`: {}", detail);
}

// The path serves only the error text: path "rect." with key "x" gives "missing field `rect.x`".
// Integers are accepted as well and converted to double.
std::expected<double, std::string> number(nlohmann::json const& object, std::string_view path, char const* key)
{
    auto it = object.find(key);
    if (it == object.end())
        return std::unexpected(invalid_pick(fmt::format("missing field `{}{}`", path, key)));
    if (!is_number(*it))
        return std::unexpected(invalid_pick(fmt::format("`{}{}` is not a number", path, key)));
    return it->get<double>();
}

std::expected<std::string, std::string> text(nlohmann::json const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end())
        return std::unexpected(invalid_pick(fmt::format("missing field `{}`", key)));
    if (!it->is_string())
        return std::unexpected(invalid_pick(fmt::format("`{}` is not a string", key)));
    return it->get<std::string>();
}

// The result points into parent, so it may be used only while that JSON value lives and is
// unchanged.
std::expected<nlohmann::json const*, std::string> object(nlohmann::json const& parent, char const* key)
{
    auto it = parent.find(key);
    if (it == parent.end())
        return std::unexpected(invalid_pick(fmt::format("missing field `{}`", key)));
    if (!it->is_object())
        return std::unexpected(invalid_pick(fmt::format("`{}` is not an object", key)));
    return &*it;
}

// One picker call, from its argument to its reply, on the run time.
asio::awaitable<void> run_picked(shell::AppHandle app, std::string caller, std::optional<Pick> pick, shell::Reply reply)
{
    // The app, caller, pick and reply are held by value in this coroutine's frame, since it goes
    // on after the plugin's handle has returned. Exactly one reply is sent, whichever way picked
    // ends.
    auto result = co_await picked(app, std::move(caller), std::move(pick));
    if (result)
        reply.ok(nullptr);
    else
        reply.err_text(result.error());
}

class PickerPlugin final : public shell::Plugin {
public:
    std::string_view name() const override { return "preview-pick"; }

    // Returns true for every picked call, malformed ones included, because an error reply has then
    // been given. False is kept for other commands and leaves the reply untouched.
    bool handle(std::string_view command, shell::Call&& call) override
    {
        if (command != "picked")
            return false;
        nlohmann::json const* value = nullptr;
        if (std::holds_alternative<shell::RawBody>(call.payload)) {
            call.reply.err_text(invalid_pick("the call used a bytes payload"));
            return true;
        }
        if (auto const* unreadable = std::get_if<shell::UnreadableBody>(&call.payload)) {
            call.reply.err_text(invalid_pick("the request body is not valid JSON: " + unreadable->error));
            return true;
        }
        auto const& json = std::get<nlohmann::json>(call.payload);
        // A body that is not an object, or has no "pick" key, leaves value null and becomes an
        // error in read_pick. A "pick" of JSON null gives a non-null pointer to a null value,
        // which means the user cancelled.
        if (json.is_object())
            if (auto it = json.find("pick"); it != json.end())
                value = &*it;
        // read_pick copies what it needs out of the payload, so the task below does not depend on
        // value, which points into the call.
        auto pick = read_pick(value);
        if (!pick) {
            call.reply.err_text(pick.error());
            return true;
        }
        auto app = call.app();
        // The label of the calling web view goes along because picked accepts reports from the
        // preview alone.
        auto task = run_picked(app, call.webview_label, std::move(*pick), std::move(call.reply));
        asio::co_spawn(rt::executor(), std::move(task), rt::log_failure("preview"));
        return true;
    }
};

}

std::vector<Url> own_origins(shell::AppHandle const& app) { return own_origins_from(app.context().dev_url); }

// Sends to the main label only, so the preview's own page is not a target of these events.
void emit(shell::AppHandle const& app, std::string_view event, nlohmann::json const& payload)
{
    app.emit_to(MAIN_LABEL, event, payload);
}

// There are three outcomes: an error for a missing or malformed value, an empty optional for a
// cancelled pick, and a filled Pick. The first problem found is the one reported, and keys not
// asked for are ignored.
std::expected<std::optional<Pick>, std::string> read_pick(nlohmann::json const* value)
{
    if (!value)
        return std::unexpected(invalid_pick("command picked missing required key pick"));
    if (value->is_null())
        return std::optional<Pick> {};
    if (!value->is_object())
        return std::unexpected(invalid_pick("expected an object or null"));
    Pick pick;
    auto selector = text(*value, "selector");
    if (!selector)
        return std::unexpected(selector.error());
    auto tag = text(*value, "tag");
    if (!tag)
        return std::unexpected(tag.error());
    auto words = text(*value, "text");
    if (!words)
        return std::unexpected(words.error());
    auto rect = object(*value, "rect");
    if (!rect)
        return std::unexpected(rect.error());
    auto viewport = object(*value, "viewport");
    if (!viewport)
        return std::unexpected(viewport.error());
    pick.selector = std::move(*selector);
    pick.tag = std::move(*tag);
    pick.text = std::move(*words);
    // The pointers and the keys are matched by index, so both arrays must keep the same order and
    // length as the loop's count. The viewport arrays below follow the same rule.
    double* rect_fields[] = {&pick.rect.x, &pick.rect.y, &pick.rect.width, &pick.rect.height};
    char const* rect_keys[] = {"x", "y", "width", "height"};
    for (size_t i = 0; i < 4; ++i) {
        auto n = number(**rect, "rect.", rect_keys[i]);
        if (!n)
            return std::unexpected(n.error());
        *rect_fields[i] = *n;
    }
    double* viewport_fields[] = {&pick.viewport.width, &pick.viewport.height};
    char const* viewport_keys[] = {"width", "height"};
    for (size_t i = 0; i < 2; ++i) {
        auto n = number(**viewport, "viewport.", viewport_keys[i]);
        if (!n)
            return std::unexpected(n.error());
        *viewport_fields[i] = *n;
    }
    return std::optional<Pick> {std::move(pick)};
}

// Every key is written each time, with null for an absent image or error, so the page can read
// them without testing for presence.
void to_json(nlohmann::json& out, PickEvent const& event)
{
    out = nlohmann::json::object();
    out["cancelled"] = event.cancelled;
    out["selector"] = event.selector;
    out["tag"] = event.tag;
    out["text"] = event.text;
    out["image"] = event.image ? nlohmann::json(*event.image) : nlohmann::json(nullptr);
    out["error"] = event.error ? nlohmann::json(*event.error) : nlohmann::json(nullptr);
}

// The limit counts characters, not bytes, so a cut never splits one. With "añb" and limit 2, the
// text has 4 bytes but 3 characters; end lands after byte 3 and the result is "añ", where a cut at
// 2 bytes would have broken the ñ.
std::string cut_text(std::string_view text, size_t limit)
{
    // Page text may hold broken UTF-8, and the counting functions below need valid input; this
    // makes a repaired copy, freed on return.
    g_autofree char* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
    auto const length = size_t(g_utf8_strlen(valid, -1));
    if (length <= limit)
        return valid;
    char const* end = g_utf8_offset_to_pointer(valid, glong(limit));
    return std::string(valid, size_t(end - valid));
}

asio::awaitable<std::expected<void, std::string>> preview_open(shell::AppHandle app, std::string url, Rect rect)
{
    // The address is checked before anything is sent to the main thread, so a refused one leaves
    // an open preview as it was.
    auto own = own_origins(app);
    auto target = checked(url, own);
    if (!target)
        co_return std::unexpected(std::move(target.error()));
    // Looking the view up and acting on it happen in one job, so another job on the main thread
    // cannot close it or attach a second one in between. It is mutable so that own can be moved
    // into the new view's handlers.
    auto job = [app, own = std::move(own), address = target->serialise(), rect]() mutable
        -> std::expected<void, std::string> {
        if (auto* view = app.webview(PREVIEW_LABEL)) {
            // The existing preview keeps the handlers and the script it was made with.
            if (auto placed = place(app, view, rect); !placed)
                return placed;
            if (auto shown = view_ops::preview_show(app, view); !shown)
                return shown;
            return shell::child_view_navigate(app, view, address);
        }
        if (!app.window(MAIN_LABEL))
            return std::unexpected(std::string("no main window"));
        auto const r = raised(rect);
        auto attached = view_ops::preview_attach(app, MAIN_LABEL, preview_config(app, address, std::move(own)), r.x, r.y,
            r.width, r.height);
        if (!attached)
            return std::unexpected(std::move(attached.error()));
        return {};
    };
    co_return co_await on_main(app, std::move(job));
}

// With no preview open there is nothing to move and the call succeeds, unlike preview_navigate and
// preview_pick, which answer NOT_OPEN.
std::expected<void, std::string> preview_set_bounds(shell::AppHandle app, Rect rect)
{
    auto* view = app.webview(PREVIEW_LABEL);
    if (!view)
        return {};
    return place(app, view, rect);
}

std::expected<void, std::string> preview_close(shell::AppHandle app, std::shared_ptr<PreviewState> state)
{
    // Cleared even when no view is open, so a report that arrives after the close finds no request
    // and is ignored. Closing twice is therefore harmless.
    state->picking = false;
    auto* view = app.webview(PREVIEW_LABEL);
    if (!view)
        return {};
    return view_ops::preview_close(app, view);
}

// The view is looked up first, so an unknown action without a preview gives NOT_OPEN. Back and
// forward run in the page's own history; reload goes through the view.
std::expected<void, std::string> preview_navigate(shell::AppHandle app, std::string action)
{
    auto* view = app.webview(PREVIEW_LABEL);
    if (!view)
        return std::unexpected(std::string(NOT_OPEN));
    if (action == "back")
        return shell::child_view_eval(app, view, "history.back()");
    if (action == "forward")
        return shell::child_view_eval(app, view, "history.forward()");
    if (action == "reload")
        return shell::child_view_reload(app, view);
    return std::unexpected("unknown preview action " + action);
}

std::expected<void, std::string> preview_pick(shell::AppHandle app, std::shared_ptr<PreviewState> state, bool on)
{
    auto* view = app.webview(PREVIEW_LABEL);
    if (!view)
        return std::unexpected(std::string(NOT_OPEN));
    // Set before the script runs: a report that came back quickly would otherwise find no request
    // and be lost. When stopping, the same order makes a late report count for nothing.
    state->picking = on;
    if (on)
        (void)view_ops::preview_focus(app, view); // the click and the Escape key should reach it
    return shell::child_view_eval(app, view, on ? START_SCRIPT : STOP_SCRIPT);
}

asio::awaitable<std::expected<Capture, std::string>> preview_capture(shell::AppHandle app)
{
    auto shot = co_await view_ops::preview_snapshot(app);
    if (!shot)
        co_return std::unexpected(std::move(shot.error()));
    // The snapshot is moved into the job, which runs off the run time's threads because decoding,
    // scaling and encoding are heavy work.
    auto job = [png = std::move(*shot)]() -> std::expected<Capture, std::string> {
        auto image = decode(png);
        if (!image)
            return std::unexpected(std::move(image.error()));
        return encode(fit(std::move(*image), FIT_LIMIT));
    };
    std::expected<Capture, std::string> result = std::unexpected(std::string());
    // An exception coming out of the wait is turned into error text, so callers have one kind of
    // failure to handle. Either the try or the catch assigns result.
    try {
        result = co_await rt::spawn_blocking(std::move(job));
    } catch (std::exception const& e) {
        result = std::unexpected(std::string(e.what()));
    }
    co_return result;
}

asio::awaitable<std::expected<void, std::string>> picked(shell::AppHandle app, std::string caller,
    std::optional<Pick> pick)
{
    // Comes before the flag is touched, so a call from another web view cannot use up the pending
    // request.
    if (caller != PREVIEW_LABEL)
        co_return std::unexpected(std::string("not the preview"));
    // exchange reads and clears the flag in one step: of two reports racing, one gets true and
    // goes on, the other gets false and is answered with success but emits nothing. A cancelled
    // pick uses up the request too.
    auto state = app.registry().find<PreviewState>();
    // The first report after a request takes it; every other one is ignored.
    if (!state || !state->picking.exchange(false))
        co_return std::expected<void, std::string> {};
    if (!pick) {
        PickEvent cancelled;
        cancelled.cancelled = true;
        emit(app, "preview-pick", cancelled);
        co_return std::expected<void, std::string> {};
    }
    log().info("preview: element picked selector={} tag={}", cut_text(pick->selector, LOGGED_SELECTOR_LIMIT),
        cut_text(pick->tag, LOGGED_SELECTOR_LIMIT));

    PickEvent event;
    event.selector = pick->selector;
    event.tag = pick->tag;
    event.text = cut_text(pick->text, PICK_TEXT_LIMIT);
    auto shot = co_await view_ops::preview_snapshot(app);
    // A failed snapshot does not lose the pick: the event still carries the selector, tag and
    // text, with error set in place of image. The command itself then succeeds.
    if (!shot) {
        event.error = std::move(shot.error());
    } else {
        auto job = [png = std::move(*shot), rect = pick->rect, viewport = pick->viewport]()
            -> std::expected<Capture, std::string> {
            auto image = decode(png);
            if (!image)
                return std::unexpected(std::move(image.error()));
            // Cropping comes before fitting, so FIT_LIMIT applies to the picked element's picture
            // and not to the whole page's.
            auto cropped = crop_to(*image, rect, viewport.width, viewport.height);
            if (!cropped)
                return std::unexpected(std::move(cropped.error()));
            return encode(fit(std::move(*cropped), FIT_LIMIT));
        };
        std::expected<Capture, std::string> image = std::unexpected(std::string());
        try {
            image = co_await rt::spawn_blocking(std::move(job));
        } catch (std::exception const& e) {
            image = std::unexpected(std::string(e.what()));
        }
        // Exactly one of image and error is filled from here.
        if (image)
            event.image = std::move(*image);
        else
            event.error = std::move(image.error());
    }
    emit(app, "preview-pick", event);
    co_return std::expected<void, std::string> {};
}

std::unique_ptr<shell::Plugin> picker_plugin() { return std::make_unique<PickerPlugin>(); }

}
