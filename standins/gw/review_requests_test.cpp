// The review methods over the real daemon's socket, on a real git repository: a chat's worktree
// changes and shows in the review queue, is marked reviewed, gets comments that are sent to the
// chat as one message (once per delivery id), is reviewed by another chat whose findings go back,
// and is merged; the worktrees of hidden chats are told apart; every method refuses what it must.
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "review_methods.hpp"
#include "testing/git_files.hpp"
#include "testing/gw_harness.hpp"
#include "worktree_cleanup.hpp"

namespace gw {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using testing::git;
using testing::write;

// Asks again until `done` holds, at most `limit`; the last answer.
json poll(std::function<json()> const& ask, std::function<bool(json const&)> const& done, std::chrono::milliseconds limit = 20s)
{
    // The steady clock keeps the limit true when the system time is changed. The question is asked
    // at least once, and on a timeout the last unsatisfying answer is returned, so callers must
    // still assert on it.
    auto const deadline = std::chrono::steady_clock::now() + limit;
    json answer = ask();
    while (!done(answer) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        answer = ask();
    }
    return answer;
}

// The user messages of a chat whose text starts with `start`.
std::size_t messages_starting(json const& items, std::string const& start)
{
    // Counts matching text parts, not items: a message with two parts that both begin with `start`
    // adds two.
    std::size_t n = 0;
    for (auto const& item : items) {
        auto const& payload = item.value("payload", json::object());
        if (payload.value("type", "") != "user_message")
            continue;
        for (auto const& part : payload.value("content", json::array()))
            if (part.value("text", "").starts_with(start))
                ++n;
    }
    return n;
}

// A daemon whose home holds a repository "app" on main, and a chat on the worktree "topic".
class ReviewRequests : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running. The order matters: the repository
    // needs a commit before a worktree can branch from it, and the worktree must exist before the
    // chat is put on it.
    void SetUp() override
    {
        // The temporary directory may be reached through a symlink. The tests compare paths as
        // plain strings, so they start from the resolved form.
        m_home = stdfs::canonical(m_dir.path()) / "home";
        m_repo = m_home / "app";
        stdfs::create_directories(m_repo);
        // The branch is named outright because git's default depends on the user's settings, and
        // the tests use "main" as their base.
        git(m_repo, { "init", "--quiet", "--initial-branch=main" });
        // Set in the repository itself, so that commits work on a machine without a global git
        // identity.
        git(m_repo, { "config", "user.name", "Test" });
        git(m_repo, { "config", "user.email", "test@example.invalid" });
        write(m_repo / "a.txt", "one\ntwo\nthree\n");
        git(m_repo, { "add", "a.txt" });
        git(m_repo, { "commit", "--quiet", "-m", "first" });
        // The data directory lies beside the home, not in it. HOME is overridden so that the
        // daemon takes the test's folder, and not the real one, as the root of what it shows.
        m_daemon = std::make_unique<testing::Daemon>(m_dir.path() / "data", std::vector<std::string> {},
            testing::EnvOverrides { { "HOME", m_home.string() } });
        ASSERT_TRUE(m_daemon->start()) << m_daemon->log();
        m_client = testing::Client::connect(m_daemon->socket_path());
        ASSERT_NE(m_client, nullptr);

        auto made = call("worktree.create", { { "workspace_path", m_repo.string() }, { "branch", "topic" } });
        m_worktree = made["result"]["worktree"]["path"].get<std::string>();
        // The chat is opened on the project folder and tied to the worktree by its branch. Its
        // workspace_path is therefore not assumed to be the worktree in the tests.
        auto chat = call("session.create", { { "workspace_path", m_repo.string() }, { "approval_mode", "auto" }, { "title", "Login fix" },
                                               { "worktree", { { "branch", "topic" } } } });
        m_chat = chat["result"]["session"]["id"].get<std::string>();
    }

    json call(std::string const& method, json params = json::object()) { return m_client->call(method, std::move(params)); }

