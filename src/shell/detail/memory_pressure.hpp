// When the web processes release memory of their own accord: the settings of WebKit's memory
// pressure handler, and the environment's say in them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitMemoryPressureSettings WebKitMemoryPressureSettings;

namespace shell {

struct MemoryPressure {
    unsigned limit_mb = 0;
    double conservative = 0;
    double strict = 0;
    double poll_seconds = 0;
};

struct MemoryPressureChoice {
    // Nothing: WebKit's own settings.
    std::optional<MemoryPressure> settings;
    // Why the environment's text was not taken, when it was not.
    std::string rejected;
};

// The app's settings for its web processes.
MemoryPressure default_web_memory_pressure();

// The settings from KEST_WEB_MEMORY_PRESSURE's text: unset or empty keeps the app's own; "off"
// leaves WebKit's; otherwise comma-separated `limit=MB`, `conservative=F`, `strict=F` and
// `poll=SECONDS`, each replacing one of the app's. Text that cannot be read, or thresholds WebKit
// would refuse, keep the app's settings and say why.
MemoryPressureChoice web_memory_pressure(char const* environment);

// WebKit's settings with these values and no kill threshold: the page's process is never ended
// for its size. The caller frees them (webkit_memory_pressure_settings_free).
WebKitMemoryPressureSettings* webkit_settings_of(MemoryPressure const& settings);

}
