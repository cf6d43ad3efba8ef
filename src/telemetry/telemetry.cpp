/*
 * Keeps the user's choices and the build values, and derives from them the status and the start of
 * the crash-report client. One store per process reads telemetry.json on first use and answers
 * from its cache afterwards; a change goes to the file first, then to the cache, then to the
 * client's switch. The build values sit behind a mutex of their own and are the built-in ones
 * until start-up stores others. The status is computed anew from both on each request.
 */
#include "telemetry/telemetry.hpp"

#include "telemetry/detail/text.hpp"

#include "build_config.hpp"
#include "hosts/data_dir.hpp"
#include "json/strict.hpp"
#include "platform/unix/unix.hpp"
#include "rt/try.hpp"

namespace telemetry {

namespace {

// The analytics service's own ingestion endpoint: what a build that carries a key but no host
// sends to.
constexpr char const DEFAULT_ANALYTICS_HOST[] = "https://us.i.posthog.com";
constexpr char const RELEASE_PREFIX[] = "cgrzmyyo-xfc@";
constexpr char const ENVIRONMENT[] = "production";
constexpr char const FILE_NAME[] = "telemetry.json";
constexpr char const CRASH_FILE_NAME[] = "crash.pending";
constexpr std::size_t MAX_FILE_BYTES = 64 * 1024;

using detail::trim;

std::string_view without_trailing_slashes(std::string_view text)
{
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

// What a file that cannot be trusted stands for: the user may have refused crash reports in it,
// so they stay off until the user chooses again.
Settings refusal() { return Settings {.crash_reports = false, .usage = false, .install_id = {}}; }

Settings read_settings(std::filesystem::path const& path)
{
    // The result has three cases: an error for a file that is unreadable or not strict JSON, an
    // empty value for a missing file, and the parsed value. Only the missing file gives the
    // defaults with crash reports on.
    auto read = json::read_file_strict(path, MAX_FILE_BYTES);
    if (!read)
        return refusal();
    if (!*read)
        return Settings {};
    auto const& value = **read;
    if (!value.is_object())
        return refusal();
    // One known key of the wrong type discards the whole file, including keys already read:
    // {"usage": true, "install_id": 1} gives usage off. Absent keys keep their defaults and
    // unknown keys are ignored.
    Settings settings;
    if (auto it = value.find("crash_reports"); it != value.end()) {
        if (!it->is_boolean())
            return refusal();
        settings.crash_reports = it->get<bool>();
    }
    if (auto it = value.find("usage"); it != value.end()) {
        if (!it->is_boolean())
            return refusal();
        settings.usage = it->get<bool>();
    }
    if (auto it = value.find("install_id"); it != value.end()) {
        if (!it->is_string())
            return refusal();
        settings.install_id = it->get<std::string>();
    }
    return settings;
}

std::mutex CONFIG_MUTEX;
std::optional<Config> CONFIG;

Config current_config()
{
    // The copy is made under the lock, so the caller can go on using it while init() stores
    // another configuration.
    std::scoped_lock lock(CONFIG_MUTEX);
    return CONFIG ? *CONFIG : Config::built_in();
}

SettingsStore& process_settings()
{
    // Built on the first call, which the language makes happen once even with several threads. The
    // directory is looked up at each file access, not here.
    static SettingsStore store([] { return hosts::client_data_dir(); });
    return store;
}

}

Config Config::built_in()
{
    return {
        .crash_report_dsn = build_config::CRASH_REPORT_DSN,
        .analytics_key = build_config::ANALYTICS_KEY,
        .analytics_host = build_config::ANALYTICS_HOST,
        .default_analytics_host = DEFAULT_ANALYTICS_HOST,
        .app_version = build_config::APP_VERSION,
    };
}

std::string TelemetryState::json_text() const
{
    // The ordered type keeps the keys as inserted; plain nlohmann::json would sort them by name.
    nlohmann::ordered_json out;
    out["crash_reports"] = crash_reports;
    out["usage"] = usage;
    out["crash_reports_available"] = crash_reports_available;
    if (usage_config) {
        out["usage_config"]["key"] = usage_config->key;
        out["usage_config"]["host"] = usage_config->host;
    } else {
        out["usage_config"] = nullptr;
    }
    out["install_id"] = install_id;
    // With the replace handler, invalid UTF-8 in an id, key or host becomes a replacement
    // character; the default handler would throw.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string settings_text(Settings const& settings)
{
    nlohmann::ordered_json out;
    out["crash_reports"] = settings.crash_reports;
    out["usage"] = settings.usage;
    out["install_id"] = settings.install_id;
    return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

SettingsStore::SettingsStore(std::function<std::filesystem::path()> directory)
    : m_directory(std::move(directory))
{
}

std::filesystem::path SettingsStore::file() const { return m_directory() / FILE_NAME; }

Settings SettingsStore::get()
{
    // The lock is held across loading and saving, so two threads asking first cannot each create
    // an install id.
    std::scoped_lock lock(m_mutex);
    if (m_cache)
        return *m_cache;
    auto settings = read_settings(file());
    if (settings.install_id.empty()) {
        settings.install_id = gw_telemetry::new_install_id();
        // A failed write keeps the settings for this process; the next start tries again.
        (void)save(settings);
    }
    m_cache = settings;
    return settings;
}

// Takes no lock, because get() calls it while holding m_mutex, which is not recursive: locking
// here would deadlock.
std::expected<void, std::string> SettingsStore::save(Settings const& settings) const
{
    auto directory = m_directory();
    std::error_code ec;
    // A directory that already exists is no error, so this runs before every write.
    std::filesystem::create_directories(directory, ec);
    if (ec)
        return std::unexpected(SAVE_FAILED + platform::unix::IoError::from_os(ec.value()).to_string());
    auto written = platform::unix::write_private_file(directory / FILE_NAME, settings_text(settings));
    if (!written)
        return std::unexpected(SAVE_FAILED + written.error().to_string());
    return {};
}

std::expected<Settings, std::string> SettingsStore::set(std::optional<bool> crash_reports, std::optional<bool> usage)
{
    // get() takes and releases m_mutex itself, so it has to be called before the lock further
    // down. It also makes sure there is an install id to write.
    auto settings = get();
    if (crash_reports)
        settings.crash_reports = *crash_reports;
    if (usage)
        settings.usage = *usage;
    // Returns early on failure, before the cache is assigned, so memory keeps the old choices.
    TRY(save(settings));
    std::scoped_lock lock(m_mutex);
    m_cache = settings;
    return settings;
}

// Availability depends on the build alone and the choices on the user alone: crash reports can be
// available and refused, or allowed and unavailable.
TelemetryState state_of(Settings const& settings, Config const& config)
{
    TelemetryState state {
        .crash_reports = settings.crash_reports,
        .usage = settings.usage,
        .crash_reports_available = !trim(config.crash_report_dsn).empty(),
        .usage_config = std::nullopt,
        .install_id = settings.install_id,
    };
    auto key = trim(config.analytics_key);
    if (!key.empty()) {
        auto host = without_trailing_slashes(trim(config.analytics_host));
        if (host.empty())
            host = without_trailing_slashes(trim(config.default_analytics_host));
        state.usage_config = UsageConfig {std::string(key), std::string(host)};
    }
    return state;
}

std::unique_ptr<Guard> init() { return init(Config::built_in()); }

std::unique_ptr<Guard> init(Config const& config)
{
    {
        std::scoped_lock lock(CONFIG_MUTEX);
        // Stored before the early return, so the status reflects these values even when no client
        // starts.
        CONFIG = config;
    }
    auto dsn = trim(config.crash_report_dsn);
    if (dsn.empty())
        return nullptr;
    // Loaded only past the address check, since loading may create the data directory and write
    // the file.
    auto loaded = settings();
    // The user's choice is passed on as `enabled` and does not decide whether the client is
    // started, so set() can switch reports on later without a restart.
    return gw_telemetry::init({
        .dsn = std::string(dsn),
        .release = RELEASE_PREFIX + config.app_version,
        .environment = ENVIRONMENT,
        .install_id = loaded.install_id,
        .enabled = loaded.crash_reports,
        .crash_file = hosts::client_data_dir() / CRASH_FILE_NAME,
    });
}

Settings settings() { return process_settings().get(); }

// Writes the file only: once the settings are loaded, settings() and state() keep answering from
// the cache.
std::expected<void, std::string> save(Settings const& settings) { return process_settings().save(settings); }

TelemetryState state() { return state_of(settings(), current_config()); }

std::expected<TelemetryState, std::string> set(std::optional<bool> crash_reports, std::optional<bool> usage)
{
    auto saved = TRY(process_settings().set(crash_reports, usage));
    // Reached only after a successful save, so the switch never differs from the file because of a
    // failed write. It is stored even when only usage was given, with its value unchanged.
    gw_telemetry::ENABLED.store(saved.crash_reports);
    return state_of(saved, current_config());
}

}
