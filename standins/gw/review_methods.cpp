/*
 * Runs git as a child process to list, create, remove, compare and merge worktrees and to describe
 * the checkouts of a chat, and answers in JSON. The coroutines at the end read the call's
 * parameters and pass them to a plain function, which resolves the folder under the shown root,
 * asks git about the repository and then does its work through `run_git` or `git_ok`. Functions
 * that take branch or base names check them before git runs. No repository state is cached between
 * calls; what must last is written to git's config by `create_worktree` and read again by
 * `base_of` and `checkout_record`.
 */
#include "review_methods.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "git_names.hpp"
#include "hub.hpp"
#include "methods.hpp"
#include "newchat_methods.hpp"
#include "try.hpp"

// Declared here because POSIX leaves the declaration to the program; `run_git` copies from it.
extern char** environ;

namespace gw::review {

namespace {

using json = nlohmann::json;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

rpc::Error invalid(std::string_view name, std::string_view detail)
{
    return { rpc::code::invalid_params, fmt::format("parameter `{}` {}", name, detail) };
}

rpc::Error git_error(std::string message)
{
    return { kGitError, std::move(message) };
}

// Strips only the end, which removes the newline git puts after a single value. Leading spaces
// stay.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The error of a git run that failed, in git's own words.
rpc::Error failed(GitRun const& run, std::string_view what)
{
    // What git wrote to its error stream is preferred, and the bare "git failed" is used only if
    // it wrote nothing.
    auto said = trimmed(run.err);
    if (run.status == -1)
        return git_error(fmt::format("{}: git took too long", what));
    return git_error(said.empty() ? fmt::format("{}: git failed", what) : fmt::format("{}: {}", what, said));
}

// For commands where only exit 0 is a usable answer. Callers use `run_git` directly where another
// status has a meaning, such as a merge with conflicts or a diff that found differences.
rpc::Result<GitRun> git_ok(stdfs::path const& dir, std::vector<std::string> const& args, std::string_view what)
{
    auto run = GW_TRY(run_git(dir, args));
    if (run.status != 0)
        return std::unexpected(failed(run, what));
    return run;
}

// A separator at the end adds no empty part, which suits output where each entry is terminated:
// "a", NUL, "b", NUL gives two parts. Empty parts in the middle are kept, and `merge_worktree`
// relies on that to find the end of a list.
std::vector<std::string> split(std::string_view text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find(separator, start);
        if (end == std::string_view::npos)
            end = text.size();
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Compares part by part and not as text, so "/home/me2" is not inside "/home/me". The root itself
// counts as inside. The disk is not consulted, so links and ".." are not resolved here.
bool inside(stdfs::path const& root, stdfs::path const& path)
{
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end();
}

// One checkout as git lists it, filled in as the lines of its entry are read.
struct Listed {
    stdfs::path path;
    std::optional<std::string> branch; // none when detached
    bool prunable = false;
};

// `git worktree list --porcelain`, the main checkout first.
rpc::Result<std::vector<Listed>> listed_worktrees(stdfs::path const& dir)
{
    auto run = GW_TRY(git_ok(dir, { "worktree", "list", "--porcelain" }, "Couldn't list the worktrees"));
    std::vector<Listed> list;
    for (auto const& line : split(run.out, '\n')) {
        // A "worktree" line opens an entry and the lines after it describe that entry, so they
        // apply to the last one in the list. The prefix is 9 characters long and "branch
        // refs/heads/" is 18, hence the cuts. A detached checkout has no branch line and keeps
        // none.
        if (line.starts_with("worktree ")) {
            list.push_back({ stdfs::path(line.substr(9)), std::nullopt, false });
        } else if (!list.empty() && line.starts_with("branch refs/heads/")) {
            list.back().branch = line.substr(18);
        } else if (!list.empty() && line.starts_with("prunable")) {
            list.back().prunable = true;
        }
    }
    // Callers take `front()` as the main checkout without asking, so an empty list has to end
    // here.
    if (list.empty())
        return std::unexpected(git_error("git listed no checkout"));
    return list;
}

// A snapshot taken by one listing. It doesn't follow later git commands, so `create_worktree`
// takes a new one after adding a checkout.
struct Repo {
    stdfs::path main;                 // the main checkout
    std::optional<std::string> branch; // the main checkout's branch
    std::vector<Listed> worktrees;     // every checkout, the main one first
};

rpc::Result<Repo> repo_of(stdfs::path const& folder)
{
    auto list = GW_TRY(listed_worktrees(folder));
    // Braced initializers are evaluated from left to right, so the path and branch are copied from
    // the first entry before the list is moved away.
    Repo repo { list.front().path, list.front().branch, std::move(list) };
    return repo;
}

// A key that is not set makes git exit with a failure; that, a failed run and an empty value all
// come back as none.
std::optional<std::string> config_of(stdfs::path const& dir, std::string const& key)
{
    auto run = run_git(dir, { "config", "--get", key });
    if (!run || run->status != 0)
        return std::nullopt;
    auto value = trimmed(run->out);
    return value.empty() ? std::nullopt : std::optional(value);
}

// The base recorded for the branch is used if it still passes the name check, since config can be
// edited by hand and the value ends up as a git argument. Otherwise it is the main checkout's
// branch, or "HEAD" if that one is detached.
std::string base_of(Repo const& repo, std::optional<std::string> const& branch)
{
    if (branch)
        if (auto base = config_of(repo.main, fmt::format("branch.{}.kestBase", *branch)))
            if (!base_ref_error(*base))
                return *base;
    return repo.branch.value_or("HEAD");
}

// Untracked files count as dirty, ignored ones do not. A status run that fails is reported as not
// dirty.
bool is_dirty(stdfs::path const& dir)
{
    auto run = run_git(dir, { "status", "--porcelain", "--untracked-files=normal" });
    return run && run->status == 0 && !run->out.empty();
}

json worktree_record(Repo const& repo, Listed const& listed)
{
    std::error_code ec;
    std::string status = "clean";
    // Looked at before git runs, as there is no folder to run `git status` in when the checkout is
    // gone.
    if (listed.prunable || !stdfs::is_directory(listed.path, ec))
        status = "missing";
    else if (is_dirty(listed.path))
        status = "dirty";
    return { { "id", listed.path.string() }, { "path", listed.path.string() }, { "branch", listed.branch.value_or("HEAD") },
        { "base_ref", base_of(repo, listed.branch) }, { "status", status } };
}

rpc::Result<stdfs::path> folder_param(stdfs::path const& root, std::string_view text, std::string_view param)
{
    return newchat::resolve_folder(root, text, param);
}

// Turns the reason from the name check into a parameter error. Unlike `check_branch` it lets
// "HEAD" through, because `base_ref_error` does.
rpc::Result<void> check_base(std::string_view base, std::string_view param)
{
    if (auto why = base_ref_error(base))
        return std::unexpected(invalid(param, fmt::format("names no base git takes: it {}", *why)));
    return {};
}

rpc::Result<void> check_branch(std::string_view branch, std::string_view param)
{
    if (auto why = names::branch_name_error(branch))
        return std::unexpected(invalid(param, fmt::format("names no branch git takes: it {}", *why)));
    return {};
}

// The letter the page shows for a status of `git diff --name-status`.
std::string status_letter(std::string_view status)
{
    // Empty text is taken as a modification. Rename and copy statuses carry a score, as in "R100",
    // so only the first letter decides; a copy is shown as added because its path is new.
    switch (status.empty() ? 'M' : status.front()) {
    case 'A':
    case 'C':
        return "A";
    case 'D':
        return "D";
    case 'R':
        return "R";
    default:
        return "M";
    }
}

// Whole milliseconds: 5 s and 250,000,000 ns give 5250. A file that can't be read gives 0.
std::uint64_t mtime_ms(stdfs::path const& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

std::uint64_t count_of(std::string const& text)
{
    // `stoull` throws on text without a number or with one too large, and both become 0.
    try {
        return std::stoull(text);
    } catch (...) {
        return 0;
    }
}

// Describes one checkout from several git runs. Most of them may fail without failing the record:
// the field then keeps its default, such as no branch, 0 commits ahead or 0 for the time.
json checkout_record(Repo const& repo, stdfs::path const& top)
{
    // Fails quietly on a detached HEAD, which leaves the branch null.
    auto head = run_git(top, { "symbolic-ref", "--quiet", "--short", "HEAD" });
    std::optional<std::string> branch;
    if (head && head->status == 0 && !trimmed(head->out).empty())
        branch = trimmed(head->out);
    auto base = base_of(repo, branch);
    std::uint64_t ahead = 0;
    // Counts commits reachable from HEAD but not from the base. Three commits not yet merged give
    // 3 and "open"; after the merge the count is 0 and the recorded start decides between "merged"
    // and "nothing".
    if (auto run = run_git(top, { "rev-list", "--count", fmt::format("{}..HEAD", base) }); run && run->status == 0)
        ahead = count_of(trimmed(run->out));
    bool const dirty = is_dirty(top);
    std::string landed = "nothing";
    if (ahead > 0) {
        landed = "open";
    } else if (branch) {
        // Merged: the branch moved on from where it started and all of it is in the base now.
        auto start = config_of(repo.main, fmt::format("branch.{}.kestStart", *branch));
        auto tip = run_git(top, { "rev-parse", "HEAD" });
        // A branch still at its recorded start also has nothing ahead, but no work was done on it,
        // so it stays "nothing". Without a recorded start the two can't be told apart.
        if (start && tip && tip->status == 0 && trimmed(tip->out) != *start)
            landed = "merged";
    }
    // In a linked worktree `.git` is a file that points elsewhere, so git is asked where the index
    // lives.
    auto git_dir = run_git(top, { "rev-parse", "--absolute-git-dir" });
    std::uint64_t touched = git_dir && git_dir->status == 0 ? mtime_ms(stdfs::path(trimmed(git_dir->out)) / "index") : 0;
    return { { "checkout", top.string() }, { "repo_root", repo.main.string() }, { "is_worktree", top != repo.main },
        { "branch", branch ? json(*branch) : json(nullptr) }, { "base_ref", base }, { "landed", landed }, { "ahead", ahead },
        { "dirty", dirty }, { "last_touched_ms", touched } };
}

// The listed worktree at `path` (compared canonically where it still exists).
Listed const* find_listed(Repo const& repo, stdfs::path const& path)
{
    std::error_code ec;
    // `weakly_canonical` accepts a path whose last parts no longer exist, so a worktree deleted
    // from disk can still be found. The pointer returned refers into `repo`, which must outlive
    // it.
    auto wanted = stdfs::weakly_canonical(path, ec);
    for (auto const& listed : repo.worktrees) {
        auto have = stdfs::weakly_canonical(listed.path, ec);
        if (have == wanted)
            return &listed;
    }
    return nullptr;
}

// Splits `git diff` output at its file headers.
std::vector<std::string> file_patches(std::string const& patch)
{
    std::vector<std::string> files;
    // After the first header, `at` is the position of the newline before a header, so that "diff
    // --git " matches only at the start of a line. Lines of file content carry a leading space,
    // plus or minus in a patch and can't match.
    std::size_t at = patch.starts_with("diff --git ") ? 0 : patch.find("\ndiff --git ");
    while (at != std::string::npos) {
        std::size_t const start = patch[at] == '\n' ? at + 1 : at;
        auto next = patch.find("\ndiff --git ", start);
        // Runs up to and including the newline before the next header, so each piece ends in its
        // own newline. The last piece takes the rest.
        files.push_back(patch.substr(start, next == std::string::npos ? std::string::npos : next + 1 - start));
        at = next;
    }
    return files;
}

} // namespace

// Starts git in `dir`, reads both output streams until they close or a limit is reached, and waits
// for it. An error means that git couldn't be started or wrote too much; an exit status other than
// 0 is a normal result, which the caller must look at.
rpc::Result<GitRun> run_git(stdfs::path const& dir, std::vector<std::string> const& args)
{
    std::vector<std::string> argv_text { "git", "-C", dir.string() };
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The pointers refer into `argv_text`, so they are taken only after it has its final size;
    // growing it later would leave them dangling. The environment below is built in the same
    // order.
    std::vector<char*> argv;
    for (auto& arg : argv_text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // git's own words in the C locale, and never a prompt for credentials or an editor. The daemon
    // reads checkouts while their owner works in them: its `git status` must not take the index's
    // lock to refresh it, or the owner's own `git commit` at that moment fails on `index.lock`.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        // Inherited values are left out before the fixed ones are added, so each variable stands
        // in the list once and git can't pick up the other value.
        if (entry.starts_with("LC_ALL=") || entry.starts_with("GIT_TERMINAL_PROMPT=") || entry.starts_with("GIT_EDITOR=")
            || entry.starts_with("GIT_OPTIONAL_LOCKS="))
            continue;
        env_text.emplace_back(entry);
    }
    env_text.insert(env_text.end(), { "LC_ALL=C", "GIT_TERMINAL_PROMPT=0", "GIT_EDITOR=true", "GIT_OPTIONAL_LOCKS=0" });
    std::vector<char*> envp;
    for (auto& entry : env_text)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int out[2];
    int err[2];
    // Close-on-exec keeps these ends out of other children started meanwhile; a stray copy of a
    // write end would hold back the end of the stream. The copies made by `dup2` for git lack the
    // flag and stay open in it.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::unexpected(git_error(fmt::format("couldn't start git: {}", std::strerror(errno))));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::unexpected(git_error(fmt::format("couldn't start git: {}", std::strerror(errno))));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With an empty standard input, git reads an end of file at once and does not wait for anyone.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that a run over the limit is killed with whatever it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    int const spawned = ::posix_spawnp(&pid, "git", &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed by now. If they stayed open, the reads below would never
    // see the end of git's output. The spawn call returns its error number and does not set
    // `errno`.
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return std::unexpected(git_error(fmt::format("couldn't start git: {}", std::strerror(spawned))));
    }

    GitRun run;
    bool overran = false;
    bool timed_out = false;
    auto const deadline = Clock::now() + kGitTimeLimit;
    pollfd fds[2] = { { out[0], POLLIN, 0 }, { err[0], POLLIN, 0 } };
    int open_fds = 2;
    char buffer[65536];
    // Both pipes are read in one loop, because git would block on a full error pipe if only its
    // output were drained. The time left is worked out anew each round, so the limit holds for the
    // whole run and not for each wait.
    while (open_fds > 0) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        int const ready = ::poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not only `POLLIN`, since a closed pipe may report just a
            // hangup and the read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            auto const n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ::close(fds[i].fd);
                // `poll` ignores negative descriptors, and the clean-up after the loop skips them,
                // so nothing is closed twice.
                fds[i].fd = -1;
                --open_fds;
                continue;
            }
            auto& sink = i == 0 ? run.out : run.err;
            auto const bound = i == 0 ? kMaxGitOutput : kMaxGitErrors;
            // The two streams differ at their limit. Output that is too long ends the run, because
            // half an answer is of no use; error text is cut at the bound and the rest is read and
            // thrown away, so that git can go on.
            if (sink.size() + static_cast<std::size_t>(n) > bound) {
                overran = overran || i == 0;
                sink.append(buffer, bound - std::min(bound, sink.size()));
                if (i == 0) {
                    timed_out = false;
                    open_fds = 0;
                    break;
                }
                continue;
            }
            sink.append(buffer, static_cast<std::size_t>(n));
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0)
            ::close(fd.fd);
    // The negative number addresses the process group, whose id is git's own pid because of the
    // group setting of 0 above.
    if (timed_out || overran)
        ::kill(-pid, SIGKILL);
    int wstatus = 0;
    // Waits after a kill as well, since a child nobody waits for stays as a zombie. A signal may
    // interrupt the wait, hence the loop.
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) { }
    if (overran)
        return std::unexpected(git_error("git's answer was too long"));
    // -1 can't be confused with git's own answer, as exit statuses are never negative.
    run.status = timed_out ? -1 : (WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1);
    return run;
}

