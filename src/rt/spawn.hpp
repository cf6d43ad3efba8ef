// The completion handler for tasks started with co_spawn: a task that ends by an exception is
// logged under the caller's target instead of being lost (with `detached`) or ending the process.
// This is the only place where exceptions of tasks are caught. A task ended by cancellation
// (operation_aborted) is not a failure and is logged at debug level only. The handler runs on the
// thread where the task ended.
//
//   asio::co_spawn(strand, run_actor(host), rt::log_failure("gateway"));
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/execution.hpp>

#include <exception>
#include <string>
#include <string_view>

namespace rt {

namespace detail {
void log_escaped(std::string const& target, std::exception_ptr failure);
}

class LogFailure {
public:
    explicit LogFailure(std::string_view target)
        : m_target(target)
    {
    }

    // Called by co_spawn with the exception (if any) and the task's result, which is dropped.
    template <class... Result>
    void operator()(std::exception_ptr failure, Result&&...) const
    {
        if (failure)
            detail::log_escaped(m_target, failure);
    }

private:
    std::string m_target;
};

inline LogFailure log_failure(std::string_view target)
{
    return LogFailure(target);
}

namespace detail {

// Runs what it is given at once, on the thread that hands it over. A task's end is handed to its
// completion handler through the handler's executor: posted, when the task never left the thread it
// ran on, which costs one more trip through the task's queue and, on a pool, the wake-up of another
// thread, all for a handler that at most logs. This one runs the handler where the task ended.
class RunHere {
public:
    explicit RunHere(asio::execution_context& context) noexcept
        : m_context(&context)
    {
    }

    asio::execution_context& query(asio::execution::context_t) const noexcept { return *m_context; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept
    {
        return asio::execution::blocking.always;
    }
    // A post asks for an executor that never runs inline; this one agrees and still runs at once,
    // which is its point. Only a LogFailure's call, which logs or does nothing, comes here.
    RunHere require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class F>
    void execute(F&& f) const
    {
        static_cast<F&&>(f)();
    }

    friend bool operator==(RunHere const& a, RunHere const& b) noexcept { return a.m_context == b.m_context; }
    friend bool operator!=(RunHere const& a, RunHere const& b) noexcept { return a.m_context != b.m_context; }

private:
    asio::execution_context* m_context;
};

}

}

template <class Executor>
struct asio::associated_executor<rt::LogFailure, Executor> {
    using type = rt::detail::RunHere;
    static type get(rt::LogFailure const&, Executor const& ex = Executor()) noexcept
    {
        return type(asio::query(ex, asio::execution::context));
    }
};
