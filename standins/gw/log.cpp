/*
 * Hands out named spdlog loggers that share a single standard error sink, making and registering a
 * logger the first time its name is asked for.
 */
#include "log.hpp"

#include <mutex>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace gw {

namespace {

std::mutex g_loggers_mutex;

std::shared_ptr<spdlog::sinks::sink> stderr_sink()
{
    static auto const sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    return sink;
}

} // namespace

void init_logging()
{
    spdlog::set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %n: %v");
    spdlog::cfg::load_env_levels();
}

std::shared_ptr<spdlog::logger> logger(std::string const& name)
{
    // The lock spans lookup and registration: two threads could otherwise both miss the name, and
    // spdlog throws when a name is registered twice.
    std::lock_guard lock(g_loggers_mutex);
    if (auto existing = spdlog::get(name))
        return existing;
    auto made = std::make_shared<spdlog::logger>(name, stderr_sink());
    // Registering applies the pattern and the level filter read from the environment.
    spdlog::initialize_logger(made);
    return made;
}

} // namespace gw
