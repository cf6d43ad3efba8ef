// An asynchronous reader-writer lock for the account's long holds (a sign-out, a session check, a
// registration): a coroutine that has to wait parks instead of blocking its thread. A writer that
// waits holds back new readers, so a sign-out is not starved by a stream of registrations.
//
//   co_await lock.lock_shared();  ...  lock.unlock_shared();
#pragma once

#include "rt/detail/waiters.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>

namespace account::detail {

class AsyncRwLock {
public:
    AsyncRwLock()
        : m_state(std::make_shared<State>())
    {
    }

    asio::awaitable<void> lock() { co_await acquire(true); }
    asio::awaitable<void> lock_shared() { co_await acquire(false); }

    // Takes the lock for writing when it is free at once.
    bool try_lock()
    {
        std::scoped_lock lock(m_state->mutex);
        return m_state->take(true, false);
    }

    void unlock()
    {
        std::scoped_lock lock(m_state->mutex);
        m_state->writer = false;
        m_state->waiters.wake_all(WOKEN);
    }

    void unlock_shared()
    {
        std::scoped_lock lock(m_state->mutex);
        if (--m_state->readers == 0)
            m_state->waiters.wake_all(WOKEN);
    }

private:
    struct State {
        std::mutex mutex;
        int readers = 0;
        bool writer = false;
        int waiting_writers = 0;
        rt::detail::Waiters<int> waiters;

        // Under the mutex.
        bool take(bool exclusive, bool counted_as_waiting)
        {
            if (exclusive) {
                if (writer || readers > 0)
                    return false;
                writer = true;
                if (counted_as_waiting)
                    --waiting_writers;
                return true;
            }
            if (writer || waiting_writers > 0)
                return false;
            ++readers;
            return true;
        }
    };

    asio::awaitable<void> acquire(bool exclusive)
    {
        auto state = m_state;
        {
            std::scoped_lock lock(state->mutex);
            if (state->take(exclusive, false))
                co_return;
            if (exclusive)
                ++state->waiting_writers;
        }
        // Every release wakes all waits (WOKEN); each one tries again under the mutex, where the
        // ready check takes the lock (TAKEN) or parks the wait once more.
        for (;;) {
            int const result = co_await rt::detail::async_wait<int>(state, &State::waiters,
                [exclusive](State& s) -> std::optional<int> {
                    if (s.take(exclusive, exclusive))
                        return TAKEN;
                    return std::nullopt;
                },
                CANCELLED, asio::use_awaitable);
            if (result == TAKEN)
                co_return;
        }
    }

    static constexpr int TAKEN = 1;
    static constexpr int WOKEN = 2;
    static constexpr int CANCELLED = 3;

    std::shared_ptr<State> m_state;
};

}