    // Asking is not passive: each call makes the daemon look at the checkouts and record what it
    // finds. Gives null when the chat is not in the queue.
    json queue_entry()
    {
        auto const queue = call("review.queue");
        for (auto const& entry : queue["result"]["sessions"])
            if (entry["session_id"] == m_chat)
                return entry;
        return nullptr;
    }

    json items(std::string const& session) { return call("session.items", { { "session_id", session } })["result"]["items"]; }

    bool idle(std::string const& session) { return call("session.get", { { "session_id", session } })["result"]["session"]["state"] == "idle"; }

    // Declaration order counts, as members are destroyed in reverse: the client goes before the
    // daemon, and the daemon before the directory it works in.
    testing::TempDir m_dir;
    stdfs::path m_home;
    stdfs::path m_repo;
    std::unique_ptr<testing::Daemon> m_daemon;
    std::unique_ptr<testing::Client> m_client;
    std::string m_worktree;
    std::string m_chat;
};

// One story in which each step builds on the sequence numbers and comments of the steps before it,
// so steps cannot be moved or dropped alone.
TEST_F(ReviewRequests, AWorktreeIsChangedMarkedReviewedCommentedSentAndMerged)
{
    // SetUp does not assert on the worktree and chat replies, so an empty chat id is caught here.
    ASSERT_FALSE(m_chat.empty());
    EXPECT_EQ(queue_entry(), nullptr) << "nothing changed yet";

    write(stdfs::path(m_worktree) / "a.txt", "one\nTWO\nthree\n");
    // After the commit the work tree is clean, yet the chat must show as changed: the comparison
    // is with the base branch, not with the last commit.
    git(m_worktree, { "commit", "--quiet", "-am", "shout" });
    auto entry = queue_entry();
    ASSERT_TRUE(entry.is_object()) << call("review.queue").dump();
    EXPECT_EQ(entry["change_seq"], 1);
    EXPECT_FALSE(entry.contains("reviewed_seq"));
    EXPECT_GT(entry["changed_at_ms"].get<std::uint64_t>(), 0u);

    EXPECT_EQ(call("session.set_reviewed", { { "session_id", m_chat }, { "seq", 1 } })["result"], json::object());
    // The queue still lists a chat that is fully reviewed. It is for the reader to compare
    // reviewed_seq with change_seq, here 1 and 1.
    EXPECT_EQ(queue_entry()["reviewed_seq"], 1);
    EXPECT_EQ(queue_entry()["change_seq"], 1) << "looking again is no change";

    // More work: a new file nobody added yet.
    write(stdfs::path(m_worktree) / "b.txt", "fresh\n");
    // This call is the first look since b.txt was written, so it is the one that raises the
    // sequence from 1 to 2.
    auto diff = call("review.diff", { { "session_id", m_chat }, { "worktree_path", m_worktree }, { "base_ref", "main" } })["result"];
    ASSERT_EQ(diff["files"].size(), 2u) << diff.dump();
    EXPECT_EQ(diff["files"][0]["path"], "a.txt");
    EXPECT_EQ(diff["files"][1]["path"], "b.txt");
    // The stored mark is still 1 at this point; the answer carries the number of the change being
    // shown.
    EXPECT_EQ(diff["reviewed_seq"], 2);
    // The queue sees the same diffs as the call above, so the number stays at 2 and does not reach
    // 3.
    EXPECT_EQ(queue_entry()["change_seq"], 2);

    json const line_comment { { "session_id", m_chat }, { "checkout", m_worktree }, { "path", "a.txt" }, { "line_start", 2 }, { "line_end", 2 },
        { "side", "new" }, { "excerpt", "TWO" }, { "body", "Why shout?" } };
    auto added = call("review.comment_add", line_comment)["result"]["comment"];
    EXPECT_TRUE(added["id"].is_string() && !added["id"].get<std::string>().empty()) << added.dump();
    EXPECT_EQ(added["checkout"], m_worktree);
    EXPECT_EQ(added["path"], "a.txt");
    EXPECT_GT(added["created_at_ms"].get<std::uint64_t>(), 0u);
    // A null path with both lines at 0 is the form of a comment on the checkout as a whole.
    json const overall { { "session_id", m_chat }, { "checkout", m_worktree }, { "path", nullptr }, { "line_start", 0 }, { "line_end", 0 },
        { "side", nullptr }, { "excerpt", "" }, { "body", "Add a test." } };
    auto note = call("review.comment_add", overall)["result"]["comment"];
    EXPECT_EQ(note["path"], nullptr);
    // Has the same content as `note` but is stored as a comment of its own. Deleting it by id must
    // leave its twin in place.
    auto extra = call("review.comment_add", overall)["result"]["comment"];
    EXPECT_EQ(call("review.comment_delete", { { "comment_id", extra["id"] } })["result"], json::object());
    auto listed = call("review.comment_list", { { "session_id", m_chat } })["result"]["comments"];
    // Whole objects are compared, in the order they were added, so a listed comment must equal the
    // one its add call returned.
    EXPECT_EQ(listed, json::array({ added, note }));

    // Sent once, though the page tries the same delivery twice.
    json const send { { "session_id", m_chat }, { "reviewed_seq", 2 }, { "delivery_id", "4f0c8a3e-delivery" } };
    // The chat is idle, so the message starts a new turn and "steered" is false.
    EXPECT_EQ(call("review.send", send)["result"], (json { { "steered", false } }));
    // The first send used up the comments, so a fresh delivery would be refused as having none.
    // The same id gets the first answer again instead.
    EXPECT_EQ(call("review.send", send)["result"], (json { { "steered", false } }));
    EXPECT_EQ(call("review.comment_list", { { "session_id", m_chat } })["result"]["comments"], json::array());
    EXPECT_EQ(queue_entry()["reviewed_seq"], 2);
    // Waiting for idle as well as for the message lets the turn finish before the counts below and
    // the merge.
    auto const sent = poll([&] { return items(m_chat); }, [&](json const& i) { return messages_starting(i, "Review of your changes") == 1 && idle(m_chat); });
    // Three comments were added and one deleted, which leaves the 2 in the text.
    EXPECT_EQ(messages_starting(sent, "Review of your changes: 2 comments."), 1u) << sent.dump();
    // The items are read afresh after the turn has ended, so a second copy from the repeated
    // delivery would show up here.
    EXPECT_EQ(messages_starting(items(m_chat), "Review of your changes"), 1u);

    auto merged = call("worktree.merge", { { "workspace_path", m_repo.string() }, { "branch", "topic" }, { "base_ref", "main" } });
    EXPECT_EQ(merged["result"]["outcome"]["type"], "merged") << merged.dump();
    // Reads the file from the commit main points to, so the check does not depend on what is
    // checked out in the project folder.
    EXPECT_EQ(git(m_repo, { "show", "main:a.txt" }), "one\nTWO\nthree\n");
}

