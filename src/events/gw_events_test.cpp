/*
 * Drives events::GwEvents with channels that keep each batch in memory, on an io_context that
 * belongs to the test. The delayed flush is a timer on that context, so it can fire only while a
 * helper runs the context; flushes caused by size or by registering a page happen inside the call
 * itself. The tests use this to tell the two apart: they look at the channel before or after
 * running the context. The last two go through gw_events_register and a GatewayManager, inside a
 * coroutine.
 */
#include "events/gw_events.hpp"

#include "gateway/testing/fake_gateway.hpp"

#include <asio/detached.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace {

using namespace std::chrono_literals;
using gateway::GwEventPayload;
using nlohmann::json;

// Keeps each JSON text it is sent, in order. It inherits gone() from PageChannel, which returns
// false, so GwEvents holds on to it until another page registers.
class RecordingChannel final : public events::PageChannel {
public:
    std::expected<void, std::string> send(std::string json_text) override
    {
        // GwEvents calls send with its own non-recursive mutex held, so a channel must not call
        // back into GwEvents from here.
        std::scoped_lock lock(m_mutex);
        m_batches.push_back(std::move(json_text));
        return {};
    }
    std::vector<std::string> batches() const
    {
        // Returns a copy, so a caller can go through the batches while later sends add to the
        // list.
        std::scoped_lock lock(m_mutex);
        return m_batches;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_batches;
};

// With a one-digit n the item is 62 bytes of JSON plus the padding, so `padding` decides which
// size limit a test reaches.
GwEventPayload event(int n, std::size_t padding = 0)
{
    return { "local", "event", json { { "n", n }, { "pad", std::string(padding, 'p') } } };
}

// The "n" of every item of every batch, batch by batch.
std::vector<std::vector<int>> numbers(std::vector<std::string> const& batches)
{
    std::vector<std::vector<int>> all;
    for (auto const& batch : batches) {
        // Each item must have an integer params.n. A batch headed by the dropped-events notice has
        // none there, so such a batch has to be parsed by the test itself.
        auto const items = json::parse(batch);
        std::vector<int> ns;
        for (auto const& item : items)
            ns.push_back(item["params"]["n"].get<int>());
        all.push_back(ns);
    }
    return all;
}

void run_for(asio::io_context& io, std::chrono::milliseconds duration)
{
    // An io_context that has run out of work stays stopped, and a later run would return at once
    // without this.
    io.restart();
    io.run_for(duration);
}

TEST(GwEvents, JoinsEventsOfAFewMillisecondsIntoOneBatch)
{
    asio::io_context io;
    events::GwEvents events(io.get_executor());
    auto page = std::make_shared<RecordingChannel>();
    events.register_page(page);

    events.push_payload(event(1));
    // 5 ms is short of the 16 ms delay. The second event joins the waiting batch and starts no
    // timer of its own, so both leave when the first one's timer ends.
    run_for(io, 5ms);
    events.push_payload(event(2));
    // Nothing leaves before the batch's time has come.
    EXPECT_TRUE(page->batches().empty());
    run_for(io, 40ms);
    ASSERT_EQ(page->batches().size(), 1u);
    // Compares the raw text, which also checks the brackets and the comma that the batch adds
    // around the items.
    EXPECT_EQ(page->batches()[0],
        R"([{"host_id":"local","method":"event","params":{"n":1,"pad":""}},{"host_id":"local","method":"event","params":{"n":2,"pad":""}}])");

    // The next event starts a batch of its own.
    events.push(R"({"host_id":"local","method":"a","params":{"n":3}},{"host_id":"local","method":"b","params":{"n":4}})");
    run_for(io, 40ms);
    EXPECT_EQ(numbers(page->batches()), (std::vector<std::vector<int>> { { 1, 2 }, { 3, 4 } }));
}

TEST(GwEvents, ALargeBatchLeavesAtOnce)
{
    asio::io_context io;
    events::GwEvents events(io.get_executor());
    auto page = std::make_shared<RecordingChannel>();
    events.register_page(page);

    events.push_payload(event(1));
    // 300,000 bytes of padding exceed FLUSH_BYTES (262,144), so this push sends both events
    // itself. The timer started by event 1 stays pending, and the burst below starts no second
    // one.
    events.push_payload(event(2, 300'000));
    // Sent within the push, without waiting for the delayed flush.
    EXPECT_EQ(numbers(page->batches()), (std::vector<std::vector<int>> { { 1, 2 } }));

    // A burst leaves in pieces of about 256 KiB, in order.
    for (int n = 3; n < 3 + 200; ++n)
        events.push_payload(event(n, 10'000));
    // Each item is a little over 10,060 bytes, so 26 stay under the limit and the 27th reaches it.
    // The 200 events make 7 full batches (189 events); the remaining 11 wait for the timer, which
    // runs here.
    run_for(io, 40ms);
    auto const batches = page->batches();
    std::vector<int> order;
    for (std::size_t i = 1; i < batches.size(); ++i) {
        if (i + 1 < batches.size()) {
            // Batch 0 was checked above and the last one is the remainder, so neither has to reach
            // the limit. A full batch was below the limit before its final item, so it exceeds it
            // by less than one item.
            EXPECT_GE(batches[i].size(), events::FLUSH_BYTES);
            EXPECT_LT(batches[i].size(), events::FLUSH_BYTES + 11'000);
        }
        auto const in_batch = numbers({ batches[i] });
        order.insert(order.end(), in_batch[0].begin(), in_batch[0].end());
    }
    std::vector<int> expected;
    for (int n = 3; n < 3 + 200; ++n)
        expected.push_back(n);
    EXPECT_EQ(order, expected);
}

TEST(GwEvents, HoldsEventsUntilAPageRegistersAndTheLastPageWins)
{
    asio::io_context io;
    events::GwEvents events(io.get_executor());
    for (int n = 1; n <= 3; ++n)
        events.push_payload(event(n));
    // The timer fires with no channel and leaves the batch in place, as it is far below the held
    // limit.
    run_for(io, 40ms);

    auto first = std::make_shared<RecordingChannel>();
    events.register_page(first);
    // Registering sends the held batch within the call, so the context need not run first.
    EXPECT_EQ(numbers(first->batches()), (std::vector<std::vector<int>> { { 1, 2, 3 } }));

    auto second = std::make_shared<RecordingChannel>();
    // The batch is empty by now, so the second page is sent nothing on registering; events already
    // delivered are not repeated.
    events.register_page(second);
    events.push_payload(event(4));
    run_for(io, 40ms);
    EXPECT_EQ(numbers(first->batches()), (std::vector<std::vector<int>> { { 1, 2, 3 } }));
    EXPECT_EQ(numbers(second->batches()), (std::vector<std::vector<int>> { { 4 } }));
}

// Runs `io` until `condition` holds; false when `limit` passed first.
bool run_until(asio::io_context& io, std::function<bool()> const& condition, std::chrono::milliseconds limit = 10s)
{
    auto const until = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the context runs, so one that already holds returns at once.
    // The limit is checked only between slices of up to 2 ms.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        io.restart();
        io.run_for(2ms);
    }
    return true;
}

TEST(GwEvents, DropsHeldEventsBeyondTheBoundAndTellsTheNextPageHowMany)
{
    asio::io_context io;
    events::GwEvents events(io.get_executor());
    gateway::testing::LogCapture log("events");
    // Events of a little over 1 MiB each: the 64th takes the held text beyond 64 MiB, twice over.
    int const count = static_cast<int>(events::HELD_LIMIT_BYTES / (1 << 20));
    // The count is 64 in both rounds: the held counter restarts at zero after a drop, and the
    // notice is not counted as a push.
    auto const warning = "no page is listening for gateway events; dropping the held ones events=" + std::to_string(count);
    for (int round = 1; round <= 2; ++round) {
        // 63 events come to 63 MiB and a few KB, still under the limit; the 64th crosses it. In
        // the second round the notice at the head adds too little to change that.
        for (int n = 0; n < count; ++n)
            events.push_payload(event(n, 1 << 20));
        ASSERT_TRUE(run_until(io, [&] { return log.matching(warning).size() == static_cast<std::size_t>(round); }));
    }

    // Holding starts again, behind the notice of what was dropped.
    events.push_payload(event(1000));
    auto page = std::make_shared<RecordingChannel>();
    events.register_page(page);
    ASSERT_EQ(page->batches().size(), 1u);
    auto const items = json::parse(page->batches()[0]);
    // The count adds up over both drops, 64 + 64 = 128, because only a delivery to a page resets
    // it.
    EXPECT_EQ(items, (json { { { "host_id", "" }, { "method", "gateway.events_dropped" }, { "params", { { "count", 2 * count } } } },
                         json::parse(R"({"host_id":"local","method":"event","params":{"n":1000,"pad":""}})") }));

    // Told once: the next batch is the events alone.
    events.push_payload(event(1001));
    ASSERT_TRUE(run_until(io, [&] { return page->batches().size() == 2; }));
    EXPECT_EQ(numbers({ page->batches()[1] }), (std::vector<std::vector<int>> { { 1001 } }));
}

// A page whose document has been replaced receives nothing more; its events wait for the next page.
TEST(GwEvents, APageThatHasGoneReceivesNothingMore)
{
    class GoingChannel final : public events::PageChannel {
    public:
        std::expected<void, std::string> send(std::string json_text) override
        {
            std::scoped_lock lock(m_mutex);
            m_batches.push_back(std::move(json_text));
            return {};
        }
        // Read at each flush of a non-empty batch, so setting m_gone takes effect at the next
        // flush, not at once.
        bool gone() const override { return m_gone; }
        std::vector<std::string> batches() const
        {
            std::scoped_lock lock(m_mutex);
            return m_batches;
        }
        std::atomic<bool> m_gone = false;

    private:
        mutable std::mutex m_mutex;
        std::vector<std::string> m_batches;
    };

    asio::io_context io;
    events::GwEvents events(io.get_executor());
    auto first = std::make_shared<GoingChannel>();
    events.register_page(first);
    events.push_payload(event(1));
    ASSERT_TRUE(run_until(io, [&] { return first->batches().size() == 1; }));

    first->m_gone = true;
    // Event 2 only starts the timer. Event 3 takes the batch past FLUSH_BYTES, and that flush
    // finds the page gone, drops the channel and keeps the text. Event 4 joins the same held
    // batch.
    events.push_payload(event(2));
    events.push_payload(event(3, 300 * 1024)); // a batch that leaves at once, too
    events.push_payload(event(4));
    // The page that registers next takes everything held since.
    auto second = std::make_shared<RecordingChannel>();
    events.register_page(second);
    ASSERT_TRUE(run_until(io, [&] {
        std::size_t items = 0;
        for (auto const& batch : numbers(second->batches()))
            items += batch.size();
        return items == 3;
    }));
    EXPECT_EQ(numbers(first->batches()), (std::vector<std::vector<int>> { { 1 } }));
    // Flattened, so the check is on order and completeness and not on how the events were split
    // into batches.
    std::vector<int> got;
    for (auto const& batch : numbers(second->batches()))
        got.insert(got.end(), batch.begin(), batch.end());
    EXPECT_EQ(got, (std::vector<int> { 2, 3, 4 }));
}

TEST(GwEventsRegister, TellsEveryHostWithoutWaitingForAFullQueue)
{
    using gateway::ConnectTarget;
    gateway::Timing timing;
    // A host that is never reachable and whose queued requests never give up.
    timing.request_base = std::chrono::hours(1);
    // With both times at an hour, no retry or expiry can free the queue during the test, so a
    // registration that waited for room would run past the 20 seconds allowed below.
    timing.backoff_initial = std::chrono::hours(1);
    asio::io_context io;
    gateway::testing::TempDir dir;
    gateway::GatewayManager manager(io.get_executor(), timing);
    events::GwEvents events(io.get_executor());
    auto sink = std::make_shared<gateway::testing::RecordingSink>();
    auto page = std::make_shared<RecordingChannel>();
    bool registered = false;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await manager.connect("local", ConnectTarget::socket(dir.path() / "nowhere.sock"), sink);
        for (int i = 0; i < 300; ++i) {
            asio::co_spawn(io, [&manager]() -> asio::awaitable<void> {
                (void)co_await manager.request("local", "session.list", json::object());
            }, asio::detached);
        }
        // Lets the spawned requests start and fill the queue before the page registers.
        co_await gateway::testing::sleep(50ms);
        co_await events::gw_events_register(events, manager, page, "page-1");
        // Reached only once the registration has returned, which is what the test checks.
        registered = true;
    }, std::chrono::seconds(20));
    EXPECT_TRUE(registered);
}

TEST(GwEventsRegister, ANewPageLoadIsToldTheConnectionsState)
{
    asio::io_context io;
    gateway::testing::TempDir dir;
    gateway::testing::FakeGateway daemon(io, dir.path() / "gw.sock");
    gateway::GatewayManager manager(io.get_executor());
    events::GwEvents events(io.get_executor());
    // The actor's events go into the batches, as the shell's sink sends them.
    struct ToEvents final : gateway::EventSink {
        explicit ToEvents(events::GwEvents& events)
            : target(events)
        {
        }
        void emit(GwEventPayload payload) override { target.push_payload(std::move(payload)); }
        events::GwEvents& target;
    };
    auto first = std::make_shared<RecordingChannel>();
    auto second = std::make_shared<RecordingChannel>();
    // Joins the names across batches, since the timing of the flushes decides how events are
    // grouped.
    auto methods = [](RecordingChannel const& channel) {
        std::vector<std::string> names;
        for (auto const& batch : channel.batches())
            for (auto const& item : json::parse(batch))
                names.push_back(item["method"]);
        return names;
    };
    std::vector<std::string> after_same_page;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await events::gw_events_register(events, manager, first, "page-1");
        co_await manager.connect("local", gateway::ConnectTarget::socket(daemon.path()), std::make_shared<ToEvents>(events));
        auto conn = co_await daemon.accept();
        co_await conn->greet();
        co_await gateway::testing::eventually([&] { return methods(*first).size() == 2; });
        // The same page again: nothing to replay.
        co_await events::gw_events_register(events, manager, first, "page-1");
        // Longer than the 16 ms flush delay, so a replayed event would have reached the channel
        // before the names are copied.
        co_await gateway::testing::sleep(50ms);
        after_same_page = methods(*first);
        // A new page load gets the state of the connection.
        co_await events::gw_events_register(events, manager, second, "page-2");
        co_await gateway::testing::eventually([&] { return methods(*second).size() == 2; });
        daemon.stop();
    });
    EXPECT_EQ(after_same_page, (std::vector<std::string> { "gateway.compat", "gateway.connected" }));
    EXPECT_EQ(methods(*second), (std::vector<std::string> { "gateway.compat", "gateway.connected" }));
}

}
