/*
 * Turns JSON values into C++ types and words the faults for those that do not fit. The header's
 * templates first call lookup, which sorts the payload into one of five cases and may hand back a
 * pointer to the value; they then pass that value to a Read<T>::from, whose error is a bare
 * description. The key and command are put around it afterwards by invalid_args, so the readers
 * also serve nested items and fields. The pointer leads into the source's payload, which must
 * outlive the read.
 */
#include "lib/args.hpp"

#include <fmt/format.h>

#include <limits>

namespace lib::args {

namespace {

// How much of a string a fault text repeats.
constexpr size_t QUOTE_LIMIT = 64;

// The limits in the fault text and in the checks come from Int itself, so one body serves the four
// integer readers below.
template<typename Int>
std::expected<Int, std::string> read_integer(nlohmann::json const& value)
{
    auto expected = fmt::format("an integer from {} to {}", std::numeric_limits<Int>::min(),
        std::numeric_limits<Int>::max());
    // A number with a fraction part is refused even when the fraction is zero (2.0): the page's
    // integers arrive as integers.
    if (!value.is_number_integer())
        return std::unexpected(invalid_type(value, expected));
    bool fits = false;
    Int out = 0;
    // The JSON parser stores a non-negative integer as unsigned and a negative one as signed.
    // Reading 18446744073709551615 as int64_t would give -1, so the stored kind picks the type it
    // is read as.
    if (value.is_number_unsigned()) {
        auto n = value.get<uint64_t>();
        // For uint16_t, 70000 is above 65535, so fits stays false and the narrowed out (4464) is
        // not returned.
        fits = n <= static_cast<uint64_t>(std::numeric_limits<Int>::max());
        out = static_cast<Int>(n);
    } else {
        auto n = value.get<int64_t>();
        // In the unsigned case the sign is tested before the cast: -1 cast to uint64_t is the
        // largest value and would pass as a uint64_t.
        if constexpr (std::is_signed_v<Int>)
            fits = n >= std::numeric_limits<Int>::min() && n <= std::numeric_limits<Int>::max();
        else
            fits = n >= 0 && static_cast<uint64_t>(n) <= std::numeric_limits<Int>::max();
        out = static_cast<Int>(n);
    }
    if (!fits)
        return std::unexpected(fmt::format("invalid value: {}, expected {}", describe(value), expected));
    return out;
}

}

std::string quote(std::string_view text)
{
    bool cut = text.size() > QUOTE_LIMIT;
    if (cut) {
        // The text is longer than the limit here, so text[end] is in bounds. With a two-byte
        // character at bytes 63 and 64, byte 64 is a continuation byte, end drops to 63 and the
        // whole character is left out.
        size_t end = QUOTE_LIMIT;
        // Never cut inside a UTF-8 sequence.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        text = text.substr(0, end);
    }
    // With replace, bytes that are not UTF-8 become U+FFFD; the default handler would throw while
    // a fault is being worded.
    auto out = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The dump ends with the closing quote, so the mark goes in just before it.
    if (cut)
        out.insert(out.size() - 1, "…");
    return out;
}

std::string describe(nlohmann::json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float:
        return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string:
        return "string " + quote(value.get_ref<std::string const&>());
    case nlohmann::json::value_t::array:
        return "an array";
    case nlohmann::json::value_t::object:
        return "an object";
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
        break;
    }
    return "an unknown value";
}

std::string invalid_type(nlohmann::json const& found, std::string_view expected)
{
    return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::expected<std::string, std::string> Read<std::string>::from(nlohmann::json const& value)
{
    if (!value.is_string())
        return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

std::expected<bool, std::string> Read<bool>::from(nlohmann::json const& value)
{
    if (!value.is_boolean())
        return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

std::expected<uint16_t, std::string> Read<uint16_t>::from(nlohmann::json const& value)
{
    return read_integer<uint16_t>(value);
}

std::expected<uint32_t, std::string> Read<uint32_t>::from(nlohmann::json const& value)
{
    return read_integer<uint32_t>(value);
}

std::expected<int32_t, std::string> Read<int32_t>::from(nlohmann::json const& value)
{
    return read_integer<int32_t>(value);
}

std::expected<uint64_t, std::string> Read<uint64_t>::from(nlohmann::json const& value)
{
    return read_integer<uint64_t>(value);
}

namespace detail {

Lookup lookup(Source const& source, std::string_view key, nlohmann::json const*& value)
{
    if (std::holds_alternative<shell::UnreadableBody>(source.payload))
        return Lookup::unreadable;
    auto const* json = std::get_if<nlohmann::json>(&source.payload);
    if (!json)
        return Lookup::bytes;
    if (!json->is_object())
        return Lookup::missing;
    auto it = json->find(key);
    if (it == json->end())
        return Lookup::missing;
    // Set for null too: required reads through the pointer in that case, and Read<T> decides
    // whether null is acceptable.
    value = &*it;
    return it->is_null() ? Lookup::null : Lookup::value;
}

std::string bytes_payload(std::string_view command, std::string_view key)
{
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

// Gives an empty text for any other payload; the templates ask for it after lookup has returned
// unreadable.
std::string unreadable_detail(Source const& source)
{
    auto const* body = std::get_if<shell::UnreadableBody>(&source.payload);
    return body ? "the request body is not valid JSON: " + body->error : std::string();
}

std::string missing_key(std::string_view command, std::string_view key)
{
    return fmt::format("command {} missing required key {}", command, key);
}

}

std::expected<uint32_t, std::string> channel_id(Source const& source, std::string_view key)
{
    auto text = required<std::string>(source, key);
    if (!text)
        return std::unexpected(std::move(text.error()));
    auto id = shell::parse_channel_reference(*text);
    if (!id)
        return std::unexpected(
            fmt::format("invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format", *text));
    return *id;
}

}
