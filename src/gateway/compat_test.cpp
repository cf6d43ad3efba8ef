/*
 * Table-driven checks of how a gateway's version is read, rated against the version the app
 * expects, and turned into a refusal and a page event. The cases build on each other: number
 * parsing first, then the rating that rests on it, then the methods and refusals that follow from
 * a rating, and last its publication through a watch channel, an event sink and the log. Rows are
 * independent, and each loop names its row in a trace, so a failure shows the input that caused
 * it.
 */
#include "gateway/compat.hpp"

#include "gateway/testing/fake_gateway.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace {

using gateway::CompatInfo;
using gateway::CompatState;
using gateway::GatewayError;
using gateway::testing::LogCapture;
using gateway::testing::RecordingSink;
using nlohmann::json;

using Parts = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

TEST(Compat, VersionTextsAreReadStrictly)
{
    struct Row {
        char const* text;
        std::optional<Parts> parts;
    };
    // Missing minor and patch numbers count as zero ("V7" gives 7, 0, 0), a fourth number is
    // ignored, and one leading v of either case is accepted. An empty field fails the whole text,
    // as in "1..2" or "1.". The largest 64-bit value still fits; one more gives nothing instead of
    // wrapping to 0.
    std::vector<Row> const rows {
        { "0.1.1", Parts { 0, 1, 1 } },
        { "v2.3", Parts { 2, 3, 0 } },
        { "V7", Parts { 7, 0, 0 } },
        { "1.4.2-beta.1+b7", Parts { 1, 4, 2 } },
        { "1.2.3.4", Parts { 1, 2, 3 } },
        { "  1.4.2\t\n", Parts { 1, 4, 2 } },
        // Unicode white space around it: no-break space, ideographic space, line separator.
        { "\u00a01.4.2\u3000\u2028", Parts { 1, 4, 2 } },
        { "18446744073709551615.0.0", Parts { UINT64_MAX, 0, 0 } },
        { "1.x.0", std::nullopt },
        { "1..2", std::nullopt },
        { "1.", std::nullopt },
        { "", std::nullopt },
        { "v", std::nullopt },
        { "vv1.0", std::nullopt },
        { "x1.0", std::nullopt },
        { "-1.0", std::nullopt },
        { "18446744073709551616.0.0", std::nullopt },
        // Only the characters around the version are trimmed, and only white space.
        { "\u00ad1.0", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        // Optionals are compared whole, so an unreadable text can't pass for version 0.0.0.
        EXPECT_EQ(gateway::numeric_parts(row.text), row.parts);
    }
}

TEST(Compat, LeadingDigitsAndBuildNumbers)
{
    struct Digits {
        char const* text;
        std::optional<std::uint64_t> value;
    };
    // Reading stops at the first character that is no digit, but at least one digit must come
    // first. A sign is no digit here, so "+1" gives nothing.
    for (auto const& row : std::vector<Digits> {
             { "42", 42 }, { "7-beta", 7 }, { "007", 7 }, { "x1", std::nullopt }, { "", std::nullopt }, { "+1", std::nullopt },
             { "18446744073709551615rc", UINT64_MAX }, { "18446744073709551616", std::nullopt } }) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(gateway::leading_digits(row.text), row.value);
    }
    struct Build {
        char const* text;
        std::optional<std::uint64_t> number;
    };
    // The build number comes from the dot-separated pieces after the first plus sign: the first
    // piece made of a small b and a number wins, and others are passed over, so "bx.b9" gives 9. A
    // later plus sign starts no new section: "x+b6" is one piece that does not begin with b.
    // Directly after the b a plus sign is accepted ("b+5" gives 5), a minus sign is not.
    for (auto const& row : std::vector<Build> {
             { "0.1.1+b42", 42 },
             { "0.1.1+linux.b7", 7 },
             { " 0.1.1+b3 ", 3 },
             { "0.1.1+b+5", 5 },
             { "0.1.1+bx.b9", 9 },
             { "0.1.1+b.b2", 2 },
             { "0.1.1+build5", std::nullopt },
             { "0.1.1", std::nullopt },
             { "0.1.1+b", std::nullopt },
             { "0.1.1+b-1", std::nullopt },
             { "0.1.1+B4", std::nullopt },
             { "0.1.1+b4x", std::nullopt },
             { "0.1.1+b18446744073709551616", std::nullopt },
             { "0.1.1+x+b6", std::nullopt },
         }) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(gateway::build_number(row.text), row.number);
    }
}

