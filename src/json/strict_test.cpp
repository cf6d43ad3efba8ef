/*
 * Runs the strict parser, the file reader and the pretty writer over tables of named rows,
 * comparing whole results and whole error texts. Parser rows cover number kinds, refusals, the
 * rule that lets a later key stand, and inputs lying exactly on a limit. The file tests write real
 * files into a temporary folder that is removed when the test ends. The writer's rows are also
 * read back through the strict parser, so both halves have to agree on the text.
 */
#include "json/strict.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Kind = Json::value_t;

TEST(ParseStrict, KeepsTheKindOfEveryNumber)
{
    // `dumped` is what the library writes back, which need not be the input: "1e2" comes back as
    // "100.0".
    struct Row {
        char const* text;
        Kind kind;
        std::string dumped;
    };
    // The long numbers sit on the edges of the 64-bit types. 18446744073709551615 is the largest
    // unsigned value, and one more falls over to a float that loses digits. 9223372036854775808 is
    // one past the signed maximum and stays unsigned, while its negative is the smallest signed
    // value.
    std::vector<Row> const rows = {
        { "0", Kind::number_unsigned, "0" },
        { "7", Kind::number_unsigned, "7" },
        { "-7", Kind::number_integer, "-7" },
        { "2.0", Kind::number_float, "2.0" },
        { "-0.0", Kind::number_float, "-0.0" },
        { "1e2", Kind::number_float, "100.0" },
        { "18446744073709551615", Kind::number_unsigned, "18446744073709551615" },
        { "9223372036854775808", Kind::number_unsigned, "9223372036854775808" },
        { "-9223372036854775808", Kind::number_integer, "-9223372036854775808" },
        { "18446744073709551616", Kind::number_float, "1.8446744073709552e+19" },
    };
    for (auto const& row : rows) {
        // The three texts take the three branches by which the builder places a value: root, array
        // element and value of a key.
        SCOPED_TRACE(row.text);
        // The same number at the top, inside an array and inside an object.
        for (std::string const& text : { std::string(row.text), "[" + std::string(row.text) + "]",
                 "{\"n\":" + std::string(row.text) + "}" }) {
            auto parsed = json::parse_strict(text);
            // Stops the test here on a failed parse, because the lines below dereference the
            // result.
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            Json const& number = parsed->is_array() ? (*parsed)[0] : parsed->is_object() ? (*parsed)["n"] : *parsed;
            // The text alone cannot tell a signed 7 from an unsigned 7, so the kind is compared as
            // well.
            EXPECT_EQ(number.type(), row.kind);
            EXPECT_EQ(number.dump(), row.dumped);
        }
    }
}

// Errors are compared in full. The parse error wording comes from the JSON library with its
// bracketed tag cut off, so a library that words them differently changes these rows.
TEST(ParseStrict, RefusesWhatALenientParseWouldTake)
{
    struct Row {
        char const* name;
        std::string text;
        std::size_t max_depth;
        std::string error;
    };
    std::vector<Row> const rows = {
        { "repeated key", R"({"a":1,"b":2,"a":3})", 128, R"(duplicate key "a")" },
        { "repeated key deep inside", R"({"x":[{"k":{"b":1,"b":1}}]})", 128, R"(duplicate key "b")" },
        { "repeated after unescaping", R"({"\u0061":1,"a":2})", 128, R"(duplicate key "a")" },
        { "repeated key shown escaped", "{\"\\n\":1,\"\\n\":2}", 128, R"(duplicate key "\n")" },
        { "depth beyond the bound", "[[[1]]]", 2, "nesting deeper than 2 levels" },
        { "objects count as levels", R"({"a":{"b":{}}})", 2, "nesting deeper than 2 levels" },
        { "far too deep", std::string(100000, '['), 128, "nesting deeper than 128 levels" },
        { "trailing text", "1 2", 128,
            "parse error at line 1, column 3: syntax error while parsing value - unexpected number literal; expected end of input" },
        { "cut short", "{\"a\":", 128,
            "parse error at line 1, column 6: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal" },
        { "empty", "", 128,
            "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal" },
        { "comment", "// c\n1", 128,
            "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '/'" },
        { "NUL and garbage after the value", std::string("{\"a\":1}\0garbage", 15), 128,
            "parse error at line 1, column 8: syntax error while parsing value - unexpected NUL byte; expected end of input" },
        { "NUL alone after the value", std::string("[1]\n\0", 5), 128,
            "parse error at line 2, column 1: syntax error while parsing value - unexpected NUL byte; expected end of input" },
        { "NUL right after a number", std::string("12\0", 3), 128,
            "parse error at line 1, column 3: syntax error while parsing value - unexpected NUL byte; expected end of input" },
        { "NUL inside an array", std::string("[1\0]", 4), 128,
            "parse error at line 1, column 3: syntax error while parsing array - unexpected end of input; expected ']'" },
        { "not UTF-8", "\"\xFF\"", 128,
            "parse error at line 1, column 2: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xFF'" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = json::parse_strict(row.text, row.max_depth);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), row.error);
    }
}

