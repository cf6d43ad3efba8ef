/*
 * Turns one request line into one JSON answer: `answer` parses the line, applies the faults it was
 * given, finds the handler by name in `table()` and awaits it. The handlers defined here check and
 * convert their parameters, and those for sessions, approvals and workspaces then hand the work to
 * `ctx.hub`, which holds the state; other names lead to handlers in other namespaces. Failure
 * travels as a returned error, which `GW_TRY` and `GW_CO_TRY` pass up at once, so a parameter
 * refused here stops the request before the hub is asked to change anything. Exceptions are the
 * fallback, caught once in `answer`.
 */
#include "methods.hpp"

#include <chrono>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent.hpp"
#include "faults.hpp"
#include "git_names.hpp"
#include "hub.hpp"
#include "log.hpp"
#include "newchat_methods.hpp"
#include "review_methods.hpp"
#include "review_requests.hpp"
#include "session_methods.hpp"
#include "worktree_cleanup.hpp"
#include "account_methods.hpp"
#include "collab_methods.hpp"
#include "issue_methods.hpp"
#include "machine_methods.hpp"
#include "port_methods.hpp"
#include "skills_methods.hpp"
#include "vozozor_methods.hpp"
#include "slack_methods.hpp"
#include "net_methods.hpp"
#include "ssh_proxy.hpp"
#include "ssh_status.hpp"
#include "pty_methods.hpp"
#include "upload_methods.hpp"
#include "rpc.hpp"
#include "try.hpp"
#include "version.hpp"
#include "wakeup.hpp"

