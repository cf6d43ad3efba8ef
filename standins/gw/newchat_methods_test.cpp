// The new-chat methods: the folder views on a small tree with links that try
// to lead out of the root, and the methods over the real daemon's socket.
#include <fstream>

#include <gtest/gtest.h>

#include "newchat_methods.hpp"
#include "testing/git_files.hpp"
#include "testing/gw_harness.hpp"

namespace gw {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

// Each test gets a fresh tree with two siblings: a home folder, used as the root, and an outside
// folder that holds one entry. The views are called directly with that root, so no daemon runs
// here.
class FolderViews : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests compare whole path strings, so the root starts from the canonical temp path.
        // If the temp directory were reached through a link, resolved paths in the answers would
        // not match the expected ones.
        m_root = stdfs::canonical(m_dir.path()) / "home";
        m_outside = stdfs::canonical(m_dir.path()) / "outside";
        // An empty .git directory is enough for the worktree test to expect a git folder; nothing
        // here is a real repository.
        stdfs::create_directories(m_root / "src" / "app" / ".git");
        stdfs::create_directories(m_root / "src" / "app" / "lib" / "deep");
        stdfs::create_directories(m_root / "src" / "app" / "node_modules" / "pkg");
        stdfs::create_directories(m_root / "docs");
        stdfs::create_directories(m_outside / "secret");
        std::ofstream(m_root / "src" / "app" / "main.cpp") << "int main() {}\n";
        std::ofstream(m_root / "src" / "app" / "lib" / "deep" / "mainline.txt") << "x\n";
        // This name matches the query "main" as well, so its absence from the search result shows
        // that node_modules was skipped and not merely unmatched.
        std::ofstream(m_root / "src" / "app" / "node_modules" / "pkg" / "main.js") << "x\n";
        std::ofstream(m_root / "notes.txt") << "not a folder\n";
        // The two links form a pair: one resolves outside the root and one inside it. A view that
        // dropped links altogether, or showed them all, would fail the first listing.
        stdfs::create_directory_symlink(m_outside, m_root / "escape");
        stdfs::create_directory_symlink(m_root / "docs", m_root / "docs-link");
    }

    // Joins without normalising, so at("..") keeps its dots and the climb is left for the function
    // under test to resolve.
    std::string at(std::string_view rel) const { return (m_root / rel).string(); }

    testing::TempDir m_dir;
    stdfs::path m_root;
    stdfs::path m_outside;
};

// Keeps the order of the listing, so comparing the result with a fixed vector checks the sorting
// as well as the content.
std::vector<std::string> names_of(json const& listing)
{
    std::vector<std::string> names;
    for (auto const& dir : listing.at("dirs"))
        names.push_back(dir.at("name").get<std::string>());
    return names;
}

