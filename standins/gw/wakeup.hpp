// A wait that another thread can cut short: a timer on one executor (a strand) whose pending wait
// `notify` cancels from anywhere. Waiters always re-check their condition after waking, so a
// notify that lands before the wait begins, or a stray one, costs nothing but a look.
//
//   auto wake = std::make_shared<Wakeup>(strand);
//   while (!condition() && !expired)
//       co_await wake->wait_until(deadline);       // on the strand
//   ...
//   wake->notify();                               // any thread, after changing the condition
#pragma once

#include <chrono>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace gw {

class Wakeup : public std::enable_shared_from_this<Wakeup> {
public:
    explicit Wakeup(asio::any_io_executor executor);

    // Waits until `deadline` or a notify; run on the wakeup's executor.
    asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline);
    asio::awaitable<void> wait_for(std::chrono::milliseconds delay);
    // Waits until a notify.
    asio::awaitable<void> wait();

    // Ends the current wait, if any; any thread.
    void notify();

private:
    asio::steady_timer m_timer;
};

} // namespace gw
