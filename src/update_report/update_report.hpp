// The last failed update of this computer's gateway, as the page reads it.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>

namespace update_report {

class LastUpdateFailure {
public:
    // The stored report, or null when there is none (any thread).
    nlohmann::json get() const
    {
        std::scoped_lock lock(m_mutex);
        return m_report ? *m_report : nlohmann::json(nullptr);
    }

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

}
