// Terminals in the real window: keys typed into the page's emulator reach a real shell on a
// pseudo-terminal of this computer's stand-in daemon, its output is drawn, the shell's exit closes
// the machine terminal screen, and a chat's terminal comes back with its screen replayed.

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

// WebDriver's Enter key.
constexpr char const ENTER[] = "\xEE\x80\x87";

std::string const SCREEN_TEXT = "const rows = document.querySelector('.xterm-rows'); return rows === null ? '' : rows.textContent;";

TEST(TerminalWindowTest, TypedKeysReachARealShellAndItsExitClosesTheScreen)
{
    TestHome home;
    auto const daemon = test_support::start_gw(home, { { "SHELL", "/bin/sh" }, { "PS1", "$ " } });
    ASSERT_TRUE(daemon);

    AppSession app(home);
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.wait_for("return document.readyState === 'complete'", 20s));
    app.execute_async("const done = arguments[arguments.length - 1];"
                      "window.__KEST_IPC__.invoke('host_connect', { hostId: 'local' }).then(() => done(true), (e) => done(String(e)));");
    ASSERT_TRUE(app.wait_for("return document.querySelector('[data-host=\"local\"][data-health=\"up\"]') !== null", 30s))
        << app.execute("return document.body.textContent.slice(0, 2000)").dump();

    // Open this machine's terminal the way the navigation does, from the view history.
    app.execute("sessionStorage.setItem('gw.viewHistory.v1', JSON.stringify({ stack: [{ kind: 'new' }, { kind: 'terminal', hostId: "
                "'local' }], index: 1 })); location.reload();");
    ASSERT_TRUE(app.wait_for("return document.querySelector('[data-terminal-screen=\"local\"] .cx-terminal-pane[data-state=\"open\"]') !== null", 30s))
        << app.execute("return document.body.textContent.slice(0, 2000)").dump();

    auto found = app.command("POST", "/element", { { "using", "css selector" }, { "value", ".xterm-helper-textarea" } });
    auto const id = element_id(found);
    ASSERT_FALSE(id.empty()) << found.dump();
    app.command("POST", "/element/" + id + "/value", { { "text", std::string("echo hi-$((40+2))") + ENTER } });
    // What the shell computed, not only the echo of the keys.
    EXPECT_TRUE(app.wait_for(SCREEN_TEXT.substr(0, SCREEN_TEXT.size() - 1) + ".includes('hi-42');", 20s))
        << app.execute(SCREEN_TEXT).dump();

    // The emulator's size reached the shell's terminal.
    app.command("POST", "/element/" + id + "/value", { { "text", std::string("stty size") + ENTER } });
    auto const size = app.execute("const t = window.document.querySelectorAll('.xterm-rows > div').length; return t;");
    ASSERT_TRUE(size.is_number_integer()) << size.dump();
    auto const rows = size.get<int>();
    // The rows are drawn one after another: the answer starts the row after the command.
    EXPECT_TRUE(app.wait_for(SCREEN_TEXT.substr(0, SCREEN_TEXT.size() - 1) + ".search(/stty size *" + std::to_string(rows) + " [0-9]+/) >= 0;", 20s))
        << rows << " rows: " << app.execute(SCREEN_TEXT).dump();

    // Exit 0 closes the terminal screen.
    app.command("POST", "/element/" + id + "/value", { { "text", std::string("exit") + ENTER } });
    EXPECT_TRUE(app.wait_for("const m = document.querySelector('main.cx-screen'); return m !== null && m.dataset.view !== 'terminal';", 20s))
        << app.execute("return document.body.textContent.slice(0, 2000)").dump();
}


TEST(TerminalWindowTest, AChatsTerminalComesBackWithItsScreen)
{
    TestHome home;
    std::filesystem::create_directories(home.home() / "project");
    auto const daemon = test_support::start_gw(home, { { "SHELL", "/bin/sh" }, { "PS1", "$ " } });
    ASSERT_TRUE(daemon);

    AppSession app(home);
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.wait_for("return document.readyState === 'complete'", 20s));
    // A chat on the daemon, made through the page's own bridge.
    auto created = test_support::create_local_chat(app, home.home() / "project");
    ASSERT_TRUE(created.is_object() && created.contains("id")) << created.dump();
    auto const session = created["id"].get<std::string>();
    app.execute("sessionStorage.setItem('gw.viewHistory.v1', JSON.stringify({ stack: [{ kind: 'chat', hostId: 'local', "
                "sessionId: arguments[0] }], index: 0 })); location.reload();",
        { session });

    auto const toggle = [&](char const* label) {
        return app.wait_for(std::string("const b = document.querySelector('main[data-chat] header button[aria-label=\"") + label
                + "\"]') || document.querySelector('button[aria-label=\"" + label + "\"]'); if (b === null) return false; b.click(); return true;",
            20s);
    };
    std::string const open_pane = "return document.querySelector('[data-chat-terminal] .cx-terminal-pane[data-state=\"open\"]') !== null";

    ASSERT_TRUE(toggle("Show terminal")) << app.execute("return document.body.textContent.slice(0, 2000)").dump();
    ASSERT_TRUE(app.wait_for(open_pane, 30s)) << app.execute("return document.body.textContent.slice(0, 2000)").dump();
    auto found = app.command("POST", "/element", { { "using", "css selector" }, { "value", "[data-chat-terminal] .xterm-helper-textarea" } });
    auto const id = element_id(found);
    ASSERT_FALSE(id.empty()) << found.dump();
    app.command("POST", "/element/" + id + "/value", { { "text", std::string("echo mark-$((1+1))") + ENTER } });
    EXPECT_TRUE(app.wait_for(SCREEN_TEXT.substr(0, SCREEN_TEXT.size() - 1) + ".includes('mark-2');", 20s)) << app.execute(SCREEN_TEXT).dump();

    // Hidden, the page lets go of the terminal; the shell stays with the daemon.
    ASSERT_TRUE(toggle("Hide terminal"));
    ASSERT_TRUE(app.wait_for("return document.querySelector('[data-chat-terminal]') === null", 20s));

    // Shown again: a fresh emulator, and the chat's screen replayed into it.
    ASSERT_TRUE(toggle("Show terminal"));
    ASSERT_TRUE(app.wait_for(open_pane, 30s)) << app.execute("return document.body.textContent.slice(0, 2000)").dump();
    EXPECT_TRUE(app.wait_for(SCREEN_TEXT.substr(0, SCREEN_TEXT.size() - 1) + ".includes('mark-2');", 20s)) << app.execute(SCREEN_TEXT).dump();
    // And it is live again.
    found = app.command("POST", "/element", { { "using", "css selector" }, { "value", "[data-chat-terminal] .xterm-helper-textarea" } });
    auto const again = element_id(found);
    ASSERT_FALSE(again.empty()) << found.dump();
    app.command("POST", "/element/" + again + "/value", { { "text", std::string("echo live-$((2+3))") + ENTER } });
    EXPECT_TRUE(app.wait_for(SCREEN_TEXT.substr(0, SCREEN_TEXT.size() - 1) + ".includes('live-5');", 20s)) << app.execute(SCREEN_TEXT).dump();
}

}
