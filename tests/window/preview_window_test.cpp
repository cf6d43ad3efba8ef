// The preview in the real window: a page of a loopback HTTP server shown in the second web view
// over the main window, placed, navigated, captured, picked from, and kept away from the app's
// commands.

#include "support.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using test_support::AppSession;
using test_support::TestHome;

namespace {

// Every page reports to the server what it sees; the test waits for the reports it expects.
constexpr char const REPORT[] = R"JS(
  const report = (what, value) => fetch('/report', { method: 'POST', body: JSON.stringify({ page: document.title, what, value }) });
)JS";

std::string page(std::string const& title, std::string const& body, std::string const& script)
{
    return "<!doctype html><html><head><title>" + title + "</title></head><body style=\"margin:0;background:#fff\">"
        + body + "<script>" + REPORT + script + "</script></body></html>";
}

// Reports each time it is shown (loaded, or back from the history's cache), and its viewport at
// load and at every resize.
std::string const SIZED = R"JS(
  const size = () => report('size', [innerWidth, innerHeight]);
  size();
  addEventListener('resize', size);
  addEventListener('pageshow', () => report('shown', location.pathname));
)JS";

// Tries the app's own commands and the picker's; on each start of the picker, the first time
// clicks the button as a user would, the second time the list's second item, the third time
// presses Escape.
std::string const PICKING = R"JS(
  report('bridge', typeof window.__KEST_IPC__);
  (async () => {
    const results = {};
    for (const cmd of ['host_list', 'plugin:opener|open_url', 'preview_close', 'plugin:preview-pick|picked']) {
      try {
        const body = cmd === 'plugin:preview-pick|picked' ? JSON.stringify({ pick: null }) : '{}';
        const r = await fetch('ipc://localhost/' + encodeURIComponent(cmd),
          { method: 'POST', body, headers: { 'Content-Type': 'application/json' } });
        results[cmd] = [r.status, await r.text()];
      } catch (e) { results[cmd] = [0, String(e)]; }
    }
    report('calls', results);
  })();
  let starts = 0;
  let was = false;
  setInterval(() => {
    const on = document.documentElement.style.cursor === 'crosshair';
    if (on && !was) {
      starts++;
      const click = (el) => el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, view: window }));
      if (starts === 1) {
        click(document.getElementById('save'));
      } else if (starts === 2) {
        click(document.querySelectorAll('li')[1]);
      } else {
        window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
      }
    }
    was = on;
  }, 20);
  // A report nobody asked for, sent when the test says so, straight to the picker's command.
  let forged = false;
  const forge = setInterval(async () => {
    const go = await (await fetch('/forge')).text();
    // Checks overlap while the server answers; only one of them sends.
    if (go !== 'yes' || forged) return;
    forged = true;
    clearInterval(forge);
    const pick = { selector: 'p', tag: 'p', text: 'forged', rect: { x: 0, y: 0, width: 5, height: 5 }, viewport: { width: 100, height: 100 } };
    const r = await fetch('ipc://localhost/' + encodeURIComponent('plugin:preview-pick|picked'),
      { method: 'POST', body: JSON.stringify({ pick }), headers: { 'Content-Type': 'application/json' } });
    report('forged', [r.status, await r.text()]);
  }, 50);
)JS";

// Takes the shell's deliveries as the app's bridge would, and reports every 50 ms how often it has
// reported and what it has been given.
std::string const LISTENING = R"JS(
  const seen = [];
  window.__KEST_DELIVER__ = { eventText: (name, text) => seen.push([name, text]), channelText: () => {}, bytes: () => {} };
  let polls = 0;
  setInterval(() => report('seen', [++polls, seen]), 50);
)JS";

class PreviewWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.Get("/a.html", [](httplib::Request const&, httplib::Response& res) {
            res.set_content(page("a", "<a id=next href=\"b.html\">next</a>", SIZED), "text/html");
        });
        server.Get("/b.html", [this](httplib::Request const&, httplib::Response& res) {
            std::scoped_lock lock(mutex);
            ++b_loads;
            res.set_content(page("b", "<p>b</p>", SIZED), "text/html");
        });
        server.Get("/pick.html", [](httplib::Request const&, httplib::Response& res) {
            res.set_content(page("pick",
                                "<button id=\"save\" style=\"position:absolute;left:20px;top:30px;width:120px;"
                                "height:40px;border:0;background:#c00;color:#fff\">Save   it\n now</button>"
                                "<main style=\"position:absolute;top:120px\"><div class=\"wrap\"><section><ul>"
                                "<li class=\"item\">one</li><li class=\"3col card wide dark item\">two</li>"
                                "<li class=\"item\">three</li></ul></section></div></main>",
                                PICKING),
                "text/html");
        });
        server.Get("/listen.html", [](httplib::Request const&, httplib::Response& res) {
            res.set_content(page("listen", "<p>listening</p>", LISTENING), "text/html");
        });
        server.Get("/forge", [this](httplib::Request const&, httplib::Response& res) {
            std::scoped_lock lock(mutex);
            res.set_content(forge ? "yes" : "no", "text/plain");
        });
        server.Post("/report", [this](httplib::Request const& req, httplib::Response& res) {
            auto report = nlohmann::json::parse(req.body, nullptr, false);
            std::scoped_lock lock(mutex);
            reports.push_back(std::move(report));
            res.set_content("", "text/plain");
        });
        port = server.bind_to_any_port("127.0.0.1");
        serving = std::thread([this] { server.listen_after_bind(); });
        ASSERT_GT(port, 0);
    }

    void TearDown() override
    {
        server.stop();
        if (serving.joinable())
            serving.join();
    }

    // Where the next report will stand.
    size_t mark()
    {
        std::scoped_lock lock(mutex);
        return reports.size();
    }

    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // A report of `page` about `what` that `match` accepts, once it has come.
    std::optional<nlohmann::json> wait_report(std::string const& page, std::string const& what,
        std::function<bool(nlohmann::json const&)> match = {}, size_t from = 0, std::chrono::milliseconds limit = 30s)
    {
        std::optional<nlohmann::json> found;
        test_support::eventually([&] {
            std::scoped_lock lock(mutex);
            for (size_t i = from; i < reports.size(); ++i)
                if (auto const& r = reports[i]; r.is_object() && r["page"] == page && r["what"] == what && (!match || match(r["value"]))) {
                    found = r["value"];
                    return true;
                }
            return false;
        }, limit);
        if (!found) {
            std::scoped_lock lock(mutex);
            ADD_FAILURE() << "no report of " << page << " about " << what << " among " << nlohmann::json(reports).dump();
        }
        return found;
    }

    // One command from the main page: {"ok": result} or {"err": error}.
    static nlohmann::json invoke(AppSession& app, std::string const& command, nlohmann::json const& args = nlohmann::json::object())
    {
        return app.execute_async(R"JS(
            const [cmd, args, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
            window.__KEST_IPC__.invoke(cmd, args).then(r => done({ ok: r ?? null }), e => done({ err: e }));
        )JS",
            {command, args});
    }

    static nlohmann::json rect(double x, double y, double width, double height)
    {
        return {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
    }

    // Collects the main page's events of `name` into window.__events[name].
    static void collect(AppSession& app, std::string const& name)
    {
        app.execute(R"JS(
            const name = arguments[0];
            window.__events = window.__events || {};
            window.__events[name] = [];
            window.__KEST_IPC__.listen(name, (e) => window.__events[name].push(e.payload));
        )JS",
            {name});
    }

    static nlohmann::json events(AppSession& app, std::string const& name)
    {
        return app.execute("return window.__events[arguments[0]]", {name});
    }

    static bool saw_url(AppSession& app, std::string const& url)
    {
        return app.wait_for("return window.__events['preview-url'].some(e => e.url === " + nlohmann::json(url).dump() + ")",
            30s);
    }

    static std::optional<std::pair<int, int>> png_size(std::string const& base64)
    {
        gsize length = 0;
        g_autofree guchar* png = g_base64_decode(base64.c_str(), &length);
        g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_data(png, gssize(length), nullptr);
        g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
        if (!pixbuf)
            return std::nullopt;
        return std::pair(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
    }

    TestHome home;
    httplib::Server server;
    std::thread serving;
    int port = 0;
    std::mutex mutex;
    std::vector<nlohmann::json> reports;
    int b_loads = 0;
    bool forge = false;
};

