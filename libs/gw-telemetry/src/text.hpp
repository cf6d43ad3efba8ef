// Small text helpers of the library: UTF-8 stepping and repair, ASCII case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gw_telemetry::detail {

// The code point that starts at `at` and its length in bytes; a byte that does not begin a valid
// sequence is one unit of its own (code point U+FFFD).
struct Step {
    char32_t code_point;
    std::size_t length;
};
Step utf8_step(std::string_view text, std::size_t at);

// `bytes` with every sequence that is not valid UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// The number of code points (an invalid byte counts as one).
std::size_t count_code_points(std::string_view text);

// The first `n` code points.
std::string_view first_code_points(std::string_view text, std::size_t n);

std::string ascii_lower(std::string_view text);

}
