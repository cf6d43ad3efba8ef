// A host's subscriptions across reconnects, passing detaches and version-skew blocks, against a
// scripted daemon on a real socket.
#include "gateway/manager.hpp"

#include "gateway/testing/fake_gateway.hpp"

#include <asio/detached.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace {

using namespace std::chrono_literals;
using gateway::ConnectTarget;
using gateway::GatewayError;
using gateway::GatewayManager;
using gateway::RequestReply;
using gateway::Timing;
using gateway::testing::eventually;
using gateway::testing::FakeConn;
using gateway::testing::FakeGateway;
using gateway::testing::LogCapture;
using gateway::testing::RecordingSink;
using gateway::testing::TempDir;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Equal initial and maximum backoff keeps the reconnect delay from growing beyond 20 ms, and an
// hour between health checks keeps pings out of the lines a test reads. The test that needs pings
// shortens the interval itself.
Timing fast()
{
    Timing timing;
    timing.hello_timeout = 2s;
    timing.backoff_initial = 20ms;
    timing.backoff_max = 20ms;
    timing.health_interval = 1h;
    return timing;
}

// Gateways are rated against 0.1.1 here, whatever lies next to the test binary.
std::shared_ptr<gateway::BundledGw> no_sidecar()
{
    gateway::BundledGw::Options options;
    options.locate = [] { return std::optional<std::filesystem::path>(); };
    return std::make_shared<gateway::BundledGw>(options);
}

using Outcome = std::shared_ptr<std::optional<RequestReply>>;

// Runs the scripted daemon, the manager under test and the page requests on the one io_context of
// the test. The rig only refers to that context, so the context has to be created first and
// outlive it.
struct Rig {
    explicit Rig(asio::io_context& io, Timing timing = fast())
        : io(io)
        , daemon(io, dir.path() / "gw.sock")
        , manager(io.get_executor(), timing, no_sidecar())
    {
    }

    // Starts a request without waiting for it and returns a shared slot that stays empty until the
    // answer arrives, so the test can play the daemon's side in the meantime. A `page` of nullopt
    // makes the request come from the native side instead of a page.
    Outcome request(std::string method, json params, std::optional<std::string> page = "page-a")
    {
        auto outcome = std::make_shared<std::optional<RequestReply>>();
        // The coroutine holds its own share of the slot, so the answer has a place to go even when
        // the test has dropped its copy. `this` is captured without ownership: the rig must
        // outlast the request.
        asio::co_spawn(io,
            [this, outcome, method = std::move(method), params = std::move(params), page = std::move(page)]() -> asio::awaitable<void> {
                outcome->emplace(co_await manager.request_from_page("local", method, params, page));
            },
            asio::detached);
        return outcome;
    }

    // The next connection, greeted with `hello`.
    asio::awaitable<std::shared_ptr<FakeConn>> next_connection(json hello = FakeConn::default_hello())
    {
        // The count is taken before accepting because the sink keeps the events of earlier
        // connections. On a reconnect it has to go from 1 to 2; waiting for just one event would
        // return before the client is ready.
        auto const connected = sink->count("gateway.connected");
        auto conn = co_await daemon.accept();
        co_await conn->greet(std::move(hello));
        co_await eventually([&] { return sink->count("gateway.connected") > connected; });
        co_return conn;
    }

    // A page's attach, answered by the daemon.
    asio::awaitable<json> attach(FakeConn& conn, json params, std::optional<std::string> page = "page-a")
    {
        // The request is only started here. Waiting for its outcome at this point would never end
        // well, since the answer is sent by this same coroutine a few lines further down.
        auto outcome = request("session.attach", params, page);
        auto line = co_await conn.read_request();
        // `value` supplies a default when the key is absent, so an attach without a subscription
        // id, such as the one for `s7`, can be answered here too.
        json const answer = { { "subscription_id", params.value("subscription_id", "") } };
        co_await conn.reply(line, answer);
        co_await eventually([&] { return outcome->has_value(); });
        co_return line;
    }

