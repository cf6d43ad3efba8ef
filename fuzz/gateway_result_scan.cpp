// The gateway client's quick read of plain result replies against the ordinary strict parse: a
// line the scan takes must be one the parse takes too, with the same id, and the scan's text must
// be exactly what the parsed result is written as. The scan must also only append to its output.
#include "fuzz_support.hpp"

#include "gateway/detail/json_text.hpp"
#include "gateway/detail/result_scan.hpp"
#include "json/strict.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const line = fuzz::text_of(data, size);
    std::string text;
    auto const id = gateway::detail::scan_result_reply(line, text);
    if (!id)
        return 0;

    auto const parsed = json::parse_strict(line);
    FUZZ_CHECK(parsed.has_value(), line);
    FUZZ_CHECK(parsed->is_object(), line);
    auto const found_id = parsed->find("id");
    FUZZ_CHECK(found_id != parsed->end(), line);
    FUZZ_CHECK(found_id->is_number_unsigned()
            || (found_id->is_number_integer() && found_id->get<std::int64_t>() >= 0),
        line);
    FUZZ_CHECK(found_id->get<std::uint64_t>() == *id, line);
    FUZZ_CHECK(!parsed->contains("error"), line);
    auto const found_result = parsed->find("result");
    FUZZ_CHECK(found_result != parsed->end(), line);
    FUZZ_CHECK(gateway::detail::compact_json(*found_result) == text, text);

    // Appending: what the output held before stays, and the result follows it unchanged.
    std::string const before = "[prefix]";
    std::string appended = before;
    auto const again = gateway::detail::scan_result_reply(line, appended);
    FUZZ_CHECK(again == id, line);
    FUZZ_CHECK(appended == before + text, appended);
    return 0;
}
