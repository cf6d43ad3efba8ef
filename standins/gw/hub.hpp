// The daemon's state: sessions with their items and numbered events, the subscriptions that follow
// them, open approvals, the projects (workspaces), and the version of the session list that long
// polls wait on.
//
// One lock guards all of it; every public function may be called from any thread and returns
// without waiting. Notifications leave through `Subscriber::deliver` (called with the lock held,
// so the lines of one session reach each subscriber in sequence order), files are written from a
// strand of their own, and each session's turns run on the session's strand (agent.hpp).
//
// Sequence numbers belong to a session: every event takes the next one, from 1, and they only
// grow, across restarts too, a kill included (each event is journalled before it is sent). The list version moves whenever something the session list shows
// changes, except the per-event counters, which subscriptions carry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "rpc.hpp"

namespace gw {

class Store;
class Wakeup;

namespace hub_detail {
struct EventRecord;
}

// A connection as the hub sees it.
class Subscriber {
public:
    virtual ~Subscriber() = default;
    // Queues one notification line for the peer. Called with the hub's lock held, from any
    // thread: it must only hand the line over, never call back into the hub.
    virtual void deliver(std::string line) = 0;
};

enum class Level {
    status, // state changes only: snapshots without items, turn, state, approval and title events
    full,   // everything: snapshots with items, every event
};

struct CreateRequest {
    std::string workspace_path;
    std::string approval_mode = "ask";
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> title;
    std::optional<std::string> branch;
    std::optional<std::string> account;
    std::optional<nlohmann::json> issue;
    // The folder the chat works in when it is not the project's own (a worktree of it).
    std::optional<std::string> folder;
    // The chat that started this one: {session_id, agent_id, title, machine_name}.
    std::optional<nlohmann::json> parent;
};

// Settings of a chat that its screen changes; each answers the way the page's controls expect.
enum class Setting {
    model,          // emits session_model
    effort,         // emits session_effort
    approval_mode,  // "ask" or "auto"; no event (the page shows it at once)
    issue,          // an issue link or null; emits session_issue
    goal,           // a goal record or null; emits session_goal
    limit_continue, // whether "continue" is scheduled when a usage limit stops the chat
    account,        // the agent account the chat runs on
};

struct AttachRequest {
    std::string subscription_id;
    std::string session_id;
    Level level = Level::full;
    std::optional<std::uint64_t> since_seq;
    std::uint64_t tail_items = 300;
};

enum class DecisionKind {
    allow_once,
    allow_session, // also allows the session's later writes without asking
    allow_persist,
    deny,
    cancel_turn,
};

struct Decision {
    DecisionKind kind;
    std::optional<std::string> message;
    // What the person chose or typed: an option for a question, answers for an interaction.
    std::optional<nlohmann::json> updated_input;
};

// Who wrote a prompt: the scripted agent acts on the words of a person's prompts only, never on
// those of the texts this daemon writes itself (review requests, forwarded findings).
enum class PromptSource { person, gateway };

// A prompt waiting for its turn.
struct Prompt {
    std::string turn_id;
    nlohmann::json content; // content blocks, scalar members only
    std::string text;       // the text blocks joined by newlines
    PromptSource source = PromptSource::person;
};

enum class TurnStop {
    none,
    interrupted, // session.interrupt
    gone,        // the session was deleted
};

class Hub {
public:
    // Loads the sessions and projects kept by `store`, ends the turns a previous run left open,
    // and resumes prompts that were still queued.
    static std::unique_ptr<Hub> open(asio::io_context& io, Store& store);
    ~Hub();

    Hub(Hub const&) = delete;
    Hub& operator=(Hub const&) = delete;

    // Where the daemon keeps its files.
    std::filesystem::path const& data_dir() const;

