/*
 * Runs tables of sample lines through the two reply scans. For a line that scan_result_reply
 * takes, the expected text is not in the table: the same line goes through the strict parse and
 * the compact writer, and both texts must match byte for byte. A second table holds lines it has
 * to decline, and a third checks which ids scan_reply_id reads. Rows share no state, and each
 * one's name is traced so that a failing row can be told from the others.
 */
#include "gateway/detail/result_scan.hpp"

#include "gateway/detail/json_text.hpp"
#include "json/strict.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using gateway::detail::scan_result_reply;

// What the page received before the line was scanned: the parsed result written compactly.
std::optional<std::string> parsed_result(std::string_view line)
{
    auto parsed = json::parse_strict(line);
    // A refused line, a line that is no object and an object without the member all give nothing,
    // so a missing result stays apart from one that is null.
    if (!parsed || !parsed->is_object() || !parsed->contains("result"))
        return std::nullopt;
    return gateway::detail::compact_json((*parsed)["result"]);
}

// Lines the scan takes: it gives their id and exactly the text the parse and the writer give.
TEST(ResultScan, PlainRepliesGiveTheTextTheParsedResultIsWrittenAs)
{
    struct Row {
        char const* name;
        std::string line;
        std::uint64_t id;
    };
    // The unsigned-byte row has keys starting with 0x5A, 0x61 and 0xC3: as a signed char the last
    // would be -61 and sort first, so a signed comparison would decline the line. The nesting row
    // puts 127 arrays inside the reply's own object, 128 levels in all.
    Row const rows[] = {
        { "object", R"({"id":7,"result":{"a":1,"b":[true,false,null],"c":"x"}})", 7 },
        { "other members beside", R"({"id":3,"jsonrpc":"2.0","result":[]})", 3 },
        { "spaces between tokens", " {\"id\" : 1 ,\r\n \"result\" : { \"a\" : [ 1 , 2 ] , \"b\" : { } } } \t", 1 },
        { "scalar result", R"({"id":2,"result":"done"})", 2 },
        { "null result", R"({"id":2,"result":null})", 2 },
        { "largest id", R"({"id":18446744073709551615,"result":0})", 18446744073709551615ull },
        { "integers at the 64-bit ends", R"({"id":1,"result":[-9223372036854775808,18446744073709551615,0]})", 1 },
        { "minus zero integer", R"({"id":1,"result":[-0,-0.0,0.0]})", 1 },
        { "integer beyond 64 bits", R"({"id":1,"result":[123456789012345678901234567890,-99999999999999999999]})", 1 },
        { "float spellings", R"({"id":1,"result":[1.0,1.50,1e5,1E+5,2.5e-3,-7.25E2,0.1,1e308,5e-324]})", 1 },
        { "escapes in values", R"({"id":1,"result":"q\" b\\ s\/ \b\f\n\r\t \u0041 \u00e9 \u001f \u007f \u20AC \ud83d\ude00"})", 1 },
        { "raw UTF-8 in keys and values", "{\"id\":1,\"result\":{\"caf\xc3\xa9\":\"\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"}}", 1 },
        { "keys compared as unsigned bytes", "{\"id\":1,\"result\":{\"Z\":1,\"a\":2,\"\xc3\xa9\":3}}", 1 },
        { "nesting at the parser's bound", "{\"id\":1,\"result\":" + std::string(127, '[') + std::string(127, ']') + "}", 1 },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const expected = parsed_result(row.line);
        // Fatal, because the comparison below dereferences the value.
        ASSERT_TRUE(expected.has_value());
        // Fresh for each row: the scan appends, so text left from the row before would stand in
        // front.
        std::string text;
        auto const id = scan_result_reply(row.line, text);
        // An empty optional equals no number, so a declined line fails here, before its
        // meaningless text is compared.
        ASSERT_EQ(id, row.id);
        EXPECT_EQ(text, *expected);
    }
}