TEST_F(PreviewWindowTest, OpensPlacesNavigatesCapturesAndCloses)
{
    AppSession app(home);
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.wait_for("return document.readyState === 'complete' && !!window.__KEST_IPC__", 20s));
    collect(app, "preview-url");

    // Without a preview: what needs one says so, the rest does nothing.
    nlohmann::json const not_open = {{"err", "The preview isn't open"}};
    EXPECT_EQ(invoke(app, "preview_navigate", {{"action", "sideways"}}), not_open);
    EXPECT_EQ(invoke(app, "preview_pick", {{"on", true}}), not_open);
    EXPECT_EQ(invoke(app, "preview_capture"), not_open);
    EXPECT_EQ(invoke(app, "preview_set_bounds", {{"rect", rect(0, 0, 10, 10)}}), nlohmann::json({{"ok", nullptr}}));
    EXPECT_EQ(invoke(app, "preview_close"), nlohmann::json({{"ok", nullptr}}));

    // Addresses that the preview refuses, before anything is made.
    struct Refused {
        std::string address;
        std::string error;
    };
    Refused const refused[] = {
        {"https://127.0.0.1:" + std::to_string(port) + "/a.html", "Preview opens localhost addresses only"},
        {"http://localhost:1420/", "That address is this app's own dev server"},
        {"nonsense here", "Not a URL: nonsense here"},
    };
    for (auto const& r : refused)
        EXPECT_EQ(invoke(app, "preview_open", {{"url", r.address}, {"rect", rect(10, 20, 300, 200)}}),
            nlohmann::json({{"err", r.error}}))
            << r.address;
    EXPECT_EQ(invoke(app, "preview_capture"), not_open);

    // Opened at its rectangle; the page's viewport is the rectangle's size.
    EXPECT_EQ(invoke(app, "preview_open", {{"url", "  " + url("/a.html") + " "}, {"rect", rect(10, 20, 300, 200)}}),
        nlohmann::json({{"ok", nullptr}}));
    EXPECT_TRUE(wait_report("a", "size", [](auto const& v) { return v == nlohmann::json({300, 200}); }));
    EXPECT_TRUE(saw_url(app, url("/a.html"))) << events(app, "preview-url").dump();
    // The main page itself is left where it was.
    EXPECT_EQ(app.execute("return location.href"), "kestrane://localhost/index.html");

    // Placed again: sizes below 1 become 1, a negative position is kept.
    EXPECT_EQ(invoke(app, "preview_set_bounds", {{"rect", rect(-5, 0, 0, 0.5)}}), nlohmann::json({{"ok", nullptr}}));
    // A view that small draws no frames for its page, so the capture is what shows its size.
    nlohmann::json last;
    EXPECT_TRUE(test_support::eventually([&] {
        last = invoke(app, "preview_capture");
        return last.contains("ok") && last["ok"]["width"] == 1 && last["ok"]["height"] == 1;
    }, 30s)) << last.dump().substr(0, 300);

    // Opening again reuses it, moved and navigated; history and reload work on it.
    EXPECT_EQ(invoke(app, "preview_open", {{"url", url("/b.html")}, {"rect", rect(0, 0, 400, 300)}}),
        nlohmann::json({{"ok", nullptr}}));
    EXPECT_TRUE(wait_report("b", "size", [](auto const& v) { return v == nlohmann::json({400, 300}); }));
    EXPECT_TRUE(saw_url(app, url("/b.html"))) << events(app, "preview-url").dump();
    EXPECT_TRUE(wait_report("b", "shown"));
    app.execute("window.__events['preview-url'] = []");
    auto before = mark();
    EXPECT_EQ(invoke(app, "preview_navigate", {{"action", "back"}}), nlohmann::json({{"ok", nullptr}}));
    EXPECT_TRUE(wait_report("a", "shown", {}, before));
    EXPECT_TRUE(saw_url(app, url("/a.html"))) << events(app, "preview-url").dump();
    before = mark();
    EXPECT_EQ(invoke(app, "preview_navigate", {{"action", "forward"}}), nlohmann::json({{"ok", nullptr}}));
    EXPECT_TRUE(wait_report("b", "shown", {}, before));
    EXPECT_TRUE(saw_url(app, url("/b.html"))) << events(app, "preview-url").dump();
    int loads_before = 0;
    {
        std::scoped_lock lock(mutex);
        loads_before = b_loads;
    }
    before = mark();
    EXPECT_EQ(invoke(app, "preview_navigate", {{"action", "reload"}}), nlohmann::json({{"ok", nullptr}}));
    EXPECT_TRUE(wait_report("b", "shown", {}, before));
    EXPECT_TRUE(test_support::eventually([&] {
        std::scoped_lock lock(mutex);
        return b_loads > loads_before;
    }, 30s));
    EXPECT_EQ(invoke(app, "preview_navigate", {{"action", "sideways"}}),
        nlohmann::json({{"err", "unknown preview action sideways"}}));

    // A capture is the visible preview, at most 1600 pixels on its longer side.
    struct Size {
        int width, height;
        int captured_width, captured_height;
    };
    for (auto const& s : {Size {400, 300, 400, 300}, Size {2000, 1000, 1600, 800}}) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        ASSERT_EQ(invoke(app, "preview_set_bounds", {{"rect", rect(0, 0, s.width, s.height)}}),
            nlohmann::json({{"ok", nullptr}}));
        ASSERT_TRUE(wait_report("b", "size", [&](auto const& v) { return v == nlohmann::json({s.width, s.height}); }));
        auto capture = invoke(app, "preview_capture");
        ASSERT_TRUE(capture.contains("ok")) << capture.dump().substr(0, 300);
        auto const& image = capture["ok"];
        EXPECT_EQ(image["media_type"], "image/png");
        EXPECT_EQ(image["width"], s.captured_width);
        EXPECT_EQ(image["height"], s.captured_height);
        EXPECT_EQ(png_size(image["base64"].get<std::string>()), std::pair(s.captured_width, s.captured_height));
    }

    // Closed: gone, and a second close does nothing.
    EXPECT_EQ(invoke(app, "preview_close"), nlohmann::json({{"ok", nullptr}}));
    EXPECT_EQ(invoke(app, "preview_navigate", {{"action", "reload"}}), not_open);
    EXPECT_EQ(invoke(app, "preview_close"), nlohmann::json({{"ok", nullptr}}));
}

