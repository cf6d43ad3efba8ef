#include "logging/log.hpp"

#include <glib.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <mutex>

namespace logging {

namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view word)
{
    static constexpr std::pair<std::string_view, spdlog::level::level_enum> table[] = {
        {"trace", spdlog::level::trace},
        {"debug", spdlog::level::debug},
        {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},
        {"warning", spdlog::level::warn},
        {"error", spdlog::level::err},
        {"critical", spdlog::level::critical},
        {"off", spdlog::level::off},
    };
    for (auto const& [name, level] : table)
        if (word.size() == name.size() && g_ascii_strncasecmp(word.data(), name.data(), name.size()) == 0)
            return level;
    return std::nullopt;
}

bool valid_target(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (!(g_ascii_isalnum(c) || c == '_' || c == '-' || c == ':' || c == '.'))
            return false;
    return true;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Loggers are made by namespace-scope initialisers of other files, before this file's own globals
// would exist; function-local state is built on first use instead.
struct State {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::sink> sink;
    Filter filter = default_filter();
};

State& state()
{
    static State s;
    return s;
}

GLogWriterOutput forward_glib(GLogLevelFlags level, GLogField const* fields, gsize n_fields, gpointer)
{
    static auto const glib = target("glib");
    std::string_view domain = "glib";
    std::string_view message;
    for (gsize i = 0; i < n_fields; ++i) {
        std::string_view key = fields[i].key;
        if (fields[i].length >= 0 || !fields[i].value)
            continue;
        if (key == "GLIB_DOMAIN")
            domain = static_cast<char const*>(fields[i].value);
        else if (key == "MESSAGE")
            message = static_cast<char const*>(fields[i].value);
    }
    auto lvl = spdlog::level::debug;
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        lvl = spdlog::level::err;
    else if (level & G_LOG_LEVEL_WARNING)
        lvl = spdlog::level::warn;
    else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
        lvl = spdlog::level::info;
    glib->log(lvl, "{}: {}", domain, message);
    return G_LOG_WRITER_HANDLED;
}

}

std::expected<Filter, std::string> parse_filter(std::string_view text)
{
    Filter filter;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto directive = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view {} : text.substr(comma + 1);
        if (directive.empty())
            continue;
        auto eq = directive.find('=');
        if (eq == std::string_view::npos) {
            // A bare word is either a level for everything, or a target enabled at every level.
            if (auto level = parse_level(directive)) {
                filter.global = *level;
            } else if (valid_target(directive)) {
                filter.targets.insert_or_assign(std::string(directive), spdlog::level::trace);
            } else {
                return std::unexpected("invalid directive `" + std::string(directive) + "`");
            }
            continue;
        }
        auto name = trim(directive.substr(0, eq));
        auto level = parse_level(trim(directive.substr(eq + 1)));
        if (!valid_target(name) || !level)
            return std::unexpected("invalid directive `" + std::string(directive) + "`");
        filter.targets.insert_or_assign(std::string(name), *level);
    }
    return filter;
}

spdlog::level::level_enum level_for(Filter const& filter, std::string_view name)
{
    std::string_view best;
    auto level = filter.global.value_or(spdlog::level::err); // an empty filter passes errors only
    for (auto const& [target_name, target_level] : filter.targets) {
        bool covers = name == target_name
            || (name.starts_with(target_name) && name.size() > target_name.size()
                && (name[target_name.size()] == ':' || name[target_name.size()] == '.'));
        if (covers && target_name.size() >= best.size()) {
            best = target_name;
            level = target_level;
        }
    }
    return level;
}

Filter default_filter()
{
    Filter filter;
    filter.global = spdlog::level::info;
    filter.targets.emplace(P2P_TARGET, spdlog::level::err);
    return filter;
}

Filter filter_from_environment(char const* value)
{
    if (!value || !g_utf8_validate(value, -1, nullptr))
        return default_filter();
    auto parsed = parse_filter(value);
    return parsed ? *parsed : default_filter();
}

void install()
{
    auto& st = state();
    std::scoped_lock lock(st.mutex);
    if (st.sink)
        return;
    st.filter = filter_from_environment(std::getenv(FILTER_VARIABLE));
    char const* no_color = std::getenv("NO_COLOR");
    auto mode = (no_color && *no_color) ? spdlog::color_mode::never : spdlog::color_mode::always;
    st.sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
    st.sink->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v");
    // Loggers made before the install (by static initialisers) move to the real sink and filter.
    spdlog::apply_all([&](std::shared_ptr<spdlog::logger> const& logger) {
        logger->sinks().assign(1, st.sink);
        logger->set_level(level_for(st.filter, logger->name()));
    });
    auto main_logger = std::make_shared<spdlog::logger>("vozozor_gateway_app", st.sink);
    main_logger->set_level(level_for(st.filter, "vozozor_gateway_app"));
    spdlog::set_default_logger(main_logger);
    spdlog::flush_on(spdlog::level::warn);
    g_log_set_writer_func(forward_glib, nullptr, nullptr);
}

std::shared_ptr<spdlog::logger> target(std::string_view name)
{
    auto& st = state();
    std::scoped_lock lock(st.mutex);
    if (auto existing = spdlog::get(std::string(name)))
        return existing;
    if (!st.sink)
        st.sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::never);
    auto logger = std::make_shared<spdlog::logger>(std::string(name), st.sink);
    logger->set_level(level_for(st.filter, name));
    spdlog::register_logger(logger);
    return logger;
}

}
