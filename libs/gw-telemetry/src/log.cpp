#include "log.hpp"

#include "text.hpp"

#include <mutex>

namespace gw_telemetry::detail {

std::shared_ptr<spdlog::logger> log()
{
    // The application may have registered the target with its own sinks and level; otherwise the
    // library's lines go where the default logger's go.
    static std::mutex mutex;
    std::scoped_lock lock(mutex);
    if (auto existing = spdlog::get("gw_telemetry"))
        return existing;
    auto base = spdlog::default_logger();
    // After the log has been shut down at exit there is no default: lines then go nowhere.
    if (!base)
        return std::make_shared<spdlog::logger>("gw_telemetry");
    auto made = std::make_shared<spdlog::logger>("gw_telemetry", base->sinks().begin(), base->sinks().end());
    made->set_level(base->level());
    try {
        spdlog::register_logger(made);
    } catch (spdlog::spdlog_ex const&) {
        if (auto existing = spdlog::get("gw_telemetry"))
            return existing;
    }
    return made;
}

std::string valid_text(std::string_view bytes) { return valid_utf8(bytes); }

}
