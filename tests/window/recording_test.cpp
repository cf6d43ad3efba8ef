// A scripted session of the real window against the stand-in daemon, with the shell recording
// every command reply, channel message and shell event it hands to the page. The page's own
// decoders then read that record (frontend/src/test/recording.test.ts, run by ctest right after
// this test): a message the native side really sends and the page cannot read fails there.

#include "support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::AppSession;
using test_support::element_id;
using test_support::TestHome;

namespace {

// Where the page's decoders look for the record.
std::filesystem::path const RECORD = std::filesystem::path(KEST_BUILD_DIR) / "page-messages.jsonl";

// The daemon starts at an older minor version than the one the app ships: the app upgrades its own
// machine's gateway at start-up, and the page hears the rating of the gateway it then meets.
constexpr char const DAEMON_VERSION[] = "1.3.9";
constexpr char const SHIPPED_VERSION[] = "1.4.2";

std::string record_text()
{
    std::ifstream in(RECORD);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class RecordingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(home.home() / "project");
        repo = std::filesystem::canonical(home.home() / "project").string();
        { std::ofstream(repo + "/README.md") << "recording\n"; }
        for (std::vector<std::string> const& args : { std::vector<std::string> { "init", "--quiet", "--initial-branch=main" },
                 std::vector<std::string> { "add", "README.md" },
                 std::vector<std::string> { "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "--quiet", "-m", "first" } }) {
            std::vector<std::string> argv { "git", "-C", repo };
            argv.insert(argv.end(), args.begin(), args.end());
            auto run = test_support::run_program(argv, {}, 30s);
            ASSERT_EQ(run.exit_code, 0) << run.err;
        }
        daemon = test_support::start_gw(home, { { "GW_STANDIN_VERSION", DAEMON_VERSION } });
        ASSERT_TRUE(daemon);
        std::filesystem::remove(RECORD);
    }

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

    bool click_found(AppSession& app, std::string const& script, std::chrono::milliseconds limit = 30s)
    {
        app.execute("document.querySelectorAll('[data-test-click]').forEach(e => e.removeAttribute('data-test-click'))");
        if (!app.wait_for("const e = (() => { " + script + " })(); if (!e) return false; e.setAttribute('data-test-click', ''); return true;", limit))
            return false;
        return click(app, "[data-test-click]");
    }

    bool type_into(AppSession& app, std::string const& css, std::string const& text)
    {
        auto id = element_id(app.command("POST", "/element", { { "using", "css selector" }, { "value", css } }));
        if (id.empty())
            return false;
        app.command("POST", "/element/" + id + "/value", { { "text", text } });
        return true;
    }

    void open_view(AppSession& app, json const& view) { ASSERT_TRUE(test_support::open_view(app, view)); }

    std::string page_text(AppSession& app)
    {
        auto text = app.execute("return document.body.innerText");
        return text.is_string() ? text.get<std::string>() : text.dump();
    }

    TestHome home;
    std::string repo;
    std::unique_ptr<test_support::Child> daemon;
};

TEST_F(RecordingTest, ScriptedSessionIsRecorded)
{
    AppSession app(home, { { "KEST_RECORD_PAGE_MESSAGES", RECORD.string() }, { "GW_STANDIN_VERSION", SHIPPED_VERSION } });
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.wait_for("return document.readyState === 'complete'", 20s));

    // Connect, and the machine's lists come in.
    app.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        window.__KEST_IPC__.invoke('host_connect', { hostId: 'local' }).then(() => done(true), e => done(String(e)));
    )JS");
    ASSERT_TRUE(app.wait_for("return document.querySelector('button[aria-label=\"Options\"]') !== null", 30s)) << page_text(app);
    // The gateway's rating reached the page.
    ASSERT_TRUE(test_support::eventually([] { return record_text().find("gateway.compat") != std::string::npos; }, 30s)) << record_text();

    // A chat, streamed: an approval, then a question answered with one of its options.
    auto created = test_support::create_local_chat(app, repo);
    ASSERT_TRUE(created.is_object() && created.contains("id")) << created.dump();
    auto const session = created["id"].get<std::string>();
    open_view(app, { { "kind", "chat" }, { "hostId", "local" }, { "sessionId", session } });
    ASSERT_TRUE(app.wait_for("const t = document.querySelector('main[data-chat=\"local/" + session + "\"] textarea[aria-label=\"Message\"]');"
                             "return t !== null && !t.disabled",
        30s))
        << page_text(app);
    ASSERT_TRUE(click(app, "textarea[aria-label='Message']"));
    ASSERT_TRUE(type_into(app, "textarea[aria-label='Message']", "question edit\xEE\x80\x87"));
    // A click that lands while the card draws again meets an element that is gone: each card is
    // clicked again until what it leads to has come (once answered, it has nothing left to click).
    std::string const asked = "const c = document.querySelector('[data-approval-state=\"pending\"]');"
                              "return c !== null && c.innerText.includes('Which colour should the notes use?')";
    ASSERT_TRUE(test_support::eventually([&] {
        click_found(app, "return [...document.querySelectorAll('[data-approval-state=\"pending\"] button')].find(b => b.textContent === 'Allow once');", 5s);
        return app.wait_for(asked, 10s);
    }, 60s)) << page_text(app);
    std::string const answered = "const t = document.querySelector('[data-transcript]'); return t !== null && t.textContent.includes('You chose Green.')";
    ASSERT_TRUE(test_support::eventually([&] {
        click_found(app, "return [...document.querySelectorAll('[data-approval-state=\"pending\"] button')].find(b => b.textContent === 'Green');", 5s);
        return app.wait_for(answered, 10s);
    }, 60s)) << page_text(app);
    ASSERT_TRUE(app.wait_for("return document.querySelector('main[data-chat][data-session-state=\"idle\"]') !== null", 30s)) << page_text(app);

    // A terminal on the machine, with output coming back.
    open_view(app, { { "kind", "terminal" }, { "hostId", "local" }, { "cwd", repo } });
    ASSERT_TRUE(app.wait_for("return document.querySelector('[data-terminal-screen] .cx-terminal-pane[data-state=\"open\"] .xterm-helper-textarea') !== null", 30s))
        << page_text(app);
    app.execute("document.querySelector('[data-terminal-screen] .xterm-helper-textarea').focus()");
    json actions = json::array();
    for (std::string key : { "e", "c", "h", "o", " ", "r", "e", "c", "-", "$", "(", "(", "6", "*", "7", ")", ")", "\xEE\x80\x87" }) {
        actions.push_back({ { "type", "keyDown" }, { "value", key } });
        actions.push_back({ { "type", "keyUp" }, { "value", key } });
    }
    app.command("POST", "/actions", { { "actions", json::array({ { { "type", "key" }, { "id", "keys" }, { "actions", actions } } }) } });
    ASSERT_TRUE(app.wait_for("return document.querySelector('[data-testid=\"terminal-screen\"]').innerText.includes('rec-42')", 30s)) << page_text(app);

    // Every kind of message the page was handed is in the record.
    auto const text = record_text();
    for (char const* kind : { "\"kind\":\"reply\"", "\"kind\":\"channel\"", "\"kind\":\"bytes\"" })
        EXPECT_NE(text.find(kind), std::string::npos) << kind;
}

}
