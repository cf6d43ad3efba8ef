#include "gateway/detail/line_reader.hpp"

#include "gateway/testing/fake_gateway.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <asio/post.hpp>

#include <deque>
#include <variant>

namespace {

using gateway::IoResult;
using gateway::detail::LineReader;
using Kind = LineReader::Next::Kind;

// Hands out the given chunks, one per read (split when the buffer is smaller), then the end.
class ScriptedReader final : public gateway::ByteReader {
public:
    using Chunk = std::variant<std::string, std::error_code>;
    ScriptedReader(asio::any_io_executor executor, std::deque<Chunk> chunks)
        : m_executor(std::move(executor))
        , m_chunks(std::move(chunks))
    {
    }

    void async_read_some(std::span<char> into, gateway::IoHandler done) override
    {
        // The bytes are copied into the caller's span before this call returns; only the
        // completion is posted, so the handler never runs inside async_read_some.
        auto const result = next(into);
        asio::post(m_executor, [done = std::move(done), result]() mutable { done(result); });
    }
    void cancel() override { }
    void close() override { }

private:
    IoResult next(std::span<char> into)
    {
        // An exhausted script answers eof on every further read, so reading past the end gives the
        // end again.
        if (m_chunks.empty())
            return IoResult { asio::error::eof, 0 };
        if (auto* error = std::get_if<std::error_code>(&m_chunks.front())) {
            // Copied out first, because pop_front destroys the element that error points into.
            auto failed = *error;
            m_chunks.pop_front();
            return IoResult { failed, 0 };
        }
        auto& bytes = std::get<std::string>(m_chunks.front());
        // A chunk larger than the span is spread over several reads: 10 bytes read into spans of 4
        // come out as 4, 4 and 2.
        auto const n = std::min(bytes.size(), into.size());
        std::copy_n(bytes.begin(), n, into.begin());
        // What was not delivered stays at the front for the next read; the chunk is removed only
        // once it is empty.
        bytes.erase(0, n);
        if (bytes.empty())
            m_chunks.pop_front();
        return IoResult { {}, n };
    }

    asio::any_io_executor m_executor;
    std::deque<Chunk> m_chunks;
};

// What a reader gives until its end or failure, as "line:<text>", "end" or "error:<text>".
std::vector<std::string> drain(std::deque<ScriptedReader::Chunk> chunks, std::size_t max_line = gateway::detail::MAX_LINE_BYTES)
{
    asio::io_context io;
    std::vector<std::string> got;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        LineReader lines(std::make_unique<ScriptedReader>(io.get_executor(), std::move(chunks)), max_line);
        while (true) {
            co_await lines.fill();
            auto next = lines.take();
            // No expected list contains "nothing", so a fill that leaves nothing to take fails its
            // row instead of looping forever.
            if (!next) {
                got.push_back("nothing");
                co_return;
            }
            if (next->kind == Kind::line) {
                got.push_back("line:" + std::string(next->text));
                continue;
            }
            if (next->kind == Kind::too_long) {
                // The number after the slash is the length of the whole line, not of the kept
                // text: "123456789" followed by "more" and a newline gives 123456789/13, the
                // newline not counted.
                got.push_back("too_long:" + std::string(next->text) + "/" + std::to_string(next->bytes));
                continue;
            }
            // After line and too_long, whatever is not the end is rendered as an error, and both
            // stop the drain; anything scripted behind an error is therefore never seen.
            got.push_back(next->kind == Kind::end ? std::string("end") : "error:" + next->error);
            co_return;
        }
    });
    return got;
}

