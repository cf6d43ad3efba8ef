#include "version.hpp"

#include <cctype>
#include <cstdlib>

#include <sys/utsname.h>

#ifndef KEST_GW_VERSION
#error "the build must define KEST_GW_VERSION"
#endif

namespace gw {

std::string version()
{
    // GW_STANDIN_VERSION exists for tests only: it lets one build play a daemon of any version,
    // so that the client's version rating can be tested without rebuilding.
    if (char const* overridden = std::getenv("GW_STANDIN_VERSION"); overridden != nullptr && *overridden != '\0')
        return overridden;
    return KEST_GW_VERSION;
}

std::string platform()
{
    utsname names {};
    if (uname(&names) != 0)
        return "linux-unknown";
    std::string system = names.sysname;
    for (char& c : system)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return system + "-" + names.machine;
}

} // namespace gw
