// The strict JSON reader: any bytes give a value or an error text, never a crash; a value it gives
// survives the client's own writer and reads back as the same value.
#include "fuzz_support.hpp"

#include "json/strict.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto parsed = json::parse_strict(fuzz::text_of(data, size), 32);
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().empty(), "an empty error text");
        return 0;
    }
    auto written = json::pretty(*parsed);
    auto again = json::parse_strict(written, 64);
    FUZZ_CHECK(again.has_value(), written);
    // Bad UTF-8 in a string is replaced by the writer, so only valid text must come back equal.
    if (written == json::pretty(*again))
        return 0;
    fuzz::broken("pretty(parse(pretty(v))) != pretty(v)", written);
}
