/*
 * Exercises the log filter and the installed log through the module's own functions. The filter
 * tests are tables of texts and expected levels and touch no shared state. The install tests
 * replace the process-wide log and alter TZ, TERM, NO_COLOR or the standard output descriptor, so
 * each installs the sink it needs before it logs. They share the namespace-scope logger made ahead
 * of them, which shows that an older logger follows a later install.
 */
#include "logging/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

namespace {

using spdlog::level::level_enum;

// A refused value must give exactly the default, info with p2p at error, so those rows repeat that
// pair. Comparing the whole map also catches a default p2p entry left behind in a filter that
// replaced it.
TEST(LogFilterTest, EnvironmentDecidesBetweenItsDirectivesAndTheDefault)
{
    struct Row {
        char const* name;
        char const* value;
        std::optional<level_enum> global;
        std::map<std::string, level_enum, std::less<>> targets;
    };
    // The bytes 0xff and 0xfe occur nowhere in UTF-8. The text is a named string because its row
    // keeps only the pointer from `c_str()`, which has to stay valid through the loop.
    std::string const invalid_utf8 = "info,\xff\xfe";
    Row const rows[] = {
        {"unset", nullptr, spdlog::level::info, {{"p2p", spdlog::level::err}}},
        {"valid filter replaces the default", "debug,gateway=trace", spdlog::level::debug,
            {{"gateway", spdlog::level::trace}}},
        {"one bad directive brings the whole default back", "debug,gateway=loud", spdlog::level::info,
            {{"p2p", spdlog::level::err}}},
        {"empty is a filter of its own", "", std::nullopt, {}},
        {"not UTF-8", invalid_utf8.c_str(), spdlog::level::info, {{"p2p", spdlog::level::err}}},
        {"bare target", "shell", std::nullopt, {{"shell", spdlog::level::trace}}},
        {"spaces around parts", " warn , p2p = info ", spdlog::level::warn, {{"p2p", spdlog::level::info}}},
        {"bad target name", "ga teway=info", spdlog::level::info, {{"p2p", spdlog::level::err}}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto filter = logging::filter_from_environment(row.value);
        EXPECT_EQ(filter.global, row.global);
        EXPECT_EQ(filter.targets, row.targets);
    }
}

// A directive covers a name only up to a separator, so "p2pish" stays at the global info. Where
// two cover it the longer wins: with p2p=error and p2p::relay=debug, "p2p::relay" logs at debug
// and "p2p::endpoint" at error.
TEST(LogFilterTest, MostSpecificDirectiveCoversATarget)
{
    struct Row {
        char const* filter;
        char const* target;
        level_enum level;
    };
    Row const rows[] = {
        {"info,p2p=error", "p2p", spdlog::level::err},
        {"info,p2p=error", "p2p::endpoint", spdlog::level::err},
        {"info,p2p=error", "p2pish", spdlog::level::info},
        {"info,p2p=error,p2p::relay=debug", "p2p::relay", spdlog::level::debug},
        {"info,p2p=error,p2p::relay=debug", "p2p::endpoint", spdlog::level::err},
        {"", "gateway", spdlog::level::err},
        {"gateway", "gateway", spdlog::level::trace},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.filter) + " / " + row.target);
        auto filter = logging::parse_filter(row.filter);
        // Stops the test here on a refused filter, since the next line dereferences the result.
        ASSERT_TRUE(filter);
        EXPECT_EQ(logging::level_for(*filter, row.target), row.level);
    }
    EXPECT_EQ(logging::level_for(logging::default_filter(), "p2p::endpoint"), spdlog::level::err);
    EXPECT_EQ(logging::level_for(logging::default_filter(), "gateway"), spdlog::level::info);
}

// The message quotes the failing directive alone, not the whole text, so "info" is absent from it.
TEST(LogFilterTest, ParseNamesTheDirectiveItRefuses)
{
    auto result = logging::parse_filter("info,gateway=chatty");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "invalid directive `gateway=chatty`");
}

}

namespace {

// Made before any install, as the namespace-scope loggers of the program's modules are.
auto const EARLY = logging::target("early");

// The log's output, kept in memory.
struct Captured {
    // Declared before `sink`, whose initialiser dereferences it; members are initialised in
    // declaration order.
    std::shared_ptr<std::ostringstream> text = std::make_shared<std::ostringstream>();
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*text);

    // Hands over what was written since the last call and empties the buffer, so each table row
    // sees only its own lines.
    std::string take()
    {
        auto out = text->str();
        text->str("");
        return out;
    }
};

// A logger made the way the libraries make theirs: from the default logger's sinks and level.
std::shared_ptr<spdlog::logger> library_logger(std::string const& name)
{
    // spdlog refuses to register a name twice, so later rows get the logger the first row made.
    if (auto existing = spdlog::get(name))
        return existing;
    auto base = spdlog::default_logger();
    auto made = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
    // The constructor above is given only the name and the sinks; the level has to be copied
    // separately.
    made->set_level(base->level());
    spdlog::register_logger(made);
    return made;
}

