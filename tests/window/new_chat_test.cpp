// Starting a chat in the real window: the app opens on the new-chat screen, the folder is picked in
// the folder browser from this computer's stand-in daemon, the agent from its menu, and the first
// message typed into the composer starts the chat, which opens with the scripted agent's answer.

#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using test_support::AppSession;
using test_support::element_id;
using test_support::TestHome;

namespace {

// A JavaScript string literal of `text`.
std::string js_string(std::string const& text)
{
    return nlohmann::json(text).dump();
}

class NewChatWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(home.home() / "project" / "src");
        std::filesystem::create_directories(home.home() / "notes");
        daemon = test_support::start_gw(home);
        ASSERT_TRUE(daemon);
    }

    // Clicks the element `css` selects, as a person would (through WebDriver's pointer).
    bool click(AppSession& app, std::string const& css)
    {
        auto found = app.command("POST", "/element", {{"using", "css selector"}, {"value", css}});
        auto id = element_id(found);
        if (id.empty())
            return false;
        app.command("POST", "/element/" + id + "/click");
        return true;
    }

    // Types `text` into the element `css` selects, as a person would (WebDriver's keys).
    bool type_into(AppSession& app, std::string const& css, std::string const& text)
    {
        auto id = element_id(app.command("POST", "/element", {{"using", "css selector"}, {"value", css}}));
        if (id.empty())
            return false;
        app.command("POST", "/element/" + id + "/value", {{"text", text}});
        return true;
    }

    nlohmann::json local_sessions(AppSession& app)
    {
        return app.execute_async(R"JS(
            const done = arguments[arguments.length - 1];
            window.__KEST_IPC__.invoke('gw_request', { hostId: 'local', method: 'session.list', params: {}, page: window.__kestranePageLoad })
              .then(r => done(r.sessions.map(s => ({ workspace_path: s.workspace_path, branch: s.branch ?? null }))), e => done(String(e)));
        )JS");
    }

    std::string page_text(AppSession& app) { return app.execute("return document.body.innerText.slice(0, 3000)").dump(); }

    TestHome home;
    std::unique_ptr<test_support::Child> daemon;
};

TEST_F(NewChatWindowTest, AChatStartsFromTheFirstScreenAndOpensWithTheAgentsAnswer)
{
    AppSession app(home);
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.wait_for("return document.readyState === 'complete'", 20s));
    app.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        window.__KEST_IPC__.invoke('host_connect', { hostId: 'local' }).then(() => done(true), e => done(String(e)));
    )JS");

    // The first screen is the new-chat screen, with this computer chosen as the one machine up.
    ASSERT_TRUE(app.wait_for("return document.querySelector('[data-new-chat] [data-machine-label]')?.textContent === 'This machine'", 30s))
        << page_text(app);

    // The folder, from the daemon's own listing of the home folder.
    auto const home_path = std::filesystem::canonical(home.home()).string();
    auto const project = home_path + "/project";
    ASSERT_TRUE(click(app, "button[aria-label='Browse folders on this machine']"));
    ASSERT_TRUE(app.wait_for("return document.querySelector('[data-browser-path]')?.textContent === " + js_string(home_path), 20s))
        << page_text(app);
    ASSERT_TRUE(app.wait_for("return [...document.querySelectorAll('[aria-label=\"Folders\"] button')].some(b => b.textContent === 'project')", 10s));
    auto opened = app.execute("const b = [...document.querySelectorAll('[aria-label=\"Folders\"] button')].find(b => b.textContent === 'project');"
                              "b.setAttribute('data-test-target', ''); return true;");
    ASSERT_EQ(opened, true);
    ASSERT_TRUE(click(app, "[data-test-target]"));
    ASSERT_TRUE(app.wait_for("return document.querySelector('[data-browser-path]')?.textContent === " + js_string(project), 20s))
        << page_text(app);
    ASSERT_TRUE(app.wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent === 'Use this folder')", 10s));
    app.execute("[...document.querySelectorAll('button')].find(b => b.textContent === 'Use this folder').setAttribute('data-test-use', '')");
    ASSERT_TRUE(click(app, "[data-test-use]"));
    ASSERT_TRUE(app.wait_for("return document.querySelector('input[aria-label=\"Folder\"]')?.value === " + js_string(project), 10s))
        << page_text(app);

    // The agent, from its menu.
    ASSERT_TRUE(app.wait_for("return document.querySelector('[data-agent-label]')?.textContent !== 'Choose an agent'", 20s)) << page_text(app);
    ASSERT_TRUE(click(app, "button[aria-label^='Agent:']"));
    ASSERT_TRUE(app.wait_for("return document.querySelector('[role=\"menuitem\"]') !== null", 10s)) << page_text(app);
    ASSERT_TRUE(click(app, "[role='menuitem']"));
    ASSERT_TRUE(app.wait_for("return document.querySelector('[role=\"menu\"]') === null", 10s));

    // The first message, typed and sent with Enter.
    ASSERT_TRUE(app.wait_for("const t = document.querySelector('[data-new-chat] textarea[aria-label=\"Message\"]');"
                             "return t !== null && !t.disabled",
        20s))
        << page_text(app);
    ASSERT_TRUE(click(app, "[data-new-chat] textarea[aria-label='Message']"));
    auto area = element_id(app.command("POST", "/element", {{"using", "css selector"}, {"value", "[data-new-chat] textarea[aria-label='Message']"}}));
    ASSERT_FALSE(area.empty());
    app.command("POST", "/element/" + area + "/value", {{"text", "Hello from a new chat\xEE\x80\x87"}});

    // The chat opens and the scripted agent's answer streams into it.
    ASSERT_TRUE(app.wait_for("return document.querySelector('main[data-chat^=\"local/\"]') !== null", 30s)) << page_text(app);
    EXPECT_TRUE(app.wait_for("const t = document.querySelector('[data-transcript]');"
                             "return t !== null && t.textContent.includes('You asked: \\u201cHello from a new chat\\u201d')",
        30s))
        << page_text(app);

    // The daemon holds the chat in the folder that was picked, with the agent that was chosen.
    auto listed = app.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        window.__KEST_IPC__.invoke('gw_request', { hostId: 'local', method: 'session.list', params: {}, page: window.__kestranePageLoad })
          .then(r => done(r.sessions.map(s => ({ workspace_path: s.workspace_path, agent: s.agent_info.id }))), e => done(String(e)));
    )JS");
    EXPECT_EQ(listed, nlohmann::json::parse(R"([{"workspace_path":)" + js_string(project) + R"(,"agent":"scripted"}])")) << listed.dump();
    EXPECT_EQ(app.execute("return document.querySelector('[data-new-chat-error]') === null"), true);
}

