// Sign-in in the real window against the stand-in site: the Account screen asks for a code, shows
// it and hands the verification page to the system opener; once the site's page approves the code,
// the screen shows the signed-in user, and signing out from it ends the session here and there.

#include "p2p/keys.hpp"
#include "site.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

using namespace std::chrono_literals;
using test_support::AppSession;
using test_support::TestHome;

namespace {

namespace fs = std::filesystem;

// Clicks the button whose text is `label`; false when there is none.
bool click(AppSession& app, std::string const& label)
{
    return app.execute(R"JS(
        const button = [...document.querySelectorAll("button")].findLast((b) => b.textContent.trim() === arguments[0]);
        if (!button || button.disabled) return false;
        button.click();
        return true;
    )JS",
               {label})
        == true;
}

// Straight to the Account screen by the view history, and waits until the reloaded page offers
// "Sign in": the page before the reload may show such a button too, and a click there is lost.
bool open_account_screen(AppSession& app)
{
    app.execute(R"JS(
        window.__beforeReload = true;
        sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [{ kind: "account" }], index: 0 }));
        location.reload();
        return true;
    )JS");
    return app.wait_for(R"JS(return !window.__beforeReload
        && [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Sign in" && !b.disabled))JS",
        20s);
}

// Waits for `condition` with a generous limit.
bool until(std::function<bool()> const& condition, std::chrono::milliseconds limit)
{
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool shows(AppSession& app, std::string const& text, std::chrono::milliseconds limit = 20s)
{
    return app.wait_for("return document.body.innerText.includes(" + nlohmann::json(text).dump() + ")", limit);
}

// Clicks the button whose accessible name (its aria-label) is `label`; false when there is none.
bool click_named(AppSession& app, std::string const& label)
{
    return app.execute(R"JS(
        const button = [...document.querySelectorAll("button")].find((b) => b.getAttribute("aria-label") === arguments[0]);
        if (!button || button.disabled) return false;
        button.click();
        return true;
    )JS",
               {label})
        == true;
}

TEST(AccountWindow, SignsInWithADeviceCodeAndOut)
{
    site::Site site;
    site.script([](site::Script& s) { s.interval = 1; });
    TestHome home;
    // The system opener is the test's own, first on PATH: it writes down what it was asked to open.
    auto bin = home.root() / "bin";
    fs::create_directories(bin);
    auto opened = home.root() / "opened.log";
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened.string() << "'\n";
    chmod((bin / "xdg-open").c_str(), 0755);
    char const* path = std::getenv("PATH");
    AppSession app(home,
        {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}, {"KESTRANE_SITE_ORIGIN", site.origin()},
            {"KESTRANE_RELAY_URL", "http://127.0.0.1:" + std::to_string(test_support::free_tcp_port())}});
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.wait_for("return document.readyState === 'complete' && !!window.__KEST_IPC__", 20s));

    ASSERT_TRUE(open_account_screen(app));
    ASSERT_TRUE(shows(app, "Not signed in"));
    ASSERT_TRUE(click(app, "Sign in"));
    ASSERT_TRUE(shows(app, "ABCD-EFGH"));
    EXPECT_TRUE(shows(app, "Confirm this code at 127.0.0.1:" + std::to_string(site.port()) + "/device"));
    auto const page = site.origin() + "/device?user_code=abcd-efgh";
    auto opened_lines = [&] {
        std::ifstream in(opened);
        std::string line, all;
        while (std::getline(in, line))
            all += line + "\n";
        return all;
    };
    EXPECT_TRUE(until([&] { return opened_lines() == page + "\n"; }, 20s)) << opened_lines();

    // The browser's side: the code is approved; the page follows the native status.
    site.approve();
    ASSERT_TRUE(shows(app, "Test User", 30s));
    EXPECT_TRUE(shows(app, "test@example.com"));
    EXPECT_TRUE(fs::exists(home.client_data_dir() / "account.json"));

    ASSERT_TRUE(click(app, "Sign out"));
    ASSERT_TRUE(shows(app, "Sign out of Kestrane on this device?"));
    ASSERT_TRUE(click(app, "Sign out"));
    ASSERT_TRUE(shows(app, "Not signed in"));
    EXPECT_FALSE(fs::exists(home.client_data_dir() / "account.json"));
    EXPECT_EQ(site.requests_to("/api/auth/sign-out").size(), 1u);
}

