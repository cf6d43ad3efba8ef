// Logging: one named target per module, lines on standard output. `log::install` runs once at the
// very start; `log::target("gateway")` may then be called from any thread.
//
//   static auto const LOG = logging::target("gateway");
//   LOG->info("gateway connection lost, retrying");
#pragma once

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace logging {

// The log-filter environment variable.
inline constexpr char const FILTER_VARIABLE[] = "SPDLOG_LEVEL";

// Targets of the peer-to-peer endpoint library; by default they log errors only.
inline constexpr char const P2P_TARGET[] = "p2p";

// The program's own target, also the default logger that libraries copy their loggers from.
inline constexpr char const PROGRAM_TARGET[] = "vozozor_gateway_app";

// One line per event: the time in UTC, the level (coloured unless NO_COLOR), the target, the message.
//   2026-05-01T12:00:00.123456Z  info shell: restart requested by the page
inline constexpr char const LINE_PATTERN[] = "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v";

struct Filter {
    std::optional<spdlog::level::level_enum> global;
    std::map<std::string, spdlog::level::level_enum, std::less<>> targets;
};

// Parses "info,gateway=debug,p2p=error". Any directive that does not parse fails the whole text.
std::expected<Filter, std::string> parse_filter(std::string_view text);

// The level a target logs at: the most specific directive that covers it ("p2p" covers "p2p",
// "p2p::endpoint" and "p2p.relay"), else the global level; an empty filter passes errors only.
spdlog::level::level_enum level_for(Filter const& filter, std::string_view target);

// The default: info everywhere, errors only from the peer-to-peer library.
Filter default_filter();

// The filter in force for an environment: the variable's directives when it is set, valid UTF-8 and
// parses (an empty value is a valid, empty filter); the default otherwise.
Filter filter_from_environment(char const* value);

// Installs the process-wide log on standard output (coloured only when that is a colour terminal
// and NO_COLOR is unset or empty)
// with the filter of the environment, and forwards GLib's log records into it (target "glib").
// Loggers made before, by `target` or by libraries through spdlog, obey it from then on, and so
// do those made later. Every line is flushed as it is written. Main thread, at start-up.
void install();

// The logger of one target; any thread, before or after `install`.
std::shared_ptr<spdlog::logger> target(std::string_view name);

namespace detail {

// `install` with the filter and the output given (tests write into a string); no GLib bridge.
void install(Filter filter, std::shared_ptr<spdlog::sinks::sink> output);

}

}
