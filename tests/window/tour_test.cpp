// A tour of the real window against this computer's stand-in daemon, one test per screen: each
// screen is opened as a user reaches it, waits until it has drawn what it is for, and then must not
// show a method the daemon failed to answer, a raw JSON-RPC error, or advice to update a gateway
// that is at the stand-in's own version. The screens that are about more than one machine (ports
// forwarded from one, skills kept the same on all) get a second stand-in machine, reached over SSH.

#include "support.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::AppSession;
using test_support::element_id;
using test_support::eventually;
using test_support::SshMachine;
using test_support::TestHome;

namespace {

// Texts no screen may show against a daemon that answers every method at its own version.
std::vector<std::string> const FORBIDDEN = { "unknown method", "-32601", "gateway predates", "Update Kestrane on" };

std::string js_string(std::string const& text) { return json(text).dump(); }

std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class TourTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A real repository with a commit, so that checkouts, changes and worktrees have something
        // to show.
        std::filesystem::create_directories(home.home() / "project");
        repo = std::filesystem::canonical(home.home() / "project").string();
        { std::ofstream(repo + "/README.md") << "tour\n"; }
        for (std::vector<std::string> const& args : { std::vector<std::string> { "init", "--quiet", "--initial-branch=main" },
                 std::vector<std::string> { "add", "README.md" },
                 std::vector<std::string> { "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "--quiet", "-m", "first" } }) {
            std::vector<std::string> argv { "git", "-C", repo };
            argv.insert(argv.end(), args.begin(), args.end());
            auto run = test_support::run_program(argv, {}, 30s);
            ASSERT_EQ(run.exit_code, 0) << run.err;
        }
        daemon = test_support::start_gw(home);
        ASSERT_TRUE(daemon);
    }

    // The app, with this computer connected and the sidebar drawn.
    void start(AppSession& app)
    {
        ASSERT_TRUE(app.started()) << app.error();
        ASSERT_TRUE(app.wait_for("return document.readyState === 'complete'", 20s));
        app.execute_async(R"JS(
            const done = arguments[arguments.length - 1];
            window.__KEST_IPC__.invoke('host_connect', { hostId: 'local' }).then(() => done(true), e => done(String(e)));
        )JS");
        ASSERT_TRUE(app.wait_for("return document.querySelector('button[aria-label=\"Options\"]') !== null", 30s)) << page_text(app);
    }

    void open_view(AppSession& app, json const& view) { ASSERT_TRUE(test_support::open_view(app, view)); }

    // Clicked as a person would, once the screen has come in: while a screen transition runs its
    // layer covers the page, and WebDriver refuses a click on what lies under it.
    bool click(AppSession& app, std::string const& css)
    {
        if (!app.wait_for("return !document.documentElement.hasAttribute('data-screen-motion')", 20s))
            return false;
        auto id = element_id(app.command("POST", "/element", { { "using", "css selector" }, { "value", css } }));
        if (id.empty())
            return false;
        app.command("POST", "/element/" + id + "/click");
        return true;
    }

    // Marks the first element `script` finds (given the page, returning an element or null) and
    // clicks it; waits up to `limit` for it to be there.
    bool click_found(AppSession& app, std::string const& script, std::chrono::milliseconds limit = 20s)
    {
        app.execute("document.querySelectorAll('[data-test-click]').forEach(e => e.removeAttribute('data-test-click'))");
        if (!app.wait_for("const e = (() => { " + script + " })(); if (!e) return false; e.setAttribute('data-test-click', ''); return true;", limit))
            return false;
        return click(app, "[data-test-click]");
    }

    // A click that lands while the element is drawn again meets one that is gone, and WebDriver
    // drops it: clicked again until `done` holds (once it does, the element has served its turn).
    bool click_until(AppSession& app, std::string const& script, std::function<bool()> const& done, std::chrono::milliseconds limit = 60s)
    {
        return test_support::eventually([&] {
            click_found(app, script, 5s);
            return test_support::eventually(done, 10s);
        }, limit);
    }

    bool type_into(AppSession& app, std::string const& css, std::string const& text)
    {
        auto id = element_id(app.command("POST", "/element", { { "using", "css selector" }, { "value", css } }));
        if (id.empty())
            return false;
        app.command("POST", "/element/" + id + "/value", { { "text", text } });
        return true;
    }

    // Key presses sent to whatever has the focus, one key at a time (UTF-8 characters).
    void press_keys(AppSession& app, std::string const& text)
    {
        json actions = json::array();
        for (std::size_t i = 0; i < text.size();) {
            auto const lead = static_cast<unsigned char>(text[i]);
            std::size_t const n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            auto key = text.substr(i, n);
            actions.push_back({ { "type", "keyDown" }, { "value", key } });
            actions.push_back({ { "type", "keyUp" }, { "value", key } });
            i += n;
        }
        app.command("POST", "/actions", { { "actions", json::array({ { { "type", "key" }, { "id", "keys" }, { "actions", actions } } }) } });
    }

    std::string page_text(AppSession& app)
    {
        auto text = app.execute("return document.body.innerText");
        return text.is_string() ? text.get<std::string>() : text.dump();
    }

    // What every screen must not show, checked on the whole page.
    void expect_clean(AppSession& app, std::string const& screen)
    {
        auto const text = page_text(app);
        for (auto const& bad : FORBIDDEN)
            EXPECT_EQ(text.find(bad), std::string::npos) << screen << " shows \"" << bad << "\":\n" << text.substr(0, 3000);
    }

    // A chat in `folder` (the repository unless named) on `host`, opened in the window with its
    // composer ready.
    std::string open_chat(AppSession& app, std::string const& host = "local", std::string folder = {})
    {
        auto created = test_support::create_chat(app, host, folder.empty() ? repo : folder);
        EXPECT_TRUE(created.is_object() && created.contains("id")) << created.dump();
        if (!created.is_object() || !created.contains("id"))
            return {};
        auto const session = created["id"].get<std::string>();
        open_view(app, { { "kind", "chat" }, { "hostId", host }, { "sessionId", session } });
        EXPECT_TRUE(app.wait_for("const t = document.querySelector('main[data-chat=' + JSON.stringify(" + js_string(host + "/" + session)
                                     + ") + '] textarea[aria-label=\"Message\"]');"
                                       "return t !== null && !t.disabled",
            30s))
            << page_text(app);
        return session;
    }

    // Types the prompt into the composer and sends it with Enter.
    bool send(AppSession& app, std::string const& prompt)
    {
        return click(app, "textarea[aria-label='Message']") && type_into(app, "textarea[aria-label='Message']", prompt + "\xEE\x80\x87");
    }

    bool wait_idle(AppSession& app) { return app.wait_for("return document.querySelector('main[data-chat][data-session-state=\"idle\"]') !== null", 30s); }

    TestHome home;
    std::string repo;
    std::unique_ptr<test_support::Child> daemon;
};

TEST_F(TourTest, SetupWizard)
{
    AppSession app(home, {}, {}, /*first_start=*/true);
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.wait_for("return document.querySelector('[data-testid=\"setup-wizard\"]') !== null", 30s)) << page_text(app);
    ASSERT_TRUE(click_found(app, "return [...document.querySelectorAll('button')].find(b => b.textContent.includes('Use this machine'));")) << page_text(app);
    ASSERT_TRUE(app.wait_for("return document.querySelector('[data-testid=\"setup-wizard\"]').innerText.includes('Scripted agent')", 40s)) << page_text(app);
    ASSERT_TRUE(app.wait_for("return [...document.querySelectorAll('[data-testid=\"setup-wizard\"] button')].some(b => b.textContent === 'Finish setup' && !b.disabled)", 30s))
        << page_text(app);
    expect_clean(app, "the setup wizard");
    ASSERT_TRUE(click_found(app, "return [...document.querySelectorAll('[data-testid=\"setup-wizard\"] button')].find(b => b.textContent === 'Finish setup');"));
    ASSERT_TRUE(app.wait_for("return document.querySelector('[data-new-chat]') !== null", 20s)) << page_text(app);
    expect_clean(app, "the new-chat screen after setup");
}

