// Sign-in in the real window against the stand-in site: the Account screen asks for a code, shows
// it and hands the verification page to the system opener; once the site's page approves the code,
// the screen shows the signed-in user, and signing out from it ends the session here and there.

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

    // Straight to the Account screen.
    app.execute(R"JS(
        sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [{ kind: "account" }], index: 0 }));
        location.reload();
        return true;
    )JS");
    ASSERT_TRUE(shows(app, "Not signed in"));
    ASSERT_TRUE(app.wait_for(R"JS(return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Sign in" && !b.disabled))JS", 20s));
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

}
