// A one-shot reply: one value, sent once from any thread, awaited by one receiver. A sender that
// goes away without sending tells the receiver so ("dropped"), and a receiver that goes away tells
// the sender (`is_closed`), so that work nobody waits for any more can be skipped. A receive that
// is cancelled (a time limit ran out) takes nothing: the value stays for the next receive.
//
//   auto [reply, answer] = rt::oneshot<Json>();
//   queue.try_send(Request { std::move(params), std::move(reply) });
//   auto result = co_await rt::with_timeout(answer.receive(), 8s);
#pragma once

#include "rt/detail/waiters.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rt {

enum class OneshotError {
    dropped,   // the sender went away without sending, or the value was already taken
    cancelled, // the wait was cancelled; a value may still come
};

namespace detail {

template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false; // sent or gone
    bool receiver_gone = false;
    Waiters<bool> receivers;  // woken with true, or false when cancelled
};

}

template <class T>
class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
        : m_state(std::move(state))
    {
    }
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept
    {
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~OneshotSender() { drop(); }

    // Sends the value. False when it cannot arrive: the receiver has gone (the value is dropped)
    // or a value was sent before. Any thread.
    bool send(T value)
    {
        if (!m_state)
            return false;
        std::scoped_lock lock(m_state->mutex);
        if (m_state->sender_done)
            return false;
        m_state->sender_done = true;
        if (m_state->receiver_gone)
            return false;
        m_state->value.emplace(std::move(value));
        m_state->receivers.wake_all(true);
        return true;
    }

    // Whether the receiver has gone, so that a value sent now would reach no one. Any thread.
    bool is_closed() const
    {
        if (!m_state)
            return true;
        std::scoped_lock lock(m_state->mutex);
        return m_state->receiver_gone;
    }

private:
    void drop()
    {
        if (!m_state)
            return;
        {
            std::scoped_lock lock(m_state->mutex);
            m_state->sender_done = true;
            m_state->receivers.wake_all(true);
        }
        m_state.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> m_state;
};

template <class T>
class OneshotReceiver {
    using State = detail::OneshotState<T>;

public:
    using Result = std::expected<T, OneshotError>;

    explicit OneshotReceiver(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept
    {
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~OneshotReceiver() { drop(); }

    // Waits for the value; after it was taken, a further receive reports dropped. A cancelled
    // receive reports cancelled and leaves the value in place.
    asio::awaitable<Result> receive() { return receive_from(m_state); }

private:
    // Takes the value or learns that none will come, under the mutex; nothing while it may come.
    static std::optional<Result> outcome(State& state)
    {
        if (state.value) {
            Result taken(std::move(*state.value));
            state.value.reset();
            return taken;
        }
        if (state.sender_done)
            return Result(std::unexpect, OneshotError::dropped);
        return std::nullopt;
    }

    static asio::awaitable<Result> receive_from(std::shared_ptr<State> state)
    {
        while (true) {
            {
                std::scoped_lock lock(state->mutex);
                if (auto now = outcome(*state))
                    co_return std::move(*now);
            }
            bool const woken = co_await detail::async_wait<bool>(state, &State::receivers,
                [](State& s) -> std::optional<bool> {
                    if (s.value || s.sender_done)
                        return true;
                    return std::nullopt;
                },
                false, asio::use_awaitable);
            if (!woken || detail::stopped(co_await asio::this_coro::cancellation_state))
                co_return Result(std::unexpect, OneshotError::cancelled);
        }
    }

    void drop()
    {
        if (!m_state)
            return;
        // An unread value is destroyed outside the lock.
        std::optional<T> unread;
        {
            std::scoped_lock lock(m_state->mutex);
            m_state->receiver_gone = true;
            unread.swap(m_state->value);
        }
        m_state.reset();
    }

    std::shared_ptr<State> m_state;
};

// A connected sender and receiver.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot()
{
    auto state = std::make_shared<detail::OneshotState<T>>();
    return { OneshotSender<T>(state), OneshotReceiver<T>(state) };
}

}
