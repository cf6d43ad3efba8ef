// The review methods on real git repositories: a worktree created, changed, diffed, merged into
// its base and removed; a conflict reported with nothing merged; names git would refuse never
// reaching it; and the methods over the real daemon's socket.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "review_methods.hpp"
#include "testing/git_files.hpp"
#include "testing/gw_harness.hpp"

namespace gw {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

using testing::git;
using testing::write;

// A repository on branch main with one commit, under a home folder that plays the root.
class Repository : public ::testing::Test {
protected:
    // Each test starts from a fresh repository with a single commit, so every ahead count and diff
    // below is measured from that commit.
    void SetUp() override
    {
        // Links in the temporary folder's path are resolved first, because the tests compare whole
        // path strings with what the methods and git report, and an unresolved link would make
        // equal folders look different.
        m_root = stdfs::canonical(m_dir.path()) / "home";
        m_repo = m_root / "app";
        stdfs::create_directories(m_repo);
        // The branch name is fixed here, since git would otherwise take it from the user's own
        // configuration and the expected base "main" would fail.
        git(m_repo, { "init", "--quiet", "--initial-branch=main" });
        // The identity goes into the repository's config, which its worktrees share, so commits
        // made in any of them work on a machine without a global git identity.
        git(m_repo, { "config", "user.name", "Test" });
        git(m_repo, { "config", "user.email", "test@example.invalid" });
        write(m_repo / "a.txt", "one\ntwo\nthree\n");
        git(m_repo, { "add", "a.txt" });
        git(m_repo, { "commit", "--quiet", "-m", "first" });
    }

    // Leaves the base out, so the new branch starts from the one checked out in the main checkout.
    // On failure it records the error and returns a null value; the caller's `at("path")` then
    // throws, which ends the test.
    json create(std::string const& branch)
    {
        auto made = review::create_worktree(m_root, m_repo.string(), branch, std::nullopt);
        EXPECT_TRUE(made) << (made ? "" : made.error().message);
        return made ? made->at("worktree") : json();
    }

    testing::TempDir m_dir;
    stdfs::path m_root;
    stdfs::path m_repo;
};

// The steps build on one another: the untracked file made early is what later turns the unforced
// removal away, and the merge is what changes the second answer about checkouts.
TEST_F(Repository, AWorktreeIsCreatedChangedDiffedMergedAndRemoved)
{
    auto worktree = create("fix/login");
    stdfs::path const path = worktree.at("path").get<std::string>();
    EXPECT_EQ(worktree, (json { { "id", path.string() }, { "path", path.string() }, { "branch", "fix/login" }, { "base_ref", "main" }, { "status", "clean" } }));
    // The slash of the branch becomes a dash, so "fix/login" gives one folder "fix-login" and no
    // nested "fix".
    EXPECT_EQ(path, m_root / "app-worktrees" / "fix-login");

    // A committed change and a new file nobody added yet.
    write(path / "a.txt", "one\nTWO\nthree\n");
    // With `-am` only tracked files are committed, and new.txt is written afterwards, so the
    // worktree holds one change of each kind.
    git(path, { "commit", "--quiet", "-am", "change" });
    write(path / "new.txt", "fresh\n");

    auto listed = review::list_worktrees(m_root, m_repo.string());
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->at("worktrees").size(), 1u);
    // The edit of a.txt is already committed; the untracked new.txt alone makes the status dirty.
    EXPECT_EQ(listed->at("worktrees")[0].at("status"), "dirty");

    auto diff = review::diff_worktree(m_root, path.string(), "main");
    ASSERT_TRUE(diff) << diff.error().message;
    auto const& files = diff->at("files");
    // Stops the test on a wrong count, because the checks below index both entries.
    ASSERT_EQ(files.size(), 2u) << files.dump();
    EXPECT_EQ(files[0].at("path"), "a.txt");
    EXPECT_EQ(files[0].at("status"), "M");
    EXPECT_NE(files[0].at("unified").get<std::string>().find("-two\n+TWO\n"), std::string::npos) << files[0].dump();
    EXPECT_EQ(files[1].at("path"), "new.txt");
    EXPECT_EQ(files[1].at("status"), "A");
    EXPECT_NE(files[1].at("unified").get<std::string>().find("+fresh\n"), std::string::npos) << files[1].dump();

