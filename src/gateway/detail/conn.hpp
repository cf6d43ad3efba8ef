// One live connection to a host's gateway, from the handshake to its end: the line reader, the
// one writer slot every outgoing line passes through, the requests in flight, the connection's own
// writes, and the health ping. It runs inside the host's actor task and takes no lock.
//
// The serve loop keeps each of its sources running at most once at a time (a read, a write, one
// timer for the health tick and the attach retries) and sleeps on one wake-up, the host's bell,
// which whoever queues a command for the host rings too. What a source got waits in the
// connection until the loop takes it, so nothing is lost when several finish together; a command
// taken but not handled when the connection ends goes to the next connection of the host. Work
// that is already there (a line that fits the socket, bytes that have arrived, a queued command)
// is taken without waiting.
//
//   Conn conn(host, std::move(reader), std::move(writer));
//   if (auto failed = co_await conn.handshake(used_target)) co_return *failed;
//   auto backlog = conn.drain_backlog(commands);
//   auto exit = co_await conn.serve(commands, std::move(backlog));
//   conn.fail_pending();
#pragma once

#include "gateway/compat.hpp"
#include "gateway/detail/bell.hpp"
#include "gateway/detail/line_reader.hpp"
#include "gateway/messages.hpp"
#include "gateway/stream.hpp"
#include "gateway/subscriptions.hpp"
#include "gateway/target.hpp"
#include "gateway/timing.hpp"
#include "rt/queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace gateway::detail {

using Clock = std::chrono::steady_clock;

// What a host's actor lends to each of its connections, kept across reconnects.
struct HostState {
    std::string host_id;
    std::shared_ptr<EventSink> sink;
    std::shared_ptr<CompatSender> compat;
    SubscriptionStore subscriptions;
    std::uint64_t next_id = 1; // every line with an id takes the next one; never reset
    std::chrono::milliseconds backoff { 500 };
    std::shared_ptr<Activity> activity;
    Timing timing;
    // The reader of the shipped gw whose version gateways are rated against; the program's own
    // when empty.
    std::shared_ptr<BundledGw> bundled;
    // Rung by whoever queues a command for the host, and by the connection's own sources.
    std::shared_ptr<Bell> bell = std::make_shared<Bell>();
    // A command that a connection had taken off the queue but not yet handled when it ended: the
    // next connection takes it first, as if it had stayed in the queue.
    std::shared_ptr<std::deque<ActorCommand>> carried = std::make_shared<std::deque<ActorCommand>>();
};

// The line in the writer slot.
struct OutgoingFrame {
    std::string line; // with its final "\n"
    std::optional<std::string> attach_subscription;
    std::optional<std::string> retry_subscription;
    std::size_t written = 0;
    std::uint64_t id = 0;
    bool is_ping = false;
    bool cancellable = false;
};

// A request whose line has been prepared and whose answer has not come.
struct Pending {
    std::uint64_t held_ms = 0;
    Clock::time_point sent_at;
    ReplySender reply;
    std::string method;
};

// A line the connection writes for itself.
struct InternalWrite {
    enum class Kind {
        attach,
        detach,
    };
    Kind kind;
    std::string subscription_id;
    std::string_view why; // for an attach: "reconnect", "gateway no longer blocked", "transient detach"
    bool retry = false;
};

// The auth request (`id` included): with the pairing token, or in account mode without one.
nlohmann::json auth_frame(std::uint64_t id, std::optional<std::string> const& token);

struct AuthRefusal {
    std::string text;
    bool retry = false;
};

// What an auth reply's "error" member means for the connection.
AuthRefusal auth_refusal(nlohmann::json const& error, bool account_mode);

// {"id":id,"method":method,"params":params} and "\n", compact, keys in ascending order.
std::string encode_request(std::uint64_t id, std::string_view method, nlohmann::json const& params);

// The params of hello and of the health ping.
nlohmann::json hello_params();

class Conn {
public:
    Conn(HostState& host, std::unique_ptr<ByteReader> reader, std::unique_ptr<ByteWriter> writer);
    ~Conn();
    Conn(Conn const&) = delete;
    Conn& operator=(Conn const&) = delete;

    // Auth (peer-to-peer targets only), hello, rating and the announcement to the page. Nothing on
    // success; otherwise how the attempt ends.
    asio::awaitable<std::optional<ActorLoopExit>> handshake(ConnectTarget const& used);

    bool blocked() const { return m_blocked; }

    // The commands that queued while the connection was being made, without waiting for more.
    std::deque<ActorCommand> drain_backlog(rt::QueueReceiver<ActorCommand>& commands);

