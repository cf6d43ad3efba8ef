/*
 * Hands the page's commands to the module's own functions: a status or a successful change goes
 * back as JSON text, a failed save as its error message, and an error report has no answer.
 */
#include "telemetry/commands.hpp"

#include "telemetry/telemetry.hpp"

namespace telemetry {

lib::JsonText telemetry_status() { return {state().json_text()}; }

std::expected<lib::JsonText, std::string> telemetry_set(std::optional<bool> crash_reports, std::optional<bool> usage)
{
    auto now = set(crash_reports, usage);
    if (!now)
        return std::unexpected(std::move(now.error()));
    return lib::JsonText {now->json_text()};
}

void telemetry_report_error(std::string name, std::string message, std::optional<std::string> stack, bool handled)
{
    report_error(name, message, stack ? std::optional<std::string_view>(*stack) : std::nullopt, handled);
}

}
