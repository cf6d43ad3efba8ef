// The endpoint keeps all of its state on one strand. Callers may sit on any executor: their
// operations run on the strand (as coroutines of their own, or as plain handlers for the stream
// operations that run most), the results come back on the caller's executor, and a cancellation
// of the caller (a time limit, a race that another branch won) is handed to the strand before it
// touches anything there.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace p2p::detail {

// Typed on the io_context's own executor rather than a type-erased one: a strand of that fits the
// small-object buffer of any_io_executor (timers, coroutines), so that wrapping it, copying it and
// completing onto it allocate nothing and count no references.
using Strand = asio::strand<asio::io_context::executor_type>;

// The executor that `executor` holds when it is a T, or null. (Asio 1.22's any_executor::target
// casts to T without looking at what it holds.)
template <class T>
T const* target_of(asio::any_io_executor const& executor)
{
    return executor && executor.target_type() == typeid(T) ? executor.template target<T>() : nullptr;
}

// Hands `f` (which resumes a caller) to the caller's executor: at once when that executor runs
// on this thread, so that an operation that finished without waiting costs no trip through the
// queue. Completions that run at once nest on the stack (a reader taking buffered bytes one at a
// time), so past a few levels `f` goes through the queue instead.
template <class Executor, class F>
void resume_caller(Executor const& executor, F f)
{
    constexpr int MAX_NESTED = 16;
    thread_local int nested = 0;
    if (nested >= MAX_NESTED) {
        asio::post(executor, std::move(f));
        return;
    }
    ++nested;
    struct Leave {
        ~Leave() { --nested; }
    } leave;
    // An io_context's own executor running on this thread runs `f` here, as asio::dispatch would;
    // going through the type-erased executor would wrap `f` in an allocation first.
    using Plain = asio::io_context::executor_type;
    using Tracked = decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
    // The plain executor first: it is what a coroutine spawned on an io_context holds, and a
    // type that does not match costs a comparison of the two types' names.
    if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
        if (auto const* io = target_of<Plain>(executor); io && io->running_in_this_thread()) {
            std::move(f)();
            return;
        }
        if (auto const* io = target_of<Tracked>(executor); io && io->running_in_this_thread()) {
            std::move(f)();
            return;
        }
    }
    asio::dispatch(executor, std::move(f));
}

namespace strand_detail {

template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> op)
{
    auto value = co_await std::move(op);
    co_return std::optional<T>(std::move(value));
}

struct Initiate {
    Strand strand;

    template <class Handler, class T>
    void operator()(Handler handler, asio::awaitable<std::optional<T>> op) const
    {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto signal = std::make_shared<asio::cancellation_signal>();
        if (slot.is_connected())
            slot.assign([strand = strand, signal](asio::cancellation_type type) {
                asio::post(strand, [signal, type] { signal->emit(type); });
            });
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::co_spawn(strand, std::move(op),
            asio::bind_cancellation_slot(signal->slot(),
                [handler = std::move(handler), work = std::move(work), signal, slot](std::exception_ptr error, std::optional<T> result) mutable {
                    auto executor = work.get_executor();
                    asio::dispatch(executor, [handler = std::move(handler), error, result = std::move(result), slot]() mutable {
                        slot.clear();
                        std::move(handler)(error, std::move(result));
                    });
                }));
    }
};

template <class T, class Fast>
struct TryInitiate {
    Strand const* strand;
    Fast fast;

    template <class Handler>
    void operator()(Handler handler)
    {
        // On the strand already (a reader that resumed there answering at once): run here, and
        // hand the result straight back. Nothing waits in between, so the caller's executor needs
        // no work counted for it (a completion that resume_caller queues counts as work itself).
        // asio::dispatch would find the same, at the price of a query that allocates.
        if (strand->running_in_this_thread()) {
            std::optional<T> result = fast();
            auto executor = asio::get_associated_executor(handler);
            resume_caller(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
            return;
        }
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::dispatch(*strand, [handler = std::move(handler), work = std::move(work), fast = std::move(fast)]() mutable {
            std::optional<T> result = fast();
            auto executor = work.get_executor();
            resume_caller(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
        });
    }
};

}

// Runs `fast` on `strand` and resumes the caller on its own executor with what it returned: the
// result of an operation that finished there at once, or none when the operation has to wait (the
// caller then starts it with on_strand). It costs no coroutine on the strand and cannot be
// cancelled, so `fast` must never wait. `strand` belongs to an object that the caller keeps alive
// until this returns. The initiation's own awaitable is handed back rather than one of a
// coroutine around it: each frame more costs an allocation on the path that runs most (asio keeps
// only two frames per thread for reuse), and the caller awaits it at once.
template <class T, class Fast>
asio::awaitable<std::optional<T>> try_on_strand(Strand const& strand, Fast fast)
{
    strand_detail::TryInitiate<T, Fast> initiate { &strand, std::move(fast) };
    return asio::async_initiate<decltype(asio::use_awaitable) const&, void(std::optional<T>)>(std::move(initiate), asio::use_awaitable);
}

// Runs `op` on `strand` and resumes the caller on its own executor with the result.
template <class T>
asio::awaitable<T> on_strand(Strand strand, asio::awaitable<T> op)
{
    // No temporaries in the co_await expression: g++ 12 mishandles their lifetime across the
    // suspension.
    strand_detail::Initiate initiate { std::move(strand) };
    auto boxed = strand_detail::boxed(std::move(op));
    auto started = asio::async_initiate<decltype(asio::use_awaitable) const&, void(std::exception_ptr, std::optional<T>)>(
        std::move(initiate), asio::use_awaitable, std::move(boxed));
    auto result = co_await std::move(started);
    co_return std::move(*result);
}

// Wakes the coroutines of one strand that wait for some state to change. A waiter checks its
// condition, waits, and checks again: notify() only says that something changed.
class Signal {
public:
    explicit Signal(Strand const& strand)
        : m_timer(strand, std::chrono::steady_clock::time_point::max())
    {
    }

    // Returns false when the waiting operation itself was cancelled.
    asio::awaitable<bool> wait()
    {
        co_await m_timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        auto state = co_await asio::this_coro::cancellation_state;
        co_return state.cancelled() == asio::cancellation_type::none;
    }

    // Calls `f` on the strand at the next notify(): a waiter without a coroutine of its own.
    template <class F>
    void on_notify(F f)
    {
        m_timer.async_wait([f = std::move(f)](std::error_code) mutable { f(); });
    }

    void notify() { m_timer.cancel(); }

private:
    asio::steady_timer m_timer;
};

// Opening of every coroutine that runs on the strand: a cancelled operation returns a value
// rather than throwing at its next wait.
#define P2P_STRAND_COROUTINE() co_await asio::this_coro::throw_if_cancelled(false)

}
