// Text helpers shared by the telemetry module's files.
#pragma once

#include <string_view>

namespace telemetry::detail {

// `text` without leading and trailing ASCII white space.
inline std::string_view trim(std::string_view text)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

}
