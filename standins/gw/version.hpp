// What this daemon says it is: `gw --version` and the "gateway_version" and "gateway_platform"
// of its hello answer.
#pragma once

#include <string>

namespace gw {

// The version set by the build (KEST_GW_VERSION), unless GW_STANDIN_VERSION is set and not empty.
// Any thread.
std::string version();

// The operating system and machine names joined by "-", such as "linux-x86_64". Any thread.
std::string platform();

} // namespace gw
