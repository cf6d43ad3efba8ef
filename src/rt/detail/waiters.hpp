// The parking lot under every wait of src/rt. A wait that cannot finish at once leaves its
// completion handler here, under its owner's mutex, and whoever makes the awaited thing possible
// wakes it. A woken wait then takes what it waited for itself, and only when its coroutine has not
// been asked to stop meanwhile: when a race (rt::with_timeout, the awaitable operators) cancels it
// after the wake, nothing is taken and nothing is lost. Waking only posts the handler to its own
// executor, so it may be done under the owner's mutex; that executor counts the wait as
// outstanding work while it is parked.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace rt::detail {

// Parked waits, each to be completed with one result of type R, oldest first. Not thread-safe on
// its own: the owner guards it with its mutex.
template <class R>
class Waiters {
public:
    using Resume = std::move_only_function<void(R)>;

    std::uint64_t park(Resume resume)
    {
        std::uint64_t const id = ++m_last;
        m_parked.push_back({ id, std::move(resume) });
        return id;
    }

    std::optional<Resume> take(std::uint64_t id)
    {
        for (auto it = m_parked.begin(); it != m_parked.end(); ++it) {
            if (it->id == id) {
                Resume resume = std::move(it->resume);
                m_parked.erase(it);
                return resume;
            }
        }
        return std::nullopt;
    }

    // Wakes the oldest wait with `result`; false when none waits.
    bool wake_first(R result)
    {
        if (m_parked.empty())
            return false;
        Resume resume = std::move(m_parked.front().resume);
        m_parked.pop_front();
        resume(std::move(result));
        return true;
    }

    void wake_all(R const& result)
    {
        auto parked = std::move(m_parked);
        m_parked.clear();
        for (auto& entry : parked)
            entry.resume(result);
    }

    bool empty() const { return m_parked.empty(); }

private:
    struct Entry {
        std::uint64_t id;
        Resume resume;
    };
    std::uint64_t m_last = 0;
    std::deque<Entry> m_parked;
};

// The resume function of a completion handler: it posts the handler with the result to the
// handler's associated executor, which counts the wait as outstanding work until then.
template <class R, class Handler>
std::move_only_function<void(R)> resume_function(Handler handler)
{
    auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    // The counted work stays with the waking side until it has finished posting: the handler's
    // context cannot run out of work and go away while another thread still posts to it.
    return [handler = std::move(handler), executor = std::move(executor)](R result) mutable {
        asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
        });
    };
}

// Starts one wait on `owner`, whose `mutex` guards `owner.*list`. Under that mutex, `ready(owner)`
// may give the result at once; otherwise the handler is parked until someone wakes it. Cancelling
// the wait (per-operation cancellation) takes it out again and completes it with `cancelled`.
template <class R, class Owner, class Ready, class Token>
auto async_wait(std::shared_ptr<Owner> owner, Waiters<R> Owner::*list, Ready ready, R cancelled, Token&& token)
{
    return asio::async_initiate<Token, void(R)>(
        [](auto handler, std::shared_ptr<Owner> owner, Waiters<R> Owner::*list, Ready ready, R cancelled) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::unique_lock lock(owner->mutex);
            if (std::optional<R> now = ready(*owner)) {
                lock.unlock();
                resume_function<R>(std::move(handler))(std::move(*now));
                return;
            }
            std::uint64_t const id = ((*owner).*list).park(resume_function<R>(std::move(handler)));
            // The slot is left assigned after completion, as Asio's own operations do: a late
            // cancellation then finds nothing parked under the id and does nothing.
            if (slot.is_connected()) {
                slot.assign([owner, list, id, cancelled = std::move(cancelled)](asio::cancellation_type) mutable {
                    std::unique_lock lock(owner->mutex);
                    auto resume = ((*owner).*list).take(id);
                    lock.unlock();
                    if (resume)
                        (*resume)(std::move(cancelled));
                });
            }
        },
        token, std::move(owner), list, std::move(ready), std::move(cancelled));
}

// Whether the coroutine whose cancellation state this is has been asked to stop (a cancelled
// branch of a race, an aborted task): `stopped(co_await asio::this_coro::cancellation_state)`.
// Checked after a wake, before taking anything. (A nested coroutine cannot ask for it: awaiting
// one after a stop request throws.)
inline bool stopped(asio::cancellation_state const& state)
{
    return state.cancelled() != asio::cancellation_type::none;
}

}