TEST_F(PreviewWindowTest, APickYieldsOneEventAndThePreviewReachesNoOtherCommand)
{
    AppSession app(home);
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.wait_for("return document.readyState === 'complete' && !!window.__KEST_IPC__", 20s));
    collect(app, "preview-pick");

    ASSERT_EQ(invoke(app, "preview_open", {{"url", url("/pick.html")}, {"rect", rect(0, 40, 500, 300)}}),
        nlohmann::json({{"ok", nullptr}}));

    // The preview's page has no bridge of the app's, and the scheme answers it only for the
    // picker's command (a report nobody asked for is taken and ignored).
    EXPECT_EQ(wait_report("pick", "bridge"), nlohmann::json("undefined"));
    auto calls = wait_report("pick", "calls");
    ASSERT_TRUE(calls);
    auto refused = [](std::string const& cmd) {
        return nlohmann::json({400, nlohmann::json("Command " + cmd + " not allowed by ACL").dump()});
    };
    EXPECT_EQ((*calls)["host_list"], refused("host_list"));
    EXPECT_EQ((*calls)["plugin:opener|open_url"], refused("plugin:opener|open_url"));
    EXPECT_EQ((*calls)["preview_close"], refused("preview_close"));
    EXPECT_EQ((*calls)["plugin:preview-pick|picked"], nlohmann::json({200, "null"}));
    EXPECT_EQ(events(app, "preview-pick"), nlohmann::json::array());

    // The pick: the button, its text with white space collapsed, and its picture with the margin.
    ASSERT_EQ(invoke(app, "preview_pick", {{"on", true}}), nlohmann::json({{"ok", nullptr}}));
    ASSERT_TRUE(app.wait_for("return window.__events['preview-pick'].length >= 1", 30s));
    auto picked = events(app, "preview-pick")[0];
    EXPECT_EQ(picked["cancelled"], false);
    EXPECT_EQ(picked["selector"], "button#save");
    EXPECT_EQ(picked["tag"], "button");
    EXPECT_EQ(picked["text"], "Save it now");
    EXPECT_EQ(picked["error"], nullptr);
    // Left 20, top 30, 120 x 40 at scale 1, with 16 pixels around: 4..156 by 14..86.
    EXPECT_EQ(picked["image"]["width"], 152);
    EXPECT_EQ(picked["image"]["height"], 72);
    ASSERT_TRUE(picked["image"]["base64"].is_string());
    EXPECT_EQ(png_size(picked["image"]["base64"].get<std::string>()), std::pair(152, 72));

    // A report after the answer is ignored: no second event for it.
    {
        std::scoped_lock lock(mutex);
        forge = true;
    }
    EXPECT_EQ(wait_report("pick", "forged"), nlohmann::json({200, "null"}));

    // A list item without ids above it: at most five parts, classes with a leading digit dropped,
    // two classes kept, its place among its kind.
    ASSERT_EQ(invoke(app, "preview_pick", {{"on", true}}), nlohmann::json({{"ok", nullptr}}));
    ASSERT_TRUE(app.wait_for("return window.__events['preview-pick'].length >= 2", 30s));
    auto item = events(app, "preview-pick")[1];
    EXPECT_EQ(item["selector"], "main > div.wrap > section > ul > li.card.wide:nth-of-type(2)");
    EXPECT_EQ(item["tag"], "li");
    EXPECT_EQ(item["text"], "two");
    EXPECT_TRUE(item["image"].is_object()) << item.dump().substr(0, 300);
    EXPECT_EQ(item["error"], nullptr);

    // Escape during the next pick cancels it; the events are the two picks and the cancellation.
    ASSERT_EQ(invoke(app, "preview_pick", {{"on", true}}), nlohmann::json({{"ok", nullptr}}));
    ASSERT_TRUE(app.wait_for("return window.__events['preview-pick'].length >= 3", 30s));
    auto all = events(app, "preview-pick");
    ASSERT_EQ(all.size(), 3u) << all.dump().substr(0, 500);
    EXPECT_EQ(all[2], nlohmann::json::parse(R"({"cancelled": true, "selector": "", "tag": "", "text": "",
        "image": null, "error": null})"));

    // Switched on and then off: nothing comes of a pick request that was withdrawn, and closing
    // withdraws one too.
    ASSERT_EQ(invoke(app, "preview_pick", {{"on", false}}), nlohmann::json({{"ok", nullptr}}));
    EXPECT_EQ(invoke(app, "preview_close"), nlohmann::json({{"ok", nullptr}}));
    EXPECT_EQ(invoke(app, "preview_pick", {{"on", true}}), nlohmann::json({{"err", "The preview isn't open"}}));
}

