// The lines of one gateway connection: newline-delimited, UTF-8, each at most a bound long.
//
// Waiting and taking are separate steps, so that a wait raced against other work (and cancelled
// when the other work wins) never loses a line: `fill` only makes sure that a whole line, or the
// end of the stream, is buffered; `take` hands it out without waiting.
//
//   while (true) {
//       co_await lines.fill();
//       auto next = lines.take();      // nothing when fill was cancelled
//   }
#pragma once

#include "gateway/stream.hpp"
#include "gateway/timing.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway::detail {

inline constexpr std::size_t READ_BUFFER_BYTES = 256 * 1024;
// The longest line taken whole (see Timing); a longer line is skipped to its end, never kept.
inline constexpr std::size_t MAX_LINE_BYTES = Timing {}.max_line_bytes;
// What is kept of the start of a skipped line: enough for the id of the answer it carried.
inline constexpr std::size_t SKIPPED_LINE_START_BYTES = 64;

class LineReader {
public:
    struct Next {
        enum class Kind {
            line,     // `text` holds the line without its "\n" and a "\r" before it
            too_long, // a line over the bound was skipped: `text` holds its first bytes (at most
                      // SKIPPED_LINE_START_BYTES), `bytes` its length; the stream goes on
            end,      // the stream ended
            error,    // the stream failed or a line was not UTF-8; `error` says so
        };
        Kind kind;
        std::string_view text; // valid until the next fill
        std::string error;
        std::size_t bytes = 0; // too_long only
    };

    explicit LineReader(std::unique_ptr<ByteReader> reader, std::size_t max_line_bytes = MAX_LINE_BYTES);

    // Returns once take() has something to give, or when cancelled.
    asio::awaitable<void> fill();

    // Reads what has arrived without waiting; whether take() has something to give.
    bool fill_now();

    // For a read the caller runs itself: the free space to read into (valid until the next
    // prepare), and what that read gave.
    std::span<char> prepare();
    void commit(IoResult result);

    // Starts one read into the free space; `done` gets what it gave, for `commit`. The read's
    // completion holds the buffer, so a read that completes after this reader has gone (its
    // connection torn down while the bytes were on their way) still lands in live memory.
    void start_read(IoHandler done);

    // The buffer's life, for tests: it ends when the reader and every read into it have ended.
    std::weak_ptr<void const> buffer_life() const { return m_buffer; }
    // What the buffer holds in memory now, for tests: it grows for a long line and is given back
    // once that line has gone.
    std::size_t buffer_bytes() const { return m_buffer->capacity(); }

    // Whether take() has something to give now.
    bool ready();

    // Whether a read without waiting may find bytes: not when the last read left room in the
    // buffer (the stream had nothing more then), so that a caller about to start a read anyway
    // skips a try that would only find the stream empty.
    bool may_have_more() const { return !m_drained; }

    // The next line, the end or the failure, once ready; nothing otherwise. After the end or a
    // failure it keeps giving that.
    std::optional<Next> take();

    ByteReader& reader() { return *m_reader; }

private:
    bool find_line();
    void make_room();
    // Keeps the start of the line at m_begin, `length` bytes so far, and leaves the rest to skip.
    void begin_skip(std::size_t length);

    // Shared with every read into it: a read outlives the reader when its completion was already
    // on its way as the reader went.
    std::shared_ptr<std::vector<char>> m_buffer;
    // The read in flight: its handler, and the buffer for as long as the read's completion lives.
    struct Read {
        std::shared_ptr<std::vector<char>> buffer;
        IoHandler done;
    };
    std::shared_ptr<Read> m_read;
    std::unique_ptr<ByteReader> m_reader;
    std::size_t m_max_line;
    std::size_t m_begin = 0;   // first unread byte
    std::size_t m_end = 0;     // one past the last buffered byte
    std::size_t m_scanned = 0; // bytes from m_begin known to hold no "\n"
    std::optional<std::size_t> m_newline; // offset of the next "\n", once found
    std::size_t m_offered = 0; // the free space the last prepare gave
    bool m_drained = false;
    bool m_ended = false;
    std::optional<std::string> m_failure;
    // A line over the bound: while `m_skipping` its bytes are dropped as they come, up to its
    // newline; then `m_skipped` is ready to be taken.
    bool m_skipping = false;
    bool m_skipped = false;
    std::string m_skipped_start;
    std::size_t m_skipped_bytes = 0;
};

// Whether `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);

// `text` without leading and trailing white space (ASCII space, tab, CR, LF, FF, VT).
std::string_view trim(std::string_view text);

}
