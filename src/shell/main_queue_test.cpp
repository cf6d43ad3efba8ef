/*
 * Exercises MainQueue on a private GLib main context, so that nothing depends on the default one.
 * Each test builds an OwnContext, attaches a queue to it, posts calls and then turns the loop by
 * hand, through run_until or through bare non-blocking iterations. Posted calls run only inside
 * those iterations, on the test's thread, so they may write to the test's locals without a lock.
 */
#include "shell/main_queue.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A main context of the test's own, run on the test's thread until a condition holds or a
// generous limit passes.
class OwnContext {
public:
    OwnContext()
        : m_context(g_main_context_new())
    {
        g_main_context_push_thread_default(m_context);
        // Wakes the loop now and then, so that a condition set by another thread is seen even
        // when nothing was posted after it.
        m_tick = g_timeout_source_new(20);
        // Must keep returning G_SOURCE_CONTINUE: a tick removed after its first firing would leave
        // the blocking iteration in run_until with nothing to wake it.
        g_source_set_callback(m_tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        g_source_attach(m_tick, m_context);
    }
    ~OwnContext()
    {
        // Destroying detaches the tick from the context, while the unref gives up the reference
        // held since g_timeout_source_new.
        g_source_destroy(m_tick);
        g_source_unref(m_tick);
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }
    OwnContext(OwnContext const&) = delete;
    OwnContext& operator=(OwnContext const&) = delete;

    GMainContext* get() const { return m_context; }

    bool run_until(std::function<bool()> const& done, std::chrono::milliseconds limit = 30s)
    {
        // The limit is looked at only between iterations, so a posted call that never returns is
        // not cut short.
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            g_main_context_iteration(m_context, TRUE);
        }
        return true;
    }

private:
    GMainContext* m_context;
    GSource* m_tick;
};

TEST(MainQueue, CallsFromManyThreadsRunOnTheContextsThreadEachThreadsInItsOrder)
{
    OwnContext context;
    shell::MainQueue queue(context.get());
    constexpr int THREADS = 4;
    constexpr int CALLS = 2000;
    auto const main_thread = std::this_thread::get_id();
    std::vector<std::vector<int>> seen(THREADS);
    std::atomic<int> off_thread {0};
    std::vector<std::thread> posters;
    for (int t = 0; t < THREADS; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < CALLS; ++i)
                queue.post([&, t, i] {
                    if (std::this_thread::get_id() != main_thread)
                        ++off_thread;
                    // No lock is needed: the calls run on the thread that also reads `seen` in
                    // all_seen, and the posting threads never touch it.
                    seen[t].push_back(i);
                });
        });
    auto all_seen = [&] {
        for (auto const& calls : seen)
            if (calls.size() < CALLS)
                return false;
        return true;
    };
    // EXPECT rather than ASSERT, because a time-out must still reach the joins below: destroying a
    // joinable std::thread ends the process.
    EXPECT_TRUE(context.run_until(all_seen));
    for (auto& poster : posters)
        poster.join();
    EXPECT_EQ(off_thread.load(), 0);
    for (int t = 0; t < THREADS; ++t) {
        SCOPED_TRACE(t);
        std::vector<int> expected(CALLS);
        for (int i = 0; i < CALLS; ++i)
            expected[i] = i;
        EXPECT_EQ(seen[t], expected);
    }
}

TEST(MainQueue, ACallPostedByACallRunsAfterThoseAlreadyWaiting)
{
    OwnContext context;
    shell::MainQueue queue(context.get());
    std::vector<char const*> order;
    queue.post([&] {
        order.push_back("first");
        queue.post([&] { order.push_back("posted by first"); });
    });
    // Posted before the loop turns, so it shares a batch with the first call. What the first call
    // posts lands in the emptied deque and waits for the next dispatch.
    queue.post([&] { order.push_back("second"); });
    EXPECT_TRUE(context.run_until([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<char const*> { "first", "second", "posted by first" }));
}

TEST(MainQueue, AQueueDroppedBeforeItsCallsRanLetsGoOfThemUnrun)
{
    OwnContext context;
    auto held = std::make_shared<int>(0);
    bool ran = false;
    {
        shell::MainQueue queue(context.get());
        for (int i = 0; i < 3; ++i)
            queue.post([held, &ran] { ran = true; });
        // One reference here and one in each of the three waiting calls: 1 + 3 = 4. Dropping the
        // queue destroys the calls, which brings the count back to 1.
        EXPECT_EQ(held.use_count(), 4);
    }
    EXPECT_EQ(held.use_count(), 1);
    // Nothing of the queue is left in the loop to run.
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    EXPECT_FALSE(ran);
}

TEST(MainQueue, ACallThatDropsItsQueueEndsTheRestOfItsRound)
{
    OwnContext context;
    auto queue = std::make_unique<shell::MainQueue>(context.get());
    std::vector<int> ran;
    queue->post([&] {
        ran.push_back(1);
        // Drops the queue from inside its own dispatch. Both calls have already moved to the
        // dispatch's local batch, so the destructor finds none to discard; the `closed` flag it
        // sets is what stops the second.
        queue.reset();
    });
    queue->post([&] { ran.push_back(2); });
    EXPECT_TRUE(context.run_until([&] { return !queue; }));
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    EXPECT_EQ(ran, std::vector<int> { 1 });
}

}
