// Waits of the forwarder that other threads end: a flag that turns true once (a machine removed, a
// forward stopped), a lock that a coroutine may wait for, and a time limit around one operation.
// Every wait honours per-operation cancellation, so it can lose a race of the awaitable operators.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace gw_net::detail {

// Completions parked until someone wakes them (true) or their wait is cancelled (false). Guarded
// by its owner's mutex.
class Parked {
public:
    using Resume = std::function<void(bool)>;

    std::uint64_t park(Resume resume)
    {
        auto const id = ++m_last;
        m_waiting.emplace(id, std::move(resume));
        return id;
    }

    std::optional<Resume> take(std::uint64_t id)
    {
        auto found = m_waiting.find(id);
        if (found == m_waiting.end())
            return std::nullopt;
        auto resume = std::move(found->second);
        m_waiting.erase(found);
        return resume;
    }

    std::optional<Resume> take_first()
    {
        if (m_waiting.empty())
            return std::nullopt;
        return take(m_waiting.begin()->first);
    }

    std::map<std::uint64_t, Resume> take_all() { return std::exchange(m_waiting, {}); }

private:
    std::uint64_t m_last = 0;
    std::map<std::uint64_t, Resume> m_waiting;
};

// A completion handler as a copyable function that posts it to its own executor.
template <class Handler>
Parked::Resume resume_of(Handler handler)
{
    auto shared = std::make_shared<Handler>(std::move(handler));
    return [shared](bool woken) {
        auto executor = asio::get_associated_executor(*shared);
        asio::post(executor, [shared, woken]() mutable { std::move (*shared)(woken); });
    };
}

// Parks a wait on `owner` (which has `mutex` and `parked`) unless `ready(owner)`, called under the
// mutex, says it can go on now. Completes with true, or false when cancelled.
template <class Owner, class Ready>
asio::awaitable<bool> park_on(std::shared_ptr<Owner> owner, Ready ready)
{
    return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [](auto handler, std::shared_ptr<Owner> owner, Ready ready) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::unique_lock lock(owner->mutex);
            if (ready(*owner)) {
                lock.unlock();
                resume_of(std::move(handler))(true);
                return;
            }
            auto const id = owner->parked.park(resume_of(std::move(handler)));
            if (slot.is_connected()) {
                slot.assign([owner, id](asio::cancellation_type) {
                    std::unique_lock lock(owner->mutex);
                    auto resume = owner->parked.take(id);
                    lock.unlock();
                    if (resume)
                        (*resume)(false);
                });
            }
        },
        asio::use_awaitable, std::move(owner), std::move(ready));
}

// A boolean that starts false and turns true once; waiters finish as soon as it is true.
class Flag {
public:
    Flag() : m_state(std::make_shared<State>()) { }

    bool is_set() const
    {
        std::scoped_lock lock(m_state->mutex);
        return m_state->set;
    }

    // Turns it true and wakes every waiter. Any thread.
    void set() const
    {
        std::map<std::uint64_t, Parked::Resume> woken;
        {
            std::scoped_lock lock(m_state->mutex);
            m_state->set = true;
            woken = m_state->parked.take_all();
        }
        for (auto& [id, resume] : woken)
            resume(true);
    }

    // Finishes once the flag is true; at once when it is already.
    asio::awaitable<void> wait() const
    {
        // A cancelled wait just ends: the race that cancelled it decides what happens next.
        auto state = m_state;
        (void)co_await park_on(state, [](State& s) { return s.set; });
    }

private:
    struct State {
        std::mutex mutex;
        bool set = false;
        Parked parked;
    };
    std::shared_ptr<State> m_state;
};

// A lock for coroutines: waiting for it parks the coroutine, not the thread.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex const* owner) : m_owner(owner) { }
        Guard(Guard&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) { }
        Guard& operator=(Guard&& other) noexcept
        {
            release();
            m_owner = std::exchange(other.m_owner, nullptr);
            return *this;
        }
        ~Guard() { release(); }
        explicit operator bool() const { return m_owner != nullptr; }
        void release()
        {
            if (auto owner = std::exchange(m_owner, nullptr))
                owner->unlock();
        }

    private:
        AsyncMutex const* m_owner = nullptr;
    };

    AsyncMutex() : m_state(std::make_shared<State>()) { }

    // The lock without waiting, or an empty guard when someone holds it.
    Guard try_lock() const
    {
        std::scoped_lock lock(m_state->mutex);
        if (m_state->locked)
            return Guard();
        m_state->locked = true;
        return Guard(this);
    }

    // Waits for the lock; an empty guard when the wait was cancelled.
    asio::awaitable<Guard> lock() const
    {
        auto state = m_state;
        bool const got = co_await park_on(state, [](State& s) {
            if (s.locked)
                return false;
            s.locked = true;
            return true;
        });
        co_return got ? Guard(this) : Guard();
    }

private:
    void unlock() const
    {
        std::unique_lock lock(m_state->mutex);
        // The lock passes straight to the oldest waiter.
        if (auto next = m_state->parked.take_first()) {
            lock.unlock();
            (*next)(true);
            return;
        }
        m_state->locked = false;
    }

    struct State {
        std::mutex mutex;
        bool locked = false;
        Parked parked;
    };
    std::shared_ptr<State> m_state;
};

// The operation's result, or none when `limit` ran out first (the operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit, asio::awaitable<T> operation)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto raced = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 0)
        co_return std::move(std::get<0>(raced));
    co_return std::nullopt;
}

}