    // --- session list and records
    std::uint64_t list_version() const;
    // Notified whenever the list version moves; dropped once the wakeup is gone.
    void watch_list(std::weak_ptr<Wakeup> waiter);
    // {"sessions", "list_version", "unchanged": false}; newest activity first.
    nlohmann::json list_sessions(bool include_hidden) const;
    // One page of the session's kept events after `after_seq`, for a client that copies them:
    // {"events", "next_offset", "more"}. A page holds at least one event and otherwise stops before
    // `max_bytes` of event text; "next_offset" is the sequence number the page ends on.
    rpc::Result<nlohmann::json> events_page(std::string const& session_id, std::uint64_t after_seq, std::uint64_t max_bytes) const;
    rpc::Result<nlohmann::json> create_session(CreateRequest const& request);
    rpc::Result<nlohmann::json> session_record(std::string const& session_id) const;
    rpc::Result<void> set_title(std::string const& session_id, std::string title);
    rpc::Result<void> set_pinned(std::string const& session_id, bool pinned);
    rpc::Result<void> set_hidden(std::string const& session_id, bool hidden, std::optional<std::uint64_t> hidden_at);
    rpc::Result<void> set_last_seen(std::string const& session_id, std::uint64_t seq);
    rpc::Result<void> delete_session(std::string const& session_id);
    rpc::Result<nlohmann::json> items_page(std::string const& session_id, std::optional<std::uint64_t> before,
        std::uint64_t max_items) const;
    rpc::Result<void> change_setting(std::string const& session_id, Setting which, nlohmann::json value);
    // A new chat in the same folder with the same settings and a copy of the transcript's items.
    rpc::Result<nlohmann::json> fork_session(std::string const& session_id);
    // Brings a stopped agent back (agent_started); the session record.
    rpc::Result<nlohmann::json> restart_session(std::string const& session_id);
    // The chat's peer record as messages between chats name it: {handle, title, agent_id, machine_name}.
    std::optional<nlohmann::json> peer_of(std::string const& session_id) const;
    // The chat most recently active other than `session_id` that is not archived.
    std::optional<std::string> newest_other_session(std::string const& session_id) const;
    // A value the session keeps for the agent ("writes", "parent", "reported", ...), or nothing.
    std::optional<nlohmann::json> kept(std::string const& session_id, std::string const& key) const;
    // Replaces a kept value by what `change` makes of it (null when there was none; a null result
    // removes it), under the lock; the old value, or nothing when the session is gone.
    std::optional<nlohmann::json> update_kept(std::string const& session_id, std::string const& key,
        std::function<nlohmann::json(nlohmann::json)> const& change);

    // --- turns
    // Queues a prompt; starts a turn when none runs. Returns the turn's id.
    rpc::Result<std::string> prompt(std::string const& session_id, nlohmann::json content, std::string text,
        PromptSource source = PromptSource::person);
    // Adds a message to the running turn; with no turn running it starts one, like a prompt.
    rpc::Result<void> steer(std::string const& session_id, nlohmann::json content, std::string text);
    rpc::Result<void> interrupt(std::string const& session_id);

    // --- subscriptions
    // Registers (or replaces) the subscription and sends its first notifications: a replay of
    // the events after `since_seq` when they are all still kept, else a snapshot. An unknown
    // session is answered with not_found and a "detached" notification with reason
    // "session_gone", so that a client stops re-attaching it.
    rpc::Result<void> attach(std::uint64_t connection, std::shared_ptr<Subscriber> const& peer, AttachRequest const& request);
    // Whether a subscription of that id existed on the connection.
    bool detach(std::uint64_t connection, std::string const& subscription_id);
    // Forgets every subscription of a closed connection.
    void drop_connection(std::uint64_t connection);

    // --- approvals
    nlohmann::json pending_approvals() const;
    rpc::Result<void> respond(std::string const& approval_id, Decision const& decision);

    // --- projects
    nlohmann::json workspaces() const;
    rpc::Result<nlohmann::json> set_workspace_label(std::string const& path, std::optional<std::string> label);
    rpc::Result<nlohmann::json> set_workspace_hidden(std::string const& path, bool hidden, std::optional<std::uint64_t> hidden_at);

    nlohmann::json system_status() const;