TEST(LineReader, FramesLines)
{
    struct Row {
        char const* name;
        std::deque<ScriptedReader::Chunk> chunks;
        // Counts the line without its newline: with 8, "12345678" passes and "123456789" is too
        // long.
        std::size_t max_line;
        std::vector<std::string> expected;
    };
    // The kept start of a skipped line has a limit of its own, separate from max_line: with a
    // bound of 100, 64 of the 520 bytes come back, the 18 of the JSON prefix and 46 x's, while
    // with a bound of 8 all nine digits do. A skipped line is reported only when its newline
    // arrives, so a stream that ends inside one gives just the end. An unfinished line before a
    // read error, the "b" of the last row, is not handed out either.
    std::vector<Row> const rows {
        { "newline and crlf endings, blank lines kept for the caller", { std::string("a\r\nb\n  \n") }, 1024,
            { "line:a", "line:b", "line:  ", "end" } },
        { "a last line without newline", { std::string("x\ny") }, 1024, { "line:x", "line:y", "end" } },
        { "a line split across reads", { std::string("{\"id\""), std::string(":1}"), std::string("\n") }, 1024,
            { "line:{\"id\":1}", "end" } },
        { "only the one cr before the newline goes", { std::string("a\r\r\n") }, 1024, { "line:a\r", "end" } },
        { "a line of exactly the bound", { std::string("12345678\n") }, 8, { "line:12345678", "end" } },
        { "a line over the bound is skipped and the next one read", { std::string("ok\n123456789\nnext\n") }, 8,
            { "line:ok", "too_long:123456789/9", "line:next", "end" } },
        { "a line over the bound before its newline came", { std::string("123456789"), std::string("more\n"), std::string("after\n") }, 8,
            { "too_long:123456789/13", "line:after", "end" } },
        { "a skipped line keeps only its start", { std::string("{\"id\":7,\"result\":\"") + std::string(200, 'x'), std::string(300, 'y'),
            std::string("\"}\n{\"id\":8}\n") }, 100,
            { "too_long:{\"id\":7,\"result\":\"" + std::string(64 - 18, 'x') + "/" + std::to_string(18 + 200 + 300 + 2), "line:{\"id\":8}", "end" } },
        { "the stream ends inside a skipped line", { std::string("ok\n123456789"), std::string("0123") }, 8, { "line:ok", "end" } },
        { "bytes that are not UTF-8", { std::string("ok\n\xff\xfe\nnext\n") }, 1024,
            { "line:ok", "error:stream did not contain valid UTF-8" } },
        { "a read error after whole lines", { std::string("a\nb"), std::error_code(ECONNRESET, std::system_category()) }, 1024,
            { "line:a", "error:Connection reset by peer (os error 104)" } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(drain(row.chunks, row.max_line), row.expected);
    }
}

TEST(LineReader, AssemblesLinesLongerThanItsBuffer)
{
    std::string const long_line(600 * 1024, 'x');
    std::deque<ScriptedReader::Chunk> chunks;
    // Makes six chunks of 100 KiB, none with a newline, so the line can only be completed by
    // joining several reads.
    for (std::size_t at = 0; at < long_line.size(); at += 100 * 1024)
        chunks.push_back(long_line.substr(at, 100 * 1024));
    // The newline that ends the long line shares its chunk with the next line, so the bytes behind
    // it must survive the long line being taken.
    chunks.push_back(std::string("\nshort\n"));
    auto const got = drain(chunks);
    // Stops the test here on a wrong count, since the checks below index into got.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "line:" + long_line);
    EXPECT_EQ(got[1], "line:short");
    EXPECT_EQ(got[2], "end");
}

// One long line makes the buffer grow; once it has gone the buffer is given back, and a line over
// the bound never makes it grow past the bound.
TEST(LineReader, GivesBackTheBufferOfALongLine)
{
    struct Row {
        char const* name;
        // Length without the newline, which is sent as a chunk of its own.
        std::size_t line_bytes;
        std::size_t max_line;
        Kind first;
    };
    std::vector<Row> const rows {
        { "a long line taken whole", 9 << 20, gateway::detail::MAX_LINE_BYTES, Kind::line },
        { "a line over the bound, skipped", 9 << 20, 1 << 20, Kind::too_long },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::deque<ScriptedReader::Chunk> chunks;
        // 9 MiB in steps of 64 KiB is 144 chunks; the min trims the last one when the length is
        // not a multiple of the step.
        for (std::size_t at = 0; at < row.line_bytes; at += 64 * 1024)
            chunks.push_back(std::string(std::min<std::size_t>(64 * 1024, row.line_bytes - at), 'x'));
        chunks.push_back(std::string("\n"));
        chunks.push_back(std::string("short\n"));
        asio::io_context io;
        std::vector<Kind> kinds;
        std::size_t most = 0;
        // Stays 0 if the short line never arrives, which then fails the comparison with
        // READ_BUFFER_BYTES.
        std::size_t after = 0;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            LineReader lines(std::make_unique<ScriptedReader>(io.get_executor(), std::move(chunks)), row.max_line);
            while (true) {
                co_await lines.fill();
                // Measured between fill and take, while the buffer still holds the line about to
                // be taken.
                most = std::max(most, lines.buffer_bytes());
                auto next = lines.take();
                if (!next || next->kind == Kind::end || next->kind == Kind::error)
                    break;
                kinds.push_back(next->kind);
                if (next->kind == Kind::line && next->text == "short")
                    after = lines.buffer_bytes();
            }
        });
        // A stream that broke off early leaves kinds short, so the sizes below are compared only
        // after both lines were seen.
        ASSERT_EQ(kinds, (std::vector<Kind> { row.first, Kind::line }));
        // The factor of two leaves room for a buffer that grows by doubling. The skipped 9 MiB
        // line is held to 2 MiB plus one read buffer, so collecting it whole before rejecting it
        // would fail.
        EXPECT_LE(most, 2 * std::min(row.line_bytes, row.max_line) + gateway::detail::READ_BUFFER_BYTES);
        EXPECT_EQ(after, gateway::detail::READ_BUFFER_BYTES);
    }
}