    // The order of the members matters: the directory has to exist before the daemon's socket path
    // is formed in it, and destruction runs backwards, so the manager goes before the sink, the
    // daemon and the directory.
    asio::io_context& io;
    TempDir dir;
    FakeGateway daemon;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    GatewayManager manager;
};

// Carries no id, so nothing ties it to a request the client has made.
json notification(std::string method, json params)
{
    return json { { "method", std::move(method) }, { "params", std::move(params) } };
}

// Makes a comparison independent of order. Duplicates collapse as well, so a test that has to rule
// them out must also check the length of the list.
std::set<std::string> as_set(std::vector<std::string> const& lines)
{
    return { lines.begin(), lines.end() };
}

// Each subscription takes its cursor from a different source. `since` keeps the 12 it was attached
// with and `plain` has none; for `moved` the event 41 replaces 3, for `snap` the snapshot's 0
// replaces -1, and for `native` the replay's 9 replaces 5. `gone` is dropped by its `session_gone`
// detach and must not come back.
TEST(Resubscribe, AReconnectAttachesEveryStoredSubscriptionFromTheNewestCursor)
{
    asio::io_context io;
    Rig rig(io);
    LogCapture log;
    std::vector<std::string> first_lines;
    std::vector<std::string> lines;
    std::vector<json> passed_on;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await rig.manager.connect("local", ConnectTarget::socket(rig.daemon.path()), rig.sink);
        auto conn = co_await rig.next_connection();
        {
            json const params = { { "subscription_id", "since" }, { "session_id", "s1" }, { "since_seq", 12 } };
            co_await rig.attach(*conn, params);
        }
        {
            json const params = { { "subscription_id", "plain" }, { "session_id", "s2" } };
            co_await rig.attach(*conn, params);
        }
        {
            json const params = { { "subscription_id", "moved" }, { "session_id", "s3" }, { "since_seq", 3 }, { "level", "status" } };
            co_await rig.attach(*conn, params);
        }
        {
            json const params = { { "subscription_id", "snap" }, { "session_id", "s4" }, { "since_seq", -1 } };
            co_await rig.attach(*conn, params);
        }
        {
            json const params = { { "subscription_id", "gone" }, { "session_id", "s5" } };
            co_await rig.attach(*conn, params);
        }
        {
            json const params = { { "subscription_id", "native" }, { "session_id", "s6" }, { "since_seq", 5 } };
            co_await rig.attach(*conn, params, std::nullopt);
        }
        // Without a subscription id an attach is an ordinary request: nothing to re-attach.
        {
            json const params = { { "session_id", "s7" } };
            co_await rig.attach(*conn, params);
        }

        // The daemon's notifications; a late event does not take the cursor back.
        std::vector<json> const notes {
            notification("event", { { "subscription_id", "moved" }, { "seq", 41 } }),
            notification("event", { { "subscription_id", "moved" }, { "seq", 40 } }),
            notification("snapshot", { { "subscription_id", "snap" }, { "event_seq", 0 } }),
            notification("detached", { { "subscription_id", "gone" }, { "reason", "session_gone" } }),
            notification("replay", { { "subscription_id", "native" }, { "high_water_seq", 9 }, { "events", json::array() } }),
            notification("event", { { "subscription_id", "unknown" }, { "seq", 1000 } }),
        };
        for (auto const& note : notes)
            co_await conn->send(note);
        // Two events for `moved` and the one for `unknown` make three. That last event is also the
        // last note sent, so once the counts are met the notes before it have gone through the
        // same connection and the cursors are final before the close.
        co_await eventually([&] { return rig.sink->count("event") == 3 && rig.sink->count("replay") == 1; });
        // Saved before the close, so that the last id used on this connection can be compared with
        // the ids on the next one.
        first_lines = conn->lines;
        conn->close();

        // A request made while the connection is down goes after the re-attaches.
        auto again = co_await rig.daemon.accept();
        // The hello is read but left unanswered while `session.list` is requested, and the pause
        // gives the request time to be queued. Answering first would let the re-attaches go out
        // before the request exists, and their order would prove nothing.
        auto hello = co_await again->read_request();
        auto later = rig.request("session.list", json::object());
        co_await gateway::testing::sleep(50ms);
        co_await again->reply(hello, FakeConn::default_hello());
        // Five re-attaches and `session.list` follow the hello; `gone` and the attach for `s7` add
        // no line.
        for (int i = 0; i < 6; ++i)
            (void)co_await again->read_request();
        lines = again->lines;
        // The sink also records the client's own events, such as `gateway.connected`, so only the
        // four methods sent by the daemon are picked out, in the order in which they arrived.
        for (auto const& event : rig.sink->events())
            if (event.method == "event" || event.method == "snapshot" || event.method == "detached" || event.method == "replay")
                passed_on.push_back(notification(event.method, event.params));
        // `min` keeps the resize from padding a short list with nulls: five recorded events stay
        // five and fail the size check below.
        passed_on.resize(std::min<std::size_t>(passed_on.size(), 6));
        rig.daemon.stop();
    });

    // Every notification reached the page as it came, whatever it did to the cursors.
    EXPECT_EQ(passed_on.size(), 6u);
    EXPECT_EQ(passed_on.at(0)["params"]["seq"], 41);
    EXPECT_EQ(passed_on.at(1)["params"]["seq"], 40);
    EXPECT_EQ(passed_on.at(5)["params"]["subscription_id"], "unknown");

    // Stops the test here on a wrong count, because the checks below index up to 6: the hello at
    // 0, the attaches at 1 to 5 and `session.list` at 6.
    ASSERT_EQ(lines.size(), 7u);
    std::vector<std::string> attaches;
    // Starting from the last id of the first connection makes the loop check that ids go on
    // growing across the reconnect, from the new hello onwards, instead of starting over.
    std::uint64_t previous = json::parse(first_lines.back())["id"];
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto const line = json::parse(lines[i]);
        EXPECT_GT(line["id"].get<std::uint64_t>(), previous) << lines[i];
        previous = line["id"];
        if (i >= 1 && i < 6) {
            EXPECT_EQ(line["method"], "session.attach");
            attaches.push_back(line["params"].dump());
        }
    }
    // The stored params, with "since_seq" the cursor (or none), in no particular order.
    EXPECT_EQ(as_set(attaches), (std::set<std::string> {
        R"({"session_id":"s1","since_seq":12,"subscription_id":"since"})",
        R"({"session_id":"s2","subscription_id":"plain"})",
        R"({"level":"status","session_id":"s3","since_seq":41,"subscription_id":"moved"})",
        R"({"session_id":"s4","since_seq":0,"subscription_id":"snap"})",
        R"({"session_id":"s6","since_seq":9,"subscription_id":"native"})",
    }));
    EXPECT_EQ(json::parse(lines[6])["method"], "session.list");
    auto const resubscribed = log.matching("resubscribed host_id=local");
    EXPECT_EQ(as_set(resubscribed), (std::set<std::string> {
        "info resubscribed host_id=local subscription_id=since since_seq=12 why=reconnect",
        "info resubscribed host_id=local subscription_id=plain since_seq=none why=reconnect",
        "info resubscribed host_id=local subscription_id=moved since_seq=41 why=reconnect",
        "info resubscribed host_id=local subscription_id=snap since_seq=0 why=reconnect",
        "info resubscribed host_id=local subscription_id=native since_seq=9 why=reconnect",
    }));
    EXPECT_EQ(resubscribed.size(), 5u);
}

