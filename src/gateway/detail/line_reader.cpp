/*
 * Cuts a byte stream into lines inside one buffer, where the bytes from m_begin to m_end are those
 * not yet handed out. Bytes are read into the span from prepare() and booked by commit();
 * find_line() then marks at most one finished line, which take() hands out before the next is
 * looked for. fill() waits for bytes, fill_now() takes only what is there, and start_read() leaves
 * the commit() to its caller. A line over the bound is dropped as it arrives, and take() reports
 * just its start and length.
 */
#include "gateway/detail/line_reader.hpp"

#include "gateway/detail/parked_read.hpp"
#include "gateway/detail/race.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace gateway::detail {

// The read record shares the buffer, so a completion that holds the record keeps the memory alive
// even after the LineReader is gone. It copies m_buffer, which therefore has to be declared before
// m_read.
LineReader::LineReader(std::unique_ptr<ByteReader> reader, std::size_t max_line_bytes)
    : m_buffer(std::make_shared<std::vector<char>>(READ_BUFFER_BYTES))
    , m_read(std::make_shared<Read>(Read { m_buffer, {} }))
    , m_reader(std::move(reader))
    , m_max_line(max_line_bytes)
{
}

// Has to run before m_begin moves, since it copies the line's start from there.
void LineReader::begin_skip(std::size_t length)
{
    m_skipped_start.assign(m_buffer->data() + m_begin, std::min(length, SKIPPED_LINE_START_BYTES));
    m_skipped_bytes = length;
    m_scanned = 0;
}

bool LineReader::find_line()
{
    if (m_newline || m_skipped)
        return true;
    if (m_failure)
        return false;
    if (m_skipping) {
        // Nothing of a skipped line stays in the buffer: its bytes go as soon as they are read.
        auto const* hit = static_cast<char const*>(std::memchr(m_buffer->data() + m_begin, '\n', m_end - m_begin));
        if (!hit) {
            m_skipped_bytes += m_end - m_begin;
            m_begin = m_end;
            return false;
        }
        auto const at = static_cast<std::size_t>(hit - m_buffer->data());
        // The newline is not counted: 12 bytes dropped earlier and then "abc\n" make 15.
        m_skipped_bytes += at - m_begin;
        m_begin = at + 1;
        m_skipping = false;
        m_skipped = true;
        return true;
    }
    // m_scanned counts from m_begin, so it stays right when make_room() moves the bytes; m_newline
    // is an index into the whole buffer and has to be shifted there.
    auto const from = m_begin + m_scanned;
    if (from < m_end) {
        if (auto const* hit = static_cast<char const*>(std::memchr(m_buffer->data() + from, '\n', m_end - from))) {
            auto const at = static_cast<std::size_t>(hit - m_buffer->data());
            // The newline does not count towards the bound, a '\r' does: with a bound of 10, ten
            // bytes before the '\n' pass and eleven are skipped.
            if (at - m_begin > m_max_line) {
                // Whole in the buffer, but over the bound all the same.
                begin_skip(at - m_begin);
                m_begin = at + 1;
                m_skipped = true;
                return true;
            }
            m_newline = at;
            return true;
        }
        m_scanned = m_end - m_begin;
    }
    // Skipping starts before the newline is seen, so a line without end cannot keep growing the
    // buffer.
    if (m_scanned > m_max_line) {
        begin_skip(m_scanned);
        m_begin = m_end;
        m_skipping = true;
    }
    return false;
}

// Also true after a failure or the end of the stream: take() has something to return, not
// necessarily a line.
bool LineReader::ready()
{
    return find_line() || m_failure || m_ended;
}

