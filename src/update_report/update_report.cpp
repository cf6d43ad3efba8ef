/*
 * Turns the facts of an update run into a JSON report, with the trigger written as its text name
 * and a clock reading available for its time stamp; nothing here keeps state between calls.
 */
#include "update_report/update_report.hpp"

#include <chrono>

namespace update_report {

std::string_view trigger_name(Trigger trigger)
{
    switch (trigger) {
    case Trigger::provision:
        return "provision";
    case Trigger::upgrade:
        return "upgrade";
    }
    // Reached only by a value outside the enumerators, so a text is returned in every case.
    return "provision";
}

nlohmann::json make_report(Trigger trigger, std::string_view command, std::optional<int> exit_code,
    std::string_view log_path, std::vector<std::string> const& tail, std::int64_t at_ms)
{
    nlohmann::json report = nlohmann::json::object();
    report["at_ms"] = at_ms;
    report["command"] = command;
    // A missing exit code becomes null, which keeps it distinct from exit code 0.
    report["exit_code"] = exit_code ? nlohmann::json(*exit_code) : nlohmann::json(nullptr);
    report["log_path"] = log_path;
    report["log_tail"] = tail;
    report["trigger"] = trigger_name(trigger);
    return report;
}

std::int64_t now_ms()
{
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}
