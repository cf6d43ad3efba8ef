// A watch value: the latest value of something that changes (a host's version rating, its dial
// target), a version counter raised by every send, and a wait for the next change. One sender
// publishes; any number of receivers read the latest value and wait for changes. Thread-safe.
//
//   auto [target_tx, target_rx] = rt::watch(ConnectTarget::local());
//   target_tx.send(new_target);                       // any thread
//   if (co_await target_rx.changed()) dial(target_rx.value_and_mark_seen());
#pragma once

#include "rt/detail/waiters.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace rt {

enum class WatchError {
    closed,    // the sender has gone and no unseen value is left
    cancelled, // the wait was cancelled
};

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T initial)
        : value(std::move(initial))
    {
    }
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    Waiters<bool> waiters; // woken with true, or false when cancelled
};

}

template <class T>
class WatchReceiver {
public:
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : m_state(std::move(state))
        , m_seen(seen)
    {
    }

    // A copy of the latest value; does not mark it seen. Any thread.
    T value() const
    {
        std::scoped_lock lock(m_state->mutex);
        return m_state->value;
    }

    // A copy of the latest value, marked seen.
    T value_and_mark_seen()
    {
        std::scoped_lock lock(m_state->mutex);
        m_seen = m_state->version;
        return m_state->value;
    }

    void mark_seen()
    {
        std::scoped_lock lock(m_state->mutex);
        m_seen = m_state->version;
    }

    // Whether a value was sent since this receiver last marked one seen.
    bool has_changed() const
    {
        std::scoped_lock lock(m_state->mutex);
        return m_state->version != m_seen;
    }

    std::uint64_t version() const
    {
        std::scoped_lock lock(m_state->mutex);
        return m_state->version;
    }

    // Finishes once a value newer than the last seen one is there (at once when there is one
    // already) and marks the latest value seen. Fails with closed when the sender has gone and
    // nothing unseen is left. A cancelled wait marks nothing seen. The receiver must outlive it.
    asio::awaitable<std::expected<void, WatchError>> changed()
    {
        using Result = std::expected<void, WatchError>;
        auto state = m_state;
        while (true) {
            {
                std::scoped_lock lock(state->mutex);
                if (state->version != m_seen) {
                    m_seen = state->version;
                    co_return Result();
                }
                if (state->closed)
                    co_return Result(std::unexpect, WatchError::closed);
            }
            std::uint64_t const seen = m_seen;
            bool const woken = co_await detail::async_wait<bool>(state, &detail::WatchState<T>::waiters,
                [seen](detail::WatchState<T>& s) -> std::optional<bool> {
                    if (s.version != seen || s.closed)
                        return true;
                    return std::nullopt;
                },
                false, asio::use_awaitable);
            if (!woken || detail::stopped(co_await asio::this_coro::cancellation_state))
                co_return Result(std::unexpect, WatchError::cancelled);
        }
    }

private:
    std::shared_ptr<detail::WatchState<T>> m_state;
    std::uint64_t m_seen;
};

template <class T>
class WatchSender {
public:
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state)
        : m_state(std::move(state))
    {
    }
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept
    {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~WatchSender() { close(); }

    // Replaces the value, raises the version and wakes every waiting receiver. Any thread.
    void send(T value)
    {
        std::scoped_lock lock(m_state->mutex);
        std::swap(m_state->value, value);
        ++m_state->version;
        m_state->waiters.wake_all(true);
    }

    T value() const
    {
        std::scoped_lock lock(m_state->mutex);
        return m_state->value;
    }

    std::uint64_t version() const
    {
        std::scoped_lock lock(m_state->mutex);
        return m_state->version;
    }

    // A new receiver that has seen the current value.
    WatchReceiver<T> subscribe() const
    {
        std::scoped_lock lock(m_state->mutex);
        return WatchReceiver<T>(m_state, m_state->version);
    }

private:
    void close()
    {
        if (!m_state)
            return;
        {
            std::scoped_lock lock(m_state->mutex);
            m_state->closed = true;
            m_state->waiters.wake_all(true);
        }
        m_state.reset();
    }

    std::shared_ptr<detail::WatchState<T>> m_state;
};

// A sender holding `initial` and a receiver that has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial)
{
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return { WatchSender<T>(state), WatchReceiver<T>(state, 0) };
}

}
