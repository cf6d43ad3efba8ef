#include "logging/log.hpp"

#include <glib.h>
#include <spdlog/pattern_formatter.h>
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

// The lowest level that any directive lets through: loggers whose target the program does not name
// itself (those that libraries make from the default logger) start there, and the sink decides.
spdlog::level::level_enum most_permissive(Filter const& filter)
{
    auto level = filter.global.value_or(spdlog::level::err);
    for (auto const& [name, target_level] : filter.targets)
        level = std::min(level, target_level);
    return level;
}

// The one sink of the process. Every logger writes into it, whoever made the logger and whenever:
// the filter is applied here, by the logger's name, so that loggers made before the log was
// installed, and those that libraries make for themselves, obey it as well. Each line is flushed at
// once, so that a run that is killed keeps every line it wrote.
class FilterSink final : public spdlog::sinks::sink {
public:
    FilterSink()
        : m_output(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::never))
    {
    }

    void log(spdlog::details::log_msg const& msg) override
    {
        std::scoped_lock lock(m_mutex);
        if (msg.level < level_for(m_filter, std::string_view(msg.logger_name.data(), msg.logger_name.size())))
            return;
        m_output->log(msg);
        m_output->flush();
    }

    void flush() override
    {
        std::scoped_lock lock(m_mutex);
        m_output->flush();
    }

    // The pattern is the log's own, whatever a logger asks for.
    void set_pattern(std::string const&) override { }
    void set_formatter(std::unique_ptr<spdlog::formatter>) override { }

    void configure(Filter filter, std::shared_ptr<spdlog::sinks::sink> output)
    {
        output->set_formatter(std::make_unique<spdlog::pattern_formatter>(LINE_PATTERN, spdlog::pattern_time_type::utc));
        std::scoped_lock lock(m_mutex);
        m_filter = std::move(filter);
        m_output = std::move(output);
    }

    Filter filter() const
    {
        std::scoped_lock lock(m_mutex);
        return m_filter;
    }

private:
    mutable std::mutex m_mutex;
    Filter m_filter = default_filter();
    std::shared_ptr<spdlog::sinks::sink> m_output;
};

// Loggers are made by namespace-scope initialisers of other files, before this file's own globals
// would exist; function-local state is built on first use instead.
struct State {
    std::mutex mutex;
    std::shared_ptr<FilterSink> sink = std::make_shared<FilterSink>();
};

State& state()
{
    static State s;
    return s;
}

std::string_view field_text(GLogField const& field)
{
    if (!field.value)
        return {};
    auto const* text = static_cast<char const*>(field.value);
    return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<size_t>(field.length));
}

GLogWriterOutput forward_glib(GLogLevelFlags level, GLogField const* fields, gsize n_fields, gpointer)
{
    static auto const glib = target("glib");
    std::string_view domain = "glib";
    std::string_view message;
    for (gsize i = 0; i < n_fields; ++i) {
        std::string_view key = fields[i].key ? fields[i].key : "";
        if (key == "GLIB_DOMAIN")
            domain = field_text(fields[i]);
        else if (key == "MESSAGE")
            message = field_text(fields[i]);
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
    // Colour only for a terminal that shows it: a log read from a file or a pipe (a service's
    // journal, a bug report) gets plain text.
    char const* no_color = std::getenv("NO_COLOR");
    auto mode = (no_color && *no_color) ? spdlog::color_mode::never : spdlog::color_mode::automatic;
    detail::install(filter_from_environment(std::getenv(FILTER_VARIABLE)),
        std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode));
    // GLib takes one writer per process; records of GTK, WebKit and GLib itself come here from then on.
    static std::once_flag bridged;
    std::call_once(bridged, [] { g_log_set_writer_func(forward_glib, nullptr, nullptr); });
}

void detail::install(Filter filter, std::shared_ptr<spdlog::sinks::sink> output)
{
    auto& st = state();
    std::scoped_lock lock(st.mutex);
    auto const fallback = most_permissive(filter);
    st.sink->configure(filter, std::move(output));
    // Loggers made before now, by this module or by libraries (which copy the default logger's
    // sinks), move to the one sink and the filter's level for their name.
    spdlog::apply_all([&](std::shared_ptr<spdlog::logger> const& logger) {
        logger->sinks().assign(1, st.sink);
        logger->set_level(level_for(filter, logger->name()));
    });
    // The default logger: what libraries copy when they make a logger of their own later.
    auto main_logger = spdlog::get(PROGRAM_TARGET);
    if (!main_logger) {
        main_logger = std::make_shared<spdlog::logger>(PROGRAM_TARGET, st.sink);
        spdlog::register_logger(main_logger);
    }
    main_logger->set_level(fallback);
    spdlog::set_default_logger(main_logger);
    // Its own lines still obey the filter: the sink holds them to its target's level.
}

std::shared_ptr<spdlog::logger> target(std::string_view name)
{
    auto& st = state();
    std::scoped_lock lock(st.mutex);
    if (auto existing = spdlog::get(std::string(name)))
        return existing;
    auto logger = std::make_shared<spdlog::logger>(std::string(name), st.sink);
    logger->set_level(level_for(st.sink->filter(), name));
    spdlog::register_logger(logger);
    return logger;
}

}