// Gives the reason a name is refused, or none if it is fine. "HEAD" is let through before the
// branch rules are asked, since `base_of` itself falls back to it.
std::optional<std::string> base_ref_error(std::string_view name)
{
    if (name == "HEAD")
        return std::nullopt;
    return names::branch_name_error(name);
}

rpc::Result<json> list_worktrees(stdfs::path const& root, std::string_view workspace)
{
    auto folder = GW_TRY(folder_param(root, workspace, "workspace_path"));
    auto repo = GW_TRY(repo_of(folder));
    json list = json::array();
    // Starts at 1 because entry 0 is the main checkout, which is not offered as a worktree.
    for (std::size_t i = 1; i < repo.worktrees.size(); ++i)
        list.push_back(worktree_record(repo, repo.worktrees[i]));
    return json { { "worktrees", std::move(list) } };
}

rpc::Result<json> create_worktree(stdfs::path const& root, std::string_view workspace, std::string_view branch, std::optional<std::string> base_ref)
{
    GW_TRY(check_branch(branch, "branch"));
    if (base_ref && !base_ref->empty())
        GW_TRY(check_base(*base_ref, "base_ref"));
    auto folder = GW_TRY(folder_param(root, workspace, "workspace_path"));
    auto repo = GW_TRY(repo_of(folder));
    // An empty base is treated like a missing one, and the work then starts from the branch of the
    // main checkout.
    std::string const base = base_ref && !base_ref->empty() ? *base_ref : repo.branch.value_or("HEAD");

    std::string leaf(branch);
    // A slash in the branch would make nested folders, so "feature/x" becomes "feature-x". For a
    // main checkout at /home/me/app the worktree goes to /home/me/app-worktrees/feature-x.
    std::replace(leaf.begin(), leaf.end(), '/', '-');
    auto const path = repo.main.parent_path() / fmt::format("{}-worktrees", repo.main.filename().string()) / leaf;
    // Has to be settled before any folder is made. A main checkout that is the root itself fails
    // here, because the new folder would lie beside it.
    if (!inside(root, path))
        return std::unexpected(git_error(fmt::format("{} lies outside the folders this gateway shows", path.string())));
    std::error_code ec;
    if (stdfs::exists(path, ec))
        return std::unexpected(git_error(fmt::format("{} already exists", path.string())));
    stdfs::create_directories(path.parent_path(), ec);

    GW_TRY(git_ok(repo.main, { "worktree", "add", "-b", std::string(branch), "--", path.string(), base }, "Couldn't create the worktree"));
    // The commit is read right after creation, while the branch still stands where it started;
    // `checkout_record` compares the tip with it later.
    auto start = GW_TRY(git_ok(path, { "rev-parse", "HEAD" }, "Couldn't read the new worktree"));
    GW_TRY(git_ok(repo.main, { "config", fmt::format("branch.{}.kestBase", branch), base }, "Couldn't record the worktree's base"));
    GW_TRY(git_ok(repo.main, { "config", fmt::format("branch.{}.kestStart", branch), trimmed(start.out) }, "Couldn't record the worktree's start"));

    // The first listing was taken before the worktree existed, so the repository is read again to
    // find it.
    auto fresh = GW_TRY(repo_of(repo.main));
    auto const* listed = find_listed(fresh, path);
    if (listed == nullptr)
        return std::unexpected(git_error("git made the worktree but does not list it"));
    return json { { "worktree", worktree_record(fresh, *listed) } };
}

