// Taking a plugin command's arguments from the call's JSON object. Private to the plugins.
#pragma once

#include "shell/shell.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace shell::plugins::detail {

// With key `path`, command `open` and detail "expected a string" this gives: invalid args `path`
// for command `open`: expected a string.
inline std::string invalid(std::string_view key, std::string_view command, std::string_view detail)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

// The value under `key`, or null when the key is missing or the payload is no JSON object.
inline nlohmann::json const* find(Call const& call, std::string_view key)
{
    auto const* json = std::get_if<nlohmann::json>(&call.payload);
    if (!json || !json->is_object())
        return nullptr;
    auto it = json->find(key);
    // Points into the call's own payload, so it is good only while that call lives unchanged.
    return it == json->end() ? nullptr : &*it;
}

// Keeps three outcomes apart: an error, an empty optional for a missing or null value, and the
// string. The payload kinds are tested before find, which answers null for them too and would make
// them look like a missing key. JSON that is no object, such as an array, does count as a missing
// key.
inline std::expected<std::optional<std::string>, std::string> optional_text(Call const& call,
    std::string_view command, std::string_view key)
{
    if (std::holds_alternative<RawBody>(call.payload))
        return std::unexpected(invalid(key, command, "the call used a bytes payload"));
    if (auto const* unreadable = std::get_if<UnreadableBody>(&call.payload))
        return std::unexpected(invalid(key, command, "the request body is not valid JSON: " + unreadable->error));
    auto const* value = find(call, key);
    if (!value || value->is_null())
        return std::optional<std::string> {};
    if (!value->is_string())
        return std::unexpected(invalid(key, command, "expected a string"));
    return value->get<std::string>();
}

inline std::expected<std::string, std::string> text(Call const& call, std::string_view command, std::string_view key)
{
    auto value = optional_text(call, command, key);
    if (!value)
        return std::unexpected(std::move(value.error()));
    // Only a missing or null value ends here; an empty string is a value and is returned.
    if (!*value)
        return std::unexpected(invalid(key, command, fmt::format("command {} missing required key {}", command, key)));
    return std::move(**value);
}

}