    auto checkouts = review::checkouts_of(m_root, m_repo.string(), "fix/login");
    ASSERT_TRUE(checkouts) << checkouts.error().message;
    ASSERT_EQ(checkouts->at("checkouts").size(), 2u);
    auto const& main = checkouts->at("checkouts")[0];
    auto const& branch = checkouts->at("checkouts")[1];
    EXPECT_EQ(main.at("branch"), "main");
    EXPECT_EQ(main.at("base_ref"), "main");
    EXPECT_EQ(branch.at("is_worktree"), true);
    EXPECT_EQ(branch.at("repo_root"), m_repo.string());
    // Counts commits only: the change of a.txt is one, and the untracked file adds nothing.
    EXPECT_EQ(branch.at("ahead"), 1);
    EXPECT_EQ(branch.at("landed"), "open");
    EXPECT_EQ(branch.at("dirty"), true);

    // main is checked out in the repository, so the merge happens there and its files follow.
    auto merged = review::merge_worktree(m_root, m_repo.string(), "fix/login", "main");
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(merged->at("outcome").at("type"), "merged");
    // The output of rev-parse ends in a newline, which the reported commit lacks, so one is
    // appended before comparing.
    EXPECT_EQ(merged->at("outcome").at("commit").get<std::string>() + "\n", git(m_repo, { "rev-parse", "main" }));
    // Reading the file in the main checkout shows that its work tree was updated too; a merge that
    // moved only the branch would leave "two" here.
    std::ifstream merged_file(m_repo / "a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(merged_file), {}), "one\nTWO\nthree\n");

    auto after = review::checkouts_of(m_root, m_repo.string(), "fix/login");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->at("checkouts")[1].at("landed"), "merged");
    // The worktree's commit is now reachable from main, so none is left that main lacks, though
    // new.txt is still there uncommitted.
    EXPECT_EQ(after->at("checkouts")[1].at("ahead"), 0);

    // Dirty: refused without force, removed with it.
    auto kept = review::remove_worktree(m_root, m_repo.string(), path.string(), false);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().code, review::kGitError);
    EXPECT_TRUE(stdfs::exists(path));
    auto removed = review::remove_worktree(m_root, m_repo.string(), path.string(), true);
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_FALSE(stdfs::exists(path));
    // The folder being gone is not enough: git's own record of the worktree must be gone as well,
    // or it would still be listed.
    EXPECT_EQ(review::list_worktrees(m_root, m_repo.string())->at("worktrees"), json::array());
}

// Listing worktrees reads each one's status while its owner may be committing there: the read must
// not take the index's lock to refresh the index, or the owner's commit fails on `index.lock`.
TEST_F(Repository, ListingWorktreesLeavesTheirIndexAlone)
{
    auto worktree = create("topic");
    stdfs::path const path = worktree.at("path").get<std::string>();
    // The same contents with another time: a status that may refresh the index writes it anew.
    stdfs::last_write_time(path / "a.txt", stdfs::last_write_time(path / "a.txt") + std::chrono::seconds(10));
    // A linked worktree keeps its index in the repository's git directory, not in its own folder,
    // so git is asked where it is, as an absolute path that does not depend on the current folder.
    auto const named = git(path, { "rev-parse", "--path-format=absolute", "--git-path", "index" });
    stdfs::path const index = named.substr(0, named.find_last_not_of('\n') + 1);
    // Taken after the file's time was changed and just before the listing, so a difference later
    // can only come from the listing.
    auto const before = stdfs::last_write_time(index);

    auto listed = review::list_worktrees(m_root, m_repo.string());
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->at("worktrees").size(), 1u) << listed->dump();
    // The stored time no longer matches, so git has to compare contents, finds them equal and
    // reports no change.
    EXPECT_EQ(listed->at("worktrees")[0].at("status"), "clean");
    EXPECT_EQ(stdfs::last_write_time(index), before);
}