rpc::Result<json> remove_worktree(stdfs::path const& root, std::string_view workspace, std::string_view path_text, bool force)
{
    auto folder = GW_TRY(folder_param(root, workspace, "workspace_path"));
    auto repo = GW_TRY(repo_of(folder));
    if (path_text.empty() || path_text.front() != '/')
        return std::unexpected(invalid("path", "must be an absolute path"));
    auto const* listed = find_listed(repo, stdfs::path(path_text));
    // The pointer comes from the list in `repo`, so comparing addresses is enough to tell that the
    // main checkout was named, which must not be removed.
    if (listed == nullptr || listed == &repo.worktrees.front())
        return std::unexpected(invalid("path", fmt::format("names no worktree of {}", repo.main.string())));
    std::error_code ec;
    // With the folder gone only git's record is left, and pruning clears it along with the other
    // stale ones.
    if (listed->prunable || !stdfs::exists(listed->path, ec)) {
        GW_TRY(git_ok(repo.main, { "worktree", "prune" }, "Couldn't remove the worktree"));
        return json::object();
    }
    std::vector<std::string> args { "worktree", "remove" };
    // Without the flag git itself refuses to remove a worktree that has modified or untracked
    // files, and that refusal reaches the caller as the error.
    if (force)
        args.push_back("--force");
    args.insert(args.end(), { "--", listed->path.string() });
    GW_TRY(git_ok(repo.main, args, "Couldn't remove the worktree"));
    return json::object();
}