TEST_F(TourTest, ChatWithAQuestionAndAnApproval)
{
    AppSession app(home);
    ASSERT_NO_FATAL_FAILURE(start(app));
    auto const session = open_chat(app);
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(send(app, "question edit"));

    // The write of NOTES.md comes first and is allowed once.
    ASSERT_TRUE(app.wait_for("return document.querySelector('section[aria-label=\"Approval requested\"][data-approval-state=\"pending\"]')?.innerText.includes('NOTES.md') === true", 30s))
        << page_text(app);
    expect_clean(app, "the chat's approval card");
    EXPECT_TRUE(click_until(app, "return [...document.querySelectorAll('[data-approval-state=\"pending\"] button')].find(b => b.textContent === 'Allow once');",
        [&] { return std::filesystem::exists(std::filesystem::path(repo) / "NOTES.md"); }))
        << page_text(app);

    // Then the question, answered with one of its options.
    ASSERT_TRUE(app.wait_for("const c = document.querySelector('[data-approval-state=\"pending\"]');"
                             "return c !== null && c.innerText.includes('Which colour should the notes use?')",
        30s))
        << page_text(app);
    expect_clean(app, "the chat's question card");
    EXPECT_TRUE(click_until(app, "return [...document.querySelectorAll('[data-approval-state=\"pending\"] button')].find(b => b.textContent === 'Green');",
        [&] { return app.wait_for("const t = document.querySelector('[data-transcript]'); return t !== null && t.textContent.includes('You chose Green.')", 1s); }))
        << page_text(app);
    EXPECT_TRUE(wait_idle(app)) << page_text(app);
    EXPECT_EQ(app.execute("return document.querySelectorAll('[data-approval-state=\"pending\"]').length"), 0);
    expect_clean(app, "the chat after its answers");
}