TEST_F(Repository, ConflictsAreReportedAndNothingIsMerged)
{
    struct Row {
        char const* name;
        bool base_checked_out; // merged in the main checkout, or without a work tree
    };
    // Both rows run in the same repository, so the base's name is part of each branch, folder and
    // text. The release branch starts from main as the first row left it: its second line goes
    // from "theirs main" to "mine release" on one side and "theirs release" on the other.
    for (auto row : { Row { "base checked out", true }, Row { "base checked out nowhere", false } }) {
        SCOPED_TRACE(row.name);
        std::string const base = row.base_checked_out ? "main" : "release";
        if (!row.base_checked_out)
            git(m_repo, { "branch", "release", "main" });
        auto worktree = review::create_worktree(m_root, m_repo.string(), fmt::format("clash-{}", base), base);
        ASSERT_TRUE(worktree) << worktree.error().message;
        stdfs::path const path = worktree->at("worktree").at("path").get<std::string>();
        write(path / "a.txt", fmt::format("one\nmine {}\nthree\n", base));
        git(path, { "commit", "--quiet", "-am", "mine" });

        // The base moves on with a change of the same line.
        auto const scratch = m_root / fmt::format("scratch-{}", base);
        // Detached, because git refuses to check out main in a second worktree while the
        // repository has it checked out.
        git(m_repo, { "worktree", "add", "--quiet", "--detach", scratch.string(), base });
        write(scratch / "a.txt", fmt::format("one\ntheirs {}\nthree\n", base));
        git(scratch, { "commit", "--quiet", "-am", "theirs" });
        auto const moved = git(scratch, { "rev-parse", "HEAD" });
        // Moves the branch without touching any work tree; the last character cut from the hash is
        // rev-parse's newline.
        git(m_repo, { "update-ref", fmt::format("refs/heads/{}", base), moved.substr(0, moved.size() - 1) });
        // The ref moved under the main checkout, whose index and files still hold the old commit.
        // Without the reset they would count as local changes and get in the way of the merge
        // under test.
        if (row.base_checked_out)
            git(m_repo, { "reset", "--quiet", "--hard" });
        auto const tip = git(m_repo, { "rev-parse", base });

        auto outcome = review::merge_worktree(m_root, m_repo.string(), fmt::format("clash-{}", base), base);
        ASSERT_TRUE(outcome) << outcome.error().message;
        // A conflict is a successful answer with its own outcome type, not an error.
        EXPECT_EQ(outcome->at("outcome"), (json { { "type", "conflicts" }, { "files", json::array({ "a.txt" }) } }));
        EXPECT_EQ(git(m_repo, { "rev-parse", base }), tip);
        // The main checkout must hold no conflict markers or half-finished merge, also in the
        // second row, where it stays on main while release is the base.
        EXPECT_EQ(git(m_repo, { "status", "--porcelain", "--untracked-files=no" }), "");
    }
}

