// The wake-up of a host's serve loop: one parked wait, rung from any thread, with no allocation per
// wait or ring.
//
//   host.bell->ring();                                   // after queueing a command
//   if (!bell->take_ring())
//       co_await bell->wait(asio::use_awaitable);          // the serve loop
#pragma once

#include "rt/detail/waiters.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/context.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace gateway::detail {

// A host's serve loop's wake-up: one waiter, the loop, woken by its sources' completions and by
// whoever queues a command for the host. A ring while the loop is not waiting ends its next wait
// at once; several count as one. Known once to its context, which lets go of a loop still parked
// here when it shuts down. Any thread.
class Bell final : public rt::detail::Parked, public std::enable_shared_from_this<Bell> {
public:
    // The loop goes on in a turn of its own.
    void ring() { ring_with(false); }
    // From a completion that runs where the loop runs: the loop goes on at once, inside it.
    void ring_here() { ring_with(true); }

    // Says that no command will come any more (the host's entry has gone), and rings.
    void close()
    {
        m_closed.store(true, std::memory_order_release);
        ring();
    }
    bool closed() const { return m_closed.load(std::memory_order_acquire); }

    // Takes a ring that came while the loop was not waiting, so that it need not wait at all.
    bool take_ring()
    {
        std::scoped_lock lock(m_mutex);
        return std::exchange(m_rung, false);
    }

    // True once rung; false when the wait was cancelled.
    template <class Token>
    auto wait(Token&& token)
    {
        return asio::async_initiate<Token, void(bool)>(
            [](auto handler, std::shared_ptr<Bell> self) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                std::unique_lock lock(self->m_mutex);
                if (self->m_rung) {
                    self->m_rung = false;
                    lock.unlock();
                    resume(std::move(handler), true, false);
                    return;
                }
                if (!self->m_known) {
                    self->m_known = true;
                    auto& context = asio::query(asio::get_associated_executor(handler), asio::execution::context);
                    asio::use_service<rt::detail::ParkedWaits>(context).add(self);
                }
                self->m_parked = [handler = std::move(handler)](bool woken, bool here) mutable {
                    resume(std::move(handler), woken, here);
                };
                if (slot.is_connected()) {
                    slot.assign([self](asio::cancellation_type) {
                        std::move_only_function<void(bool, bool)> parked;
                        {
                            std::scoped_lock lock(self->m_mutex);
                            parked = std::exchange(self->m_parked, nullptr);
                        }
                        if (parked)
                            parked(false, false);
                    });
                }
            },
            token, shared_from_this());
    }

    void abandon() override
    {
        std::move_only_function<void(bool, bool)> dropped;
        {
            std::scoped_lock lock(m_mutex);
            dropped.swap(m_parked);
        }
        // The loop's frames go here, outside the lock: they run destructors of their own.
    }

private:
    void ring_with(bool here)
    {
        std::move_only_function<void(bool, bool)> parked;
        {
            std::scoped_lock lock(m_mutex);
            if (!m_parked) {
                m_rung = true;
                return;
            }
            parked = std::exchange(m_parked, nullptr);
        }
        parked(true, here);
    }

    template <class Handler>
    static void resume(Handler handler, bool woken, bool here)
    {
        auto executor = asio::get_associated_executor(handler);
        auto go_on = [handler = std::move(handler), woken]() mutable { std::move(handler)(woken); };
        if (here)
            asio::dispatch(executor, std::move(go_on));
        else
            asio::post(executor, std::move(go_on));
    }

    std::atomic<bool> m_closed { false };
    std::mutex m_mutex;
    bool m_rung = false;
    bool m_known = false;
    std::move_only_function<void(bool, bool)> m_parked;
};

}
