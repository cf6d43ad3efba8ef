// The real program in a real window under Xvfb, driven through WebKitGTK's WebDriver.

#include "support.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using test_support::AppSession;
using test_support::TestHome;

namespace {

// Builds the header text the window should send, straight from the policy source, so the tests
// hold no second copy. The default nlohmann::json object keeps its keys sorted, so directives come
// out in alphabetical order whatever their order in the file, and the comparison is an exact
// string match. For example, {"script-src": ["'self'"], "img-src": ["'self'", "data:"]} becomes
// "img-src 'self' data:; script-src 'self'". A missing or malformed file makes parse throw, which
// fails the calling test.
std::string expected_policy()
{
    std::ifstream in(KEST_SOURCE_DIR "/frontend/csp.json");
    auto csp = nlohmann::json::parse(in);
    std::string out;
    for (auto const& [directive, sources] : csp.items()) {
        // The separator goes before every directive but the first, so the result has no trailing
        // "; ".
        if (!out.empty())
            out += "; ";
        out += directive;
        for (auto const& s : sources)
            out += " " + s.get<std::string>();
    }
    return out;
}

// Counts the distinct colours of a sample of pixels: a blank screenshot has one.
size_t distinct_colours(std::string const& png)
{
    // The stream borrows the bytes of png without copying them (no destroy function is given), so
    // png must outlive it. Both GLib objects are released when the function returns.
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_data(png.data(), png.size(), nullptr);
    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
    // Bytes that do not decode count as zero colours, which falls below the callers' threshold
    // just as a blank picture does.
    if (!pixbuf)
        return 0;
    int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
    auto const* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::set<uint32_t> colours;
    // Reads every third pixel both ways to stay quick: a 1100 by 750 image gives 367 x 250 =
    // 91,750 samples. Details thinner than three pixels can be missed.
    for (int y = 0; y < h; y += 3)
        for (int x = 0; x < w; x += 3) {
            // Rows may be padded, so the row offset uses the stride in bytes, not width times
            // channels.
            auto const* p = pixels + y * stride + x * channels;
            // Packs the colour as 0xRRGGBB, so (255, 0, 16) becomes 0xFF0010. Alpha is left out,
            // so pixels that differ only in opacity count as one colour.
            colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
        }
    return colours.size();
}

class WindowTest : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture for each test, so no state carries over. As a member it also
    // outlives the AppSession local to the test body.
    TestHome home;
};

TEST_F(WindowTest, OpensTheMainWindowOnTheEmbeddedPage)
{
    AppSession app(home);
    ASSERT_TRUE(app.started()) << app.error();
    // A complete document is not enough: the page's script may still have to fill #root, so this
    // also waits for its first child.
    ASSERT_TRUE(app.wait_for("return document.readyState === 'complete' && document.getElementById('root') !== null "
                             "&& document.getElementById('root').childElementCount > 0",
        20s));

    EXPECT_EQ(app.execute("return document.title"), "Kestrane");
    EXPECT_EQ(app.execute("return location.href"), "kestrane://localhost/index.html");

    // The native window: its title and its size in logical pixels.
    auto listing = test_support::run_program({"xwininfo", "-root", "-tree"}, {}, 10s);
    // The quotes are part of the search, so a longer title that merely contains the name does not
    // match.
    EXPECT_NE(listing.out.find("\"Kestrane\""), std::string::npos) << listing.out;
    auto size = app.execute("return [window.innerWidth, window.innerHeight]");
    EXPECT_EQ(size, nlohmann::json({1100, 750}));

    // The page is drawn: a screenshot that is not one flat colour, once its fonts and entrance
    // animations have settled.
    ASSERT_TRUE(app.wait_for("return document.fonts.status === 'loaded' && document.getAnimations().length === 0", 10s));
    // Screens change with view transitions, so the drawn page may take a few frames to show.
    std::string png;
    // Allows at least 5 s (50 pauses of 100 ms) plus the time the screenshots take. The last
    // picture stays in png for the checks below.
    for (int attempt = 0; attempt < 50; ++attempt) {
        png = app.screenshot_png();
        if (distinct_colours(png) > 2)
            break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(png.empty());
    // Saved before the colour check, so the picture is there to look at when that check fails.
    if (char const* dir = std::getenv("KEST_SCREENSHOT_DIR"))
        std::ofstream(std::filesystem::path(dir) / "main-window.png", std::ios::binary) << png;
    EXPECT_GT(distinct_colours(png), 2u) << app.execute("return document.body.innerHTML.slice(0, 2000)").dump();
}

TEST_F(WindowTest, ServesEveryHtmlDocumentWithThePolicy)
{
    AppSession app(home);
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.wait_for("return document.readyState === 'complete'", 20s));
    // WebDriver passes the completion callback as the last argument. Promise.all keeps the order
    // of the requests, so result[0] to result[3] match the fetch list; a failed fetch arrives as a
    // string and stops at the array check.
    auto result = app.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        Promise.all([fetch('/index.html'), fetch('/'), fetch('/missing.js'), fetch('/favicon.png')])
          .then(rs => done(rs.map(r => [r.status, r.headers.get('content-security-policy'),
                                        r.headers.get('content-type')])))
          .catch(e => done(String(e)));
    )JS");
    ASSERT_TRUE(result.is_array()) << result.dump();
    auto policy = expected_policy();
    EXPECT_EQ(result[0], nlohmann::json({200, policy, "text/html; charset=utf-8"}));
    EXPECT_EQ(result[1], nlohmann::json({200, policy, "text/html; charset=utf-8"}));
    EXPECT_EQ(result[2][0], 404);
    // An absent header reads as null in the page, so this requires that the image carries no
    // policy at all.
    EXPECT_EQ(result[3], nlohmann::json({200, nullptr, "image/png"}));
}

