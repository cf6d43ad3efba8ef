/*
 * Runs one gateway connection from its handshake to the exit value that tells the caller why it
 * ended. The handshake authenticates where the target needs it, says hello and rates the peer's
 * version; it reads replies straight from the line reader, so it has to be over before the serve
 * loop starts. That loop then shares one task among incoming lines, a timer, queued commands and a
 * single outgoing line, and matches answers to requests by id. The id counter and the stored
 * subscriptions belong to the host state and outlast the connection, which is how a later
 * connection can attach them again.
 */
#include "gateway/detail/conn.hpp"

#include "build_config.hpp"
#include "gateway/detail/json_text.hpp"
#include "gateway/detail/race.hpp"
#include "gateway/detail/result_scan.hpp"
#include "json/strict.hpp"
#include "logging/log.hpp"
#include "rt/timeout.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

namespace gateway::detail {

namespace {

using nlohmann::json;

// The logger is looked up on the first call rather than during static initialisation, and the same
// pointer is handed out afterwards.
std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("gateway");
    return log;
}

// Sent in hello and compared for equality with the peer's number: a peer that answers 2 is refused
// just like one that answers 0.
constexpr std::uint64_t CLIENT_PROTOCOL = 1;
// This limit and the next only decide when a warning is logged; neither ends a request. This one
// applies to what is left of the round trip after the time the request itself asked to be held.
constexpr std::uint64_t SLOW_ANSWER_MS = 1000;
constexpr std::uint64_t SLOW_QUEUE_MS = 1000;
// Lines handled in one round before the other sources get their turn.
constexpr int LINES_PER_ROUND = 64;

// Takes 7 whether it is stored signed or unsigned; -1, 7.0 and "7" all give nothing.
std::optional<std::uint64_t> as_u64(json const& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    // The parser stores non-negative numbers as unsigned, but a json built from a signed C++
    // integer stays signed even when it is positive, so that case is read here.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::int64_t> as_i64(json const& value)
{
    if (value.is_number_unsigned()) {
        auto const number = value.get<std::uint64_t>();
        // 9223372036854775808 and above would come out of the cast as a negative number, so they
        // count as no value.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

// The pointer looks into `object` and is good only while that object is alive and unchanged. A key
// whose value is JSON null is still found; only a missing key or a non-object gives a null
// pointer.
json const* member(json const& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Returns a copy, so callers may move parts out of the object afterwards. A value of another type
// is treated like a missing one.
std::optional<std::string> string_member(json const& object, std::string_view key)
{
    if (auto const* value = member(object, key); value && value->is_string())
        return value->get<std::string>();
    return std::nullopt;
}

// An error that is no object, or whose code is no integer, gives an empty optional, which compares
// unequal to every code the callers test for.
std::optional<std::int64_t> error_code_of(json const& error)
{
    if (auto const* code = member(error, "code"))
        return as_i64(*code);
    return std::nullopt;
}

// Rounds down, so 1999 microseconds are 1 ms. A negative duration becomes 0, because the cast to
// unsigned would turn it into a huge number.
std::uint64_t whole_ms(Clock::duration duration)
{
    if (duration.count() < 0)
        return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// Builds the line without its newline. The handshake passes it to write_line, which sends the
// newline itself, while encode_request adds one for the serve loop's slot.
std::string request_text(std::uint64_t id, std::string_view method, json const& params)
{
    std::string text;
    // The fixed pieces and the method's quotes take 29 bytes, which leaves 19 for the id's digits.
    // The params are not counted, so the string grows while they are appended.
    text.reserve(48 + method.size());
    text += "{\"id\":";
    text += std::to_string(id);
    text += ",\"method\":";
    append_json_string(text, method);
    text += ",\"params\":";
    append_json(text, params);
    text += '}';
    return text;
}

// At most `most` bytes of `text`, never cut inside a UTF-8 sequence; an ellipsis marks a cut.
std::string cut_text(std::string_view text, std::size_t most)
{
    if (text.size() <= most)
        return std::string(text);
    auto cut = most;
    // text[cut] is the first byte to be dropped. If it is a continuation byte, the cut would split
    // a character, so it moves back to that character's lead byte and drops it whole. With a limit
    // of 120 and a two-byte character at 119 and 120, 119 bytes are kept.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(text.substr(0, cut)) + "\u2026";
}

// A frame that is neither a response nor a notification, as a log line carries it: its kind, its
// length and its first bytes (a frame may be megabytes long).
std::string stray_frame(json const& value)
{
    constexpr std::size_t SHOWN_BYTES = 120;
    auto const text = compact_json(value);
    return "kind=" + std::string(value.type_name()) + " bytes=" + std::to_string(text.size()) + " start="
        + cut_text(text, SHOWN_BYTES);
}

// The reader's error ends with the token it was reading, which may be most of a long line.
constexpr std::size_t SHOWN_PARSE_ERROR_BYTES = 200;

// The id a reply line starts with, `{"id":N`, as the gateway writes its replies; nothing when the
// line starts otherwise.
std::optional<std::uint64_t> leading_id(std::string_view start)
{
    auto skip_space = [&] {
        while (!start.empty() && (start.front() == ' ' || start.front() == '\t'))
            start.remove_prefix(1);
    };
    auto take = [&](std::string_view word) {
        skip_space();
        if (!start.starts_with(word))
            return false;
        start.remove_prefix(word.size());
        return true;
    };
    // A word that fails to match may already have used up blanks, which does no harm: `start` is
    // this function's own view, and the scan ends right here.
    if (!take("{") || !take("\"id\"") || !take(":"))
        return std::nullopt;
    skip_space();
    std::uint64_t id = 0;
    // from_chars takes no sign for an unsigned type and reports a number beyond 64 bits as an
    // error, so neither `-1` nor an overflowing id gets through.
    auto const [end, error] = std::from_chars(start.data(), start.data() + start.size(), id);
    if (error != std::errc() || end == start.data())
        return std::nullopt;
    // The caller may hold only the first bytes of a line. If `{"id":123,` was cut to `{"id":12`,
    // the digits would read as request 12 and the wrong caller would be failed; an empty rest
    // rules that out.
    std::string_view const rest(end, static_cast<std::size_t>(start.data() + start.size() - end));
    // The number must have ended: a cut in its middle is no id.
    if (rest.empty() || !(rest.front() == ',' || rest.front() == '}' || rest.front() == ' ' || rest.front() == '\t'))
        return std::nullopt;
    return id;
}

// Shifting by 20 bits divides by 1048576 and rounds down: 1572864 bytes read "1 MiB", and anything
// smaller than one MiB reads "0 MiB".
std::string size_text(std::size_t bytes)
{
    return fmt::format("{} MiB", bytes >> 20);
}

}

json auth_frame(std::uint64_t id, std::optional<std::string> const& token)
{
    // nlohmann takes a braced list of pairs that start with a string as an object, so each branch
    // makes an object with one key and not a nested array.
    json params = token ? json { { "token", *token } } : json { { "account", true } };
    return json { { "id", id }, { "method", "auth" }, { "params", std::move(params) } };
}

// The flag in the result tells p2p_auth whether to end with `lost` (true) or `fatal` (false). The
// two known codes are tested before the account mode, so the "too old" text covers every other
// error in that mode, one without a code included.
AuthRefusal auth_refusal(json const& error, bool account_mode)
{
    auto const code = error_code_of(error);
    if (code == -32003)
        return { "Couldn't check your account \u2014 try again", true };
    if (code == -32002)
        return { "Sign in with the account this machine is linked to", false };
    if (account_mode)
        return { "This machine's gateway is too old to sign in with an account: update it, or pair it with a pairing string", false };
    return { "gateway rejected token (authentication failed)", false };
}

// The newline is part of the returned text, because the serve loop writes a frame from one buffer
// and counts it as sent when its last byte has gone.
std::string encode_request(std::uint64_t id, std::string_view method, json const& params)
{
    auto line = request_text(id, method, params);
    line += '\n';
    return line;
}

// Health pings send the same params as the opening hello, so a pong carries the version again and
// maybe_recompute_compat can notice a change on a live connection.
json hello_params()
{
    return json { { "client_version", build_config::APP_VERSION }, { "protocol", CLIENT_PROTOCOL } };
}

// What the serve loop's sources left for it, shared with their completions, which may run after
// the connection has gone. Everything here is touched on the actor's strand only.
struct Conn::Sources {
    // Cleared by the connection's destructor. A completion that finds it false returns without
    // storing a result or ringing the host's bell, which by then may serve another connection.
    bool alive = true;
    // True from start_read until its completion runs. It keeps the loop from starting a second
    // read, and from filling the same reader with fill_now meanwhile.
    bool reading = false;
    std::optional<IoResult> read_result;
    bool writing = false;
    std::optional<IoResult> write_result;
    // Number of the newest wait. A completion that carries an older number was overtaken by a
    // later arm_timer and is ignored.
    std::uint64_t timer_generation = 0;
    // The moment the running wait is set for, empty once it has fired; arm_timer compares against
    // it so that the wait is not restarted in each round.
    std::optional<Clock::time_point> timer_at;
    // Only ends the loop's wait. Whether a tick or a retry is due is decided by comparing the
    // clock, so clearing the flag loses nothing.
    bool timer_fired = false;
    // Wakes the serve loop; a wake while the loop is not waiting ends its next wait at once. The
    // host's, which those who queue commands for it ring too.
    std::shared_ptr<Bell> bell;

    // From the sources' completions, which run where the loop runs.
    void wake() { bell->ring_here(); }
};

// Takes ownership of both stream halves, but only refers to the host state, which must outlive the
// connection. The hello result starts as JSON null, from which no version or platform can be read.
Conn::Conn(HostState& host, std::unique_ptr<ByteReader> reader, std::unique_ptr<ByteWriter> writer)
    : m_host(host)
    , m_sources(std::make_shared<Sources>())
    , m_lines(std::move(reader), host.timing.max_line_bytes)
    , m_hello_result(nullptr)
    , m_writer(std::move(writer))
{
    m_sources->bell = host.bell;
}

Conn::~Conn()
{
    // A connection dropped before its serve loop returned (a new target won the race, the actor
    // was stopped) loses its requests in flight like any other lost connection.
    if (!m_pending.empty())
        fail_pending();
    // Whatever is still running finds the connection gone; the streams close before their buffers go.
    m_sources->alive = false;
    // The timer is made at the start of serve, so a connection dropped during its handshake has
    // none.
    if (m_timer)
        m_timer->cancel();
    m_writer->close();
    m_lines.reader().close();
}

// --- handshake

asio::awaitable<std::expected<void, std::error_code>> Conn::write_all(std::string_view bytes)
{
    // A stream may take only part of what it is offered: if 4 of 10 bytes go, the next write
    // starts at the fifth. The view must stay valid across all the awaits. Empty input succeeds
    // without a write.
    while (!bytes.empty()) {
        auto const result = co_await write_some(*m_writer, std::span<char const>(bytes.data(), bytes.size()));
        if (result.error)
            co_return std::unexpected(result.error);
        // No bytes and no error would repeat this loop for ever, so it counts as a failure.
        if (result.bytes == 0)
            co_return std::unexpected(write_zero_error());
        bytes.remove_prefix(result.bytes);
    }
    co_return std::expected<void, std::error_code>();
}

// The text is taken by reference and has to live until the await ends. The temporaries the
// handshake passes do, since they last to the end of the awaiting expression.
asio::awaitable<std::error_code> Conn::write_line(std::string const& text)
{
    // The text and its newline go as two writes, so that the text is never copied to join them.
    // The streams here keep nothing back, so there is nothing to flush afterwards.
    if (auto written = co_await write_all(text); !written)
        co_return written.error();
    if (auto written = co_await write_all("\n"); !written)
        co_return written.error();
    co_return std::error_code();
}

// Reads until the reply with this id arrives, skipping blank or unreadable lines and replies to
// other ids, and passing notifications on. It has no deadline of its own; the callers wrap it in
// one. A reply that holds an `error` is returned like any other, for the caller to judge.
asio::awaitable<std::expected<json, std::string>> Conn::read_reply(std::uint64_t id)
{
    while (true) {
        co_await m_lines.fill();
        auto next = m_lines.take();
        if (!next)
            co_return std::unexpected(std::string("cancelled"));
        if (next->kind == LineReader::Next::Kind::end)
            co_return std::unexpected(std::string("connection closed during hello"));
        if (next->kind == LineReader::Next::Kind::error)
            co_return std::unexpected("read error during hello: " + next->error);
        // Only the start of such a line is at hand. If it is the awaited answer, waiting on could
        // end only in the timeout, so the failure is reported now; other long lines are skipped.
        if (next->kind == LineReader::Next::Kind::too_long) {
            if (leading_id(next->text) == id)
                co_return std::unexpected(fmt::format("the gateway's answer to hello was longer than {}", size_text(m_host.timing.max_line_bytes)));
            continue;
        }
        auto const text = trim(next->text);
        if (text.empty())
            continue;
        // The leading `::` reaches the project's json namespace; plain `json` names the nlohmann
        // type here.
        auto parsed = ::json::parse_strict(text);
        if (!parsed || !parsed->is_object())
            continue;
        auto& object = *parsed;
        // `method` is tested before `id`, so a line that has both is taken as a notification and
        // never as the answer.
        if (auto method = string_member(object, "method")) {
            // The daemon may speak before it answers; what it says still reaches the page.
            json params = nullptr;
            if (auto it = object.find("params"); it != object.end())
                params = std::move(*it);
            m_host.sink->emit(GwEventPayload { m_host.host_id, std::move(*method), std::move(params) });
            continue;
        }
        if (auto const* reply_id = member(object, "id"); reply_id && as_u64(*reply_id) == id)
            co_return std::move(object);
    }
}

// An empty result means success. Write errors, read errors and timeouts end as `lost`; an error
// reply ends as `lost` or `fatal`, as auth_refusal decides.
asio::awaitable<std::optional<ActorLoopExit>> Conn::p2p_auth(P2pTarget const& target)
{
    // Ids come from the host's counter and not from one per connection, so a reconnect does not
    // start again at numbers already used.
    auto const id = m_host.next_id++;
    if (auto error = co_await write_line(compact_json(auth_frame(id, target.token))))
        co_return ActorLoopExit::lost("failed to send auth: " + error_text(error));
    bool const account_mode = !target.token;
    auto const limit = account_mode ? m_host.timing.auth_account_timeout : m_host.timing.auth_token_timeout;
    // Two layers come back: an empty outer optional means the time ran out, and an error inside
    // means that reading failed. Only after both tests may `**reply` be used as the object.
    auto reply = co_await rt::with_timeout(read_reply(id), limit);
    if (!reply)
        co_return ActorLoopExit::lost("auth handshake timed out");
    if (!*reply)
        co_return ActorLoopExit::lost(std::move(*reply).error());
    // Any reply without an `error` key counts as accepted; its result is not looked at.
    if (auto const* error = member(**reply, "error")) {
        auto refusal = auth_refusal(*error, account_mode);
        co_return refusal.retry ? ActorLoopExit::lost(std::move(refusal.text)) : ActorLoopExit::fatal(std::move(refusal.text));
    }
    co_return std::nullopt;
}

// On success both `has_hello` and m_hello_result have been set, as rate_compat and the connected
// event rely on them. Any exit returned here leaves m_hello_result as it was.
asio::awaitable<std::optional<ActorLoopExit>> Conn::hello_handshake(bool& has_hello)
{
    auto const id = m_host.next_id++;
    if (auto error = co_await write_line(request_text(id, "hello", hello_params())))
        co_return ActorLoopExit::lost("failed to send hello: " + error_text(error));
    auto reply = co_await rt::with_timeout(read_reply(id), m_host.timing.hello_timeout);
    if (!reply) {
        co_return ActorLoopExit::lost(fmt::format("hello handshake with `{}` timed out after {}ms", m_host.host_id,
            m_host.timing.hello_timeout.count()));
    }
    if (!*reply)
        co_return ActorLoopExit::lost(std::move(*reply).error());
    auto& object = **reply;
    // Taken out before the error test, since the branch for a daemon without `hello` stores it
    // too; it stays null if the reply has none.
    json result = nullptr;
    if (auto it = object.find("result"); it != object.end())
        result = std::move(*it);

    if (auto const* error = member(object, "error")) {
        // -32601 is JSON-RPC's "method not found". It is the one error that lets the handshake go
        // on; any other ends the connection for good.
        if (error_code_of(*error) == -32601) {
            // A daemon from before `hello`: connected, but rated too old and blocked.
            has_hello = false;
            m_hello_result = std::move(result);
            co_return std::nullopt;
        }
        auto const message = string_member(*error, "message");
        co_return ActorLoopExit::fatal("gateway rejected hello: " + message.value_or("hello rejected"));
    }

    auto const* protocol_value = member(result, "protocol");
    // A protocol that is missing, negative or no integer, such as "1" or 1.5, is handled as
    // absent.
    auto const protocol = protocol_value ? as_u64(*protocol_value) : std::nullopt;
    if (!protocol)
        co_return ActorLoopExit::fatal("hello response missing `protocol` field");
    // The event goes out before the exit and carries both numbers, which the exit itself holds
    // only as text.
    if (*protocol != CLIENT_PROTOCOL) {
        emit_gw_event(*m_host.sink, m_host.host_id, "gateway.protocol_mismatch",
            json { { "client", CLIENT_PROTOCOL }, { "gateway", *protocol } });
        co_return ActorLoopExit::fatal(fmt::format("protocol mismatch: client={}, gateway={}", CLIENT_PROTOCOL, *protocol));
    }
    has_hello = true;
    m_hello_result = std::move(result);
    co_return std::nullopt;
}

asio::awaitable<std::string> Conn::expected_version()
{
    if (m_host.bundled)
        co_return co_await expected_gw_version(*m_host.bundled);
    co_return co_await expected_gw_version();
}

// Rates the peer from the stored hello result and publishes the outcome. It must run after
// hello_handshake and before anything is attached, because m_blocked is decided here.
asio::awaitable<void> Conn::rate_compat(bool has_hello)
{
    auto version = string_member(m_hello_result, "gateway_version");
    auto expected = co_await expected_version();
    // The rating is worked out before publish_compat, since both version strings are moved into
    // that call. Without `hello` the state is too_old whatever the versions say.
    auto const state = has_hello ? compute_compat(version, expected) : CompatState::too_old;
    publish_compat(*m_host.sink, m_host.host_id, *m_host.compat, std::move(version), std::move(expected),
        string_member(m_hello_result, "gateway_platform"), state);
    // This flag holds back the connection's own attaches, detaches and retries. Requests from the
    // page are checked against the published rating instead, in handle_request_command.
    m_blocked = is_blocking(state);
}

// Authentication goes first and only for a P2pTarget. An empty result means that the connection is
// ready to serve.
asio::awaitable<std::optional<ActorLoopExit>> Conn::handshake(ConnectTarget const& used)
{
    if (auto const* p2p = used.get<P2pTarget>()) {
        if (auto failed = co_await p2p_auth(*p2p))
            co_return failed;
    }
    bool has_hello = true;
    if (auto failed = co_await hello_handshake(has_hello))
        co_return failed;
    co_await rate_compat(has_hello);
    if (has_hello)
        LOG()->info("hello ok, protocol {} negotiated host_id={}", CLIENT_PROTOCOL, m_host.host_id);
    else
        LOG()->warn("gateway has no `hello` method \u2014 too old, traffic blocked host_id={}", m_host.host_id);
    // Sent after the rating has been published, so whoever reacts to this event finds the compat
    // value already set.
    emit_gw_event(*m_host.sink, m_host.host_id, "gateway.connected", m_hello_result);
    co_return std::nullopt;
}

// --- commands and the writer slot

std::deque<ActorCommand> Conn::drain_backlog(rt::QueueReceiver<ActorCommand>& commands)
{
    // Carried commands were taken earlier than those still in the queue, so they come first.
    // Requests keep their order in the returned list, while page changes are applied on the spot
    // and not returned.
    std::deque<ActorCommand> backlog;
    auto take = [&](ActorCommand command) {
        if (auto const* change = std::get_if<PageChangeCommand>(&command)) {
            // Nothing is attached on this connection yet: forgetting is all there is to do.
            (void)release_other_pages(m_host.subscriptions, change->page);
            return;
        }
        auto& request = std::get<RequestCommand>(command);
        // The command itself still goes into the backlog. handle_request_command will find its id
        // not attached and answer the caller with null, unless an attach ahead of it has gone out
        // by then.
        if (request.method == "session.detach") {
            // Forgotten now, so that the resubscribe that follows does not attach it again.
            if (auto id = string_member(request.params, "subscription_id"))
                m_host.subscriptions.erase(*id);
        }
        backlog.push_back(std::move(command));
    };
    while (!m_host.carried->empty()) {
        auto command = std::move(m_host.carried->front());
        m_host.carried->pop_front();
        take(std::move(command));
    }
    while (auto command = commands.try_receive())
        take(std::move(*command));
    return backlog;
}

void Conn::resubscribe_all(std::string_view why)
{
    // 1. What is already on its way needs no second attach.
    std::set<std::string_view> queued;
    // The views in `queued` point into the entries of m_internal, which stays unchanged until the
    // last lookup below is done.
    for (auto const& write : m_internal)
        if (write.kind == InternalWrite::Kind::attach)
            queued.insert(write.subscription_id);
    // 2. Everything else that is stored and not attached here. The lines are made one at a time
    // when the slot is free, so each carries the newest cursor.
    std::vector<std::string> missing;
    for (auto const& [id, info] : m_host.subscriptions)
        if (!m_attached.contains(id) && !queued.contains(id))
            missing.push_back(id);
    // With the retry flag false, prepare_internal_write skips the entry if the subscription has
    // been attached or forgotten by the time its turn comes.
    for (auto& id : missing)
        m_internal.push_back(InternalWrite { InternalWrite::Kind::attach, std::move(id), why, false });
}

void Conn::put_frame(OutgoingFrame frame)
{
    // Checked in every build: a second line in the slot would be written over the first.
    if (m_outgoing) {
        LOG()->critical("one bounded writer slot: a line was put in while another waits host_id={}", m_host.host_id);
        // abort() runs no destructors, so a message still buffered by the logger could be lost;
        // stderr is not buffered.
        std::fputs("one bounded writer slot\n", stderr);
        std::abort();
    }
    m_outgoing.emplace(std::move(frame));
}

// The writer slot must be empty on entry, because a request may end in put_frame, which aborts on
// a full slot. serve checks this before both of its calls.
void Conn::handle_request(ActorCommand command)
{
    if (auto* request = std::get_if<RequestCommand>(&command))
        handle_request_command(std::move(*request));
    else
        handle_page_change(std::get<PageChangeCommand>(command));
}

// A request ends in one of three ways: answered here without the gateway, dropped because its
// caller has left, or put into the writer slot with a pending entry under the same id.
void Conn::handle_request_command(RequestCommand command)
{
    auto const now = Clock::now();
    auto const queued_ms = whole_ms(now - command.queued_at);
    if (queued_ms > SLOW_QUEUE_MS)
        LOG()->warn("request sat queued before the actor read it method={} queued_ms={}", command.method, queued_ms);

    // Without a string subscription_id, an attach or detach passes through as an ordinary request
    // and none of the subscription records change.
    auto const subscription = string_member(command.params, "subscription_id");
    bool const attach = command.method == "session.attach" && subscription;
    bool const detach = command.method == "session.detach" && subscription;
    bool cancellable = true;

    if (detach) {
        // Forgotten before anything can return, so that neither a retry nor a later connection
        // attaches it again.
        m_host.subscriptions.erase(*subscription);
        m_retries.erase(*subscription);
        bool const blocked_now = blocked_refusal(m_host.compat->value()).has_value();
        if (blocked_now || !m_attached.contains(*subscription)) {
            // The gateway holds no such subscription on this connection: nothing to tell it.
            m_attached.erase(*subscription);
            command.reply.send(json(nullptr));
            return;
        }
        // Once the page has detached, the gateway must hear of it whatever the caller does.
        cancellable = false;
    } else {
        // Tested only on this branch: a detach must take effect even if its caller has gone,
        // whereas any other request without a caller has no use.
        if (command.reply.is_closed()) {
            LOG()->warn("dropping queued request whose caller already gave up method={} queued_ms={}", command.method, queued_ms);
            return;
        }
        // Some methods may pass even while the peer's version is blocked. The others are refused
        // with the published reason and never get an id.
        if (!passes_block(command.method)) {
            if (auto refusal = blocked_refusal(m_host.compat->value())) {
                command.reply.send(std::unexpected(std::move(*refusal)));
                return;
            }
        }
        if (attach) {
            // Stored before the line is written, so that a connection lost in between still leaves
            // the next one something to attach. An attach with a known id replaces its page,
            // params and cursor. Without a usable since_seq the cursor stays empty.
            AttachInfo info;
            if (auto const* since = member(command.params, "since_seq"))
                info.cursor = as_u64(*since);
            info.page = command.page;
            info.params = command.params;
            m_host.subscriptions.insert_or_assign(*subscription, std::move(info));
        }
    }

    // How long the request asks the gateway to hold its answer, used only for the slowness
    // warning. With wait_ms 30000, a round trip of 30500 ms is fine and one of 31500 ms is logged;
    // a missing or unusable value counts as 0.
    std::uint64_t held_ms = 0;
    if (auto const* wait = member(command.params, "wait_ms"))
        held_ms = as_u64(*wait).value_or(0);

    auto const id = m_host.next_id++;
    OutgoingFrame frame;
    frame.line = encode_line(id, command.method, command.params);
    frame.id = id;
    frame.cancellable = cancellable;
    if (attach)
        frame.attach_subscription = *subscription;
    put_frame(std::move(frame));

    // Counted as attached as soon as the line is in the slot, so that resubscribe_all does not
    // queue a second attach. discard_cancelled_write takes it back if the line is never sent.
    if (attach)
        m_attached.insert(*subscription);
    if (detach)
        m_attached.erase(*subscription);
    // Comes last because the reply and the method are moved away. `now` is a first value for
    // sent_at; on_frame_written replaces it once the line has gone.
    keep_pending(id, Pending { held_ms, now, std::move(command.reply), std::move(command.method) });
}

// Lines and pending entries are recycled only up to a size: one long line or a burst of requests
// does not stay with the connection.
constexpr std::size_t SPARE_LINE_BYTES = 4096;
constexpr std::size_t SPARE_PENDING_ENTRIES = 64;

// Where the JSON writer puts a line's params: onto the line being built, without an adapter
// made for each line.
struct Conn::LineOutput final : nlohmann::detail::output_adapter_protocol<char> {
    // Set only while encode_line is dumping params and null at other times, since it points at a
    // string local to that call.
    std::string* line = nullptr;

    void write_character(char c) override { line->push_back(c); }
    void write_characters(char const* text, std::size_t length) override { line->append(text, length); }
};

// Gives the same text as encode_request, but builds it in the buffer of an earlier line.
// on_frame_written hands that buffer back if it has stayed small.
std::string Conn::encode_line(std::uint64_t id, std::string_view method, json const& params)
{
    if (!m_line_output)
        m_line_output = std::make_shared<LineOutput>();
    auto line = std::move(m_spare_line);
    // A moved-from string is valid but its content is unspecified, so the member is set to a known
    // empty one. Clearing `line` afterwards keeps its capacity, which is the gain from reusing it.
    m_spare_line = std::string();
    line.clear();
    line += "{\"id\":";
    // The largest 64-bit id has 20 digits, so to_chars always has room and its error need not be
    // tested.
    char digits[24];
    auto const end = std::to_chars(digits, digits + sizeof digits, id).ptr;
    line.append(digits, end);
    line += ",\"method\":";
    append_json_string(line, method);
    line += ",\"params\":";
    m_line_output->line = &line;
    // With the `replace` handler, invalid UTF-8 in the params becomes a replacement character
    // instead of an exception. The class is in the library's detail namespace, so check this code
    // when the library is upgraded.
    nlohmann::detail::serializer<json> writer(m_line_output, ' ', json::error_handler_t::replace);
    // Compact, with non-ASCII text left as UTF-8. Newlines within strings are written as escapes,
    // so the request stays on one line, which the framing depends on.
    writer.dump(params, false, false, 0);
    m_line_output->line = nullptr;
    line += "}\n";
    return line;
}

// Puts the entry into a map node left by an answered request when there is one, which spares an
// allocation. The outcome is the same as insert_or_assign.
void Conn::keep_pending(std::uint64_t id, Pending pending)
{
    if (m_spare_pending.empty()) {
        m_pending.insert_or_assign(id, std::move(pending));
        return;
    }
    auto node = std::move(m_spare_pending.back());
    m_spare_pending.pop_back();
    // A map key may be changed only while its node is outside the map.
    node.key() = id;
    node.mapped() = std::move(pending);
    auto placed = m_pending.insert(std::move(node));
    // If the id was already present, insert hands the node back unused, so its value is moved over
    // the old entry.
    if (!placed.inserted)
        placed.position->second = std::move(placed.node.mapped());
}

// Removes the entry and gives its content to the caller, who must then send the reply. The
// iterator has to be valid and must not be used afterwards. Up to 64 emptied nodes are kept for
// keep_pending; further ones are freed.
Pending Conn::take_pending(std::map<std::uint64_t, Pending>::iterator entry)
{
    auto node = m_pending.extract(entry);
    auto pending = std::move(node.mapped());
    if (m_spare_pending.size() < SPARE_PENDING_ENTRIES)
        m_spare_pending.push_back(std::move(node));
    return pending;
}

// Drops what other pages had subscribed and tells the gateway only about ids attached on this
// connection, and only if the peer is not blocked. These detaches have no pending entry, so their
// answers end in handle_frame's branch for unknown ids.
void Conn::handle_page_change(PageChangeCommand const& command)
{
    auto const released = release_other_pages(m_host.subscriptions, command.page);
    if (!released.empty()) {
        bool const blocked_now = blocked_refusal(m_host.compat->value()).has_value();
        for (auto const& id : released) {
            m_retries.erase(id);
            bool const was_attached = m_attached.erase(id) > 0;
            if (was_attached && !blocked_now)
                m_internal.push_back(InternalWrite { InternalWrite::Kind::detach, id, {}, false });
        }
        LOG()->info("page reloaded; released its subscriptions host_id={} released={}", m_host.host_id, released.size());
    }
    if (command.changed)
        announce();
}

void Conn::discard_cancelled_write()
{
    // A line that has been started must be finished, or the peer would read its first half joined
    // to the next line. During an asynchronous write the stream still refers to the buffer, so it
    // must not be freed either.
    if (!m_outgoing || !m_outgoing->cancellable || m_outgoing->written > 0 || m_sources->writing)
        return;
    auto pending = m_pending.find(m_outgoing->id);
    // health_tick may already have removed the entry of a caller who gave up, so a missing entry
    // means the same as a closed one.
    if (pending != m_pending.end() && !pending->second.reply.is_closed())
        return;
    // Nobody waits for this line and not a byte of it has gone: it is never written.
    if (pending != m_pending.end())
        m_pending.erase(pending);
    // Undoes what handle_request_command recorded for this attach; otherwise a later connection
    // would attach a subscription nobody asked for any more.
    if (auto const& subscription = m_outgoing->attach_subscription) {
        m_host.subscriptions.erase(*subscription);
        m_attached.erase(*subscription);
        m_retries.erase(*subscription);
    }
    m_outgoing.reset();
}

// Turns the first queued entry that still applies into a line and drops the stale ones ahead of
// it. It returns with either a line in the slot or an empty queue.
void Conn::prepare_internal_write()
{
    while (!m_outgoing && !m_internal.empty()) {
        auto write = std::move(m_internal.front());
        m_internal.pop_front();
        // Entries are dropped and not kept while the peer is blocked. apply_rating queues the
        // missing attaches anew when the block ends.
        if (m_blocked)
            continue;
        auto const id = m_host.next_id++;
        if (write.kind == InternalWrite::Kind::detach) {
            OutgoingFrame frame;
            frame.line = encode_request(id, "session.detach", json { { "subscription_id", write.subscription_id } });
            frame.id = id;
            put_frame(std::move(frame));
            return;
        }
        // The page may have detached after this entry was queued.
        auto stored = m_host.subscriptions.find(write.subscription_id);
        if (stored == m_host.subscriptions.end())
            continue;
        // A retry is judged by its schedule and a plain attach by m_attached. A missing schedule
        // means that the retry was cancelled in the meantime.
        if (write.retry && !m_retries.contains(write.subscription_id))
            continue;
        if (!write.retry && m_attached.contains(write.subscription_id))
            continue;
        // The cursor is read now, as the line is made, so that it is the newest one.
        json params = stored->second.params;
        if (params.is_object()) {
            // The stored params still carry the since_seq of the page's own attach. If that was 10
            // and the cursor now stands at 57, the line says 57; with no cursor the key is left
            // out.
            if (stored->second.cursor)
                params["since_seq"] = *stored->second.cursor;
            else
                params.erase("since_seq");
        }
        OutgoingFrame frame;
        frame.line = encode_request(id, "session.attach", params);
        frame.id = id;
        // Lets on_frame_written find the schedule and set the time of the next attempt.
        if (write.retry)
            frame.retry_subscription = write.subscription_id;
        LOG()->info("resubscribed host_id={} subscription_id={} since_seq={} why={}", m_host.host_id, write.subscription_id,
            stored->second.cursor ? std::to_string(*stored->second.cursor) : std::string("none"), write.why);
        m_attached.insert(write.subscription_id);
        put_frame(std::move(frame));
        return;
    }
}

void Conn::fail_pending()
{
    auto const now = Clock::now();
    // Emptied before the first reply is sent, so anything those replies set off finds no request
    // in flight.
    auto pending = std::exchange(m_pending, {});
    for (auto& [id, entry] : pending) {
        LOG()->warn("failing in-flight request: connection lost method={} waited_ms={}", entry.method, whole_ms(now - entry.sent_at));
        entry.reply.send(std::unexpected(GatewayError::transport("connection lost")));
    }
}

// Repeats the connection's present state for a page that has just loaded and missed the earlier
// events. Health is mentioned only when it is bad.
void Conn::announce()
{
    auto const info = m_host.compat->value();
    if (info.rated())
        emit_gw_event(*m_host.sink, m_host.host_id, "gateway.compat", compat_event_params(info));
    emit_gw_event(*m_host.sink, m_host.host_id, "gateway.connected", m_hello_result);
    if (!m_healthy)
        emit_gw_event(*m_host.sink, m_host.host_id, "gateway.health", json { { "healthy", false } });
}

// --- the serve loop

bool Conn::takes_commands(std::deque<ActorCommand> const& backlog) const
{
    // True only when everything taken earlier has been written. That keeps commands in their order
    // of arrival and guarantees the empty slot handle_request needs.
    return !m_outgoing && m_internal.empty() && backlog.empty();
}

asio::awaitable<ActorLoopExit> Conn::serve(rt::QueueReceiver<ActorCommand>& commands, std::deque<ActorCommand> backlog)
{
    // Commands taken for this connection but not yet handled when it ends were never written:
    // they go to the host's next connection, ahead of whatever else it carries.
    struct CarryOver {
        std::deque<ActorCommand>& backlog;
        std::deque<ActorCommand>& carried;
        ~CarryOver()
        {
            // Going from the back to the front keeps the order: a backlog of A, B placed before a
            // carried C gives A, B, C. As a destructor it runs on every way out of serve,
            // including when the coroutine is destroyed while waiting.
            while (!backlog.empty()) {
                carried.push_front(std::move(backlog.back()));
                backlog.pop_back();
            }
        }
    } carry_over { backlog, *m_host.carried };
    auto& sources = *m_sources;
    auto const interval = m_host.timing.health_interval;
    m_timer = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
    m_next_tick = Clock::now() + interval;
    // Starts at the present time and not at zero, or the first tick that met a stuck line could
    // count an enormous silence and end the connection.
    m_wrote_ms = activity_now_ms();
    // Each round collects finished reads and writes, handles lines, runs a due tick, then fills
    // the writer slot. After any progress it starts over, so that incoming lines are looked at
    // between writes; it waits only when nothing more can be done at once.
    while (true) {
        // A command taken by the connection before this one, and not handled there, goes first.
        while (!m_host.carried->empty()) {
            backlog.push_front(std::move(m_host.carried->back()));
            m_host.carried->pop_back();
        }

        // What the sources left.
        if (sources.write_result) {
            auto const result = *sources.write_result;
            sources.write_result.reset();
            if (auto exit = on_written(result))
                co_return *exit;
        }
        if (sources.read_result) {
            m_lines.commit(*sources.read_result);
            sources.read_result.reset();
        }
        if (auto exit = co_await on_lines())
            co_return *exit;
        sources.timer_fired = false;
        if (Clock::now() >= m_next_tick) {
            // Adds to the planned time and not to the present one, so ticks keep their rhythm. A
            // loop that was held up makes up for missed ticks one per round.
            m_next_tick += interval;
            if (auto exit = health_tick())
                co_return *exit;
        }
        // Done only when the slot and the internal queue are empty. A retry stays due until its
        // line has been written, so it would be queued again in each round otherwise.
        if (takes_commands(backlog) && !m_blocked)
            queue_due_retries();

        // The top of a round: the slot is filled from the connection's own writes first, then
        // from the backlog, and only then from the queue.
        discard_cancelled_write();
        if (!m_outgoing)
            prepare_internal_write();
        if (!m_outgoing && m_internal.empty() && !backlog.empty()) {
            auto command = std::move(backlog.front());
            backlog.pop_front();
            handle_request(std::move(command));
            continue;
        }

        // Work that is there without waiting.
        if (m_outgoing && !sources.writing) {
            // Tries to write without waiting. would_block leaves the line in the slot for
            // start_write below; any other outcome, failure included, goes through on_written.
            auto const result = m_writer->write_now(
                std::span<char const>(m_outgoing->line.data() + m_outgoing->written, m_outgoing->line.size() - m_outgoing->written));
            if (result.error != asio::error::would_block) {
                if (auto exit = on_written(result))
                    co_return *exit;
                continue;
            }
        }
        // Reads what has already arrived, but not while an asynchronous read is using the same
        // reader, nor while complete lines are still to be handled.
        if (!sources.reading && !m_lines.ready() && m_lines.may_have_more() && m_lines.fill_now())
            continue;
        if (takes_commands(backlog)) {
            // The queue is tried before the bell is asked whether it was closed, so commands
            // queued before the closing are still handled.
            if (auto command = commands.try_receive()) {
                handle_request(std::move(*command));
                continue;
            }
            // Nobody will queue anything more: the host's entry has gone.
            if (sources.bell->closed())
                co_return ActorLoopExit::shutdown();
        }

        // Everything else is waited for together. New commands ring the host's bell; they are taken
        // only while nothing waits to be written, so that the bounded queue carries the back pressure.
        if (m_outgoing && !sources.writing)
            start_write();
        if (!sources.reading && !m_lines.ready())
            start_read();
        // Wakes for the next tick or the first retry, whichever is earlier. Retries count only
        // when the loop could act on them; otherwise an overdue one would fire the timer again and
        // again while a line is stuck.
        auto when = m_next_tick;
        if (takes_commands(backlog) && !m_blocked) {
            if (auto due = earliest_retry())
                when = std::min(when, *due);
        }
        arm_timer(when);
        // A command queued while the slot is busy waits in the queue for the write, not in a loop:
        // the bell it rang costs one round.
        bool const actionable = sources.read_result || sources.write_result || sources.timer_fired || m_lines.ready();
        // take_ring uses up a ring that came while the loop was busy and goes round again instead
        // of sleeping, so work that arrived just before the wait is not missed.
        if (!actionable && !sources.bell->take_ring())
            co_await wait_for_sources();
    }
}

void Conn::start_read()
{
    m_sources->reading = true;
    // The completion holds the shared Sources and not the connection, so it may run after the
    // connection has been destroyed.
    m_lines.start_read([sources = m_sources](IoResult result) {
        sources->reading = false;
        if (!sources->alive)
            return;
        sources->read_result = result;
        sources->wake();
    });
}

void Conn::start_write()
{
    // While this is true the line in the slot must neither move nor be freed, since the stream
    // works on its bytes. discard_cancelled_write checks it for that reason.
    m_sources->writing = true;
    auto const& frame = *m_outgoing;
    m_writer->async_write_some(std::span<char const>(frame.line.data() + frame.written, frame.line.size() - frame.written),
        [sources = m_sources](IoResult result) {
            sources->writing = false;
            if (!sources->alive)
                return;
            sources->write_result = result;
            sources->wake();
        });
}

void Conn::arm_timer(Clock::time_point when)
{
    auto& sources = *m_sources;
    if (sources.timer_at == when)
        return;
    sources.timer_at = when;
    auto const generation = ++sources.timer_generation;
    // Setting a new expiry cancels the earlier wait. Its completion normally reports an error, but
    // one already queued as a success still runs, and only the generation number tells it apart.
    m_timer->expires_at(when);
    m_timer->async_wait([sources = m_sources, generation](std::error_code error) {
        if (error || !sources->alive || generation != sources->timer_generation)
            return;
        // Emptied so that the same moment can be armed again; arm_timer would otherwise take the
        // wait as still running.
        sources->timer_at.reset();
        sources->timer_fired = true;
        sources->wake();
    });
}

// serve ignores the result: after any wake it looks at all the sources again.
asio::awaitable<bool> Conn::wait_for_sources()
{
    co_return co_await m_sources->bell->wait(asio::use_awaitable);
}

// Handles the outcome of write_now and of the asynchronous write alike. The slot must be full. A
// partly written line stays there, and the next write goes on from `written`.
std::optional<ActorLoopExit> Conn::on_written(IoResult result)
{
    auto& frame = *m_outgoing;
    frame.written += result.bytes;
    if (result.bytes > 0)
        m_wrote_ms = activity_now_ms();
    // An aborted write is no failure: the line stays in the slot and is tried again from where it
    // stopped.
    if (result.error == asio::error::operation_aborted)
        return std::nullopt;
    if (result.error)
        return on_write_failed(result.error);
    if (result.bytes == 0)
        return on_write_failed(write_zero_error());
    if (frame.written == frame.line.size())
        on_frame_written();
    return std::nullopt;
}

void Conn::on_frame_written()
{
    // Moved out first, so the slot is free before any record is updated.
    auto frame = std::move(*m_outgoing);
    m_outgoing.reset();
    if (frame.line.capacity() <= SPARE_LINE_BYTES)
        m_spare_line = std::move(frame.line);
    auto const now = Clock::now();
    // The wait for a pong starts when the ping has left, not when it was queued behind a slow
    // writer.
    if (frame.is_ping) {
        m_ping_queued = false;
        m_ping_sent_at = now;
    }
    if (auto pending = m_pending.find(frame.id); pending != m_pending.end())
        pending->second.sent_at = now;
    if (frame.retry_subscription) {
        if (auto schedule = m_retries.find(*frame.retry_subscription); schedule != m_retries.end()) {
            // The next attempt is counted from this write. A delay of 1000 ms makes it due in one
            // second and leaves 2000 ms for the attempt after it, up to the maximum.
            schedule->second.due = now + std::chrono::milliseconds(schedule->second.delay_ms);
            schedule->second.delay_ms = std::min(schedule->second.delay_ms * 2, RETRY_DELAY_MAX_MS);
        }
    }
}

// Only the request whose line was in the slot gets the write error as its reason. Its entry is
// removed first, so that fail_pending does not answer it again; the others hear "connection lost"
// from there.
std::optional<ActorLoopExit> Conn::on_write_failed(std::error_code const& error)
{
    auto reason = "write failed: " + error_text(error);
    if (m_outgoing) {
        if (auto pending = m_pending.find(m_outgoing->id); pending != m_pending.end()) {
            auto reply = std::move(pending->second.reply);
            m_pending.erase(pending);
            reply.send(std::unexpected(GatewayError::transport(reason)));
        }
    }
    return ActorLoopExit::lost(std::move(reason));
}

asio::awaitable<std::optional<ActorLoopExit>> Conn::on_lines()
{
    // Lines left over after 64 stay ready in the reader, and serve does not go to sleep while that
    // is so.
    for (int handled = 0; handled < LINES_PER_ROUND && m_lines.ready(); ++handled) {
        auto next = m_lines.take();
        if (next->kind == LineReader::Next::Kind::end)
            co_return ActorLoopExit::lost("connection closed by peer");
        if (next->kind == LineReader::Next::Kind::error)
            co_return ActorLoopExit::lost("read error: " + next->error);
        if (next->kind == LineReader::Next::Kind::too_long) {
            fail_too_long(next->text, next->bytes);
            continue;
        }
        auto const text = trim(next->text);
        if (text.empty())
            continue;
        // The cheap scan comes first. Whatever it declines, such as errors, notifications, pongs
        // and unknown ids, gets the full parse below.
        if (answer_plain_reply(text))
            continue;
        auto parsed = ::json::parse_strict(text);
        if (!parsed) {
            LOG()->warn("dropping unparseable gateway frame: {} host_id={} bytes={}",
                cut_text(parsed.error(), SHOWN_PARSE_ERROR_BYTES), m_host.host_id, next->text.size());
            // An answer that cannot be read still ends its request at once, rather than at its deadline.
            if (auto const id = scan_reply_id(text); id && m_ping_id != *id) {
                if (auto found = m_pending.find(*id); found != m_pending.end()) {
                    auto pending = take_pending(found);
                    pending.reply.send(std::unexpected(GatewayError::transport(
                        "the gateway's answer could not be read: " + cut_text(parsed.error(), SHOWN_PARSE_ERROR_BYTES))));
                }
            }
            continue;
        }
        auto& value = *parsed;
        // Must come before handle_frame, which moves the params out. Once the id is no longer in
        // m_attached, resubscribe_all may attach it again.
        if (string_member(value, "method") == "detached") {
            if (auto const* params = member(value, "params")) {
                if (auto id = string_member(*params, "subscription_id"))
                    m_attached.erase(*id);
            }
        }
        // A state comes back only when a pong has led to a new rating.
        if (auto state = co_await handle_frame(value))
            co_await apply_rating(*state);
    }
    co_return std::nullopt;
}

// The id can be taken only from the start of the line, as the rest was skipped. If the line does
// not begin with the id of a request in flight, it is logged and nobody is answered.
void Conn::fail_too_long(std::string_view start, std::size_t bytes)
{
    auto const id = leading_id(start);
    auto const bound = size_text(m_host.timing.max_line_bytes);
    auto found = id ? m_pending.find(*id) : m_pending.end();
    if (found == m_pending.end()) {
        LOG()->warn("skipped a gateway line longer than {} host_id={} bytes={} start={}", bound, m_host.host_id, bytes,
            cut_text(start, 40));
        return;
    }
    auto pending = take_pending(found);
    LOG()->warn("skipped an answer longer than {} method={} host_id={} bytes={}", bound, pending.method, m_host.host_id, bytes);
    pending.reply.send(std::unexpected(GatewayError::transport(fmt::format(
        "The machine's answer was too large ({}; this app takes at most {} in one answer)", size_text(bytes), bound))));
}

bool Conn::answer_plain_reply(std::string_view text)
{
    // The usual line is the answer to a request in flight; its result goes on as text, unparsed.
    std::string result;
    auto const id = scan_result_reply(text, result);
    // A pong has to be parsed in full, because it also settles the health state and may carry a
    // new gateway version.
    if (!id || m_ping_id == *id)
        return false;
    auto found = m_pending.find(*id);
    if (found == m_pending.end())
        return false;
    auto pending = take_pending(found);
    note_round_trip(pending);
    pending.reply.send_text(ResultText { std::move(result) });
    return true;
}

void Conn::note_round_trip(Pending const& pending) const
{
    auto const round_trip_ms = whole_ms(Clock::now() - pending.sent_at);
    // The first comparison protects the unsigned subtraction: an answer after 200 ms to a request
    // that allowed 30000 ms would otherwise wrap to a huge excess.
    if (round_trip_ms > pending.held_ms && round_trip_ms - pending.held_ms > SLOW_ANSWER_MS) {
        LOG()->warn("daemon was slow to answer method={} round_trip_ms={} held_ms={}", pending.method, round_trip_ms,
            pending.held_ms);
    }
}

// Sorts a parsed frame into notification, pong or answer and hands it on. Params and result are
// moved out of `value`, which must not be relied on afterwards.
asio::awaitable<std::optional<CompatState>> Conn::handle_frame(json& value)
{
    if (!value.is_object() || value.empty()) {
        LOG()->warn("frame is neither a response nor a notification {}", stray_frame(value));
        co_return std::nullopt;
    }
    if (auto method = string_member(value, "method")) {
        json params = nullptr;
        if (auto it = value.find("params"); it != value.end())
            params = std::move(*it);
        // Has to run before the emit, which moves the method and params away.
        update_subscription_cursor(m_host.subscriptions, m_retries, *method, params);
        m_host.sink->emit(GwEventPayload { m_host.host_id, std::move(*method), std::move(params) });
        co_return std::nullopt;
    }
    auto const* id_value = member(value, "id");
    auto const id = id_value ? as_u64(*id_value) : std::nullopt;
    if (!id) {
        LOG()->warn("frame is neither a response nor a notification {}", stray_frame(value));
        co_return std::nullopt;
    }

    // Tested before the pending requests, since a ping has no entry there. Any answer to the ping
    // proves the peer alive, even an error.
    if (m_ping_id == *id) {
        m_ping_id.reset();
        if (!m_healthy) {
            m_healthy = true;
            LOG()->info("health ping recovered \u2014 marking healthy host_id={}", m_host.host_id);
            emit_gw_event(*m_host.sink, m_host.host_id, "gateway.health", json { { "healthy", true } });
        }
        co_return co_await maybe_recompute_compat(value);
    }

    auto found = m_pending.find(*id);
    if (found == m_pending.end()) {
        // Answers to the connection's own attaches and detaches end here, as do late answers to
        // requests whose callers gave up.
        LOG()->debug("response for unknown/internal request id (likely a resubscribe) id={}", *id);
        co_return std::nullopt;
    }
    auto pending = take_pending(found);
    note_round_trip(pending);
    if (auto const* error = member(value, "error")) {
        // -1 is reported when the error has no integer code.
        auto const code = error_code_of(*error).value_or(-1);
        auto message = string_member(*error, "message").value_or("unknown error");
        pending.reply.send(std::unexpected(GatewayError::rpc(code, std::move(message))));
        co_return std::nullopt;
    }
    // An answer with neither error nor result succeeds with null.
    json result = nullptr;
    if (auto it = value.find("result"); it != value.end())
        result = std::move(*it);
    pending.reply.send(std::move(result));
    co_return std::nullopt;
}

asio::awaitable<std::optional<CompatState>> Conn::maybe_recompute_compat(json const& pong)
{
    auto const* result = member(pong, "result");
    if (!result)
        co_return std::nullopt;
    auto reported = string_member(*result, "gateway_version");
    auto const current = m_host.compat->value();
    // An unchanged version ends here, so the expected version is not looked up for every pong. Two
    // missing versions count as equal.
    if (current.rated() && current.gateway_version == reported)
        co_return std::nullopt;
    auto expected = co_await expected_version();
    auto const state = compute_compat(reported, expected);
    LOG()->info("gateway version changed under a live connection \u2014 re-rated host_id={} gateway_version={} state={}",
        m_host.host_id, reported.value_or("none"), compat_state_name(state));
    publish_compat(*m_host.sink, m_host.host_id, *m_host.compat, std::move(reported), std::move(expected),
        string_member(*result, "gateway_platform"), state);
    co_return state;
}

// Acts only when the blocked state changes. On release the old retry schedules are dropped,
// because resubscribe_all queues every stored subscription that is not attached; m_blocked is
// cleared before that, so the queued entries are not discarded.
asio::awaitable<void> Conn::apply_rating(CompatState state)
{
    bool const now_blocked = is_blocking(state);
    if (m_blocked && !now_blocked) {
        m_blocked = false;
        m_retries.clear();
        resubscribe_all("gateway no longer blocked");
    } else if (!m_blocked && now_blocked) {
        if (!m_retries.empty()) {
            LOG()->info("gateway newly blocked by version skew; cancelling attach retries host_id={} cancelled={}",
                m_host.host_id, m_retries.size());
        }
        m_retries.clear();
        m_blocked = true;
    }
    co_return;
}

// Runs once per interval and does one of three things: judges a peer that leaves a line stuck,
// sends a ping when none is out, or checks how long the pong has been missing.
std::optional<ActorLoopExit> Conn::health_tick()
{
    // Entries whose callers have gone are cleared here, so unanswered requests do not pile up.
    std::erase_if(m_pending, [](auto const& entry) { return entry.second.reply.is_closed(); });
    auto const interval = m_host.timing.health_interval;
    if (m_ping_queued || (!m_ping_id && m_outgoing)) {
        // No ping can go while a line is stuck in the writer. The peer is then judged by the last
        // thing it did, a read or taking our bytes: silent for as long as an unanswered ping may
        // be (a tick to send it, a tick for its pong), the connection is dead.
        auto const last = std::max(m_host.activity->last_read_ms.load(std::memory_order_relaxed), m_wrote_ms);
        auto const now_ms = activity_now_ms();
        // Stays at 0 if the stamp is ahead of the clock reading, where the unsigned difference
        // would wrap. With an interval of 10000 ms the connection ends once the silence reaches
        // 20000 ms.
        auto const silent = now_ms > last ? now_ms - last : 0;
        if (silent < 2 * static_cast<std::uint64_t>(interval.count()))
            return std::nullopt;
        m_ping_id.reset();
        if (m_healthy)
            emit_gw_event(*m_host.sink, m_host.host_id, "gateway.health", json { { "healthy", false } });
        return ActorLoopExit::lost(fmt::format("health check of `{}` failed: nothing answered within {}ms while a write was stuck",
            m_host.host_id, 2 * interval.count()));
    }
    if (!m_ping_id) {
        // A ping goes only while the writer is idle, so that it never delays page traffic.
        if (!m_outgoing && m_internal.empty()) {
            auto const id = m_host.next_id++;
            OutgoingFrame frame;
            frame.line = encode_request(id, "hello", hello_params());
            frame.id = id;
            frame.is_ping = true;
            put_frame(std::move(frame));
            // Stays set until the ping's last byte has gone, so a ping stuck in the slot is judged
            // by the silence rule above and not by a missing pong.
            m_ping_queued = true;
            m_ping_id = id;
        }
        return std::nullopt;
    }
    auto const now = Clock::now();
    // With a 10 s interval, a ping queued by the tick at 10 s and written just after it is not
    // quite 10 s old at the tick at 20 s. The verdict then falls at 30 s.
    if (m_ping_sent_at && now - *m_ping_sent_at < interval)
        return std::nullopt;
    // A stamp of 0 earns no extra time.
    if (auto const last = m_host.activity->last_read_ms.load(std::memory_order_relaxed); last != 0) {
        auto const now_ms = activity_now_ms();
        auto const since = now_ms > last ? now_ms - last : 0;
        // Still reading: the pong may be behind a long line.
        if (since < static_cast<std::uint64_t>(interval.count()))
            return std::nullopt;
    }
    m_ping_id.reset();
    if (m_healthy)
        emit_gw_event(*m_host.sink, m_host.host_id, "gateway.health", json { { "healthy", false } });
    return ActorLoopExit::lost(fmt::format("health ping to `{}` timed out (no pong within {}ms)", m_host.host_id, interval.count()));
}

// Empty when no retry is scheduled; serve then sleeps until the next tick at the latest.
std::optional<Clock::time_point> Conn::earliest_retry() const
{
    std::optional<Clock::time_point> earliest;
    for (auto const& [id, schedule] : m_retries)
        if (!earliest || schedule.due < *earliest)
            earliest = schedule.due;
    return earliest;
}

// Leaves the schedules as they are: on_frame_written moves `due` once the line has gone. The retry
// flag makes prepare_internal_write drop an entry whose schedule has been cancelled by then.
void Conn::queue_due_retries()
{
    auto const now = Clock::now();
    for (auto const& [id, schedule] : m_retries)
        if (schedule.due <= now)
            m_internal.push_back(InternalWrite { InternalWrite::Kind::attach, id, "transient detach", true });
}

}
