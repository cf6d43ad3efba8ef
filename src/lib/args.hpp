// Taking a command's arguments from the page's payload, strictly: a key must be present with a value
// of its type (null only where the argument is optional or any JSON), integers refuse fractions
// (even 2.0) and values outside their range, and a raw-bytes payload holds no keys at all. Every
// failure is one text that names the key and the command, so that the page can show it as it is.
//
//   lib::args::Source source {"terminal_resize", call.payload};
//   auto cols = TRY(lib::args::required<uint16_t>(source, "cols"));
//   auto page = TRY(lib::args::optional<std::string>(source, "page"));
//
// Any thread; nothing here keeps state. Readers for further types are added by specialising
// `Read<T>`.
#pragma once

#include "shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib::args {

// One call's payload, seen by the command that takes its arguments.
struct Source {
    std::string_view command;
    shell::Payload const& payload;
};

// A text as a JSON string for fault texts, cut after a bound so that a fault text stays small
// whatever the page sent.
std::string quote(std::string_view text);

// A short description of a JSON value for fault texts: `integer `5``, `string "ab"`, `an object`.
std::string describe(nlohmann::json const& value);

// "invalid type: {found}, expected {expected}".
std::string invalid_type(nlohmann::json const& found, std::string_view expected);

// Converts one JSON value to T, or gives the reader's description of the fault. Specialised per
// type; the primary template is left undefined so that a missing reader fails to compile.
template<typename T>
struct Read;

template<>
struct Read<std::string> {
    static std::expected<std::string, std::string> from(nlohmann::json const& value);
};

template<>
struct Read<bool> {
    static std::expected<bool, std::string> from(nlohmann::json const& value);
};

template<>
struct Read<uint16_t> {
    static std::expected<uint16_t, std::string> from(nlohmann::json const& value);
};

template<>
struct Read<uint32_t> {
    static std::expected<uint32_t, std::string> from(nlohmann::json const& value);
};

template<>
struct Read<int32_t> {
    static std::expected<int32_t, std::string> from(nlohmann::json const& value);
};

// Also the terminal id: every unsigned 64-bit integer.
template<>
struct Read<uint64_t> {
    static std::expected<uint64_t, std::string> from(nlohmann::json const& value);
};

// Any JSON value, null included.
template<>
struct Read<nlohmann::json> {
    static std::expected<nlohmann::json, std::string> from(nlohmann::json const& value) { return value; }
};

// An array whose every item reads as T; a fault names the item's index.
template<typename T>
struct Read<std::vector<T>> {
    static std::expected<std::vector<T>, std::string> from(nlohmann::json const& value)
    {
        if (!value.is_array())
            return std::unexpected(invalid_type(value, "an array"));
        std::vector<T> out;
        out.reserve(value.size());
        for (size_t i = 0; i < value.size(); ++i) {
            auto item = Read<T>::from(value[i]);
            if (!item)
                return std::unexpected("item " + std::to_string(i) + ": " + item.error());
            out.push_back(std::move(*item));
        }
        return out;
    }
};

// A plain enumeration carried as one of a fixed set of strings, matched exactly.
template<typename E>
std::expected<E, std::string> read_enumeration(nlohmann::json const& value,
    std::span<std::pair<std::string_view, E> const> names)
{
    auto accepted = [&] {
        std::string list = "one of ";
        for (size_t i = 0; i < names.size(); ++i) {
            if (i)
                list += ", ";
            list += nlohmann::json(names[i].first).dump();
        }
        return list;
    };
    if (!value.is_string())
        return std::unexpected(invalid_type(value, accepted()));
    auto const& text = value.get_ref<std::string const&>();
    for (auto const& [name, e] : names)
        if (name == text)
            return e;
    return std::unexpected("unknown value " + quote(text) + ", expected " + accepted());
}

// Fields of a nested record (snake_case keys; keys the record does not declare are ignored).
// A missing field fails with "missing field `{}`"; a field of the wrong type names the field.
template<typename T>
std::expected<T, std::string> field(nlohmann::json const& object, std::string_view name)
{
    auto it = object.find(name);
    if (it == object.end())
        return std::unexpected("missing field `" + std::string(name) + "`");
    auto value = Read<T>::from(*it);
    if (!value)
        return std::unexpected("field `" + std::string(name) + "`: " + value.error());
    return value;
}

// A field that may be missing or null.
template<typename T>
std::expected<std::optional<T>, std::string> optional_field(nlohmann::json const& object, std::string_view name)
{
    auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return std::optional<T> {};
    auto value = Read<T>::from(*it);
    if (!value)
        return std::unexpected("field `" + std::string(name) + "`: " + value.error());
    return std::optional<T>(std::move(*value));
}

// "invalid args `{key}` for command `{command}`: {detail}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

namespace detail {

enum class Lookup {
    bytes,      // the payload is raw bytes
    unreadable, // the payload is JSON that did not read; `unreadable_detail` says why
    missing,    // the key is missing, or the payload is not an object
    null,    // the key holds null
    value,   // the key holds a value
};

// Finds `key` in the payload; sets `value` when the key holds one (null included).
Lookup lookup(Source const& source, std::string_view key, nlohmann::json const*& value);

std::string bytes_payload(std::string_view command, std::string_view key);
std::string unreadable_detail(Source const& source);
std::string missing_key(std::string_view command, std::string_view key);

}

// A required argument: present, with a value of its type. null is refused, except by any JSON.
template<typename T>
std::expected<T, std::string> required(Source const& source, std::string_view key)
{
    nlohmann::json const* value = nullptr;
    switch (detail::lookup(source, key, value)) {
    case detail::Lookup::bytes:
        return std::unexpected(invalid_args(key, source.command, detail::bytes_payload(source.command, key)));
    case detail::Lookup::unreadable:
        return std::unexpected(invalid_args(key, source.command, detail::unreadable_detail(source)));
    case detail::Lookup::missing:
        return std::unexpected(invalid_args(key, source.command, detail::missing_key(source.command, key)));
    case detail::Lookup::null:
    case detail::Lookup::value:
        break;
    }
    auto read = Read<T>::from(*value);
    if (!read)
        return std::unexpected(invalid_args(key, source.command, read.error()));
    return read;
}

// An optional argument: absent when the key is missing, holds null, or the payload is JSON that is
// not an object; otherwise its value must have the type. A raw-bytes payload and a JSON body that
// did not read still fail.
template<typename T>
std::expected<std::optional<T>, std::string> optional(Source const& source, std::string_view key)
{
    nlohmann::json const* value = nullptr;
    switch (detail::lookup(source, key, value)) {
    case detail::Lookup::bytes:
        return std::unexpected(invalid_args(key, source.command, detail::bytes_payload(source.command, key)));
    case detail::Lookup::unreadable:
        return std::unexpected(invalid_args(key, source.command, detail::unreadable_detail(source)));
    case detail::Lookup::missing:
    case detail::Lookup::null:
        return std::optional<T> {};
    case detail::Lookup::value:
        break;
    }
    auto read = Read<T>::from(*value);
    if (!read)
        return std::unexpected(invalid_args(key, source.command, read.error()));
    return std::optional<T>(std::move(*read));
}

// A channel the page opened: taken as required text, which must then be "__CHANNEL__:" and a
// decimal id of 32 bits. A malformed reference fails with its own text, not wrapped as the others.
std::expected<uint32_t, std::string> channel_id(Source const& source, std::string_view key);

}
