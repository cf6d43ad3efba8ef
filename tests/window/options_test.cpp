// Options in the real window against this computer's stand-in daemon: the screen opens from the
// sidebar, its tabs are chosen by click and by the keyboard, and the Machines and Agents tabs show
// what the daemon reports of this computer.

#include "support.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace std::chrono_literals;
using test_support::AppSession;
using test_support::element_id;
using test_support::TestHome;

namespace {

class OptionsWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon = test_support::start_gw(home);
        ASSERT_TRUE(daemon);
    }

    bool click(AppSession& app, std::string const& css)
    {
        auto id = element_id(app.command("POST", "/element", {{"using", "css selector"}, {"value", css}}));
        if (id.empty())
            return false;
        app.command("POST", "/element/" + id + "/click");
        return true;
    }

    // The tab whose label is `label`, clicked as a person would.
    bool click_tab(AppSession& app, std::string const& label)
    {
        auto marked = app.execute("const t = [...document.querySelectorAll('[role=\"tab\"]')].find(t => t.textContent === arguments[0]);"
                                  "if (!t) return false; t.setAttribute('data-test-tab', arguments[0]); return true;",
            nlohmann::json::array({label}));
        return marked == true && click(app, "[data-test-tab='" + label + "']");
    }

    std::string selected_tab(AppSession& app)
    {
        auto v = app.execute("return document.querySelector('[role=\"tab\"][aria-selected=\"true\"]')?.textContent ?? ''");
        return v.is_string() ? v.get<std::string>() : "";
    }

    std::string page_text(AppSession& app) { return app.execute("return document.body.innerText.slice(0, 3000)").dump(); }

    TestHome home;
    std::unique_ptr<test_support::Child> daemon;
};

TEST_F(OptionsWindowTest, TheTabsShowThisComputerAndFollowTheKeyboard)
{
    AppSession app(home);
    ASSERT_TRUE(app.started()) << app.error();
    app.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        window.__KEST_IPC__.invoke('host_connect', { hostId: 'local' }).then(() => done(true), e => done(String(e)));
    )JS");

    ASSERT_TRUE(app.wait_for("return document.querySelector('button[aria-label=\"Options\"]') !== null", 20s)) << page_text(app);
    ASSERT_TRUE(click(app, "button[aria-label='Options']"));
    ASSERT_TRUE(app.wait_for("return document.querySelector('[role=\"tablist\"][aria-label=\"Options sections\"]') !== null", 20s))
        << page_text(app);
    EXPECT_EQ(selected_tab(app), "General");

    // Machines: this computer's card, connected, with the daemon's one agent.
    ASSERT_TRUE(click_tab(app, "Machines"));
    EXPECT_TRUE(app.wait_for("const c = document.getElementById('fleet-card-local'); return c !== null && c.innerText.includes('1 agent')", 30s))
        << page_text(app);

    // Agents: the daemon's scripted agent on this computer's card.
    ASSERT_TRUE(click_tab(app, "Agents"));
    EXPECT_TRUE(app.wait_for("const c = document.getElementById('agents-card-local'); return c !== null && c.innerText.includes('Scripted agent')", 30s))
        << page_text(app);

    // Ctrl+S from anywhere on the screen chooses Skills; Ctrl+Shift+Tab steps back over the strip.
    auto body = element_id(app.command("POST", "/element", {{"using", "css selector"}, {"value", "body"}}));
    ASSERT_FALSE(body.empty());
    app.command("POST", "/actions",
        {{"actions",
            {{{"type", "key"}, {"id", "keys"},
                {"actions",
                    {{{"type", "keyDown"}, {"value", "\xEE\x80\x89"}}, {{"type", "keyDown"}, {"value", "s"}}, {{"type", "keyUp"}, {"value", "s"}},
                        {{"type", "keyUp"}, {"value", "\xEE\x80\x89"}}}}}}}});
    EXPECT_TRUE(app.wait_for("return document.querySelector('[role=\"tab\"][aria-selected=\"true\"]')?.textContent === 'Skills'", 10s))
        << selected_tab(app);
    app.command("POST", "/actions",
        {{"actions",
            {{{"type", "key"}, {"id", "keys"},
                {"actions",
                    {{{"type", "keyDown"}, {"value", "\xEE\x80\x89"}}, {{"type", "keyDown"}, {"value", "\xEE\x80\x88"}},
                        {{"type", "keyDown"}, {"value", "\xEE\x80\x84"}}, {{"type", "keyUp"}, {"value", "\xEE\x80\x84"}},
                        {{"type", "keyUp"}, {"value", "\xEE\x80\x88"}}, {{"type", "keyUp"}, {"value", "\xEE\x80\x89"}}}}}}}});
    EXPECT_TRUE(app.wait_for("return document.querySelector('[role=\"tab\"][aria-selected=\"true\"]')?.textContent === 'Collaboration'", 10s))
        << selected_tab(app);
}

} // namespace