rpc::Result<json> diff_worktree(stdfs::path const& root, std::string_view worktree, std::string_view base_ref)
{
    GW_TRY(check_base(base_ref, "base_ref"));
    auto folder = GW_TRY(folder_param(root, worktree, "worktree_path"));
    // The given folder may lie below the top of the checkout, while the paths in the diff are
    // relative to the top.
    auto top_run = GW_TRY(git_ok(folder, { "rev-parse", "--show-toplevel" }, "Not a git work tree"));
    stdfs::path const top(trimmed(top_run.out));
    // Comparing with the common ancestor keeps commits that reached the base later from showing up
    // as reversed changes of this worktree.
    auto base = GW_TRY(git_ok(top, { "merge-base", std::string(base_ref), "HEAD" }, fmt::format("Couldn't compare with {}", base_ref)));
    auto const since = trimmed(base.out);

    // Committed and uncommitted changes of tracked files against the merge base, file by file.
    auto names = GW_TRY(git_ok(top, { "diff", "--no-color", "--no-ext-diff", "-M", "--name-status", "-z", since }, "Couldn't read the changes"));
    auto patch = GW_TRY(git_ok(top, { "diff", "--no-color", "--no-ext-diff", "-M", since }, "Couldn't read the changes"));
    auto fields = split(names.out, '\0');
    auto patches = file_patches(patch.out);
    json files = json::array();
    std::size_t at = 0;
    for (std::size_t i = 0; i < fields.size() && files.size() < kMaxDiffFiles;) {
        auto const& status = fields[i];
        bool const two = !status.empty() && (status.front() == 'R' || status.front() == 'C');
        // A rename takes three fields, the status, the old path and the new one; a plain change
        // takes two. The path shown is the last field, which for a rename is the new name.
        std::size_t const width = two ? 3 : 2;
        // Stops at an incomplete entry, so the index below stays within the list.
        if (i + width > fields.size())
            break;
        std::string const path = fields[i + width - 1];
        files.push_back({ { "path", path }, { "status", status_letter(status) }, { "unified", at < patches.size() ? patches[at] : "" } });
        ++at;
        i += width;
    }

    // Files the agent made and nobody added yet count as added.
    auto others = GW_TRY(git_ok(top, { "ls-files", "--others", "--exclude-standard", "-z" }, "Couldn't read the new files"));
    std::size_t untracked = 0;
    for (auto const& path : split(others.out, '\0')) {
        // Tracked changes come first and use up the shared limit on files; untracked files have a
        // limit of their own as well, since each one costs a git run.
        if (path.empty() || files.size() >= kMaxDiffFiles || ++untracked > kMaxUntrackedFiles)
            break;
        auto added = GW_TRY(run_git(top, { "diff", "--no-color", "--no-ext-diff", "--no-index", "--", "/dev/null", path }));
        // `--no-index` exits with 1 when the files differ, which is the usual case against
        // /dev/null, so only higher values are errors.
        if (added.status > 1)
            return std::unexpected(failed(added, "Couldn't read a new file"));
        files.push_back({ { "path", path }, { "status", "A" }, { "unified", added.out } });
    }
    return json { { "files", std::move(files) } };
}

