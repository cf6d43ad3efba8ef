// The last failed update of this computer's gateway, as the page reads it, and the reporter handle
// through which a failed run is kept and announced.
//
//   update_report::FailureReport report { std::make_shared<events::ShellEventSink>(app), last };
//   auto json = update_report::make_report(Trigger::provision, "gw self-update --from-self --when-idle",
//       std::nullopt, "/home/u/.local/share/vozozor-gateway/logs/self-update.log", { "cannot open ..." }, now_ms);
#pragma once

#include "gateway/messages.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update_report {

class LastUpdateFailure {
public:
    // The stored report, or null when there is none (any thread).
    nlohmann::json get() const
    {
        std::scoped_lock lock(m_mutex);
        return m_report ? *m_report : nlohmann::json(nullptr);
    }

    // Replaces the stored report (any thread).
    void set(nlohmann::json report)
    {
        std::scoped_lock lock(m_mutex);
        m_report = std::move(report);
    }

    void clear()
    {
        std::scoped_lock lock(m_mutex);
        m_report.reset();
    }

private:
    mutable std::mutex m_mutex;
    std::optional<nlohmann::json> m_report;
};

// What started a self-update run of this computer's gateway.
enum class Trigger {
    provision, // no daemon answered
    upgrade,   // the daemon was behind the app's own gw
};

// "provision" or "upgrade".
std::string_view trigger_name(Trigger trigger);

// The reporter handle: where a failure report goes to the page, and the record that keeps it.
struct FailureReport {
    std::shared_ptr<gateway::EventSink> sink;
    std::shared_ptr<LastUpdateFailure> record;
};

// The report object: {"at_ms", "command", "exit_code" (null without one), "log_path", "log_tail",
// "trigger"}, keys in this order.
nlohmann::json make_report(Trigger trigger, std::string_view command, std::optional<int> exit_code,
    std::string_view log_path, std::vector<std::string> const& tail, std::int64_t at_ms);

// The wall-clock time in milliseconds since the Unix epoch; 0 for a clock before it.
std::int64_t now_ms();

}
