// The command bridge in the real window: page calls on the `ipc:` scheme through the access check
// and the dispatcher, channels and shell events back into the page, and the opener's link clicks.

#include "support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

using namespace std::chrono_literals;
using test_support::AppSession;
using test_support::TestHome;

namespace {

namespace fs = std::filesystem;

// Calls a command from the page; the result is {"ok": value} or {"err": what the call rejected with}.
nlohmann::json invoke(AppSession& app, std::string const& name, nlohmann::json args)
{
    return app.execute_async(R"JS(
        const [name, args, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
        window.__KEST_IPC__.invoke(name, args).then((ok) => done({ ok }), (err) => done({ err }));
    )JS",
        {name, std::move(args)});
}

nlohmann::json ok(nlohmann::json value) { return {{"ok", std::move(value)}}; }
nlohmann::json err(nlohmann::json value) { return {{"err", std::move(value)}}; }

class BridgeTest : public ::testing::Test {
protected:
    void start(std::map<std::string, std::string> env = {})
    {
        app = std::make_unique<AppSession>(home, std::move(env), test_support::built_program("bridge_probe"));
        ASSERT_TRUE(app->started()) << app->error();
        ASSERT_TRUE(app->wait_for("return document.readyState === 'complete' && !!window.__KEST_IPC__", 20s));
    }

    TestHome home;
    std::unique_ptr<AppSession> app;
};

TEST_F(BridgeTest, AnswersSynchronousAndAsynchronousCommands)
{
    start();
    EXPECT_EQ(invoke(*app, "host_list", nlohmann::json::object()),
        ok(nlohmann::json::parse(R"([{"id": "local", "alias": "local", "label": "This machine", "kind": "local"}])")));
    // The first command the page may send finds the update report registered and empty.
    EXPECT_EQ(invoke(*app, "last_gateway_update_failure", nlohmann::json::object()), ok(nullptr));

    EXPECT_EQ(invoke(*app, "set_app_icon", {{"state", "running"}}), ok(nullptr));
    EXPECT_EQ(invoke(*app, "set_app_icon", {{"state", "Running"}}),
        err("invalid args `state` for command `set_app_icon`: unknown value \"Running\", expected one of \"idle\", "
            "\"running\", \"needs_action\", \"unread\", \"failed\""));
    // An integration never connected on this home answers with nothing connected.
    EXPECT_EQ(invoke(*app, "slack_status", nlohmann::json::object()), ok({ { "bot", nullptr }, { "user", nullptr } }));
    EXPECT_EQ(invoke(*app, "plugin:app|version", nlohmann::json::object()), ok("0.1.1"));
}

// Calls in flight together are answered from the run time's workers and from the main thread in
// any order; each still gets its own answer.
TEST_F(BridgeTest, ManyCallsInFlightAtOnceEachGetTheirOwnAnswer)
{
    start();
    constexpr int count = 300;
    auto result = app->execute_async(R"JS(
        const [count, done] = [arguments[0], arguments[arguments.length - 1]];
        const ipc = window.__KEST_IPC__;
        const call = (i) => {
          const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));
          switch (i % 4) {
            case 0: return settle(ipc.invoke("plugin:bridge-probe|blob", { size: i }));
            case 1: return settle(ipc.invoke("set_app_icon", { state: i % 8 === 1 ? "idle" : "Idle" }));
            case 2: return settle(ipc.invoke("host_list"));
            default: return settle(ipc.invoke("no_such_command_" + i));
          }
        };
        Promise.all(Array.from({ length: count }, (_, i) => call(i))).then(done, (e) => done({ failed: String(e) }));
    )JS",
        {count});
    ASSERT_TRUE(result.is_array()) << result.dump().substr(0, 300);
    ASSERT_EQ(result.size(), static_cast<size_t>(count));
    auto const hosts = nlohmann::json::parse(R"([{"id": "local", "alias": "local", "label": "This machine", "kind": "local"}])");
    for (int i = 0; i < count; ++i) {
        nlohmann::json expected;
        switch (i % 4) {
        case 0: expected = ok(std::string(static_cast<size_t>(i), 'x')); break;
        case 1:
            expected = i % 8 == 1 ? ok(nullptr)
                                  : err("invalid args `state` for command `set_app_icon`: unknown value \"Idle\", "
                                        "expected one of \"idle\", \"running\", \"needs_action\", \"unread\", \"failed\"");
            break;
        case 2: expected = ok(hosts); break;
        default: expected = err("Command no_such_command_" + std::to_string(i) + " not found");
        }
        EXPECT_EQ(result[i], expected) << "call " << i;
    }
}