TEST_F(WindowTest, PolicyRefusesInlineScriptsAndPlainHttpImages)
{
    // A loopback server that counts what reaches it: a refused image must never be fetched.
    httplib::Server server;
    // Atomic because the handler runs on the server's threads while the test reads the count from
    // its own.
    std::atomic<int> hits {0};
    server.Get("/pixel.png", [&](httplib::Request const&, httplib::Response& res) {
        ++hits;
        res.set_content("", "image/png");
    });
    // Binding apart from listening makes the port known before the blocking listen call moves to
    // its thread.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    AppSession app(home);
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.wait_for("return document.readyState === 'complete'", 20s));
    // onerror fires for any failed load, so "refused" alone does not prove the policy acted; the
    // hit count and the violation events do. The data: image is the control, showing that load can
    // succeed. The 100 ms delay lets violation events arrive before the answer is sent.
    auto result = app.execute_async(R"JS(
        const [port, done] = [arguments[0], arguments[arguments.length - 1]];
        const violations = [];
        document.addEventListener('securitypolicyviolation', e => violations.push(e.effectiveDirective));
        window.__inlineRan = false;
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true';
        document.head.appendChild(s);
        const load = src => new Promise(resolve => {
          const img = new Image();
          img.onload = () => resolve('loaded');
          img.onerror = () => resolve('refused');
          img.src = src;
        });
        const dataPng = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
        Promise.all([load('http://127.0.0.1:' + port + '/pixel.png'), load(dataPng)])
          .then(([http, data]) => setTimeout(() => done({inline: window.__inlineRan, http, data, violations}), 100));
    )JS",
        {port});
    // Stopping makes the listen call return, so it must precede join. Both come before the
    // assertions, since a failed ASSERT leaves the test and would destroy a joinable thread.
    server.stop();
    serving.join();

    ASSERT_TRUE(result.is_object()) << result.dump();
    EXPECT_EQ(result["inline"], false);
    EXPECT_EQ(result["http"], "refused");
    EXPECT_EQ(result["data"], "loaded");
    EXPECT_EQ(hits.load(), 0);
    auto violations = result["violations"].dump();
    // A substring search also accepts the finer script-src-elem, which browsers may report for an
    // inline script element.
    EXPECT_NE(violations.find("script-src"), std::string::npos) << violations;
    EXPECT_NE(violations.find("img-src"), std::string::npos) << violations;
}

TEST(StartupTest, FailedContextExitsWith101AndNoWindow)
{
    TestHome home;
    auto result = test_support::run_program({test_support::built_program("context_fault_probe").string()},
        home.environment(), 30s);
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_NE(result.err.find("the generated application context failed during creation"), std::string::npos)
        << result.err;
    // Exactly one newline means the error is a single line, with no other output on stderr.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

}

namespace {

// The page reaches this computer's stand-in daemon through the bridge and the gateway client.
TEST(GatewayWindowTest, PageConnectsTheLocalMachineAndRelaysARequest)
{
    TestHome home;
    // Declared after home and before app, so the daemon starts first and is destroyed only after
    // the app has gone, while its data directory still exists.
    test_support::Child daemon({test_support::built_program("gw").string(), "serve", "--data-dir",
                                   home.gw_data_dir().string()},
        home.environment(), home.root() / "gw.log");
    auto socket = home.gw_data_dir() / "gw.sock";
    for (int i = 0; i < 600 && !std::filesystem::exists(socket); ++i) // 30 s: a loaded machine starts it slowly
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(socket));

    AppSession app(home);
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.wait_for("return document.readyState === 'complete'", 20s));
    // The first request may come before the connection is ready, so it is retried up to 100 times
    // with 100 ms pauses. The unknown method is sent once, after that loop, and its rejection is
    // kept as data instead of ending the script.
    auto result = app.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        const ipc = window.__KEST_IPC__;
        (async () => {
          const path = await ipc.invoke('host_connect', { hostId: 'local' });
          let list;
          for (let i = 0; i < 100 && !list; i++) {
            try { list = await ipc.invoke('gw_request', { hostId: 'local', method: 'session.list', params: {} }); }
            catch (e) { await new Promise(r => setTimeout(r, 100)); }
          }
          let refused;
          try { await ipc.invoke('gw_request', { hostId: 'local', method: 'no.such.method', params: {} }); }
          catch (e) { refused = e; }
          done({ path, list, refused });
        })().catch(e => done({ error: e }));
    )JS");
    ASSERT_TRUE(result.is_object() && !result.contains("error")) << result.dump();
    EXPECT_EQ(result["path"], socket.string());
    // If every retry failed, list is missing or null, and this check fails with the whole result
    // printed.
    EXPECT_TRUE(result["list"].is_object()) << result.dump();
    EXPECT_EQ(result["refused"]["type"], "rpc") << result.dump();
    // JSON-RPC's "method not found" code, which shows that the error's code reaches the page
    // intact.
    EXPECT_EQ(result["refused"]["code"], -32601) << result.dump();

    // The page heard the gateway's own events on its channel: the sidebar shows the machine as up.
    EXPECT_TRUE(app.wait_for("const row = document.querySelector('[data-host=\"local\"]');"
                             "return row !== null && row.dataset.health === 'up'",
        10s))
        << app.execute("return document.body.innerHTML.slice(0, 1500)").dump();
}

}