// Lines the scan leaves to the ordinary parse, whether that parse then takes them or refuses them.
TEST(ResultScan, AnythingButAPlainReplyIsLeftToTheParse)
{
    struct Row {
        char const* name;
        // Keeps its own length, which the NUL row needs: built from the bare literal, the line
        // would stop before the NUL and be a plain reply. Its count of 21 is the object's 19
        // bytes, the written NUL and the literal's terminator.
        std::string line;
    };
    // The row with an error beside a result has its keys in order (error, id, result), so the
    // error member itself must make the scan decline. For the rows with a repeated key, ascending
    // has to mean strictly greater. 128 arrays within the reply's object make 129 levels, one more
    // than the deepest line taken above.
    Row const rows[] = {
        { "error reply", R"({"error":{"code":-32601,"message":"no"},"id":1})" },
        { "error beside a result", R"({"error":{"code":1,"message":"m"},"id":1,"result":2})" },
        { "notification", R"({"method":"event","params":{"seq":1}})" },
        { "no result", R"({"id":1})" },
        { "no id", R"({"result":1})" },
        { "negative id", R"({"id":-1,"result":1})" },
        { "fractional id", R"({"id":1.0,"result":1})" },
        { "id beyond 64 bits", R"({"id":18446744073709551616,"result":1})" },
        { "string id", R"({"id":"1","result":1})" },
        { "keys out of order at the top", R"({"result":1,"id":1})" },
        { "keys out of order inside", R"({"id":1,"result":{"b":1,"a":2}})" },
        { "key given twice", R"({"id":1,"result":{"a":1,"a":2}})" },
        { "key given twice at the top", R"({"id":1,"result":1,"result":2})" },
        { "escaped key", R"({"id":1,"result":{"\u0061":1}})" },
        { "empty line object", "{}" },
        { "array line", "[1]" },
        { "byte order mark", "\xef\xbb\xbf{\"id\":1,\"result\":1}" },
        { "text after the object", R"({"id":1,"result":1} x)" },
        { "second object", R"({"id":1,"result":1}{})" },
        { "NUL after the object", std::string("{\"id\":1,\"result\":1}\0", 21) },
        { "cut short", R"({"id":1,"result":{"a":[1,2)" },
        { "trailing comma", R"({"id":1,"result":[1,]})" },
        { "leading zero", R"({"id":1,"result":01})" },
        { "bare dot", R"({"id":1,"result":1.})" },
        { "bare exponent", R"({"id":1,"result":1e})" },
        { "plus sign", R"({"id":1,"result":+1})" },
        { "number too large for a double", R"({"id":1,"result":1e400})" },
        { "number too small for a double", R"({"id":1,"result":1e-400})" },
        { "misspelt literal", R"({"id":1,"result":tru})" },
        { "control byte in a string", "{\"id\":1,\"result\":\"a\tb\"}" },
        { "unknown escape", R"({"id":1,"result":"\x"})" },
        { "short unicode escape", R"({"id":1,"result":"\u12"})" },
        { "escaped NUL", R"({"id":1,"result":"\u0000"})" },
        { "lone high surrogate", R"({"id":1,"result":"\ud83d"})" },
        { "lone low surrogate", R"({"id":1,"result":"\ude00"})" },
        { "overlong UTF-8", "{\"id\":1,\"result\":\"\xc0\xaf\"}" },
        { "UTF-8 surrogate", "{\"id\":1,\"result\":\"\xed\xa0\x80\"}" },
        { "UTF-8 beyond U+10FFFF", "{\"id\":1,\"result\":\"\xf4\x90\x80\x80\"}" },
        { "cut UTF-8", "{\"id\":1,\"result\":\"\xe2\x82\"}" },
        { "nesting beyond the parser's bound", "{\"id\":1,\"result\":" + std::string(128, '[') + std::string(128, ']') + "}" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::string text;
        EXPECT_EQ(scan_result_reply(row.line, text), std::nullopt);
    }
}

}

namespace {

// Depth counts the arrays alone: nested(2) gives [[1]].
std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + "1" + std::string(depth, ']');
}

// The id of an answer the parse refuses can still be read, so that its request ends at once.
TEST(ReplyId, TheIdOfAnObjectIsReadWhateverItsOtherMembersHold)
{
    struct Row {
        char const* name;
        std::string line;
        std::optional<std::uint64_t> id;
    };
    // The deep result before an id also holds a string of brackets and an escaped quote: the
    // brackets must not close anything and the quote must not end the string, or the id behind it
    // is missed. In the unclosed-string row the quote before id ends the string, so no key of that
    // name is left to read.
    std::vector<Row> const rows {
        { "an id first, a result too deep to parse", "{\"id\":7,\"result\":" + nested(10'000) + "}", 7 },
        { "an id after a deep result", "{\"result\":{\"a\":" + nested(500) + ",\"b\":\"}]\\\"\"}, \"id\" : 12 }", 12 },
        { "an id after an error", R"({"error":{"code":-1,"message":"x"},"id":3})", 3 },
        { "a string id", R"({"id":"3","result":1})", std::nullopt },
        { "a negative id", R"({"id":-3,"result":1})", std::nullopt },
        { "a fraction", R"({"id":1.5,"result":1})", std::nullopt },
        { "a leading zero", R"({"id":03,"result":1})", std::nullopt },
        { "an id only inside the result", R"({"result":{"id":4}})", std::nullopt },
        { "an escaped key", R"({"\u0069d":4})", std::nullopt },
        { "not an object", "[{\"id\":4}]", std::nullopt },
        { "an unclosed string before the id", "{\"result\":\"abc,\"id\":4}", std::nullopt },
        { "nothing", "", std::nullopt },
        { "beyond 64 bits", R"({"id":18446744073709551616})", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(gateway::detail::scan_reply_id(row.line), row.id);
    }
}

}
