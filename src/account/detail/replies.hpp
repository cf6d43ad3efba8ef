// Readers of the site's replies. Each record is an object (unknown keys ignored) or an array of its
// values in their order; a missing required value or one of another type makes it unreadable.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace account::detail {

// A reader's message without the excerpt of the text it quotes ("...; last read: '...'"): the
// excerpt of a reply may be a token or a device code, and the message goes to logs and the page.
inline std::string without_excerpt(std::string message)
{
    if (auto at = message.find("; last read:"); at != std::string::npos)
        message.erase(at);
    return message;
}

// The value of field `index`/`key` of a record, or null when the record has none.
inline nlohmann::json const* field(nlohmann::json const& record, std::size_t index, char const* key)
{
    if (record.is_object()) {
        auto it = record.find(key);
        return it == record.end() ? nullptr : &*it;
    }
    if (record.is_array())
        return index < record.size() ? &record[index] : nullptr;
    return nullptr;
}

inline std::expected<void, std::string> record_shape(nlohmann::json const& record, std::size_t fields)
{
    if (record.is_object())
        return {};
    if (record.is_array()) {
        if (record.size() > fields)
            return std::unexpected("expected at most " + std::to_string(fields) + " values, got " + std::to_string(record.size()));
        return {};
    }
    return std::unexpected(std::string("expected an object"));
}

inline std::expected<std::string, std::string> string_field(nlohmann::json const& record, std::size_t index, char const* key)
{
    auto const* value = field(record, index, key);
    if (!value)
        return std::unexpected("missing field `" + std::string(key) + "`");
    if (!value->is_string())
        return std::unexpected("`" + std::string(key) + "` must be a string");
    return value->get<std::string>();
}

inline std::expected<std::optional<std::string>, std::string> nullable_string_field(nlohmann::json const& record,
    std::size_t index, char const* key)
{
    auto const* value = field(record, index, key);
    if (!value || value->is_null())
        return std::optional<std::string>();
    if (!value->is_string())
        return std::unexpected("`" + std::string(key) + "` must be a string or null");
    return std::optional<std::string>(value->get<std::string>());
}

inline std::expected<std::optional<std::uint64_t>, std::string> nullable_u64_field(nlohmann::json const& record,
    std::size_t index, char const* key, bool required)
{
    auto const* value = field(record, index, key);
    if (!value || value->is_null()) {
        if (required)
            return std::unexpected("missing field `" + std::string(key) + "`");
        return std::optional<std::uint64_t>();
    }
    if (!value->is_number_unsigned())
        return std::unexpected("`" + std::string(key) + "` must be an unsigned integer");
    return std::optional<std::uint64_t>(value->get<std::uint64_t>());
}

}
