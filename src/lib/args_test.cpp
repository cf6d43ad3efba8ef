/*
 * Checks argument taking by comparing one printed outcome per case. A Take wraps a call to
 * required, optional or channel_id for a fixed key and prints what came back; the first two tests
 * build a payload, hand it over in a Source for the command "cmd" and compare whole strings. The
 * error texts are thus part of what is tested: rewording one in the library means changing the
 * expected strings here. The last test needs no payload and calls read_enumeration on JSON values
 * directly.
 */
#include "lib/args.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using lib::args::Source;

// What taking one argument gave: "= VALUE" as JSON, "absent", or the error text.
using Take = std::function<std::string(Source const&)>;

// Returns a closure, so that a table row can name the type and key, and the test loop can run it
// later against the payload built for that row.
template<typename T>
Take required(std::string key)
{
    return [key](Source const& source) -> std::string {
        auto value = lib::args::required<T>(source, key);
        // Printing as JSON puts text in quotes, so the string "7" and the number 7 come out
        // differently.
        return value ? "= " + nlohmann::json(*value).dump() : value.error();
    };
}

template<typename T>
Take optional(std::string key)
{
    return [key](Source const& source) -> std::string {
        auto value = lib::args::optional<T>(source, key);
        // There are two layers to unwrap: the outer expected may hold a fault, the inner optional
        // may be empty. Testing the outer one first keeps an error from being read as "absent".
        if (!value)
            return value.error();
        return *value ? "= " + nlohmann::json(**value).dump() : "absent";
    };
}

Take channel(std::string key)
{
    return [key](Source const& source) -> std::string {
        auto id = lib::args::channel_id(source, key);
        return id ? "= " + std::to_string(*id) : id.error();
    };
}

// An aggregate filled in member order: a row with JSON stops after expected and leaves raw at
// false.
struct Row {
    char const* name;
    // The payload as the page's JSON text, or raw bytes when `raw` is set.
    char const* payload;
    Take take;
    std::string expected;
    bool raw = false;
};

// PREFIX must stay first: these strings are initialised in the order written, and the next two are
// built from it.
std::string const PREFIX = "invalid args `k` for command `cmd`: ";
std::string const MISSING = PREFIX + "command cmd missing required key k";
std::string const BYTES = PREFIX + "command cmd expected a value for key k but the IPC call used a bytes payload";
// Kept without PREFIX, as the description of the found value stands between the two in a fault
// text.
std::string const U16 = "expected an integer from 0 to 65535";

