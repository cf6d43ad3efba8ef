#include "logging/log.hpp"

#include <gtest/gtest.h>

namespace {

using spdlog::level::level_enum;

TEST(LogFilterTest, EnvironmentDecidesBetweenItsDirectivesAndTheDefault)
{
    struct Row {
        char const* name;
        char const* value;
        std::optional<level_enum> global;
        std::map<std::string, level_enum, std::less<>> targets;
    };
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
        ASSERT_TRUE(filter);
        EXPECT_EQ(logging::level_for(*filter, row.target), row.level);
    }
    EXPECT_EQ(logging::level_for(logging::default_filter(), "p2p::endpoint"), spdlog::level::err);
    EXPECT_EQ(logging::level_for(logging::default_filter(), "gateway"), spdlog::level::info);
}

TEST(LogFilterTest, ParseNamesTheDirectiveItRefuses)
{
    auto result = logging::parse_filter("info,gateway=chatty");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "invalid directive `gateway=chatty`");
}

}
