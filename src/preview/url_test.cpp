/*
 * Checks the preview's address rules with tables of inputs and expected answers: how text is
 * parsed into a URL, which typed addresses may be opened, and what becomes of navigations and new
 * windows. The first test fixes the normal form of a parsed URL, and the second states its
 * expected results in that form. The last two share one constant set of own origins, built from a
 * dev server on port 1420, so the app's own pages and foreign ones go through the same rules.
 */
#include "preview/preview.hpp"

#include <gtest/gtest.h>

namespace {

using preview::checked;
using preview::NewWindow;
using preview::own_origins_from;
using preview::parse_url;

auto const DEV = own_origins_from("http://localhost:1420/");

TEST(PreviewUrlTest, ParsesAsBrowsersDo)
{
    struct Case {
        char const* text;
        char const* serialised; // null: does not parse
    };
    // The rows that parse come first, then the ones that must fail. 2130706433 is 0x7f000001, and
    // 0177 is octal for 127, so both spell 127.0.0.1. `localhost:5173` does parse, but with
    // `localhost` as its scheme, which is why the next test refuses it. Port 99999 fails because
    // ports end at 65535.
    Case const cases[] = {
        {"http://localhost:5173", "http://localhost:5173/"},
        {"HTTP://LOCALHOST:5173/A?b#c", "http://localhost:5173/A?b#c"},
        {"http://127.1:5173", "http://127.0.0.1:5173/"},
        {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://0177.0.0.1/", "http://127.0.0.1/"},
        {"http://localhost:80/x", "http://localhost/x"},
        {"https://localhost:443", "https://localhost/"},
        {"http:localhost:3000", "http://localhost:3000/"},
        {"http://localhost/a/./b/../c", "http://localhost/a/c"},
        {"http://localhost\\a\\b", "http://localhost/a/b"},
        {"http://localhost/a b?c d#e f", "http://localhost/a%20b?c%20d#e%20f"},
        {"http://[::1]:8080/", "http://[::1]:8080/"},
        {"http://user@localhost/", "http://user@localhost/"},
        {"http://:secret@localhost/", "http://:secret@localhost/"},
        {"http://:@localhost/", "http://localhost/"},
        {"localhost:5173", "localhost:5173"},
        {"mailto:a@example.com", "mailto:a@example.com"},
        {"kestrane://localhost/index.html", "kestrane://localhost/index.html"},
        {"file:///tmp/x", "file:///tmp/x"},
        {"not a url", nullptr},
        {"", nullptr},
        {"//localhost/", nullptr},
        {"http://", nullptr},
        {"http://localhost:99999/", nullptr},
        {"http://localhost:12a/", nullptr},
        {"http://256.0.0.1/", nullptr},
        {"http://1.2.3.4.5/", nullptr},
        {"http://[::1/", nullptr},
        {"http://exa mple.com/", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = parse_url(c.text);
        // The message after the expectation is evaluated only when it fails, so an empty url is
        // not dereferenced there.
        if (!c.serialised) {
            EXPECT_FALSE(url) << url->serialise();
            continue;
        }
        ASSERT_TRUE(url);
        EXPECT_EQ(url->serialise(), c.serialised);
    }
}

TEST(PreviewUrlTest, OpensOnlyThisComputersPlainHttpAddressesOtherThanTheDevServer)
{
    std::string const local_only = "Preview opens localhost addresses only";
    std::string const own = "That address is this app's own dev server";
    struct Row {
        std::string text;
        std::string result; // the opened address, or the failure
        bool opens;
    };
    Row const rows[] = {
        {"  http://localhost:5173/ \n", "http://localhost:5173/", true},
        {"http://LOCALHOST:5173", "http://localhost:5173/", true},
        {"http://127.1:5173", "http://127.0.0.1:5173/", true},
        {"http://127.0.0.1:1420/", "http://127.0.0.1:1420/", true}, // another origin than the dev server
        {"http://localhost/", "http://localhost/", true},
        {"localhost:5173", local_only, false},
        {"https://localhost:5173", local_only, false},
        {"http://[::1]:5173/", local_only, false},
        {"http://10.0.0.2:5173", local_only, false},
        {"http://user@localhost:5173/", local_only, false},
        {"http://:pw@localhost:5173/", local_only, false},
        {"http://example.com/", local_only, false},
        {"http://localhost:1420", own, false},
        {"http://localhost:1420/some/page?x#y", own, false},
        {"not a url", "Not a URL: not a url", false},
        {"  not a url ", "Not a URL:   not a url ", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        auto result = checked(row.text, DEV);
        if (row.opens) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->serialise(), row.result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), row.result);
        }
    }
    // Without a development server, its port is an address like any other.
    EXPECT_TRUE(checked("http://localhost:1420/", {}));
}

TEST(PreviewUrlTest, NavigationsAndNewWindowsFollowTheAddressRules)
{
    struct Row {
        char const* text;
        bool own;
        bool navigates;
        NewWindow window;
    };
    // In these rows own pages neither navigate nor get a window, and other http or https URLs do
    // navigate. New windows are stricter: plain http on this computer loads in the preview, and
    // the remaining web addresses go to the browser. The dot in `.localhost` decides ownership, so
    // app.localhost is own and xlocalhost is not.
    Row const rows[] = {
        {"http://localhost:5173/next", false, true, NewWindow::load_in_preview},
        {"http://127.0.0.1:8000/", false, true, NewWindow::load_in_preview},
        {"https://example.com/docs", false, true, NewWindow::open_in_browser},
        {"http://example.com/", false, true, NewWindow::open_in_browser},
        {"https://localhost:5173/", false, true, NewWindow::open_in_browser},
        {"http://localhost:1420/", true, false, NewWindow::ignore},
        {"http://localhost:1420/deep/page", true, false, NewWindow::ignore},
        {"kestrane://localhost/index.html", true, false, NewWindow::ignore},
        {"http://app.localhost/", true, false, NewWindow::ignore},
        {"http://.localhost/", true, false, NewWindow::ignore},
        {"http://xlocalhost/", false, true, NewWindow::open_in_browser},
        {"mailto:someone@example.com", false, false, NewWindow::ignore},
        {"file:///etc/passwd", false, false, NewWindow::ignore},
        {"about:blank", false, false, NewWindow::ignore},
        {"javascript:alert(1)", false, false, NewWindow::ignore},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        auto url = parse_url(row.text);
        // Refused schemes such as mailto: must parse too, since the three rules below take a
        // parsed URL.
        ASSERT_TRUE(url);
        EXPECT_EQ(preview::app_origin(*url, DEV), row.own);
        EXPECT_EQ(preview::may_navigate(*url, DEV), row.navigates);
        EXPECT_EQ(preview::new_window(*url, DEV), row.window);
    }
}

}