// A `daemon_busy` detach keeps the subscription, unlike `session_gone` above, and is followed by
// timed attaches on the connection that is still open. The test measures the gaps between them,
// then sends an event for the subscription and checks that no further attach comes.
TEST(Resubscribe, APassingDetachIsRetriedWithAGrowingDelayUntilTheGatewayServesItAgain)
{
    asio::io_context io;
    Rig rig(io);
    std::vector<Clock::duration> gaps;
    std::vector<std::string> retry_lines;
    json after_event;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await rig.manager.connect("local", ConnectTarget::socket(rig.daemon.path()), rig.sink);
        auto conn = co_await rig.next_connection();
        {
            json const params = { { "subscription_id", "sub" }, { "session_id", "s" }, { "since_seq", 4 } };
            co_await rig.attach(*conn, params);
        }
        {
            auto const note = notification("event", { { "subscription_id", "sub" }, { "seq", 6 } });
            co_await conn->send(note);
        }
        {
            auto const note = notification("detached", { { "subscription_id", "sub" }, { "reason", "daemon_busy" } });
            co_await conn->send(note);
        }
        // The retries are not answered: only a notification for the subscription ends them.
        auto last = Clock::now();
        for (int i = 0; i < 3; ++i) {
            auto line = co_await conn->read_line();
            auto const now = Clock::now();
            // Measured from the previous line and not from the detach: attaches at 500, 1000 and
            // 2000 ms give gaps of 500, 500 and 1000 ms.
            gaps.push_back(now - last);
            last = now;
            // A missing line is stored as empty text, so `retry_lines` stays as long as `gaps` and
            // one index serves both below.
            retry_lines.push_back(line.value_or(""));
        }
        // The next retry would be due 2000 ms after the last one.
        {
            auto const note = notification("event", { { "subscription_id", "sub" }, { "seq", 7 } });
            co_await conn->send(note);
        }
        // Covers the 2000 ms delay and 500 ms more, which exceeds the 450 ms of lateness accepted
        // for the measured gaps. A retry that was still pending would have been written by the end
        // of it.
        co_await gateway::testing::sleep(2500ms);
        // Had a retry been due, it would stand before this request.
        auto next = rig.request("next", json::object());
        after_event = co_await conn->read_request();
        rig.daemon.stop();
    }, 60s);
    ASSERT_EQ(gaps.size(), 3u);
    // 500 ms after the detach, then 500 and 1000 ms after each retry.
    std::vector<std::chrono::milliseconds> const expected { 500ms, 500ms, 1000ms };
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        SCOPED_TRACE(i);
        // The clock starts only after the detach was sent, so the first gap can come out slightly
        // short; hence the 10 ms. The accepted ranges, 490 to 950 ms and 990 to 1450 ms, do not
        // overlap, so a third delay that failed to double is caught.
        EXPECT_GE(gaps[i], expected[i] - 10ms);
        EXPECT_LT(gaps[i], expected[i] + 450ms);
        auto const line = json::parse(retry_lines[i]);
        EXPECT_EQ(line["method"], "session.attach");
        // The event with seq 6 moved the cursor on from the initial 4 before the detach, and
        // unanswered retries leave it there, so all three ask from 6.
        EXPECT_EQ(line["params"], (json { { "session_id", "s" }, { "since_seq", 6 }, { "subscription_id", "sub" } }));
    }
    EXPECT_EQ(after_event["method"], "next");
}

