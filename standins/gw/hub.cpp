/*
 * Keeps the daemon's chat sessions in memory and mirrors them to disk and to subscribed clients.
 * What happens in a chat goes through emit_locked, which numbers an event, appends it to the
 * session's journal, folds it into the session with apply_locked and sends it to subscribers.
 * Other settings are changed directly and marked dirty. One mutex guards sessions, subscriptions
 * and approvals, and methods ending in _locked expect it to be held. A store strand writes dirty
 * sessions as whole files and then trims their journals; Hub::open reads both back and closes
 * turns that were cut off.
 */
#include "hub.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <random>
#include <string_view>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "agent.hpp"
#include "log.hpp"
#include "store.hpp"
#include "version.hpp"
#include "wakeup.hpp"

namespace gw {

using json = nlohmann::json;

namespace hub_detail {

// One entry of the transcript, built from its item events: item_started opens it, item_delta grows
// the payload, and item_completed replaces the payload, ends the streaming and sets ended_at_ms.
struct Item {
    std::string id;
    std::optional<std::string> turn;
    json payload;
    bool streaming = false;
    std::uint64_t started_at_ms = 0;
    std::optional<std::uint64_t> ended_at_ms;
};

// One numbered event of a session. Numbers start at 1 in each session and rise by one, which the
// replay and the journal trimming rely on when they compute positions from them.
struct EventRecord {
    std::uint64_t seq = 0;
    std::uint64_t at_ms = 0;
    json payload;
};

// A request still waiting for an answer. `id` repeats the "id" inside `request`, so that approvals
// can be matched without reading the JSON.
struct OpenApproval {
    std::string id;
    json request;
    std::uint64_t requested_at_ms = 0;
};

} // namespace hub_detail

using hub_detail::EventRecord;
using hub_detail::Item;
using hub_detail::OpenApproval;

// The whole state of one chat, guarded by the Hub's mutex. A field of the first group has to be
// handled by both session_file_json and session_from_file, or it is lost at the next restart. The
// Hub holds sessions by unique_ptr, so a pointer to one stays good until the session is erased,
// but only while the mutex is held.
struct Hub::Session {
    explicit Session(asio::io_context& io)
        : strand(asio::make_strand(io))
        , wake(std::make_shared<Wakeup>(strand))
    {
    }

    // Kept in the session's file.
    std::string id;
    std::string workspace_path;
    std::string approval_mode = "ask";
    std::string title;
    std::string state = "idle";
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> branch;
    std::optional<std::string> account;
    std::optional<json> issue;
    std::optional<std::string> folder;
    // What the agent and the chat's reports keep beside the fields above: "goal", "limit_wait",
    // "usage", "stopped_reason" (each following its event), "parent", "limit_continue", "writes".
    json kept = json::object();
    std::uint64_t created_at_ms = 0;
    std::uint64_t last_activity_ms = 0;
    std::uint64_t last_seq = 0;
    std::optional<std::uint64_t> attention_seq;
    std::optional<std::uint64_t> last_seen_seq;
    std::optional<std::uint64_t> hidden_at;
    std::optional<std::uint64_t> pinned_at;
    std::optional<std::uint64_t> last_prompt_ms;
    std::deque<Item> items;
    std::uint64_t items_dropped = 0;               // items before `items`, no longer kept
    std::map<std::string, std::uint64_t> item_pos; // item id -> absolute position
    std::deque<EventRecord> events;                // the newest events, in sequence order
    std::vector<OpenApproval> approvals;
    // Prompts not yet begun; next_turn takes the running one out of here.
    std::deque<Prompt> queue;
    std::optional<std::string> active_turn;
    // The numbers the next "item-N" and "turn-N" get. apply_locked raises them past any number it
    // meets in an event, so they never fall behind the transcript.
    std::uint64_t next_item = 1;
    std::uint64_t next_turn = 1;
    // Set when an approval is answered with "allow for this session"; it is saved, so it still
    // holds after a restart.
    bool writes_allowed = false;

