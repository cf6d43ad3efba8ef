/*
 * Looks up a named spdlog logger and, if there is none, registers one sharing the default logger's
 * sinks.
 */
#include "log.hpp"

#include <mutex>

namespace p2p::detail {

std::shared_ptr<spdlog::logger> logger(std::string_view name)
{
    static std::mutex mutex;
    // Makes lookup and registration one step between callers of this function; code registering
    // directly with spdlog can still interleave.
    std::scoped_lock lock(mutex);
    std::string key(name);
    if (auto existing = spdlog::get(key))
        return existing;
    auto base = spdlog::default_logger();
    auto made = std::make_shared<spdlog::logger>(key, base->sinks().begin(), base->sinks().end());
    made->set_level(base->level());
    try {
        spdlog::register_logger(made);
    } catch (spdlog::spdlog_ex const&) {
        // Someone registered the name in between; theirs wins.
        if (auto existing = spdlog::get(key))
            return existing;
    }
    return made;
}

}
