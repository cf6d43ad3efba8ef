// Text helpers of the Slack module (private to it): white space in the Unicode sense, UTF-8 steps.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace slack::text {

// The code point that starts at `at` and its length in bytes; a byte that does not start a valid
// sequence counts as one code point of its own (U+FFFD) of one byte.
struct Step {
    char32_t code_point = 0;
    std::size_t length = 1;
};
Step decode(std::string_view text, std::size_t at);

bool is_space(char32_t c);

// Without the Unicode white space at either end (or at the end only).
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

// The words between runs of Unicode white space.
std::vector<std::string_view> words(std::string_view text);

// Whether `at` is not inside a UTF-8 sequence.
bool is_boundary(std::string_view text, std::size_t at);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}