// Four subscriptions are stored and two must drop out during the reconnect: `old-page` because its
// page has been replaced by page-b, and `detached-later` because its detach is handled first.
// `kept` belongs to the new page and `native` to no page, so both are attached again.
TEST(Resubscribe, PageActionsQueuedDuringAReconnectComeBeforeTheResubscribe)
{
    asio::io_context io;
    Rig rig(io);
    std::vector<std::string> lines;
    std::optional<RequestReply> detached;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await rig.manager.connect("local", ConnectTarget::socket(rig.daemon.path()), rig.sink);
        co_await rig.manager.release_other_pages("page-a");
        auto conn = co_await rig.next_connection();
        {
            json const params = { { "subscription_id", "old-page" }, { "session_id", "s" } };
            co_await rig.attach(*conn, params, "page-a");
        }
        {
            json const params = { { "subscription_id", "detached-later" }, { "session_id", "s" } };
            co_await rig.attach(*conn, params, "page-b");
        }
        {
            json const params = { { "subscription_id", "native" }, { "session_id", "s" } };
            co_await rig.attach(*conn, params, std::nullopt);
        }
        {
            json const params = { { "subscription_id", "kept" }, { "session_id", "s" } };
            co_await rig.attach(*conn, params, "page-b");
        }
        conn->close();

        // While the new connection says hello: the page detaches one subscription and a new
        // page load registers.
        auto again = co_await rig.daemon.accept();
        auto hello = co_await again->read_request();
        // Requested before the hello is answered, so it waits in the queue. If the resubscribe ran
        // ahead of the queue, `detached-later` would be attached again and the detach would need a
        // line to the daemon.
        auto detach = rig.request("session.detach", { { "subscription_id", "detached-later" } }, "page-b");
        // Gives the spawned request time to be queued ahead of the page change; the second pause
        // does the same for the page change ahead of the hello's answer.
        co_await gateway::testing::sleep(50ms);
        co_await rig.manager.release_other_pages("page-b");
        co_await gateway::testing::sleep(50ms);
        co_await again->reply(hello, FakeConn::default_hello());
        co_await eventually([&] { return detach->has_value(); });
        detached = **detach;
        (void)co_await again->read_request();
        (void)co_await again->read_request();
        // Serves as a marker: when it is the fourth line, straight after the hello and two
        // attaches, no third subscription was attached before it.
        auto next = rig.request("next", json::object(), "page-b");
        (void)co_await again->read_request();
        lines = again->lines;
        rig.daemon.stop();
    });
    // The detach is answered without a line; the other page's subscription is never attached.
    ASSERT_TRUE(detached);
    EXPECT_EQ(*detached, RequestReply(json(nullptr)));
    ASSERT_EQ(lines.size(), 4u);
    std::vector<std::string> attached;
    for (std::size_t i = 1; i <= 2; ++i) {
        auto const line = json::parse(lines[i]);
        EXPECT_EQ(line["method"], "session.attach");
        attached.push_back(line["params"]["subscription_id"].get<std::string>());
    }
    EXPECT_EQ(as_set(attached), (std::set<std::string> { "kept", "native" }));
    EXPECT_EQ(json::parse(lines[3])["method"], "next");
}

