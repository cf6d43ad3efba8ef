#include "events/gw_events.hpp"

#include "logging/log.hpp"
#include "rt/runtime.hpp"

#include <asio/steady_timer.hpp>
#include <webkit2/webkit2.h>

namespace events {

namespace {

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("events");
    return log;
}

// Room for the closing bracket, and for a small event without growing.
constexpr std::size_t PAYLOAD_RESERVE = 256;

}

struct GwEvents::State {
    explicit State(std::optional<asio::any_io_executor> executor)
        : executor(std::move(executor))
    {
    }

    std::optional<asio::any_io_executor> executor;
    std::mutex mutex;
    std::string batch; // empty, or "[" and items joined by ","
    std::shared_ptr<PageChannel> channel;
    std::size_t held = 0; // pushes in the batch
    bool flush_scheduled = false;
    // Pushes dropped since a page last received events; the batch then starts with the notice.
    std::uint64_t dropped = 0;
};

namespace {

// What one watch of a web view shares with its channel; freed when the handler is disconnected.
struct ViewWatch {
    std::shared_ptr<std::atomic<bool>> gone;
};

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    // Another document: the page that registered has gone. (Disconnecting frees `data`.)
    g_signal_handlers_disconnect_by_data(view, data);
}

void forget_watch(gpointer data, GClosure*)
{
    // Disconnected after a new document, or the web view was destroyed: either way the page is gone.
    auto* watch = static_cast<ViewWatch*>(data);
    watch->gone->store(true, std::memory_order_release);
    delete watch;
}

}

ShellPageChannel::ShellPageChannel(shell::AppHandle const& app, shell::Channel channel)
    : m_channel(std::move(channel))
{
    if (!app.core()) {
        // No application (a channel made without one): nothing to watch.
        return;
    }
    app.run_on_main([app, label = m_channel.webview_label(), gone = m_gone] {
        auto* view = app.webview(label);
        if (!view) {
            gone->store(true, std::memory_order_release);
            return;
        }
        g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), new ViewWatch { gone }, forget_watch,
            GConnectFlags(0));
    });
}

std::expected<void, std::string> ShellPageChannel::send(std::string json_text)
{
    if (gone())
        return std::unexpected(std::string("the page has gone"));
    m_channel.send_json_text(std::move(json_text));
    return {};
}

GwEvents::GwEvents()
    : m_state(std::make_shared<State>(std::nullopt))
{
}

GwEvents::GwEvents(asio::any_io_executor executor)
    : m_state(std::make_shared<State>(std::move(executor)))
{
}

void GwEvents::push_payload(gateway::GwEventPayload payload)
{
    std::string text;
    text.reserve(PAYLOAD_RESERVE);
    text += '[';
    payload.append_json(text);
    push_batch(std::move(text));
}

void GwEvents::push(std::string_view items)
{
    std::string text;
    text.reserve(items.size() + 2);
    text += '[';
    text += items;
    push_batch(std::move(text));
}

void GwEvents::push_batch(std::string text)
{
    std::scoped_lock lock(m_state->mutex);
    auto& state = *m_state;
    if (state.batch.empty()) {
        state.batch = std::move(text);
    } else {
        state.batch += ',';
        state.batch.append(text, 1);
    }
    ++state.held;
    if (state.batch.size() >= FLUSH_BYTES) {
        flush_locked(state);
        return;
    }
    if (!state.flush_scheduled) {
        state.flush_scheduled = true;
        schedule_flush(m_state);
    }
}

void GwEvents::schedule_flush(std::shared_ptr<State> const& state)
{
    auto const executor = state->executor ? *state->executor : rt::executor();
    auto timer = std::make_shared<asio::steady_timer>(executor, FLUSH_DELAY);
    timer->async_wait([state, timer](std::error_code) {
        std::scoped_lock lock(state->mutex);
        state->flush_scheduled = false;
        flush_locked(*state);
    });
}

void GwEvents::flush_locked(State& state)
{
    if (state.batch.empty())
        return;
    if (state.channel && state.channel->gone()) {
        // Held from now on, for the page that registers next.
        LOG()->info("the page that registered for gateway events has gone; holding them for the next one");
        state.channel.reset();
    }
    if (state.channel) {
        auto text = std::move(state.batch);
        state.batch.clear();
        text += ']';
        state.held = 0;
        state.dropped = 0;
        // Sent under the lock, so that batches leave in the order their items came in.
        if (auto sent = state.channel->send(std::move(text)); !sent)
            LOG()->warn("failed to send gateway events to the webview err={}", sent.error());
        return;
    }
    if (state.batch.size() > HELD_LIMIT_BYTES) {
        LOG()->warn("no page is listening for gateway events; dropping the held ones events={}", state.held);
        // The next page learns how many it missed: the held text starts again with the notice.
        state.dropped += state.held;
        state.held = 0;
        state.batch.clear();
        state.batch.shrink_to_fit();
        state.batch.reserve(PAYLOAD_RESERVE);
        state.batch += '[';
        gateway::GwEventPayload { "", std::string(EVENTS_DROPPED), nlohmann::json { { "count", state.dropped } } }.append_json(
            state.batch);
    }
}

void GwEvents::register_page(std::shared_ptr<PageChannel> channel)
{
    std::scoped_lock lock(m_state->mutex);
    m_state->channel = std::move(channel);
    flush_locked(*m_state);
}

void ShellEventSink::emit(gateway::GwEventPayload payload)
{
    if (auto events = m_app.registry().find<GwEvents>())
        events->push_payload(std::move(payload));
}

asio::awaitable<void> gw_events_register(GwEvents& events, gateway::GatewayManager& gateways,
    std::shared_ptr<PageChannel> channel, std::string page)
{
    events.register_page(std::move(channel));
    co_await gateways.release_other_pages(std::move(page));
}

}
