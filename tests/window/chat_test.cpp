// A chat in the real window: a prompt typed into the composer reaches this computer's stand-in
// daemon, and its scripted agent's answer streams back into the transcript.

#include "support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using test_support::AppSession;
using test_support::TestHome;

namespace {

// The element reference of a find-element answer (its key is the W3C element identifier).
std::string element_id(nlohmann::json const& found)
{
    if (!found.is_object())
        return {};
    for (auto const& [key, value] : found.items()) {
        if (key.rfind("element-6066", 0) == 0 && value.is_string())
            return value.get<std::string>();
    }
    return {};
}

class ChatWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(home.home() / "project");
        daemon = std::make_unique<test_support::Child>(
            std::vector<std::string> {test_support::built_program("gw").string(), "serve", "--data-dir", home.gw_data_dir().string()},
            home.environment(), home.root() / "gw.log");
        auto socket = home.gw_data_dir() / "gw.sock";
        for (int i = 0; i < 600 && !std::filesystem::exists(socket); ++i) // 30 s: a loaded machine starts it slowly
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(std::filesystem::exists(socket));
    }

    TestHome home;
    std::unique_ptr<test_support::Child> daemon;
};

TEST_F(ChatWindowTest, APromptReachesTheStandInAndItsAnswerStreamsIn)
{
    AppSession app(home);
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.wait_for("return document.readyState === 'complete'", 20s));

    // A chat in a folder of the test home, made on the daemon through the page's own bridge.
    auto created = app.execute_async(R"JS(
        const [folder, done] = [arguments[0], arguments[arguments.length - 1]];
        const ipc = window.__KEST_IPC__;
        const page = window.__kestranePageLoad;
        (async () => {
          await ipc.invoke('host_connect', { hostId: 'local' });
          for (let i = 0; i < 100; i++) {
            try {
              const r = await ipc.invoke('gw_request', { hostId: 'local', method: 'session.create',
                params: { workspace_path: folder, agent_id: 'scripted' }, page });
              return done({ id: r.session.id });
            } catch (e) { await new Promise(r => setTimeout(r, 100)); }
          }
          done({ error: 'no session' });
        })().catch(e => done({ error: String(e) }));
    )JS",
        {(home.home() / "project").string()});
    ASSERT_TRUE(created.is_object() && created.contains("id")) << created.dump();
    auto const session = created["id"].get<std::string>();

    // Open that chat the way the navigation does, from the view history of the window.
    app.execute("sessionStorage.setItem('gw.viewHistory.v1', JSON.stringify({ stack: [{ kind: 'chat', hostId: 'local', "
                "sessionId: arguments[0] }], index: 0 })); location.reload();",
        {session});
    ASSERT_TRUE(app.wait_for("return document.querySelector('main[data-chat=\"local/" + session + "\"] textarea[aria-label=\"Message\"]') !== null "
                             "&& !document.querySelector('textarea[aria-label=\"Message\"]').disabled",
        20s))
        << app.execute("return document.body.innerHTML.slice(0, 2000)").dump();

    // Type the prompt and press Enter, as a person would.
    auto found = app.command("POST", "/element", {{"using", "css selector"}, {"value", "textarea[aria-label=\"Message\"]"}});
    auto id = element_id(found);
    ASSERT_FALSE(id.empty()) << found.dump();
    app.command("POST", "/element/" + id + "/click");
    app.command("POST", "/element/" + id + "/value", {{"text", "Hello from the window test\xEE\x80\x87"}});

    // The composer empties, the chat runs, and the scripted answer arrives in the transcript.
    EXPECT_TRUE(app.wait_for("return document.querySelector('textarea[aria-label=\"Message\"]').value === ''", 20s));
    EXPECT_TRUE(app.wait_for("const t = document.querySelector('[data-transcript]');"
                             "return t !== null && t.textContent.includes('You asked: \\u201cHello from the window test\\u201d')",
        20s))
        << app.execute("return (document.querySelector('[data-transcript]') || document.body).textContent.slice(0, 2000)").dump();
    EXPECT_TRUE(app.wait_for("return document.querySelector('main[data-chat][data-session-state=\"idle\"]') !== null", 20s));
    EXPECT_EQ(app.execute("return document.querySelector('[data-prompt-error]') === null"), true);
}

}
