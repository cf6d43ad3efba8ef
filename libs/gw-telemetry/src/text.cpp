/*
 * Decodes UTF-8 one step at a time and builds repair, counting and cutting on that step. Those
 * three loops advance by the length utf8_step returns, which is at least 1, so they end on any
 * input and agree on what one unit is. ASCII lowering stands apart and leaves bytes from 0x80 up
 * as they are.
 */
#include "text.hpp"

namespace gw_telemetry::detail {

Step utf8_step(std::string_view text, std::size_t at)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t length;
    char32_t cp;
    // The smallest value that needs this many bytes: C0 AF decodes to 0x2F, below 0x80, and is
    // refused.
    char32_t min;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return {0xFFFD, 1};
    }
    if (at + length > text.size())
        return {0xFFFD, 1};
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = byte(at + i);
        // Only the lead byte is given up, so the next step begins right after it: E2 41 42 yields
        // U+FFFD, then 'A', then 'B'.
        if ((next & 0xC0) != 0x80)
            return {0xFFFD, 1};
        cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not valid.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return {0xFFFD, 1};
    return {cp, length};
}

namespace {

bool valid_at(std::string_view text, std::size_t at, Step step)
{
    // A U+FFFD really present in the text has length 3, so length 1 marks a failure.
    return !(step.code_point == 0xFFFD && step.length == 1 && static_cast<unsigned char>(text[at]) >= 0x80);
}

}

std::string valid_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto step = utf8_step(bytes, i);
        if (valid_at(bytes, i, step))
            out.append(bytes.substr(i, step.length));
        else
            out.append("\xEF\xBF\xBD");
        i += step.length;
    }
    return out;
}

std::size_t count_code_points(std::string_view text)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); i += utf8_step(text, i).length)
        ++n;
    return n;
}

std::string_view first_code_points(std::string_view text, std::size_t n)
{
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < text.size(); ++k)
        i += utf8_step(text, i).length;
    return text.substr(0, i);
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}