// Each row is one payload and one way of taking k from it. Several rows sit on either side of a
// limit, such as 4294967295 and 4294967296 for uint32_t, so a range check that is off by one shows
// up.
TEST(ArgsTest, TakesEachArgumentByTheStrictRules)
{
    // 100 bytes is past the 64 that quote keeps, so the row built from this text expects 64
    // letters and then the cut mark, inside the quotes.
    std::string long_text(100, 'a');
    // The row keeps just the pointer from c_str(), so this string must outlive the table and stay
    // unchanged while the loop runs.
    std::string long_payload = R"({"k": ")" + long_text + R"("})";

    Row const rows[] = {
        // Integers: only JSON integers, and only within the type's range.
        {"u16 low end", R"({"k": 0})", required<uint16_t>("k"), "= 0"},
        {"u16 high end", R"({"k": 65535})", required<uint16_t>("k"), "= 65535"},
        {"u16 above range", R"({"k": 70000})", required<uint16_t>("k"),
            PREFIX + "invalid value: integer `70000`, expected an integer from 0 to 65535"},
        {"u16 negative", R"({"k": -1})", required<uint16_t>("k"), PREFIX + "invalid value: integer `-1`, " + U16},
        {"u16 fraction", R"({"k": 80.5})", required<uint16_t>("k"),
            PREFIX + "invalid type: floating point `80.5`, " + U16},
        {"u16 whole number written with a fraction", R"({"k": 2.0})", required<uint16_t>("k"),
            PREFIX + "invalid type: floating point `2.0`, " + U16},
        {"u16 exponent form", R"({"k": 1e3})", required<uint16_t>("k"),
            PREFIX + "invalid type: floating point `1000.0`, " + U16},
        {"u16 numeric string", R"({"k": "5"})", required<uint16_t>("k"), PREFIX + "invalid type: string \"5\", " + U16},
        {"u16 boolean", R"({"k": true})", required<uint16_t>("k"), PREFIX + "invalid type: boolean `true`, " + U16},
        {"i32 low end", R"({"k": -2147483648})", required<int32_t>("k"), "= -2147483648"},
        {"i32 high end", R"({"k": 2147483647})", required<int32_t>("k"), "= 2147483647"},
        {"i32 above range", R"({"k": 2147483648})", required<int32_t>("k"),
            PREFIX + "invalid value: integer `2147483648`, expected an integer from -2147483648 to 2147483647"},
        {"i32 below range", R"({"k": -2147483649})", required<int32_t>("k"),
            PREFIX + "invalid value: integer `-2147483649`, expected an integer from -2147483648 to 2147483647"},
        {"u32 high end", R"({"k": 4294967295})", required<uint32_t>("k"), "= 4294967295"},
        {"u32 above range", R"({"k": 4294967296})", required<uint32_t>("k"),
            PREFIX + "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295"},
        {"u64 high end", R"({"k": 18446744073709551615})", required<uint64_t>("k"), "= 18446744073709551615"},
        {"u64 negative", R"({"k": -1})", required<uint64_t>("k"),
            PREFIX + "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615"},

        // Texts and flags.
        {"text", R"({"k": "héllo"})", required<std::string>("k"), "= \"héllo\""},
        {"text given a number", R"({"k": 5})", required<std::string>("k"),
            PREFIX + "invalid type: integer `5`, expected a string"},
        {"text given an object", R"({"k": {"a": 1}})", required<std::string>("k"),
            PREFIX + "invalid type: an object, expected a string"},
        {"long text is cut in the fault", long_payload.c_str(), required<uint16_t>("k"),
            PREFIX + "invalid type: string \"" + std::string(64, 'a') + "…\", " + U16},
        {"flag", R"({"k": false})", required<bool>("k"), "= false"},
        {"flag given 1", R"({"k": 1})", required<bool>("k"), PREFIX + "invalid type: integer `1`, expected a boolean"},
        {"flag given text", R"({"k": "true"})", required<bool>("k"),
            PREFIX + "invalid type: string \"true\", expected a boolean"},

        // Missing keys and null: null stands for absent only where the argument is optional.
        {"required missing", R"({"other": 1})", required<std::string>("k"), MISSING},
        {"required null", R"({"k": null})", required<std::string>("k"), PREFIX + "invalid type: null, expected a string"},
        {"any JSON takes null", R"({"k": null})", required<nlohmann::json>("k"), "= null"},
        {"any JSON still needs its key", R"({})", required<nlohmann::json>("k"), MISSING},
        {"optional missing", R"({})", optional<std::string>("k"), "absent"},
        {"optional null", R"({"k": null})", optional<std::string>("k"), "absent"},
        {"optional present", R"({"k": 7})", optional<uint16_t>("k"), "= 7"},
        {"optional of the wrong type", R"({"k": 7})", optional<std::string>("k"),
            PREFIX + "invalid type: integer `7`, expected a string"},
        {"optional, payload an array", R"([1, 2])", optional<std::string>("k"), "absent"},
        {"optional, payload a string", R"("k")", optional<std::string>("k"), "absent"},
        {"required, payload an array", R"([1, 2])", required<std::string>("k"), MISSING},
        {"required, payload null", R"(null)", required<std::string>("k"), MISSING},
        {"keys are matched exactly", R"({"K": "x", "k ": "y"})", required<std::string>("k"), MISSING},

        // A raw-bytes payload holds no keys, and saying so beats being optional.
        {"required, bytes payload", "{\"k\": 1}", required<std::string>("k"), BYTES, true},
        {"optional, bytes payload", "", optional<std::string>("k"), BYTES, true},

        // Channels: text first (wrapped faults), then the reference itself (its own fault).
        {"channel", R"({"k": "__CHANNEL__:7"})", channel("k"), "= 7"},
        {"channel of 32 bits", R"({"k": "__CHANNEL__:4294967295"})", channel("k"), "= 4294967295"},
        {"channel beyond 32 bits", R"({"k": "__CHANNEL__:4294967296"})", channel("k"),
            "invalid channel value `__CHANNEL__:4294967296`, expected a string in the `__CHANNEL__:ID` format"},
        {"channel without id", R"({"k": "__CHANNEL__:"})", channel("k"),
            "invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format"},
        {"channel with a sign", R"({"k": "__CHANNEL__:-1"})", channel("k"),
            "invalid channel value `__CHANNEL__:-1`, expected a string in the `__CHANNEL__:ID` format"},
        {"channel with trailing text", R"({"k": "__CHANNEL__:1x"})", channel("k"),
            "invalid channel value `__CHANNEL__:1x`, expected a string in the `__CHANNEL__:ID` format"},
        {"channel without prefix", R"({"k": "7"})", channel("k"),
            "invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format"},
        {"channel given a number", R"({"k": 5})", channel("k"), PREFIX + "invalid type: integer `5`, expected a string"},
        {"channel missing", R"({})", channel("k"), MISSING},
    };
    for (auto const& row : rows) {
        // The rows share one assertion, so the trace is what tells which of them failed.
        SCOPED_TRACE(row.name);
        shell::Payload payload;
        // Raw text goes in unparsed: the bytes {"k": 1} look like an object with the key, and
        // still that row expects the bytes fault.
        if (row.raw)
            payload = shell::RawBody {row.payload};
        else
            payload = nlohmann::json::parse(row.payload);
        // The Source holds a reference to payload, which is why payload is a named local and not
        // built inside this expression.
        EXPECT_EQ(row.take(Source {"cmd", payload}), row.expected);
    }
}

