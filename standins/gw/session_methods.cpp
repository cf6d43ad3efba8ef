/*
 * Turns requests that change one chat into calls on the hub, which keeps the change; no state
 * lives here. Each coroutine checks its parameters first, and the first bad one ends the call with
 * an error before the hub is asked to change anything. Hub calls then run in a fixed order and
 * stop at the first that fails, so a prompt goes out only once the setting it relies on is kept.
 * Undoing edits takes a longer way: matching writes are pulled out of the session's record, put
 * back on disk in reverse, and the outcome is told to open transcripts.
 */
#include "session_methods.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent.hpp"
#include "edits.hpp"
#include "hub.hpp"
#include "methods.hpp"
#include "newchat_methods.hpp"
#include "review_methods.hpp"
#include "try.hpp"

namespace gw::session_methods {

namespace {

using json = nlohmann::json;
using rpc::Params;
using rpc::Result;

// Bounds on the texts a chat keeps.
constexpr std::size_t kMaxObjectiveBytes = 4000;
// Checked on each of the four issue fields by itself, so a kept link holds at most 4 x 2048 = 8192
// bytes of text.
constexpr std::size_t kMaxIssueFieldBytes = 2048;
constexpr std::size_t kMaxAccountBytes = 256;

// The detail must read on from the name, as in "parameter `mode` must be ...", because the caller
// gets the sentence just as it is built here.
rpc::Error invalid(std::string_view name, std::string_view detail)
{
    return { rpc::code::invalid_params, fmt::format("parameter `{}` {}", name, detail) };
}

Result<std::string> session_param(Params const& p)
{
    auto id = GW_TRY(p.string("session_id"));
    if (id.empty())
        return std::unexpected(invalid("session_id", "must not be empty"));
    return id;
}

// Counts bytes, not characters, and includes the bound itself: with a max of 4000, 4000 bytes pass
// and 4001 do not.
Result<std::string> bounded_string(Params const& p, std::string_view name, std::size_t max)
{
    auto value = GW_TRY(p.string(name));
    if (value.empty())
        return std::unexpected(invalid(name, "must not be empty"));
    if (value.size() > max)
        return std::unexpected(invalid(name, fmt::format("must be at most {} bytes", max)));
    return value;
}

// N of "turn-N".
std::optional<std::uint64_t> turn_number(std::string_view turn)
{
    constexpr std::string_view kPrefix = "turn-";
    // At most 18 digits: the largest, 999999999999999999, fits 64 bits, so the sum below cannot
    // overflow. A bare "turn-" is refused too.
    if (!turn.starts_with(kPrefix) || turn.size() == kPrefix.size() || turn.size() > kPrefix.size() + 18)
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : turn.substr(kPrefix.size())) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // For "turn-12": 0 * 10 + 1 = 1, then 1 * 10 + 2 = 12. Leading zeros are accepted, so
        // "turn-03" is 3.
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

json prompt_content(std::string const& text)
{
    return json::array({ { { "type", "text" }, { "text", text } } });
}

} // namespace

rpc::Result<std::string> worktree_for_chat(std::string const& workspace, std::string const& branch)
{
    auto const root = newchat::shown_root();
    if (!root)
        return std::unexpected(rpc::Error { review::kGitError, "this gateway shows no folders: its home folder is not set" });
    auto listed = GW_TRY(review::list_worktrees(*root, workspace));
    // A listing without `worktrees` counts as empty, and an entry without a usable path is passed
    // over, so either can end in creating a worktree.
    for (auto const& worktree : listed.value("worktrees", json::array())) {
        if (worktree.value("branch", "") == branch && worktree.contains("path") && worktree["path"].is_string())
            return worktree["path"].get<std::string>();
    }
    auto made = GW_TRY(review::create_worktree(*root, workspace, branch, std::nullopt));
    return made.at("worktree").at("path").get<std::string>();
}

asio::awaitable<Result<json>> session_set_model(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(session_param(p));
    auto model = GW_CO_TRY(p.string("model"));
    auto const* known = std::find_if(std::begin(agent::kModels), std::end(agent::kModels), [&](agent::Model const& m) { return m.value == model; });
    // Refused before any change, so an unknown name leaves both model and effort as they were. The
    // echoed name is cut to 200 bytes to keep the error short.
    if (known == std::end(agent::kModels))
        co_return std::unexpected(invalid("model", fmt::format("names no model of the scripted agent: {}", model.substr(0, 200))));
    GW_CO_TRY(ctx.hub.change_setting(session_id, Setting::model, model));
    // A model brings its own effort, as the picker shows it.
    GW_CO_TRY(ctx.hub.change_setting(session_id, Setting::effort, std::string(known->default_effort)));
    co_return json::object();
}

asio::awaitable<Result<json>> session_set_effort(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(session_param(p));
    auto effort = GW_CO_TRY(p.string("effort"));
    if (std::find(std::begin(agent::kEfforts), std::end(agent::kEfforts), effort) == std::end(agent::kEfforts))
        co_return std::unexpected(invalid("effort", fmt::format("must be one of {}", fmt::join(agent::kEfforts, ", "))));
    GW_CO_TRY(ctx.hub.change_setting(session_id, Setting::effort, effort));
    co_return json::object();
}

asio::awaitable<Result<json>> session_set_approval_mode(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(session_param(p));
    auto mode = GW_CO_TRY(p.string("mode"));
    if (mode != "ask" && mode != "auto")
        co_return std::unexpected(invalid("mode", "must be \"ask\" or \"auto\""));
    GW_CO_TRY(ctx.hub.change_setting(session_id, Setting::approval_mode, mode));
    co_return json::object();
}

asio::awaitable<Result<json>> session_set_goal(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(session_param(p));
    auto objective = GW_CO_TRY(bounded_string(p, "objective", kMaxObjectiveBytes));
    // Counters start from zero whenever a goal is set, so nothing carries over from an earlier
    // one.
    json goal { { "objective", objective }, { "status", "active" }, { "iterations", 0 }, { "tokens_used", 0 }, { "token_budget", 20000 },
        { "time_used_seconds", 0 } };
    GW_CO_TRY(ctx.hub.change_setting(session_id, Setting::goal, std::move(goal)));
    // The agent starts on a goal at once, the way the composer expects after "/goal".
    auto text = fmt::format("Keep at it until this is done: {}", objective);
    // Sent after the goal is kept, so the turn this starts already finds the goal to work on.
    GW_CO_TRY(ctx.hub.prompt(session_id, prompt_content(text), text, PromptSource::gateway));
    co_return json::object();
}

asio::awaitable<Result<json>> session_clear_goal(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(session_param(p));
    GW_CO_TRY(ctx.hub.change_setting(session_id, Setting::goal, nullptr));
    co_return json::object();
}

asio::awaitable<Result<json>> session_set_issue(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(session_param(p));
    json const* issue = GW_CO_TRY(p.optional_object("issue"));
    // Stays null when no issue is given, which unlinks the chat.
    json link = nullptr;
    if (issue != nullptr) {
        link = json::object();
        // Only these four keys are copied, so anything else the caller put in the object is not
        // kept.
        for (auto const* key : { "provider", "key", "url", "title" }) {
            auto it = issue->find(key);
            if (it == issue->end() || !it->is_string())
                co_return std::unexpected(invalid("issue", fmt::format("needs a string `{}`", key)));
            // get_ref throws on a value that is not a string, so the check above has to come
            // first.
            if (it->get_ref<std::string const&>().size() > kMaxIssueFieldBytes)
                co_return std::unexpected(invalid("issue", fmt::format("has a `{}` longer than {} bytes", key, kMaxIssueFieldBytes)));
            link[key] = *it;
        }
    }
    GW_CO_TRY(ctx.hub.change_setting(session_id, Setting::issue, std::move(link)));
    co_return json::object();
}

asio::awaitable<Result<json>> session_set_limit_continue(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(session_param(p));
    bool const enabled = GW_CO_TRY(p.boolean("enabled"));
    GW_CO_TRY(ctx.hub.change_setting(session_id, Setting::limit_continue, enabled));
    co_return json::object();
}

asio::awaitable<Result<json>> session_switch_account(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(session_param(p));
    auto account = GW_CO_TRY(bounded_string(p, "account", kMaxAccountBytes));
    bool const go_on = GW_CO_TRY(p.optional_boolean("continue")).value_or(false);
    GW_CO_TRY(ctx.hub.change_setting(session_id, Setting::account, account));
    // The new account has room: the chat is no longer waiting for the old one's limit.
    auto record = GW_CO_TRY(ctx.hub.session_record(session_id));
    // The end of a wait is announced only if there was one, and before the prompt below starts new
    // work.
    if (record.contains("limit_wait"))
        ctx.hub.emit(session_id, { { "type", "session_limit" }, { "wait", nullptr } });
    if (go_on)
        GW_CO_TRY(ctx.hub.prompt(session_id, prompt_content("continue"), "continue", PromptSource::gateway));
    co_return json::object();
}

asio::awaitable<Result<json>> session_fork(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(session_param(p));
    auto record = GW_CO_TRY(ctx.hub.fork_session(session_id));
    co_return json { { "session", std::move(record) } };
}

asio::awaitable<Result<json>> session_restart(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(session_param(p));
    auto record = GW_CO_TRY(ctx.hub.restart_session(session_id));
    co_return json { { "session", std::move(record) } };
}

asio::awaitable<Result<json>> session_rewind(CallContext& ctx, Params const& p)
{
    auto session_id = GW_CO_TRY(session_param(p));
    auto to = GW_CO_TRY(p.string("to"));
    auto const from_turn = turn_number(to);
    if (!from_turn)
        co_return std::unexpected(invalid("to", "must name a turn such as \"turn-3\""));
    // Called only for its error: an unknown session ends here, before the record of writes is
    // touched.
    GW_CO_TRY(ctx.hub.session_record(session_id));
    auto const path = ctx.hub.folder_of(session_id);
    if (!path)
        co_return std::unexpected(rpc::Error { rpc::code::not_found, fmt::format("unknown session: {}", session_id) });

    // The writes of that turn and every later one leave the record, newest first to be undone.
    std::vector<json> undo;
    // Splits the kept writes in one pass: with `to` at turn-3, writes of turns 2, 3 and 5 leave
    // turn 2 in the record and move 3 and 5 to `undo`. The returned list replaces the old one.
    ctx.hub.update_kept(session_id, "writes", [&](json writes) {
        json keep = json::array();
        for (auto& write : writes.is_array() ? writes : json::array()) {
            // A write whose turn cannot be read gets no number and so stays in the record.
            auto const n = write.is_object() && write.contains("turn") && write["turn"].is_string()
                ? turn_number(write["turn"].get<std::string>())
                : std::nullopt;
            if (n && *n >= *from_turn)
                undo.push_back(std::move(write));
            else
                keep.push_back(std::move(write));
        }
        return keep.empty() ? json() : keep;
    });
    if (undo.empty())
        co_return std::unexpected(rpc::Error { kNothingToUndo, fmt::format("{} changed no files that can be put back", to) });

    std::vector<std::string> restored;
    std::vector<std::string> failed;
    // Newest first, because each write remembers only the text just before it. If turn 3 took a
    // file from A to B and turn 5 from B to C, going back through B ends at A; the other order
    // would end at B.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
        auto const name = it->value("path", "");
        // Left unset when the write kept no earlier text: the file did not exist then, and
        // restoring removes it.
        std::optional<std::string> before;
        if (auto b = it->find("before"); b != it->end() && b->is_string())
            before = b->get<std::string>();
        if (auto done = edits::restore(*path, name, before); done) {
            if (std::find(restored.begin(), restored.end(), name) == restored.end())
                restored.push_back(name);
        } else {
            failed.push_back(done.error());
        }
    }
    std::string message = restored.empty() ? std::string()
                                            : fmt::format("Put {} back as before {}.", fmt::join(restored, ", "), to);
    if (!failed.empty())
        message += fmt::format("{}Couldn't put everything back: {}.", message.empty() ? "" : " ", fmt::join(failed, "; "));
    ctx.hub.emit(session_id, { { "type", "notice" }, { "level", failed.empty() ? "info" : "error" }, { "message", message } });
    // A partly successful undo answers {} and leaves the failures to the error-level notice; only
    // when no file went back does the call itself fail.
    if (restored.empty())
        co_return std::unexpected(rpc::Error { kUndoFailed, message });
    co_return json::object();
}

} // namespace gw::session_methods
