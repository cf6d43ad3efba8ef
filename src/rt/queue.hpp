// A bounded queue from many senders to one receiver: a host's command queue, for example. Senders
// either try (and fail at once when the queue is full) or wait for room; the bound is the back
// pressure. When the last sender goes, the receiver still takes what is queued and then sees the
// queue closed; when the receiver goes or closes it, every sender, waiting or not, sees it closed.
// Waits may be cancelled (a cancelled send drops its value) and started again. Thread-safe.
//
//   auto [commands, inbox] = rt::bounded_queue<Command>(256);
//   if (!commands.try_send(std::move(cmd))) ...;       // any thread
//   while (auto cmd = co_await inbox.receive()) handle(*cmd);
#pragma once

#include "rt/detail/waiters.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cassert>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rt {

enum class QueueError {
    full,      // try_send: no room now
    closed,    // the other side has gone or closed the queue
    cancelled, // the wait was cancelled
};

namespace detail {

// Asio 1.22's experimental channels are not used here: after a cancelled receive a buffered
// channel refuses every further try_send as full, and closing one leaves waiting senders parked.
template <class T>
struct QueueState {
    explicit QueueState(std::size_t capacity)
        : capacity(capacity)
    {
    }

    std::mutex mutex;
    std::size_t const capacity;
    std::deque<T> items;
    std::size_t senders = 1;
    bool closed = false;            // by the receiver: nothing more goes in
    Waiters<bool> receivers;        // woken with true, or false when cancelled
    Waiters<bool> waiting_senders;  // the same, for senders waiting for room

    // Under the mutex.
    bool has_room() const { return items.size() < capacity; }

    // Under the mutex.
    void push(T&& value)
    {
        items.push_back(std::move(value));
        receivers.wake_all(true);
    }

    // Under the mutex: the oldest value; its room goes to the oldest waiting sender.
    std::optional<T> take()
    {
        if (items.empty())
            return std::nullopt;
        std::optional<T> value(std::move(items.front()));
        items.pop_front();
        waiting_senders.wake_first(true);
        return value;
    }

    // Under the mutex.
    void close()
    {
        closed = true;
        waiting_senders.wake_all(true);
        receivers.wake_all(true);
    }
};

}

template <class T>
class QueueSender {
    using State = detail::QueueState<T>;

public:
    using Sent = std::expected<void, QueueError>;

    explicit QueueSender(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }
    QueueSender(QueueSender const& other)
        : m_state(other.m_state)
    {
        std::scoped_lock lock(m_state->mutex);
        ++m_state->senders;
    }
    QueueSender(QueueSender&&) noexcept = default;
    QueueSender& operator=(QueueSender other) noexcept
    {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~QueueSender()
    {
        if (!m_state)
            return;
        std::scoped_lock lock(m_state->mutex);
        // The last sender: a receiver waiting on an empty queue will get nothing more.
        if (--m_state->senders == 0)
            m_state->receivers.wake_all(true);
    }

    // Queues the value when there is room, else fails with full (or closed). `value` is moved
    // from only when it was queued. Any thread; never waits.
    Sent try_send(T&& value)
    {
        std::scoped_lock lock(m_state->mutex);
        if (m_state->closed)
            return std::unexpected(QueueError::closed);
        if (!m_state->has_room())
            return std::unexpected(QueueError::full);
        m_state->push(std::move(value));
        return {};
    }

    // Queues the value, waiting for room while the queue is full. A cancelled send queues nothing.
    asio::awaitable<Sent> send(T value) { return send_to(m_state, std::move(value)); }

    // Whether the receiver has gone or closed the queue. Any thread.
    bool is_closed() const
    {
        std::scoped_lock lock(m_state->mutex);
        return m_state->closed;
    }

private:
    static asio::awaitable<Sent> send_to(std::shared_ptr<State> state, T value)
    {
        while (true) {
            {
                std::scoped_lock lock(state->mutex);
                if (state->closed)
                    co_return std::unexpected(QueueError::closed);
                if (state->has_room()) {
                    state->push(std::move(value));
                    co_return Sent();
                }
            }
            bool const woken = co_await detail::async_wait<bool>(state, &State::waiting_senders,
                [](State& s) -> std::optional<bool> {
                    if (s.closed || s.has_room())
                        return true;
                    return std::nullopt;
                },
                false, asio::use_awaitable);
            if (!woken)
                co_return std::unexpected(QueueError::cancelled);
            if (detail::stopped(co_await asio::this_coro::cancellation_state)) {
                // The room this sender was woken for goes to the next one.
                std::scoped_lock lock(state->mutex);
                if (state->has_room())
                    state->waiting_senders.wake_first(true);
                co_return std::unexpected(QueueError::cancelled);
            }
        }
    }

    std::shared_ptr<State> m_state;
};

template <class T>
class QueueReceiver {
    using State = detail::QueueState<T>;

public:
    using Received = std::expected<T, QueueError>;

    explicit QueueReceiver(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept
    {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~QueueReceiver() { close(); }

    // The next value, waiting while the queue is empty; closed once it is closed, or once every
    // sender has gone and nothing is left. A cancelled receive takes nothing.
    asio::awaitable<Received> receive() { return receive_from(m_state); }

    // The next value when one is queued now; never waits.
    std::optional<T> try_receive()
    {
        std::scoped_lock lock(m_state->mutex);
        if (m_state->closed)
            return std::nullopt;
        return m_state->take();
    }

    // Closes the queue for everyone: senders, waiting or not, fail with closed, and what is still
    // queued is dropped.
    void close()
    {
        if (!m_state)
            return;
        std::deque<T> dropped;
        std::scoped_lock lock(m_state->mutex);
        m_state->close();
        dropped.swap(m_state->items);
    }

private:
    static asio::awaitable<Received> receive_from(std::shared_ptr<State> state)
    {
        while (true) {
            {
                std::scoped_lock lock(state->mutex);
                if (state->closed)
                    co_return std::unexpected(QueueError::closed);
                if (auto value = state->take())
                    co_return std::move(*value);
                if (state->senders == 0)
                    co_return std::unexpected(QueueError::closed);
            }
            bool const woken = co_await detail::async_wait<bool>(state, &State::receivers,
                [](State& s) -> std::optional<bool> {
                    if (s.closed || !s.items.empty() || s.senders == 0)
                        return true;
                    return std::nullopt;
                },
                false, asio::use_awaitable);
            if (!woken || detail::stopped(co_await asio::this_coro::cancellation_state))
                co_return std::unexpected(QueueError::cancelled);
        }
    }

    std::shared_ptr<State> m_state;
};

// A queue with room for `capacity` (at least 1) values.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity)
{
    assert(capacity > 0);
    auto state = std::make_shared<detail::QueueState<T>>(capacity);
    return { QueueSender<T>(state), QueueReceiver<T>(state) };
}

}