void LineReader::make_room()
{
    if (m_begin == m_end) {
        m_begin = m_end = 0;
        m_scanned = 0;
    }
    // After a long line the buffer goes back to its usual size once what is left fits there, so
    // that one long answer does not hold its memory for the life of the connection.
    if (m_buffer->size() > READ_BUFFER_BYTES && m_end - m_begin <= READ_BUFFER_BYTES / 2) {
        std::memmove(m_buffer->data(), m_buffer->data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        if (m_newline)
            *m_newline -= m_begin;
        m_begin = 0;
        m_buffer->resize(READ_BUFFER_BYTES);
        m_buffer->shrink_to_fit();
    }
    std::size_t const free = m_buffer->size() - m_end;
    // With a quarter still free nothing is moved, so the memmove is not paid for on every read.
    if (free >= m_buffer->size() / 4)
        return;
    if (m_begin > 0) {
        std::memmove(m_buffer->data(), m_buffer->data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        if (m_newline)
            *m_newline -= m_begin;
        m_begin = 0;
        if (m_buffer->size() - m_end >= m_buffer->size() / 4)
            return;
    }
    // A line longer than the buffer: grow, but never far beyond what the bound lets through.
    std::size_t const most = m_max_line + READ_BUFFER_BYTES;
    // At the top size an unfinished line of m_max_line bytes still leaves READ_BUFFER_BYTES to
    // read into. Resizing may move the memory, which ends the views that take() gave out.
    if (m_buffer->size() < most)
        m_buffer->resize(std::min(most, m_buffer->size() * 2));
}

std::span<char> LineReader::prepare()
{
    make_room();
    m_offered = m_buffer->size() - m_end;
    return std::span<char>(m_buffer->data() + m_end, m_offered);
}

void LineReader::commit(IoResult result)
{
    // A cancelled read changes nothing, so reading can go on later from the same state.
    if (result.error == asio::error::operation_aborted)
        return;
    // A read that got less than it was offered has emptied the source for now: 100 of 4096 bytes
    // sets m_drained, 4096 of 4096 does not, since more may be waiting.
    m_drained = result.error == asio::error::would_block || (!result.error && result.bytes < m_offered);
    if (result.error == asio::error::would_block)
        return;
    // Zero bytes without an error count as the end, so an empty span from prepare() would end the
    // stream.
    if (result.error == asio::error::eof || (!result.error && result.bytes == 0))
        m_ended = true;
    else if (result.error)
        m_failure = error_text(result.error);
    else
        m_end += result.bytes;
}

namespace {

struct NothingBefore {
    template <class Read>
    void operator()(Read&, IoResult) const
    {
    }
};

}

void LineReader::start_read(IoHandler done)
{
    if (m_read->done) {
        // A read still in flight (its completion not yet run) keeps the record; this one carries
        // its own handler.
        m_reader->async_read_some(prepare(), [buffer = m_buffer, done = std::move(done)](IoResult result) mutable {
            done(result);
        });
        return;
    }
    // The handler waits in the record, which the completion holds, so that the completion fits in
    // the handler's own storage and costs no allocation.
    m_read->done = std::move(done);
    m_reader->async_read_some(prepare(), ParkedCompletion(m_read, NothingBefore {}));
}

// When cancelled, before a read or during it, this returns with nothing ready and take() gives
// nullopt; bytes already committed stay for the next call.
asio::awaitable<void> LineReader::fill()
{
    while (!ready()) {
        if (co_await cancelled())
            co_return;
        auto const into = prepare();
        auto const result = co_await read_some(*m_reader, into);
        if (result.error == asio::error::operation_aborted)
            co_return;
        commit(result);
    }
}

bool LineReader::fill_now()
{
    while (!ready()) {
        auto const result = m_reader->read_now(prepare());
        if (result.error == asio::error::would_block) {
            m_drained = true;
            return false;
        }
        commit(result);
    }
    return true;
}

// A line's text is a view into the buffer and holds until the next prepare(). A line already
// marked comes before a failure, but a failure comes before an unterminated rest, which is then
// not delivered.
std::optional<LineReader::Next> LineReader::take()
{
    if (!ready())
        return std::nullopt;
    auto deliver = [this](std::size_t from, std::size_t to) -> Next {
        std::string_view text(m_buffer->data() + from, to - from);
        if (text.ends_with('\r'))
            text.remove_suffix(1);
        if (!valid_utf8(text)) {
            // Stays set, so find_line() looks for no further lines and each later take() returns
            // this error again.
            m_failure = "stream did not contain valid UTF-8";
            return Next { Next::Kind::error, {}, *m_failure };
        }
        return Next { Next::Kind::line, text, {} };
    };
    if (m_skipped) {
        m_skipped = false;
        Next skipped { Next::Kind::too_long, m_skipped_start, {} };
        skipped.bytes = m_skipped_bytes;
        return skipped;
    }
    if (m_newline) {
        auto const from = m_begin;
        auto const to = *m_newline;
        m_begin = to + 1;
        // Left over from a line that came in pieces, the count would hide newlines: after "ab",
        // then "c\nx\nyz\n", the next search would start 2 bytes in and return "x\nyz" as one
        // line.
        m_scanned = 0;
        m_newline.reset();
        return deliver(from, to);
    }
    if (m_failure)
        return Next { Next::Kind::error, {}, *m_failure };
    if (m_begin < m_end && !m_skipping) {
        // The last line of the stream, without its "\n".
        auto const from = m_begin;
        m_begin = m_end;
        return deliver(from, m_end);
    }
    return Next { Next::Kind::end, {}, {} };
}

bool valid_utf8(std::string_view text)
{
    auto const* p = reinterpret_cast<unsigned char const*>(text.data());
    auto const* end = p + text.size();
    while (p < end) {
        // Plain ASCII, eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080ull)
                break;
            p += 8;
        }
        if (p >= end)
            break;
        unsigned char const c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t length;
        std::uint32_t point;
        // c0 and c1 could only start overlong forms, so leaving them out spares two-byte sequences
        // a check of their value.
        if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
            point = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            point = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            point = c & 0x07;
        } else {
            return false;
        }
        // Comes before the continuation bytes are read; a sequence cut off by the end of the text
        // is invalid.
        if (static_cast<std::size_t>(end - p) < length)
            return false;
        for (std::size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xc0) != 0x80)
                return false;
            // Six bits are added per byte: e2 82 ac gives 0x20ac. The shape alone is not enough,
            // as e0 80 80 gives 0 and ed a0 80 gives 0xd800, both refused below.
            point = (point << 6) | (p[i] & 0x3f);
        }
        // Overlong forms, surrogates and points beyond U+10FFFF.
        if ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10ffff))
            || (point >= 0xd800 && point <= 0xdfff))
            return false;
        p += length;
    }
    return true;
}

// Returns a view into the caller's text, empty when all of it is blank.
std::string_view trim(std::string_view text)
{
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

}