TEST(AccountWindow, RemovesAnAccountMachineAfterArmingAndKeepsItWhenTheSiteRefuses)
{
    // The site's machines are named by endpoint ids; the app leaves out anything else.
    auto const build = p2p::SecretKey::generate().public_key().to_string();
    auto const spare = p2p::SecretKey::generate().public_key().to_string();
    auto const listing = [](std::vector<std::pair<std::string, std::string>> const& machines) {
        auto list = nlohmann::json::array();
        for (auto const& [id, label] : machines)
            list.push_back({{"id", id}, {"label", label}, {"relays", nlohmann::json::array()}, {"online", false}});
        return nlohmann::json {{"machines", list}}.dump();
    };
    site::Site site;
    site.script([&](site::Script& s) {
        s.interval = 1;
        s.machines_body = listing({{build, "Build box"}, {spare, "Spare box"}});
        s.remove_status = 500;
        s.remove_body = R"({"error": "the site is down for maintenance"})";
    });
    TestHome home;
    auto bin = home.root() / "bin";
    fs::create_directories(bin);
    // Nothing is opened in a browser here; the opener only has to succeed.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 0\n";
    chmod((bin / "xdg-open").c_str(), 0755);
    char const* path = std::getenv("PATH");
    AppSession app(home,
        {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}, {"KESTRANE_SITE_ORIGIN", site.origin()},
            {"KESTRANE_RELAY_URL", "http://127.0.0.1:" + std::to_string(test_support::free_tcp_port())}});
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.wait_for("return document.readyState === 'complete' && !!window.__KEST_IPC__", 20s));
    ASSERT_TRUE(open_account_screen(app));
    ASSERT_TRUE(click(app, "Sign in"));
    ASSERT_TRUE(shows(app, "ABCD-EFGH"));
    site.approve();
    ASSERT_TRUE(shows(app, "Test User", 30s));
    ASSERT_TRUE(shows(app, "Build box"));
    ASSERT_TRUE(shows(app, "Spare box"));

    // The first press only arms; the refusal brings the machine back and says what the site said.
    ASSERT_TRUE(click_named(app, "Remove Spare box"));
    ASSERT_TRUE(shows(app, "Remove from account"));
    EXPECT_TRUE(site.requests_to("/api/machines").size() >= 1u);
    ASSERT_TRUE(click(app, "Remove from account"));
    ASSERT_TRUE(shows(app, "the site is down for maintenance"));
    EXPECT_TRUE(shows(app, "Spare box"));
    auto deletes = [&] {
        std::vector<site::Seen> out;
        for (auto const& seen : site.requests_to("/api/machines"))
            if (seen.method == "DELETE")
                out.push_back(seen);
        return out;
    };
    ASSERT_EQ(deletes().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(deletes()[0].body), (nlohmann::json {{"id", spare}}));

    // Accepted the second time: the machine leaves the list for good.
    site.script([&](site::Script& s) {
        s.remove_status = 200;
        s.remove_body = "{}";
        s.machines_body = listing({{build, "Build box"}});
    });
    ASSERT_TRUE(app.wait_for(R"JS(return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Remove from account" && !b.disabled))JS", 20s));
    ASSERT_TRUE(click(app, "Remove from account"));
    EXPECT_TRUE(app.wait_for("return !document.body.innerText.includes('Spare box')", 20s));
    EXPECT_TRUE(shows(app, "Build box"));
    // The row leaves before the site is asked, so the request may still be on its way.
    EXPECT_TRUE(test_support::eventually([&] { return deletes().size() == 2u; }, 20s)) << deletes().size();
}

}
