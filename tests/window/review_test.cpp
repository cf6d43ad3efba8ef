// Reviewing an agent's work in the real window, against this computer's stand-in daemon on a real
// git repository: the chat's Changes section shows a worktree's change, is marked reviewed and
// asks the scripted agent for a review whose findings are forwarded; the Worktrees screen creates
// a worktree, sends a review (a note and a line comment) to its chat, merges it, and shows a
// merge that conflicts.

#include "support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace std::chrono_literals;
using test_support::AppSession;
using test_support::element_id;
using test_support::TestHome;

namespace {

namespace stdfs = std::filesystem;

std::string js_string(std::string const& text)
{
    return nlohmann::json(text).dump();
}

// An XPath string literal of `text` (which holds no double quote).
std::string xpath_string(std::string const& text)
{
    return "\"" + text + "\"";
}

std::string button(std::string const& text)
{
    return "//button[normalize-space(.)=" + xpath_string(text) + "]";
}

class ReviewWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        repo = home.home() / "app";
        stdfs::create_directories(repo);
        git(repo, { "init", "--quiet", "--initial-branch=main" });
        git(repo, { "config", "user.name", "Test" });
        git(repo, { "config", "user.email", "test@example.invalid" });
        write(repo / "a.txt", "one\ntwo\nthree\n");
        git(repo, { "add", "a.txt" });
        git(repo, { "commit", "--quiet", "-m", "first" });
        daemon = test_support::start_gw(home);
        ASSERT_TRUE(daemon);
    }

    static void write(stdfs::path const& path, std::string const& text) { std::ofstream(path) << text; }

    void git(stdfs::path const& dir, std::vector<std::string> args)
    {
        args.insert(args.begin(), { "git", "-C", dir.string() });
        auto run = test_support::run_program(args, {}, 30s);
        ASSERT_EQ(run.exit_code, 0) << run.err;
    }

    std::string git_out(stdfs::path const& dir, std::vector<std::string> args)
    {
        args.insert(args.begin(), { "git", "-C", dir.string() });
        auto run = test_support::run_program(args, {}, 30s);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return run.out;
    }

    // Connects this computer's daemon through the page's own bridge, once it answers.
    bool connect(AppSession& app)
    {
        auto answer = app.execute_async(R"JS(
            const done = arguments[arguments.length - 1];
            const ipc = window.__KEST_IPC__;
            (async () => {
              await ipc.invoke('host_connect', { hostId: 'local' });
              for (let i = 0; i < 200; i++) {
                try {
                  await ipc.invoke('gw_request', { hostId: 'local', method: 'hello', params: {}, page: window.__kestranePageLoad });
                  return done(true);
                } catch (e) { await new Promise(r => setTimeout(r, 100)); }
              }
              done(false);
            })().catch(e => done(String(e)));
        )JS");
        return answer == true;
    }

    // One daemon method through the bridge: {"result": ...} or {"error": ...}.
    nlohmann::json call(AppSession& app, std::string const& method, nlohmann::json const& params)
    {
        return app.execute_async(R"JS(
            const [method, params, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
            window.__KEST_IPC__.invoke('gw_request', { hostId: 'local', method, params, page: window.__kestranePageLoad })
              .then(r => done({ result: r ?? null }), e => done({ error: String(e?.message ?? JSON.stringify(e)) }));
        )JS",
            { method, params });
    }

    // A chat of the scripted agent on the worktree branch `branch` of the repository.
    std::string create_chat(AppSession& app, std::string const& branch)
    {
        auto made = call(app, "session.create",
            { { "workspace_path", repo.string() }, { "agent_id", "scripted" }, { "approval_mode", "auto" }, { "title", "Login fix" },
                { "worktree", { { "branch", branch } } } });
        EXPECT_TRUE(made["result"]["session"]["id"].is_string()) << made.dump();
        return made["result"]["session"]["id"].is_string() ? made["result"]["session"]["id"].get<std::string>() : "";
    }

    // Opens `view` the way the navigation restores it.
    void open_view(AppSession& app, nlohmann::json const& view)
    {
        app.execute("sessionStorage.setItem('gw.viewHistory.v1', JSON.stringify({ stack: [arguments[0]], index: 0 })); location.reload();", { view });
    }

    bool exists(AppSession& app, std::string const& xpath, std::chrono::milliseconds limit = 30s)
    {
        return app.wait_for("return document.evaluate(" + js_string(xpath) + ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue !== null", limit);
    }

    // Waits for an enabled element that has stayed in one place for a moment and is what a click at
    // its middle would hit, then clicks it as a person would. The screens fill in as their queries
    // answer (a row gains its chat, its tags, its buttons), and the driver clicks where the element
    // was when it looked: a row that moved in between takes the click on its neighbour.
    bool click(AppSession& app, std::string const& xpath, std::chrono::milliseconds limit = 30s)
    {
        if (!app.wait_for("const e = document.evaluate(" + js_string(xpath) + ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
                          "if (e === null || e.disabled) return false;"
                          "const r = e.getBoundingClientRect();"
                          "const x = r.left + r.width / 2, y = r.top + r.height / 2;"
                          "if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) { e.scrollIntoView({ block: 'center' }); return false; }"
                          "const place = [r.left, r.top, r.width, r.height].join(' ');"
                          "if (e.__clickPlace !== place) { e.__clickPlace = place; e.__clickSince = performance.now(); return false; }"
                          "const hit = document.elementFromPoint(x, y);"
                          "return performance.now() - e.__clickSince >= 300 && hit !== null && e.contains(hit)",
                limit))
            return false;
        auto id = element_id(app.command("POST", "/element", { { "using", "xpath" }, { "value", xpath } }));
        if (id.empty())
            return false;
        app.command("POST", "/element/" + id + "/click");
        return true;
    }

    bool type_into(AppSession& app, std::string const& xpath, std::string const& text)
    {
        if (!exists(app, xpath))
            return false;
        auto id = element_id(app.command("POST", "/element", { { "using", "xpath" }, { "value", xpath } }));
        if (id.empty())
            return false;
        app.command("POST", "/element/" + id + "/value", { { "text", text } });
        return true;
    }

    bool shows(AppSession& app, std::string const& text, std::chrono::milliseconds limit = 30s)
    {
        return app.wait_for("return document.body.innerText.includes(" + js_string(text) + ")", limit);
    }

    // What the page shows, and the views it went through: a test that finds the wrong screen says
    // which navigation took it there.
    std::string page_text(AppSession& app)
    {
        return app.execute("return { text: document.body.innerText.slice(0, 3000), views: sessionStorage.getItem('gw.viewHistory.v1') }").dump();
    }

    // Whether the chat holds a message of the user that starts with `start`.
    bool chat_got(AppSession& app, std::string const& session, std::string const& start)
    {
        return app.wait_for(
            "const [session, start] = [" + js_string(session) + ", " + js_string(start) + "];"
            "if (window.__reviewProbe === undefined) window.__reviewProbe = {};"
            "const key = session + start;"
            "if (window.__reviewProbe[key] === undefined) {"
            "  window.__reviewProbe[key] = 'asking';"
            "  window.__KEST_IPC__.invoke('gw_request', { hostId: 'local', method: 'session.items', params: { session_id: session }, page: window.__kestranePageLoad })"
            "    .then(r => { window.__reviewProbe[key] = r.items.some(i => i.payload?.type === 'user_message'"
            "        && (i.payload.content ?? []).some(p => typeof p.text === 'string' && p.text.startsWith(start))) ? 'yes' : undefined; },"
            "      () => { window.__reviewProbe[key] = undefined; });"
            "}"
            "return window.__reviewProbe[key] === 'yes';",
            30s);
    }

    TestHome home;
    stdfs::path repo;
    std::unique_ptr<test_support::Child> daemon;
};

