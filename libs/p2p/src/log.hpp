// The library's log targets: "p2p" and "p2p::<part>". An application that registers spdlog loggers
// of these names first (with its own sinks and levels) gets the library's lines through them;
// otherwise the library makes them with the default logger's sinks and level.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

namespace p2p::detail {

std::shared_ptr<spdlog::logger> logger(std::string_view name);

}
