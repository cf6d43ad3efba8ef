// The library's log target "gw_telemetry", and text made safe for the event payload.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace gw_telemetry::detail {

std::shared_ptr<spdlog::logger> log();

// `bytes` as valid UTF-8 (bad sequences replaced by U+FFFD).
std::string valid_text(std::string_view bytes);

}