TEST_F(ReviewWindowTest, TheChangesSectionMarksReviewedAndAsksAnotherAgentForAReview)
{
    AppSession app(home);
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.wait_for("return document.readyState === 'complete'", 20s));
    ASSERT_TRUE(connect(app));
    auto made = call(app, "worktree.create", { { "workspace_path", repo.string() }, { "branch", "topic" } });
    ASSERT_TRUE(made["result"]["worktree"]["path"].is_string()) << made.dump();
    stdfs::path const worktree = made["result"]["worktree"]["path"].get<std::string>();
    auto const chat = create_chat(app, "topic");
    ASSERT_FALSE(chat.empty());
    write(worktree / "a.txt", "one\nTWO\nthree\n");
    git(worktree, { "commit", "--quiet", "-am", "shout" });

    // Wide enough for the chat's details panel to stand beside the transcript.
    app.command("POST", "/window/rect", { { "width", 1500 }, { "height", 1000 } });
    open_view(app, { { "kind", "chat" }, { "hostId", "local" }, { "sessionId", chat } });
    ASSERT_TRUE(app.wait_for("return document.querySelector('main[data-chat=\"local/" + chat + "\"]') !== null", 30s)) << page_text(app);

    // The worktree's change, and the mark of changes nobody has looked at.
    ASSERT_TRUE(exists(app, "//button[.//span[normalize-space(.)='a.txt']]")) << page_text(app);
    ASSERT_TRUE(click(app, button("Mark reviewed"))) << page_text(app);
    EXPECT_TRUE(shows(app, "Reviewed")) << page_text(app);
    auto queue = call(app, "review.queue", nlohmann::json::object());
    ASSERT_EQ(queue["result"]["sessions"].size(), 1u) << queue.dump();
    EXPECT_EQ(queue["result"]["sessions"][0]["reviewed_seq"], queue["result"]["sessions"][0]["change_seq"]) << queue.dump();

    // Another agent reviews the branch; its findings go back to the chat.
    ASSERT_TRUE(click(app, button("Review with…"))) << page_text(app);
    ASSERT_TRUE(click(app, "//*[@role='menuitem'][normalize-space(.)='Scripted agent']")) << page_text(app);
    ASSERT_TRUE(exists(app, "//*[@aria-label='Reviews']//span[normalize-space(.)='Review: Login fix']")) << page_text(app);
    ASSERT_TRUE(click(app, "//*[@aria-label='Reviews']" + button("Forward findings"))) << page_text(app);
    EXPECT_TRUE(chat_got(app, chat, "Findings of Review: Login fix"));
}