// The daemon's side of a live connection that answers every health ping with `pong` by itself
// and keeps the other lines for the test.
struct Answering {
    std::shared_ptr<FakeConn> conn;
    // Looked up again for each ping, so a test changes the version the daemon reports by assigning
    // a new value while `run` is going.
    json pong;
    std::deque<json> others;

    // Runs beside the test as a coroutine of its own and ends when the connection yields no more
    // lines.
    asio::awaitable<void> run()
    {
        while (auto line = co_await conn->read_line()) {
            auto request = json::parse(*line);
            // A health ping is another `hello` on the live connection, so the method is enough to
            // tell it from the lines the test wants.
            if (request["method"] == "hello") {
                // The copy fixes this answer before the coroutine suspends in `reply`; an
                // assignment to `pong` in the meantime affects later pings only.
                json const answer = pong;
                co_await conn->reply(request, answer);
            } else {
                others.push_back(std::move(request));
            }
        }
    }

    // The next line that is not a ping; null when none comes.
    asio::awaitable<json> next()
    {
        // The wait can end with the condition unmet, so the queue is checked again before `front`,
        // which must not be called on an empty deque.
        co_await eventually([&] { return !others.empty(); });
        if (others.empty())
            co_return json();
        auto line = std::move(others.front());
        others.pop_front();
        co_return line;
    }
};

