// The shared gateway client: one connection actor per machine (host id), which dials the machine's
// `gw`, keeps the connection alive with health pings and a doubling backoff, and relays requests
// to it with deadlines. Events for the page leave through the sink given with `connect`.
//
//   co_await manager.connect("local", gateway::ConnectTarget::local(), sink);
//   auto reply = co_await manager.request_from_page("local", "session.list", params, page);
//   if (!reply) page_error(reply.error().to_json());
//
// Every operation may be called from any thread and from any coroutine; actors run on strands of
// the manager's executor: a thread of the gateway client's own unless a test gives an executor. On
// one thread a request's way through the actor, its socket and its deadline costs no hand-over
// between threads: only its arrival there and its answer back to the caller cross. A host id may
// be given in any form of its endpoint id: the table keys every host by its canonical id.
#pragma once

#include "gateway/compat.hpp"
#include "gateway/error.hpp"
#include "gateway/messages.hpp"
#include "gateway/target.hpp"
#include "gateway/timing.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gateway {

namespace detail {
struct HostHandle;
class OwnThread;
struct Relay;
}

class GatewayManager {
public:
    // Actors on a thread of the manager's own, with the program's limits, rating gateways against
    // the gw shipped next to the program. The thread ends with the manager.
    GatewayManager();
    // `bundled` reads the version gateways are rated against; the program's reader when empty.
    explicit GatewayManager(asio::any_io_executor executor, Timing timing = {}, std::shared_ptr<BundledGw> bundled = {});
    // Stops every actor.
    ~GatewayManager();
    GatewayManager(GatewayManager const&) = delete;
    GatewayManager& operator=(GatewayManager const&) = delete;

    // Makes sure that the host has a running actor that dials `target`: starts one (keeping the
    // current page's subscriptions of an ended one), hands a running one a new target, or, for
    // the same target while not connected, asks it to dial at once: out of its back-off wait, or
    // afresh in place of an attempt that has not finished its handshake. Returns without waiting
    // for any connection. `sink` is used only by a new actor.
    asio::awaitable<void> connect(std::string host_id, ConnectTarget target, std::shared_ptr<EventSink> sink);

    // The host's target as last given to `connect`, also after its actor ended; nothing for an
    // unknown host.
    asio::awaitable<std::optional<ConnectTarget>> target(std::string_view host_id);

    // Takes the host out of the table and aborts its actor, which stops at its next suspension
    // point without another event; its subscriptions are dropped and requests still queued for it
    // see their reply channel closed. Nothing for an unknown host.
    asio::awaitable<void> forget(std::string_view host_id);

    // Aborts every host's actor and returns once each has ended, so that nothing of theirs is left
    // running (or parked) when the run time stops. Hosts connected afterwards are not stopped.
    asio::awaitable<void> shutdown();
    // The same for the end of the process, from a thread that is not one of the manager's
    // executor (the main thread): runs `shutdown` there and waits at most `limit`. Whether every
    // actor ended in time.
    bool shutdown_and_wait(std::chrono::milliseconds limit);

    // Asks every peer-to-peer host that has no rated connection to dial at once.
    asio::awaitable<void> redial_p2p();

    // One request to the host's gateway, answered within its deadline: the gateway's result, or
    // not_connected, timeout, rpc, transport or incompatible.
    asio::awaitable<RequestReply> request_from_page(std::string host_id, std::string method, nlohmann::json params,
        std::optional<std::string> page);
    // The same for the native side, with no page id.
    asio::awaitable<RequestReply> request(std::string host_id, std::string method, nlohmann::json params);
    // The same as `request_from_page`, with the result as the compact JSON text the page receives
    // (`detail::append_json` of the value), which a plain reply line yields without being parsed.
    asio::awaitable<std::expected<std::string, GatewayError>> request_text_from_page(std::string host_id, std::string method,
        nlohmann::json params, std::optional<std::string> page);

    // Records `page` as the current page load and tells every host's actor (releasing the other
    // pages' subscriptions; replaying the connection's state when the page changed). Never waits
    // on a host whose queue is full: that host's notice is handed to a task of its own, which
    // gives up after PAGE_CHANGE_LIMIT.
    asio::awaitable<void> release_other_pages(std::string page);

    static constexpr std::chrono::seconds PAGE_CHANGE_LIMIT { 60 };

    // One host of the table as it stands: whether it is reached peer-to-peer, whether its actor
    // has ended, and its latest rating (none before the first hello).
    struct HostSummary {
        std::string host_id;
        bool peer_to_peer = false;
        bool ended = false;
        std::optional<CompatState> rating;
    };
    // Any thread; in the table's own order. The table's lock is held only while it is copied.
    std::vector<HostSummary> hosts() const;

    Timing const& timing() const { return m_timing; }

    // The executor the actors run on. A task that spends its life waiting on them (the page's
    // gw_request) runs there too, so that its request and answer cross no thread. Any thread.
    asio::any_io_executor executor() const;

private:
    void connect_now(std::string host_id, ConnectTarget target, std::shared_ptr<EventSink> sink);
    using HostTable = std::map<std::string, std::unique_ptr<detail::HostHandle>, std::less<>>;
    // Empties the table and aborts every actor that was in it; the handles, to wait on.
    HostTable take_hosts();
    // A request up to its queueing; the failure when it ends there. `here` is the caller's executor.
    std::optional<GatewayError> start_request(detail::Relay& relay, std::string method, nlohmann::json params,
        std::optional<std::string> page, asio::any_io_executor const& here);
    // What a request that has ended gives its caller.
    static std::variant<RequestReply, ResultText> finish_request(detail::Relay& relay);

    // Declared first, so that it goes last: everything below may hold its executor.
    std::unique_ptr<detail::OwnThread> m_own;
    std::optional<asio::any_io_executor> m_executor;
    Timing m_timing;
    std::shared_ptr<BundledGw> m_bundled;
    mutable std::mutex m_page_mutex;
    std::optional<std::string> m_current_page;
    mutable std::mutex m_hosts_mutex;
    HostTable m_hosts;
};

}