TEST(Compat, RatingAgainstTheExpectedVersion)
{
    // An empty `gateway` stands for a gateway that gave no version, which is rated differently
    // from one whose version can't be read.
    struct Row {
        std::optional<std::string> gateway;
        std::string expected;
        CompatState state;
    };
    // Within one line, only being older counts against a gateway: 1.9.0 satisfies 1.4.2, while
    // 1.3.9 is outdated. A missing version is too old even when the expected text is unreadable,
    // so that case must be decided before either text is parsed. Build b3 against b10 guards the
    // numeric comparison, since as text "b3" would sort after "b10".
    std::vector<Row> const rows {
        { "0.1.1", "0.1.1", CompatState::compatible },
        { "0.1.2", "0.1.1", CompatState::compatible },
        { "v0.1.1", "0.1.1", CompatState::compatible },
        { "0.1.0", "0.1.1", CompatState::outdated },
        // Before 1.0 a minor version is a line of its own; after it, the major version.
        { "0.2.0", "0.1.1", CompatState::incompatible },
        { "0.0.9", "0.1.1", CompatState::incompatible },
        { "1.0.0", "0.1.1", CompatState::incompatible },
        { "no digits", "0.1.1", CompatState::incompatible },
        { std::nullopt, "0.1.1", CompatState::too_old },
        { std::nullopt, "not a version", CompatState::too_old },
        { "0.1.1", "not a version", CompatState::incompatible },
        { "1.9.0", "1.4.2", CompatState::compatible },
        { "1.3.9", "1.4.2", CompatState::outdated },
        { "2.0.0", "1.4.2", CompatState::incompatible },
        { "V1.4.2 ", "1.4.2", CompatState::compatible },
        // The same version: build numbers decide, as numbers.
        { "0.1.1+b19", "0.1.1+b20", CompatState::outdated },
        { "0.1.1", "0.1.1+b20", CompatState::outdated },
        { "0.1.1+b21", "0.1.1+b20", CompatState::compatible },
        { "0.1.1+b20", "0.1.1+b20", CompatState::compatible },
        { "0.1.1+b5", "0.1.1", CompatState::compatible },
        { "1.4.2+b3", "1.4.2+b10", CompatState::outdated },
        // A build number does not outweigh a newer patch.
        { "1.4.3", "1.4.2+b10", CompatState::compatible },
        { "1.4.1+b99", "1.4.2", CompatState::outdated },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.gateway.value_or("(none)") + " against " + row.expected);
        EXPECT_EQ(gateway::compute_compat(row.gateway, row.expected), row.state);
    }
}