TEST_F(Repository, NamesGitWouldRefuseNeverReachIt)
{
    struct Row {
        char const* name;
        std::string branch;
        std::optional<std::string> base;
        std::string message;
    };
    std::vector<Row> const rows {
        { "branch as an option", "-D", std::nullopt, "parameter `branch` names no branch git takes: it must not begin with \"-\"" },
        { "branch with ..", "a..b", std::nullopt, "parameter `branch` names no branch git takes: it must not contain \"..\"" },
        { "branch HEAD", "HEAD", std::nullopt, "parameter `branch` names no branch git takes: it must not be \"HEAD\"" },
        { "base as an option", "ok", "--upload-pack=x", "parameter `base_ref` names no base git takes: it must not begin with \"-\"" },
        { "base with ~", "ok", "main~1", "parameter `base_ref` names no base git takes: it must not contain \"~\"" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto made = review::create_worktree(m_root, m_repo.string(), row.branch, row.base);
        ASSERT_FALSE(made);
        // The JSON-RPC code for invalid parameters, where a refusal by git itself would carry
        // `kGitError`; together with the exact message it shows the name was stopped by the check.
        EXPECT_EQ(made.error().code, -32602);
        EXPECT_EQ(made.error().message, row.message);
    }
    EXPECT_EQ(review::diff_worktree(m_root, m_repo.string(), "-p").error().code, -32602);
    EXPECT_EQ(review::merge_worktree(m_root, m_repo.string(), "x:y", "main").error().code, -32602);
    // None of the refused calls above left a worktree behind.
    EXPECT_EQ(review::list_worktrees(m_root, m_repo.string())->at("worktrees"), json::array());
    // Paths outside the shown folders are refused too.
    EXPECT_EQ(review::list_worktrees(m_root, "/").error().code, -32602);
    // The main checkout is no removable worktree, and `force` does not change that.
    EXPECT_EQ(review::remove_worktree(m_root, m_repo.string(), m_repo.string(), true).error().code, -32602);
}

TEST(ReviewMethods, AnswerOverTheDaemonsSocket)
{
    testing::TempDir dir;
    auto home = stdfs::canonical(dir.path()) / "home";
    auto repo = home / "app";
    stdfs::create_directories(repo);
    git(repo, { "init", "--quiet", "--initial-branch=main" });
    // The identity is passed for this one command, as this repository has none configured; the
    // empty commit gives main a tip for a worktree to start from.
    git(repo, { "-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "--quiet", "--allow-empty", "-m", "first" });
    // HOME points at the folder holding the repository, while the daemon's data lies beside it.
    testing::Daemon daemon(dir.path() / "data", {}, { { "HOME", home.string() } });
    ASSERT_TRUE(daemon.start()) << daemon.log();
    auto client = testing::Client::connect(daemon.socket_path());
    ASSERT_NE(client, nullptr);

    auto made = client->call("worktree.create", { { "workspace_path", repo.string() }, { "branch", "topic" }, { "base_ref", "" } });
    ASSERT_EQ(made["result"]["worktree"]["branch"], "topic") << made.dump();
    auto const path = made["result"]["worktree"]["path"].get<std::string>();
    auto listed = client->call("worktree.list", { { "workspace_path", repo.string() } });
    EXPECT_EQ(listed["result"]["worktrees"].size(), 1u) << listed.dump();
    auto diff = client->call("worktree.diff", { { "worktree_path", path }, { "base_ref", "main" } });
    // The new branch has the same tip as main and no files of its own, so the list is empty but
    // still present.
    EXPECT_EQ(diff["result"], (json { { "files", json::array() } })) << diff.dump();
    auto refused = client->call("worktree.create", { { "workspace_path", repo.string() }, { "branch", "-f" } });
    EXPECT_EQ(refused["error"]["code"], -32602) << refused.dump();

    // The chat names the branch whose worktree was made above, so its second checkout must be that
    // same folder.
    auto session = client->call("session.create", { { "workspace_path", repo.string() }, { "agent_id", "scripted" }, { "worktree", { { "branch", "topic" } } } });
    auto const id = session["result"]["session"]["id"].get<std::string>();
    auto checkouts = client->call("session.checkouts", { { "session_id", id } });
    ASSERT_EQ(checkouts["result"]["checkouts"].size(), 2u) << checkouts.dump();
    EXPECT_EQ(checkouts["result"]["checkouts"][1]["checkout"], path);

    // Nothing was changed in the worktree, so it goes without force.
    auto removed = client->call("worktree.remove", { { "workspace_path", repo.string() }, { "path", path }, { "force", false } });
    EXPECT_EQ(removed["result"], json::object()) << removed.dump();
}

} // namespace
} // namespace gw
