/*
 * Lets a coroutine sleep on one timer until a deadline or a cancel. The shorter waits reduce to
 * the deadline wait, and a notify reaches the timer through its executor.
 */
#include "wakeup.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace gw {

Wakeup::Wakeup(asio::any_io_executor executor)
    : m_timer(std::move(executor))
{
}

asio::awaitable<void> Wakeup::wait_until(std::chrono::steady_clock::time_point deadline)
{
    // Moving the expiry also cancels a wait already pending on this timer.
    m_timer.expires_at(deadline);
    // Both outcomes (deadline, notify) mean "look again".
    co_await m_timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Wakeup::wait_for(std::chrono::milliseconds delay)
{
    co_await wait_until(std::chrono::steady_clock::now() + delay);
}

asio::awaitable<void> Wakeup::wait()
{
    co_await wait_until(std::chrono::steady_clock::time_point::max());
}

void Wakeup::notify()
{
    // Posting keeps the timer on its own executor; the captured pointer keeps the object alive
    // until then, so a shared_ptr must own it.
    asio::post(m_timer.get_executor(), [self = shared_from_this()] { self->m_timer.cancel(); });
}

} // namespace gw