    // Queues an attach write for every stored subscription that is neither attached on this
    // connection nor already queued for attach. `why` is one of the static reason texts
    // ("reconnect", "gateway no longer blocked").
    void resubscribe_all(std::string_view why);

    // The loop of the live connection, until the command queue closes (shutdown) or the connection
    // is lost.
    asio::awaitable<ActorLoopExit> serve(rt::QueueReceiver<ActorCommand>& commands, std::deque<ActorCommand> backlog);

    // Answers every request still in flight with "connection lost".
    void fail_pending();

    // Tells a page the connection's state: its rating, the hello result, an unhealthy state.
    void announce();

    // One command, taken when the writer slot is empty. Never waits.
    void handle_request(ActorCommand command);

private:
    struct Sources;

    asio::awaitable<std::expected<void, std::error_code>> write_all(std::string_view bytes);
    asio::awaitable<std::error_code> write_line(std::string const& text);
    asio::awaitable<std::expected<nlohmann::json, std::string>> read_reply(std::uint64_t id);
    asio::awaitable<std::optional<ActorLoopExit>> p2p_auth(P2pTarget const& target);
    asio::awaitable<std::optional<ActorLoopExit>> hello_handshake(bool& has_hello);
    asio::awaitable<std::string> expected_version();
    asio::awaitable<void> rate_compat(bool has_hello);

    void handle_request_command(RequestCommand command);
    void handle_page_change(PageChangeCommand const& command);
    void discard_cancelled_write();
    void prepare_internal_write();
    void put_frame(OutgoingFrame frame);

    // The sources of the serve loop: each runs at most once at a time, leaves what it got in
    // `m_sources` and wakes the loop.
    bool takes_commands(std::deque<ActorCommand> const& backlog) const;
    void start_read();
    void start_write();
    void arm_timer(Clock::time_point when);
    asio::awaitable<bool> wait_for_sources();

    std::optional<ActorLoopExit> on_written(IoResult result);
    void on_frame_written();
    std::optional<ActorLoopExit> on_write_failed(std::error_code const& error);
    asio::awaitable<std::optional<ActorLoopExit>> on_lines();
    // Answers the request in flight that a plain result line is for, without parsing the line.
    // False when the line is anything else, which is then read the ordinary way.
    bool answer_plain_reply(std::string_view text);
    // A line over the bound was skipped: the request it answers (by the id at its start) fails
    // with a sentence that says so; the connection goes on.
    void fail_too_long(std::string_view start, std::size_t bytes);
    void note_round_trip(Pending const& pending) const;
    asio::awaitable<std::optional<CompatState>> handle_frame(nlohmann::json& value);
    asio::awaitable<std::optional<CompatState>> maybe_recompute_compat(nlohmann::json const& pong);
    asio::awaitable<void> apply_rating(CompatState state);
    std::optional<ActorLoopExit> health_tick();
    void queue_due_retries();
    std::optional<Clock::time_point> earliest_retry() const;

    // A request's line, built in the buffer of the line written before it.
    std::string encode_line(std::uint64_t id, std::string_view method, nlohmann::json const& params);
    void keep_pending(std::uint64_t id, Pending pending);
    Pending take_pending(std::map<std::uint64_t, Pending>::iterator entry);

    HostState& m_host;
    std::shared_ptr<Sources> m_sources;
    LineReader m_lines;
    std::optional<OutgoingFrame> m_outgoing;
    std::deque<InternalWrite> m_internal;
    std::map<std::uint64_t, Pending> m_pending;
    // Entries of answered requests, kept for the next ones so that a request in flight costs no
    // allocation of its own there.
    std::vector<std::map<std::uint64_t, Pending>::node_type> m_spare_pending;
    // The buffer of the last line written, which the next line is built in, and the JSON writer's
    // way onto a line.
    std::string m_spare_line;
    struct LineOutput;
    std::shared_ptr<LineOutput> m_line_output;
    RetrySchedules m_retries;
    std::set<std::string, std::less<>> m_attached;
    nlohmann::json m_hello_result;
    std::optional<std::uint64_t> m_ping_id;
    std::optional<Clock::time_point> m_ping_sent_at;
    bool m_ping_queued = false;
    // When the writer last moved bytes, in activity milliseconds: a peer that takes our bytes is
    // still there even when it has nothing to say.
    std::uint64_t m_wrote_ms = 0;
    bool m_healthy = true;
    bool m_blocked = false;
    Clock::time_point m_next_tick;
    std::unique_ptr<asio::steady_timer> m_timer;
    std::unique_ptr<ByteWriter> m_writer;
};

}