TEST_F(BridgeTest, ChannelDeliversEveryMessageInOrder)
{
    start();
    constexpr int count = 5000;
    auto result = app->execute_async(R"JS(
        const [count, done] = [arguments[0], arguments[arguments.length - 1]];
        const got = [];
        let replied = false;
        const finish = () => { if (replied && got.length >= count) done({ got, reply: "null" }); };
        const id = window.__KEST_IPC__.channel((m) => { got.push(m.n); finish(); });
        window.__KEST_IPC__.invoke("plugin:bridge-probe|stream", { channel: "__CHANNEL__:" + id, count })
          .then(() => { replied = true; finish(); }, (e) => done({ err: e }));
        setTimeout(() => done({ got, replied }), 20000);
    )JS",
        {count});
    ASSERT_TRUE(result.contains("got")) << result.dump();
    auto const& got = result["got"];
    ASSERT_EQ(got.size(), static_cast<size_t>(count)) << result.dump().substr(0, 300);
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(got[i], i) << "message " << i << " out of order";
}

// A channel message reaches the page as the value its JSON text holds, whatever the text holds: a
// "__proto__" key is a key like any other, escapes and characters outside the BMP arrive as they
// were, bytes that are not UTF-8 are replaced, a text that is not JSON is dropped without the ones
// after it, and a large one arrives whole and in its place.
TEST_F(BridgeTest, ChannelMessagesArriveAsTheValuesTheirTextsHold)
{
    start();
    auto const texts = nlohmann::json::array({
        R"({"__proto__":{"polluted":true},"a":1})",
        R"({"s":"quote \" backslash \\ separator \u2028 astral \ud83d\ude00 newline \n end"})",
        R"({"a":)",
        R"([1,2,3])",
    });
    // {"s":"a<ff><fe>b<nul>c"}: bytes that are not UTF-8, and a NUL, each become U+FFFD.
    auto const bytes = std::string("7b2273223a2261fffe620063227d");
    auto result = app->execute_async(R"JS(
        const [texts, bytes, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
        const ipc = window.__KEST_IPC__;
        const got = [];
        const id = ipc.channel((m) => {
          if (m && m.items) got.push({ items: m.items.length, last: m.items[m.items.length - 1].item_id });
          else if (Array.isArray(m)) got.push(m);
          else got.push({ keys: Object.keys(m), s: m.s ?? null, polluted: ({}).polluted ?? m.polluted ?? null });
          if (Array.isArray(m) && m[0] === "after") done(got);
        });
        const channel = "__CHANNEL__:" + id;
        ipc.invoke("plugin:bridge-probe|send", { channel, texts })
          .then(() => ipc.invoke("plugin:bridge-probe|send", { channel, texts: [bytes], hex: true }))
          .then(() => ipc.invoke("plugin:bridge-probe|snapshot", { channel, items: 20000 }))
          .then(() => ipc.invoke("plugin:bridge-probe|send", { channel, texts: ['["after"]'] }))
          .catch((e) => done({ err: e }));
    )JS",
        {texts, bytes});
    EXPECT_EQ(result, nlohmann::json::parse(R"([
        {"keys": ["__proto__", "a"], "s": null, "polluted": null},
        {"keys": ["s"], "s": "quote \" backslash \\ separator \u2028 astral \ud83d\ude00 newline \n end", "polluted": null},
        [1, 2, 3],
        {"keys": ["s"], "s": "a\ufffd\ufffdb\ufffdc", "polluted": null},
        {"items": 20000, "last": "i19999"},
        ["after"]
    ])"));
}

TEST_F(BridgeTest, RefusesCallsThePermissionsDoNotAllowAndUnknownNames)
{
    start();
    struct Row {
        char const* name;
        nlohmann::json expected;
    };
    Row const rows[] = {
        {"plugin:process|exit", err("Command plugin:process|exit not allowed by ACL")},
        {"plugin:window|close", err("Command plugin:window|close not allowed by ACL")},
        {"plugin:preview-pick|picked", err("Command plugin:preview-pick|picked not allowed by ACL")},
        {"plugin:opener|open_path", err("Command plugin:opener|open_path not allowed by ACL")},
        {"gw_requesT", err("Command gw_requesT not found")},
        {"gw_request ", err("Command gw_request  not found")},
        {"", err("Command  not found")},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(invoke(*app, row.name, nlohmann::json::object()), row.expected);
    }
    // The page is still there and still answered after all of that.
    EXPECT_EQ(invoke(*app, "plugin:app|version", nlohmann::json::object()), ok("0.1.1"));
}