// Merges in the checkout that has the base, if there is one, and otherwise builds the merge from
// git objects alone. Either way conflicts are a normal answer with the files named, and the base
// stays where it was.
rpc::Result<json> merge_worktree(stdfs::path const& root, std::string_view workspace, std::string_view branch, std::string_view base_ref)
{
    GW_TRY(check_branch(branch, "branch"));
    GW_TRY(check_base(base_ref, "base_ref"));
    if (base_ref == "HEAD")
        return std::unexpected(invalid("base_ref", "must name a branch to merge into"));
    auto folder = GW_TRY(folder_param(root, workspace, "workspace_path"));
    auto repo = GW_TRY(repo_of(folder));
    std::string const base(base_ref);
    // The full ref name makes sure that a local branch is meant and not a tag or a remote branch
    // of the same name.
    if (auto local = run_git(repo.main, { "rev-parse", "--verify", "--quiet", fmt::format("refs/heads/{}", base) }); !local || local->status != 0)
        return std::unexpected(git_error(fmt::format("{} is no local branch to merge into", base)));

    // A detached checkout has no branch and so never equals the base.
    auto const checked_out = std::find_if(repo.worktrees.begin(), repo.worktrees.end(), [&](Listed const& l) { return l.branch == base; });
    if (checked_out != repo.worktrees.end()) {
        // The base is checked out: merge there, so that its files follow.
        auto const& dir = checked_out->path;
        // Untracked files don't stop the merge here; git itself refuses if it would overwrite one.
        auto dirty = GW_TRY(git_ok(dir, { "status", "--porcelain", "--untracked-files=no" }, "Couldn't read the base checkout"));
        if (!dirty.out.empty())
            return std::unexpected(git_error(fmt::format("The checkout of {} at {} has uncommitted changes", base, dir.string())));
        auto merge = GW_TRY(run_git(dir, { "merge", "--no-edit", std::string(branch) }));
        if (merge.status == 0) {
            auto head = GW_TRY(git_ok(dir, { "rev-parse", "HEAD" }, "Couldn't read the merge"));
            return json { { "outcome", { { "type", "merged" }, { "commit", trimmed(head.out) } } } };
        }
        // Read before the abort, which clears the unmerged entries this list is made from.
        auto conflicted = GW_TRY(run_git(dir, { "diff", "--name-only", "--diff-filter=U", "-z" }));
        auto files = split(conflicted.out, '\0');
        (void)run_git(dir, { "merge", "--abort" });
        // With no unmerged file the merge failed for another reason, so git's own message is
        // returned and not an empty list of conflicts.
        if (files.empty())
            return std::unexpected(failed(merge, "Couldn't merge"));
        return json { { "outcome", { { "type", "conflicts" }, { "files", files } } } };
    }

    // The base is checked out nowhere: make the merge without a work tree.
    auto old_tip = GW_TRY(git_ok(repo.main, { "rev-parse", fmt::format("refs/heads/{}", base) }, "Couldn't read the base"));
    // The first field is the id of the resulting tree. On conflicts, which give status 1, the file
    // names follow, and an empty field separates them from git's messages; the loop below stops
    // there.
    auto tree = GW_TRY(run_git(repo.main, { "merge-tree", "--write-tree", "--name-only", "-z", base, std::string(branch) }));
    auto fields = split(tree.out, '\0');
    if (tree.status == 1) {
        std::vector<std::string> files;
        for (std::size_t i = 1; i < fields.size() && !fields[i].empty(); ++i)
            files.push_back(fields[i]);
        return json { { "outcome", { { "type", "conflicts" }, { "files", files } } } };
    }
    // The check for no fields protects `front()` below.
    if (tree.status != 0 || fields.empty())
        return std::unexpected(failed(tree, "Couldn't merge"));
    // The base is named first and so becomes the first parent, the same as when merging inside its
    // checkout.
    auto commit = GW_TRY(git_ok(repo.main,
        { "commit-tree", trimmed(fields.front()), "-p", base, "-p", std::string(branch), "-m", fmt::format("Merge branch '{}' into {}", branch, base) },
        "Couldn't make the merge commit"));
    auto const sha = trimmed(commit.out);
    // The old tip is passed along so that git moves the branch only if it still stands there. A
    // commit that landed on the base in the meantime makes this fail and is not lost.
    GW_TRY(git_ok(repo.main, { "update-ref", fmt::format("refs/heads/{}", base), sha, trimmed(old_tip.out) }, "Couldn't move the base"));
    return json { { "outcome", { { "type", "merged" }, { "commit", sha } } } };
}

