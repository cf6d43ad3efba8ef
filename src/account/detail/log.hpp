// The account module's log target.
#pragma once

#include "logging/log.hpp"
#include "rt/try.hpp"

#include <fmt/format.h>

namespace account {

std::shared_ptr<spdlog::logger> const& LOG();

}