TEST(ParseStrict, CanLetALaterKeyOfTheOutermostObjectStand)
{
    // `expected` holds either the document or the error, so accepted and refused texts share one
    // table.
    struct Case {
        char const* name;
        char const* text;
        std::expected<nlohmann::json, std::string> expected;
    };
    // An earlier value is dropped only while one container is open. In the last row the array is
    // that container and the object inside it is the second level, so its repeated key is refused.
    // The doubled braces around "a" and 2 build the object {"a":2}, not an array.
    Case const cases[] = {
        { "the later value stands", R"({"a":1,"b":2,"a":{"c":3}})", nlohmann::json::parse(R"({"a":{"c":3},"b":2})") },
        { "a damaged earlier value is dropped whole", R"({"a":[1,{"x":1}],"a":2})", nlohmann::json { { "a", 2 } } },
        { "repeated below the top is still refused", R"({"a":{"b":1,"b":2}})", std::unexpected(R"(duplicate key "b")") },
        { "and inside an array", R"([{"b":1,"b":2}])", std::unexpected(R"(duplicate key "b")") },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(json::parse_strict(row.text, json::DEFAULT_MAX_DEPTH, json::RepeatedKeys::later_at_the_top), row.expected);
    }
}

TEST(ParseStrict, AcceptsWhatIsWithinTheRules)
{
    struct Row {
        char const* name;
        std::string text;
        std::size_t max_depth;
    };
    // The 128th bracket finds 127 containers open and still passes a bound of 128. A scalar opens
    // no container, so even a bound of 0 admits it. Repeats are looked for in the innermost open
    // object alone, which is why siblings and nested objects may share a key.
    std::vector<Row> const rows = {
        { "same key in sibling objects", R"([{"a":1},{"a":2}])", 128 },
        { "same key at two levels", R"({"a":{"a":1}})", 128 },
        { "depth at the bound", std::string(128, '[') + std::string(128, ']'), 128 },
        { "scalars have no depth", "\"x\"", 0 },
        { "whitespace around", " \n{\"a\" : [ true , null ]}\t\n", 128 },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = json::parse_strict(row.text, row.max_depth);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        // Within the rules the strict reader has to give the same document as the library's own
        // parse.
        EXPECT_EQ(*parsed, Json::parse(row.text));
    }
}

// Gives a test its own folder and deletes it with everything inside on destruction, also when an
// ASSERT leaves the test early.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X characters, so it needs a modifiable buffer
        // and not a literal.
        std::string pattern = (fs::temp_directory_path() / "strict_test.XXXXXX").native();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(m_path); }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

TEST(ReadFileStrict, TellsAMissingFileFromABadOne)
{
    TempDir dir;
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // the file is read.
    auto write = [&](char const* name, std::string const& bytes) { std::ofstream(dir.path() / name, std::ios::binary) << bytes; };
    write("ok.json", R"({"b":[1,2.0]})");
    // Two brackets and 98 spaces make exactly the 100 bytes that the reads below allow; the next
    // file has 101.
    write("at_bound.json", "[" + std::string(98, ' ') + "]");
    write("over_bound.json", "[" + std::string(99, ' ') + "]");
    write("dup.json", R"({"a":1,"a":1})");
    write("empty.json", "");
    // A directory can be opened for reading, and it is the read that fails, so this row reaches
    // the reader's second error path.
    fs::create_directory(dir.path() / "dir.json");

    struct Row {
        char const* name;
        std::string file;
        // Three outcomes are told apart: a document, an empty optional for a file that does not
        // exist, and an error.
        std::expected<std::optional<Json>, std::string> result;
    };
    std::vector<Row> const rows = {
        { "readable", "ok.json", std::optional<Json>(Json::parse(R"({"b":[1,2.0]})")) },
        { "missing", "missing.json", std::optional<Json>() },
        { "exactly at the bound", "at_bound.json", std::optional<Json>(Json::array()) },
        { "one byte over the bound", "over_bound.json", std::unexpected("file is larger than 100 bytes") },
        { "repeated key", "dup.json", std::unexpected(R"(duplicate key "a")") },
        { "empty file", "empty.json",
            std::unexpected("parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal") },
        { "a directory", "dir.json", std::unexpected("Is a directory (os error 21)") },
        { "missing directory is no missing file", "ok.json/x", std::unexpected("Not a directory (os error 20)") },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto read = json::read_file_strict(dir.path() / row.file, 100);
        EXPECT_EQ(read, row.result);
        // The first test asks whether reading succeeded, the second whether there was a file. The
        // kind needs its own check because the library compares numbers by value, so 2 and 2.0
        // would count as equal above.
        if (read && *read && row.file == "ok.json") {
            EXPECT_EQ((**read)["b"][1].type(), Kind::number_float);
        }
    }
}

TEST(Pretty, IsTheTextOfTheClientsFiles)
{
    struct Row {
        char const* name;
        Json value;
        std::string text;
    };
    // Objects are kept sorted by key, so "a" is written first although the text gives "b" first.
    // EF BF BD is U+FFFD in UTF-8, put in place of the bad byte.
    std::vector<Row> const rows = {
        { "keys ascending, two spaces", Json::parse(R"({"b":1,"a":[1,2],"c":{},"d":[]})"),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1,\n  \"c\": {},\n  \"d\": []\n}" },
        { "numbers keep their kind", Json::parse("[2.0,-3,4]"), "[\n  2.0,\n  -3,\n  4\n]" },
        { "text stays UTF-8", Json("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"), "\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC\"" },
        { "control characters are escaped", Json("a\nb\x01"), "\"a\\nb\\u0001\"" },
        { "bytes that are not UTF-8 are replaced", Json("a\xFF"), "\"a\xEF\xBF\xBD\"" },
        { "a scalar", Json(nullptr), "null" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::string const text = json::pretty(row.value);
        EXPECT_EQ(text, row.text);
        auto back = json::parse_strict(text);
        ASSERT_TRUE(back.has_value()) << back.error();
        // The replaced byte cannot come back, so that row is left out of the comparison. It is
        // picked by the start of its name, which has to remain "bytes" if the row is renamed.
        if (!std::string(row.name).starts_with("bytes")) {
            EXPECT_EQ(*back, row.value);
        }
    }
}

}