// The checkout holding the chat's folder comes first, then any other worktree on the given branch.
// A folder that can't be resolved or is not under git gives an empty list and no error, since a
// chat may well work outside a repository.
rpc::Result<json> checkouts_of(stdfs::path const& root, std::string_view workspace, std::optional<std::string> const& branch)
{
    json list = json::array();
    auto folder = newchat::resolve_folder(root, workspace, "workspace_path");
    if (!folder)
        return json { { "checkouts", std::move(list) } };
    auto top_run = run_git(*folder, { "rev-parse", "--show-toplevel" });
    if (!top_run || top_run->status != 0)
        return json { { "checkouts", std::move(list) } };
    stdfs::path const top(trimmed(top_run->out));
    auto repo = GW_TRY(repo_of(top));
    list.push_back(checkout_record(repo, top));
    if (branch) {
        for (auto const& listed : repo.worktrees) {
            std::error_code ec;
            // The first checkout is already in the list and is left out by its path; prunable or
            // missing ones have nothing to run git in.
            if (listed.branch == *branch && listed.path != top && !listed.prunable && stdfs::is_directory(listed.path, ec))
                list.push_back(checkout_record(repo, listed.path));
        }
    }
    return json { { "checkouts", std::move(list) } };
}

namespace {

rpc::Result<stdfs::path> shown_root_or_error()
{
    // Worked out on the first call and kept for the life of the process. Without a root, every
    // call below ends with this error.
    static auto const root = newchat::shown_root();
    if (!root)
        return std::unexpected(git_error("this gateway shows no folders: its home folder is not set"));
    return *root;
}

} // namespace

