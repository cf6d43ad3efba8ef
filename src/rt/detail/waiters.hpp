// The parking lot under every wait of src/rt. A wait that cannot finish at once leaves its
// completion handler here, under its owner's mutex, and whoever makes the awaited thing possible
// wakes it. A woken wait then takes what it waited for itself, and only when its coroutine has not
// been asked to stop meanwhile: when a race (rt::with_timeout, the awaitable operators) cancels it
// after the wake, nothing is taken and nothing is lost. Waking only posts the handler to its own
// executor, so it may be done under the owner's mutex; that executor counts the wait as
// outstanding work while it is parked.
//
// A parked wait holds its coroutine, and the coroutine often holds the owner the wait is parked
// on (an actor keeps its own command queue): nothing outside that pair would ever free it. So each
// parked wait is also known to its executor's execution context, which lets go of every wait still
// parked when it shuts down, as Asio's own I/O objects do with their pending operations.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>

#include <cstdint>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace rt::detail {

// One parked wait's completion, shared by its owner's list and its execution context's registry
// of parked waits. Whoever takes the completion first (a wake, a cancellation, the context's
// shutdown) is the only one to run or drop it.
class Parked {
public:
    virtual ~Parked() = default;
    // Drops the completion, and with it the coroutine it would have resumed.
    virtual void abandon() = 0;
};

// The waits parked under one execution context, let go of when it shuts down. Registered with the
// context on first use, after the context's scheduler, so it shuts down first: what the dropped
// coroutines post on their way out is still destroyed by the scheduler.
class ParkedWaits final : public asio::execution_context::service {
public:
    using key_type = ParkedWaits;

    explicit ParkedWaits(asio::execution_context& context)
        : asio::execution_context::service(context)
    {
    }

    void add(std::weak_ptr<Parked> parked)
    {
        std::scoped_lock lock(m_mutex);
        if (m_shut_down)
            return;
        // Woken waits leave only an expired entry behind: sweep them once the list has doubled.
        if (m_parked.size() >= m_sweep_at) {
            std::erase_if(m_parked, [](auto const& entry) { return entry.expired(); });
            m_sweep_at = std::max<std::size_t>(64, m_parked.size() * 2);
        }
        m_parked.push_back(std::move(parked));
    }

private:
    void shutdown() override
    {
        // Dropping one coroutine may free owners whose own parked waits are let go of in turn.
        while (true) {
            std::vector<std::weak_ptr<Parked>> parked;
            {
                std::scoped_lock lock(m_mutex);
                m_shut_down = true;
                parked.swap(m_parked);
            }
            if (parked.empty())
                return;
            for (auto& entry : parked)
                if (auto live = entry.lock())
                    live->abandon();
        }
    }

    std::mutex m_mutex;
    std::vector<std::weak_ptr<Parked>> m_parked;
    std::size_t m_sweep_at = 64;
    bool m_shut_down = false;
};

// Parked waits, each to be completed with one result of type R, oldest first. Not thread-safe on
// its own: the owner guards it with its mutex.
template <class R>
class Waiters {
public:
    using Resume = std::move_only_function<void(R)>;

    // Parks `resume`; with a context, that context lets go of it when it shuts down.
    std::uint64_t park(Resume resume, asio::execution_context* context = nullptr)
    {
        std::uint64_t const id = ++m_last;
        auto cell = std::make_shared<Cell>(std::move(resume));
        if (context)
            asio::use_service<ParkedWaits>(*context).add(cell);
        m_parked.push_back({ id, std::move(cell) });
        return id;
    }

    std::optional<Resume> take(std::uint64_t id)
    {
        for (auto it = m_parked.begin(); it != m_parked.end(); ++it) {
            if (it->id == id) {
                auto cell = std::move(it->cell);
                m_parked.erase(it);
                return cell->take();
            }
        }
        return std::nullopt;
    }

    // Wakes the oldest wait with `result`; false when none waits.
    bool wake_first(R result)
    {
        while (!m_parked.empty()) {
            auto cell = std::move(m_parked.front().cell);
            m_parked.pop_front();
            if (auto resume = cell->take()) {
                (*resume)(std::move(result));
                return true;
            }
        }
        return false;
    }

    void wake_all(R const& result)
    {
        auto parked = std::move(m_parked);
        m_parked.clear();
        for (auto& entry : parked)
            if (auto resume = entry.cell->take())
                (*resume)(result);
    }

    bool empty() const { return m_parked.empty(); }

private:
    class Cell final : public Parked {
    public:
        explicit Cell(Resume resume)
            : m_resume(std::move(resume))
        {
        }

        std::optional<Resume> take()
        {
            std::scoped_lock lock(m_mutex);
            return std::exchange(m_resume, std::nullopt);
        }

        void abandon() override
        {
            // Destroyed outside the lock: the coroutine's frames run destructors of their own.
            auto dropped = take();
        }

    private:
        std::mutex m_mutex;
        std::optional<Resume> m_resume;
    };

    struct Entry {
        std::uint64_t id;
        std::shared_ptr<Cell> cell;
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
            auto& context = asio::query(asio::get_associated_executor(handler), asio::execution::context);
            std::uint64_t const id = ((*owner).*list).park(resume_function<R>(std::move(handler)), &context);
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
