// Setup and Options in the real window against this computer's stand-in daemon: a first start
// opens the setup wizard, which connects this computer and finishes on a new chat; Options opens
// from the sidebar, its tabs are chosen by click and by the keyboard, and the Machines and Agents
// tabs show what the daemon reports of this computer.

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

    // Clicked as a person would, once the screen has come in: while a screen transition runs its
    // layer covers the page, and WebDriver refuses a click on what lies under it.
    bool click(AppSession& app, std::string const& css)
    {
        if (!app.wait_for("return !document.documentElement.hasAttribute('data-screen-motion')", 20s))
            return false;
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

TEST_F(OptionsWindowTest, AFirstStartSetsUpThisComputerAndFinishesOnANewChat)
{
    AppSession app(home, {}, {}, /*first_start=*/true);
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.wait_for("return document.querySelector('[data-testid=\"setup-wizard\"]') !== null", 30s)) << page_text(app);
    EXPECT_EQ(app.execute("return document.querySelector('[data-new-chat]') === null"), true);

    // This computer: the wizard has the shell connect it, then shows the daemon's agent.
    ASSERT_TRUE(app.wait_for("const b = [...document.querySelectorAll('button')].find(b => b.textContent.includes('Use this machine'));"
                             "if (!b) return false; b.setAttribute('data-test-use', ''); return true;",
        20s))
        << page_text(app);
    ASSERT_TRUE(click(app, "[data-test-use]"));
    ASSERT_TRUE(app.wait_for("return document.querySelector('[data-testid=\"setup-wizard\"]').innerText.includes('Scripted agent')", 40s))
        << page_text(app);

    // Finishing lands on the new-chat screen, and a reload does not bring the wizard back.
    ASSERT_TRUE(app.wait_for("const b = [...document.querySelectorAll('[data-testid=\"setup-wizard\"] button')].find(b => b.textContent === 'Finish setup' && !b.disabled);"
                             "if (!b) return false; b.setAttribute('data-test-finish', ''); return true;",
        30s))
        << page_text(app);
    ASSERT_TRUE(click(app, "[data-test-finish]"));
    ASSERT_TRUE(app.wait_for("return document.querySelector('[data-new-chat]') !== null", 20s)) << page_text(app);
    app.execute("setTimeout(() => location.reload(), 0)");
    ASSERT_TRUE(app.wait_for("return performance.getEntriesByType('navigation')[0]?.type === 'reload' && document.querySelector('[data-new-chat]') !== null", 30s))
        << page_text(app);
    EXPECT_EQ(app.execute("return document.querySelector('[data-testid=\"setup-wizard\"]') === null"), true);
}

} // namespace
