// Gateway events on their way to the page: every item is written as JSON text once, joined into
// one JSON array text, and sent on the page's channel 16 ms after the first item of a batch, or at
// once when the text reaches 256 KiB. While no page is registered (or the registered one has gone)
// the items are held, and dropped beyond 64 MiB; a page that registers receives what is held at
// once, headed by a "gateway.events_dropped" item ({"count": N}, host id "") when events were
// dropped since the last page got any.
//
//   auto sink = std::make_shared<events::ShellEventSink>(app);      // handed to GatewayManager::connect
//   co_await events::gw_events_register(*events, *gateways, channel, page);
#pragma once

#include "gateway/manager.hpp"
#include "gateway/messages.hpp"
#include "shell/shell.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace events {

// The page's end of the gateway-event channel: each message is one JSON text.
class PageChannel {
public:
    virtual ~PageChannel() = default;
    virtual std::expected<void, std::string> send(std::string json_text) = 0;
    // Whether the page that opened the channel has gone (its web view loaded another document, or
    // went away): nothing sent on it reaches anyone. Any thread.
    virtual bool gone() const { return false; }
};

// A page channel of the shell. It watches its web view on the main thread, and is gone once the
// view commits another document (a reload, the restart of the page) or is destroyed: the channel
// ids of a page start again from 1 in the next document, so a batch sent on would reach whichever
// handler of the new page holds that id.
class ShellPageChannel final : public PageChannel {
public:
    ShellPageChannel(shell::AppHandle const& app, shell::Channel channel);
    std::expected<void, std::string> send(std::string json_text) override;
    bool gone() const override { return m_gone->load(std::memory_order_acquire); }

private:
    shell::Channel m_channel;
    std::shared_ptr<std::atomic<bool>> m_gone = std::make_shared<std::atomic<bool>>(false);
};

inline constexpr std::chrono::milliseconds FLUSH_DELAY { 16 };
inline constexpr std::size_t FLUSH_BYTES = 256 * 1024;
inline constexpr std::size_t HELD_LIMIT_BYTES = 64 * 1024 * 1024;

class GwEvents {
public:
    // Delayed flushes run on the program's run time.
    GwEvents();
    explicit GwEvents(asio::any_io_executor executor);
    GwEvents(GwEvents const&) = delete;
    GwEvents& operator=(GwEvents const&) = delete;

    // Any thread. Adds one event to the batch.
    void push_payload(gateway::GwEventPayload payload);
    // Any thread. Adds items already written by GwEventPayload::append_json, joined by ",".
    void push(std::string_view items);
    // Any thread. Adds a text of "[" followed by items; the text is taken over, not copied, when it
    // starts a batch.
    void push_batch(std::string text);

    // Any thread. Makes `channel` the page's channel (the previous one receives nothing more) and
    // sends it what is held.
    void register_page(std::shared_ptr<PageChannel> channel);

private:
    struct State;
    static void flush_locked(State& state);
    static void schedule_flush(std::shared_ptr<State> const& state);

    std::shared_ptr<State> m_state;
};

// The event sink of every host's actor: the events go to the registered GwEvents, or nowhere when
// none is registered.
class ShellEventSink final : public gateway::EventSink {
public:
    explicit ShellEventSink(shell::AppHandle app)
        : m_app(std::move(app))
    {
    }
    void emit(gateway::GwEventPayload payload) override;

private:
    shell::AppHandle m_app;
};

// The body of `gw_events_register`: the page's channel takes over, and every host's actor learns
// the page id (the previous page's subscriptions are released). Never waits for a host whose
// command queue is full. Closing the terminals of other page loads joins when terminals exist.
asio::awaitable<void> gw_events_register(GwEvents& events, gateway::GatewayManager& gateways,
    std::shared_ptr<PageChannel> channel, std::string page);

inline asio::awaitable<void> gw_events_register(GwEvents& events, gateway::GatewayManager& gateways,
    shell::AppHandle const& app, shell::Channel channel, std::string page)
{
    return gw_events_register(events, gateways, std::make_shared<ShellPageChannel>(app, std::move(channel)), std::move(page));
}

// The method of the notice that tells a page how many events were dropped before it registered.
inline constexpr std::string_view EVENTS_DROPPED = "gateway.events_dropped";

}
