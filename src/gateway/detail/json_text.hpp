// Compact JSON written straight onto the end of a text, so that a line or an event item is built
// once, with no intermediate copy of its parts. Object keys come out in ascending byte order (the
// objects are ordered maps), and bytes that are not UTF-8 are replaced instead of failing.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace gateway::detail {

inline void append_json(std::string& out, nlohmann::json const& value)
{
    nlohmann::detail::serializer<nlohmann::json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
        nlohmann::json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
}

inline void append_json_string(std::string& out, std::string_view text)
{
    // Names and ids are almost always plain ASCII, which needs no escaping.
    bool plain = true;
    for (unsigned char c : text) {
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    append_json(out, nlohmann::json(std::string(text)));
}

inline std::string compact_json(nlohmann::json const& value)
{
    std::string out;
    append_json(out, value);
    return out;
}

}
