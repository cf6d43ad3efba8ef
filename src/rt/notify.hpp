// A notify signal: one task waits until another tells it to go on. `notify_one` wakes the longest
// waiting wait, or, when nobody waits, lets the next wait finish at once; several such signals
// count as one. `notify_waiters` wakes every wait that is waiting now and keeps nothing for later.
// A wait that is cancelled just after `notify_one` woke it passes the signal on.
//
//   rt::Notify redial;
//   redial.notify_one();                       // any thread
//   co_await rt::with_timeout(redial.wait(), backoff);
#pragma once

#include "rt/detail/waiters.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>

namespace rt {

class Notify {
public:
    Notify()
        : m_state(std::make_shared<State>())
    {
    }
    Notify(Notify const&) = delete;
    Notify& operator=(Notify const&) = delete;
    // Waits still waiting finish with false.
    ~Notify()
    {
        std::scoped_lock lock(m_state->mutex);
        m_state->waiters.wake_all(Wake::cancelled);
    }

    // Any thread.
    void notify_one()
    {
        std::scoped_lock lock(m_state->mutex);
        m_state->notify_one();
    }

    // Any thread.
    void notify_waiters()
    {
        std::scoped_lock lock(m_state->mutex);
        m_state->waiters.wake_all(Wake::all);
    }

    // True once notified; false when the wait was cancelled or the Notify went away.
    asio::awaitable<bool> wait() { return wait_on(m_state); }

private:
    enum class Wake {
        one,       // by notify_one: the signal is this wait's alone
        all,       // by notify_waiters
        cancelled, // the wait was cancelled, or the Notify went away
    };

    struct State {
        std::mutex mutex;
        bool permit = false;
        detail::Waiters<Wake> waiters;

        // Under the mutex.
        void notify_one()
        {
            if (!waiters.wake_first(Wake::one))
                permit = true;
        }
    };

    static asio::awaitable<bool> wait_on(std::shared_ptr<State> state)
    {
        Wake const wake = co_await detail::async_wait<Wake>(state, &State::waiters,
            [](State& s) -> std::optional<Wake> {
                if (!s.permit)
                    return std::nullopt;
                s.permit = false;
                return Wake::one;
            },
            Wake::cancelled, asio::use_awaitable);
        if (wake == Wake::cancelled)
            co_return false;
        if (detail::stopped(co_await asio::this_coro::cancellation_state)) {
            if (wake == Wake::one) {
                std::scoped_lock lock(state->mutex);
                state->notify_one();
            }
            co_return false;
        }
        co_return true;
    }

    std::shared_ptr<State> m_state;
};

}