// All rows run on the same loggers, so from the second row on "p2p::relay" is older than the
// install and must still change its level. In the third row no global level is given: "late" falls
// back to errors only and its info line is missing, while "early" and the relay follow their own
// directives.
TEST(LogInstallTest, EveryLoggerObeysTheFilterWhenEverItWasMade)
{
    struct Row {
        char const* name;
        char const* filter;
        std::string expected;
    };
    Row const rows[] = {
        {"the default: info, and errors only from the peer-to-peer library", nullptr,
            "info early: e-info|error p2p::relay: r-error|info late: l-info|"},
        {"a filter that hides", "error", "error p2p::relay: r-error|"},
        {"a filter that shows", "early=debug,p2p=info", "debug early: e-debug|info early: e-info|info p2p::relay: r-info|"
                                                           "error p2p::relay: r-error|"},
        {"off", "off", ""},
    };
    Captured out;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        logging::detail::install(logging::filter_from_environment(row.filter), out.sink);
        // Made after the install, by a library and by this module.
        auto relay = library_logger("p2p::relay");
        auto late = logging::target("late");
        EARLY->debug("e-debug");
        EARLY->info("e-info");
        relay->info("r-info");
        relay->error("r-error");
        late->debug("l-debug");
        late->info("l-info");
        // Only the level, the target and the message of each line.
        std::string seen;
        std::istringstream lines(out.take());
        for (std::string line; std::getline(lines, line);) {
            // The first 'Z' ends the time, and the pattern pads the level to five characters, so
            // any number of spaces is skipped: "...Z  info early: e-info" leaves "info early:
            // e-info". A line without 'Z' is searched from its start, because npos + 1 wraps to 0,
            // and then fails the comparison.
            auto level_at = line.find_first_not_of(' ', line.find('Z') + 1);
            seen += line.substr(level_at) + "|";
        }
        EXPECT_EQ(seen, row.expected);
    }
}

TEST(LogInstallTest, LinesCarryTheTimeInUtcWithTheLevelAndTarget)
{
    // A zone far from UTC: the time on the line must not be the local one.
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    Captured out;
    logging::detail::install(logging::default_filter(), out.sink);
    auto const before = std::chrono::system_clock::now();
    EARLY->warn("disk: nearly full");
    auto const line = out.take();
    std::smatch match;
    // The whole text must match, so exactly one line was written. The group stops at the minute,
    // leaving seconds and microseconds out of the later comparison. `match` points into `line`,
    // which therefore has to be a named string.
    ASSERT_TRUE(std::regex_match(line, match,
        std::regex(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d):\d\d\.\d{6}Z warning early: disk: nearly full\n$)")))
        << line;
    auto const seconds = std::chrono::system_clock::to_time_t(before);
    // `gmtime_r` ignores TZ, so the expected minute is UTC; a line in local time would be nine
    // hours ahead of it.
    std::tm utc {};
    gmtime_r(&seconds, &utc);
    char minute[32];
    std::strftime(minute, sizeof minute, "%Y-%m-%dT%H:%M", &utc);
    // The minute may have turned between the two readings.
    auto const after_seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc_after {};
    gmtime_r(&after_seconds, &utc_after);
    char minute_after[32];
    std::strftime(minute_after, sizeof minute_after, "%Y-%m-%dT%H:%M", &utc_after);
    EXPECT_TRUE(match[1] == minute || match[1] == minute_after) << line << " at " << minute;
    ::unsetenv("TZ");
    ::tzset();
}

// What one warning of the installed log wrote to standard output, with standard output the
// descriptor `out` meanwhile (read back from `readback`), NO_COLOR as given.
std::string installed_line(int out, int readback, std::optional<std::string> no_color)
{
    if (no_color)
        ::setenv("NO_COLOR", no_color->c_str(), 1);
    else
        ::unsetenv("NO_COLOR");
    // Text still buffered by stdio would otherwise be written to `out` after the switch and be
    // read back as part of the log.
    std::fflush(stdout);
    int const saved = ::dup(STDOUT_FILENO);
    ::dup2(out, STDOUT_FILENO);
    logging::install();
    logging::target("colour")->warn("disk: nearly full");
    // Flushed before the descriptor is restored, so that nothing meant for `out` reaches the real
    // standard output.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::unsetenv("NO_COLOR");
    // Back to a sink of the test's own, so that nothing else writes there.
    logging::detail::install(logging::default_filter(), std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr));
    std::string text;
    char buffer[4096];
    // One read may return only part of the line. The loop ends at the newline because the caller
    // still holds `out` open: a further read would block instead of reporting the end.
    while (text.find('\n') == std::string::npos) {
        auto const n = ::read(readback, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// An empty NO_COLOR counts as unset, so it leaves a terminal coloured; on a pipe no setting brings
// colour.
TEST(LogInstallTest, ColourOnlyOnATerminalAndNeverWithNoColor)
{
    // A terminal that shows colours (the check reads TERM once).
    ::setenv("TERM", "xterm-256color", 1);
    std::string const escape = "\x1b[";
    struct Row {
        char const* name;
        bool terminal;
        std::optional<std::string> no_color;
        bool coloured;
    };
    Row const rows[] = {
        {"a pipe", false, std::nullopt, false},
        {"a pipe, NO_COLOR empty", false, "", false},
        {"a terminal", true, std::nullopt, true},
        {"a terminal, NO_COLOR set", true, "1", false},
        {"a terminal, NO_COLOR empty", true, "", true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        int out = -1;
        int readback = -1;
        if (row.terminal) {
            int leader = -1;
            int follower = -1;
            // The log writes to the follower, which is a terminal to the process, and the test
            // reads the same bytes from the leader.
            ASSERT_EQ(::openpty(&leader, &follower, nullptr, nullptr, nullptr), 0);
            out = follower;
            readback = leader;
        } else {
            int ends[2];
            ASSERT_EQ(::pipe(ends), 0);
            out = ends[1];
            readback = ends[0];
        }
        auto const line = installed_line(out, readback, row.no_color);
        ::close(out);
        ::close(readback);
        // The level and the rest are looked for separately, since on a coloured line an escape
        // sequence stands between them.
        EXPECT_NE(line.find("warning"), std::string::npos) << line;
        EXPECT_NE(line.find("colour: disk: nearly full"), std::string::npos) << line;
        EXPECT_EQ(line.find(escape) != std::string::npos, row.coloured) << line;
    }
}

}
