/*
 * Checks how the environment's text becomes memory pressure settings and how those reach WebKit.
 * The tests of web_memory_pressure look at both halves of its answer, the settings and the reason
 * for a rejection. The last test sends settings through webkit_settings_of and reads them back
 * with WebKit's own getters.
 */
#include "shell/detail/memory_pressure.hpp"

#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

namespace shell {
namespace {

void expect_settings(MemoryPressure const& got, MemoryPressure const& want)
{
    EXPECT_EQ(got.limit_mb, want.limit_mb);
    EXPECT_DOUBLE_EQ(got.conservative, want.conservative);
    EXPECT_DOUBLE_EQ(got.strict, want.strict);
    EXPECT_DOUBLE_EQ(got.poll_seconds, want.poll_seconds);
}

TEST(WebMemoryPressure, TheEnvironmentReplacesOnlyWhatItNames)
{
    auto const app = default_web_memory_pressure();
    struct Case {
        char const* environment;
        MemoryPressure expected;
    };
    for (auto const& [environment, expected] : {
             // Unset and empty text give the same answer, and `poll` before `limit` shows that the
             // items may come in another order.
             Case { nullptr, app },
             Case { "", app },
             Case { "limit=900", { 900, app.conservative, app.strict, app.poll_seconds } },
             Case { "poll=0.5,limit=2048", { 2048, app.conservative, app.strict, 0.5 } },
             Case { "limit=1000,conservative=0.2,strict=0.3,poll=10", { 1000, 0.2, 0.3, 10 } },
         }) {
        SCOPED_TRACE(environment ? environment : "(unset)");
        auto const choice = web_memory_pressure(environment);
        EXPECT_EQ(choice.rejected, "");
        ASSERT_TRUE(choice.settings.has_value());
        expect_settings(*choice.settings, expected);
    }
}

TEST(WebMemoryPressure, OffLeavesWebKitsOwn)
{
    auto const choice = web_memory_pressure("off");
    // No settings and no reason together mean a deliberate "off"; refused text carries the app's
    // settings and a reason.
    EXPECT_FALSE(choice.settings.has_value());
    EXPECT_EQ(choice.rejected, "");
}

TEST(WebMemoryPressure, UnusableTextKeepsTheAppsSettings)
{
    auto const app = default_web_memory_pressure();
    // These fail at different stages. "limit=12MB" reads 12 but leaves "MB" over, "limit=900,"
    // ends in an empty item without an equals sign, and the pair of nan values parses but fails
    // the final threshold comparison.
    for (char const* environment : { "limit", "limit=", "limit=0", "limit=-5", "limit=12MB", "limit=1e3", "kill=0.9",
             "poll=0", "poll=-1", "poll=inf", "poll=nan", "conservative=0.9,strict=0.8", "conservative=0.5,strict=0.5",
             "conservative=0", "strict=1", "conservative=nan,strict=nan", "limit=900,", "OFF", " off" }) {
        SCOPED_TRACE(environment);
        auto const choice = web_memory_pressure(environment);
        EXPECT_NE(choice.rejected, "");
        ASSERT_TRUE(choice.settings.has_value());
        // Nothing read before the bad item survives: "limit=900," has already stored 900 in the
        // working copy when it is refused, yet the defaults come back.
        expect_settings(*choice.settings, app);
    }
}

TEST(WebMemoryPressure, WebKitTakesEveryValueAndNoKillThreshold)
{
    // Thresholds wholly below WebKit's defaults, wholly above, and around them.
    for (MemoryPressure const& settings : { default_web_memory_pressure(), MemoryPressure { 300, 0.1, 0.2, 1 },
             MemoryPressure { 5000, 0.8, 0.95, 30 }, MemoryPressure { 1200, 0.2, 0.9, 2.5 } }) {
        SCOPED_TRACE(settings.limit_mb);
        // The caller owns the result, so g_autoptr frees it each round. Thresholds 0.1 and 0.2
        // need the conservative one set first, 0.8 and 0.95 the strict one.
        g_autoptr(WebKitMemoryPressureSettings) out = webkit_settings_of(settings);
        EXPECT_EQ(webkit_memory_pressure_settings_get_memory_limit(out), settings.limit_mb);
        EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_conservative_threshold(out), settings.conservative);
        EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_strict_threshold(out), settings.strict);
        EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_kill_threshold(out), 0);
        EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_poll_interval(out), settings.poll_seconds);
    }
}

}
}