namespace gw {

namespace {

using json = nlohmann::json;
using rpc::Params;
using rpc::Result;

using Handler = asio::awaitable<Result<json>> (*)(CallContext&, Params const&);

// Bounds on what a request may ask for.
constexpr std::size_t kMaxContentBlocks = 256;
// Counted in bytes, not characters, and refused when exceeded, unlike the item counts below, which
// are lowered to their maximum without an error.
constexpr std::size_t kMaxSubscriptionIdBytes = 512;
constexpr std::uint64_t kMaxTailItems = 10'000;
constexpr std::uint64_t kDefaultPageItems = 300;
constexpr std::uint64_t kMaxPageItems = 1'000;
// Measured on the value written back out without indentation, so whitespace the client sent
// between tokens does not count.
constexpr std::size_t kMaxUpdatedInputBytes = 64 * 1024;
// The outermost value is at depth 1, so an object holding an array of numbers is 3 deep.
constexpr std::size_t kMaxUpdatedInputDepth = 32;
constexpr std::size_t kMaxUpdatedInputValues = 10'000;

// `detail` continues a sentence that the name begins: `invalid("token", "must not be empty")`
// reads "parameter `token` must not be empty".
rpc::Error invalid(std::string_view name, std::string_view detail)
{
    return { rpc::code::invalid_params, fmt::format("parameter `{}` {}", name, detail) };
}

// An absent or mistyped parameter fails in `params.string`; this adds the refusal of "". A string
// of blanks still passes.
Result<std::string> non_empty_string(Params const& params, std::string_view name)
{
    auto value = GW_TRY(params.string(name));
    if (value.empty())
        return std::unexpected(invalid(name, "must not be empty"));
    return value;
}

// Only the scalar members of an object the client sent are kept: stored payloads stay flat, so
// nothing a client nests can grow without bound when it is written back out.
json scalar_members(json const& object)
{
    json out = json::object();
    // Null counts as primitive and is kept. {"type": "text", "text": "hi", "meta": {"a": 1}}
    // becomes {"type": "text", "text": "hi"}: the nested member is dropped without an error.
    for (auto const& [key, value] : object.items()) {
        if (value.is_primitive())
            out[key] = value;
    }
    return out;
}

// Whether `value` nests at most `max_depth` deep and holds at most `max_values` values. Walked
// without recursion: a client's value may nest far deeper than a stack does.
bool bounded_json(json const& value, std::size_t max_depth, std::size_t max_values)
{
    // Holds pointers into `value`, which therefore has to stay unchanged during the walk. For
    // {"a": [1]} it visits the object at depth 1, the array at 2 and the number at 3: three
    // values, so a `max_depth` of 2 would refuse it.
    std::vector<std::pair<json const*, std::size_t>> stack { { &value, 1 } };
    std::size_t values = 0;
    while (!stack.empty()) {
        // Copied out before the pop, which destroys the entry.
        auto const [at, depth] = stack.back();
        stack.pop_back();
        // Both limits are inclusive: exactly `max_values` values at exactly `max_depth` pass. The
        // test comes before the members are pushed, so nothing below a value that is too deep gets
        // visited.
        if (++values > max_values || depth > max_depth)
            return false;
        // Iterating an object yields its member values, so keys are not counted here; their length
        // shows up in the byte limit that `approval_respond` applies afterwards.
        if (at->is_structured()) {
            for (auto const& member : *at)
                stack.emplace_back(&member, depth + 1);
        }
    }
    return true;
}

// The same message in two forms: `blocks` keeps the flattened blocks in the order sent, `text` is
// the text of the text blocks alone, joined by newlines.
struct Content {
    json blocks;
    std::string text;
};

// Fails on the first malformed block, so a caller gets the whole list or none of it. An empty list
// is accepted; callers that need a block check for that themselves.
Result<Content> read_blocks(json const& blocks, std::string_view name)
{
    if (blocks.size() > kMaxContentBlocks)
        return std::unexpected(invalid(name, fmt::format("holds more than {} blocks", kMaxContentBlocks)));
    Content content { json::array(), {} };
    for (auto const& block : blocks) {
        // The order matters: `contains` has to come before `block["type"]`, because indexing a
        // const object with a key it lacks is undefined in nlohmann::json.
        if (!block.is_object() || !block.contains("type") || !block["type"].is_string())
            return std::unexpected(rpc::wrong_type(name, "a list of content blocks, objects with a string `type`"));
        // A block of another type, or a text block whose `text` is not a string, is still kept in
        // `blocks`; it just adds nothing to `text`.
        if (block["type"] == "text" && block.contains("text") && block["text"].is_string()) {
            // Separates by what has been gathered so far, not by block count: "a", "b" gives
            // "a\nb", an empty first block leaves no leading newline, and "a", "", "b" gives
            // "a\n\nb".
            if (!content.text.empty())
                content.text += '\n';
            content.text += block["text"].get<std::string>();
        }
        // Flattened only after the checks, which need the block as it was sent.
        content.blocks.push_back(scalar_members(block));
    }
    return content;
}

// --- the methods, in the order of their names

asio::awaitable<Result<json>> agents_list(CallContext&, Params const&)
{
    // One agent is offered, and it is also the default; `session_create` refuses any other id.
    co_return json { { "agents", json::array({ agent::agent_info() }) }, { "default_agent_id", agent::kAgentId } };
}

asio::awaitable<Result<json>> approval_pending(CallContext& ctx, Params const&)
{
    co_return ctx.hub.pending_approvals();
}

// The decision is read completely into `chosen` before the hub hears of it, so a malformed one is
// answered with an error and `respond` is not called. Members that do not belong to the chosen
// type, such as a `message` on "allow", are ignored.
asio::awaitable<Result<json>> approval_respond(CallContext& ctx, Params const& p)
{
    auto approval_id = GW_CO_TRY(non_empty_string(p, "approval_id"));
    json const* decision = GW_CO_TRY(p.optional_object("decision"));
    if (decision == nullptr)
        co_return std::unexpected(rpc::missing_parameter("decision"));
    // Shared by two refusals: a `type` that is absent or not a string, and a string that is none
    // of the three.
    auto const bad_decision = invalid("decision", "must have a `type` of \"allow\", \"deny\" or \"cancel_turn\"");
    auto type = decision->find("type");
    if (type == decision->end() || !type->is_string())
        co_return std::unexpected(bad_decision);

    // An "allow" without a `scope`, or with a null one, keeps this initial kind and so allows
    // once.
    Decision chosen { DecisionKind::allow_once, std::nullopt, std::nullopt };
    if (*type == "allow") {
        // The option chosen or the answers typed; the agent only reads them back.
        if (auto input = decision->find("updated_input"); input != decision->end() && !input->is_null()) {
            // Has to come before the `dump` and the copy below, which recurse into nested values:
            // a value nested very deeply could exhaust the stack there.
            if (!bounded_json(*input, kMaxUpdatedInputDepth, kMaxUpdatedInputValues))
                co_return std::unexpected(invalid("decision", "has an `updated_input` nested too deeply or holding too many values"));
            // The `replace` handler matters: by default `dump` throws on a string that is not
            // valid UTF-8, which would turn the request into an internal error. Each bad sequence
            // is counted as its replacement character instead.
            if (input->dump(-1, ' ', false, json::error_handler_t::replace).size() > kMaxUpdatedInputBytes)
                co_return std::unexpected(invalid("decision", fmt::format("has an `updated_input` over {} bytes", kMaxUpdatedInputBytes)));
            chosen.updated_input = *input;
        }
        if (auto scope = decision->find("scope"); scope != decision->end() && !scope->is_null()) {
            // A `scope` that is not an object, or one without a `type`, becomes null here. Null
            // equals none of the three names, so both end in the same refusal as an unknown name.
            // The `is_object` test is needed because `value` throws on anything else.
            auto scope_type = scope->is_object() ? scope->value("type", json()) : json();
            if (scope_type == "once")
                chosen.kind = DecisionKind::allow_once;
            else if (scope_type == "session")
                chosen.kind = DecisionKind::allow_session;
            else if (scope_type == "persist")
                chosen.kind = DecisionKind::allow_persist;
            else
                co_return std::unexpected(invalid("decision", "has a `scope` whose `type` is not \"once\", \"session\" or \"persist\""));
        }
    } else if (*type == "deny") {
        chosen.kind = DecisionKind::deny;
        // A null `message` is treated as absent; another type is refused rather than converted to
        // text.
        if (auto message = decision->find("message"); message != decision->end() && !message->is_null()) {
            if (!message->is_string())
                co_return std::unexpected(invalid("decision", "has a `message` that is not a string"));
            chosen.message = message->get<std::string>();
        }
    } else if (*type == "cancel_turn") {
        chosen.kind = DecisionKind::cancel_turn;
    } else {
        co_return std::unexpected(bad_decision);
    }
    GW_CO_TRY(ctx.hub.respond(approval_id, chosen));
    co_return json::object();
}

asio::awaitable<Result<json>> auth(CallContext&, Params const& p)
{
    // This daemon is reached over its unix socket only, whose peer is checked when the
    // connection is accepted; the exchange is kept so that clients can run their handshake.
    auto token = GW_CO_TRY(p.optional_string("token"));
    // Read even when a token is present, so an `account` of the wrong type is refused either way.
    // Without a token, an absent `account` and an explicit false both differ from true and lead to
    // the missing `token` error.
    auto account = GW_CO_TRY(p.optional_boolean("account"));
    if (token) {
        if (token->empty())
            co_return std::unexpected(invalid("token", "must not be empty"));
    } else if (account != true) {
        co_return std::unexpected(rpc::missing_parameter("token"));
    }
    co_return json { { "authenticated", true } };
}

asio::awaitable<Result<json>> capabilities_get(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(non_empty_string(p, "session_id"));
    // The record itself is dropped; the call is made for its error on a session the hub cannot
    // find. The capabilities answered do not depend on the session.
    GW_CO_TRY(ctx.hub.session_record(session_id));
    co_return json { { "capabilities", agent::capabilities() } };
}

asio::awaitable<Result<json>> hello(CallContext&, Params const& p)
{
    // Both parameters are read for their type and then dropped: the answer names protocol 1
    // whatever the client asked for.
    GW_CO_TRY(p.optional_string("client_version"));
    GW_CO_TRY(p.optional_count("protocol"));
    co_return json { { "protocol", 1 }, { "gateway_version", version() }, { "gateway_platform", platform() } };
}

asio::awaitable<Result<json>> session_attach(CallContext& ctx, Params const& p)
{
    AttachRequest request;
    // The client picks this id. `session_detach` later hands the same id to the hub together with
    // the connection, so the client has to keep it.
    request.subscription_id = GW_CO_TRY(non_empty_string(p, "subscription_id"));
    if (request.subscription_id.size() > kMaxSubscriptionIdBytes)
        co_return std::unexpected(invalid("subscription_id", fmt::format("must be at most {} bytes", kMaxSubscriptionIdBytes)));
    request.session_id = GW_CO_TRY(non_empty_string(p, "session_id"));
    // An absent level means "full"; an unknown one is refused rather than falling back to it.
    auto level = GW_CO_TRY(p.optional_string("level")).value_or("full");
    if (level == "status")
        request.level = Level::status;
    else if (level == "full")
        request.level = Level::full;
    else
        co_return std::unexpected(invalid("level", "must be \"status\" or \"full\""));
    // Left optional, so the hub can tell an absent `since_seq` from 0.
    request.since_seq = GW_CO_TRY(p.optional_count("since_seq"));
    // Absent gives 300, 50,000 is lowered to 10,000, and 0 is passed on as 0.
    request.tail_items = std::min(GW_CO_TRY(p.optional_count("tail_items")).value_or(300), kMaxTailItems);
    GW_CO_TRY(ctx.hub.attach(ctx.connection, ctx.subscriber, request));
    co_return json { { "subscription_id", request.subscription_id } };
}

asio::awaitable<Result<json>> session_create(CallContext& ctx, Params const& p)
{
    CreateRequest request;
    request.workspace_path = GW_CO_TRY(non_empty_string(p, "workspace_path"));
    // An absent id is accepted, as there is a single agent it could mean.
    if (auto agent_id = GW_CO_TRY(p.optional_string("agent_id")); agent_id && *agent_id != agent::kAgentId)
        co_return std::unexpected(invalid("agent_id", fmt::format("names no agent of this gateway: {}", *agent_id)));
    request.approval_mode = GW_CO_TRY(p.optional_string("approval_mode")).value_or("ask");
    if (request.approval_mode != "ask" && request.approval_mode != "auto")
        co_return std::unexpected(invalid("approval_mode", "must be \"ask\" or \"auto\""));
    request.model = GW_CO_TRY(p.optional_string("model"));
    request.effort = GW_CO_TRY(p.optional_string("effort"));
    request.title = GW_CO_TRY(p.optional_string("title"));
    request.account = GW_CO_TRY(p.optional_string("account"));
    // Stored flat: objects and lists inside the issue are dropped, while strings, numbers,
    // booleans and nulls stay.
    if (json const* issue = GW_CO_TRY(p.optional_object("issue")))
        request.issue = scalar_members(*issue);
    if (json const* worktree = GW_CO_TRY(p.optional_object("worktree"))) {
        // The error of the inner `Params` is replaced below by one that names `worktree`, since
        // `branch` alone would not tell the client where to look. On success the value is still an
        // optional: `*branch` may be empty, `**branch` is the name.
        auto branch = Params(*worktree).optional_string("branch");
        if (!branch)
            co_return std::unexpected(invalid("worktree", "has a `branch` that is not a string"));
        // The branch name reaches git: a leading "-" would be an option, ".." a path.
        if (auto why = *branch ? names::branch_name_error(**branch) : std::nullopt)
            co_return std::unexpected(invalid("worktree", fmt::format("has a `branch` that {}", *why)));
        // A `worktree` object without a `branch` is no error: branch and folder both stay unset,
        // as if the object had not been sent.
        request.branch = *branch;
        // The chat runs in a worktree of its own on that branch, made here when there is none.
        if (*branch)
            request.folder = GW_CO_TRY(session_methods::worktree_for_chat(request.workspace_path, **branch));
    }
    // Comes last because the request has to carry the folder of the worktree, which is settled
    // just above.
    auto record = GW_CO_TRY(ctx.hub.create_session(request));
    co_return json { { "session", std::move(record) } };
}

asio::awaitable<Result<json>> session_delete(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(non_empty_string(p, "session_id"));
    GW_CO_TRY(ctx.hub.delete_session(session_id));
    co_return json::object();
}

asio::awaitable<Result<json>> session_detach(CallContext& ctx, Params const& p)
{
    auto subscription_id = GW_CO_TRY(non_empty_string(p, "subscription_id"));
    // The hub's answer is reported as a value and not unwrapped as an error, so a well-formed
    // detach gets a normal result whatever `detached` says.
    co_return json { { "detached", ctx.hub.detach(ctx.connection, subscription_id) } };
}

asio::awaitable<Result<json>> session_get(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(non_empty_string(p, "session_id"));
    auto record = GW_CO_TRY(ctx.hub.session_record(session_id));
    co_return json { { "session", std::move(record) } };
}

asio::awaitable<Result<json>> session_interrupt(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(non_empty_string(p, "session_id"));
    GW_CO_TRY(ctx.hub.interrupt(session_id));
    co_return json::object();
}

asio::awaitable<Result<json>> session_items(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(non_empty_string(p, "session_id"));
    auto before = GW_CO_TRY(p.optional_count("before"));
    // Absent gives 300, 5,000 is lowered to 1,000 and 0 stays 0. A client that wants more than one
    // page holds has to ask again with another `before`.
    auto max_items = std::min(GW_CO_TRY(p.optional_count("max_items")).value_or(kDefaultPageItems), kMaxPageItems);
    auto page = GW_CO_TRY(ctx.hub.items_page(session_id, before, max_items));
    co_return page;
}

asio::awaitable<Result<json>> session_list(CallContext& ctx, Params const& p)
{
    bool const include_hidden = GW_CO_TRY(p.optional_boolean("include_hidden")).value_or(false);
    auto const since = GW_CO_TRY(p.optional_count("since_version"));
    // An absent `wait_ms` is 0, which skips the wait below and answers at once.
    auto const wait_ms = std::min(GW_CO_TRY(p.optional_count("wait_ms")).value_or(0), kMaxWaitMs);

    // A long poll: hold the answer until the list moves past the client's version, the wait
    // ends, or the connection closes.
    if (since && *since == ctx.hub.list_version() && wait_ms > 0) {
        // Shared because the connection and the hub are both given it while this coroutine waits:
        // they are where the changes the loop looks for come from.
        auto wake = std::make_shared<Wakeup>(ctx.executor);
        ctx.track_wait(wake);
        ctx.hub.watch_list(wake);
        // Fixed once, on the steady clock, so repeated wakes do not prolong the wait and a change
        // of the system time does not affect it.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        // Each wake tests all the conditions again, so a wake without a new version just goes back
        // to waiting. With `since_version` 7 and the list at 7, a move to 8 ends the loop and the
        // full list is sent; reaching the deadline at 7 sends `unchanged`.
        while (ctx.hub.list_version() == *since && !ctx.closing() && std::chrono::steady_clock::now() < deadline)
            co_await wake->wait_until(deadline);
    }
    // Also answers a request that did not wait. The versions are compared for equality, not order,
    // so a client holding a higher number than the hub's gets the full list too.
    if (since && *since == ctx.hub.list_version())
        co_return json { { "list_version", *since }, { "unchanged", true } };
    co_return ctx.hub.list_sessions(include_hidden);
}

asio::awaitable<Result<json>> session_events(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(non_empty_string(p, "session_id"));
    // Without `after_seq` the page is asked for from sequence number 0.
    auto const after_seq = GW_CO_TRY(p.optional_count("after_seq")).value_or(0);
    // The offset only speeds up a daemon that reads its events from a file; this one keeps them
    // in memory and finds the page by sequence number alone.
    (void)GW_CO_TRY(p.nullable_count("offset"));
    // The default is 1 MiB, 1,048,576 bytes.
    auto const max_bytes = GW_CO_TRY(p.optional_count("max_bytes")).value_or(1024 * 1024);
    co_return GW_CO_TRY(ctx.hub.events_page(session_id, after_seq, max_bytes));
}

asio::awaitable<Result<json>> session_prompt(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(non_empty_string(p, "session_id"));
    json const* blocks = GW_CO_TRY(p.array("content"));
    auto content = GW_CO_TRY(read_blocks(*blocks, "content"));
    // Tests the blocks and not the text: a prompt without any text block is accepted and reaches
    // the hub with an empty `text`.
    if (content.blocks.empty())
        co_return std::unexpected(invalid("content", "must hold at least one block"));
    auto turn_id = GW_CO_TRY(ctx.hub.prompt(session_id, std::move(content.blocks), std::move(content.text)));
    co_return json { { "turn_id", std::move(turn_id) } };
}

asio::awaitable<Result<json>> session_set_hidden(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(non_empty_string(p, "session_id"));
    bool const hidden = GW_CO_TRY(p.boolean("hidden"));
    // Optional, and passed on as such: the hub sees whether the client gave a time.
    auto const hidden_at = GW_CO_TRY(p.optional_count("hidden_at"));
    GW_CO_TRY(ctx.hub.set_hidden(session_id, hidden, hidden_at));
    co_return json::object();
}

asio::awaitable<Result<json>> session_set_last_seen(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(non_empty_string(p, "session_id"));
    auto const seq = GW_CO_TRY(p.count("seq"));
    GW_CO_TRY(ctx.hub.set_last_seen(session_id, seq));
    co_return json::object();
}

asio::awaitable<Result<json>> session_set_pinned(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(non_empty_string(p, "session_id"));
    bool const pinned = GW_CO_TRY(p.boolean("pinned"));
    GW_CO_TRY(ctx.hub.set_pinned(session_id, pinned));
    co_return json::object();
}

asio::awaitable<Result<json>> session_set_title(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(non_empty_string(p, "session_id"));
    // Read with plain `string`, unlike the id above, so an empty title is not refused here.
    auto title = GW_CO_TRY(p.string("title"));
    GW_CO_TRY(ctx.hub.set_title(session_id, std::move(title)));
    co_return json::object();
}

asio::awaitable<Result<json>> session_steer(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(non_empty_string(p, "session_id"));
    // The parameter has to be present but may be "" when `file_references` holds something.
    auto text = GW_CO_TRY(p.string("text"));
    json blocks = json::array();
    // An empty text makes no block, which is what lets the emptiness test below work on `blocks`
    // alone. The text is copied into the block, so it can still be moved to the hub at the end.
    if (!text.empty())
        blocks.push_back({ { "type", "text" }, { "text", text } });
    if (json const* references = GW_CO_TRY(p.optional_array("file_references"))) {
        // Only the blocks are taken over. Text found in a reference block stays in that block and
        // is not added to the `text` given to the hub.
        auto read = GW_CO_TRY(read_blocks(*references, "file_references"));
        for (auto& block : read.blocks)
            blocks.push_back(std::move(block));
    }
    if (blocks.empty())
        co_return std::unexpected(invalid("text", "must not be empty"));
    GW_CO_TRY(ctx.hub.steer(session_id, std::move(blocks), std::move(text)));
    co_return json::object();
}

asio::awaitable<Result<json>> workspace_list(CallContext& ctx, Params const&)
{
    co_return ctx.hub.workspaces();
}

asio::awaitable<Result<json>> workspace_set_hidden(CallContext& ctx, Params const& p)
{
    auto path = GW_CO_TRY(non_empty_string(p, "path"));
    bool const hidden = GW_CO_TRY(p.boolean("hidden"));
    auto const hidden_at = GW_CO_TRY(p.optional_count("hidden_at"));
    // Unlike `session_set_hidden`, which answers with an empty object, this passes on what the hub
    // returns.
    auto result = GW_CO_TRY(ctx.hub.set_workspace_hidden(path, hidden, hidden_at));
    co_return result;
}

asio::awaitable<Result<json>> workspace_set_label(CallContext& ctx, Params const& p)
{
    auto path = GW_CO_TRY(non_empty_string(p, "path"));
    auto label = GW_CO_TRY(p.nullable_string("label"));
    auto result = GW_CO_TRY(ctx.hub.set_workspace_label(path, std::move(label)));
    co_return result;
}

std::map<std::string_view, Handler> const& table()
{
    // Built on the first call and constant from then on. The keys are views of string literals, so
    // they stay valid for the life of the program. A name listed twice would not be reported: the
    // map keeps the first entry and ignores the second. Two names may share a handler, as
    // "pty.attach" and "pty.open" do.
    static std::map<std::string_view, Handler> const methods {
        { "account.link_start", account::account_link_start },
        { "account.status", account::account_status },
        { "agents.list", agents_list },
        { "approval.pending", approval_pending },
        { "approval.respond", approval_respond },
        { "auth", auth },
        { "capabilities.get", capabilities_get },
        { "collab.agents", review::collab_agents },
        { "collab.chats", collab::collab_chats },
        { "collab.links", account::collab_links },
        { "collab.mint_token", account::collab_mint_token },
        { "collab.message_status", collab::collab_message_status },
        { "collab.pairing", account::collab_pairing },
        { "collab.remove_link", account::collab_remove_link },
        { "collab.send", collab::collab_send },
        { "collab.set_link", account::collab_set_link },
        { "collab.set_reception", collab::collab_set_reception },
        { "collab.set_settings", machine::collab_set_settings },
        { "collab.settings", machine::collab_settings },
        { "collab.transcript", collab::collab_transcript },
        { "collab.tree", collab::collab_tree },
        { "collab.whoami", collab::collab_whoami },
        { "fs.list", newchat::fs_list },
        { "fs.mkdir", newchat::fs_mkdir },
        { "fs.search", newchat::fs_search },
        { "gateway.install_upload", upload::install_upload },
        { "gateway.update", machine::gateway_update },
        { "gateway.update_status", machine::gateway_update_status },
        { "gateway.upload_begin", upload::upload_begin },
        { "gateway.upload_chunk", upload::upload_chunk },
        { "hello", hello },
        { "issue.get", issue::issue_get },
        { "issue.list", issue::issue_list },
        { "issue.status", issue::issue_status },
        { "net.connect", net::net_connect },
        { "port.list", port::port_list },
        { "pty.attach", pty::pty_attach },
        { "pty.end", pty::pty_end },
        { "pty.open", pty::pty_attach },
        { "push.list", machine::push_list },
        { "push.presence", machine::push_presence },
        { "push.register", machine::push_register },
        { "push.set_device_muted", machine::push_set_device_muted },
        { "push.test", machine::push_test },
        { "push.unregister", machine::push_unregister },
        { "review.comment_add", review::review_comment_add },
        { "review.comment_delete", review::review_comment_delete },
        { "review.comment_list", review::review_comment_list },
        { "review.diff", review::review_diff },
        { "review.dispatch", review::review_dispatch },
        { "review.forward", review::review_forward },
        { "review.list", review::review_list },
        { "review.queue", review::review_queue },
        { "review.send", review::review_send },
        { "session.attach", session_attach },
        { "session.checkouts", review::session_checkouts },
        { "session.clear_goal", session_methods::session_clear_goal },
        { "session.create", session_create },
        { "session.delete", session_delete },
        { "session.detach", session_detach },
        { "session.events", session_events },
        { "session.fork", session_methods::session_fork },
        { "session.get", session_get },
        { "session.interrupt", session_interrupt },
        { "session.items", session_items },
        { "session.list", session_list },
        { "session.prompt", session_prompt },
        { "session.restart", session_methods::session_restart },
        { "session.rewind", session_methods::session_rewind },
        { "session.set_approval_mode", session_methods::session_set_approval_mode },
        { "session.set_effort", session_methods::session_set_effort },
        { "session.set_goal", session_methods::session_set_goal },
        { "session.set_hidden", session_set_hidden },
        { "session.set_issue", session_methods::session_set_issue },
        { "session.set_last_seen", session_set_last_seen },
        { "session.set_limit_continue", session_methods::session_set_limit_continue },
        { "session.set_model", session_methods::session_set_model },
        { "session.set_pinned", session_set_pinned },
        { "session.set_reviewed", review::session_set_reviewed },
        { "session.set_title", session_set_title },
        { "session.steer", session_steer },
        { "session.switch_account", session_methods::session_switch_account },
        { "skills.adopt", skills::adopt },
        { "skills.commit", skills::commit },
        { "skills.export", skills::export_skill },
        { "skills.fetch", skills::fetch },
        { "skills.fetch_status", skills::fetch_status },
        { "skills.install", skills::install },
        { "skills.list", skills::list },
        { "skills.mcp_add", skills::mcp_add },
        { "skills.mcp_link", skills::mcp_link },
        { "skills.mcp_list", skills::mcp_list },
        { "skills.mcp_remove", skills::mcp_remove },
        { "skills.remove", skills::remove },
        { "skills.stage", skills::stage },
        { "slack.clear", slack::slack_clear },
        { "slack.set", slack::slack_set },
        { "slack.status", machine::slack_status },
        { "ssh.open", ssh::ssh_open },
        { "ssh.status", ssh::ssh_status },
        { "system.set_keep_awake", machine::system_set_keep_awake },
        { "system.set_telemetry", machine::system_set_telemetry },
        { "system.status", machine::system_status },
        { "usage.set_settings", vozozor::usage_set_settings },
        { "usage.settings", vozozor::usage_settings },
        { "usage.summary", vozozor::usage_summary },
        { "vozozor.accounts_add", vozozor::accounts_add },
        { "vozozor.accounts_list", vozozor::accounts_list },
        { "vozozor.accounts_remove", vozozor::accounts_remove },
        { "vozozor.accounts_set_default", vozozor::accounts_set_default },
        { "vozozor.auth_clear", vozozor::auth_clear },
        { "vozozor.auth_login", vozozor::auth_login },
        { "vozozor.auth_login_status", vozozor::auth_login_status },
        { "vozozor.auth_logout", vozozor::auth_logout },
        { "vozozor.auth_set", vozozor::auth_set },
        { "vozozor.install", vozozor::install },
        { "vozozor.install_status", vozozor::install_status },
        { "vozozor.models", newchat::vozozor_models },
        { "vozozor.status", vozozor::status },
        { "vozozor.uninstall", vozozor::uninstall },
        { "vozozor.uninstall_status", vozozor::uninstall_status },
        { "vozozor.usage", vozozor::usage },
        { "workspace.list", workspace_list },
        { "workspace.set_hidden", workspace_set_hidden },
        { "workspace.set_label", workspace_set_label },
        { "worktree.choice", newchat::worktree_choice_method },
        { "worktree.create", review::worktree_create },
        { "worktree.diff", review::worktree_diff },
        { "worktree.hidden", review::worktree_hidden },
        { "worktree.list", review::worktree_list },
        { "worktree.merge", review::worktree_merge },
        { "worktree.remove", review::worktree_remove },
        { "worktree.unattached", review::worktree_unattached },
    };
    return methods;
}

} // namespace

// `line` is taken by value so that the coroutine owns it across suspensions. `context` and
// `faults` are references, so the caller has to keep both alive until the answer is ready.
asio::awaitable<json> answer(CallContext& context, std::string line, Faults const& faults)
{
    static auto const log = logger("gw.methods");
    // On failure the error is already a complete response and is sent as it is; there is no parsed
    // request whose id could be used to build one.
    auto request = rpc::parse_request(line);
    if (!request)
        co_return std::move(request.error());

    // Faults are looked up before the table, so they also work for a name that has no handler, and
    // the real handler does not run. An error takes precedence when a method has both kinds.
    if (auto injected = faults.errors.find(request->method); injected != faults.errors.end())
        co_return rpc::error_response(request->id, injected->second);
    // The result is a string of `x` as long as the configured number: 5 gives "xxxxx".
    if (auto padded = faults.long_results.find(request->method); padded != faults.long_results.end())
        co_return rpc::result_response(request->id, std::string(padded->second, 'x'));

    auto const& methods = table();
    auto handler = methods.find(request->method);
    if (handler == methods.end())
        co_return rpc::error_response(request->id, { rpc::code::method_not_found, fmt::format("unknown method: {}", request->method) });

    try {
        // The temporary `Params` lives until the whole `co_await` expression is done, so the
        // reference the handler holds stays valid while it is suspended. Starting a handler
        // without awaiting it here would leave that reference dangling.
        auto result = co_await handler->second(context, Params(request->params));
        if (!result)
            co_return rpc::error_response(request->id, result.error());
        co_return rpc::result_response(request->id, std::move(*result));
    } catch (std::exception const& error) {
        // The exception's text goes to the log alone; the client gets a fixed message under its
        // own request id, so it still receives an answer.
        log->error("{} failed: {}", request->method, error.what());
        co_return rpc::error_response(request->id, { rpc::code::internal_error, "internal error" });
    }
}

std::vector<std::string_view> method_names()
{
    // The names come out in byte order because the table is a sorted map, and they refer to its
    // literals, so the caller may keep them.
    std::vector<std::string_view> names;
    for (auto const& [name, handler] : table())
        names.push_back(name);
    return names;
}

} // namespace gw
