// The user's telemetry choices and this installation's id (`telemetry.json` in the client data
// directory), the crash-report client's start, and the page's error reports turned into crash
// events. Crash reports are on by default and possible only when a crash-report address is built
// in; usage analytics are the page's to send, off by default, and possible only with a built-in key.
//
//   static auto guard = telemetry::init();        // start-up, right after the log
//   auto now = telemetry::state();                // what telemetry_status answers
#pragma once

#include "gw_telemetry/gw_telemetry.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace telemetry {

// Held until the process ends; releasing it stops the crash-report client.
using Guard = gw_telemetry::Guard;

// The values fixed when the program is built. Each is trimmed of white space before use; an
// empty one means the service is not available.
struct Config {
    std::string crash_report_dsn;
    std::string analytics_key;
    std::string analytics_host;
    // The analytics service's own ingestion endpoint, for a key built in without a host.
    std::string default_analytics_host;
    std::string app_version;

    // The values this program was built with.
    static Config built_in();
};

// The content of telemetry.json.
struct Settings {
    bool crash_reports = true;
    bool usage = false;
    std::string install_id;
    friend bool operator==(Settings const&, Settings const&) = default;
};

struct UsageConfig {
    std::string key;
    std::string host;
    friend bool operator==(UsageConfig const&, UsageConfig const&) = default;
};

// The answer of telemetry_status and telemetry_set.
struct TelemetryState {
    bool crash_reports = true;
    bool usage = false;
    bool crash_reports_available = false;
    std::optional<UsageConfig> usage_config;
    std::string install_id;
    friend bool operator==(TelemetryState const&, TelemetryState const&) = default;

    // {"crash_reports", "usage", "crash_reports_available", "usage_config", "install_id"}, in that order.
    std::string json_text() const;
};

// "saving telemetry.json: " and the error.
inline constexpr char const SAVE_FAILED[] = "saving telemetry.json: ";

// The settings of one telemetry.json, cached after the first load. Missing: the defaults with a new
// install id, written at once. Unreadable or damaged: crash reports refused, usage off and a new
// install id, written at once, so that a broken file never turns reports back on. Safe from any
// thread; blocks on the file.
class SettingsStore {
public:
    explicit SettingsStore(std::function<std::filesystem::path()> directory);

    // A copy of the settings, loading them on first use.
    Settings get();
    // Writes the settings whole (creating the directory); the cache is not touched.
    std::expected<void, std::string> save(Settings const& settings) const;
    // Replaces the given choices, writes the file (also when nothing is given) and then the cache.
    // A failed write changes nothing in memory.
    std::expected<Settings, std::string> set(std::optional<bool> crash_reports, std::optional<bool> usage);

    std::filesystem::path file() const;

private:
    std::function<std::filesystem::path()> m_directory;
    std::mutex m_mutex;
    std::optional<Settings> m_cache;
};

// The settings' JSON text as telemetry.json holds it: the three keys in order, two spaces of
// indent, no final newline.
std::string settings_text(Settings const& settings);

// The status that `settings` and `config` give.
TelemetryState state_of(Settings const& settings, Config const& config);

// Start-up (main thread, right after the log): only when a crash-report address is built in, loads
// the settings and starts the crash-report client; otherwise returns null at once.
std::unique_ptr<Guard> init();
// The same with other build values; the values become the ones the status reports.
std::unique_ptr<Guard> init(Config const& config);

// The process's settings in the client data directory.
Settings settings();
std::expected<void, std::string> save(Settings const& settings);
TelemetryState state();
// telemetry_set: saves, switches crash reports on or off at once, answers the new status.
std::expected<TelemetryState, std::string> set(std::optional<bool> crash_reports, std::optional<bool> usage);

// One frame of a script's stack line: "at f (file:line:col)", "at file:line:col" or "f@file:line:col".
struct JsFrame {
    std::string file;
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    std::optional<std::string> function; // at most 120 characters
    friend bool operator==(JsFrame const&, JsFrame const&) = default;
};

std::optional<JsFrame> parse_js_stack_line(std::string_view line);

// The crash event of an error the page reports: level error, platform "javascript", one
// exception with its frames outermost first, the tag surface "webview".
nlohmann::json page_error_event(std::string_view name, std::string_view message,
    std::optional<std::string_view> stack, bool handled);

// telemetry_report_error: captures the page's error when a client runs and reports are allowed;
// otherwise drops it. Never fails.
void report_error(std::string_view name, std::string_view message, std::optional<std::string_view> stack, bool handled);

}