// Takes the folder and branch from the chat's record in the hub, so the caller sends only an id. A
// branch that is not a string counts as none, and only the chat's own checkout is then looked up.
asio::awaitable<rpc::Result<json>> session_checkouts(CallContext& ctx, rpc::Params const& p)
{
    auto root = GW_CO_TRY(shown_root_or_error());
    auto session_id = GW_CO_TRY(p.string("session_id"));
    auto record = GW_CO_TRY(ctx.hub.session_record(session_id));
    std::optional<std::string> branch;
    if (auto it = record.find("branch"); it != record.end() && it->is_string())
        branch = it->get<std::string>();
    co_return checkouts_of(root, record.value("workspace_path", ""), branch);
}

asio::awaitable<rpc::Result<json>> worktree_list(CallContext&, rpc::Params const& p)
{
    auto root = GW_CO_TRY(shown_root_or_error());
    auto workspace = GW_CO_TRY(p.string("workspace_path"));
    co_return list_worktrees(root, workspace);
}

asio::awaitable<rpc::Result<json>> worktree_create(CallContext&, rpc::Params const& p)
{
    auto root = GW_CO_TRY(shown_root_or_error());
    auto workspace = GW_CO_TRY(p.string("workspace_path"));
    auto branch = GW_CO_TRY(p.string("branch"));
    // May be missing, unlike the base for a diff or a merge, because `create_worktree` can choose
    // one itself.
    auto base = GW_CO_TRY(p.optional_string("base_ref"));
    co_return create_worktree(root, workspace, branch, base);
}

