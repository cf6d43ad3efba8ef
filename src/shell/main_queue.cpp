#include "shell/main_queue.hpp"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

namespace shell {

namespace {

struct Pending {
    std::mutex mutex;
    std::deque<std::function<void()>> calls;
    // The source is due: a post after this one needs no wake-up of its own.
    bool armed = false;
    // Set once the queue is dropped: what has not started by then never does.
    std::atomic<bool> closed = false;
};

// GLib allocates the source and keeps it alive while it dispatches, so the queue's state lives in
// it: a queue dropped on another thread mid-dispatch leaves nothing dangling.
struct QueueSource {
    GSource base;
    Pending* pending;
};

gboolean dispatch(GSource* source, GSourceFunc, gpointer)
{
    auto& pending = *reinterpret_cast<QueueSource*>(source)->pending;
    std::deque<std::function<void()>> batch;
    {
        std::scoped_lock lock(pending.mutex);
        batch.swap(pending.calls);
        pending.armed = false;
        g_source_set_ready_time(source, -1);
    }
    // Only what was posted before this dispatch runs now; what its calls post waits for the next
    // round of the loop, as a source of its own would.
    for (auto& call : batch) {
        if (pending.closed)
            break;
        call();
    }
    return G_SOURCE_CONTINUE;
}

void finalize(GSource* source)
{
    delete reinterpret_cast<QueueSource*>(source)->pending;
}

GSourceFuncs FUNCS = { nullptr, nullptr, dispatch, finalize, nullptr, nullptr };

}

MainQueue::MainQueue(GMainContext* context)
    : m_source(g_source_new(&FUNCS, sizeof(QueueSource)))
{
    reinterpret_cast<QueueSource*>(m_source)->pending = new Pending;
    g_source_set_priority(m_source, G_PRIORITY_DEFAULT);
    g_source_set_name(m_source, "shell::MainQueue");
    g_source_attach(m_source, context);
}

MainQueue::~MainQueue()
{
    auto& pending = *reinterpret_cast<QueueSource*>(m_source)->pending;
    std::deque<std::function<void()>> dropped;
    {
        std::scoped_lock lock(pending.mutex);
        pending.closed = true;
        dropped.swap(pending.calls);
    }
    g_source_destroy(m_source);
    g_source_unref(m_source);
}

void MainQueue::post(std::function<void()> fn)
{
    auto& pending = *reinterpret_cast<QueueSource*>(m_source)->pending;
    std::scoped_lock lock(pending.mutex);
    pending.calls.push_back(std::move(fn));
    if (!pending.armed) {
        pending.armed = true;
        g_source_set_ready_time(m_source, 0);
    }
}

}