// Each Options tab, chosen by click, draws its panel.
class OptionsTabTour : public TourTest, public ::testing::WithParamInterface<char const*> { };

TEST_P(OptionsTabTour, Draws)
{
    std::string const label = GetParam();
    AppSession app(home);
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_TRUE(click(app, "button[aria-label='Options']"));
    ASSERT_TRUE(app.wait_for("return document.querySelector('[role=\"tablist\"][aria-label=\"Options sections\"]') !== null", 20s)) << page_text(app);
    ASSERT_TRUE(click_found(app, "return [...document.querySelectorAll('[role=\"tab\"]')].find(t => t.textContent === " + js_string(label) + ");"));
    ASSERT_TRUE(app.wait_for("return document.querySelector('[role=\"tab\"][aria-selected=\"true\"]')?.textContent === " + js_string(label), 10s));
    // Drawn: the panel has its own text and nothing in it is still loading.
    EXPECT_TRUE(app.wait_for("const p = document.querySelector('[role=\"tabpanel\"]');"
                             "return p !== null && p.innerText.trim().length > 40 && !/Loading/.test(p.innerText) && p.querySelector('[aria-busy=\"true\"]') === null",
        30s))
        << page_text(app);
    expect_clean(app, "Options > " + label);
}

INSTANTIATE_TEST_SUITE_P(Tour, OptionsTabTour,
    ::testing::Values("General", "Notifications", "Machines", "Agents", "Collaboration", "Skills", "Integrations", "Account"),
    [](auto const& info) { return std::string(info.param); });

TEST_F(TourTest, AccountScreen)
{
    AppSession app(home);
    ASSERT_NO_FATAL_FAILURE(start(app));
    open_view(app, { { "kind", "account" } });
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(app.wait_for("const m = document.querySelector('main') ?? document.body;"
                             "return m.innerText.includes('Account') && m.innerText.trim().length > 20 && !/Loading/.test(m.innerText)",
        30s))
        << page_text(app);
    expect_clean(app, "the Account screen");
}

TEST_F(TourTest, ArchivedScreen)
{
    AppSession app(home);
    ASSERT_NO_FATAL_FAILURE(start(app));
    open_view(app, { { "kind", "utility" }, { "which", "archived" } });
    if (HasFatalFailure())
        return;
    // Nothing is archived yet: the screen draws its empty state with the way to archive.
    EXPECT_TRUE(app.wait_for("return document.body.innerText.includes('Nothing archived') && document.body.innerText.includes('It moves here and can be restored any time.')", 30s))
        << page_text(app);
    expect_clean(app, "the Archived screen");
}