TEST_F(ReviewRequests, AReviewChatIsListedAndItsFindingsForwarded)
{
    // Left uncommitted: a review can be asked for over work that has no commit yet.
    write(stdfs::path(m_worktree) / "a.txt", "one\n");
    auto dispatched = call("review.dispatch", { { "session_id", m_chat }, { "agent_id", "scripted" }, { "checkout", m_worktree }, { "base_ref", "main" } });
    ASSERT_TRUE(dispatched["result"]["session_id"].is_string()) << dispatched.dump();
    auto const review = dispatched["result"]["session_id"].get<std::string>();

    // has_findings turns true only once the review chat has stopped running with a finished
    // message, so this also waits for the scripted agent to end its turn.
    auto const reviews = poll([&] { return call("review.list", { { "session_id", m_chat } })["result"]; },
        [](json const& r) { return r["reviews"].size() == 1 && r["reviews"][0]["has_findings"] == true; });
    ASSERT_EQ(reviews["reviews"].size(), 1u) << reviews.dump();
    // The title is "Review: " followed by the title of the chat under review, "Login fix".
    EXPECT_EQ(reviews["reviews"][0], (json { { "session_id", review }, { "title", "Review: Login fix" }, { "state", "idle" }, { "archived", false }, { "has_findings", true } }));
    EXPECT_EQ(reviews["origin"], nullptr);
    // The same link seen from its other end: the review lists no reviews of its own and names the
    // first chat as its origin.
    auto const of_review = call("review.list", { { "session_id", review } })["result"];
    EXPECT_EQ(of_review["reviews"], json::array());
    EXPECT_EQ(of_review["origin"]["session_id"], m_chat);
    EXPECT_EQ(of_review["origin"]["title"], "Login fix");
    auto const record = call("session.get", { { "session_id", review } })["result"]["session"];
    // The review works in the very checkout it judges, not in the project folder or a new
    // worktree.
    EXPECT_EQ(record["workspace_path"], m_worktree);
    EXPECT_EQ(messages_starting(items(review), "Review the changes in " + m_worktree + " against main."), 1u);

    EXPECT_EQ(call("review.forward", { { "session_id", review } })["result"], (json { { "origin_session_id", m_chat } }));
    auto const forwarded = poll([&] { return items(m_chat); }, [](json const& i) { return messages_starting(i, "Findings of Review: Login fix") == 1; });
    // The prefix covers the heading, the blank line and the start of the agent's own words, so it
    // proves the findings were carried over and not just announced.
    EXPECT_EQ(messages_starting(forwarded, "Findings of Review: Login fix:\n\nI am the scripted agent"), 1u) << forwarded.dump();
}