    // Only while the process runs.
    std::shared_ptr<asio::steady_timer> continue_timer; // sends "continue" when a usage limit lifts
    std::size_t journal_lines = 0; // lines in the session's journal file
    bool turn_running = false; // a runner is spawned and has not yet found the queue empty
    // Raised by Hub::interrupt and cleared by next_turn, so that it stops one turn and not the one
    // after it.
    bool interrupt = false;
    // Answers by approval id that take_decision has not collected yet. They need no saving,
    // because Hub::open expires the approvals that were open at a restart.
    std::map<std::string, Decision> decisions;
    // The turn runner and the continue timer of this session run on this strand.
    asio::strand<asio::io_context::executor_type> strand;
    // Shared with the runner, which may still be waiting on it when the session is deleted.
    std::shared_ptr<Wakeup> wake;
};

namespace {

// Bounds on what one session or connection may hold.
constexpr std::size_t kMaxEventsKept = 5000;
// Beyond this the oldest items are dropped, while absolute positions keep counting through
// items_dropped.
constexpr std::size_t kMaxItemsKept = 10000;
// Checked wherever a prompt is queued: in prompt, in steer and in continue_after_limit.
constexpr std::size_t kMaxQueuedPrompts = 16;
constexpr std::size_t kMaxMessagesKept = 500;
constexpr std::size_t kMaxSessions = 10000;
constexpr std::size_t kMaxWorkspaces = 10000;
constexpr std::size_t kMaxSubscriptionsPerConnection = 10000;
// Events per "replay" notification, so that catching up never makes one huge line.
constexpr std::size_t kReplayBatch = 500;
// Streaming deltas are written to disk at most this often; everything else at once.
constexpr std::chrono::milliseconds kFlushDelay { 200 };
// A journal is cut down to the events its session file lacks once it holds this many lines; it is
// removed whenever the session file holds every event.
constexpr std::size_t kJournalCompactLines = 1000;
// A session file with any other number is skipped at start, so raising it sets aside every session
// file written before.
constexpr int kFileFormat = 1;

// Wall-clock time, so that saved values still mean something after a restart. It can step
// backwards when the clock is set, so differences of two values need a guard.
std::uint64_t now_ms()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Two digits for each byte, so 8 bytes give 16 characters. Each thread has its own engine, which
// needs no lock.
std::string random_hex(std::size_t bytes)
{
    thread_local std::mt19937_64 engine { std::random_device {}() };
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i)
        out += fmt::format("{:02x}", static_cast<unsigned>(engine() & 0xff));
    return out;
}

// The events a status subscription receives, and the ones that change the session list.
bool is_status_event(std::string_view type)
{
    // The list has two uses in emit_locked: it filters what status subscriptions get, and it
    // decides which events bump the list version. Adding a type changes both.
    static constexpr std::string_view kTypes[] = {
        "turn_started", "turn_completed", "turn_failed", "state_changed", "approval_requested",
        "approval_resolved", "session_title", "notice", "agent_stopped", "agent_started",
    };
    return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// Yields an empty string when the type is missing or not a string, so callers can compare the
// result without checking first.
std::string type_of(json const& payload)
{
    auto it = payload.find("type");
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The same form goes to subscribers, into the journal and into the session file, and both recovery
// paths read these keys back.
json event_json(EventRecord const& record)
{
    return json { { "seq", record.seq }, { "at_ms", record.at_ms }, { "payload", record.payload } };
}

// One event makes exactly one line, because a compact dump escapes newlines inside strings. Bytes
// that are not UTF-8 are replaced, as the default handler would throw on them.
std::string journal_line(EventRecord const& record)
{
    auto line = event_json(record).dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
    return line;
}

// N of an id made as `prefix` followed by N ("item-7"), when it is one.
std::optional<std::uint64_t> counter_of(json const& id, std::string_view prefix)
{
    if (!id.is_string())
        return std::nullopt;
    auto const& text = id.get_ref<std::string const&>();
    // At most 19 digits are taken, so the value always fits: nineteen nines are below the 64-bit
    // limit of about 1.8e19. "item-7" with the prefix "item-" gives 7; "item-" and "item-7a" give
    // nothing.
    if (!text.starts_with(prefix) || text.size() == prefix.size() || text.size() - prefix.size() > 19)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : std::string_view(text).substr(prefix.size())) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Used for clients and for the session file alike. The optional keys are left out when unset, and
// session_from_file reads them as optional.
json item_json(Item const& item)
{
    json out { { "item_id", item.id }, { "payload", item.payload }, { "streaming", item.streaming },
        { "started_at_ms", item.started_at_ms } };
    if (item.ended_at_ms)
        out["ended_at_ms"] = *item.ended_at_ms;
    if (item.turn)
        out["turn"] = *item.turn;
    return out;
}

// A text delta grows the last text part of a message; an output delta grows a command's output.
void merge_delta(json& payload, json const& delta)
{
    // A delta that does not fit its item is dropped without an error, so a malformed event cannot
    // stop the stream.
    if (!delta.is_object() || !payload.is_object())
        return;
    auto const kind = type_of(delta);
    auto const text_it = delta.find("text");
    if (text_it == delta.end() || !text_it->is_string())
        return;
    auto const& text = text_it->get_ref<std::string const&>();
    auto const target = type_of(payload);
    if (kind == "text" && (target == "agent_message" || target == "user_message")) {
        // With a last part of "Hel", a delta of "lo" makes it "Hello". When the last part is no
        // text, or there is none, the delta begins a new text part.
        auto& content = payload["content"];
        if (!content.is_array())
            content = json::array();
        if (!content.empty() && type_of(content.back()) == "text" && content.back()["text"].is_string())
            content.back()["text"] = content.back()["text"].get<std::string>() + text;
        else
            content.push_back({ { "type", "text" }, { "text", text } });
    } else if (kind == "output" && (target == "command_exec" || target == "tool_call")) {
        auto& output = payload["output"];
        output = (output.is_string() ? output.get<std::string>() : std::string()) + text;
    }
}

// An unset value leaves no key at all, rather than a null.
template<class T>
void put_optional(json& out, char const* key, std::optional<T> const& value)
{
    if (value)
        out[key] = *value;
}

// A missing or null key leaves `out` as it was. A value of the wrong type throws, so callers run
// this inside a try block.
template<class T>
void read_optional(json const& in, char const* key, std::optional<T>& out)
{
    if (auto it = in.find(key); it != in.end() && !it->is_null())
        out = it->get<T>();
}

// The counterpart of session_from_file. Decisions, the interrupt flag and the continue timer are
// left out: Hub::open ends a cut-off turn and arms the timer anew from the saved wait.
json session_file_json(Hub::Session const& s)
{
    json meta { { "id", s.id }, { "workspace_path", s.workspace_path }, { "approval_mode", s.approval_mode },
        { "title", s.title }, { "state", s.state }, { "created_at_ms", s.created_at_ms },
        { "last_activity_ms", s.last_activity_ms }, { "last_seq", s.last_seq }, { "items_dropped", s.items_dropped },
        { "next_item", s.next_item }, { "next_turn", s.next_turn }, { "writes_allowed", s.writes_allowed } };
    put_optional(meta, "model", s.model);
    put_optional(meta, "effort", s.effort);
    put_optional(meta, "branch", s.branch);
    put_optional(meta, "account", s.account);
    put_optional(meta, "issue", s.issue);
    put_optional(meta, "folder", s.folder);
    meta["kept"] = s.kept;
    put_optional(meta, "attention_seq", s.attention_seq);
    put_optional(meta, "last_seen_seq", s.last_seen_seq);
    put_optional(meta, "hidden_at", s.hidden_at);
    put_optional(meta, "pinned_at", s.pinned_at);
    put_optional(meta, "last_prompt_ms", s.last_prompt_ms);
    put_optional(meta, "active_turn", s.active_turn);

    json items = json::array();
    for (auto const& item : s.items)
        items.push_back(item_json(item));
    json events = json::array();
    for (auto const& record : s.events)
        events.push_back(event_json(record));
    json approvals = json::array();
    for (auto const& approval : s.approvals)
        approvals.push_back({ { "id", approval.id }, { "request", approval.request }, { "requested_at_ms", approval.requested_at_ms } });
    json queue = json::array();
    for (auto const& prompt : s.queue)
        queue.push_back({ { "turn_id", prompt.turn_id }, { "content", prompt.content }, { "text", prompt.text },
            { "from_gateway", prompt.source == PromptSource::gateway } });
    return json { { "format", kFileFormat }, { "session", std::move(meta) }, { "items", std::move(items) },
        { "events", std::move(events) }, { "approvals", std::move(approvals) }, { "queue", std::move(queue) } };
}

// Reads a session file; the type errors of a damaged file stay inside this function.
std::expected<std::unique_ptr<Hub::Session>, std::string> session_from_file(asio::io_context& io, json const& file)
{
    // at() and get() throw on a missing key or a wrong type, and the catch below turns that into
    // an error for this one file. Only complete sessions are returned.
    try {
        if (file.at("format").get<int>() != kFileFormat)
            return std::unexpected("unknown format");
        auto s = std::make_unique<Hub::Session>(io);
        auto const& meta = file.at("session");
        s->id = meta.at("id").get<std::string>();
        if (!valid_session_id(s->id))
            return std::unexpected("invalid session id");
        s->workspace_path = meta.at("workspace_path").get<std::string>();
        s->approval_mode = meta.at("approval_mode").get<std::string>();
        s->title = meta.at("title").get<std::string>();
        s->state = meta.at("state").get<std::string>();
        s->created_at_ms = meta.at("created_at_ms").get<std::uint64_t>();
        s->last_activity_ms = meta.at("last_activity_ms").get<std::uint64_t>();
        s->last_seq = meta.at("last_seq").get<std::uint64_t>();
        s->items_dropped = meta.at("items_dropped").get<std::uint64_t>();
        s->next_item = meta.at("next_item").get<std::uint64_t>();
        s->next_turn = meta.at("next_turn").get<std::uint64_t>();
        s->writes_allowed = meta.at("writes_allowed").get<bool>();
        read_optional(meta, "model", s->model);
        read_optional(meta, "effort", s->effort);
        read_optional(meta, "branch", s->branch);
        read_optional(meta, "account", s->account);
        read_optional(meta, "issue", s->issue);
        read_optional(meta, "folder", s->folder);
        // Anything but an object is passed over and the empty object stays, because the code that
        // uses `kept` looks up keys in it.
        if (auto kept = meta.find("kept"); kept != meta.end() && kept->is_object())
            s->kept = *kept;
        read_optional(meta, "attention_seq", s->attention_seq);
        read_optional(meta, "last_seen_seq", s->last_seen_seq);
        read_optional(meta, "hidden_at", s->hidden_at);
        read_optional(meta, "pinned_at", s->pinned_at);
        read_optional(meta, "last_prompt_ms", s->last_prompt_ms);
        read_optional(meta, "active_turn", s->active_turn);

        for (auto const& entry : file.at("items")) {
            Item item;
            item.id = entry.at("item_id").get<std::string>();
            item.payload = entry.at("payload");
            item.streaming = entry.at("streaming").get<bool>();
            item.started_at_ms = entry.at("started_at_ms").get<std::uint64_t>();
            read_optional(entry, "ended_at_ms", item.ended_at_ms);
            read_optional(entry, "turn", item.turn);
            // The map is not saved but rebuilt. It holds absolute positions: with 100 items
            // dropped, the first item in the file is at 100.
            s->item_pos[item.id] = s->items_dropped + s->items.size();
            s->items.push_back(std::move(item));
        }
        // Starting from 0 also refuses an event numbered 0, as the first real number is 1.
        std::uint64_t previous = 0;
        for (auto const& entry : file.at("events")) {
            EventRecord record { entry.at("seq").get<std::uint64_t>(), entry.at("at_ms").get<std::uint64_t>(), entry.at("payload") };
            // Sequence numbers only grow; a file that says otherwise is not trusted.
            if (record.seq <= previous || record.seq > s->last_seq)
                return std::unexpected("events out of sequence");
            previous = record.seq;
            s->events.push_back(std::move(record));
        }
        for (auto const& entry : file.at("approvals"))
            s->approvals.push_back({ entry.at("id").get<std::string>(), entry.at("request"), entry.at("requested_at_ms").get<std::uint64_t>() });
        for (auto const& entry : file.at("queue"))
            s->queue.push_back({ entry.at("turn_id").get<std::string>(), entry.at("content"), entry.at("text").get<std::string>(),
                entry.value("from_gateway", false) ? PromptSource::gateway : PromptSource::person });
        return s;
    } catch (json::exception const& error) {
        return std::unexpected(error.what());
    }
}

json detached_message(std::string const& subscription_id, std::string const& session_id, std::string_view reason)
{
    return rpc::notification("detached", { { "subscription_id", subscription_id }, { "session_id", session_id }, { "reason", reason } });
}

// The short text that approval_resolved carries to clients; a denial includes the person's message
// when there is one.
std::string decision_summary(Decision const& decision)
{
    switch (decision.kind) {
    case DecisionKind::allow_once:
        return "allowed once";
    case DecisionKind::allow_session:
        return "allowed for this session";
    case DecisionKind::allow_persist:
        return "allowed, rule kept";
    case DecisionKind::deny:
        return decision.message ? fmt::format("denied: {}", *decision.message) : std::string("denied");
    case DecisionKind::cancel_turn:
        return "turn cancelled";
    }
    // Reached only by a value outside the enumeration.
    return "decided";
}

} // namespace

// The flush timer is built on the store strand, so its handler runs there too, and the strand has
// to be declared before the timer in the class. Nothing is loaded here; Hub::open does that.
Hub::Hub(asio::io_context& io, Store& store)
    : m_io(io)
    , m_store(store)
    // The list version starts from the wall clock, so a client's version from an earlier run
    // of the daemon never matches one of this run by accident.
    , m_list_version(now_ms())
    , m_started_at_ms(now_ms())
    , m_store_strand(asio::make_strand(io))
    , m_flush_timer(m_store_strand)
{
}

std::filesystem::path const& Hub::data_dir() const
{
    return m_store.data_dir();
}

Hub::~Hub() = default;

// Builds the Hub from disk in a fixed order: session files, the journals over them, the
// workspaces, and then the closing of whatever was running. The closing comes last because its
// events take the next numbers, which are known only after the journals have been read.
std::unique_ptr<Hub> Hub::open(asio::io_context& io, Store& store)
{
    static auto const log = logger("gw.hub");
    std::unique_ptr<Hub> hub(new Hub(io, store));
    // Held for the whole load. Flushes posted meanwhile take the same mutex, so none can see a
    // session that is recovered but not yet in the map.
    std::lock_guard lock(hub->m_mutex);
    for (auto const& file : store.load_sessions()) {
        auto session = session_from_file(io, file);
        if (!session) {
            log->warn("skipping a session file: {}", session.error());
            continue;
        }
        // Copied out, because the session is moved into the map below.
        auto id = (*session)->id;
        for (auto const& approval : (*session)->approvals)
            hub->m_approval_owner[approval.id] = id;
        // Runs before any new event is emitted; a new event would otherwise take a number that the
        // journal already holds.
        hub->recover_from_journal_locked(**session);
        hub->m_sessions.emplace(id, std::move(*session));
    }
    if (auto file = store.load_workspaces()) {
        // A damaged file is dropped as a whole: entries read before the error are cleared again.
        try {
            for (auto const& [path, entry] : file->at("workspaces").items()) {
                Workspace workspace;
                read_optional(entry, "label", workspace.label);
                read_optional(entry, "hidden_at", workspace.hidden_at);
                hub->m_workspaces[path] = std::move(workspace);
            }
        } catch (json::exception const& error) {
            log->warn("ignoring the workspaces file: {}", error.what());
            hub->m_workspaces.clear();
        }
    }

    // A turn that was running when the previous run ended cannot go on: close it the way an
    // interrupt would, so that no chat stays "running" for ever. Queued prompts still get theirs.
    for (auto& [id, session] : hub->m_sessions) {
        Session& s = *session;
        // Ids are gathered before anything is emitted, since emit_locked changes the session that
        // the loop would be walking.
        std::vector<std::pair<std::string, std::optional<std::string>>> streaming;
        for (auto const& item : s.items) {
            if (item.streaming)
                streaming.emplace_back(item.id, item.turn);
        }
        for (auto const& [item_id, turn] : streaming) {
            // The position is absolute, so the dropped items are subtracted to get the index in
            // the deque. The payload is copied into the event, which leaves the text as far as it
            // had streamed.
            auto const& item = s.items[s.item_pos[item_id] - s.items_dropped];
            json payload { { "type", "item_completed" }, { "item_id", item_id }, { "payload", item.payload } };
            put_optional(payload, "turn", turn);
            hub->emit_locked(s, std::move(payload));
        }
        std::vector<std::string> open_approvals;
        for (auto const& approval : s.approvals)
            open_approvals.push_back(approval.id);
        for (auto const& approval_id : open_approvals)
            hub->emit_locked(s, { { "type", "approval_resolved" }, { "approval_id", approval_id }, { "decision_summary", "expired: the gateway restarted" } });
        // apply_locked clears active_turn when it sees this event, so the next start does not
        // close the same turn again.
        if (s.active_turn)
            hub->emit_locked(s, { { "type", "turn_failed" }, { "turn", *s.active_turn }, { "error", "the gateway restarted during this turn" } });
        if (s.state != "idle")
            hub->emit_locked(s, { { "type", "state_changed" }, { "state", "idle" } });
        // The runner is only posted here and cannot take a prompt before this function gives up
        // the mutex.
        if (!s.queue.empty())
            hub->start_turns_locked(s);
        // A continue planned before the restart still goes out, at once when its time has passed.
        hub->arm_continue_locked(s);
    }
    log->info("loaded {} sessions", hub->m_sessions.size());
    return hub;
}

// Needs the mutex. The pointer is good only while the mutex stays held, because delete_session may
// erase the session right after.
Hub::Session* Hub::find(std::string const& session_id)
{
    auto it = m_sessions.find(session_id);
    return it == m_sessions.end() ? nullptr : it->second.get();
}

Hub::Session const* Hub::find(std::string const& session_id) const
{
    auto it = m_sessions.find(session_id);
    return it == m_sessions.end() ? nullptr : it->second.get();
}

namespace {

// The one form of the error for a session id that find does not know.
rpc::Error unknown_session(std::string const& session_id)
{
    return { rpc::code::not_found, fmt::format("unknown session: {}", session_id) };
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Events

void Hub::emit_locked(Session& s, json payload)
{
    static auto const log = logger("gw.store");
    // The next number is only read here; apply_locked stores it in last_seq. Two events cannot get
    // the same number, because the mutex is held from here until then.
    EventRecord record { s.last_seq + 1, now_ms(), std::move(payload) };
    // A copy, since the record is moved away before the type is used for the last time.
    auto const type = type_of(record.payload);

    // On disk before anyone sees it: a sequence number handed out is never handed out again.
    if (auto written = m_store.append_journal(s.id, journal_line(record)); written)
        ++s.journal_lines;
    else
        log->error("lost a journal write of session {}: {}", s.id, written.error());

    apply_locked(s, record);

    if (auto subscribers = m_subscribers_of.find(s.id); subscribers != m_subscribers_of.end()) {
        bool const status = is_status_event(type);
        // Built once for all subscribers; only the subscription id is filled in anew for each of
        // them.
        json message = rpc::notification("event",
            { { "subscription_id", "" }, { "session_id", s.id }, { "seq", record.seq }, { "event", event_json(record) } });
        for (auto const& key : subscribers->second) {
            // at() relies on m_subscriptions and m_subscribers_of holding the same keys, which
            // attach, detach, drop_connection and detach_all_locked keep true.
            auto const& subscription = m_subscriptions.at(key);
            if (subscription.level == Level::status && !status)
                continue;
            // The Hub does not keep a connection alive: when the peer is gone the event is
            // skipped, and drop_connection clears the subscription.
            if (auto peer = subscription.peer.lock()) {
                message["params"]["subscription_id"] = key.second;
                peer->deliver(rpc::to_line(message));
            }
        }
    }

    // Comes after the sending because it moves the record.
    keep_event_locked(s, std::move(record));
    // Comes after apply_locked, so a waiter that wakes and reads the list finds the new state.
    if (is_status_event(type))
        bump_list_locked();
    // A delta may wait for the delayed flush, as it is in the journal already; any other event
    // asks for one at once.
    mark_dirty_locked(s.id, type != "item_delta");
}

// Keeps the newest events only. Subscribers and readers whose position lies before the oldest one
// left can no longer be served event by event.
void Hub::keep_event_locked(Session& s, EventRecord record)
{
    s.events.push_back(std::move(record));
    while (s.events.size() > kMaxEventsKept)
        s.events.pop_front();
}

// Changes the session in memory to match one event. It serves live events and journal recovery
// alike, so it must not number, journal or send anything, and it has to give the same result for
// the same event both times.
void Hub::apply_locked(Session& s, EventRecord const& record)
{
    s.last_seq = record.seq;
    s.last_activity_ms = record.at_ms;
    auto const type = type_of(record.payload);
    auto const& p = record.payload;

    // The session's model follows its events, so a snapshot always agrees with the stream.
    if (type == "item_started" || type == "item_completed") {
        auto const item_id = p.value("item_id", std::string());
        bool const completed = type == "item_completed";
        // A known item is updated in place and keeps its position and start time. The second test
        // guards against a position that lies before the kept items.
        if (auto pos = s.item_pos.find(item_id); pos != s.item_pos.end() && pos->second >= s.items_dropped) {
            Item& item = s.items[pos->second - s.items_dropped];
            // Replaced, not merged: the payload of item_completed takes the place of the text
            // gathered from deltas.
            item.payload = p.value("payload", json::object());
            item.streaming = !completed;
            if (p.contains("turn") && p["turn"].is_string())
                item.turn = p["turn"].get<std::string>();
            if (completed)
                item.ended_at_ms = record.at_ms;
        } else {
            // An item_completed without an item_started before it also lands here and gets the
            // same time as start and end.
            Item item { item_id, std::nullopt, p.value("payload", json::object()), !completed, record.at_ms, std::nullopt };
            if (p.contains("turn") && p["turn"].is_string())
                item.turn = p["turn"].get<std::string>();
            if (completed)
                item.ended_at_ms = record.at_ms;
            // Absolute and taken before the push: with 3 items dropped and 10 kept, the new one is
            // at 13. When one more is dropped it is still at 13, now index 9.
            s.item_pos[item_id] = s.items_dropped + s.items.size();
            s.items.push_back(std::move(item));
            while (s.items.size() > kMaxItemsKept) {
                // The map entry goes with the item, so a late delta for it finds nothing and
                // changes nothing.
                s.item_pos.erase(s.items.front().id);
                s.items.pop_front();
                ++s.items_dropped;
            }
        }
    } else if (type == "item_delta") {
        auto const item_id = p.value("item_id", std::string());
        // A delta for an unknown item leaves the session as it is, though emit_locked still sends
        // and keeps the event.
        if (auto pos = s.item_pos.find(item_id); pos != s.item_pos.end() && pos->second >= s.items_dropped)
            merge_delta(s.items[pos->second - s.items_dropped].payload, p.value("delta", json()));
    } else if (type == "state_changed") {
        s.state = p.value("state", std::string("idle"));
    } else if (type == "turn_started") {
        s.active_turn = p.value("turn", std::string());
    } else if (type == "turn_completed" || type == "turn_failed") {
        s.active_turn.reset();
        // The end of a turn and a request for approval both move this mark to their own sequence
        // number.
        s.attention_seq = record.seq;
    } else if (type == "approval_requested") {
        auto request = p.value("request", json::object());
        // The id comes from inside the request, which is why open_approval writes it there before
        // it emits. It is read before the request is moved.
        auto const approval_id = request.value("id", std::string());
        s.approvals.push_back({ approval_id, std::move(request), record.at_ms });
        m_approval_owner[approval_id] = s.id;
        s.attention_seq = record.seq;
    } else if (type == "approval_resolved") {
        auto const approval_id = p.value("approval_id", std::string());
        // An id that is not open removes nothing, so resolving twice does no harm.
        std::erase_if(s.approvals, [&](OpenApproval const& a) { return a.id == approval_id; });
        m_approval_owner.erase(approval_id);
    } else if (type == "session_title") {
        s.title = p.value("title", std::string());
    } else if (type == "session_model" || type == "session_effort") {
        // One branch for both settings. A value that is no string, such as null, clears the
        // setting, which is how a client goes back to the default.
        auto& field = type == "session_model" ? s.model : s.effort;
        auto const key = type == "session_model" ? "model" : "effort";
        if (auto it = p.find(key); it != p.end() && it->is_string())
            field = it->get<std::string>();
        else
            field.reset();
    } else if (type == "session_issue") {
        if (auto it = p.find("issue"); it != p.end() && it->is_object())
            s.issue = *it;
        else
            s.issue.reset();
    } else if (type == "session_goal" || type == "session_limit" || type == "session_usage") {
        // The event's field and the kept key are the same except for the limit, whose "wait" is
        // kept as "limit_wait". Anything but an object removes the key.
        auto const field = type == "session_goal" ? "goal" : type == "session_limit" ? "wait" : "usage";
        auto const key = type == "session_goal" ? "goal" : type == "session_limit" ? "limit_wait" : "usage";
        if (auto it = p.find(field); it != p.end() && it->is_object())
            s.kept[key] = *it;
        else
            s.kept.erase(key);
        // Any change of the wait moves or stops the timer, so the timer and the saved wait always
        // agree.
        if (type == "session_limit")
            arm_continue_locked(s);
    } else if (type == "agent_message" || type == "agent_message_delivery" || type == "reception_changed") {
        // Kept for snapshots, anchored after the items that came before them.
        auto& messages = s.kept["messages"];
        // The first use of the key creates a null, which becomes an array here.
        if (!messages.is_array())
            messages = json::array();
        // With 12 items so far the message is anchored at 12, that is, before the item that takes
        // position 12. The anchor is absolute and stays right when old items are dropped.
        messages.push_back({ { "message", p }, { "at_ms", record.at_ms }, { "after_items", s.items_dropped + s.items.size() } });
        while (messages.size() > kMaxMessagesKept)
            messages.erase(messages.begin());
    } else if (type == "agent_stopped") {
        s.kept["stopped_reason"] = p.value("reason", std::string("stopped"));
    } else if (type == "agent_started") {
        s.kept.erase("stopped_reason");
    }

    // The counters that name items and turns follow the events too, so that a session recovered
    // from its journal never names a new item or turn like an old one.
    if (type == "item_started") {
        // An event for "item-7" while next_item is 3 raises it to 8. In a live session the counter
        // has already moved on and nothing changes.
        if (auto n = counter_of(p.value("item_id", json()), "item-"); n && *n >= s.next_item)
            s.next_item = *n + 1;
    } else if (type == "turn_started") {
        if (auto n = counter_of(p.value("turn", json()), "turn-"); n && *n >= s.next_turn)
            s.next_turn = *n + 1;
    }
}

// Replays events that reached the journal but not the session file. It calls apply_locked and
// keep_event_locked rather than emit_locked, because these events already have their numbers and
// their journal lines.
void Hub::recover_from_journal_locked(Session& s)
{
    static auto const log = logger("gw.store");
    auto const lines = m_store.load_journal(s.id);
    // Counts every line, also those skipped below, as settle_journal compares the length of the
    // file with its limit.
    s.journal_lines = lines.size();
    std::size_t recovered = 0;
    for (auto const& line : lines) {
        auto const seq = line.find("seq");
        auto const at = line.find("at_ms");
        auto const payload = line.find("payload");
        // Reading stops at the first line without the expected fields; what follows a damaged line
        // is not applied.
        if (seq == line.end() || !seq->is_number_unsigned() || at == line.end() || !at->is_number_unsigned() || payload == line.end())
            break;
        auto const number = seq->get<std::uint64_t>();
        // What the session file holds already, then the events after it, with no gap.
        if (number <= s.last_seq)
            continue;
        if (number != s.last_seq + 1)
            break;
        EventRecord record { number, at->get<std::uint64_t>(), *payload };
        apply_locked(s, record);
        keep_event_locked(s, std::move(record));
        ++recovered;
    }
    if (recovered > 0) {
        log->info("recovered {} events of session {} from its journal", recovered, s.id);
        // Brings the session file up to date, after which settle_journal can remove the journal.
        mark_dirty_locked(s.id, true);
    }
}

// Trims the journal after a session file was written; `saved_seq` is the newest event in that
// file. It must follow a successful write, or it would remove the only copy of those events on
// disk.
void Hub::settle_journal(std::string const& session_id, std::uint64_t saved_seq)
{
    static auto const log = logger("gw.store");
    // Held over the rewrite as well: emit_locked appends under the same mutex, so no new line can
    // fall between choosing the events and replacing the file.
    std::lock_guard lock(m_mutex);
    Session* s = find(session_id);
    // The session may have been deleted since its text was taken.
    if (s == nullptr || s->journal_lines == 0)
        return;
    // The session file has every event: the journal has nothing left to tell.
    if (s->last_seq == saved_seq) {
        // An empty text removes the journal. The count is reset only on success, so a failed
        // removal is tried again after a later save.
        if (auto removed = m_store.replace_journal(session_id, {}); removed)
            s->journal_lines = 0;
        else
            log->error("could not remove the journal of session {}: {}", session_id, removed.error());
        return;
    }
    // While events keep coming, a long journal is cut down to what the file lacks.
    auto const newer = s->last_seq - saved_seq;
    // The second test is for a session that has emitted more since the save than `events` holds.
    // Some of what the file lacks would then be gone from memory, so the journal stays as it is.
    if (s->journal_lines < kJournalCompactLines || s->events.size() < newer)
        return;
    std::string text;
    // The last `newer` events are those the file lacks: with 900 saved and 910 emitted, events 901
    // to 910 are written.
    for (auto it = s->events.end() - static_cast<std::ptrdiff_t>(newer); it != s->events.end(); ++it)
        text += journal_line(*it);
    if (auto written = m_store.replace_journal(session_id, text); written)
        s->journal_lines = newer;
    else
        log->error("could not rewrite the journal of session {}: {}", session_id, written.error());
}

// Returns false when the session is gone, so that a caller can tell a deleted chat from a sent
// event.
bool Hub::emit(std::string const& session_id, json payload)
{
    std::lock_guard lock(m_mutex);
    Session* s = find(session_id);
    if (s == nullptr)
        return false;
    emit_locked(*s, std::move(payload));
    return true;
}

void Hub::bump_list_locked()
{
    ++m_list_version;
    // Wakes those who wait for a change of the list and drops the ones that no longer exist. The
    // waiters stay registered, so they are told of later changes too.
    std::erase_if(m_list_waiters, [](std::weak_ptr<Wakeup> const& waiter) {
        auto alive = waiter.lock();
        if (alive)
            alive->notify();
        return !alive;
    });
}

// ---------------------------------------------------------------------------------------------
// Session list and records

std::uint64_t Hub::list_version() const
{
    std::lock_guard lock(m_mutex);
    return m_list_version;
}

void Hub::watch_list(std::weak_ptr<Wakeup> waiter)
{
    std::lock_guard lock(m_mutex);
    // Dead waiters are cleared here as well, so the list does not grow while no change comes. A
    // change made before the registration is not reported, so a waiter has to compare the list
    // version after calling this.
    std::erase_if(m_list_waiters, [](std::weak_ptr<Wakeup> const& w) { return w.expired(); });
    m_list_waiters.push_back(std::move(waiter));
}

// The session as clients see it in lists and snapshots. It takes the session itself and not an id,
// because create_session and fork_session call it before the session is in the map.
json Hub::record_locked(Session const& s) const
{
    json r { { "id", s.id }, { "workspace_path", s.workspace_path }, { "agent_info", agent::agent_info() },
        { "created_at_ms", s.created_at_ms }, { "title", s.title }, { "state", s.state }, { "last_seq", s.last_seq },
        { "pending_approvals", s.approvals.size() }, { "last_activity_ms", s.last_activity_ms },
        { "approval_mode", s.approval_mode }, { "archived", false } };
    put_optional(r, "attention_seq", s.attention_seq);
    put_optional(r, "last_seen_seq", s.last_seen_seq);
    put_optional(r, "last_prompt_ms", s.last_prompt_ms);
    put_optional(r, "hidden_at", s.hidden_at);
    put_optional(r, "pinned_at", s.pinned_at);
    put_optional(r, "model", s.model);
    put_optional(r, "effort", s.effort);
    put_optional(r, "branch", s.branch);
    put_optional(r, "issue", s.issue);
    put_optional(r, "account", s.account);
    // What the chat screen reads beside the list's fields: the goal, the usage-limit wait, the
    // context figures, why the agent stopped, and the chat that started this one.
    for (auto const* key : { "goal", "limit_wait", "usage", "stopped_reason", "parent" }) {
        if (auto it = s.kept.find(key); it != s.kept.end() && !it->is_null())
            r[key] = *it;
    }
    // The project's label and archive time are looked up afresh each time and not stored in the
    // session, so one change of a project shows in all of its chats.
    if (auto ws = m_workspaces.find(s.workspace_path); ws != m_workspaces.end()) {
        put_optional(r, "workspace_label", ws->second.label);
        put_optional(r, "workspace_hidden_at", ws->second.hidden_at);
    }
    return r;
}

json Hub::list_sessions(bool include_hidden) const
{
    std::lock_guard lock(m_mutex);
    std::vector<Session const*> chosen;
    for (auto const& [id, session] : m_sessions) {
        Session const& s = *session;
        if (!include_hidden) {
            if (s.hidden_at)
                continue;
            // A project archived at or after the chat was made archives the chat with it.
            auto ws = m_workspaces.find(s.workspace_path);
            // For a project archived at 200, a chat made at 100 is left out and one made at 300 is
            // listed.
            if (ws != m_workspaces.end() && ws->second.hidden_at && *ws->second.hidden_at >= s.created_at_ms)
                continue;
        }
        chosen.push_back(&s);
    }
    // The most recent activity comes first; equal times are ordered by id, so the order is the
    // same on each call.
    std::sort(chosen.begin(), chosen.end(), [](Session const* a, Session const* b) {
        return a->last_activity_ms != b->last_activity_ms ? a->last_activity_ms > b->last_activity_ms : a->id < b->id;
    });
    json sessions = json::array();
    for (auto const* s : chosen)
        sessions.push_back(record_locked(*s));
    // The version is read under the same lock as the records, so it belongs to exactly this list.
    return json { { "sessions", std::move(sessions) }, { "list_version", m_list_version }, { "unchanged", false } };
}

// One page of the events after `after_seq`; the caller passes next_offset back as after_seq to get
// the next page. Events already dropped from memory are left out, so a page may begin later than
// after_seq + 1.
rpc::Result<json> Hub::events_page(std::string const& session_id, std::uint64_t after_seq, std::uint64_t max_bytes) const
{
    std::lock_guard lock(m_mutex);
    Session const* s = find(session_id);
    if (s == nullptr)
        return std::unexpected(rpc::Error { rpc::code::not_found, fmt::format("unknown session: {}", session_id) });
    json events = json::array();
    std::size_t bytes = 0;
    // Starts at the caller's own position, so a page without events returns that position
    // unchanged.
    std::uint64_t last = after_seq;
    bool more = false;
    for (auto const& record : s->events) {
        if (record.seq <= after_seq)
            continue;
        auto event = event_json(record);
        auto const size = event.dump(-1, ' ', false, json::error_handler_t::replace).size();
        // With a limit of 1000 bytes and events of 400, the page from after_seq 5 holds 6 and 7,
        // and next_offset is 7. The first event is taken whatever its size, so that one larger
        // than the limit cannot hold the reader at the same place for ever.
        if (!events.empty() && bytes + size > max_bytes) {
            more = true;
            break;
        }
        bytes += size;
        last = record.seq;
        events.push_back(std::move(event));
    }
    return json { { "events", std::move(events) }, { "next_offset", last }, { "more", more } };
}

// Makes a session with no items and no events and returns its record; the first turn starts only
// with a prompt.
rpc::Result<json> Hub::create_session(CreateRequest const& request)
{
    std::lock_guard lock(m_mutex);
    if (m_sessions.size() >= kMaxSessions)
        return std::unexpected(rpc::Error { rpc::code::busy, fmt::format("this gateway already keeps {} sessions", kMaxSessions) });
    auto s = std::make_unique<Session>(m_io);
    // Tried again until the id is free, as the id is the key of the map.
    do
        s->id = "ses-" + random_hex(8);
    while (m_sessions.contains(s->id));
    s->workspace_path = request.workspace_path;
    s->approval_mode = request.approval_mode;
    s->title = request.title.value_or("");
    s->model = request.model;
    s->effort = request.effort;
    s->branch = request.branch;
    s->account = request.account;
    s->issue = request.issue;
    s->folder = request.folder;
    if (request.parent)
        s->kept["parent"] = *request.parent;
    s->created_at_ms = now_ms();
    s->last_activity_ms = s->created_at_ms;
    auto const id = s->id;
    // Taken before the session is moved into the map, after which `s` is empty.
    auto record = record_locked(*s);
    m_sessions.emplace(id, std::move(s));
    bump_list_locked();
    mark_dirty_locked(id, true);
    return record;
}

rpc::Result<json> Hub::session_record(std::string const& session_id) const
{
    std::lock_guard lock(m_mutex);
    Session const* s = find(session_id);
    if (s == nullptr)
        return std::unexpected(unknown_session(session_id));
    return record_locked(*s);
}

// The title is set by apply_locked. As session_title is a status event, emit_locked also bumps the
// list version and marks the session dirty.
rpc::Result<void> Hub::set_title(std::string const& session_id, std::string title)
{
    std::lock_guard lock(m_mutex);
    Session* s = find(session_id);
    if (s == nullptr)
        return std::unexpected(unknown_session(session_id));
    // As an event, so that open transcripts and status subscriptions learn the new name too.
    emit_locked(*s, { { "type", "session_title" }, { "title", std::move(title) } });
    return {};
}

rpc::Result<void> Hub::set_pinned(std::string const& session_id, bool pinned)
{
    std::lock_guard lock(m_mutex);
    Session* s = find(session_id);
    if (s == nullptr)
        return std::unexpected(unknown_session(session_id));
    // The time of pinning is kept, not just the fact. No event is emitted, so the bump and the
    // dirty mark are needed here.
    s->pinned_at = pinned ? std::optional(now_ms()) : std::nullopt;
    bump_list_locked();
    mark_dirty_locked(session_id, true);
    return {};
}

rpc::Result<void> Hub::set_hidden(std::string const& session_id, bool hidden, std::optional<std::uint64_t> hidden_at)
{
    std::lock_guard lock(m_mutex);
    Session* s = find(session_id);
    if (s == nullptr)
        return std::unexpected(unknown_session(session_id));
    // A time given by the caller wins over the clock; showing the session again clears it whatever
    // was given.
    s->hidden_at = hidden ? std::optional(hidden_at.value_or(now_ms())) : std::nullopt;
    bump_list_locked();
    mark_dirty_locked(session_id, true);
    return {};
}

rpc::Result<void> Hub::set_last_seen(std::string const& session_id, std::uint64_t seq)
{
    std::lock_guard lock(m_mutex);
    Session* s = find(session_id);
    if (s == nullptr)
        return std::unexpected(unknown_session(session_id));
    // Seen positions only move forward, and never past what exists.
    auto const seen = std::max(s->last_seen_seq.value_or(0), std::min(seq, s->last_seq));
    // With last_seq 10 and a mark at 5, a report of 50 gives 10 and a report of 3 leaves 5. An
    // unchanged mark neither wakes the list waiters nor writes a file. The first report is stored
    // even when it is 0, since an unset mark differs from 0.
    if (s->last_seen_seq != seen) {
        s->last_seen_seq = seen;
        bump_list_locked();
        mark_dirty_locked(session_id, true);
    }
    return {};
}

// Removes the session from memory at once; its files go with the next flush. Subscribers are told
// first, while the session still exists.
rpc::Result<void> Hub::delete_session(std::string const& session_id)
{
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(session_id);
    if (it == m_sessions.end())
        return std::unexpected(unknown_session(session_id));
    detach_all_locked(session_id, "session_gone");
    // The map from approvals to sessions is separate, and its entries would otherwise stay behind.
    for (auto const& approval : it->second->approvals)
        m_approval_owner.erase(approval.id);
    // A runner waiting on the session wakes, finds it gone and ends.
    it->second->wake->notify();
    m_sessions.erase(it);
    bump_list_locked();
    // The id is no longer in the map, which take_dirty_locked reads as an order to remove the
    // files.
    mark_dirty_locked(session_id, true);
    return {};
}

// A page of the transcript that ends before the position `before`, or at the end when none is
// given. Positions are absolute, so a reader can page backwards while new items arrive.
rpc::Result<json> Hub::items_page(std::string const& session_id, std::optional<std::uint64_t> before, std::uint64_t max_items) const
{
    std::lock_guard lock(m_mutex);
    Session const* s = find(session_id);
    if (s == nullptr)
        return std::unexpected(unknown_session(session_id));
    std::uint64_t const total = s->items_dropped + s->items.size();
    std::uint64_t const end = std::min(before.value_or(total), total);
    // With 100 dropped and 50 kept, a page of 20 from the end covers 130 to 149. Before 110 it
    // covers 100 to 109, as the start never goes below the first kept item. A `before` below that
    // gives an empty page.
    std::uint64_t const start = std::max(s->items_dropped, end > max_items ? end - max_items : 0);
    json items = json::array();
    for (std::uint64_t pos = start; pos < end; ++pos)
        items.push_back(item_json(s->items[pos - s->items_dropped]));
    return json { { "start", start }, { "items", std::move(items) }, { "messages", json::array() } };
}

// ---------------------------------------------------------------------------------------------
// Settings, forks and the agent's kept values

namespace {

std::string machine_name()
{
    // Zeroed and filled to one byte less than its size, so the name ends in a NUL even when the
    // host name was cut short.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "this machine";
    return name;
}

} // namespace

void Hub::title_from_first_prompt_locked(Session& s, std::string const& text)
{
    // Only a chat nobody named yet takes its name from its first prompt; a rename sticks.
    if (!s.title.empty() || s.kept.value("titled", false))
        return;
    // Set even when no title can be made of the text, so that later prompts do not try again.
    s.kept["titled"] = true;
    auto title = agent::title_for(text);
    if (!title.empty())
        emit_locked(s, { { "type", "session_title" }, { "title", std::move(title) } });
}

// Changes one setting. The first four go out as events and are stored by apply_locked; the others
// change the session directly. The caller must have checked the type of `value`, as get throws on
// a wrong one.
rpc::Result<void> Hub::change_setting(std::string const& session_id, Setting which, json value)
{
    std::lock_guard lock(m_mutex);
    Session* s = find(session_id);
    if (s == nullptr)
        return std::unexpected(unknown_session(session_id));
    switch (which) {
    case Setting::model:
        emit_locked(*s, { { "type", "session_model" }, { "model", std::move(value) } });
        break;
    case Setting::effort:
        emit_locked(*s, { { "type", "session_effort" }, { "effort", std::move(value) } });
        break;
    case Setting::issue:
        emit_locked(*s, { { "type", "session_issue" }, { "issue", std::move(value) } });
        break;
    case Setting::goal:
        emit_locked(*s, { { "type", "session_goal" }, { "goal", std::move(value) } });
        break;
    case Setting::approval_mode:
        s->approval_mode = value.get<std::string>();
        break;
    case Setting::account:
        s->account = value.get<std::string>();
        break;
    case Setting::limit_continue: {
        bool const enabled = value.get<bool>();
        s->kept["limit_continue"] = enabled;
        // A wait in force learns at once when "continue" goes out, or that it no longer does.
        if (auto wait = s->kept.find("limit_wait"); wait != s->kept.end() && wait->is_object()) {
            // A copy is changed and sent as an event, so subscribers see the new plan and
            // apply_locked arms or stops the timer.
            json changed = *wait;
            if (enabled) {
                auto const resets = changed.value("resets_at_ms", std::uint64_t { 0 });
                // For a limit that lifts at 1000000 and a delay of 5000, the "continue" is planned
                // for 1005000. Without a known time the delay counts from now.
                changed["resume_at_ms"] = (resets > 0 ? resets : now_ms()) + agent::continue_delay_ms();
            } else {
                changed.erase("resume_at_ms");
            }
            emit_locked(*s, { { "type", "session_limit" }, { "wait", std::move(changed) } });
        }
        break;
    }
    }
    // The setting events are no status events, so emit_locked did not bump the list for them,
    // though the list shows some of these settings.
    bump_list_locked();
    mark_dirty_locked(session_id, true);
    return {};
}

// Sets the timer that sends "continue" to the time in the session's kept wait, or stops it when
// there is no such time. It can be called again at any point, as it works from the saved state
// alone.
void Hub::arm_continue_locked(Session& s)
{
    if (s.continue_timer)
        s.continue_timer->cancel();
    auto wait = s.kept.find("limit_wait");
    if (wait == s.kept.end() || !wait->is_object())
        return;
    auto resume = wait->find("resume_at_ms");
    // A wait without a resume time is valid and means that nobody wants the chat continued by
    // itself.
    if (resume == wait->end() || !resume->is_number_unsigned())
        return;
    auto const at = resume->get<std::uint64_t>();
    auto const now = now_ms();
    if (!s.continue_timer)
        s.continue_timer = std::make_shared<asio::steady_timer>(s.strand);
    // The subtraction is guarded because a time already past would wrap to a huge delay; it
    // becomes 0 and the timer fires at once.
    s.continue_timer->expires_after(std::chrono::milliseconds(at > now ? at - now : 0));
    // The handler keeps the id and not the session, which may be deleted by then. A cancelled wait
    // arrives with an error and does nothing.
    s.continue_timer->async_wait([this, id = s.id, at](std::error_code ec) {
        if (!ec)
            continue_after_limit(id, at);
    });
}

void Hub::continue_after_limit(std::string const& session_id, std::uint64_t resume_at_ms)
{
    std::lock_guard lock(m_mutex);
    Session* s = find(session_id);
    if (s == nullptr)
        return;
    // Only the continue still planned goes out: a cancel or a newer wait moved it.
    auto wait = s->kept.find("limit_wait");
    // A handler that was already queued when the plan changed still runs with its old time, and
    // the mismatch stops it here.
    if (wait == s->kept.end() || !wait->is_object() || wait->value("resume_at_ms", std::uint64_t { 0 }) != resume_at_ms)
        return;
    // The wait is cleared before the queue is looked at, so a full queue does not leave the chat
    // shown as waiting.
    emit_locked(*s, { { "type", "session_limit" }, { "wait", nullptr } });
    if (s->queue.size() >= kMaxQueuedPrompts)
        return;
    s->queue.push_back({ fmt::format("turn-{}", s->next_turn++), json::array({ { { "type", "text" }, { "text", "continue" } } }), "continue",
        PromptSource::gateway });
    s->last_prompt_ms = now_ms();
    bump_list_locked();
    mark_dirty_locked(session_id, true);
    start_turns_locked(*s);
}

// Copies settings, goal and finished items into a new session. Events, queued prompts, approvals
// and a usage-limit wait are not copied, so the fork starts idle with its own event numbers from
// 1.
rpc::Result<json> Hub::fork_session(std::string const& session_id)
{
    std::lock_guard lock(m_mutex);
    Session const* source = find(session_id);
    if (source == nullptr)
        return std::unexpected(unknown_session(session_id));
    if (m_sessions.size() >= kMaxSessions)
        return std::unexpected(rpc::Error { rpc::code::busy, fmt::format("this gateway already keeps {} sessions", kMaxSessions) });
    auto s = std::make_unique<Session>(m_io);
    do
        s->id = "ses-" + random_hex(8);
    while (m_sessions.contains(s->id));
    s->workspace_path = source->workspace_path;
    s->folder = source->folder;
    s->approval_mode = source->approval_mode;
    s->title = source->title.empty() ? std::string() : fmt::format("{} (fork)", source->title);
    s->model = source->model;
    s->effort = source->effort;
    s->branch = source->branch;
    s->account = source->account;
    s->issue = source->issue;
    if (auto goal = source->kept.find("goal"); goal != source->kept.end())
        s->kept["goal"] = *goal;
    // Keeps the first prompt in the fork from giving it another title.
    s->kept["titled"] = true;
    // The fork starts from the finished part of the transcript; what still streams stays behind.
    for (auto const& item : source->items) {
        if (item.streaming)
            continue;
        // Positions start again from 0, as the fork has dropped nothing: items at 10, 11 and 12 of
        // which 11 still streams become 0 and 1.
        s->item_pos[item.id] = s->items.size();
        s->items.push_back(item);
    }
    // The copied items keep their ids, so the counters must go on from the source; a new "item-1"
    // would overwrite the old one in apply_locked.
    s->next_item = source->next_item;
    s->next_turn = source->next_turn;
    s->created_at_ms = now_ms();
    s->last_activity_ms = s->created_at_ms;
    auto const id = s->id;
    auto record = record_locked(*s);
    m_sessions.emplace(id, std::move(s));
    bump_list_locked();
    mark_dirty_locked(id, true);
    return record;
}

rpc::Result<json> Hub::restart_session(std::string const& session_id)
{
    std::lock_guard lock(m_mutex);
    Session* s = find(session_id);
    if (s == nullptr)
        return std::unexpected(unknown_session(session_id));
    // Only a stopped agent gets the event, whose handling removes the reason. For a running one
    // the call just returns the record.
    if (s->kept.contains("stopped_reason"))
        emit_locked(*s, { { "type", "agent_started" } });
    return record_locked(*s);
}

std::optional<json> Hub::peer_of(std::string const& session_id) const
{
    // Looked up once, before the mutex is taken, and kept for the life of the process.
    static auto const machine = machine_name();
    std::lock_guard lock(m_mutex);
    Session const* s = find(session_id);
    if (s == nullptr)
        return std::nullopt;
    return json { { "handle", s->id }, { "title", s->title }, { "agent_id", agent::kAgentId }, { "machine_name", machine } };
}

std::optional<std::string> Hub::newest_other_session(std::string const& session_id) const
{
    std::lock_guard lock(m_mutex);
    Session const* newest = nullptr;
    for (auto const& [id, session] : m_sessions) {
        // Hidden sessions do not count. For a chat that is the only visible one the result is
        // empty.
        if (id == session_id || session->hidden_at)
            continue;
        if (newest == nullptr || session->last_activity_ms > newest->last_activity_ms)
            newest = session.get();
    }
    return newest == nullptr ? std::nullopt : std::optional(newest->id);
}

// Tells two cases apart: no value means that the session is unknown, and a JSON null means that it
// has nothing under this key.
std::optional<json> Hub::kept(std::string const& session_id, std::string const& key) const
{
    std::lock_guard lock(m_mutex);
    Session const* s = find(session_id);
    if (s == nullptr)
        return std::nullopt;
    auto it = s->kept.find(key);
    return it == s->kept.end() ? json() : *it;
}

// Reads, changes and stores one kept value in a single step under the mutex, and returns the value
// from before. No event is emitted, so subscribers are not told.
std::optional<json> Hub::update_kept(std::string const& session_id, std::string const& key, std::function<json(json)> const& change)
{
    std::lock_guard lock(m_mutex);
    Session* s = find(session_id);
    if (s == nullptr)
        return std::nullopt;
    auto it = s->kept.find(key);
    json old = it == s->kept.end() ? json() : *it;
    // `change` runs with the mutex held and must not call back into the Hub. It gets null when the
    // key is absent, and returning null removes the key.
    json fresh = change(old);
    if (fresh.is_null())
        s->kept.erase(key);
    else
        s->kept[key] = std::move(fresh);
    mark_dirty_locked(session_id, true);
    return old;
}

// ---------------------------------------------------------------------------------------------
// Turns

void Hub::start_turns_locked(Session& s)
{
    // At most one runner for each session: one already there will find the new prompt when it next
    // calls next_turn.
    if (s.turn_running)
        return;
    // Set before the runner is posted, so a second prompt arriving in between does not start
    // another.
    s.turn_running = true;
    // Posted first, so the runner never starts inside this call, which holds the lock it takes.
    asio::post(s.strand, [this, strand = s.strand, id = s.id, wake = s.wake] {
        // The runner gets the id and a share of the wake object but no pointer to the session, so
        // it has to ask the Hub again each time and learns there that the session is gone.
        asio::co_spawn(strand, agent::run_turns(*this, id, wake), [id](std::exception_ptr error) {
            if (!error)
                return;
            try {
                std::rethrow_exception(error);
            } catch (std::exception const& e) {
                logger("gw.agent")->error("turn runner of session {} failed: {}", id, e.what());
            }
        });
    });
}

// Queues a prompt and returns the id of its turn at once, without waiting for the turn to run.
rpc::Result<std::string> Hub::prompt(std::string const& session_id, json content, std::string text, PromptSource source)
{
    std::lock_guard lock(m_mutex);
    Session* s = find(session_id);
    if (s == nullptr)
        return std::unexpected(unknown_session(session_id));
    if (s->queue.size() >= kMaxQueuedPrompts)
        return std::unexpected(rpc::Error { rpc::code::busy, fmt::format("this session already has {} prompts waiting", kMaxQueuedPrompts) });
    auto turn_id = fmt::format("turn-{}", s->next_turn++);
    // Has to come before the push, which moves the text away.
    title_from_first_prompt_locked(*s, text);
    s->queue.push_back({ turn_id, std::move(content), std::move(text), source });
    s->last_prompt_ms = now_ms();
    bump_list_locked();
    mark_dirty_locked(session_id, true);
    start_turns_locked(*s);
    return turn_id;
}

// Adds a message to the turn that is running. The caller gets no turn id, even when the message
// becomes a prompt of its own.
rpc::Result<void> Hub::steer(std::string const& session_id, json content, std::string text)
{
    std::lock_guard lock(m_mutex);
    Session* s = find(session_id);
    if (s == nullptr)
        return std::unexpected(unknown_session(session_id));
    // active_turn is set by the turn_started event and not by queueing, so a message that arrives
    // before the turn has begun is queued as well.
    if (!s->active_turn) {
        // The turn ended while the message was on its way: it becomes the next prompt.
        if (s->queue.size() >= kMaxQueuedPrompts)
            return std::unexpected(rpc::Error { rpc::code::busy, fmt::format("this session already has {} prompts waiting", kMaxQueuedPrompts) });
        title_from_first_prompt_locked(*s, text);
        s->queue.push_back({ fmt::format("turn-{}", s->next_turn++), std::move(content), std::move(text) });
        s->last_prompt_ms = now_ms();
        bump_list_locked();
        mark_dirty_locked(session_id, true);
        start_turns_locked(*s);
        return {};
    }
    auto const item_id = fmt::format("item-{}", s->next_item++);
    json payload { { "type", "user_message" }, { "content", std::move(content) } };
    // Started and completed in one go, as the text is whole from the beginning; without the second
    // event the item would count as streaming.
    emit_locked(*s, { { "type", "item_started" }, { "item_id", item_id }, { "turn", *s->active_turn }, { "payload", payload } });
    emit_locked(*s, { { "type", "item_completed" }, { "item_id", item_id }, { "turn", *s->active_turn }, { "payload", payload } });
    return {};
}

rpc::Result<void> Hub::interrupt(std::string const& session_id)
{
    std::lock_guard lock(m_mutex);
    Session* s = find(session_id);
    if (s == nullptr)
        return std::unexpected(unknown_session(session_id));
    // Without a runner there is nothing to stop, and the call still succeeds. With one, the flag
    // is set before the wake, so the runner finds it when it looks.
    if (s->turn_running) {
        s->interrupt = true;
        s->wake->notify();
    }
    return {};
}

// Called by the runner between turns. No value means that it should end, because the queue is
// empty or the session is gone.
std::optional<Prompt> Hub::next_turn(std::string const& session_id)
{
    std::lock_guard lock(m_mutex);
    Session* s = find(session_id);
    if (s == nullptr)
        return std::nullopt;
    // An interrupt of the turn before must not stop the one that starts now.
    s->interrupt = false;
    if (s->queue.empty()) {
        // Cleared under the same lock that found the queue empty. A prompt is pushed and the
        // runner started under that lock too, so a prompt is either seen here or starts a new
        // runner.
        s->turn_running = false;
        return std::nullopt;
    }
    Prompt prompt = std::move(s->queue.front());
    s->queue.pop_front();
    // Saved at once, since the queue is in the session file and not in the journal; an old file
    // would bring the prompt back after a restart.
    mark_dirty_locked(session_id, true);
    return prompt;
}

// The raised counter is not marked dirty here. Once the id is used, its item_started event carries
// the number into the journal and the file. An unknown session gives an empty id.
std::string Hub::new_item_id(std::string const& session_id)
{
    std::lock_guard lock(m_mutex);
    Session* s = find(session_id);
    return s == nullptr ? std::string() : fmt::format("item-{}", s->next_item++);
}

std::optional<std::string> Hub::workspace_of(std::string const& session_id) const
{
    std::lock_guard lock(m_mutex);
    Session const* s = find(session_id);
    return s == nullptr ? std::nullopt : std::optional(s->workspace_path);
}

std::optional<std::string> Hub::folder_of(std::string const& session_id) const
{
    std::lock_guard lock(m_mutex);
    Session const* s = find(session_id);
    if (s == nullptr)
        return std::nullopt;
    // A session without a folder of its own works in its project's path.
    return s->folder.value_or(s->workspace_path);
}

// Asked by the runner to learn whether to go on. A deleted session is reported apart from an
// interrupt, because no more events can be emitted for it.
TurnStop Hub::stop_requested(std::string const& session_id) const
{
    std::lock_guard lock(m_mutex);
    Session const* s = find(session_id);
    if (s == nullptr)
        return TurnStop::gone;
    return s->interrupt ? TurnStop::interrupted : TurnStop::none;
}

// True when the chat's mode is "auto" or somebody allowed writes for the session; an unknown
// session allows none.
bool Hub::writes_preapproved(std::string const& session_id) const
{
    std::lock_guard lock(m_mutex);
    Session const* s = find(session_id);
    return s != nullptr && (s->approval_mode == "auto" || s->writes_allowed);
}

std::optional<std::string> Hub::open_approval(std::string const& session_id, json request)
{
    std::lock_guard lock(m_mutex);
    Session* s = find(session_id);
    if (s == nullptr)
        return std::nullopt;
    std::string id;
    // Checked against the open approvals of all sessions, because respond finds the session by the
    // approval id alone.
    do
        id = "appr-" + random_hex(8);
    while (m_approval_owner.contains(id));
    // Has to be in the request before the event goes out, as apply_locked takes the id from there.
    request["id"] = id;
    emit_locked(*s, { { "type", "approval_requested" }, { "request", std::move(request) } });
    emit_locked(*s, { { "type", "state_changed" }, { "state", "requires_action" } });
    return id;
}

// Hands out an answer once and forgets it. No value means that there is no answer yet or that the
// session is gone; the caller can tell the two apart with stop_requested.
std::optional<Decision> Hub::take_decision(std::string const& session_id, std::string const& approval_id)
{
    std::lock_guard lock(m_mutex);
    Session* s = find(session_id);
    if (s == nullptr)
        return std::nullopt;
    auto it = s->decisions.find(approval_id);
    if (it == s->decisions.end())
        return std::nullopt;
    Decision decision = it->second;
    s->decisions.erase(it);
    return decision;
}

// Closes a turn that cannot finish, in the order a reader expects: its open items, the open
// approvals, the turn itself and last the state. Nothing is left streaming or waiting for an
// answer afterwards.
void Hub::end_turn_early(std::string const& session_id, std::string const& turn_id, std::string const& reason)
{
    std::lock_guard lock(m_mutex);
    Session* s = find(session_id);
    if (s == nullptr)
        return;
    std::vector<std::string> streaming;
    for (auto const& item : s->items) {
        if (item.streaming && item.turn == turn_id)
            streaming.push_back(item.id);
    }
    for (auto const& item_id : streaming) {
        // The payload is sent back as it stands, so the item keeps the text it had when the turn
        // was stopped.
        json payload = s->items[s->item_pos[item_id] - s->items_dropped].payload;
        emit_locked(*s, { { "type", "item_completed" }, { "item_id", item_id }, { "turn", turn_id }, { "payload", std::move(payload) } });
    }
    // Copied out first, because each approval_resolved erases an entry of s->approvals, which
    // would break a loop over it.
    std::vector<std::string> open_approvals;
    for (auto const& approval : s->approvals)
        open_approvals.push_back(approval.id);
    for (auto const& approval_id : open_approvals)
        emit_locked(*s, { { "type", "approval_resolved" }, { "approval_id", approval_id }, { "decision_summary", fmt::format("expired: {}", reason) } });
    // An answer that came in but was not collected belongs to the ended turn and must not be left
    // behind.
    s->decisions.clear();
    emit_locked(*s, { { "type", "turn_failed" }, { "turn", turn_id }, { "error", reason } });
    emit_locked(*s, { { "type", "state_changed" }, { "state", "idle" } });
}

// ---------------------------------------------------------------------------------------------
// Subscriptions

rpc::Result<void> Hub::attach(std::uint64_t connection, std::shared_ptr<Subscriber> const& peer, AttachRequest const& request)
{
    std::lock_guard lock(m_mutex);
    Session const* s = find(request.session_id);
    if (s == nullptr) {
        // The peer is told by a notification as well as by the error, so its subscription ends in
        // the same way as when a session is deleted later.
        peer->deliver(rpc::to_line(detached_message(request.subscription_id, request.session_id, "session_gone")));
        return std::unexpected(unknown_session(request.session_id));
    }
    SubscriptionKey key { connection, request.subscription_id };
    if (auto existing = m_subscriptions.find(key); existing != m_subscriptions.end()) {
        // Attaching an id again moves it, possibly to another session.
        m_subscribers_of[existing->second.session_id].erase(key);
        m_subscriptions.erase(existing);
    } else {
        // The keys are ordered by connection first, and the empty string sorts before any
        // subscription id, so this finds the connection's first entry.
        auto const first = m_subscriptions.lower_bound({ connection, std::string() });
        std::size_t held = 0;
        for (auto it = first; it != m_subscriptions.end() && it->first.first == connection && held < kMaxSubscriptionsPerConnection; ++it)
            ++held;
        // Checked only for a new id; moving an existing one does not raise the count.
        if (held >= kMaxSubscriptionsPerConnection)
            return std::unexpected(rpc::Error { rpc::code::busy,
                fmt::format("this connection already holds {} subscriptions", kMaxSubscriptionsPerConnection) });
    }
    m_subscriptions[key] = { request.session_id, request.level, peer };
    m_subscribers_of[request.session_id].insert(key);
    // Sent under the lock that stored the subscription. emit_locked needs it too, so live events
    // follow directly on what is sent here, with none missed and none sent twice.
    send_first_notifications_locked(*s, peer, request);
    return {};
}

// Brings a new subscriber up to the present: by a replay of the events after since_seq when all of
// them are still kept, otherwise by a snapshot of the session.
void Hub::send_first_notifications_locked(Session const& s, std::shared_ptr<Subscriber> const& peer, AttachRequest const& request)
{
    // For a session without kept events this is one past the head, so a replay is then possible
    // only for a subscriber already at the head.
    std::uint64_t const first_kept = s.events.empty() ? s.last_seq + 1 : s.events.front().seq;
    // With events 11 to 20 kept, since_seq 10 can be replayed, while 9 cannot, as event 10 is
    // gone. A position past the head does not belong to this history and gets a snapshot too.
    bool const can_replay = request.since_seq && *request.since_seq <= s.last_seq && *request.since_seq + 1 >= first_kept;
    if (can_replay) {
        auto send = [&](json events, std::uint64_t high_water) {
            peer->deliver(rpc::to_line(rpc::notification("replay",
                { { "subscription_id", request.subscription_id }, { "session_id", s.id }, { "events", std::move(events) },
                    { "high_water_seq", high_water } })));
        };
        json batch = json::array();
        // The index follows from the numbers having no gaps: with 11 as the first kept event,
        // since_seq 15 starts at index 5, which is event 16. since_seq 20 starts at the end and
        // sends only the closing batch.
        for (auto it = s.events.begin() + static_cast<std::ptrdiff_t>(*request.since_seq + 1 - first_kept); it != s.events.end(); ++it) {
            if (request.level == Level::status && !is_status_event(type_of(it->payload)))
                continue;
            batch.push_back(event_json(*it));
            // Counted after the filter. A full batch carries the number of its last event, so a
            // reader cut off here can go on from that point.
            if (batch.size() == kReplayBatch) {
                send(std::move(batch), it->seq);
                batch = json::array();
            }
        }
        // The last batch (possibly empty) carries the session's newest sequence number, so the
        // subscriber's cursor ends at the head whatever the level filtered out.
        send(std::move(batch), s.last_seq);
        return;
    }

    json pending = json::array();
    for (auto const& approval : s.approvals)
        pending.push_back(approval.request);
    auto messages = s.kept.find("messages");
    json session { { "meta", record_locked(s) }, { "pending", std::move(pending) },
        { "messages", messages != s.kept.end() && messages->is_array() ? *messages : json::array() } };
    if (request.level == Level::full) {
        // Never more than there is, which keeps the subtraction below from wrapping.
        auto const tail = std::min<std::uint64_t>(request.tail_items, s.items.size());
        json items = json::array();
        for (auto i = s.items.size() - tail; i < s.items.size(); ++i)
            items.push_back(item_json(s.items[i]));
        session["items"] = std::move(items);
        // The absolute position of the first item sent. With 120 items, none dropped and a tail of
        // 50, it is 70, and items_page with before 70 continues from there.
        session["items_before"] = s.items_dropped + s.items.size() - tail;
    }
    peer->deliver(rpc::to_line(rpc::notification("snapshot",
        { { "subscription_id", request.subscription_id }, { "session_id", s.id }, { "event_seq", s.last_seq },
            { "session", std::move(session) } })));
}

// Returns false when the connection holds no such subscription. No notification is sent, as the
// client asked for this itself.
bool Hub::detach(std::uint64_t connection, std::string const& subscription_id)
{
    std::lock_guard lock(m_mutex);
    auto it = m_subscriptions.find({ connection, subscription_id });
    if (it == m_subscriptions.end())
        return false;
    // Comes first because it uses the key inside the entry that the next line erases.
    m_subscribers_of[it->second.session_id].erase(it->first);
    m_subscriptions.erase(it);
    return true;
}

void Hub::drop_connection(std::uint64_t connection)
{
    std::lock_guard lock(m_mutex);
    // Visits only the entries of this connection, which lie next to each other in the ordered map.
    // Nothing is sent, since the peer is going away.
    auto it = m_subscriptions.lower_bound({ connection, std::string() });
    while (it != m_subscriptions.end() && it->first.first == connection) {
        m_subscribers_of[it->second.session_id].erase(it->first);
        it = m_subscriptions.erase(it);
    }
}

// Ends all subscriptions of one session and tells each peer why. The loop erases from
// m_subscriptions only, so the set it walks stays intact until it is erased as a whole at the end.
void Hub::detach_all_locked(std::string const& session_id, std::string const& reason)
{
    auto subscribers = m_subscribers_of.find(session_id);
    if (subscribers == m_subscribers_of.end())
        return;
    for (auto const& key : subscribers->second) {
        if (auto sub = m_subscriptions.find(key); sub != m_subscriptions.end()) {
            if (auto peer = sub->second.peer.lock())
                peer->deliver(rpc::to_line(detached_message(key.second, session_id, reason)));
            m_subscriptions.erase(sub);
        }
    }
    m_subscribers_of.erase(subscribers);
}

// ---------------------------------------------------------------------------------------------
// Approvals

json Hub::pending_approvals() const
{
    std::lock_guard lock(m_mutex);
    json pending = json::array();
    for (auto const& [id, session] : m_sessions) {
        for (auto const& approval : session->approvals)
            pending.push_back({ { "session", id }, { "approval_id", approval.id }, { "request", approval.request },
                { "requested_at_ms", approval.requested_at_ms } });
    }
    return json { { "pending", std::move(pending) } };
}

// Records a person's answer and wakes the runner, which collects it with take_decision. The
// session is found through the approval id, so the caller need not know it.
rpc::Result<void> Hub::respond(std::string const& approval_id, Decision const& decision)
{
    std::lock_guard lock(m_mutex);
    auto owner = m_approval_owner.find(approval_id);
    Session* s = owner == m_approval_owner.end() ? nullptr : find(owner->second);
    if (s == nullptr)
        return std::unexpected(rpc::Error { rpc::code::not_found, fmt::format("no open approval: {}", approval_id) });
    // Handling this event removes the approval from the session and from m_approval_owner. A
    // second answer to the same id is therefore refused as not found, and `owner` must not be used
    // from here on.
    emit_locked(*s, { { "type", "approval_resolved" }, { "approval_id", approval_id }, { "decision_summary", decision_summary(decision) } });
    s->decisions[approval_id] = decision;
    if (decision.kind == DecisionKind::allow_session)
        s->writes_allowed = true;
    // The runner needs the mutex to read the answer, so it sees both the decision and the changed
    // writes_allowed.
    s->wake->notify();
    return {};
}

// ---------------------------------------------------------------------------------------------
// Projects

namespace {

json workspace_json(std::string const& path, std::optional<std::string> const& label, std::optional<std::uint64_t> hidden_at)
{
    json out { { "path", path } };
    put_optional(out, "label", label);
    put_optional(out, "hidden_at", hidden_at);
    return out;
}

} // namespace

json Hub::workspaces() const
{
    std::lock_guard lock(m_mutex);
    // Projects come from two places, the chats and the stored labels and archive times. The set
    // removes duplicates and sorts by path.
    std::set<std::string> paths;
    for (auto const& [id, session] : m_sessions)
        paths.insert(session->workspace_path);
    for (auto const& [path, workspace] : m_workspaces)
        paths.insert(path);
    json list = json::array();
    for (auto const& path : paths) {
        auto it = m_workspaces.find(path);
        list.push_back(it == m_workspaces.end() ? workspace_json(path, std::nullopt, std::nullopt)
                                                : workspace_json(path, it->second.label, it->second.hidden_at));
    }
    return json { { "workspaces", std::move(list) } };
}

rpc::Result<json> Hub::set_workspace_label(std::string const& path, std::optional<std::string> label)
{
    std::lock_guard lock(m_mutex);
    // The limit counts only for a new path, so a known project can still be changed when the table
    // is full.
    if (!m_workspaces.contains(path) && m_workspaces.size() >= kMaxWorkspaces)
        return std::unexpected(rpc::Error { rpc::code::busy, fmt::format("this gateway already keeps {} projects", kMaxWorkspaces) });
    auto& workspace = m_workspaces[path];
    // An empty label counts as none, which is how a client takes a label away.
    workspace.label = label && !label->empty() ? label : std::nullopt;
    bump_list_locked();
    mark_workspaces_dirty_locked();
    return json { { "workspace", workspace_json(path, workspace.label, workspace.hidden_at) } };
}

rpc::Result<json> Hub::set_workspace_hidden(std::string const& path, bool hidden, std::optional<std::uint64_t> hidden_at)
{
    std::lock_guard lock(m_mutex);
    if (!m_workspaces.contains(path) && m_workspaces.size() >= kMaxWorkspaces)
        return std::unexpected(rpc::Error { rpc::code::busy, fmt::format("this gateway already keeps {} projects", kMaxWorkspaces) });
    auto& workspace = m_workspaces[path];
    // Works like set_hidden for a session: the caller's time wins over the clock, and showing the
    // project again clears it. list_sessions compares this time with the creation time of each
    // chat.
    workspace.hidden_at = hidden ? std::optional(hidden_at.value_or(now_ms())) : std::nullopt;
    bump_list_locked();
    mark_workspaces_dirty_locked();
    return json { { "workspace", workspace_json(path, workspace.label, workspace.hidden_at) } };
}

json Hub::system_status() const
{
    std::lock_guard lock(m_mutex);
    std::size_t running = 0;
    std::size_t waiting = 0;
    for (auto const& [id, session] : m_sessions) {
        // Every state but "idle" counts as running, so a chat waiting for an approval counts too.
        running += session->state != "idle" ? 1 : 0;
        waiting += session->approvals.size();
    }
    auto const now = now_ms();
    // The uptime is held at 0 when the wall clock was set back to before the start.
    return json { { "gateway_version", version() }, { "gateway_platform", platform() }, { "started_at_ms", m_started_at_ms },
        { "uptime_ms", now > m_started_at_ms ? now - m_started_at_ms : 0 },
        { "sessions", { { "total", m_sessions.size() }, { "running", running }, { "pending_approvals", waiting } } },
        { "p2p_relays", json::array() } };
}

// ---------------------------------------------------------------------------------------------
// Files

void Hub::mark_dirty_locked(std::string const& session_id, bool urgent)
{
    // The set holds an id once however often it is marked, so many changes before a flush cost one
    // write.
    m_dirty_sessions.insert(session_id);
    schedule_flush(urgent);
}

void Hub::mark_workspaces_dirty_locked()
{
    m_dirty_workspaces = true;
    schedule_flush(true);
}

// Asks for a flush soon, or at once when urgent. It only posts to the store strand, for two
// reasons: callers hold the mutex that flush_on_strand takes, and m_flush_armed needs no lock as
// long as only that strand touches it.
void Hub::schedule_flush(bool urgent)
{
    asio::post(m_store_strand, [this, urgent] {
        if (urgent) {
            // The urgent flush takes everything that is dirty, so the delayed one has nothing left
            // to do.
            if (m_flush_armed) {
                m_flush_timer.cancel();
                m_flush_armed = false;
            }
            flush_on_strand();
            return;
        }
        // A running timer is not pushed back. The delay counts from the first change, so a steady
        // stream of deltas is still saved while it lasts.
        if (m_flush_armed)
            return;
        m_flush_armed = true;
        m_flush_timer.expires_after(kFlushDelay);
        m_flush_timer.async_wait([this](std::error_code ec) {
            if (ec)
                return;
            m_flush_armed = false;
            flush_on_strand();
        });
    });
}

// Turns everything marked dirty into texts ready to write, and clears the marks. `workspaces`
// stays empty unless the projects changed.
std::vector<Hub::SessionWrite> Hub::take_dirty_locked(std::optional<std::string>& workspaces)
{
    std::vector<SessionWrite> work;
    for (auto const& id : m_dirty_sessions) {
        // An id without a session was deleted, and an entry without a text tells flush_on_strand
        // to remove the files. last_seq goes along with a text, so settle_journal knows which
        // events the file holds.
        Session const* s = find(id);
        if (s == nullptr)
            work.push_back({ id, std::nullopt, 0 });
        else
            work.push_back({ id, session_file_json(*s).dump(2, ' ', false, json::error_handler_t::replace), s->last_seq });
    }
    // Cleared under the lock under which the texts were made; a change after this marks the
    // session again and gets a write of its own.
    m_dirty_sessions.clear();
    if (m_dirty_workspaces) {
        json entries = json::object();
        for (auto const& [path, workspace] : m_workspaces) {
            // A project whose label and archive time are both gone needs no entry in the file.
            if (!workspace.label && !workspace.hidden_at)
                continue;
            json entry = json::object();
            put_optional(entry, "label", workspace.label);
            put_optional(entry, "hidden_at", workspace.hidden_at);
            entries[path] = std::move(entry);
        }
        workspaces = json { { "format", kFileFormat }, { "workspaces", std::move(entries) } }.dump(2, ' ', false, json::error_handler_t::replace);
        m_dirty_workspaces = false;
    }
    return work;
}

// Writes what is dirty. It takes the mutex itself, so no caller may hold it.
void Hub::flush_on_strand()
{
    static auto const log = logger("gw.store");
    std::optional<std::string> workspaces;
    std::vector<SessionWrite> work;
    {
        // Held only while the texts are made, so that slow file writes do not stop the sessions.
        std::lock_guard lock(m_mutex);
        work = take_dirty_locked(workspaces);
    }
    // Texts were taken under the lock and are written outside it, one strand writing, so the
    // last text taken is the last one written.
    for (auto const& [id, text, last_seq] : work) {
        // The session file is removed first, and the journal only when that worked.
        if (!text) {
            auto removed = m_store.remove_session(id);
            if (removed)
                removed = m_store.replace_journal(id, {});
            if (!removed)
                log->error("lost a write of session {}: {}", id, removed.error());
            continue;
        }
        // The journal is trimmed only after a good write. After a failed one it stays, as it still
        // holds events that the file on disk lacks.
        if (auto written = m_store.save_session(id, *text); !written)
            log->error("lost a write of session {}: {}", id, written.error());
        else
            settle_journal(id, last_seq);
    }
    if (workspaces) {
        if (auto written = m_store.save_workspaces(*workspaces); !written)
            log->error("lost a write of the workspaces file: {}", written.error());
    }
}

// Flushes on the calling thread instead of posting, so the writes have been made or logged as lost
// when it returns. The caller must not hold the mutex.
void Hub::flush_now()
{
    flush_on_strand();
}

} // namespace gw