TEST_F(TourTest, WorktreesScreen)
{
    AppSession app(home);
    ASSERT_NO_FATAL_FAILURE(start(app));
    // A worktree made with git beside the repository, where the screen makes its own.
    auto const worktree = (std::filesystem::path(repo).parent_path() / "project-worktrees" / "tour").string();
    auto added = test_support::run_program({ "git", "-C", repo, "worktree", "add", "--quiet", "-b", "tour", worktree }, {}, 30s);
    ASSERT_EQ(added.exit_code, 0) << added.err;
    ASSERT_FALSE(test_support::create_local_chat(app, repo).contains("error"));
    open_view(app, { { "kind", "utility" }, { "which", "worktrees" }, { "hostId", "local" }, { "deepLink", { { "hostId", "local" }, { "repoPath", repo } } } });
    if (HasFatalFailure())
        return;
    // The repository's worktree is listed, with its branch and the count.
    EXPECT_TRUE(app.wait_for("const w = document.querySelector('[data-worktree=' + JSON.stringify(" + js_string(worktree) + ") + ']');"
                             "return w !== null && w.innerText.includes('tour') && document.body.innerText.includes('1 worktree')",
        30s))
        << page_text(app);
    expect_clean(app, "the Worktrees screen");
}

TEST_F(TourTest, MachineTerminal)
{
    AppSession app(home);
    ASSERT_NO_FATAL_FAILURE(start(app));
    open_view(app, { { "kind", "terminal" }, { "hostId", "local" }, { "cwd", repo } });
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(app.wait_for("return document.querySelector('[data-terminal-screen] .cx-terminal-pane[data-state=\"open\"] .xterm-helper-textarea') !== null", 30s))
        << page_text(app);
    // The shell runs on the daemon's side: what it prints comes back into the screen.
    app.execute("document.querySelector('[data-terminal-screen] .xterm-helper-textarea').focus()");
    press_keys(app, "echo tour-$((6*7))\xEE\x80\x87");
    EXPECT_TRUE(app.wait_for("return document.querySelector('[data-testid=\"terminal-screen\"]').innerText.includes('tour-42')", 30s)) << page_text(app);
    expect_clean(app, "the machine terminal");
}

TEST_F(TourTest, ChangesPanelAndDiff)
{
    AppSession app(home);
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_FALSE(open_chat(app).empty());
    ASSERT_TRUE(send(app, "edit"));
    ASSERT_TRUE(click_until(app, "return [...document.querySelectorAll('[data-approval-state=\"pending\"] button')].find(b => b.textContent === 'Allow once');",
        [&] { return std::filesystem::exists(std::filesystem::path(repo) / "NOTES.md"); }))
        << page_text(app);
    ASSERT_TRUE(wait_idle(app)) << page_text(app);

    // The chat's details hold the change to NOTES.md, and its diff opens from there.
    if (app.execute("return document.querySelector('section[aria-label=\"Changes\"]') === null") == true) {
        ASSERT_TRUE(click(app, "button[aria-label='Show chat details']"));
    }
    // Settled once the review mark has come and the refresh after the turn is over: until then the
    // header can wrap anew and move the file under a click onto its checkout's toggle.
    ASSERT_TRUE(app.wait_for("const s = document.querySelector('section[aria-label=\"Changes\"]');"
                             "return s !== null && s.innerText.includes('NOTES.md') && s.innerText.includes('Mark reviewed')"
                             " && [...s.querySelectorAll('button')].some(b => b.textContent === 'Refresh' && !b.disabled)",
        30s))
        << page_text(app);
    expect_clean(app, "the changes panel");
    // A click that closed the checkout all the same opens it again, and the file is clicked then.
    ASSERT_TRUE(click_until(app,
        "const s = document.querySelector('section[aria-label=\"Changes\"]');"
        "return [...s.querySelectorAll('button')].find(b => b.textContent.includes('NOTES.md'))"
        " ?? s.querySelector('[data-checkout] > button[aria-expanded=\"false\"]');",
        [&] { return app.execute("return document.querySelector('[data-testid=\"diff-dialog-body\"]') !== null") == true; }))
        << page_text(app);
    EXPECT_TRUE(app.wait_for("const d = document.querySelector('[data-testid=\"diff-dialog-body\"]'); return d !== null && d.innerText.trim().length > 0", 30s))
        << page_text(app);
    expect_clean(app, "the diff of NOTES.md");
}