    // --- for the scripted agent, on the session's strand
    // The next queued prompt, or nothing when the queue is empty (the session is then idle) or
    // the session is gone.
    std::optional<Prompt> next_turn(std::string const& session_id);
    // Appends one event with the next sequence number and sends it to the subscribers; false
    // when the session is gone.
    bool emit(std::string const& session_id, nlohmann::json payload);
    std::string new_item_id(std::string const& session_id);
    std::optional<std::string> workspace_of(std::string const& session_id) const;
    // Where the chat works: its worktree, else its project.
    std::optional<std::string> folder_of(std::string const& session_id) const;
    TurnStop stop_requested(std::string const& session_id) const;
    // Whether a write needs no approval: approval mode "auto", or allowed for the session.
    bool writes_preapproved(std::string const& session_id) const;
    // Opens an approval for `request` (which gets its id) and emits approval_requested and the
    // state requires_action. Nothing when the session is gone.
    std::optional<std::string> open_approval(std::string const& session_id, nlohmann::json request);
    // The decision on an approval once `respond` made it; taken once.
    std::optional<Decision> take_decision(std::string const& session_id, std::string const& approval_id);
    // Ends a turn that stops early: completes its streaming items, resolves its open approvals,
    // and emits turn_failed with `reason` and the state idle.
    void end_turn_early(std::string const& session_id, std::string const& turn_id, std::string const& reason);

    // Writes every changed file now; for the end of the process, when nothing else runs.
    void flush_now();

    struct Session;

private:
    Hub(asio::io_context& io, Store& store);

    Session* find(std::string const& session_id);
    Session const* find(std::string const& session_id) const;
    void emit_locked(Session& session, nlohmann::json payload);
    // What an event changes in its session's model (items, state, turns, approvals, counters).
    void apply_locked(Session& session, hub_detail::EventRecord const& record);
    void keep_event_locked(Session& session, hub_detail::EventRecord record);
    // Applies the journal's events that the session file lacks.
    void recover_from_journal_locked(Session& session);
    // After a session file holding events up to `saved_seq` was written: drops what the journal
    // no longer needs. Takes the lock.
    void settle_journal(std::string const& session_id, std::uint64_t saved_seq);
    void bump_list_locked();
    void mark_dirty_locked(std::string const& session_id, bool urgent);
    void mark_workspaces_dirty_locked();
    void start_turns_locked(Session& session);
    // Plans the "continue" of the session's usage-limit wait, when it has one; replaces any plan.
    void arm_continue_locked(Session& session);
    // The planned continue: the wait ends and "continue" is prompted. Takes the lock.
    void continue_after_limit(std::string const& session_id, std::uint64_t resume_at_ms);
    // Names an unnamed chat after its first prompt (a session_title event).
    void title_from_first_prompt_locked(Session& session, std::string const& text);
    void detach_all_locked(std::string const& session_id, std::string const& reason);
    nlohmann::json record_locked(Session const& session) const;
    void send_first_notifications_locked(Session const& session, std::shared_ptr<Subscriber> const& peer,
        AttachRequest const& request);
    void schedule_flush(bool urgent);
    void flush_on_strand();
    // A session file to write (its text, and the last event it holds), or to remove (no text).
    struct SessionWrite {
        std::string id;
        std::optional<std::string> text;
        std::uint64_t last_seq = 0;
    };
    std::vector<SessionWrite> take_dirty_locked(std::optional<std::string>& workspaces);

    struct Subscription {
        std::string session_id;
        Level level;
        std::weak_ptr<Subscriber> peer;
    };
    struct Workspace {
        std::optional<std::string> label;
        std::optional<std::uint64_t> hidden_at;
    };
    using SubscriptionKey = std::pair<std::uint64_t, std::string>;

    asio::io_context& m_io;
    Store& m_store;
    mutable std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<Session>> m_sessions;
    std::map<std::string, std::string> m_approval_owner; // approval id -> session id
    std::map<SubscriptionKey, Subscription> m_subscriptions;
    std::map<std::string, std::set<SubscriptionKey>> m_subscribers_of; // session id -> keys
    std::map<std::string, Workspace> m_workspaces;
    std::uint64_t m_list_version;
    std::vector<std::weak_ptr<Wakeup>> m_list_waiters;
    std::uint64_t m_started_at_ms;

    // Files: which ones changed, written from the store strand.
    std::set<std::string> m_dirty_sessions;
    bool m_dirty_workspaces = false;
    asio::strand<asio::io_context::executor_type> m_store_strand;
    asio::steady_timer m_flush_timer;
    bool m_flush_armed = false; // touched on the store strand only
};

} // namespace gw
