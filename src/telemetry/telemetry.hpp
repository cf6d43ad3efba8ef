// Crash reports and the user's telemetry choices.
#pragma once

#include <memory>

namespace telemetry {

// Held until the process ends; releasing it would stop the crash-report client.
struct Guard {
    virtual ~Guard() = default;
};

// Starts crash reporting when a crash-report address is built into the program; otherwise does
// nothing and returns null.
std::unique_ptr<Guard> init();

}