// The tour with a second machine beside this computer, reached over SSH as a machine installed
// that way is, and shown in the sidebar once it is up.
class TwoMachineTour : public TourTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(TourTest::SetUp());
        second = std::make_unique<SshMachine>(home, "Second");
        if (second->sshd_problem())
            GTEST_SKIP() << "sshd could not start on loopback: " << *second->sshd_problem();
        ASSERT_FALSE(second->problem()) << *second->problem();
    }

    // The app with both machines connected.
    void start_both(AppSession& app)
    {
        ASSERT_NO_FATAL_FAILURE(start(app));
        ASSERT_TRUE(second->add_to(app)) << page_text(app);
        ASSERT_TRUE(app.wait_for("return document.querySelector('li[data-host=\"local\"][data-health=\"up\"]') !== null"
                                 " && document.querySelector('li[data-host=' + JSON.stringify(" + js_string(second->host_id()) + ") + '][data-health=\"up\"]') !== null",
            90s))
            << page_text(app) << read_file(home.root() / "driver.log").substr(0, 4000);
    }

    std::unique_ptr<SshMachine> second;
};

TEST_F(TwoMachineTour, PortsSectionWithAForwardAndThePreview)
{
    // A web server on the second machine; its page tells the server what it drew, so the test
    // knows the preview showed it.
    httplib::Server site;
    std::mutex seen_lock;
    std::optional<json> seen;
    site.Get("/", [](httplib::Request const&, httplib::Response& res) {
        res.set_content("<!doctype html><html><head><title>Tour site</title></head><body><h1>Served from the second machine</h1><script>"
                        "fetch('/seen', { method: 'POST', body: JSON.stringify({ text: document.body.innerText, width: innerWidth, height: innerHeight }) });"
                        "</script></body></html>",
            "text/html");
    });
    site.Post("/seen", [&](httplib::Request const& req, httplib::Response& res) {
        std::scoped_lock lock(seen_lock);
        seen = json::parse(req.body, nullptr, false);
        res.set_content("ok", "text/plain");
    });
    int const remote = site.bind_to_any_port("127.0.0.1");
    ASSERT_GT(remote, 0);
    std::thread serving([&] { site.listen_after_bind(); });
    struct Stop {
        httplib::Server& site;
        std::thread& serving;
        ~Stop()
        {
            site.stop();
            serving.join();
        }
    } stop { site, serving };
    ASSERT_TRUE(eventually([&] { return site.is_running(); }, 10s));

    auto const folder = second->home() / "site";
    std::filesystem::create_directories(folder);
    AppSession app(home, second->app_environment());
    ASSERT_NO_FATAL_FAILURE(start_both(app));
    auto const session = open_chat(app, second->host_id(), folder.string());
    ASSERT_FALSE(session.empty());
    // The server belongs to the chat, as one its agent started would; it is no agent's own
    // listener, so nothing forwards it before the user does.
    std::ofstream(second->daemon().data_dir() / "standin_ports.json")
        << json { { "ports", json::array({ { { "port", remote }, { "kind", "dev" }, { "session_id", session } } }) } }.dump();

    if (app.execute("return document.querySelector('button[aria-label=\"Show chat details\"]') !== null") == true) {
        ASSERT_TRUE(click(app, "button[aria-label='Show chat details']"));
    }
    auto const row = "section[aria-label=\"Ports\"] [data-port-row=\"" + std::to_string(remote) + "\"]";
    ASSERT_TRUE(app.wait_for("return document.querySelector(" + js_string(row) + ")?.innerText.includes('not forwarded') === true", 60s))
        << page_text(app);
    expect_clean(app, "the Ports section");

    // "Forward a port…", to a local port of its own: the remote number is the server's own here,
    // as both machines are this computer.
    int const local = test_support::free_tcp_port();
    ASSERT_TRUE(click_found(app, "return [...document.querySelectorAll('section[aria-label=\"Ports\"] button')].find(b => b.textContent === 'Forward a port…');"))
        << page_text(app);
    ASSERT_TRUE(app.wait_for("return document.querySelector('section[aria-label=\"Ports\"] form input') !== null", 10s)) << page_text(app);
    ASSERT_TRUE(type_into(app, "section[aria-label='Ports'] form label:nth-of-type(1) input", std::to_string(remote)));
    ASSERT_TRUE(type_into(app, "section[aria-label='Ports'] form label:nth-of-type(2) input", std::to_string(local)));
    ASSERT_TRUE(click_found(app, "return [...document.querySelectorAll('section[aria-label=\"Ports\"] form button')].find(b => b.textContent === 'Forward' && !b.disabled);"))
        << page_text(app);
    ASSERT_TRUE(app.wait_for("const r = document.querySelector(" + js_string(row) + ");"
                             "return document.querySelector('section[aria-label=\"Ports\"] form') === null && r !== null && r.innerText.includes('localhost:"
                                 + std::to_string(local) + "')",
        30s))
        << page_text(app);
    // The forward carries the page from the second machine's port.
    EXPECT_TRUE(eventually([&] {
        auto const got = test_support::http_request("GET", local, "/");
        return got && got->status == 200 && got->body.find("Served from the second machine") != std::string::npos;
    }, 30s));
    expect_clean(app, "the Ports section with a forward");

    // The row's Preview opens the pane beside the transcript, and the preview draws the page.
    ASSERT_TRUE(click_until(app, "return document.querySelector(" + js_string(row + " button[aria-label=\"Preview\"]") + ");",
        [&] { return app.execute("return document.querySelector('input[aria-label=\"Preview address\"]') !== null") == true; }))
        << page_text(app);
    EXPECT_TRUE(app.wait_for("return document.querySelector('input[aria-label=\"Preview address\"]').value === 'http://localhost:" + std::to_string(local) + "'", 20s))
        << page_text(app);
    EXPECT_TRUE(eventually([&] {
        std::scoped_lock lock(seen_lock);
        return seen.has_value();
    }, 30s))
        << page_text(app);
    {
        std::scoped_lock lock(seen_lock);
        if (seen) {
            ASSERT_TRUE(seen->is_object()) << seen->dump();
            EXPECT_NE(seen->value("text", "").find("Served from the second machine"), std::string::npos) << seen->dump();
            EXPECT_GT(seen->value("width", 0), 0) << seen->dump();
            EXPECT_GT(seen->value("height", 0), 0) << seen->dump();
        }
    }
    expect_clean(app, "the preview");
}

