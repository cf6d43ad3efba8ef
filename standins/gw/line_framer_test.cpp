/*
 * Checks the framer and the id reader with tables of named cases. The first table feeds a row's
 * reads one by one into a fresh framer and compares the frames gathered, then what finish gives at
 * the end of the stream. The second calls leading_request_id directly on line starts.
 */
#include "line_framer.hpp"

#include <ostream>

#include <gtest/gtest.h>

namespace gw {

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stand in namespace
// gw with LineFramer and not in the unnamed namespace below. They make a failed comparison show
// the text or the id.
void PrintTo(LineFramer::Line const& line, std::ostream* out)
{
    *out << "Line(" << ::testing::PrintToString(line.text) << ")";
}

void PrintTo(LineFramer::Overlong const& overlong, std::ostream* out)
{
    *out << "Overlong(" << (overlong.id ? std::to_string(*overlong.id) : "no id") << ")";
}

namespace {

using Frame = LineFramer::Frame;

Frame line(std::string text)
{
    return LineFramer::Line { std::move(text) };
}

Frame overlong(std::optional<std::uint64_t> id = std::nullopt)
{
    return LineFramer::Overlong { id };
}

TEST(LineFramer, CutsTrimsAndBoundsLines)
{
    struct Case {
        char const* name;
        std::size_t max;
        std::vector<std::string> reads;
        std::vector<Frame> frames;
        std::optional<Frame> at_end;
    };
    // The bound is on raw bytes before the newline, not on trimmed text. With a bound of 4, "ab"
    // leaves 2 bytes held and "cde" brings the sum to 5, which is refused; "abcd\r" is 5 bytes
    // too, though its trimmed text would fit.
    Case const cases[] = {
        { "one line", 64, { "{\"id\":1}\n" }, { line("{\"id\":1}") }, std::nullopt },
        { "CRLF and blanks around the text", 64, { " \t a \r\n" }, { line("a") }, std::nullopt },
        { "blank lines are skipped", 64, { "\n\r\n \t \nb\n" }, { line("b") }, std::nullopt },
        { "a line split across reads", 64, { "ab", "c", "d\nef" }, { line("abcd") }, line("ef") },
        { "several lines in one read", 64, { "a\nb\nc\n" }, { line("a"), line("b"), line("c") }, std::nullopt },
        { "a line of exactly the bound", 4, { "abcd\n" }, { line("abcd") }, std::nullopt },
        { "one byte over the bound, then a good line", 4, { "abcde\nok\n" }, { overlong(), line("ok") }, std::nullopt },
        { "an overlong line is reported once and skipped to its end", 4, { "abcdef", "ghij", "klm\nok\n" },
            { overlong(), line("ok") }, std::nullopt },
        { "the bound counts bytes of earlier reads", 4, { "ab", "cde\n" }, { overlong() }, std::nullopt },
        { "the bound counts a carriage return", 4, { "abcd\r\n" }, { overlong() }, std::nullopt },
        { "an overlong request keeps its id", 16, { "{\"id\":42,\"method\":\"hello\",\"params\":{}}\n" }, { overlong(42) },
            std::nullopt },
        { "an overlong line at the end of the stream", 4, { "abcdefgh" }, { overlong() }, std::nullopt },
        { "a last line without a newline", 64, { "x\ny" }, { line("x") }, line("y") },
        { "only blanks after the last newline", 64, { "x\n  " }, { line("x") }, std::nullopt },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // A new framer for each row keeps a partial line or a skip from leaking into the next
        // case.
        LineFramer framer(row.max);
        std::vector<Frame> frames;
        for (auto const& read : row.reads) {
            for (auto& frame : framer.feed(read))
                frames.push_back(std::move(frame));
        }
        EXPECT_EQ(frames, row.frames);
        EXPECT_EQ(framer.finish(), row.at_end);
    }
}

TEST(LineFramer, ReadsTheIdOfARequestFromItsFirstBytes)
{
    struct Case {
        char const* name;
        char const* start;
        std::optional<std::uint64_t> id;
    };
    // 18446744073709551615 is the largest value of 64 bits, so one more must give nothing.
    // "{\"id\":123" gives nothing because no space, comma or brace shows that the number ended
    // there; the real id might be 1234.
    Case const cases[] = {
        { "compact", "{\"id\":7,\"method\":", 7 },
        { "with white space", "  { \"id\" : 7 }", 7 },
        { "the largest id", "{\"id\":18446744073709551615,", 18446744073709551615ull },
        { "an id beyond 64 bits", "{\"id\":18446744073709551616,", std::nullopt },
        { "a fraction", "{\"id\":1.5,", std::nullopt },
        { "an exponent", "{\"id\":1e3,", std::nullopt },
        { "a negative id", "{\"id\":-1,", std::nullopt },
        { "a string id", "{\"id\":\"7\",", std::nullopt },
        { "id not first", "{\"method\":\"x\",\"id\":7}", std::nullopt },
        { "digits cut off", "{\"id\":123", std::nullopt },
        { "not an object", "[{\"id\":7}]", std::nullopt },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(leading_request_id(row.start), row.id);
    }
}

} // namespace
} // namespace gw