TEST_F(NewChatWindowTest, AChatInANewWorktreeRefusesABadBranchAndStartsOnOneMadeFromTheMessage)
{
    // A real repository with a commit: the chat gets a real worktree of it.
    std::filesystem::create_directories(home.home() / "repo");
    auto const repo = std::filesystem::canonical(home.home() / "repo").string();
    for (std::vector<std::string> const& args : { std::vector<std::string> { "init", "--quiet", "--initial-branch=main" },
             std::vector<std::string> { "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "--quiet", "--allow-empty", "-m", "first" } }) {
        std::vector<std::string> argv { "git", "-C", repo };
        argv.insert(argv.end(), args.begin(), args.end());
        auto run = test_support::run_program(argv, {}, 30s);
        ASSERT_EQ(run.exit_code, 0) << run.err;
    }
    AppSession app(home);
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.wait_for("return document.readyState === 'complete'", 20s));
    app.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        window.__KEST_IPC__.invoke('host_connect', { hostId: 'local' }).then(() => done(true), e => done(String(e)));
    )JS");
    ASSERT_TRUE(app.wait_for("return document.querySelector('[data-new-chat] [data-machine-label]')?.textContent === 'This machine'", 30s))
        << page_text(app);

    // A git folder typed in: the daemon's choice shows the mode row, on the folder itself.
    ASSERT_TRUE(type_into(app, "input[aria-label='Folder']", repo));
    ASSERT_TRUE(app.wait_for("return document.querySelector('[data-work-mode=\"folder\"]') !== null", 20s)) << page_text(app);
    ASSERT_TRUE(click(app, "[role='radio'][aria-checked='false']"));
    ASSERT_TRUE(app.wait_for("return document.querySelector('[data-work-mode=\"worktree\"]') !== null", 10s)) << page_text(app);

    // A branch git would read as an option is refused before anything reaches the daemon.
    ASSERT_TRUE(type_into(app, "input[aria-label='Branch']", "-delete"));
    ASSERT_TRUE(app.wait_for("return document.querySelector('[data-branch-error]') !== null", 10s)) << page_text(app);
    ASSERT_TRUE(app.wait_for("const t = document.querySelector('[data-new-chat] textarea[aria-label=\"Message\"]');"
                             "return t !== null && !t.disabled",
        20s))
        << page_text(app);
    ASSERT_TRUE(type_into(app, "[data-new-chat] textarea[aria-label='Message']", "Hello worktree\xEE\x80\x87"));
    ASSERT_TRUE(app.wait_for("return document.querySelector('[data-new-chat-error]')?.textContent.includes('begin with') === true", 10s))
        << page_text(app);
    EXPECT_EQ(local_sessions(app), nlohmann::json::array());

    // With the field emptied, the branch is made from the first message.
    std::string backspaces;
    for (int i = 0; i < 7; ++i)
        backspaces += "\xEE\x80\x83";
    ASSERT_TRUE(type_into(app, "input[aria-label='Branch']", backspaces));
    ASSERT_TRUE(app.wait_for("return document.querySelector('[data-branch-error]') === null", 10s)) << page_text(app);
    ASSERT_TRUE(type_into(app, "[data-new-chat] textarea[aria-label='Message']", "\xEE\x80\x87"));
    ASSERT_TRUE(app.wait_for("return document.querySelector('main[data-chat^=\"local/\"]') !== null", 30s)) << page_text(app);

    auto sessions = local_sessions(app);
    ASSERT_TRUE(sessions.is_array() && sessions.size() == 1) << sessions.dump();
    EXPECT_EQ(sessions[0]["workspace_path"], repo);
    auto const branch = sessions[0]["branch"].is_string() ? sessions[0]["branch"].get<std::string>() : std::string();
    EXPECT_TRUE(branch.starts_with("kest/hello-worktree-") && branch.size() == std::string("kest/hello-worktree-").size() + 4) << sessions.dump();
    // The branch is real, in a worktree of its own beside the repository.
    std::string leaf = branch;
    std::replace(leaf.begin(), leaf.end(), '/', '-');
    EXPECT_TRUE(std::filesystem::is_directory(home.home() / "repo-worktrees" / leaf)) << leaf;
}

}