// An event the page sends to another web view by name reaches it only while it shows the app's
// own page: the preview shows outside content, whatever that content defines.
TEST_F(PreviewWindowTest, AnEventSentToTheOutsidePreviewIsNotDelivered)
{
    AppSession app(home);
    ASSERT_TRUE(app.started()) << app.error();
    ASSERT_TRUE(app.wait_for("return document.readyState === 'complete' && !!window.__KEST_IPC__", 20s));
    collect(app, "probe-event");
    ASSERT_EQ(invoke(app, "preview_open", {{"url", url("/listen.html")}, {"rect", rect(0, 40, 500, 300)}}),
        nlohmann::json({{"ok", nullptr}}));
    ASSERT_TRUE(wait_report("listen", "seen"));

    EXPECT_EQ(invoke(app, "plugin:event|emit_to", {{"target", "preview"}, {"event", "probe-event"}, {"payload", {{"n", 1}}}}),
        nlohmann::json({{"ok", nullptr}}));
    // The app's own page, named the same way, hears its event: what was sent before it has been
    // handed over too.
    EXPECT_EQ(invoke(app, "plugin:event|emit_to", {{"target", "main"}, {"event", "probe-event"}, {"payload", {{"n", 2}}}}),
        nlohmann::json({{"ok", nullptr}}));
    ASSERT_TRUE(app.wait_for("return window.__events['probe-event'].length >= 1", 30s));
    EXPECT_EQ(events(app, "probe-event"), nlohmann::json::parse(R"([{"n": 2}])"));

    // Several reports of the preview's page later, it has been given nothing.
    auto const from = mark();
    auto const first = wait_report("listen", "seen", {}, from);
    ASSERT_TRUE(first);
    auto const later = wait_report("listen", "seen", [&](nlohmann::json const& v) { return v[0] >= (*first)[0].get<int>() + 5; }, from);
    ASSERT_TRUE(later);
    EXPECT_EQ((*later)[1], nlohmann::json::array());
}

}