TEST_F(TwoMachineTour, SkillsTabWithTwoMachines)
{
    // A skill the user wrote into this computer's agent folder by hand.
    auto const written = home.gw_data_dir() / "agent-skills" / "tour-notes";
    std::filesystem::create_directories(written);
    std::string const skill = "---\nname: tour-notes\ndescription: Keeps the tour's notes tidy.\n---\nWrite short notes.\n";
    std::ofstream(written / "SKILL.md") << skill;

    AppSession app(home, second->app_environment());
    ASSERT_NO_FATAL_FAILURE(start_both(app));
    ASSERT_TRUE(click(app, "button[aria-label='Options']"));
    ASSERT_TRUE(click_found(app, "return [...document.querySelectorAll('[role=\"tab\"]')].find(t => t.textContent === 'Skills');")) << page_text(app);
    ASSERT_TRUE(app.wait_for("return document.querySelector('[role=\"tab\"][aria-selected=\"true\"]')?.textContent === 'Skills'", 10s));

    // Shared from the agent's folder with "+", then copied to the second machine by the sync.
    auto const in_list = "return [...document.querySelectorAll('[role=\"tabpanel\"] [data-testid=\"skill-row\"]')].some(r => r.innerText.includes('tour-notes'))";
    ASSERT_TRUE(click_until(app, "return document.querySelector('[role=\"tabpanel\"] button[aria-label=\"Share tour-notes with every agent\"]');",
        [&] { return app.execute(in_list) == true; }))
        << page_text(app);
    auto const copied = second->daemon().data_dir() / "skills" / "tour-notes" / "SKILL.md";
    EXPECT_TRUE(eventually([&] { return read_file(copied) == skill; }, 60s)) << page_text(app);
    // The window follows: the row names no machine it still lacks, and nothing is left syncing.
    EXPECT_TRUE(app.wait_for("const p = document.querySelector('[role=\"tabpanel\"]');"
                             "const r = [...p.querySelectorAll('[data-testid=\"skill-row\"]')].find(r => r.innerText.includes('tour-notes'));"
                             "return r !== undefined && !/Not on|Syncing|Versions differ/.test(r.innerText) && !/Syncing/.test(p.innerText)"
                             " && p.querySelector('[role=\"alert\"]') === null",
        60s))
        << page_text(app);
    expect_clean(app, "Options > Skills with two machines");
}

}