// The four cases expect the same string: lookup reports the unreadable body before a type is
// considered, so neither the wanted type nor optional changes the outcome. The channel case has
// the prefix too, since taking the text fails before a reference is parsed.
TEST(ArgsTest, ABodyThatDidNotReadFailsEveryPageArgumentWithTheReadersWords)
{
    // Even an optional argument: a body that did not read is not an absent one.
    std::string const expected = PREFIX + "the request body is not valid JSON: nesting deeper than 128 levels";
    struct Case {
        char const* name;
        Take take;
    };
    Case const cases[] = {
        {"required", required<std::string>("k")},
        {"optional", optional<std::string>("k")},
        {"any JSON", required<nlohmann::json>("k")},
        {"channel", channel("k")},
    };
    // No parsing takes place: the error text is given by hand and must come back unchanged at the
    // end of the fault.
    shell::Payload const payload = shell::UnreadableBody {"nesting deeper than 128 levels"};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.take(Source {"cmd", payload}), expected);
    }
}

// The test prints the number behind the enumerator, so the order here fixes the expected "= 0" and
// "= 1".
enum class Colour {
    red,
    dark_blue,
};

// The order of this table is also the order of the names in the "one of" list of the fault text.
constexpr std::pair<std::string_view, Colour> COLOURS[] = {{"red", Colour::red}, {"dark_blue", Colour::dark_blue}};

// These faults have no key or command around them, because read_enumeration is called without a
// Source. A string outside the set is an unknown value; a number fails earlier as an invalid type,
// with the same list of names.
TEST(ArgsTest, EnumerationsMatchExactlyAndListWhatTheyAccept)
{
    struct Case {
        char const* name;
        nlohmann::json value;
        std::string expected;
    };
    Case const cases[] = {
        {"first", "red", "= 0"},
        {"second", "dark_blue", "= 1"},
        {"other case", "Red", R"(unknown value "Red", expected one of "red", "dark_blue")"},
        {"hyphen for underscore", "dark-blue", R"(unknown value "dark-blue", expected one of "red", "dark_blue")"},
        {"empty", "", R"(unknown value "", expected one of "red", "dark_blue")"},
        {"not a string", 1, R"(invalid type: integer `1`, expected one of "red", "dark_blue")"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Colour is spelled out because the compiler cannot deduce it from an array passed where a
        // span is expected.
        auto read = lib::args::read_enumeration<Colour>(c.value, COLOURS);
        EXPECT_EQ(read ? "= " + std::to_string(static_cast<int>(*read)) : read.error(), c.expected);
    }
}

}
