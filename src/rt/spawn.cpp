/*
 * Turns the exception that ended a task into one log line, rethrowing it so that its type picks
 * the level and text.
 */
#include "rt/spawn.hpp"

#include "logging/log.hpp"

#include <asio/error.hpp>

#include <system_error>

namespace rt::detail {

void log_escaped(std::string const& target, std::exception_ptr failure)
{
    auto log = logging::target(target);
    try {
        std::rethrow_exception(failure);
    } catch (std::system_error const& error) {
        // A system_error is also a std::exception, so cancellation must be sorted out before the
        // general handler.
        if (error.code() == asio::error::operation_aborted) {
            log->debug("task cancelled");
            return;
        }
        log->error("task failed: {}", error.what());
    } catch (std::exception const& error) {
        log->error("task failed: {}", error.what());
    } catch (...) {
        log->error("task failed with an unknown exception");
    }
}

}
