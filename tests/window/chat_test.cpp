// A chat in the real window: a prompt typed into the composer reaches this computer's stand-in
// daemon, and its scripted agent's answer streams back into the transcript.

#include "support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using test_support::AppSession;
using test_support::element_id;
using test_support::TestHome;

namespace {

class ChatWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(home.home() / "project");
        daemon = test_support::start_gw(home);
        ASSERT_TRUE(daemon);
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
    auto created = test_support::create_local_chat(app, home.home() / "project");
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
