// What the log says of a frame that is neither a response nor a notification: its kind, its length
// and its first bytes, however large the frame.
#include "gateway/manager.hpp"

#include "gateway/detail/line_reader.hpp"
#include "gateway/testing/fake_gateway.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using gateway::ConnectTarget;
using gateway::GatewayManager;
using gateway::Timing;
using gateway::testing::eventually;
using gateway::testing::FakeConn;
using gateway::testing::FakeGateway;
using gateway::testing::LogCapture;
using gateway::testing::RecordingSink;
using gateway::testing::TempDir;
using nlohmann::json;

// Plays every row through one live connection and compares the captured log lines whole, so a
// change in the wording, the byte count or the cut breaks a row.
TEST(GatewayLog, AStrayFrameIsLoggedByItsKindLengthAndStart)
{
    // 4 MiB, or 4194304 bytes, is far beyond what the log may repeat, so both large rows must be
    // cut.
    std::string const big(4 * 1024 * 1024, 'x');
    struct Row {
        char const* name;
        std::string line;
        std::string logged;
    };
    // The byte counts are those of the serialized frame: the quotes around the big string add 2,
    // giving 4194306; the object adds 9 for {"note":", 2 for the accented letter and 2 for the
    // closing quote and brace, giving 4194317. The expected start holds 120 bytes before the
    // ellipsis: 1 + 119 for the string, 9 + 2 + 109 for the object. The two-byte letter shows that
    // the cut counts bytes, not characters.
    std::vector<Row> const rows {
        { "an array", "[1,2,3]", "warning frame is neither a response nor a notification kind=array bytes=7 start=[1,2,3]" },
        { "an empty object", "{}", "warning frame is neither a response nor a notification kind=object bytes=2 start={}" },
        { "megabytes of a string", json(big).dump(),
            "warning frame is neither a response nor a notification kind=string bytes=" + std::to_string(big.size() + 2)
                + " start=\"" + std::string(119, 'x') + "\u2026" },
        { "an object without id or method", json { { "note", "\u00e9" + big } }.dump(),
            "warning frame is neither a response nor a notification kind=object bytes=" + std::to_string(big.size() + 13)
                + " start={\"note\":\"\u00e9" + std::string(109, 'x') + "\u2026" },
    };
    Timing timing;
    timing.health_interval = 1h;
    asio::io_context io;
    TempDir dir;
    FakeGateway daemon(io, dir.path() / "gw.sock");
    auto sink = std::make_shared<RecordingSink>();
    GatewayManager manager(io.get_executor(), timing);
    LogCapture log;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        // This has to return before the daemon greets, since the same coroutine goes on to play
        // the daemon's side.
        co_await manager.connect("local", ConnectTarget::socket(daemon.path()), sink);
        auto conn = co_await daemon.accept();
        co_await conn->greet(FakeConn::default_hello());
        // The stray frames must follow the greeting, so nothing is written until the sink has seen
        // the connection come up.
        co_await eventually([&] { return sink->count("gateway.connected") > 0; });
        for (auto const& row : rows)
            co_await conn->write(row.line + "\n");
        // The writes finish before the manager has read and logged the frames, so the test waits
        // for one entry per row; megabytes of input get the longer limit.
        co_await eventually([&] { return log.matching("neither a response").size() == rows.size(); }, 30s);
    });
    auto const logged = log.matching("neither a response");
    // The loop below indexes both vectors with the same i, so a missing entry has to end the test
    // here.
    ASSERT_EQ(logged.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(logged[i], rows[i].logged);
    }
}

}

namespace {

// A line that does not parse is logged with the reader's error, whose end repeats the token it was
// reading: a long line is cut short there too, and its length told.
TEST(GatewayLog, AnUnparseableFrameIsLoggedWithAShortCutOfItsError)
{
    struct Row {
        char const* name;
        std::string line;
    };
    // The last row is 2 bytes of opening plus 1048576 two-byte letters, 2097154 bytes in all, so a
    // cut by byte count can land inside a letter.
    std::vector<Row> const rows {
        { "a short line", "{nope" },
        { "megabytes of an unclosed string", "\"" + std::string(4 * 1024 * 1024, 'x') },
        { "megabytes of an unclosed string of two-byte characters", "[\"" + [] {
             std::string text;
             for (int i = 0; i < 1024 * 1024; ++i)
                 text += "\u00e9";
             return text;
         }() },
    };
    Timing timing;
    timing.health_interval = 1h;
    asio::io_context io;
    TempDir dir;
    FakeGateway daemon(io, dir.path() / "gw.sock");
    auto sink = std::make_shared<RecordingSink>();
    GatewayManager manager(io.get_executor(), timing);
    LogCapture log;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await manager.connect("local", ConnectTarget::socket(daemon.path()), sink);
        auto conn = co_await daemon.accept();
        co_await conn->greet(FakeConn::default_hello());
        co_await eventually([&] { return sink->count("gateway.connected") > 0; });
        // All rows share the one accepted connection, so a line that fails to parse must not end
        // it, or the later rows would never be logged.
        for (auto const& row : rows)
            co_await conn->write(row.line + "\n");
        co_await eventually([&] { return log.matching("dropping unparseable gateway frame").size() == rows.size(); }, 30s);
    });
    auto const logged = log.matching("dropping unparseable gateway frame");
    ASSERT_EQ(logged.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        // The column is left open because it differs from row to row; a failure prints at most 300
        // bytes of the entry.
        EXPECT_TRUE(logged[i].starts_with("warning dropping unparseable gateway frame: parse error at line 1, column "))
            << logged[i].substr(0, 300);
        // The length is that of the line without its newline: "{nope" must end in bytes=5.
        EXPECT_TRUE(logged[i].ends_with(" host_id=local bytes=" + std::to_string(rows[i].line.size())))
            << logged[i].substr(0, 300);
        // An error that repeated its whole token would run to megabytes; this bounds the complete
        // entry, prefix and fields included.
        EXPECT_LT(logged[i].size(), 400u);
        // Fails if the cut leaves half of a two-byte letter, which the third row is there to
        // provoke.
        EXPECT_TRUE(gateway::detail::valid_utf8(logged[i]));
    }
}

}
