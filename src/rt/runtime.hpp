// The process-wide asynchronous run time, made on first use: a pool of threads running one
// io_context (max(2, hardware threads) of them, kept busy by a work guard until the process ends),
// where every asynchronous command and long-running task runs; and a separate thread pool for
// blocking work (file reads, hashing, compression, images), so that it never stalls the others.
//
//   asio::co_spawn(asio::make_strand(rt::executor()), serve(), rt::log_failure("gateway"));
//   auto bytes = co_await rt::spawn_blocking([path] { return read_whole_file(path); });
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace rt {

// The run time's io_context; any thread.
asio::io_context& io_context();

// Its executor; any thread. Work that needs ordering goes on a strand of it.
asio::any_io_executor executor();

// The pool for blocking work; any thread.
asio::thread_pool& blocking_pool();

// Ends the run time before the process exits (main thread, once, after the event loop): stops its
// threads and the blocking pool, waits for them, and destroys the tasks that were still pending,
// while the objects they hold are still alive. Work posted afterwards never runs. Does nothing
// when the run time was never made.
void shutdown();

// Runs `f` on the blocking pool and resumes the awaiting coroutine on its own executor with f's
// result; an exception of `f` is rethrown there. Not cancellable: once started, `f` runs to its end.
template <class F>
auto spawn_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>>
{
    using R = std::invoke_result_t<F>;
    using Held = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto token = asio::use_awaitable;
    auto held = co_await asio::async_initiate<decltype(token), void(std::exception_ptr, std::optional<Held>)>(
        [](auto handler, F f) {
            // Counted as work of the awaiting side's context until the answer has been taken there,
            // so that the context cannot run out of work and go away in the meantime.
            auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            asio::post(blocking_pool(), [handler = std::move(handler), home = std::move(home), f = std::move(f)]() mutable {
                std::exception_ptr failure;
                std::optional<Held> result;
                // Carries the exception over to the awaiting coroutine's thread.
                try {
                    if constexpr (std::is_void_v<R>) {
                        f();
                        result.emplace();
                    } else {
                        result.emplace(f());
                    }
                } catch (...) {
                    failure = std::current_exception();
                }
                // The work count goes with the answer, so that it is let go on the awaiting side's
                // thread once the answer is taken: let go here, the context could run out of work and
                // be destroyed while this thread is still inside it.
                auto target = asio::prefer(home, asio::execution::outstanding_work.untracked);
                asio::post(target, [handler = std::move(handler), home = std::move(home), failure,
                                       result = std::move(result)]() mutable {
                    std::move(handler)(failure, std::move(result));
                });
            });
        },
        token, std::move(f));
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*held);
}

}
