/*
 * Turns an exception that escaped a command body into a log line and an error reply carrying the
 * same reason.
 */
#include "lib/commands_adapter.hpp"

#include "logging/log.hpp"

namespace lib::commands {

void body_failed(shell::Reply& reply, std::string_view command, std::exception_ptr failure)
{
    // Stays when the thrown value is no std::exception.
    std::string reason = "unknown exception";
    try {
        std::rethrow_exception(failure);
    } catch (std::exception const& error) {
        reason = error.what();
    } catch (...) {
    }
    static auto const log = logging::target("commands");
    log->error("command failed: {} threw: {}", command, reason);
    reply.err_text(fmt::format("Command {} failed: {}", command, reason));
}

}
