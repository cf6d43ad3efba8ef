// The records that cross the pieces of the gateway client: an event for the page and the sink that
// carries it, the two commands on a host's actor queue, and the outcome of one connection attempt.
//
//   gateway::emit_gw_event(*sink, "local", "gateway.health", {{"healthy", false}});
//   commands.send(gateway::RequestCommand { "session.list", page, now, params, std::move(reply) });
#pragma once

#include "gateway/error.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace gateway {

// One event for the page: a daemon's notification or one of the client's own gateway events.
struct GwEventPayload {
    std::string host_id;
    std::string method;
    nlohmann::json params;

    // Appends {"host_id":…,"method":…,"params":…} (compact, keys in this order) to `out`.
    void append_json(std::string& out) const;
};

// Where a host's events go; connections never learn what is behind it. `emit` may be called from
// any thread and never fails.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(GwEventPayload payload) = 0;
};

void emit_gw_event(EventSink& sink, std::string_view host_id, std::string_view method, nlohmann::json params);

// What a request's caller receives: the gateway's result, or why there is none.
using RequestReply = std::expected<nlohmann::json, GatewayError>;

// A gateway result as compact JSON text, exactly as `detail::append_json` writes the parsed value:
// what the page receives, taken from the reply line without parsing it.
struct ResultText {
    std::string text;
};

namespace detail {
struct ReplyState;
}

// The actor's end of a request's answer: one value, sent once, from the actor's strand. Dropping it
// unsent tells the caller that no answer comes. Made with the caller's end by `detail::reply_channel`.
class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<detail::ReplyState> state);
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept;
    ~ReplySender();

    // Sends the answer. False when it cannot arrive: the caller has given up (its deadline passed,
    // or it has gone), or an answer was sent before.
    bool send(RequestReply value);
    // The same for a result that came as text; a caller that wants the value parses it.
    bool send_text(ResultText text);
    // Whether the caller has given up, so that an answer sent now would reach no one.
    bool is_closed() const;

private:
    void drop();

    std::shared_ptr<detail::ReplyState> m_state;
};

// A request for the host's gateway, from a page (with its page id) or from the native side.
struct RequestCommand {
    std::string method;
    std::optional<std::string> page;
    std::chrono::steady_clock::time_point queued_at;
    nlohmann::json params;
    ReplySender reply;
};

// A page load registered for gateway events: the connection lets go of other pages'
// subscriptions and, when the page changed, tells the new page its state.
struct PageChangeCommand {
    std::string page;
    bool changed = false;
};

using ActorCommand = std::variant<RequestCommand, PageChangeCommand>;

// How one connection attempt ended.
struct ActorLoopExit {
    enum class Kind {
        shutdown, // the command queue closed: every sender has gone
        retarget, // the host was given a new target while the attempt ran
        lost,     // worth another attempt after the backoff
        fatal,    // the gateway refused the connection for good
    };
    Kind kind;
    std::string reason; // for lost and fatal

    static ActorLoopExit shutdown() { return { Kind::shutdown, {} }; }
    static ActorLoopExit retarget() { return { Kind::retarget, {} }; }
    static ActorLoopExit lost(std::string reason) { return { Kind::lost, std::move(reason) }; }
    static ActorLoopExit fatal(std::string reason) { return { Kind::fatal, std::move(reason) }; }

    friend bool operator==(ActorLoopExit const&, ActorLoopExit const&) = default;
};

}