// The first connection stores `old` with cursor 7, and the reconnect meets version 0.2.0, which
// holds it back. Changed ping answers then lift the block, set it again and lift it once more.
// Only the first lift may attach `old`: by the second it is already attached on this connection,
// as is `new`.
TEST(Resubscribe, ABlockedGatewayHoldsSubscriptionsUntilTheBlockLifts)
{
    Timing timing = fast();
    // Changes of version reach the client through health pings on the open connection. With the
    // hour set by `fast` the block would not lift while the test runs.
    timing.health_interval = 100ms;
    asio::io_context io;
    Rig rig(io, timing);
    LogCapture log;
    std::optional<RequestReply> refused;
    std::optional<RequestReply> passed;
    json passed_line;
    json unblocked_attach;
    json after_second_lift;
    // Both answers speak protocol 1, so the rating depends on the gateway's version alone,
    // compared with the expected 0.1.1.
    json const too_new = { { "protocol", 1 }, { "gateway_version", "0.2.0" } };
    json const current = { { "protocol", 1 }, { "gateway_version", "0.1.1" } };
    // Counts over the whole test, not since the last call, so each wait below names a running
    // total.
    auto compat_count = [&](char const* status) {
        std::size_t count = 0;
        for (auto const& params : rig.sink->params_of("gateway.compat"))
            count += params["status"] == status;
        return count;
    };
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await rig.manager.connect("local", ConnectTarget::socket(rig.daemon.path()), rig.sink);
        auto conn = co_await rig.next_connection();
        {
            json const params = { { "subscription_id", "old" }, { "session_id", "s" }, { "since_seq", 7 } };
            co_await rig.attach(*conn, params);
        }
        conn->close();

        // A gateway rated incompatible: nothing is attached, and only the methods that greet and
        // update it go through.
        auto blocked = co_await rig.next_connection(too_new);
        auto daemon = std::make_shared<Answering>();
        daemon->conn = blocked;
        daemon->pong = too_new;
        // From here on this loop is the one reader of the connection and the test takes its lines
        // through `next`. A direct read in the test could swallow a ping or lose a line to the
        // loop.
        asio::co_spawn(io, daemon->run(), asio::detached);
        auto list = rig.request("session.list", json::object());
        co_await eventually([&] { return list->has_value(); });
        // This answer comes from the client itself. The daemon's first line other than a ping is
        // the `gateway.update_status` read below, which shows that `session.list` was not passed
        // on.
        refused = **list;
        auto status = rig.request("gateway.update_status", json::object());
        passed_line = co_await daemon->next();
        json const idle = { { "state", "idle" } };
        co_await daemon->conn->reply(passed_line, idle);
        co_await eventually([&] { return status->has_value(); });
        passed = **status;

        // The gateway reports a version that is not blocked: the held subscription goes out.
        daemon->pong = current;
        // The attach is left without an answer, yet `old` counts as attached on this connection
        // from here on, so the second lift must not send it again.
        unblocked_attach = co_await daemon->next();
        auto attach = rig.request("session.attach", { { "subscription_id", "new" }, { "session_id", "s" } });
        auto attach_line = co_await daemon->next();
        json const attached = { { "subscription_id", "new" } };
        co_await daemon->conn->reply(attach_line, attached);
        co_await eventually([&] { return attach->has_value(); });

        // Blocked and lifted again on this connection: both are attached here already.
        daemon->pong = too_new;
        // The reconnect's hello gave the first incompatible rating and this ping gives the second.
        // Waiting for it makes sure the client has seen the block before `pong` changes back.
        co_await eventually([&] { return compat_count("incompatible") == 2; });
        daemon->pong = current;
        // The first connection, the first lift and this one make three.
        co_await eventually([&] { return compat_count("compatible") == 3; });
        // The marker again: an attach sent by the second lift would stand before it and be
        // returned by `next` in its place.
        auto next = rig.request("next", json::object());
        after_second_lift = co_await daemon->next();
        rig.daemon.stop();
    });
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, RequestReply(std::unexpected(GatewayError::incompatible("0.2.0", "0.1.1"))));
    ASSERT_TRUE(passed);
    EXPECT_EQ(*passed, RequestReply(json { { "state", "idle" } }));
    EXPECT_EQ(passed_line["method"], "gateway.update_status");
    EXPECT_EQ(log.matching("gateway blocked by version skew; holding subscriptions instead of resubscribing host_id=local held=1").size(), 1u);
    EXPECT_EQ(unblocked_attach["method"], "session.attach");
    EXPECT_EQ(unblocked_attach["params"], (json { { "session_id", "s" }, { "since_seq", 7 }, { "subscription_id", "old" } }));
    EXPECT_EQ(log.matching("resubscribed host_id=local subscription_id=old since_seq=7 why=gateway no longer blocked").size(), 1u);
    EXPECT_EQ(after_second_lift["method"], "next");
    // Matches a resubscribe for whatever reason, so a total of one rules out another at the
    // blocked reconnect as well as at the second lift.
    EXPECT_EQ(log.matching("resubscribed").size(), 1u);
}

}
