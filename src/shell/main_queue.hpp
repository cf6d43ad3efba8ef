// Hands functions from any thread to the thread that runs a GLib main context, where they run one
// after the other in the order they were posted.
//
//   shell::MainQueue queue;                        // on the main thread, for its default context
//   queue.post([reply = std::move(reply)] { ... }); // from any thread
//
// One source serves every call: a burst of answers from another thread costs the loop one wake-up
// and one dispatch, where a source of its own per call costs a wake-up, an attach and a dispatch
// each.
#pragma once

#include <functional>

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace shell {

class MainQueue {
public:
    // `context` null means the default main context. Any thread.
    explicit MainQueue(GMainContext* context = nullptr);
    // Any thread. Calls that have not started are dropped without running; one running meanwhile on
    // the context's thread is not waited for, and none starts after it.
    ~MainQueue();
    MainQueue(MainQueue const&) = delete;
    MainQueue& operator=(MainQueue const&) = delete;

    // Any thread. `fn` runs on the context's thread, after every call posted before it.
    void post(std::function<void()> fn);

private:
    GSource* m_source;
};

}