// Calls the picking function directly on hand-made records, without a daemon or git. One worktree
// is tried against one chat at a time.
TEST(WorktreeCleanup, PicksTheWorktreesByTheChatsThatUseThem)
{
    json const worktrees = json::array({ { { "path", "/h/app-worktrees/a" }, { "branch", "a" } } });
    // Builds an idle chat created at time 100. `extra` is merged last and so can replace the
    // defaults, as the running row does with the state.
    auto chat = [](std::string folder, std::optional<std::string> branch, json extra = json::object()) {
        json c { { "workspace_path", std::move(folder) }, { "state", "idle" }, { "created_at_ms", 100 } };
        if (branch)
            c["branch"] = *branch;
        c.update(extra);
        return c;
    };
    // `hidden` and `unattached` say whether the worktree must be picked under each of the two
    // cleanup modes.
    struct Row {
        char const* name;
        json chat;
        bool hidden;
        bool unattached;
    };
    // A chat hidden by itself or with its project lets go of the worktree, unless it is still
    // running, which blocks only the unattached pick. Archiving a project covers just the chats
    // made before it: 200 is after the creation time 100 and hides the chat, 50 is before it and
    // does not.
    std::vector<Row> const rows {
        { "no chat", nullptr, false, true },
        { "a visible chat in its folder", chat("/h/app-worktrees/a", std::nullopt), false, false },
        { "a visible chat on its branch in the project", chat("/h/app", "a"), false, false },
        { "its branch in another project", chat("/h/other", "a"), false, true },
        { "another branch in the project", chat("/h/app", "b"), false, true },
        { "a hidden chat", chat("/h/app", "a", { { "hidden_at", 5 } }), true, true },
        { "a hidden chat still running", chat("/h/app", "a", { { "hidden_at", 5 }, { "state", "running" } }), true, false },
        { "a chat of a project archived after it", chat("/h/app", "a", { { "workspace_hidden_at", 200 } }), true, true },
        { "a chat made after its project was archived", chat("/h/app", "a", { { "workspace_hidden_at", 50 } }), false, false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The null record of the first row stands for an empty chat list, not for a list that
        // holds a null.
        json const sessions = row.chat.is_null() ? json::array() : json::array({ row.chat });
        EXPECT_EQ(review::pick_worktrees(worktrees, sessions, "/h/app", review::Cleanup::hidden).size(), row.hidden ? 1u : 0u);
        EXPECT_EQ(review::pick_worktrees(worktrees, sessions, "/h/app", review::Cleanup::unattached).size(), row.unattached ? 1u : 0u);
    }
}

TEST_F(ReviewRequests, TheWorktreesOfHiddenChatsAreToldApart)
{
    // A second worktree that no chat uses, to set against the one SetUp gave to the chat.
    auto spare = call("worktree.create", { { "workspace_path", m_repo.string() }, { "branch", "spare" } })["result"]["worktree"]["path"];
    auto paths = [&](char const* method) {
        std::vector<std::string> out;
        auto answer = call(method, { { "workspace_path", m_repo.string() } });
        EXPECT_TRUE(answer["result"]["worktrees"].is_array()) << answer.dump();
        for (auto const& w : answer["result"]["worktrees"])
            out.push_back(w["path"].get<std::string>());
        return out;
    };
    using Paths = std::vector<std::string>;
    EXPECT_EQ(paths("worktree.hidden"), Paths {});
    // The chat's own worktree is missing here because a visible chat still holds it.
    EXPECT_EQ(paths("worktree.unattached"), (Paths { spare.get<std::string>() }));

    call("session.set_hidden", { { "session_id", m_chat }, { "hidden", true } });
    EXPECT_EQ(paths("worktree.hidden"), (Paths { m_worktree }));
    // Once its chat is hidden, the worktree counts as hidden and as unattached at the same time;
    // the two answers overlap.
    auto both = paths("worktree.unattached");
    // Sorted because the order of the answer is not part of what is tested. The expected pair is
    // already in order, "spare" before "topic".
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, (Paths { spare.get<std::string>(), m_worktree }));

    // A visible chat working in the worktree's own folder holds it too.
    call("session.create", { { "workspace_path", m_worktree } });
    EXPECT_EQ(paths("worktree.unattached"), (Paths { spare.get<std::string>() }));
}