TEST_F(FolderViews, ListingsStayUnderTheRootWhateverThePathSays)
{
    // An empty path stands for the root itself.
    auto home = newchat::list_folder(m_root, "");
    ASSERT_TRUE(home) << home.error().message;
    EXPECT_EQ(home->at("path"), m_root.string());
    // The root has no parent in the answer, although the directory above it exists on disk.
    EXPECT_TRUE(home->at("parent").is_null());
    // The link that leads out is not shown; the one that stays in is.
    EXPECT_EQ(names_of(*home), (std::vector<std::string> { "docs", "docs-link", "src" }));
    EXPECT_EQ(home->at("dirs")[0].at("path"), at("docs"));

    // The tilde stands for the root passed in, not for the home folder of the user who runs the
    // test.
    auto tilde = newchat::list_folder(m_root, "~/src");
    ASSERT_TRUE(tilde) << tilde.error().message;
    EXPECT_EQ(tilde->at("path"), at("src"));
    EXPECT_EQ(tilde->at("parent"), m_root.string());
    EXPECT_EQ(names_of(*tilde), (std::vector<std::string> { "app" }));

    struct Row {
        std::string name;
        std::string path;
        int code;
        std::string message;
    };
    std::string const outside = "lies outside the folders this gateway shows (" + m_root.string() + ")";
    // The code tells two kinds of failure apart: -32602 when the path itself is not acceptable,
    // kFolderError when it lies under the root but cannot be listed. In the second row,
    // home/src/../../outside comes to home/../outside, the existing sibling folder. The NUL row
    // gives its length of 4, since a plain literal would end at the NUL and leave just "/a".
    Row const rows[] {
        { "the parent of the root", at(".."), -32602, "parameter `path` " + outside },
        { "a climb hidden in the middle", at("src/../../outside"), -32602, "parameter `path` " + outside },
        { "a link that leads out", at("escape"), -32602, "parameter `path` " + outside },
        { "a path beside the root", m_outside.string(), -32602, "parameter `path` " + outside },
        { "the filesystem root", "/", -32602, "parameter `path` " + outside },
        { "a relative path", "src", -32602, "parameter `path` must be an absolute path or begin with \"~\"" },
        { "a tilde climb", "~/..", -32602, "parameter `path` " + outside },
        { "a folder that is not there", at("nope"), newchat::kFolderError, "No folder at " + at("nope") + "." },
        { "a file", at("notes.txt"), newchat::kFolderError, at("notes.txt") + " is not a folder." },
        { "a NUL", std::string("/a\0b", 4), -32602, "parameter `path` must not contain a NUL character" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto listing = newchat::list_folder(m_root, row.path);
        // Dumps the listing on failure, which shows what was wrongly revealed for the row named by
        // the trace.
        ASSERT_FALSE(listing) << listing->dump();
        EXPECT_EQ(listing.error().code, row.code);
        EXPECT_EQ(listing.error().message, row.message);
    }
}

TEST_F(FolderViews, MakingAFolderAnswersItsListingAndRefusesBadNames)
{
    // The answer is the listing of the new folder, not of its parent, so a client can step into it
    // without a second call.
    auto made = newchat::make_folder(m_root, at("docs"), "drafts");
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->at("path"), at("docs/drafts"));
    EXPECT_EQ(made->at("parent"), at("docs"));
    EXPECT_TRUE(made->at("dirs").empty());
    EXPECT_TRUE(stdfs::is_directory(m_root / "docs" / "drafts"));

    // Repeating the same call must fail: an existing folder is reported and not quietly returned
    // as if it had just been made.
    auto again = newchat::make_folder(m_root, at("docs"), "drafts");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, newchat::kFolderError);
    EXPECT_EQ(again.error().message, "A folder named drafts already exists here.");

    struct Row {
        std::string parent;
        std::string name;
        std::string message;
    };
    // The first name contains both a slash and dots, and the expected message shows that the slash
    // is reported first. Joined to home/docs it would come to outside/evil. The last row has a
    // good name, so the refusal can come from the parent link alone.
    Row const rows[] {
        { at("docs"), "../../outside/evil", "parameter `name` must not contain \"/\"" },
        { at("docs"), "..", "parameter `name` must not contain \"..\"" },
        { at("docs"), "", "parameter `name` must not be empty" },
        { at("escape"), "evil", "parameter `parent` lies outside the folders this gateway shows (" + m_root.string() + ")" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name + " in " + row.parent);
        auto refused = newchat::make_folder(m_root, row.parent, row.name);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, -32602);
        EXPECT_EQ(refused.error().message, row.message);
    }
    // An error reply does not prove that the disk was left alone. The outside folder must still
    // hold its single entry, the one SetUp made.
    EXPECT_FALSE(stdfs::exists(m_outside / "evil"));
    EXPECT_EQ(std::distance(stdfs::directory_iterator(m_outside), stdfs::directory_iterator()), 1);
}

TEST_F(FolderViews, SearchFindsSubsequencesNearestFirstAndSkipsDependencies)
{
    // The upper-case query has to match lower-case names. Paths come back relative to the
    // workspace, and main.cpp at the top precedes lib/deep/mainline.txt two levels down.
    auto found = newchat::search_files(m_root, at("src/app"), "MAIN");
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->at("workspace_path"), at("src/app"));
    EXPECT_EQ(found->at("truncated"), false);
    EXPECT_EQ(found->at("files"), json::parse(R"([{"path":"main.cpp"},{"path":"lib/deep/mainline.txt"}])"));

    // Finding nothing is a success with an empty list, not an error.
    auto none = newchat::search_files(m_root, at("src/app"), "zzz");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->at("files").empty());

    // The message names `workspace_path` here, where the listing says `path` and folder making
    // says `parent`: the refusal uses the parameter name of the method that was called.
    auto outside = newchat::search_files(m_root, at("escape"), "");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, "parameter `workspace_path` lies outside the folders this gateway shows (" + m_root.string() + ")");
}

TEST_F(FolderViews, SearchStopsAtItsBoundAndSaysSo)
{
    // Five files more than the bound, so the search has to cut. Counting from 1000 keeps the
    // numbers equally wide, which makes text order the same as number order and f1000 the expected
    // first hit.
    for (std::size_t i = 0; i < newchat::kMaxSearchHits + 5; ++i)
        std::ofstream(m_root / "docs" / ("f" + std::to_string(1000 + i))) << "";
    auto found = newchat::search_files(m_root, at("docs"), "f");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->at("files").size(), newchat::kMaxSearchHits);
    EXPECT_EQ(found->at("truncated"), true);
    EXPECT_EQ(found->at("files")[0].at("path"), "f1000");
}

