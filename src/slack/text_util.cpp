#include "slack/text_util.hpp"

namespace slack::text {

Step decode(std::string_view text, std::size_t at)
{
    auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char const first = byte(at);
    if (first < 0x80)
        return {first, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((first & 0xE0) == 0xC0) {
        length = 2, value = first & 0x1F, minimum = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3, value = first & 0x0F, minimum = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4, value = first & 0x07, minimum = 0x10000;
    } else {
        return {0xFFFD, 1};
    }
    if (at + length > text.size())
        return {0xFFFD, 1};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return {0xFFFD, 1};
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return {0xFFFD, 1};
    return {value, length};
}

bool is_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

std::string_view trim_end(std::string_view text)
{
    // Walks forward, remembering where the last non-space code point ended.
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        auto const step = decode(text, at);
        at += step.length;
        if (!is_space(step.code_point))
            end = at;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        auto const step = decode(text, start);
        if (!is_space(step.code_point))
            break;
        start += step.length;
    }
    return trim_end(text.substr(start));
}

std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> found;
    std::size_t word_start = 0;
    bool in_word = false;
    for (std::size_t at = 0; at < text.size();) {
        auto const step = decode(text, at);
        bool const space = is_space(step.code_point);
        if (space && in_word) {
            found.push_back(text.substr(word_start, at - word_start));
            in_word = false;
        } else if (!space && !in_word) {
            word_start = at;
            in_word = true;
        }
        at += step.length;
    }
    if (in_word)
        found.push_back(text.substr(word_start));
    return found;
}

bool is_boundary(std::string_view text, std::size_t at)
{
    if (at == 0 || at >= text.size())
        return true;
    return (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}
