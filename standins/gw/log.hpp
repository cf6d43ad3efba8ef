// Loggers of the stand-in daemon: one per module ("gw.server", "gw.hub", ...), all writing to
// standard error, because standard output carries the protocol in `gw pipe`. The level filter
// comes from SPDLOG_LEVEL (for example "info,gw.hub=debug").
//
//   auto const& log = gw::logger("gw.server");
//   log->info("listening on {}", path);
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace gw {

// Reads the level filter from the environment; call once, before the first logger is made.
void init_logging();

// The logger named `name`, made on first use; any thread.
std::shared_ptr<spdlog::logger> logger(std::string const& name);

} // namespace gw
