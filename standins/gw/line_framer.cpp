/*
 * Turns chunks of a byte stream into trimmed lines, and into refusals for lines beyond the bound.
 * feed gathers an unfinished line in m_partial across calls; once a line outgrows the bound,
 * m_partial is emptied and m_skipping set until the next newline, so the two are never in use
 * together. At the end of the stream, finish gives the rest as a last line, while take_partial
 * hands it over untrimmed.
 */
#include "line_framer.hpp"

#include <charconv>

namespace gw {

namespace {

// Bytes of an overlong line kept to look for its id.
constexpr std::size_t kHeadBytes = 64;

// A reader stops holding on to a huge buffer once the line that needed it is gone.
constexpr std::size_t kKeptCapacity = 1 << 20;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

void skip_spaces(std::string_view& text)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
}

bool take(std::string_view& text, std::string_view expected)
{
    if (!text.starts_with(expected))
        return false;
    text.remove_prefix(expected.size());
    return true;
}

} // namespace

LineFramer::LineFramer(std::size_t max_line_bytes)
    : m_max(max_line_bytes)
{
}

void LineFramer::drop_partial()
{
    // clear() keeps the allocation for the next line; swapping with an empty string gives it back.
    if (m_partial.capacity() > kKeptCapacity)
        std::string().swap(m_partial);
    else
        m_partial.clear();
}

std::vector<LineFramer::Frame> LineFramer::feed(std::string_view bytes)
{
    std::vector<Frame> frames;
    while (!bytes.empty()) {
        auto const newline = bytes.find('\n');
        // With no newline, the count is npos and the piece is all that is left of the bytes.
        auto const piece = bytes.substr(0, newline);
        if (m_skipping) {
            // Still inside a line that was already refused: drop up to its end.
            if (newline == std::string_view::npos)
                return frames;
            m_skipping = false;
        } else if (m_partial.size() + piece.size() > m_max) {
            // The start of the line may be spread over earlier reads and this one. With 10 bytes
            // held, up to 54 more come from the piece; head is at most 64 long, so the subtraction
            // can't wrap.
            std::string head = m_partial.substr(0, kHeadBytes);
            head.append(piece.substr(0, kHeadBytes - head.size()));
            frames.push_back(Overlong { leading_request_id(head) });
            drop_partial();
            if (newline == std::string_view::npos) {
                m_skipping = true;
                return frames;
            }
        } else {
            m_partial.append(piece);
            if (newline == std::string_view::npos)
                return frames;
            if (auto line = trim(m_partial); !line.empty())
                frames.push_back(Line { std::string(line) });
            drop_partial();
        }
        // The branches above return when there is no newline, so newline is a real position here.
        bytes.remove_prefix(newline + 1);
    }
    return frames;
}

std::optional<LineFramer::Frame> LineFramer::finish()
{
    if (m_skipping) {
        m_skipping = false;
        return std::nullopt;
    }
    auto line = std::string(trim(m_partial));
    drop_partial();
    if (line.empty())
        return std::nullopt;
    return Line { std::move(line) };
}

std::string LineFramer::take_partial()
{
    std::string rest;
    if (!m_skipping)
        rest.swap(m_partial);
    m_skipping = false;
    return rest;
}

std::optional<std::uint64_t> leading_request_id(std::string_view start)
{
    skip_spaces(start);
    if (!take(start, "{"))
        return std::nullopt;
    skip_spaces(start);
    if (!take(start, "\"id\""))
        return std::nullopt;
    skip_spaces(start);
    if (!take(start, ":"))
        return std::nullopt;
    skip_spaces(start);
    std::uint64_t id = 0;
    // from_chars for an unsigned type takes no minus sign and reports an overflow as an error, so
    // neither "-1" nor 18446744073709551616 yields an id.
    auto [end, error] = std::from_chars(start.data(), start.data() + start.size(), id);
    if (error != std::errc {} || end == start.data())
        return std::nullopt;
    start.remove_prefix(static_cast<std::size_t>(end - start.data()));
    // "12.5" or "12e3" is not an integer id, and digits cut off by the head are not a whole one.
    if (start.empty() || !(is_space(start.front()) || start.front() == ',' || start.front() == '}'))
        return std::nullopt;
    return id;
}

} // namespace gw
