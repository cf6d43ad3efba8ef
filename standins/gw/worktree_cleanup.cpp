/*
 * Answers two requests about a project's worktrees through one shared coroutine, which differ just
 * in the selection they ask for. The coroutine resolves the project folder, lists its worktrees,
 * takes the hub's sessions and rewrites their folders in resolved form. The selection then
 * compares plain strings, so that rewriting has to come before it.
 */
#include "worktree_cleanup.hpp"

#include <cstdint>
#include <optional>

#include "hub.hpp"
#include "methods.hpp"
#include "newchat_methods.hpp"
#include "review_methods.hpp"
#include "try.hpp"

namespace gw::review {

namespace {

using json = nlohmann::json;
namespace stdfs = std::filesystem;

std::string text_of(json const& record, char const* key)
{
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A matching branch counts just for a chat in the project folder itself; a chat in some other
// folder on a branch of the same name does not hold the worktree.
bool uses(json const& chat, json const& worktree, std::string const& project)
{
    auto const folder = text_of(chat, "workspace_path");
    if (folder == text_of(worktree, "path"))
        return true;
    auto const branch = chat.find("branch");
    return folder == project && branch != chat.end() && branch->is_string() && *branch == text_of(worktree, "branch");
}

// A missing, non-integer or negative time gives no value; converted to unsigned, -1 would become a
// huge time.
std::optional<std::uint64_t> time_of(json const& chat, char const* key)
{
    auto it = chat.find(key);
    if (it == chat.end() || !it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0))
        return std::nullopt;
    return it->get<std::uint64_t>();
}

// Hidden by itself, or with its project archived after it was made (as the session list hides it).
bool hidden(json const& chat)
{
    if (chat.contains("hidden_at") || chat.value("archived", false))
        return true;
    auto const archived = time_of(chat, "workspace_hidden_at");
    auto const created = time_of(chat, "created_at_ms");
    // A chat made at 1000 in a project archived at 2000 is hidden, one made at 3000 is not;
    // without both times this rule hides nothing.
    return archived && created && *archived >= *created;
}

asio::awaitable<rpc::Result<json>> answer(CallContext& ctx, rpc::Params const& p, Cleanup which)
{
    static auto const shown = newchat::shown_root();
    if (!shown)
        co_return std::unexpected(rpc::Error { kGitError, "this gateway shows no folders: its home folder is not set" });
    auto const& root = *shown;
    auto workspace = GW_CO_TRY(p.string("workspace_path"));
    auto project = GW_CO_TRY(newchat::resolve_folder(root, workspace, "workspace_path"));
    auto listed = GW_CO_TRY(list_worktrees(root, workspace));
    // The chats' folders as the worktrees name them, so "~/app" and "/home/me/app" agree.
    auto sessions = ctx.hub.list_sessions(true).at("sessions");
    // A folder that does not resolve keeps its recorded text, and the chat stays in the list.
    for (auto& chat : sessions)
        if (auto folder = newchat::resolve_folder(root, text_of(chat, "workspace_path"), "workspace_path"))
            chat["workspace_path"] = folder->string();
    co_return json { { "worktrees", pick_worktrees(listed.at("worktrees"), sessions, project.string(), which) } };
}

} // namespace

json pick_worktrees(json const& worktrees, json const& sessions, std::string const& project, Cleanup which)
{
    json picked = json::array();
    for (auto const& worktree : worktrees) {
        bool by_hidden = false;
        bool by_live = false;
        for (auto const& chat : sessions) {
            if (!uses(chat, worktree, project))
                continue;
            if (hidden(chat))
                by_hidden = true;
            // A hidden chat that is still running sets both flags, so its worktree is listed as
            // hidden but never as unattached.
            if (!hidden(chat) || text_of(chat, "state") == "running")
                by_live = true;
        }
        // A worktree without chats has neither flag: unattached picks it, hidden does not.
        if (which == Cleanup::hidden ? by_hidden : !by_live)
            picked.push_back(worktree);
    }
    return picked;
}

asio::awaitable<rpc::Result<json>> worktree_hidden(CallContext& ctx, rpc::Params const& p)
{
    co_return co_await answer(ctx, p, Cleanup::hidden);
}

asio::awaitable<rpc::Result<json>> worktree_unattached(CallContext& ctx, rpc::Params const& p)
{
    co_return co_await answer(ctx, p, Cleanup::unattached);
}

} // namespace gw::review