// A call the page makes as it goes away (the removal of a machine that was still pending when the
// window reloads) reaches the shell when the page asks for the load to outlive it.
TEST_F(BridgeTest, AKeepaliveCallMadeAsThePageGoesAwayStillArrives)
{
    start();
    auto const before = invoke(*app, "telemetry_status", nlohmann::json::object());
    ASSERT_TRUE(before.contains("ok") && before["ok"].contains("usage")) << before.dump();
    bool const wanted = !before["ok"]["usage"].get<bool>();
    app->execute(R"JS(
        const usage = arguments[0];
        window.addEventListener("pagehide", () => {
          window.__KEST_IPC__.invoke("telemetry_set", { usage }, { keepalive: true }).catch(() => {});
        });
        setTimeout(() => location.reload(), 0);
    )JS",
        {wanted});
    auto const file = home.client_data_dir() / "telemetry.json";
    EXPECT_TRUE(test_support::eventually(
        [&] {
            std::ifstream in(file);
            auto const saved = nlohmann::json::parse(in, nullptr, false);
            return saved.is_object() && saved.contains("usage") && saved["usage"] == wanted;
        },
        20s))
        << "the call made in pagehide never reached the shell";
}

TEST_F(BridgeTest, ShellEventsReachEveryListener)
{
    start();
    auto result = app->execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        const seen = [];
        window.__KEST_IPC__.listen("account-changed", () => { throw new Error("a listener that fails"); });
        window.__KEST_IPC__.listen("account-changed", (e) => { seen.push(["second", e.payload]); });
        window.__KEST_IPC__.listen("account-changed", (e) => {
          seen.push(["third", e.payload]);
          done(seen);
        });
        window.__KEST_IPC__.invoke("plugin:event|emit", { event: "account-changed", payload: { signed_in: true } })
          .catch((e) => done({ err: e }));
        setTimeout(() => done(seen), 10000);
    )JS");
    EXPECT_EQ(result, nlohmann::json::parse(R"([["second", {"signed_in": true}], ["third", {"signed_in": true}]])"));
}

TEST_F(BridgeTest, LinkClicksForANewWindowGoToTheSystemOpener)
{
    // A system opener of the test's own, first on PATH, that writes down what it was asked to open.
    auto bin = home.root() / "bin";
    fs::create_directories(bin);
    auto log = home.root() / "opened.log";
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n";
    chmod((bin / "xdg-open").c_str(), 0755);
    char const* path = std::getenv("PATH");
    start({{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});

    auto clicked = app->execute(R"JS(
        const link = (href, target) => {
          const a = document.createElement("a");
          a.href = href;
          if (target) a.target = target;
          a.textContent = href;
          document.body.appendChild(a);
          return a;
        };
        // The refused address first: had it reached the opener, it would be there before the others.
        link("file:///etc/passwd", "_blank").click();
        link("https://example.com/new-window", "_blank").click();
        link("mailto:someone@example.com?subject=Hi", "_blank").click();
        link("tel:+15555550100", "_blank").click();
        link("https://example.com/ctrl").dispatchEvent(
          new MouseEvent("click", { bubbles: true, cancelable: true, ctrlKey: true }));
        // A plain link within the page is not the opener's.
        const plain = link("#section");
        plain.click();
        return location.href;
    )JS");
    EXPECT_EQ(clicked, "kestrane://localhost/index.html#section");

    auto opened = [&] {
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    };
    test_support::eventually([&] { return opened().size() >= 4; }, 10s);
    // The file address is the scheme check's to refuse; the two web addresses and the mail and
    // phone links were opened, each as one argument, and the page never left the app.
    auto lines = opened();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string> {"https://example.com/ctrl", "https://example.com/new-window",
                         "mailto:someone@example.com?subject=Hi", "tel:+15555550100"}));
    EXPECT_EQ(app->execute("return location.href"), "kestrane://localhost/index.html#section");
}

}