TEST_F(ReviewRequests, TheAgentsAReviewCanBeAskedOf)
{
    // Even with local_only false the list holds one agent, that of this daemon.
    auto agents = call("collab.agents", { { "local_only", false } })["result"]["agents"];
    ASSERT_EQ(agents.size(), 1u) << agents.dump();
    EXPECT_EQ(agents[0]["agent_id"], "scripted");
    EXPECT_EQ(agents[0]["display_name"], "Scripted agent");
    EXPECT_EQ(agents[0]["local"], true);
    EXPECT_EQ(agents[0]["installed"], true);
    // The machine must be the identity that pairing reports, so that both calls name this computer
    // alike.
    EXPECT_EQ(agents[0]["machine"], call("collab.pairing")["result"]["machine"]);
}

TEST_F(ReviewRequests, EveryMethodRefusesWhatItMust)
{
    auto const chat = m_chat;
    // A comment that would be accepted. The rows below each spoil one field of it, so a refusal
    // can only come from that field.
    json const good_comment { { "session_id", chat }, { "checkout", m_worktree }, { "path", "a.txt" }, { "line_start", 1 }, { "line_end", 1 },
        { "side", "new" }, { "excerpt", "" }, { "body", "x" } };
    // Takes the parameters by value and changes the copy, which leaves good_comment whole for the
    // next row.
    auto with = [](json params, char const* key, json value) {
        params[key] = std::move(value);
        return params;
    };
    // `code` is the JSON-RPC error code: -32602 is invalid parameters, and -32001 is what the
    // daemon's not_found gives. An empty message_part is found in any message, so such a row
    // checks the code alone.
    struct Row {
        char const* name;
        std::string method;
        json params;
        int code;
        std::string message_part;
    };
    // A few rows depend on the order of checks. The bad delivery id is sent while the chat has no
    // comments, so the id must be refused first; the home folder is a valid folder to show, so it
    // gets as far as the git check.
    std::vector<Row> const rows {
        { "queue mark of an unknown chat", "session.set_reviewed", { { "session_id", "ses-none" }, { "seq", 1 } }, -32001, "ses-none" },
        { "mark without a sequence", "session.set_reviewed", { { "session_id", chat } }, -32602, "`seq`" },
        { "diff of an unknown chat", "review.diff", { { "session_id", "ses-none" }, { "worktree_path", m_worktree }, { "base_ref", "main" } }, -32001, "" },
        { "diff against an option", "review.diff", { { "session_id", chat }, { "worktree_path", m_worktree }, { "base_ref", "--output=x" } }, -32602, "`base_ref`" },
        { "diff outside the home", "review.diff", { { "session_id", chat }, { "worktree_path", "/" }, { "base_ref", "main" } }, -32602, "`worktree_path`" },
        { "comment on an unknown chat", "review.comment_add", with(good_comment, "session_id", "ses-none"), -32001, "" },
        { "comment outside the home", "review.comment_add", with(good_comment, "checkout", "/etc"), -32602, "`checkout`" },
        { "comment climbing out", "review.comment_add", with(good_comment, "path", "../x"), -32602, "`path`" },
        { "comment with a negative line", "review.comment_add", with(good_comment, "line_start", -1), -32602, "`line_start`" },
        { "blank comment", "review.comment_add", with(good_comment, "body", "  "), -32602, "`body`" },
        { "comments of an unknown chat", "review.comment_list", { { "session_id", "ses-none" } }, -32001, "" },
        { "deleting an unknown comment", "review.comment_delete", { { "comment_id", "cmt-404" } }, -32001, "cmt-404" },
        { "sending nothing", "review.send", { { "session_id", chat }, { "reviewed_seq", 0 }, { "delivery_id", "d-1" } }, -32602, "no review comments" },
        { "a delivery id that is no id", "review.send", { { "session_id", chat }, { "reviewed_seq", 0 }, { "delivery_id", "a b" } }, -32602, "`delivery_id`" },
        { "a review by an unknown agent", "review.dispatch", { { "session_id", chat }, { "agent_id", "other" }, { "checkout", m_worktree }, { "base_ref", "main" } }, -32602, "`agent_id`" },
        { "a review against a bad base", "review.dispatch", { { "session_id", chat }, { "agent_id", "scripted" }, { "checkout", m_worktree }, { "base_ref", "a..b" } }, -32602, "`base_ref`" },
        { "a review of no git tree", "review.dispatch", { { "session_id", chat }, { "agent_id", "scripted" }, { "checkout", m_home.string() }, { "base_ref", "main" } }, -32602, "`checkout`" },
        { "reviews of an unknown chat", "review.list", { { "session_id", "ses-none" } }, -32001, "" },
        { "forwarding a chat that reviews nothing", "review.forward", { { "session_id", chat } }, -32602, "names no review" },
        { "cleanup outside the home", "worktree.hidden", { { "workspace_path", "/" } }, -32602, "`workspace_path`" },
        { "cleanup without a project", "worktree.unattached", json::object(), -32602, "`workspace_path`" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto answer = call(row.method, row.params);
        // Fatal, because the lines after it read the error object; a row that is wrongly accepted
        // ends the test there. A wrong code or message only marks the row as failed and lets the
        // others run.
        ASSERT_TRUE(answer.contains("error")) << answer.dump();
        EXPECT_EQ(answer["error"]["code"], row.code) << answer.dump();
        EXPECT_NE(answer["error"]["message"].get<std::string>().find(row.message_part), std::string::npos) << answer.dump();
    }
    // A refused comment is not kept.
    EXPECT_EQ(call("review.comment_list", { { "session_id", chat } })["result"]["comments"], json::array());
}

} // namespace
} // namespace gw