TEST(LineReader, ValidUtf8)
{
    struct Row {
        char const* name;
        std::string text;
        bool valid;
    };
    // Valid and invalid rows lie close together: after f4 the second byte may go up to 8f, so 90
    // is already refused. The stray byte follows eight ASCII bytes, so a check that took eight at
    // a time would still have to look at the rest.
    std::vector<Row> const rows {
        { "ascii", "{\"a\":1}", true },
        { "two, three and four byte forms", "\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", true },
        { "the highest code point", "\xf4\x8f\xbf\xbf", true },
        { "beyond the highest code point", "\xf4\x90\x80\x80", false },
        { "an overlong form", "\xc0\xaf", false },
        { "an overlong three byte form", "\xe0\x80\xaf", false },
        { "a surrogate", "\xed\xa0\x80", false },
        { "a truncated sequence", "abc\xe2\x80", false },
        { "a stray continuation byte", "abcdefgh\x80", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(gateway::detail::valid_utf8(row.text), row.valid);
    }
}

}

namespace {

// A read that the stream takes and completes later, whatever happens to its reader meanwhile: a
// completion that was already on its way as the connection was torn down.
struct HeldRead {
    // Only a view: the memory behind it is kept alive through done, so it must not be written once
    // done has been destroyed.
    std::span<char> into;
    gateway::IoHandler done;
};

class HoldingReader final : public gateway::ByteReader {
public:
    // The slot is shared with the test, so a parked read stays reachable after this reader is
    // destroyed.
    explicit HoldingReader(std::shared_ptr<std::optional<HeldRead>> held)
        : m_held(std::move(held))
    {
    }
    // Never completes by itself; a second read would replace the parked one and destroy its
    // handler.
    void async_read_some(std::span<char> into, gateway::IoHandler done) override { m_held->emplace(HeldRead { into, std::move(done) }); }
    void cancel() override { }
    void close() override { }

private:
    std::shared_ptr<std::optional<HeldRead>> m_held;
};

TEST(LineReader, AReadThatCompletesAfterItsReaderHasGoneLandsInLiveMemory)
{
    auto held = std::make_shared<std::optional<HeldRead>>();
    auto activity = std::make_shared<gateway::Activity>();
    auto lines = std::make_unique<LineReader>(
        std::make_unique<gateway::ActivityReader>(std::make_unique<HoldingReader>(held), activity));
    std::optional<IoResult> delivered;
    lines->start_read([&](IoResult result) { delivered = result; });
    auto const life = lines->buffer_life();
    ASSERT_TRUE(held->has_value());

    lines.reset();
    // The read still holds the buffer it reads into.
    EXPECT_FALSE(life.expired());

    // The bytes arrive, as the stream writes them, and the activity stamp reads them.
    auto read = std::move(**held);
    // Moving out of the optional leaves it engaged; after the reset, read is the only holder of
    // the handler.
    held->reset();
    std::string_view const bytes = "{\"method\":\"event\"";
    // Writes through the span after the LineReader is gone, which is valid only because the
    // pending read shares ownership of the buffer.
    std::copy(bytes.begin(), bytes.end(), read.into.begin());
    read.done(IoResult { {}, bytes.size() });
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->bytes, bytes.size());
    EXPECT_NE(activity->last_read_ms.load(), 0u);
    // The delivered bytes contain no newline, so the activity must show a line still in progress.
    EXPECT_TRUE(activity->mid_line.load());

    // Once the read is over, nothing holds the buffer.
    read.done = nullptr;
    EXPECT_TRUE(life.expired());
}

// A read the stream drops without completing it (its context shut down) lets go of its handler at
// once, which may own the connection that owns the reader, and the reader takes the next read.
TEST(LineReader, AReadDroppedUncompletedLetsGoOfItsHandler)
{
    struct Row {
        char const* name;
        bool reader_gone; // the reader went before the read was dropped
    };
    Row const rows[] = {
        { "reader still there", false },
        { "reader gone first", true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto held = std::make_shared<std::optional<HeldRead>>();
        auto activity = std::make_shared<gateway::Activity>();
        auto lines = std::make_unique<LineReader>(
            std::make_unique<gateway::ActivityReader>(std::make_unique<HoldingReader>(held), activity));
        auto owner = std::make_shared<int>(0);
        // The handler receives the only strong reference, so this expires exactly when the handler
        // is destroyed.
        std::weak_ptr<int> const owned = owner;
        lines->start_read([owner = std::move(owner)](IoResult) { });
        auto const life = lines->buffer_life();
        ASSERT_TRUE(held->has_value());
        if (row.reader_gone)
            lines.reset();

        // Destroys the parked read without calling done, as a stream does when its context shuts
        // down.
        held->reset();
        EXPECT_TRUE(owned.expired());
        if (row.reader_gone) {
            // With the reader gone the dropped read was the buffer's last holder; in the other row
            // the reader is still there to use it.
            EXPECT_TRUE(life.expired());
            continue;
        }

        std::optional<IoResult> delivered;
        // A dropped read must not leave the reader believing one is still pending, so a second
        // start_read has to reach the stream and deliver its result.
        lines->start_read([&](IoResult result) { delivered = result; });
        ASSERT_TRUE(held->has_value());
        auto read = std::move(**held);
        held->reset();
        read.into[0] = '\n';
        read.done(IoResult { {}, 1 });
        ASSERT_TRUE(delivered);
        EXPECT_EQ(delivered->bytes, 1u);
    }
}

}