TEST_F(ReviewWindowTest, TheWorktreesScreenCreatesReviewsAndMergesAndShowsAConflict)
{
    AppSession app(home);
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.wait_for("return document.readyState === 'complete'", 20s));
    ASSERT_TRUE(connect(app));
    open_view(app, { { "kind", "utility" }, { "which", "worktrees" }, { "hostId", "local" }, { "deepLink", { { "hostId", "local" }, { "repoPath", repo.string() } } } });

    // Created from the form.
    ASSERT_TRUE(click(app, button("New worktree"))) << page_text(app);
    ASSERT_TRUE(type_into(app, "//input[@placeholder='branch']", "topic")) << page_text(app);
    ASSERT_TRUE(click(app, "//form" + button("Create"))) << page_text(app);
    stdfs::path const worktree = repo.parent_path() / "app-worktrees" / "topic";
    auto const row = "//div[@data-worktree=" + xpath_string(worktree.string()) + "]";
    ASSERT_TRUE(exists(app, row)) << page_text(app);
    auto listed = call(app, "worktree.list", { { "workspace_path", repo.string() } });
    EXPECT_EQ(listed["result"]["worktrees"].size(), 1u) << listed.dump();

    // Its chat changes it; the review note goes to the chat as one message.
    auto const chat = create_chat(app, "topic");
    ASSERT_FALSE(chat.empty());
    write(worktree / "a.txt", "one\nTWO\nthree\n");
    git(worktree, { "commit", "--quiet", "-am", "shout" });
    ASSERT_TRUE(exists(app, row + button("Open chat"))) << page_text(app);
    ASSERT_TRUE(click(app, row + button("Review"))) << page_text(app);
    ASSERT_TRUE(exists(app, "//button[.//span[normalize-space(.)='a.txt']]")) << page_text(app);
    ASSERT_TRUE(click(app, button("Note"))) << page_text(app);
    ASSERT_TRUE(type_into(app, "//textarea[@aria-label='Comment on overall']", "Please add a test.")) << page_text(app);
    ASSERT_TRUE(click(app, "//textarea[@aria-label='Comment on overall']/.." + button("Add"))) << page_text(app);
    // A comment on the changed line, chosen in the diff's gutter.
    ASSERT_TRUE(click(app, "//tr[contains(@class,'cx-diff-add')]/td[contains(@class,'cx-diff-gutter-new')]")) << page_text(app);
    ASSERT_TRUE(type_into(app, "//textarea[@aria-label='Comment on a.txt:2']", "Why shout?")) << page_text(app);
    ASSERT_TRUE(click(app, "//textarea[@aria-label='Comment on a.txt:2']/.." + button("Add"))) << page_text(app);
    ASSERT_TRUE(click(app, button("Send review · 2"))) << page_text(app);
    EXPECT_TRUE(chat_got(app, chat, "Review of your changes: 2 comments.\n\na.txt:2\n> + TWO\nWhy shout?\n\nOn the whole change:\nPlease add a test."))
        << call(app, "session.items", { { "session_id", chat } }).dump();
    EXPECT_TRUE(app.wait_for("return !document.body.innerText.includes('Send review')", 30s)) << page_text(app);

    // Merged into its base.
    ASSERT_TRUE(click(app, button("Merge to base"))) << page_text(app);
    EXPECT_TRUE(shows(app, "Merged into main — commit")) << page_text(app);
    EXPECT_EQ(git_out(repo, { "show", "main:a.txt" }), "one\nTWO\nthree\n");

    // A branch that clashes with the base: nothing merged, the conflict shown.
    ASSERT_TRUE(click(app, "//button[normalize-space(.)='app']")) << page_text(app);
    ASSERT_TRUE(click(app, button("New worktree"))) << page_text(app);
    ASSERT_TRUE(type_into(app, "//input[@placeholder='branch']", "clash")) << page_text(app);
    ASSERT_TRUE(click(app, "//form" + button("Create"))) << page_text(app);
    stdfs::path const clash_path = repo.parent_path() / "app-worktrees" / "clash";
    auto const clash_row = "//div[@data-worktree=" + xpath_string(clash_path.string()) + "]";
    ASSERT_TRUE(exists(app, clash_row)) << page_text(app);
    write(clash_path / "a.txt", "one\ntwo?\nthree\n");
    git(clash_path, { "commit", "--quiet", "-am", "ask" });
    write(repo / "a.txt", "one\ntwo!\nthree\n");
    git(repo, { "commit", "--quiet", "-am", "exclaim" });
    auto const tip = git_out(repo, { "rev-parse", "main" });
    ASSERT_TRUE(click(app, clash_row + button("Review"))) << page_text(app);
    ASSERT_TRUE(click(app, button("Merge to base"))) << page_text(app);
    EXPECT_TRUE(shows(app, "Merge conflicts in 1 file")) << page_text(app);
    EXPECT_TRUE(shows(app, "cd " + clash_path.string() + " && git status")) << page_text(app);
    EXPECT_EQ(git_out(repo, { "rev-parse", "main" }), tip);
}

}
