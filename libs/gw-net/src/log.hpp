// The forwarder's log target, "gw_net::forward", copied from the program's default logger.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace gw_net {

std::shared_ptr<spdlog::logger> const& log();

}
