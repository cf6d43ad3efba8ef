/*
 * Answers a client's requests to list, make and search folders below one root, to find out whether
 * a folder lies in a git tree, and to name a fixed set of models. The coroutines at the end read
 * the parameters and the root, then hand over to plain functions that build the JSON. Folder text
 * from a request goes through resolve_folder before a directory is opened, and the later steps
 * rely on the canonical path it returns. Only the root is kept between requests. The filesystem
 * calls block the thread they run on; the limits on entries read bound that work.
 */
#include "newchat_methods.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent.hpp"
#include "git_names.hpp"
#include "hub.hpp"
#include "methods.hpp"
#include "try.hpp"

namespace gw::newchat {

namespace {

using json = nlohmann::json;
namespace stdfs = std::filesystem;

// `detail` carries on the sentence after the parameter's name, so it starts with a verb:
// "parameter `path` must be at most 4096 bytes".
rpc::Error invalid(std::string_view name, std::string_view detail)
{
    return { rpc::code::invalid_params, fmt::format("parameter `{}` {}", name, detail) };
}

rpc::Error folder_error(std::string message)
{
    return { kFolderError, std::move(message) };
}

// Whether `path` is `root` or lies below it; both canonical.
bool inside(stdfs::path const& root, stdfs::path const& path)
{
    // Compares whole path components, not characters: with root /home/al, /home/alice differs at
    // its last component and is outside, while /home/al/src uses up the root and is inside.
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end();
}

json listing_of(stdfs::path const& root, stdfs::path const& folder)
{
    std::vector<std::pair<std::string, std::string>> dirs;
    bool truncated = false;
    std::size_t read = 0;
    std::error_code ec;
    stdfs::directory_iterator it(folder, stdfs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        // Files count here too, though only folders are listed. Exactly 20,000 entries still give
        // a full listing; one more sets `truncated`.
        if (++read > kMaxEntriesRead) {
            truncated = true;
            break;
        }
        std::error_code entry_ec;
        // Follows links, so a link to a folder goes on to the check below and a broken link is
        // dropped here.
        if (!it->is_directory(entry_ec))
            continue;
        // A link to a folder is shown only when it stays under the root.
        auto target = stdfs::canonical(it->path(), entry_ec);
        if (entry_ec || !inside(root, target))
            continue;
        // The client gets the link's own name and path, not its target's.
        dirs.emplace_back(it->path().filename().string(), it->path().string());
    }
    // Directory order is unspecified, so sorting must come before the cut: what stays is the first
    // 1000 by name of the folders read.
    std::sort(dirs.begin(), dirs.end());
    if (dirs.size() > kMaxListedDirs) {
        dirs.resize(kMaxListedDirs);
        truncated = true;
    }
    json list = json::array();
    for (auto& [name, path] : dirs)
        list.push_back({ { "name", std::move(name) }, { "path", std::move(path) } });
    json parent = folder == root ? json(nullptr) : json(folder.parent_path().string());
    return { { "path", folder.string() }, { "parent", std::move(parent) }, { "dirs", std::move(list) }, { "truncated", truncated } };
}

// Greedy: each character of `hay` is used at most once, and `at` moves on when it matches the next
// wanted one. "nmc" matches "newchat_methods.cpp" through the n, the m of "methods" and the c of
// "cpp". An empty needle matches everything.
bool subsequence(std::string_view needle, std::string_view hay)
{
    std::size_t at = 0;
    for (char c : hay) {
        if (at == needle.size())
            break;
        if (std::tolower(static_cast<unsigned char>(c)) == std::tolower(static_cast<unsigned char>(needle[at])))
            ++at;
    }
    return at == needle.size();
}

rpc::Result<stdfs::path> root_or_error()
{
    // Worked out on the first call and kept for the life of the process, a failure included; a
    // later change of HOME has no effect.
    static auto const root = shown_root();
    if (!root)
        return std::unexpected(folder_error("this gateway shows no folders: its home folder is not set"));
    return *root;
}

} // namespace

std::optional<stdfs::path> shown_root()
{
    char const* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0')
        return std::nullopt;
    std::error_code ec;
    // `inside` compares components as written, so the root must be free of links. If HOME were
    // itself a link, resolved folders would otherwise appear to lie outside it.
    auto root = stdfs::canonical(home, ec);
    if (ec || !stdfs::is_directory(root, ec))
        return std::nullopt;
    return root;
}

rpc::Result<stdfs::path> resolve_folder(stdfs::path const& root, std::string_view text, std::string_view param)
{
    if (text.size() > kMaxPathBytes)
        return std::unexpected(invalid(param, fmt::format("must be at most {} bytes", kMaxPathBytes)));
    // The system ends a path at the first NUL, so the folder opened would differ from the text
    // received.
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(invalid(param, "must not contain a NUL character"));
    // These branches only build a candidate; they do not confine it. "~//etc" leaves "/etc" after
    // the first two characters, and joining an absolute path replaces the root, so it is the
    // `inside` test below that rejects it. "~name" fits no branch and is an error.
    stdfs::path wanted;
    if (text.empty() || text == "~")
        wanted = root;
    else if (text.starts_with("~/"))
        wanted = root / stdfs::path(text.substr(2));
    else if (text.front() == '/')
        wanted = stdfs::path(text);
    else
        return std::unexpected(invalid(param, "must be an absolute path or begin with \"~\""));
    std::error_code ec;
    auto folder = stdfs::canonical(wanted, ec);
    if (ec)
        return std::unexpected(folder_error(fmt::format("No folder at {}.", text)));
    // Checked after every link is followed, so that no spelling of the path leads out.
    if (!inside(root, folder))
        return std::unexpected(invalid(param, fmt::format("lies outside the folders this gateway shows ({})", root.string())));
    if (!stdfs::is_directory(folder, ec))
        return std::unexpected(folder_error(fmt::format("{} is not a folder.", text)));
    return folder;
}

rpc::Result<json> list_folder(stdfs::path const& root, std::string_view text)
{
    auto folder = GW_TRY(resolve_folder(root, text, "path"));
    return listing_of(root, folder);
}

rpc::Result<json> make_folder(stdfs::path const& root, std::string_view parent, std::string_view name)
{
    if (auto why = names::folder_name_error(name))
        return std::unexpected(invalid("name", *why));
    auto folder = GW_TRY(resolve_folder(root, parent, "parent"));
    auto const made = folder / stdfs::path(name);
    std::error_code ec;
    // False without an error code means that a folder of this name was already there; other
    // failures set `ec`.
    if (!stdfs::create_directory(made, ec)) {
        if (!ec)
            return std::unexpected(folder_error(fmt::format("A folder named {} already exists here.", name)));
        return std::unexpected(folder_error(fmt::format("Couldn't make {}: {}.", name, ec.message())));
    }
    // `made` is not resolved again: a canonical parent plus a new folder is canonical, provided
    // the name is a single plain component.
    return listing_of(root, made);
}

rpc::Result<json> search_files(stdfs::path const& root, std::string_view folder_text, std::string_view query)
{
    if (query.size() > kMaxQueryBytes)
        return std::unexpected(invalid("query", fmt::format("must be at most {} bytes", kMaxQueryBytes)));
    auto folder = GW_TRY(resolve_folder(root, folder_text, "workspace_path"));

    std::vector<std::string> hits;
    bool truncated = false;
    std::size_t read = 0;
    // Breadth first, so that the files nearest the folder come first.
    std::deque<std::pair<stdfs::path, std::size_t>> queue { { folder, 0 } };
    while (!queue.empty() && !truncated) {
        // Moved into locals first, because pop_front destroys the queue's element.
        auto [dir, depth] = std::move(queue.front());
        queue.pop_front();
        std::error_code ec;
        std::vector<stdfs::directory_entry> entries;
        stdfs::directory_iterator it(dir, stdfs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
            // `read` counts across the whole search, not per folder. At the limit, the entries
            // already gathered from this folder are still matched before the outer loop stops.
            if (++read > kMaxEntriesRead) {
                truncated = true;
                break;
            }
            entries.push_back(*it);
        }
        std::sort(entries.begin(), entries.end(), [](auto const& a, auto const& b) { return a.path() < b.path(); });
        for (auto const& entry : entries) {
            std::error_code entry_ec;
            // Looks at the entry itself, so a link is neither a folder nor a regular file and is
            // skipped. This keeps the walk below the folder and free of loops.
            auto const status = entry.symlink_status(entry_ec);
            if (entry_ec)
                continue;
            auto const name = entry.path().filename().string();
            if (stdfs::is_directory(status)) {
                // The starting folder has depth 0 and folders down to depth 15 are queued, so a
                // file's relative path has at most 16 components.
                if (name != ".git" && name != "node_modules" && depth + 1 < kMaxSearchDepth)
                    queue.emplace_back(entry.path(), depth + 1);
                continue;
            }
            if (!stdfs::is_regular_file(status))
                continue;
            auto relative = entry.path().lexically_relative(folder).string();
            if (!subsequence(query, relative))
                continue;
            // Tested before adding, so exactly 50 matches are not reported as truncated; the 51st
            // is what sets the flag, which also ends the outer loop.
            if (hits.size() == kMaxSearchHits) {
                truncated = true;
                break;
            }
            hits.push_back(std::move(relative));
        }
    }
    json files = json::array();
    for (auto& path : hits)
        files.push_back({ { "path", std::move(path) } });
    return json { { "files", std::move(files) }, { "workspace_path", folder.string() }, { "truncated", truncated } };
}

rpc::Result<json> worktree_choice(stdfs::path const& root, std::string_view folder_text)
{
    auto folder = GW_TRY(resolve_folder(root, folder_text, "workspace_path"));
    bool git = false;
    // Climbs from the folder to the root and looks at both. With root /home/al, /home/al/src/app
    // checks app, src and al, but never /home. The second stop condition ends the climb at "/",
    // which is its own parent.
    for (auto dir = folder;; dir = dir.parent_path()) {
        std::error_code ec;
        // Tests for existence rather than for a folder, since `.git` is a plain file in linked
        // worktrees and submodules.
        if (stdfs::exists(dir / ".git", ec)) {
            git = true;
            break;
        }
        if (dir == root || dir == dir.parent_path())
            break;
    }
    // A chat in a git folder works in the folder itself unless the user asks for a worktree.
    return json { { "git", git }, { "mode", "folder" } };
}

asio::awaitable<rpc::Result<json>> fs_list(CallContext&, rpc::Params const& p)
{
    auto root = GW_CO_TRY(root_or_error());
    auto path = GW_CO_TRY(p.optional_string("path")).value_or("");
    co_return list_folder(root, path);
}

asio::awaitable<rpc::Result<json>> fs_mkdir(CallContext&, rpc::Params const& p)
{
    auto root = GW_CO_TRY(root_or_error());
    auto parent = GW_CO_TRY(p.string("parent"));
    auto name = GW_CO_TRY(p.string("name"));
    co_return make_folder(root, parent, name);
}

asio::awaitable<rpc::Result<json>> fs_search(CallContext& ctx, rpc::Params const& p)
{
    auto root = GW_CO_TRY(root_or_error());
    auto query = GW_CO_TRY(p.string("query"));
    auto folder = GW_CO_TRY(p.optional_string("workspace_path"));
    // An explicit folder wins over the session's. The recorded path gets the same checks as one
    // sent by the client, and a record without one gives empty text, which resolves to the root.
    if (!folder) {
        auto session_id = GW_CO_TRY(p.optional_string("session_id"));
        if (!session_id)
            co_return std::unexpected(rpc::missing_parameter("workspace_path"));
        auto record = GW_CO_TRY(ctx.hub.session_record(*session_id));
        folder = record.value("workspace_path", "");
    }
    co_return search_files(root, *folder, query);
}

asio::awaitable<rpc::Result<json>> worktree_choice_method(CallContext&, rpc::Params const& p)
{
    auto root = GW_CO_TRY(root_or_error());
    auto folder = GW_CO_TRY(p.string("workspace_path"));
    co_return worktree_choice(root, folder);
}

asio::awaitable<rpc::Result<json>> vozozor_models(CallContext&, rpc::Params const& p)
{
    auto vozozor = GW_CO_TRY(p.string("vozozor"));
    if (vozozor != agent::kAgentId)
        co_return std::unexpected(invalid("vozozor", fmt::format("names no agent of this gateway: {}", vozozor)));
    // Both values are dropped: the calls are made only so that an error in either parameter ends
    // the request.
    GW_CO_TRY(p.optional_string("workspace_path"));
    GW_CO_TRY(p.optional_boolean("fresh"));
    json models = json::array({
        { { "value", "scripted-quick" }, { "label", "Scripted Quick" }, { "efforts", json::array({ "low", "medium", "high" }) }, { "default_effort", "medium" } },
        { { "value", "scripted-deep" }, { "label", "Scripted Deep" }, { "efforts", json::array({ "medium", "high" }) }, { "default_effort", "high" } },
    });
    // The defaults must agree with the list above: the model has to be one of its values, and the
    // effort one that this model offers.
    co_return json { { "models", std::move(models) }, { "default_model", "scripted-quick" }, { "default_effort", "medium" } };
}

} // namespace gw::newchat
