#include "telemetry/telemetry.hpp"

#include "build_config.hpp"

namespace telemetry {

std::unique_ptr<Guard> init()
{
    if (build_config::CRASH_REPORT_DSN[0] == '\0')
        return nullptr;
    return nullptr;
}

}