TEST_F(FolderViews, AWorktreeChoiceKnowsGitFoldersUpToTheRoot)
{
    struct Row {
        std::string folder;
        bool git;
    };
    // src/app holds .git itself, and lib/deep finds it two levels up. docs and the root have none
    // on the way up to the root, where the climb must end. The mode is "folder" in all four rows,
    // git or not.
    Row const rows[] { { at("src/app"), true }, { at("src/app/lib/deep"), true }, { at("docs"), false }, { "~", false } };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.folder);
        auto choice = newchat::worktree_choice(m_root, row.folder);
        ASSERT_TRUE(choice) << choice.error().message;
        EXPECT_EQ(*choice, (json { { "git", row.git }, { "mode", "folder" } }));
    }
}

TEST(NewChatMethods, AnswerOverTheSocketWithinTheHomeFolder)
{
    testing::TempDir dir;
    // Canonical for the same reason as in the fixture: the daemon's answers are compared with
    // whole path strings.
    auto home = stdfs::canonical(dir.path()) / "home";
    // A real repository: a chat on a new branch gets a real worktree of it.
    stdfs::create_directories(home / "repo");
    testing::git(home / "repo", { "init", "--quiet", "--initial-branch=main" });
    // The identity is passed on the command line, so the test does not depend on the machine's git
    // configuration. The commit may be empty, but it must exist: a new branch needs something to
    // start from.
    testing::git(home / "repo", { "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "--quiet", "--allow-empty", "-m", "first" });
    // HOME decides the root the daemon shows. Its data directory lies beside home and not in it,
    // so the listing below contains nothing but repo.
    testing::Daemon daemon(dir.path() / "data", {}, { { "HOME", home.string() } });
    ASSERT_TRUE(daemon.start()) << daemon.log();
    auto client = testing::Client::connect(daemon.socket_path());
    ASSERT_NE(client, nullptr);

    // Leaving out `path` gives the home folder, like the empty path in the direct calls.
    auto listing = client->call("fs.list", json::object());
    EXPECT_EQ(listing["result"], (json { { "path", home.string() }, { "parent", nullptr },
                                      { "dirs", json::array({ { { "name", "repo" }, { "path", (home / "repo").string() } } }) },
                                      { "truncated", false } }));

    auto up = client->call("fs.list", { { "path", (home / "..").string() } });
    EXPECT_EQ(up["error"]["code"], -32602) << up.dump();

    // If the name were joined unchecked, ~/../escape would land beside home, which is the place
    // looked at afterwards.
    auto made = client->call("fs.mkdir", { { "parent", "~" }, { "name", "../escape" } });
    EXPECT_EQ(made["error"], (json { { "code", -32602 }, { "message", "parameter `name` must not contain \"/\"" } }));
    EXPECT_FALSE(stdfs::exists(dir.path() / "escape"));

    auto choice = client->call("worktree.choice", { { "workspace_path", (home / "repo").string() } });
    EXPECT_EQ(choice["result"], (json { { "git", true }, { "mode", "folder" } }));

    auto models = client->call("vozozor.models", { { "vozozor", "scripted" }, { "fresh", true } });
    EXPECT_EQ(models["result"]["default_model"], "scripted-quick");
    EXPECT_EQ(models["result"]["models"].size(), 2u);

    // A branch that git would read as an option never reaches a session.
    auto refused = client->call("session.create",
        { { "workspace_path", (home / "repo").string() }, { "agent_id", "scripted" }, { "worktree", { { "branch", "-delete" } } } });
    EXPECT_EQ(refused["error"],
        (json { { "code", -32602 }, { "message", "parameter `worktree` has a `branch` that must not begin with \"-\"" } }));
    // The slash in the branch name becomes a dash in the folder name: kest/fix-1a2b gets
    // repo-worktrees/kest-fix-1a2b, next to the repository and not inside it.
    auto started = client->call("session.create",
        { { "workspace_path", (home / "repo").string() }, { "agent_id", "scripted" }, { "worktree", { { "branch", "kest/fix-1a2b" } } } });
    EXPECT_EQ(started["result"]["session"]["branch"], "kest/fix-1a2b") << started.dump();
    EXPECT_TRUE(stdfs::is_directory(home / "repo-worktrees" / "kest-fix-1a2b"));
}

} // namespace
} // namespace gw
