// The completion handler for tasks started with co_spawn: a task that ends by an exception is
// logged under the caller's target instead of being lost (with `detached`) or ending the process.
// This is the only place where exceptions of tasks are caught. A task ended by cancellation
// (operation_aborted) is not a failure and is logged at debug level only.
//
//   asio::co_spawn(strand, run_actor(host), rt::log_failure("gateway"));
#pragma once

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

}
