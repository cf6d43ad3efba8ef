/*
 * Answers the calls that manage agent skills and MCP servers on this machine, keeping one JSON
 * records file with the skill folders beside it. A local skill comes in through fetch, which scans
 * a folder into an in-memory job, and then install, which copies chosen finds. A skill sent as
 * data comes in through stage, possibly in several batches, and then commit, which checks times
 * and hash. Both routes end in put_skill, which also links the managed copy into the agent's
 * folder. Handlers that use the records hold state::files_lock from reading to writing; fetch jobs
 * have their own lock.
 */
#include "skills_methods.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <sodium.h>

#include "agent.hpp"
#include "hub.hpp"
#include "methods.hpp"
#include "state_file.hpp"
#include "try.hpp"
#include "vozozor_methods.hpp"

namespace gw::skills {

namespace {

using json = nlohmann::json;
using rpc::Result;
namespace fs = std::filesystem;

constexpr std::size_t kMaxJobs = 20;
// Caps what one scan collects and also how many paths a single install call may name.
constexpr std::size_t kMaxFound = 200;
// Shared by three limits on an MCP server: the entries of `args`, of `env` and of `headers`, 100
// for each.
constexpr std::size_t kMaxArgs = 100;

fs::path records_file(CallContext& ctx) { return ctx.hub.data_dir() / "skills.json"; }
fs::path managed_dir(CallContext& ctx) { return ctx.hub.data_dir() / "skills"; }
fs::path agent_dir(CallContext& ctx) { return ctx.hub.data_dir() / "agent-skills"; }
// Staging sits under the same data folder as the managed skills because commit moves a staged
// folder by rename, which doesn't work across file systems.
fs::path staging_dir(CallContext& ctx) { return ctx.hub.data_dir() / "skills-staging"; }

// A file's bytes, at most `limit` of them.
std::string read_file(fs::path const& path, std::size_t limit = kMaxSkillBytes)
{
    std::error_code ec;
    // A file whose size can't be read gives an empty string, just as an empty file does, so a
    // caller that must tell the two apart has to check for the file itself.
    auto const size = fs::file_size(path, ec);
    if (ec)
        return {};
    std::ifstream in(path, std::ios::binary);
    std::string text(std::min<std::uintmax_t>(size, limit), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // The file may have shrunk or failed to open since it was sized; cutting to the count really
    // read keeps padding zeros out of the result.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// Bounds only what is read to find the front matter. A longer SKILL.md is still hashed and stored
// whole, within the skill's total size limit.
constexpr std::size_t kMaxSkillMdBytes = 65536;

// `path` is relative to the skill's folder and uses forward slashes, so the same skill hashes
// alike wherever its folder lies.
struct File {
    std::string path;
    std::string data;
};

// The regular files of a skill's folder, in path order; an error text when it holds too much.
std::expected<std::vector<File>, std::string> files_of(fs::path const& dir, bool contents = true)
{
    // With `contents` false the limits are still checked but every `data` stays empty. That is
    // enough for a scan, but such a list must not go to hash_of, which hashes the data.
    std::vector<File> files;
    std::size_t total = 0;
    std::error_code ec;
    // The error code keeps an unreadable folder from throwing: the loop ends and the check after
    // it returns the reason. With these options the iterator doesn't descend into linked folders.
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::none, ec); !ec && it != fs::recursive_directory_iterator();
        it.increment(ec)) {
        // Depth counts from 0 for entries directly in `dir`, so a/b/c/d/e/f/g/h/file has depth 8
        // and passes, while anything one folder lower stops the walk, even an empty folder or a
        // link.
        if (it.depth() > 8)
            return std::unexpected("it is nested more than 8 folders deep");
        // is_regular_file follows links, so a link to a file would pass it; the second test leaves
        // links out.
        if (!it->is_regular_file(ec) || it->is_symlink(ec))
            continue;
        if (files.size() >= kMaxSkillFiles)
            return std::unexpected(fmt::format("it holds more than {} files", kMaxSkillFiles));
        auto const size = it->file_size(ec);
        // The size is added before the file is read, so a skill over the limit is refused without
        // loading the file that crosses it.
        total += size;
        if (total > kMaxSkillBytes)
            return std::unexpected("it is larger than 8 MiB");
        files.push_back({ fs::relative(it->path(), dir, ec).generic_string(), contents ? read_file(it->path()) : std::string() });
    }
    if (ec)
        return std::unexpected(fmt::format("it couldn't be read: {}", ec.message()));
    // Directory order is unspecified, and hash_of depends on the order of the list, so equal
    // folders hash alike only because of this sort.
    std::sort(files.begin(), files.end(), [](File const& a, File const& b) { return a.path < b.path; });
    return files;
}

// SHA-256 over each file's path, size and bytes, as 64 lower-case hex digits. A file "a" holding
// "xy" feeds in "a\n2\nxy"; the size marks where the data ends, so bytes can't shift between
// neighbouring files unnoticed. Changing this layout would make recorded hashes disagree with
// newly computed ones and make commit refuse folders hashed the former way.
std::string hash_of(std::vector<File> const& files)
{
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    for (auto const& file : files) {
        auto const head = fmt::format("{}\n{}\n", file.path, file.data.size());
        crypto_hash_sha256_update(&state, reinterpret_cast<unsigned char const*>(head.data()), head.size());
        crypto_hash_sha256_update(&state, reinterpret_cast<unsigned char const*>(file.data.data()), file.data.size());
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    std::string hex;
    for (auto byte : digest)
        hex += fmt::format("{:02x}", byte);
    return hex;
}

// The `name:` and `description:` of a SKILL.md's front matter.
std::pair<std::string, std::string> front_matter(std::string const& text)
{
    std::string name;
    std::string description;
    // Text that doesn't open with the marker yields two empty strings, and callers then fall back
    // to the folder's name.
    if (!text.starts_with("---"))
        return { name, description };
    // `at` stays on the newline before the line being looked at, so the opening marker line itself
    // is skipped. When the last line has no newline, `at` becomes npos and the loop ends.
    std::size_t at = text.find('\n');
    while (at != std::string::npos && at + 1 < text.size()) {
        auto const end = text.find('\n', at + 1);
        auto line = text.substr(at + 1, (end == std::string::npos ? text.size() : end) - at - 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with("---"))
            break;
        // Matches only a key at the very start of the line, so indented keys are passed over, and
        // takes only what stands on that line. For `name: "pdf-tools"` the rest is ` "pdf-tools"`;
        // the first kept character is at 2 and the last at 10, which gives the 9 characters
        // pdf-tools. A value of nothing but blanks and quotes becomes an empty string.
        auto value = [&](std::string_view key) -> std::optional<std::string> {
            if (!line.starts_with(key))
                return std::nullopt;
            auto v = line.substr(key.size());
            auto const first = v.find_first_not_of(" \t\"'");
            auto const last = v.find_last_not_of(" \t\"'");
            return first == std::string::npos ? std::string() : v.substr(first, last - first + 1);
        };
        // A key that appears twice keeps its last value. The cuts bound what goes into the records
        // and the answers.
        if (auto v = value("name:"))
            name = v->substr(0, 200);
        else if (auto v = value("description:"))
            description = v->substr(0, 2000);
        at = end;
    }
    return { name, description };
}

std::string description_of(fs::path const& dir)
{
    return front_matter(read_file(dir / "SKILL.md", kMaxSkillMdBytes)).second;
}

// --- the records file

// Keeps the `max` newest deletion records: the oldest are the ones no machine still waits on.
void trim_removed(json& removed, std::size_t max)
{
    while (removed.size() > max) {
        auto oldest = removed.begin();
        // Finds the smallest time by a full pass for each deletion. The strict comparison means
        // that among equal times the first in key order goes, and an entry that isn't an unsigned
        // number is picked only when no entry is one.
        for (auto it = removed.begin(); it != removed.end(); ++it)
            if (it->is_number_unsigned() && (!oldest->is_number_unsigned() || it->get<std::uint64_t>() < oldest->get<std::uint64_t>()))
                oldest = it;
        removed.erase(oldest);
    }
}

// Staged copies that were never committed are dropped, oldest first, beyond kMaxStaged.
void trim_staging(fs::path const& dir, fs::path const& keep)
{
    constexpr std::size_t kMaxStaged = 20;
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, fs::path>> staged;
    // The folder being staged right now is left out of the list, so it can't be dropped however
    // old its time is.
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path() != keep)
            staged.emplace_back(it->last_write_time(ec), it->path());
    if (staged.size() < kMaxStaged)
        return;
    std::sort(staged.begin(), staged.end());
    // Leaves 19 of the others, which together with `keep` makes 20. With 22 others, i runs over 0,
    // 1 and 2, so the three oldest go.
    for (std::size_t i = 0; i + kMaxStaged <= staged.size(); ++i)
        fs::remove_all(staged[i].second, ec);
}

// Gives a reference to the object under `name`, replacing a missing or wrongly typed member with
// an empty one. Callers hold several of these references at once; that works because
// nlohmann::json keeps object members in a std::map, where adding a key doesn't move the others.
json& member_object(json& object, char const* name)
{
    auto& member = object[name];
    if (!member.is_object())
        member = json::object();
    return member;
}

// Links a managed skill into the agent's folder; the link's state.
std::string link_state(CallContext& ctx, std::string const& name)
{
    // This only reads the disk; link_skill is what makes the link.
    auto const link = agent_dir(ctx) / name;
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as a
    // link and not as "missing".
    auto const status = fs::symlink_status(link, ec);
    if (fs::is_symlink(status))
        return fs::read_symlink(link, ec) == managed_dir(ctx) / name ? "linked" : "conflict";
    if (fs::exists(status))
        return "conflict";
    return "missing";
}

// Replaces any link already at that place, wherever it points, but leaves a real file or folder
// alone; link_state then reports "conflict". Failures aren't returned and show only through the
// state in list's answer.
void link_skill(CallContext& ctx, std::string const& name)
{
    std::error_code ec;
    fs::create_directories(agent_dir(ctx), ec);
    auto const link = agent_dir(ctx) / name;
    if (fs::is_symlink(fs::symlink_status(link, ec)))
        fs::remove(link, ec);
    if (!fs::exists(fs::symlink_status(link, ec)))
        fs::create_directory_symlink(managed_dir(ctx) / name, link, ec);
}

// Removes the link only when it points at this skill's managed copy, so a link set up for
// something else survives.
void unlink_skill(CallContext& ctx, std::string const& name)
{
    std::error_code ec;
    auto const link = agent_dir(ctx) / name;
    if (fs::is_symlink(fs::symlink_status(link, ec)) && fs::read_symlink(link, ec) == managed_dir(ctx) / name)
        fs::remove(link, ec);
}

// Builds the full picture from the records and the agent's folder. The handlers that call it hold
// state::files_lock, so the two can't be changed by another handler between the reads.
json list_answer(CallContext& ctx)
{
    auto const records = state::read_object(records_file(ctx));
    auto const& skills = state::object_member(records, "skills");
    json listed = json::array();
    for (auto const& [name, record] : skills.items()) {
        auto const state_word = link_state(ctx, name);
        listed.push_back({ { "name", name }, { "description", state::get(record, "description", "") }, { "source", state::get(record, "source", json(nullptr)) },
            { "hash", state::get(record, "hash", "") }, { "updated_at", state::get(record, "updated_at", std::uint64_t { 0 }) },
            { "links", json::array({ { { "dir", (agent_dir(ctx) / name).string() }, { "state", state_word } } }) } });
    }
    json removed = json::array();
    for (auto const& [name, at] : state::object_member(records, "removed").items())
        removed.push_back({ { "name", name }, { "deleted_at", at } });
    json unmanaged = json::array();
    std::error_code ec;
    for (auto it = fs::directory_iterator(agent_dir(ctx), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (unmanaged.size() >= kMaxSkills)
            break;
        // Managed skills appear here as links, so only real folders with a SKILL.md can be
        // unmanaged ones that adopt could take over.
        if (it->is_symlink(ec) || !it->is_directory(ec) || !fs::exists(it->path() / "SKILL.md", ec))
            continue;
        auto const name = it->path().filename().string();
        // Matched by folder name, not by the front matter's name: a real folder standing where a
        // managed skill's link belongs shows as that skill's "conflict" and isn't listed a second
        // time.
        if (skills.contains(name))
            continue;
        auto [named, description] = front_matter(read_file(it->path() / "SKILL.md", kMaxSkillMdBytes));
        unmanaged.push_back({ { "dir", it->path().string() }, { "name", named.empty() ? name : named }, { "description", description } });
    }
    return json { { "skills", std::move(listed) }, { "removed", std::move(removed) },
        { "targets", json::array({ { { "dir", agent_dir(ctx).string() }, { "agents", json::array({ agent::kAgentId }) } } }) },
        { "unmanaged", std::move(unmanaged) }, { "agent_skills", json::array() },
        { "unsupported", json::array({ vozozor::kPracticeId }) } };
}

// Replaces the managed copy of `name` with the folder `from` (moved when `move`, else copied).
Result<void> put_skill(CallContext& ctx, std::string const& name, fs::path const& from, bool move)
{
    std::error_code ec;
    fs::create_directories(managed_dir(ctx), ec);
    auto const target = managed_dir(ctx) / name;
    // The new copy is completed under a name beginning with a dot, which valid_name refuses, so it
    // can't collide with a skill. Remains of an interrupted attempt are cleared first.
    auto const next = managed_dir(ctx) / (".incoming-" + name);
    fs::remove_all(next, ec);
    if (move)
        fs::rename(from, next, ec);
    else
        fs::copy(from, next, fs::copy_options::recursive | fs::copy_options::skip_symlinks, ec);
    if (ec)
        return std::unexpected(rpc::Error { rpc::code::internal_error, fmt::format("couldn't store the skill {}: {}", name, ec.message()) });
    // Until here the old copy is untouched, so a failed copy or move leaves it in place. This
    // deletion's error code is overwritten by the rename, which itself fails if the target folder
    // still has content.
    fs::remove_all(target, ec);
    fs::rename(next, target, ec);
    if (ec)
        return std::unexpected(rpc::Error { rpc::code::internal_error, fmt::format("couldn't store the skill {}: {}", name, ec.message()) });
    link_skill(ctx, name);
    return {};
}

// Names become folder names and record keys, so handlers that take one read it through here before
// building a path from it.
Result<std::string> name_param(rpc::Params const& p, std::string_view key = "name")
{
    auto name = GW_TRY(p.string(key));
    if (!valid_name(name))
        return std::unexpected(state::invalid(key, "must be a letter or digit and then at most 63 letters, digits, \".\", \"_\" or \"-\""));
    return name;
}

// --- fetch jobs

struct Found {
    // The folder's full path, which is also the key by which install picks a find out of its job.
    std::string path;
    std::string name;
    std::string description;
    // Set when the skill can't be installed. The find stays in the list so that the reason can be
    // shown, and install refuses it.
    std::optional<std::string> problem;
};

struct FetchJob {
    std::string id;
    std::string source;
    // Either "succeeded" or "failed": the scan runs inside fetch itself, so a job is already
    // finished when it is stored.
    std::string state;
    std::optional<std::string> error;
    std::vector<Found> found;
};

// Lives in memory only, so jobs are lost when the process ends. `lock` guards both the queue and
// `next`; ids count up and aren't reused when old jobs are dropped.
struct FetchJobs {
    std::mutex lock;
    std::deque<FetchJob> jobs;
    std::uint64_t next = 1;
};

FetchJobs& fetch_jobs()
{
    // Built on first use and shared by the whole process; C++ makes the initialisation of a local
    // static safe against concurrent first calls.
    static FetchJobs shared;
    return shared;
}

json job_json(FetchJob const& job)
{
    json found = json::array();
    for (auto const& f : job.found) {
        json entry { { "path", f.path }, { "name", f.name }, { "description", f.description } };
        // `problem` is left out when there is none, whereas `error` below is always present and
        // null when unset.
        if (f.problem)
            entry["problem"] = *f.problem;
        found.push_back(std::move(entry));
    }
    return json { { "id", job.id }, { "source", job.source }, { "state", job.state }, { "error", job.error ? json(*job.error) : json(nullptr) },
        { "found", std::move(found) } };
}

// Walks depth first and adds each folder that has a SKILL.md. Such a folder isn't searched
// further, so a skill nested inside another is not listed on its own.
void scan_for_skills(fs::path const& dir, int depth, std::vector<Found>& found)
{
    std::error_code ec;
    if (found.size() >= kMaxFound)
        return;
    if (fs::exists(dir / "SKILL.md", ec)) {
        auto [named, description] = front_matter(read_file(dir / "SKILL.md", kMaxSkillMdBytes));
        Found f { dir.string(), named.empty() ? dir.filename().string() : named, description, std::nullopt };
        // Problems are found at scan time, so the caller sees them before choosing. Listing
        // without contents checks count, size and depth without reading the files.
        if (!valid_name(f.name))
            f.problem = "Its name can't be a folder name: use letters, digits, \".\", \"_\" and \"-\".";
        else if (auto files = files_of(dir, false); !files)
            f.problem = "It can't be installed: " + files.error() + ".";
        found.push_back(std::move(f));
        return;
    }
    // The starting folder has depth 0, so source/a/b/c is still examined and source/a/b/c/d is
    // not.
    if (depth >= 3)
        return;
    std::vector<fs::path> children;
    // Skipping links keeps the walk inside the source and free of cycles; skipping names with a
    // leading dot avoids folders such as .git.
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (!it->is_symlink(ec) && it->is_directory(ec) && !it->path().filename().string().starts_with("."))
            children.push_back(it->path());
    // Gives the finds a stable order, which also decides which ones are kept when the limit cuts
    // the scan short.
    std::sort(children.begin(), children.end());
    for (auto const& child : children)
        scan_for_skills(child, depth + 1, found);
}

// --- MCP servers

Result<json> server_param(rpc::Params const& p)
{
    json const* server = GW_TRY(p.optional_object("server"));
    if (server == nullptr)
        return std::unexpected(rpc::missing_parameter("server"));
    auto const bad = [](std::string_view what) { return std::unexpected(state::invalid("server", what)); };
    auto const transport = server->value("transport", json());
    if (transport != "stdio" && transport != "http")
        return bad("must have a `transport` of \"stdio\" or \"http\"");
    // The result is built anew with these six keys, so unknown members of the input are dropped
    // and later readers find the same shape for both transports.
    json out { { "transport", transport }, { "command", nullptr }, { "args", json::array() }, { "env", json::object() },
        { "url", nullptr }, { "headers", json::object() } };
    for (char const* key : { "command", "url" }) {
        // A missing key and an explicit null are treated alike here. Both fields are kept when
        // given, even the one the chosen transport doesn't need.
        auto value = server->value(key, json());
        if (!value.is_null() && (!value.is_string() || value.get<std::string>().size() > 4096))
            return bad(fmt::format("has a `{}` that is not a text of at most 4096 bytes", key));
        out[key] = value;
    }
    if (transport == "stdio" && (!out["command"].is_string() || out["command"].get<std::string>().empty()))
        return bad("of transport \"stdio\" needs a `command`");
    if (transport == "http" && (!out["url"].is_string() || !(out["url"].get<std::string>().starts_with("http://") || out["url"].get<std::string>().starts_with("https://"))))
        return bad("of transport \"http\" needs an http or https `url`");
    // The default covers only a missing key: an explicit null is not a list and is refused. The
    // same holds for `env` and `headers` below.
    auto const args = server->value("args", json::array());
    if (!args.is_array() || args.size() > kMaxArgs)
        return bad(fmt::format("has `args` that are not a list of at most {} texts", kMaxArgs));
    for (auto const& arg : args) {
        if (!arg.is_string() || arg.get<std::string>().size() > 4096)
            return bad(fmt::format("has `args` that are not a list of at most {} texts", kMaxArgs));
        out["args"].push_back(arg);
    }
    for (char const* key : { "env", "headers" }) {
        auto const map = server->value(key, json::object());
        if (!map.is_object() || map.size() > kMaxArgs)
            return bad(fmt::format("has a `{}` that is not a map of at most {} texts", key, kMaxArgs));
        for (auto const& [k, v] : map.items()) {
            if (!v.is_string() || k.size() > 256 || v.get<std::string>().size() > 4096)
                return bad(fmt::format("has a `{}` that is not a map of at most {} texts", key, kMaxArgs));
            out[key][k] = v;
        }
    }
    return out;
}

// Writes the scripted agent's own MCP configuration from the servers switched on for it.
void write_agent_config(CallContext& ctx, json const& records)
{
    // Rebuilds the whole file from the records, so a server that was switched off or removed
    // disappears from it. Callers run this after the records are written, and a failed write here
    // isn't reported to them.
    json servers = json::object();
    for (auto const& [name, entry] : state::object_member(state::object_member(records, "mcp"), "servers").items())
        if (state::object_member(entry, "agents").value(std::string(agent::kAgentId), false))
            servers[name] = state::get(entry, "server", json::object());
    (void)state::write_object(ctx.hub.data_dir() / "agent-mcp.json", json { { "mcpServers", std::move(servers) } });
}

// Lists servers that are switched off as well, with the state "off"; an agent absent from an
// entry's `agents` counts as off.
json mcp_answer(json const& records)
{
    json servers = json::array();
    for (auto const& [name, entry] : state::object_member(state::object_member(records, "mcp"), "servers").items()) {
        bool const on = state::object_member(entry, "agents").value(std::string(agent::kAgentId), false);
        servers.push_back({ { "name", name }, { "server", state::get(entry, "server", json::object()) },
            { "links", json::array({ { { "agent", agent::kAgentId }, { "state", on ? "linked" : "off" } } }) } });
    }
    return json { { "agents", json::array({ { { "id", agent::kAgentId }, { "present", true } } }) }, { "servers", std::move(servers) },
        { "unsupported", json::array({ vozozor::kPracticeId }) } };
}

} // namespace

// Requiring a letter or digit first rules out ".", ".." and hidden names, and the allowed set has
// no separator, so a passing name is a single path component. "pdf-tools.v2" passes; ".hidden" and
// "a/b" don't.
bool valid_name(std::string_view name)
{
    if (name.empty() || name.size() > 64 || !std::isalnum(static_cast<unsigned char>(name[0])))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'; });
}

// Accepts a path that, joined to a folder, stays below it by its text. A leading slash must be
// refused because joining std::filesystem paths with an absolute right side discards the left one.
bool valid_relative_path(std::string_view path)
{
    if (path.empty() || path.size() > 1024 || path.front() == '/' || path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos)
        return false;
    std::size_t at = 0;
    // The loop runs while `at` equals the size so that a trailing slash is caught: for "a/" the
    // second round starts at 2, finds an empty part and refuses it. For "a/b" it ends with `at` at
    // 4.
    while (at <= path.size()) {
        auto end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        auto const part = path.substr(at, end - at);
        if (part.empty() || part == "." || part == "..")
            return false;
        at = end + 1;
    }
    return true;
}

// The computed length includes libsodium's closing zero byte: 3 input bytes need 5, and the resize
// then leaves the 4 characters of text.
std::string base64_encode(std::string_view bytes)
{
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Strict decoding: no characters are ignored and no end pointer is given, so line breaks or
// trailing extra text make it fail. The buffer is deliberately roomy: 8 characters get 9 bytes and
// decode to at most 6. Empty text decodes to an empty string, which lets empty files through.
std::optional<std::string> base64_decode(std::string_view text)
{
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
            sodium_base64_VARIANT_ORIGINAL)
        != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

asio::awaitable<Result<json>> list(CallContext& ctx, rpc::Params const&)
{
    std::lock_guard files(state::files_lock());
    co_return list_answer(ctx);
}

// A source that can't be used still produces a job, with state "failed" and a message, and not an
// error reply; only a bad `source` parameter is an error.
asio::awaitable<Result<json>> fetch(CallContext&, rpc::Params const& p)
{
    auto source = GW_CO_TRY(state::short_string(p, "source", 4096));
    FetchJob job;
    job.source = source;
    fs::path const dir(source);
    std::error_code ec;
    if (source.find("://") != std::string::npos || source.starts_with("git@") || source.starts_with("github.com/")) {
        job.state = "failed";
        job.error = "This gateway reads skills from folders on this machine only: clone the repository there and give its folder.";
    } else if (!dir.is_absolute() || !fs::is_directory(dir, ec)) {
        job.state = "failed";
        job.error = fmt::format("No folder {} on this machine: give the full path of a folder.", source);
    } else {
        // Done before the jobs lock is taken, so a slow walk over the disk doesn't hold up
        // fetch_status or install.
        scan_for_skills(dir, 0, job.found);
        job.state = "succeeded";
    }
    auto& all = fetch_jobs();
    // Don't add a co_await while this is held: the coroutine could resume on another thread, and a
    // std::mutex must be unlocked by the thread that locked it.
    std::lock_guard guard(all.lock);
    job.id = fmt::format("fetch-{}", all.next++);
    all.jobs.push_back(std::move(job));
    // Drops from the front, so the job just added stays at the back for the answer. An install
    // naming a dropped job gets "not found".
    while (all.jobs.size() > kMaxJobs)
        all.jobs.pop_front();
    co_return json { { "job", job_json(all.jobs.back()) } };
}

asio::awaitable<Result<json>> fetch_status(CallContext&, rpc::Params const&)
{
    auto& all = fetch_jobs();
    std::lock_guard guard(all.lock);
    json jobs = json::array();
    for (auto const& job : all.jobs)
        jobs.push_back(job_json(job));
    co_return json { { "jobs", std::move(jobs) } };
}

asio::awaitable<Result<json>> install(CallContext& ctx, rpc::Params const& p)
{
    auto job_id = GW_CO_TRY(state::short_string(p, "job_id"));
    json const* paths = GW_CO_TRY(p.array("paths"));
    if (paths->empty() || paths->size() > kMaxFound)
        co_return std::unexpected(state::invalid("paths", fmt::format("must list 1 to {} found skills", kMaxFound)));
    std::vector<Found> chosen;
    std::string source;
    {
        // The finds are copied out because the job may be dropped once this lock is released. The
        // block ends before the files lock is taken, so the two locks are never held together.
        auto& all = fetch_jobs();
        std::lock_guard guard(all.lock);
        auto job = std::find_if(all.jobs.begin(), all.jobs.end(), [&](FetchJob const& j) { return j.id == job_id; });
        if (job == all.jobs.end())
            co_return std::unexpected(rpc::Error { rpc::code::not_found, "The fetch was lost; try again." });
        source = job->source;
        for (auto const& path : *paths) {
            // Only a path that this very job found is accepted, so install can't be pointed at
            // another folder. An entry that isn't a string counts as not found.
            auto found = path.is_string()
                ? std::find_if(job->found.begin(), job->found.end(), [&](Found const& f) { return f.path == path.get<std::string>(); })
                : job->found.end();
            if (found == job->found.end())
                co_return std::unexpected(state::invalid("paths", "must list paths the fetch found"));
            if (found->problem)
                co_return std::unexpected(rpc::Error { rpc::code::invalid_params, fmt::format("{}: {}", found->name, *found->problem) });
            chosen.push_back(*found);
        }
    }
    std::lock_guard files(state::files_lock());
    auto records = state::read_object(records_file(ctx));
    auto& skills = member_object(records, "skills");
    for (auto const& found : chosen) {
        // Replacing a skill already kept is allowed at the limit; only a new name needs room.
        // Skills added earlier in this loop count too.
        if (!skills.contains(found.name) && skills.size() >= kMaxSkills)
            co_return std::unexpected(rpc::Error { rpc::code::busy, fmt::format("this machine already keeps {} skills", kMaxSkills) });
        // The folder may have changed since the scan, so its limits are checked again, this time
        // with the contents needed for the hash.
        auto content = files_of(found.path);
        if (!content)
            co_return std::unexpected(rpc::Error { rpc::code::invalid_params, fmt::format("{}: it can't be installed: {}", found.name, content.error()) });
        // Copies, leaving the user's folder in place. The copy skips symlinks, as files_of does,
        // so links are neither hashed nor stored.
        GW_CO_TRY(put_skill(ctx, found.name, found.path, false));
        skills[found.name] = { { "hash", hash_of(*content) }, { "updated_at", state::now_ms() }, { "source", source }, { "description", found.description } };
        // A skill that is back must not also be listed as deleted.
        member_object(records, "removed").erase(found.name);
    }
    GW_CO_TRY(state::write_object(records_file(ctx), records));
    co_return list_answer(ctx);
}

// Pairs the recorded hash, time and source with the files now in the managed folder, encoded as
// base64 in the same path and data form that stage takes.
asio::awaitable<Result<json>> export_skill(CallContext& ctx, rpc::Params const& p)
{
    auto name = GW_CO_TRY(name_param(p));
    std::lock_guard files(state::files_lock());
    auto const records = state::read_object(records_file(ctx));
    auto const& skills = state::object_member(records, "skills");
    if (!skills.contains(name))
        co_return std::unexpected(rpc::Error { rpc::code::not_found, fmt::format("no skill {} on this machine", name) });
    auto content = files_of(managed_dir(ctx) / name);
    if (!content)
        co_return std::unexpected(rpc::Error { rpc::code::internal_error, fmt::format("{}: {}", name, content.error()) });
    json listed = json::array();
    for (auto const& file : *content)
        listed.push_back({ { "path", file.path }, { "data", base64_encode(file.data) } });
    auto const& record = skills[name];
    co_return json { { "name", name }, { "hash", state::get(record, "hash", "") }, { "updated_at", state::get(record, "updated_at", std::uint64_t { 0 }) },
        { "source", state::get(record, "source", json(nullptr)) }, { "description", state::get(record, "description", "") }, { "files", std::move(listed) } };
}

// Puts a batch of files into a folder named after the skill and its hash. Calls with the same name
// and hash add to the same folder, so a large skill can be sent in parts; the hash is checked only
// in commit, once the parts are there.
asio::awaitable<Result<json>> stage(CallContext& ctx, rpc::Params const& p)
{
    auto name = GW_CO_TRY(name_param(p));
    auto hash = GW_CO_TRY(state::short_string(p, "hash", 128));
    // The hash becomes part of the staging folder's name, so other characters are refused here.
    if (!std::all_of(hash.begin(), hash.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        co_return std::unexpected(state::invalid("hash", "must be hexadecimal"));
    json const* files = GW_CO_TRY(p.array("files"));
    if (files->size() > kMaxSkillFiles)
        co_return std::unexpected(state::invalid("files", fmt::format("must hold at most {} files", kMaxSkillFiles)));
    // The whole batch is checked and decoded before the lock is taken and before anything is
    // written, so one bad entry leaves the disk as it was.
    std::vector<File> decoded;
    for (auto const& file : *files) {
        if (!file.is_object() || !file.contains("path") || !file["path"].is_string() || !file.contains("data") || !file["data"].is_string())
            co_return std::unexpected(rpc::wrong_type("files", "a list of {\"path\", \"data\"} objects"));
        auto path = file["path"].get<std::string>();
        if (!valid_relative_path(path))
            co_return std::unexpected(state::invalid("files", fmt::format("names a path outside the skill: {}", path.substr(0, 200))));
        auto data = base64_decode(file["data"].get<std::string>());
        if (!data)
            co_return std::unexpected(state::invalid("files", fmt::format("has data for {} that is not base64", path.substr(0, 200))));
        decoded.push_back({ std::move(path), std::move(*data) });
    }
    std::lock_guard guard(state::files_lock());
    auto const dir = staging_dir(ctx) / (name + "-" + hash);
    std::error_code ec;
    fs::create_directories(dir, ec);
    trim_staging(staging_dir(ctx), dir);
    // What earlier batches left counts toward the limits, so splitting a skill into parts doesn't
    // get round them.
    auto held = files_of(dir);
    std::size_t total = 0;
    if (held)
        for (auto const& f : *held)
            total += f.data.size();
    for (auto const& file : decoded) {
        total += file.data.size();
        // Checked before each file is written. Going over drops the whole staging folder, earlier
        // batches included, so the sender has to start again from the first file.
        if (total > kMaxSkillBytes || (held && held->size() + decoded.size() > kMaxSkillFiles)) {
            fs::remove_all(dir, ec);
            co_return std::unexpected(rpc::Error { rpc::code::busy, fmt::format("the skill {} is larger than 8 MiB or {} files", name, kMaxSkillFiles) });
        }
        fs::create_directories((dir / file.path).parent_path(), ec);
        // A file sent again overwrites its earlier copy. A failed write isn't reported here; it
        // leaves the folder different from what was hashed, and commit refuses it.
        std::ofstream(dir / file.path, std::ios::binary | std::ios::trunc) << file.data;
    }
    co_return json::object();
}

// Makes a staged skill the managed one if it is newer than what this machine knows. Being older is
// not an error: the answer is `applied` false and the staged folder is dropped.
asio::awaitable<Result<json>> commit(CallContext& ctx, rpc::Params const& p)
{
    auto name = GW_CO_TRY(name_param(p));
    auto hash = GW_CO_TRY(state::short_string(p, "hash", 128));
    auto const updated_at = GW_CO_TRY(p.count("updated_at"));
    json source = nullptr;
    if (json const* given = p.optional_value("source")) {
        if (!given->is_string() || given->get<std::string>().size() > 4096)
            co_return std::unexpected(rpc::wrong_type("source", "a text or null"));
        source = *given;
    }
    std::lock_guard guard(state::files_lock());
    auto records = state::read_object(records_file(ctx));
    auto& skills = member_object(records, "skills");
    auto& removed = member_object(records, "removed");
    auto const dir = staging_dir(ctx) / (name + "-" + hash);
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        co_return std::unexpected(rpc::Error { rpc::code::not_found, fmt::format("nothing was staged for {} at {}", name, hash) });
    bool newer_here = false;
    if (skills.contains(name)) {
        auto const& mine = skills[name];
        auto const my_time = state::get(mine, "updated_at", std::uint64_t { 0 });
        // Equal times are settled by the greater hash text, so two machines reach the same choice.
        // If one holds "a1" and the other "b2", both from time 1000, the first takes "b2" and the
        // second refuses "a1". An equal hash means there is nothing to do.
        newer_here = my_time > updated_at || (my_time == updated_at && state::get(mine, "hash", "") >= hash);
    }
    // At an equal time the deletion wins: one recorded at 1000 blocks a copy from 1000 but not one
    // from 1001. remove follows the same rule from its side, so the two must be changed together.
    if (removed.contains(name) && removed[name].is_number_unsigned() && removed[name].get<std::uint64_t>() >= updated_at)
        newer_here = true;
    if (newer_here) {
        fs::remove_all(dir, ec);
        co_return json { { "applied", false } };
    }
    auto content = files_of(dir);
    // Compared as text with the lower-case digits of hash_of. A missing, altered or extra file
    // shows up here, before the managed copy is touched.
    if (!content || hash_of(*content) != hash) {
        fs::remove_all(dir, ec);
        co_return std::unexpected(state::invalid("hash", fmt::format("doesn't match the files staged for {}: stage them again", name)));
    }
    if (!skills.contains(name) && skills.size() >= kMaxSkills)
        co_return std::unexpected(rpc::Error { rpc::code::busy, fmt::format("this machine already keeps {} skills", kMaxSkills) });
    // Must be read before put_skill, which moves this folder away.
    auto const description = description_of(dir);
    GW_CO_TRY(put_skill(ctx, name, dir, true));
    skills[name] = { { "hash", hash }, { "updated_at", updated_at }, { "source", source }, { "description", description } };
    removed.erase(name);
    GW_CO_TRY(state::write_object(records_file(ctx), records));
    co_return json { { "applied", true } };
}

asio::awaitable<Result<json>> remove(CallContext& ctx, rpc::Params const& p)
{
    auto name = GW_CO_TRY(name_param(p));
    auto const deleted_at = GW_CO_TRY(p.count("deleted_at"));
    std::lock_guard guard(state::files_lock());
    auto records = state::read_object(records_file(ctx));
    auto& skills = member_object(records, "skills");
    auto& removed = member_object(records, "removed");
    // Only a strictly newer skill survives the deletion. A name this machine doesn't know passes
    // as well, so its deletion is still recorded and can hold off an older copy that commit offers
    // later.
    if (skills.contains(name) && state::get(skills[name], "updated_at", std::uint64_t { 0 }) > deleted_at)
        co_return json { { "applied", false } };
    // Done before the folder is deleted, so that the agent isn't left with a link to nothing.
    unlink_skill(ctx, name);
    std::error_code ec;
    fs::remove_all(managed_dir(ctx) / name, ec);
    skills.erase(name);
    auto const before = removed.contains(name) && removed[name].is_number_unsigned() ? removed[name].get<std::uint64_t>() : 0;
    // Keeps the later of the two times: with 2000 on record, a deletion from 1500 leaves 2000.
    // Otherwise a late message could let an outdated copy back in.
    removed[name] = std::max(before, deleted_at);
    trim_removed(removed, kMaxSkills);
    GW_CO_TRY(state::write_object(records_file(ctx), records));
    co_return json { { "applied", true } };
}

asio::awaitable<Result<json>> adopt(CallContext& ctx, rpc::Params const& p)
{
    auto name = GW_CO_TRY(name_param(p));
    auto dir = GW_CO_TRY(state::short_string(p, "dir", 4096));
    std::lock_guard guard(state::files_lock());
    // The parent is compared as a path, not resolved on disk, so `dir` should be spelled as list
    // reports it; a trailing slash makes the comparison fail.
    fs::path const folder(dir);
    std::error_code ec;
    // Only a folder of the agent's own, never one elsewhere on the machine.
    if (folder.parent_path() != agent_dir(ctx) || fs::is_symlink(fs::symlink_status(folder, ec)) || !fs::exists(folder / "SKILL.md", ec))
        co_return std::unexpected(state::invalid("dir", "must be a skill folder of an agent of this machine"));
    auto records = state::read_object(records_file(ctx));
    auto& skills = member_object(records, "skills");
    // Unlike install, adopting never replaces a managed skill.
    if (skills.contains(name))
        co_return std::unexpected(state::invalid("name", fmt::format("is taken: a managed skill {} exists", name)));
    // The contents and the description are read first because the folder is gone from this place
    // after the move.
    auto content = files_of(folder);
    if (!content)
        co_return std::unexpected(rpc::Error { rpc::code::invalid_params, fmt::format("{}: it can't be shared: {}", name, content.error()) });
    auto const description = description_of(folder);
    // Moving, not copying, frees the place in the agent's folder, where link_skill then puts the
    // link. A copy would leave the real folder there and the skill in "conflict".
    GW_CO_TRY(put_skill(ctx, name, folder, true));
    skills[name] = { { "hash", hash_of(*content) }, { "updated_at", state::now_ms() }, { "source", dir }, { "description", description } };
    member_object(records, "removed").erase(name);
    GW_CO_TRY(state::write_object(records_file(ctx), records));
    co_return list_answer(ctx);
}

asio::awaitable<Result<json>> mcp_list(CallContext& ctx, rpc::Params const&)
{
    std::lock_guard guard(state::files_lock());
    co_return mcp_answer(state::read_object(records_file(ctx)));
}

asio::awaitable<Result<json>> mcp_add(CallContext& ctx, rpc::Params const& p)
{
    auto name = GW_CO_TRY(name_param(p));
    auto server = GW_CO_TRY(server_param(p));
    auto const updated_at = GW_CO_TRY(p.count("updated_at"));
    json const* agents = GW_CO_TRY(p.array("agents"));
    json on = json::object();
    for (auto const& a : *agents) {
        if (!a.is_string())
            co_return std::unexpected(rpc::wrong_type("agents", "a list of agent ids"));
        // Ids of other agents are passed over without an error. With no match the server is stored
        // but switched off.
        if (a.get<std::string>() == agent::kAgentId)
            on[std::string(agent::kAgentId)] = true;
    }
    std::lock_guard guard(state::files_lock());
    auto records = state::read_object(records_file(ctx));
    auto& mcp = member_object(records, "mcp");
    auto& servers = member_object(mcp, "servers");
    auto& removed = member_object(mcp, "removed");
    // Only a deletion strictly later than the given time holds the server back.
    if (removed.contains(name) && removed[name].is_number_unsigned() && removed[name].get<std::uint64_t>() > updated_at)
        co_return json { { "applied", false } };
    if (!servers.contains(name) && servers.size() >= kMaxServers)
        co_return std::unexpected(rpc::Error { rpc::code::busy, fmt::format("this machine already keeps {} MCP servers", kMaxServers) });
    // Replaces the whole entry, so the switches set earlier through mcp_link give way to the
    // `agents` of this call.
    servers[name] = { { "server", std::move(server) }, { "agents", std::move(on) }, { "updated_at", updated_at } };
    removed.erase(name);
    GW_CO_TRY(state::write_object(records_file(ctx), records));
    write_agent_config(ctx, records);
    co_return json { { "applied", true } };
}

asio::awaitable<Result<json>> mcp_link(CallContext& ctx, rpc::Params const& p)
{
    auto name = GW_CO_TRY(name_param(p));
    auto agent_id = GW_CO_TRY(state::short_string(p, "agent"));
    bool const on = GW_CO_TRY(p.boolean("on"));
    if (agent_id != agent::kAgentId)
        co_return std::unexpected(state::invalid("agent", fmt::format("names an agent that can't take MCP servers here: {}", agent_id)));
    std::lock_guard guard(state::files_lock());
    auto records = state::read_object(records_file(ctx));
    auto& servers = member_object(member_object(records, "mcp"), "servers");
    // The entry must be an object, because indexing any other non-null JSON value by key throws.
    if (!servers.contains(name) || !servers[name].is_object())
        co_return std::unexpected(rpc::Error { rpc::code::not_found, fmt::format("no MCP server {} on this machine", name) });
    // Only the switch changes; the entry's `updated_at` stays as it was, and a server that is off
    // remains in the records.
    member_object(servers[name], "agents")[agent_id] = on;
    GW_CO_TRY(state::write_object(records_file(ctx), records));
    write_agent_config(ctx, records);
    co_return json::object();
}

asio::awaitable<Result<json>> mcp_remove(CallContext& ctx, rpc::Params const& p)
{
    auto name = GW_CO_TRY(name_param(p));
    auto const deleted_at = GW_CO_TRY(p.count("deleted_at"));
    std::lock_guard guard(state::files_lock());
    auto records = state::read_object(records_file(ctx));
    auto& mcp = member_object(records, "mcp");
    auto& servers = member_object(mcp, "servers");
    if (servers.contains(name) && state::get(servers[name], "updated_at", std::uint64_t { 0 }) > deleted_at)
        co_return json { { "applied", false } };
    // Unlike remove, an unknown name is an error here and leaves no deletion record.
    if (!servers.contains(name))
        co_return std::unexpected(rpc::Error { rpc::code::not_found, fmt::format("no MCP server {} on this machine", name) });
    servers.erase(name);
    member_object(mcp, "removed")[name] = deleted_at;
    trim_removed(member_object(mcp, "removed"), kMaxServers);
    GW_CO_TRY(state::write_object(records_file(ctx), records));
    write_agent_config(ctx, records);
    co_return json { { "applied", true } };
}

} // namespace gw::skills