asio::awaitable<rpc::Result<json>> worktree_remove(CallContext&, rpc::Params const& p)
{
    auto root = GW_CO_TRY(shown_root_or_error());
    auto workspace = GW_CO_TRY(p.string("workspace_path"));
    auto path = GW_CO_TRY(p.string("path"));
    // Removal is not forced unless the caller asks for it.
    auto force = GW_CO_TRY(p.optional_boolean("force")).value_or(false);
    co_return remove_worktree(root, workspace, path, force);
}

asio::awaitable<rpc::Result<json>> worktree_diff(CallContext&, rpc::Params const& p)
{
    auto root = GW_CO_TRY(shown_root_or_error());
    auto worktree = GW_CO_TRY(p.string("worktree_path"));
    auto base = GW_CO_TRY(p.string("base_ref"));
    co_return diff_worktree(root, worktree, base);
}

asio::awaitable<rpc::Result<json>> worktree_merge(CallContext&, rpc::Params const& p)
{
    auto root = GW_CO_TRY(shown_root_or_error());
    auto workspace = GW_CO_TRY(p.string("workspace_path"));
    auto branch = GW_CO_TRY(p.string("branch"));
    auto base = GW_CO_TRY(p.string("base_ref"));
    co_return merge_worktree(root, workspace, branch, base);
}

} // namespace gw::review
