#include "shell/detail/memory_pressure.hpp"

#include <webkit2/webkit2.h>

#include <charconv>
#include <cmath>

namespace shell {

namespace {

template <typename T>
bool read_number(std::string_view text, T& out)
{
    auto const* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

}

// WebKit measures a web process by its private anonymous memory. Painting on the CPU, the page uses
// about 140 MB of it with the chat list drawn and 165 MB with a long chat open; scrolling a long
// chat end to end takes it past 210 MB, and leaving it for a short one leaves it there, which
// WebKit's own levels (fractions of the machine's memory, checked every 30 s) never reach. From
// 150 MB on, the process releases its caches and free memory every 5 s: after a long chat the
// window (the app and its WebKit processes) comes back to within about a tenth of what it used with
// the list alone, and while fifty chats stream one after another the web process grows by a
// percent or two every ten chats instead of three to eight. Scrolling the long chat took as long
// with those releases as without. The strict level, which also collects the script heap and
// discards compiled code at every check, stays far above all that (900 MB): a page held at it
// would compile its scripts again every few seconds.
MemoryPressure default_web_memory_pressure()
{
    return { .limit_mb = 1000, .conservative = 0.15, .strict = 0.9, .poll_seconds = 5 };
}

MemoryPressureChoice web_memory_pressure(char const* environment)
{
    auto const defaults = default_web_memory_pressure();
    std::string_view text = environment ? environment : "";
    if (text.empty())
        return { defaults, {} };
    if (text == "off")
        return { std::nullopt, {} };

    auto settings = defaults;
    auto rejected = [&](std::string why) { return MemoryPressureChoice { defaults, std::move(why) }; };
    for (bool more = true; more;) {
        auto const comma = text.find(',');
        more = comma != std::string_view::npos;
        auto const item = text.substr(0, comma);
        text = more ? text.substr(comma + 1) : std::string_view();
        auto const equals = item.find('=');
        if (equals == std::string_view::npos)
            return rejected("\"" + std::string(item) + "\" is not NAME=VALUE");
        auto const name = item.substr(0, equals);
        auto const value = item.substr(equals + 1);
        bool read = false;
        if (name == "limit")
            read = read_number(value, settings.limit_mb) && settings.limit_mb > 0;
        else if (name == "conservative")
            read = read_number(value, settings.conservative);
        else if (name == "strict")
            read = read_number(value, settings.strict);
        else if (name == "poll")
            read = read_number(value, settings.poll_seconds) && std::isfinite(settings.poll_seconds) && settings.poll_seconds > 0;
        else
            return rejected("unknown setting \"" + std::string(name) + "\"");
        if (!read)
            return rejected("\"" + std::string(item) + "\" has no usable value");
    }
    // WebKit ignores a threshold outside (0, 1) or a conservative one not below the strict one.
    if (!(settings.conservative > 0 && settings.conservative < settings.strict && settings.strict < 1))
        return rejected("the thresholds must be 0 < conservative < strict < 1");
    return { settings, {} };
}

WebKitMemoryPressureSettings* webkit_settings_of(MemoryPressure const& settings)
{
    auto* out = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(out, settings.limit_mb);
    // Each setter refuses a value that crosses the other threshold as it stands, so the one that
    // moves away from the other goes first.
    if (settings.strict > webkit_memory_pressure_settings_get_conservative_threshold(out)) {
        webkit_memory_pressure_settings_set_strict_threshold(out, settings.strict);
        webkit_memory_pressure_settings_set_conservative_threshold(out, settings.conservative);
    } else {
        webkit_memory_pressure_settings_set_conservative_threshold(out, settings.conservative);
        webkit_memory_pressure_settings_set_strict_threshold(out, settings.strict);
    }
    webkit_memory_pressure_settings_set_kill_threshold(out, 0);
    webkit_memory_pressure_settings_set_poll_interval(out, settings.poll_seconds);
    return out;
}

}
