// The handle of one sign-in attempt's polling task: the state holds it, and replacing the state
// stops the task. Stopping is cooperative: the task's wait wakes at once, and a request in flight
// is let finish, after which the task sees the stop and ends without touching the state.
#pragma once

#include "account/account.hpp"
#include "rt/notify.hpp"

#include <atomic>

namespace account {

class PollHandle {
public:
    // Any thread; never waits.
    void stop()
    {
        m_stopped.store(true);
        m_wake.notify_one();
    }
    bool stopped() const { return m_stopped.load(); }
    // True when woken by `stop`.
    asio::awaitable<bool> wait() { return m_wake.wait(); }

private:
    std::atomic<bool> m_stopped {false};
    rt::Notify m_wake;
};

}