TEST(Compat, TheBlockLetsThroughOnlyTheMethodsThatGreetAndUpdate)
{
    for (auto method : { "hello", "gateway.update", "gateway.update_status", "gateway.upload_begin", "gateway.upload_chunk",
             "gateway.install_upload" }) {
        SCOPED_TRACE(method);
        EXPECT_TRUE(gateway::passes_block(method));
    }
    // Near misses: the match is exact, with no trimming, case folding or prefix matching, so
    // "gateway.upload" fails although longer names beginning with it pass.
    for (auto method : { "Hello", "gateway.update ", " hello", "gateway.Update", "session.list", "session.detach",
             "session.attach", "gateway.upload", "" }) {
        SCOPED_TRACE(method);
        EXPECT_FALSE(gateway::passes_block(method));
    }

    struct Row {
        char const* name;
        CompatInfo info;
        std::optional<GatewayError> refusal;
    };
    // Only the incompatible and too-old ratings refuse; an outdated gateway stays usable. The
    // unrated value must not refuse either: `run_actor` sends it whenever an attempt has ended and
    // the loop goes on.
    std::vector<Row> const rows {
        { "not rated", CompatInfo {}, std::nullopt },
        { "compatible", CompatInfo { "0.1.1", "0.1.1", "linux-x86_64", CompatState::compatible }, std::nullopt },
        { "outdated", CompatInfo { "0.1.0", "0.1.1", std::nullopt, CompatState::outdated }, std::nullopt },
        { "incompatible", CompatInfo { "0.2.0", "0.1.1", std::nullopt, CompatState::incompatible },
            GatewayError::incompatible("0.2.0", "0.1.1") },
        { "too old, with no version", CompatInfo { std::nullopt, "0.1.1", std::nullopt, CompatState::too_old },
            GatewayError::incompatible(std::nullopt, "0.1.1") },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(gateway::blocked_refusal(row.info), row.refusal);
    }
    // A missing version reads "unknown" in this text, but "none" in the log line checked in the
    // next test.
    EXPECT_EQ(GatewayError::incompatible(std::nullopt, "0.1.1").text(), "gateway is incompatible (gateway unknown, app expects 0.1.1)");
}

TEST(Compat, PublishingStoresTheRatingAndTellsThePage)
{
    struct Row {
        char const* name;
        std::optional<std::string> version;
        std::optional<std::string> platform;
        CompatState state;
        json status;
        bool warned;
    };
    // `warned` is true for every state but compatible, so an outdated gateway is logged although
    // its calls are not refused.
    std::vector<Row> const rows {
        { "compatible", "0.1.1", "linux-x86_64", CompatState::compatible, "compatible", false },
        { "incompatible", "0.2.0", std::nullopt, CompatState::incompatible, "incompatible", true },
        { "outdated", "1.3.9", "linux-aarch64", CompatState::outdated, "outdated", true },
        { "too old", std::nullopt, std::nullopt, CompatState::too_old, "too_old", true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Log and sink are made anew for each row, so the counts of one below concern that row's
        // publication alone.
        LogCapture log;
        RecordingSink sink;
        auto [sender, receiver] = rt::watch(CompatInfo {});
        gateway::publish_compat(sink, "local", sender, row.version, "0.1.1", row.platform, row.state);
        // The parentheses around the braced value are needed: the preprocessor would otherwise
        // split the macro's arguments at its commas.
        EXPECT_EQ(receiver.value(), (CompatInfo { row.version, "0.1.1", row.platform, row.state }));
        auto const events = sink.events();
        // A fatal assertion, because the lines after it index the first event.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].host_id, "local");
        EXPECT_EQ(events[0].method, "gateway.compat");
        auto const& params = events[0].params;
        EXPECT_EQ(params["status"], row.status);
        // An absent version is sent as an explicit null, not left out, so the page finds the same
        // keys in every event.
        EXPECT_EQ(params["gateway_version"], row.version ? json(*row.version) : json(nullptr));
        EXPECT_EQ(params["expected_gw_version"], "0.1.1");
        EXPECT_EQ(params["gateway_platform"], row.platform ? json(*row.platform) : json(nullptr));
        EXPECT_TRUE(params.contains("local_platform"));
        // With the five keys checked above, this count rules out any extra one.
        EXPECT_EQ(params.size(), 5u);
        auto const warnings = log.matching("gateway version skew");
        if (row.warned) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], "warning gateway version skew host_id=local state=" + row.status.get<std::string>()
                    + " gateway_version=" + row.version.value_or("none") + " expected=0.1.1");
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }
    // With no rating yet, the status is null and not one of the state names.
    EXPECT_EQ(gateway::compat_event_params(CompatInfo {})["status"], nullptr);
    EXPECT_EQ(gateway::local_platform(std::filesystem::path("/opt/app/gw")), "linux-x86_64");
    EXPECT_EQ(gateway::local_platform(std::nullopt), std::nullopt);
}

}
