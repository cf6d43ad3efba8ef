/*
 * Checks how fault switches are read from JSON and how a faults.json file is laid over the command
 * line's object. Each test is a table of rows run in one loop under SCOPED_TRACE, so a failure
 * names its row. The first two tests call parse_faults alone, one with input it takes and one with
 * input it refuses. The third goes through load_faults with a new temporary directory for each row
 * and reads back the two members its rows vary.
 */
#include "faults.hpp"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "testing/gw_harness.hpp"

namespace gw {
namespace {

using nlohmann::json;

TEST(Faults, ReadsTheSwitches)
{
    // `check` gets the parsed switches, so a row asserts only the members it is about.
    struct Case {
        char const* name;
        json object;
        std::function<void(Faults const&)> check;
    };
    Case const cases[] = {
        { "nothing set", json::object(), [](Faults const& f) {
             EXPECT_FALSE(f.silent);
             EXPECT_FALSE(f.refuse);
             EXPECT_EQ(f.garbage, Garbage::none);
             EXPECT_FALSE(f.close_after_lines.has_value());
             EXPECT_FALSE(f.trickle.has_value());
             EXPECT_TRUE(f.errors.empty());
         } },
        { "flags", { { "silent", true }, { "refuse", true }, { "crlf", true }, { "split_lines", true } }, [](Faults const& f) {
             EXPECT_TRUE(f.silent);
             EXPECT_TRUE(f.refuse);
             EXPECT_TRUE(f.crlf);
             EXPECT_TRUE(f.split_lines);
             // Turning on split_lines alone leaves the pause at its default of 50 ms.
             EXPECT_EQ(f.split_pause_ms, 50u);
         } },
        { "garbage of bytes", { { "garbage", "bytes" } }, [](Faults const& f) { EXPECT_EQ(f.garbage, Garbage::bytes); } },
        { "numbers", { { "close_after_lines", 0 }, { "delay_ms", 250 }, { "split_pause_ms", 7 } }, [](Faults const& f) {
             // Zero is a setting of its own, unlike the unset switch of the first row: an empty
             // optional would not compare equal to 0.
             EXPECT_EQ(f.close_after_lines, 0u);
             EXPECT_EQ(f.delay_ms, 250u);
             EXPECT_EQ(f.split_pause_ms, 7u);
         } },
        { "a trickle keeps the defaults it does not set", { { "trickle", { { "chunk_bytes", 8 } } } }, [](Faults const& f) {
             ASSERT_TRUE(f.trickle.has_value());
             // The row sets only chunk_bytes, so 4096 and 10 must come from the defaults of
             // Trickle.
             EXPECT_EQ(f.trickle->min_bytes, 4096u);
             EXPECT_EQ(f.trickle->chunk_bytes, 8u);
             EXPECT_EQ(f.trickle->pause_ms, 10u);
         } },
        { "an error without a message", { { "errors", { { "auth", { { "code", -32003 } } } } } }, [](Faults const& f) {
             ASSERT_TRUE(f.errors.contains("auth"));
             EXPECT_EQ(f.errors.at("auth").code, -32003);
             EXPECT_EQ(f.errors.at("auth").message, "injected fault");
         } },
        { "long results by method", { { "long_results", { { "session.list", 9 << 20 } } } }, [](Faults const& f) {
             ASSERT_TRUE(f.long_results.contains("session.list"));
             EXPECT_EQ(f.long_results.at("session.list"), std::size_t { 9 } << 20);
         } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto faults = parse_faults(row.object);
        // ASSERT leaves the test here on failure, because the next line dereferences the result.
        ASSERT_TRUE(faults.has_value()) << faults.error();
        row.check(*faults);
    }
}

TEST(Faults, RefusesAMistakeAndNamesTheMember)
{
    struct Case {
        char const* name;
        json object;
        char const* error;
    };
    // The whole message is compared, so a nested member must appear with its path, as in
    // `trickle.speed`. The long result of 61 << 20 is 63963136, just over the limit of 62914560,
    // which is 60 << 20.
    Case const cases[] = {
        { "not an object", json::array(), "the faults must be a JSON object" },
        { "a flag that is a number", { { "silent", 1 } }, "`silent` must be true or false" },
        { "an unknown kind of garbage", { { "garbage", "loud" } }, "`garbage` must be \"text\" or \"bytes\"" },
        { "a negative delay", { { "delay_ms", -5 } }, "`delay_ms` must be an integer from 0 to 600000" },
        { "a delay of days", { { "delay_ms", 86'400'000 } }, "`delay_ms` must be an integer from 0 to 600000" },
        { "pieces of no bytes", { { "trickle", { { "chunk_bytes", 0 } } } }, "`trickle.chunk_bytes` must be at least 1" },
        { "an unknown trickle member", { { "trickle", { { "speed", 1 } } } }, "unknown member `trickle.speed`" },
        { "an error without a code", { { "errors", { { "hello", { { "message", "x" } } } } } },
            "`errors.hello` must be an object with an integer `code`" },
        { "a misspelt switch", { { "slient", true } }, "unknown member `slient`" },
        { "a long result beyond what the daemon queues", { { "long_results", { { "m", 61 << 20 } } } },
            "`long_results.m` must be an integer from 0 to 62914560" },
        { "long results that are not by method", { { "long_results", 5 } }, "`long_results` must be an object of method names" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto faults = parse_faults(row.object);
        ASSERT_FALSE(faults.has_value());
        EXPECT_EQ(faults.error(), row.error);
    }
}

TEST(Faults, TheFileOverridesTheArgumentOrIsIgnoredWhole)
{
    struct Case {
        char const* name;
        // Without a value no file is written; the two fields after it are what load_faults must
        // then return.
        std::optional<std::string> file;
        bool crlf;
        std::uint32_t delay_ms;
    };
    // The base sets only crlf, so crlf true with delay 0 means that the base applied alone. The
    // row with one bad member also carries a valid "crlf": false, which must not get through.
    json const base { { "crlf", true } };
    Case const cases[] = {
        { "no file", std::nullopt, true, 0 },
        { "the file replaces a member and adds one", R"({"crlf": false, "delay_ms": 5})", false, 5 },
        { "a file that is not JSON", "crlf: false", true, 0 },
        { "a file with one bad member", R"({"crlf": false, "delay_ms": "soon"})", true, 0 },
        { "a file that is not an object", "[]", true, 0 },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        // The stream is a temporary that closes at the end of its statement, so the text is in the
        // file before load_faults reads it.
        if (row.file)
            std::ofstream(dir.path() / "faults.json") << *row.file;
        auto faults = load_faults(dir.path(), base);
        EXPECT_EQ(faults.crlf, row.crlf);
        EXPECT_EQ(faults.delay_ms, row.delay_ms);
    }
}

} // namespace
} // namespace gw
