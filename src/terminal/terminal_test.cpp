/*
 * Exercises terminals from the bytes of a frame up to the command bodies, with the test itself
 * playing the gateway. `Scripted` listens on a Unix socket in a temporary directory and hands out
 * `RawConn`s, which a coroutine reads and writes step by step while the client's side runs as a
 * task of its own on the same `io_context`, started with `start` and collected through a `Slot`.
 * `Harness` adds a `TerminalManager` and a recording page to that. Results are copied to variables
 * outside the coroutine and checked once the run is over, because the ASSERT macros leave by a
 * plain `return`, which a coroutine cannot contain.
 */
#include "terminal/connection.hpp"
#include "terminal/frames.hpp"
#include "terminal/terminal.hpp"
#include "terminal/testing/recording_output.hpp"

#include "gateway/testing/fake_gateway.hpp"
#include "shell/testing/headless.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <glib.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

namespace {

using gateway::testing::eventually;
using gateway::testing::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;
using terminal::testing::RecordingOutput;

// Takes the bytes as numbers because most of the wire data here contains zeros: a string built
// from a literal would stop at the first one, so `bytes({ 0, 0, 1 })` keeps its three bytes where
// "\0\0\1" would give an empty string. Values run from 0 to 0xff.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

// ---- the frame codec

TEST(TerminalFrames, EncodesFrames)
{
    // A frame is one kind byte, the payload's length as four bytes with the highest first, then
    // the payload. A resize to 80x24 is kind 1, length 4, then 80 as 0x00 0x50 and 24 as 0x00
    // 0x18. An empty payload still gets its whole header.
    struct Row {
        char const* name;
        std::uint8_t kind;
        std::string payload;
        std::string wire;
    };
    Row const rows[] = {
        { "resize 80x24", terminal::kind::resize, terminal::resize_payload(80, 24),
            bytes({ 0x01, 0, 0, 0, 4, 0x00, 0x50, 0x00, 0x18 }) },
        { "input of U+00E9", terminal::kind::data, "\xc3\xa9", bytes({ 0, 0, 0, 0, 2, 0xc3, 0xa9 }) },
        { "empty input", terminal::kind::data, "", bytes({ 0, 0, 0, 0, 0 }) },
        { "resize at the top of the range", terminal::kind::resize, terminal::resize_payload(65535, 1),
            bytes({ 0x01, 0, 0, 0, 4, 0xff, 0xff, 0x00, 0x01 }) },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(terminal::encode_frame(row.kind, row.payload), row.wire);
        // The header is decoded from the expected bytes, not from what `encode_frame` returned, so
        // a mistake made alike in both directions would still show. The fixed span of five is
        // within bounds since even the empty input's row has five bytes.
        auto const header = terminal::decode_header(std::span<char const, 5>(row.wire.data(), 5));
        EXPECT_EQ(header, (terminal::FrameHeader { row.kind, static_cast<std::uint32_t>(row.payload.size()) }));
    }
}

// Covers what `classify` makes of a frame from the gateway: output, a text for the page, the
// shell's exit, or nothing. A control or exit frame counts only with the payload size its kind
// calls for, so three bytes of exit code or a ready with "abc" is ignored rather than ending the
// terminal, and so are kinds that mean nothing in this direction.
TEST(TerminalFrames, TellsThePageWhatAFrameMeans)
{
    using terminal::Control;
    using terminal::Exited;
    using terminal::Ignored;
    using terminal::Output;
    struct Row {
        char const* name;
        std::uint8_t kind;
        std::string payload;
        // Compared first by alternative, then by its content. For output the alternative alone is
        // checked, since `Output` is given no payload here; the bytes stay in the caller's buffer.
        terminal::Seen seen;
    };
    Row const rows[] = {
        { "output", 0, "hello", Output {} },
        { "empty output", 0, "", Output {} },
        { "exit 0", 2, bytes({ 0, 0, 0, 0 }), Exited { 0 } },
        { "exit at the top of 32 bits", 2, bytes({ 0xff, 0xff, 0xff, 0xff }), Exited { 4294967295u } },
        { "exit of the wrong size", 2, bytes({ 0, 0, 1 }), Ignored {} },
        { "restore 100x30", 4, bytes({ 0, 100, 0, 30 }), Control { R"({"type":"restore","cols":100,"rows":30})" } },
        { "restore of the wrong size", 4, bytes({ 0, 100 }), Ignored {} },
        { "ready", 5, "", Control { R"({"type":"ready"})" } },
        { "ready with a payload", 5, "abc", Ignored {} },
        { "a resize from the gateway", 1, bytes({ 0, 80, 0, 24 }), Ignored {} },
        { "kind 3", 3, "x", Ignored {} },
        { "kind 9", 9, "", Ignored {} },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const seen = terminal::classify(row.kind, row.payload);
        // Has to be an ASSERT: the `std::get` calls below read the expected value as the
        // alternative that was seen, and would throw if the two differed.
        ASSERT_EQ(seen.index(), row.seen.index());
        if (auto const* c = std::get_if<Control>(&seen)) {
            EXPECT_EQ(c->text, std::get<Control>(row.seen).text);
        }
        if (auto const* e = std::get_if<Exited>(&seen)) {
            EXPECT_EQ(e->code, std::get<Exited>(row.seen).code);
        }
    }
}

// These texts are compared as strings, so the key order counts: "code" comes before "type", and
// "message" before "type". The restore text in the test above is different, with its type first.
// The code 4294967295 must stay an unsigned 32-bit number and not turn into -1.
TEST(TerminalFrames, FinalMessagesHaveSortedKeys)
{
    EXPECT_EQ(terminal::exit_message(4294967295u), R"({"code":4294967295,"type":"exit"})");
    EXPECT_EQ(terminal::exit_message(0), R"({"code":0,"type":"exit"})");
    EXPECT_EQ(terminal::closed_message("connection to the machine was lost (early eof)"),
        R"j({"message":"connection to the machine was lost (early eof)","type":"closed"})j");
}

// The mere presence of an "error" member makes a reply a failure, even when it is null or a
// string. What cannot be read from it is filled in: 0 for a code that is not a number, "request
// failed" for an absent message. An empty message is a message and stays empty.
TEST(TerminalFrames, ReadsErrorMembers)
{
    struct Row {
        char const* name;
        json reply;
        std::optional<std::pair<std::int64_t, std::string>> error;
    };
    Row const rows[] = {
        { "a result", json { { "id", 2 }, { "result", json::object() } }, std::nullopt },
        { "not an object", json::array(), std::nullopt },
        { "code and message", json::parse(R"({"id":2,"error":{"code":-32601,"message":"unknown method: pty.attach"}})"),
            std::pair<std::int64_t, std::string> { -32601, "unknown method: pty.attach" } },
        { "code a string, no message", json::parse(R"({"id":2,"error":{"code":"x"}})"),
            std::pair<std::int64_t, std::string> { 0, "request failed" } },
        { "error a string", json::parse(R"({"id":2,"error":"nope"})"), std::pair<std::int64_t, std::string> { 0, "request failed" } },
        { "error null", json::parse(R"({"id":2,"error":null})"), std::pair<std::int64_t, std::string> { 0, "request failed" } },
        { "empty message", json::parse(R"({"id":2,"error":{"code":-32000,"message":""}})"),
            std::pair<std::int64_t, std::string> { -32000, "" } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(terminal::error_of(row.reply), row.error);
    }
}

// ---- a scripted gateway on a real socket

// One accepted connection, read and written byte by byte as the test says.
class RawConn {
public:
    explicit RawConn(asio::local::stream_protocol::socket socket)
        : m_socket(std::move(socket))
    {
    }

    // A read may bring in more than the line. `n` counts up to and including the newline, so from
    // "ab\ncd" it is 3: the line is "ab", three bytes are erased, and "cd" waits in the buffer for
    // the next call. The result is nullopt when the connection ends before a newline.
    asio::awaitable<std::optional<std::string>> read_line()
    {
        auto [error, n] = co_await asio::async_read_until(m_socket, asio::dynamic_buffer(m_buffer), '\n',
            asio::experimental::as_tuple(asio::use_awaitable));
        if (error)
            co_return std::nullopt;
        std::string line = m_buffer.substr(0, n - 1);
        m_buffer.erase(0, n);
        co_return line;
    }

    // Uses up what `read_line` left over before it asks the socket, and then only for the
    // difference: with 2 bytes buffered and 7 wanted it reads 5. Since it answers nullopt at the
    // end of the stream, `read_exact(1)` also serves the tests as the check that the client has
    // closed its connection; while that stays open and silent, the call waits.
    asio::awaitable<std::optional<std::string>> read_exact(std::size_t n)
    {
        if (m_buffer.size() < n) {
            auto [error, got] = co_await asio::async_read(m_socket, asio::dynamic_buffer(m_buffer),
                asio::transfer_exactly(n - m_buffer.size()), asio::experimental::as_tuple(asio::use_awaitable));
            if (error)
                co_return std::nullopt;
        }
        std::string out = m_buffer.substr(0, n);
        m_buffer.erase(0, n);
        co_return out;
    }

    // Takes the data by value so that the coroutine's own frame keeps the bytes alive until the
    // write has finished.
    asio::awaitable<bool> write(std::string data)
    {
        auto [error, n] = co_await asio::async_write(m_socket, asio::buffer(data), asio::experimental::as_tuple(asio::use_awaitable));
        co_return !error;
    }

    // Closes one direction only. The client's next write then fails with a broken pipe, while its
    // reads see no end of stream because the descriptor stays open.
    void shutdown_read() { ::shutdown(m_socket.native_handle(), SHUT_RD); }
    void close()
    {
        // The overload with an error code is used so that closing does not throw.
        std::error_code ignored;
        m_socket.close(ignored);
    }

private:
    asio::local::stream_protocol::socket m_socket;
    // Bytes received but not yet handed out, shared by `read_line` and `read_exact`, so a test can
    // switch between lines and frames on one connection without losing any.
    std::string m_buffer;
};

// The listening end of the fake gateway. It listens from its constructor on, so a client may
// connect before the test gets to `accept`; the connection waits in the backlog. Binding creates
// the socket's file and fails if the path is taken, which is why each case uses a `TempDir` of its
// own.
class Scripted {
public:
    Scripted(asio::io_context& io, std::filesystem::path path)
        : m_acceptor(io)
        , m_path(std::move(path))
    {
        m_acceptor.open();
        m_acceptor.bind(asio::local::stream_protocol::endpoint(m_path.string()));
        m_acceptor.listen();
    }
    asio::awaitable<std::shared_ptr<RawConn>> accept()
    {
        auto socket = co_await m_acceptor.async_accept(asio::use_awaitable);
        // Shared, because some tests hand the connection to a detached task as well. It closes
        // when the last holder lets go of it, or earlier through `close`.
        co_return std::make_shared<RawConn>(std::move(socket));
    }
    gateway::ConnectTarget target() const { return gateway::ConnectTarget::socket(m_path); }

private:
    asio::local::stream_protocol::acceptor m_acceptor;
    std::filesystem::path m_path;
};

template <class T>
using Slot = std::shared_ptr<std::optional<T>>;

// Starts `op` as a task of its own; its result lands in the slot.
template <class T>
Slot<T> start(asio::io_context& io, asio::awaitable<T> op)
{
    // The slot stays empty until the operation has finished, so `has_value` means "done", whether
    // the result inside is a success or an error. It is shared because the task may outlive the
    // test's interest in it.
    auto slot = std::make_shared<std::optional<T>>();
    // The lambda captures nothing and gets the operation and slot as arguments, which are moved
    // into the coroutine's frame. Captures would live in the temporary lambda object, which is
    // gone by the time the coroutine resumes. With `detached`, an exception leaves the slot empty,
    // which is why callers look at `has_value` before they read it.
    asio::co_spawn(io, [](asio::awaitable<T> op, Slot<T> slot) -> asio::awaitable<void> { slot->emplace(co_await std::move(op)); }(std::move(op), slot),
        asio::detached);
    return slot;
}

// The usual good answer to an attach. Its id is 2 because that is the id the client gives the
// request, and `pty.end` must later carry the same attachment 7 and session "s-1".
std::string const ATTACHED = R"({"id":2,"result":{"attachment_id":7,"session_id":"s-1","shell":"/bin/sh"}})";

// Connects every peer-to-peer dial to the scripted gateway's socket, as the route it dialled.
class SocketP2pDialer final : public gateway::P2pDialer {
public:
    explicit SocketP2pDialer(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }
    asio::awaitable<std::expected<gateway::DialedStream, std::string>> dial(gateway::P2pTarget const& target) override
    {
        auto dialed = co_await gateway::dial(gateway::ConnectTarget::socket(m_path));
        // Hands the stream back under the peer-to-peer route that was asked for, token included,
        // instead of the socket it really runs over. A failed dial is passed on unchanged.
        if (dialed)
            dialed->target = gateway::ConnectTarget(target);
        co_return dialed;
    }

private:
    std::filesystem::path m_path;
};

// What one upgrade left behind, read out inside the coroutine.
struct UpgradeOutcome {
    std::vector<std::string> lines; // what the gateway read, in order
    std::optional<terminal::UpgradeError> error;
    // Empty when the upgrade did not succeed; an upgrade whose reply had no result holds a JSON
    // null instead, and the two compare as different.
    std::optional<json> result;
    std::optional<std::uint8_t> first_frame;
    std::string first_payload;
};

// The client must find its reply by an id that is exactly the integer 2, and must then go on
// reading frames from where that line ended. The gateway puts the ready frame into the same write
// as the reply, so a reader that threw away the rest of its buffer would lose the frame.
TEST(TerminalUpgrade, SkipsOtherLinesAndKeepsBytesThatCameWithTheReply)
{
    TempDir dir;
    asio::io_context io;
    Scripted gw(io, dir.path() / "gw.sock");
    UpgradeOutcome seen;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        // Started as a task and not awaited here: this coroutine also has to accept the connection
        // and answer, so awaiting the upgrade first would leave both sides waiting for each other.
        auto upgraded = start(io, terminal::upgrade_request(gw.target(), "pty.attach", json { { "cols", 80 } }));
        auto conn = co_await gw.accept();
        seen.lines.push_back((co_await conn->read_line()).value_or("<none>"));
        // Lines to be passed over, one kind each: an event without an id, a reply to another id,
        // text that is not JSON, an array, the id as the string "2", and the id as the fraction
        // 2.0. The newlines stand in ordinary literals since a raw string would keep the
        // backslash.
        std::string skipped = R"({"method":"event","params":{}})"
                              "\n"
                              R"({"id":7,"result":{}})"
                              "\nnot json\n[1,2]\n"
                              R"({"id":"2","result":{}})"
                              "\n"
                              R"({"id":2.0,"result":{}})"
                              "\n";
        // The reply and the first frame in one write.
        co_await conn->write(skipped + R"({"id":2,"result":{"shell":"sh"}})" + "\n" + terminal::encode_frame(5, ""));
        co_await eventually([&] { return upgraded->has_value(); });
        if (!upgraded->has_value())
            co_return;
        if (!upgraded->value()) {
            seen.error = upgraded->value().error();
            co_return;
        }
        auto& up = *upgraded->value();
        // Copied out, as the upgraded connection with its reader ends with this coroutine.
        seen.result = up.result;
        auto frame = co_await terminal::read_frame(*up.reader, seen.first_payload);
        if (frame)
            seen.first_frame = frame->kind;
    });
    // A socket route sends no auth: the first line is the request.
    EXPECT_EQ(seen.lines, std::vector<std::string> { R"({"id":2,"method":"pty.attach","params":{"cols":80}})" });
    ASSERT_FALSE(seen.error) << seen.error->message;
    EXPECT_EQ(seen.result, json({ { "shell", "sh" } }));
    EXPECT_EQ(seen.first_frame, std::optional<std::uint8_t>(5));
    EXPECT_EQ(seen.first_payload, "");
}

// On this route the client sends an auth line with id 1 and waits for its answer before it sends
// the request with id 2. Without a token it offers the account instead. An answer is a refusal
// when it has an "error" member, so a result of false still lets the client in while an error of
// null does not. The refusal's text depends on what was offered, not on the gateway's own message.
TEST(TerminalUpgrade, PeerToPeerRoutesAuthenticateFirst)
{
    struct Row {
        char const* name;
        std::optional<std::string> token;
        std::string auth_reply; // the gateway's answer to the auth line
        std::vector<std::string> lines;
        std::optional<terminal::UpgradeError> error; // none: the upgrade succeeds with result null
    };
    std::string const attach = R"({"id":2,"method":"pty.attach","params":{}})";
    Row const rows[] = {
        { "a token", "t-1", R"({"id":1,"result":{"ok":true}})",
            { R"({"id":1,"method":"auth","params":{"token":"t-1"}})", attach }, std::nullopt },
        { "the account, accepted with false", std::nullopt, R"({"id":1,"result":false})",
            { R"({"id":1,"method":"auth","params":{"account":true}})", attach }, std::nullopt },
        { "a token refused with a null error", "t-1", R"({"id":1,"error":null})",
            { R"({"id":1,"method":"auth","params":{"token":"t-1"}})" },
            terminal::UpgradeError { std::nullopt, "gateway rejected token (authentication failed)" } },
        { "another account", std::nullopt, R"({"id":1,"error":{"code":-32002,"message":"no"}})",
            { R"({"id":1,"method":"auth","params":{"account":true}})" },
            terminal::UpgradeError { std::nullopt, "Sign in with the account this machine is linked to" } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        asio::io_context io;
        Scripted gw(io, dir.path() / "gw.sock");
        // Installed outside the objects of this test, so it has to be taken out again after the
        // run; otherwise a later peer-to-peer dial would go to a socket whose directory is gone.
        gateway::install_p2p_dialer(std::make_shared<SocketP2pDialer>(dir.path() / "gw.sock"));
        gateway::P2pTarget p2p;
        p2p.relays = { "https://relay.example/" };
        p2p.token = row.token;
        UpgradeOutcome seen;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            auto upgraded = start(io, terminal::upgrade_request(gateway::ConnectTarget(p2p), "pty.attach", json::object()));
            auto conn = co_await gw.accept();
            seen.lines.push_back((co_await conn->read_line()).value_or("<none>"));
            co_await conn->write(row.auth_reply + "\n");
            // Only an accepted client goes on to the request. For a refused one, a further read
            // would add an entry to `seen.lines`, whose expected content is the auth line alone.
            if (!row.error) {
                seen.lines.push_back((co_await conn->read_line()).value_or("<none>"));
                // Neither a result nor an error: this counts as success with a null result.
                co_await conn->write(R"({"id":2})" "\n");
            }
            co_await eventually([&] { return upgraded->has_value(); });
            if (!upgraded->has_value())
                co_return;
            if (!upgraded->value())
                seen.error = upgraded->value().error();
            else
                seen.result = upgraded->value()->result;
        });
        gateway::install_p2p_dialer(nullptr);
        EXPECT_EQ(seen.lines, row.lines);
        EXPECT_EQ(seen.error, row.error);
        if (!row.error) {
            // Wrapped explicitly so that it means "a result that is null" and not an empty
            // optional, which would mean there was no result.
            EXPECT_EQ(seen.result, std::optional<json>(json(nullptr)));
        }
    }
}

// Runs the same answers through both entry points. `upgrade_request` keeps the code beside the
// message, `terminal_request` gives plain text for the page. The texts differ for code -32601
// alone, where the page is told to update the gateway instead of reading "unknown method:
// pty.attach"; code -32000 with "busy" stays "busy".
TEST(TerminalUpgrade, FailuresAreSentences)
{
    struct Row {
        char const* name;
        std::string answer; // what the gateway writes after the request, then it closes
        terminal::UpgradeError upgrade;
        std::string terminal;
    };
    Row const rows[] = {
        { "closed after two skipped lines", "{\"method\":\"x\"}\n{\"id\":1}\n", { std::nullopt, "the gateway closed the connection" },
            "the gateway closed the connection" },
        { "an unknown method", R"({"id":2,"error":{"code":-32601,"message":"unknown method: pty.attach"}})" "\n",
            { -32601, "unknown method: pty.attach" }, terminal::UPDATE_FOR_TERMINALS },
        { "another error", R"({"id":2,"error":{"code":-32000,"message":"busy"}})" "\n", { -32000, "busy" }, "busy" },
        { "a line that is not UTF-8", "\xff\xfe\n", { std::nullopt, "connection lost: stream did not contain valid UTF-8" },
            "connection lost: stream did not contain valid UTF-8" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Each pass builds its own directory, socket and `io_context`, so the second client cannot
        // meet anything left from the first.
        for (bool wrapped : { false, true }) {
            SCOPED_TRACE(wrapped ? "terminal_request" : "upgrade_request");
            TempDir dir;
            asio::io_context io;
            Scripted gw(io, dir.path() / "gw.sock");
            std::optional<terminal::UpgradeError> plain_error;
            std::optional<std::string> text_error;
            bool succeeded = false;
            gateway::testing::run(io, [&]() -> asio::awaitable<void> {
                // Exactly one of `plain` and `text` is started; the other is a null pointer, and
                // the branch below goes by that.
                auto plain = wrapped ? nullptr : start(io, terminal::upgrade_request(gw.target(), "pty.attach", json::object()));
                auto text = wrapped ? start(io, terminal::terminal_request(gw.target(), "pty.attach", json::object())) : nullptr;
                auto conn = co_await gw.accept();
                co_await conn->read_line();
                co_await conn->write(row.answer);
                // The first row depends on this close: both of its lines are skipped, and the end
                // of the stream is what finishes the upgrade.
                conn->close();
                if (plain) {
                    co_await eventually([&] { return plain->has_value(); });
                    if (plain->has_value() && !plain->value())
                        plain_error = plain->value().error();
                    // Kept apart from the error so that an upgrade that never finished is told
                    // from one that succeeded: the first leaves the error empty with `succeeded`
                    // false, and fails the comparison below.
                    succeeded = plain->has_value() && plain->value().has_value();
                } else {
                    co_await eventually([&] { return text->has_value(); });
                    if (text->has_value() && !text->value())
                        text_error = text->value().error();
                    succeeded = text->has_value() && text->value().has_value();
                }
            });
            EXPECT_FALSE(succeeded);
            if (wrapped)
                EXPECT_EQ(text_error, std::optional<std::string>(row.terminal));
            else
                EXPECT_EQ(plain_error, std::optional<terminal::UpgradeError>(row.upgrade));
        }
    }
}

// Nothing listens on the path, so the upgrade fails before any gateway could answer; hence there
// is no code. Only the start of the message is compared, as the rest may vary with the system's
// wording.
TEST(TerminalUpgrade, AFailedDialIsItsMessage)
{
    TempDir dir;
    asio::io_context io;
    std::optional<std::expected<terminal::Upgraded, terminal::UpgradeError>> up;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        // Can be awaited directly, as there is no gateway side to play at the same time.
        up.emplace(co_await terminal::upgrade_request(gateway::ConnectTarget::socket(dir.path() / "none.sock"), "pty.attach", {}));
    });
    ASSERT_TRUE(up);
    ASSERT_FALSE(*up);
    EXPECT_FALSE(up->error().code);
    EXPECT_TRUE(up->error().message.starts_with("connect failed")) << up->error().message;
}

// The largest payload allowed is 1 MiB, which is 0x100000 bytes. The header 0, 0, 0x10, 0, 1
// announces 0x100001, one more, and must be refused from the header alone: no payload follows it,
// so a reader that tried to fetch one would report "early eof" instead of a corrupt stream.
TEST(TerminalFrames, ReadingFollowsTheBounds)
{
    struct Row {
        char const* name;
        std::string stream;
        std::vector<std::uint8_t> kinds; // frames read, in order
        terminal::FrameError end;
    };
    std::string const big(terminal::MAX_FRAME_PAYLOAD, 'x');
    // The same error for an end between frames, inside a header and inside a payload. `read_frame`
    // makes no difference between them; a stream is expected to end with an exit frame, not by
    // stopping.
    terminal::FrameError const early_eof { terminal::FrameError::Kind::read, "early eof" };
    Row const rows[] = {
        { "a frame of exactly 1 MiB", terminal::encode_frame(0, big), { 0 }, early_eof },
        { "a header announcing one byte more", bytes({ 0, 0, 0x10, 0, 1 }), {},
            terminal::FrameError { terminal::FrameError::Kind::corrupt, "the terminal stream is corrupt" } },
        { "the end between two frames", terminal::encode_frame(5, ""), { 5 }, early_eof },
        { "ignored kinds are read whole", terminal::encode_frame(5, "abc") + terminal::encode_frame(3, "x") + terminal::encode_frame(9, "")
                + terminal::encode_frame(0, "next"),
            { 5, 3, 9, 0 }, early_eof },
        { "the end inside a payload", bytes({ 0, 0, 0, 0, 9 }) + "abc", {}, early_eof },
        { "the end inside a header", bytes({ 0, 0 }), {}, early_eof },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        asio::io_context io;
        Scripted gw(io, dir.path() / "gw.sock");
        std::vector<std::uint8_t> kinds;
        std::string last_payload;
        std::optional<terminal::FrameError> end;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            auto upgraded = start(io, terminal::upgrade_request(gw.target(), "pty.attach", json::object()));
            auto conn = co_await gw.accept();
            co_await conn->read_line();
            // Written beside the reads: a large frame fills the socket's buffers.
            asio::co_spawn(io, [](std::shared_ptr<RawConn> conn, std::string data) -> asio::awaitable<void> {
                co_await conn->write(std::move(data));
                // Closed after the whole stream has been written. This is what ends the reading
                // loop in the rows that hold no corrupt header.
                conn->close();
            }(conn, ATTACHED + "\n" + row.stream), asio::detached);
            co_await eventually([&] { return upgraded->has_value(); });
            if (!upgraded->has_value() || !upgraded->value())
                co_return;
            auto& up = *upgraded->value();
            std::string payload;
            while (true) {
                // Returns the header and puts the payload into the caller's string, which is used
                // again for each frame. The last good payload is therefore copied, as a read that
                // fails halfway may leave something else in `payload`.
                auto frame = co_await terminal::read_frame(*up.reader, payload);
                if (!frame) {
                    end = frame.error();
                    break;
                }
                kinds.push_back(frame->kind);
                last_payload = payload;
            }
        });
        EXPECT_EQ(kinds, row.kinds);
        EXPECT_EQ(end, std::optional<terminal::FrameError>(row.end));
        // Looks at the payload only where the last frame read was output: the 1 MiB row and the
        // one ending in "next". The check for empty comes first because `back` on an empty vector
        // is undefined.
        if (!row.kinds.empty() && row.kinds.back() == 0) {
            // Turned into a `std::string` so that the text is compared and not the address of the
            // literal.
            EXPECT_EQ(last_payload, row.name == std::string("a frame of exactly 1 MiB") ? big : std::string("next"));
        }
    }
}

// ---- terminals

struct Harness {
    // The order of these members matters. The socket needs the directory and `io` to exist, and as
    // members are destroyed in reverse, the manager is gone before the `io_context` its terminals
    // run on.
    TempDir dir;
    asio::io_context io;
    Scripted gw { io, dir.path() / "gw.sock" };
    std::shared_ptr<terminal::TerminalManager> terminals = std::make_shared<terminal::TerminalManager>(io.get_executor());
    // One page for all terminals of a harness, so a test with several terminals sees their
    // messages mixed in a single list.
    std::shared_ptr<RecordingOutput> output = std::make_shared<RecordingOutput>();

    // Opens a terminal against the scripted gateway: its id (0 when the open failed) and the
    // gateway's side of its connection.
    asio::awaitable<std::pair<std::uint64_t, std::shared_ptr<RawConn>>> open(std::string host = "box",
        terminal::OpenRequest request = {}, std::string reply = ATTACHED)
    {
        // The open runs beside this coroutine, which accepts the connection, reads the attach line
        // and answers it.
        auto opened = start(io, terminals->open(host, gw.target(), request, output));
        auto conn = co_await gw.accept();
        attach_line = (co_await conn->read_line()).value_or("");
        co_await conn->write(reply + "\n");
        co_await eventually([&] { return opened->has_value(); });
        // A refused or unfinished open gives id 0, which the tests take to mean "no terminal". The
        // connection is returned all the same, so a test can still look at it.
        if (!opened->has_value() || !opened->value())
            co_return std::pair { std::uint64_t { 0 }, conn };
        co_return std::pair { opened->value()->id, conn };
    }

    // The attach request as the gateway read it, without its newline; each `open` overwrites it.
    std::string attach_line;
};

using SendResult = std::expected<void, std::string>;
// For `send` this says that the input was queued, not that it reached the gateway. A successful
// `end` has the same type and value.
SendResult const SENT {};
SendResult const CLOSED = std::unexpected(std::string("terminal closed"));

// Follows one terminal from attach to exit. The gateway writes five frames in one go, of which
// four reach the page: restore, "replayed", ready and an empty output; kind 3 is dropped. The exit
// frame is sent separately after those have arrived, so the fifth message can be nothing but the
// exit.
TEST(Terminals, SendsInputAndSizeAsFramesAndOutputToThePage)
{
    Harness h;
    std::uint64_t id = 0;
    std::vector<SendResult> sends;
    std::vector<std::optional<std::string>> frames;
    bool gone_after_exit = false;
    std::optional<SendResult> end_after_exit;
    // (Built out here: g++ 12 mishandles initializer lists inside a coroutine's expressions.)
    std::string const replay = terminal::encode_frame(4, bytes({ 0, 100, 0, 30 })) + terminal::encode_frame(0, "replayed")
        + terminal::encode_frame(3, "x") + terminal::encode_frame(5, "") + terminal::encode_frame(0, "");
    std::string const exit = terminal::encode_frame(2, bytes({ 0, 0, 0, 0 }));
    gateway::testing::run(h.io, [&]() -> asio::awaitable<void> {
        auto [opened, conn] = co_await h.open();
        id = opened;
        if (id == 0)
            co_return;
        sends.push_back(co_await h.terminals->send(id, terminal::Input::data("\xc3\xa9")));
        // Seven bytes are the 5-byte header and the two bytes of U+00E9; the resize below takes
        // nine, 5 and 4. Reading exact sizes shows that nothing is sent between the two.
        frames.push_back(co_await conn->read_exact(7));
        sends.push_back(co_await h.terminals->send(id, terminal::Input::resize(80, 24)));
        frames.push_back(co_await conn->read_exact(9));

        co_await conn->write(replay);
        co_await eventually([&] { return h.output->messages().size() == 4; });

        // The shell exits: the page hears it, and the id is gone.
        co_await conn->write(exit);
        // Waits for both effects together, so the test does not depend on whether the id
        // disappears before or after the page hears of the exit.
        gone_after_exit = co_await eventually([&] { return !h.terminals->contains(id) && h.output->messages().size() == 5; });
        sends.push_back(co_await h.terminals->send(id, terminal::Input::data("x")));
        // An id that is gone gives "terminal disconnected" here, but "terminal closed" from
        // `send`.
        end_after_exit = co_await h.terminals->end(id);
    });
    ASSERT_NE(id, 0u);
    // The size comes from the defaults of `OpenRequest`. A chat and a directory that were not
    // asked for are sent as null rather than left out, and the page id is not sent at all.
    EXPECT_EQ(h.attach_line, R"({"id":2,"method":"pty.attach","params":{"chat":null,"cols":80,"cwd":null,"rows":24}})");
    EXPECT_EQ(sends, (std::vector<SendResult> { SENT, SENT, CLOSED }));
    EXPECT_EQ(frames, (std::vector<std::optional<std::string>> { bytes({ 0, 0, 0, 0, 2, 0xc3, 0xa9 }), bytes({ 1, 0, 0, 0, 4, 0, 0x50, 0, 0x18 }) }));
    auto const messages = h.output->messages();
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_FALSE(messages[0].binary);
    EXPECT_EQ(messages[0].data, R"({"type":"restore","cols":100,"rows":30})");
    EXPECT_TRUE(messages[1].binary);
    EXPECT_EQ(messages[1].data, "replayed");
    EXPECT_EQ(messages[2].data, R"({"type":"ready"})");
    EXPECT_TRUE(messages[3].binary);
    // An output frame without bytes is still passed on, as an empty binary message.
    EXPECT_EQ(messages[3].data, "");
    EXPECT_FALSE(messages[4].binary);
    EXPECT_EQ(messages[4].data, R"({"code":0,"type":"exit"})");
    EXPECT_TRUE(gone_after_exit);
    EXPECT_EQ(end_after_exit, std::optional<SendResult>(std::unexpected(std::string("terminal disconnected"))));
}

// Whatever ends the stream, the page gets one final text and the id is dropped. A close between
// frames and one inside a frame read the same to the page. In the last row the gateway closes
// right after the exit frame, and no "closed" may follow the "exit".
TEST(Terminals, TheEndOfTheStreamClosesTheTerminal)
{
    struct Row {
        char const* name;
        std::string stream;
        std::string closed;
    };
    Row const rows[] = {
        { "the gateway closes", "", R"j({"message":"connection to the machine was lost (early eof)","type":"closed"})j" },
        { "the gateway closes inside a frame", bytes({ 0, 0, 0, 0, 9 }) + "abc",
            R"j({"message":"connection to the machine was lost (early eof)","type":"closed"})j" },
        { "a frame over 1 MiB", bytes({ 0, 0, 0x10, 0, 1 }), R"({"message":"the terminal stream is corrupt","type":"closed"})" },
        { "an exit at the top of 32 bits", terminal::encode_frame(2, bytes({ 0xff, 0xff, 0xff, 0xff })), R"({"code":4294967295,"type":"exit"})" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        std::uint64_t id = 0;
        bool gone = false;
        gateway::testing::run(h.io, [&]() -> asio::awaitable<void> {
            auto [opened, conn] = co_await h.open();
            id = opened;
            co_await conn->write(row.stream);
            conn->close();
            // The closing text and the removal of the id are awaited together, as either could be
            // seen first.
            gone = co_await eventually([&] { return !h.output->texts().empty() && !h.terminals->contains(id); });
        });
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(gone);
        EXPECT_EQ(h.output->texts(), std::vector<std::string> { row.closed });
    }
}

// A terminal has to end when its input side breaks, even though no end of the output has been
// seen. Its text says "while sending input", which sets it apart from a lost output stream.
TEST(Terminals, AFailedInputWriteEndsTheTerminalWithAClosingText)
{
    Harness h;
    std::uint64_t id = 0;
    std::optional<SendResult> sent;
    bool gone = false;
    gateway::testing::run(h.io, [&]() -> asio::awaitable<void> {
        auto [opened, conn] = co_await h.open();
        id = opened;
        // The gateway stops reading but keeps its side open: output could go on, input cannot.
        conn->shutdown_read();
        sent = co_await h.terminals->send(id, terminal::Input::data("ls\r"));
        gone = co_await eventually([&] { return !h.output->texts().empty() && !h.terminals->contains(id); });
    });
    ASSERT_NE(id, 0u);
    // The input was queued; its frame could not be written.
    EXPECT_EQ(sent, std::optional<SendResult>(SENT));
    EXPECT_TRUE(gone);
    EXPECT_EQ(h.output->texts(),
        std::vector<std::string> { R"j({"message":"connection to the machine was lost while sending input (Broken pipe)","type":"closed"})j" });
}

// A writer whose every write fails at once, as a broken connection's does.
class BrokenWriter final : public gateway::ByteWriter {
public:
    // Calls the handler before returning, not later from the `io_context`, so `write_frame` also
    // has to cope with a write that completes within the call that starts it.
    void async_write_some(std::span<char const>, gateway::IoHandler done) override
    {
        done(gateway::IoResult { make_error_code(asio::error::broken_pipe), 0 });
    }
    // Gives the same error as the asynchronous write, so the outcome does not depend on which of
    // the two `write_frame` tries.
    gateway::IoResult write_now(std::span<char const>) override { return { make_error_code(asio::error::broken_pipe), 0 }; }
    void cancel() override { }
    void close() override { }
};

TEST(Terminals, AFrameThatCannotBeWrittenIsAnError)
{
    asio::io_context io;
    BrokenWriter writer;
    // The outer optional stays empty if the coroutine never gets its answer; a successful write
    // would hold an error code of zero.
    std::optional<std::error_code> error;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> { error = co_await terminal::write_frame(writer, terminal::kind::data, "ls\r"); });
    EXPECT_EQ(error, std::optional<std::error_code>(make_error_code(asio::error::broken_pipe)));
}

// The page is marked gone before any output is sent, so the first frame's `send_bytes` answers
// false. The terminal must take this as a close: drop its id and hang up, without trying to send a
// closing text.
TEST(Terminals, ThePageGoingAwayClosesTheTerminal)
{
    Harness h;
    std::uint64_t id = 0;
    bool gone = false;
    // Starts with a text so that nullopt at the end proves that the connection was seen to close,
    // and not that the read was never reached.
    std::optional<std::string> after = "<not read>";
    gateway::testing::run(h.io, [&]() -> asio::awaitable<void> {
        auto [opened, conn] = co_await h.open();
        id = opened;
        h.output->gone = true;
        co_await conn->write(terminal::encode_frame(0, "lost"));
        gone = co_await eventually([&] { return !h.terminals->contains(id); });
        // The connection closes.
        after = co_await conn->read_exact(1);
    });
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(gone);
    EXPECT_EQ(after, std::nullopt);
    // Nothing reached the page: it was gone.
    EXPECT_TRUE(h.output->messages().empty());
}

// The page's real channel, for a web view that is no longer there (its window was closed): the
// first output finds the page gone, and the terminal ends.
TEST(Terminals, ATerminalOfAWebViewThatIsGoneEnds)
{
    Harness h;
    shell::Registry registry;
    auto app = shell::testing::headless_app(registry);
    auto output = terminal::shell_output(app, shell::Channel(app.core(), "closed-window", 7));
    std::uint64_t id = 0;
    bool gone = false;
    std::optional<std::string> after = "<not read>";
    gateway::testing::run(h.io, [&]() -> asio::awaitable<void> {
        // Opened by hand because `Harness::open` attaches its own recording page, while this test
        // needs the shell's output channel.
        auto opened = start(h.io, h.terminals->open("box", h.gw.target(), terminal::OpenRequest {}, output));
        auto conn = co_await h.gw.accept();
        (void)co_await conn->read_line();
        co_await conn->write(std::string(ATTACHED) + "\n");
        co_await eventually([&] { return opened->has_value(); });
        if (!opened->has_value() || !opened->value())
            co_return;
        id = opened->value()->id;
        // The app's main thread looks for the web view.
        while (g_main_context_iteration(nullptr, FALSE)) { }
        // The loop above runs the main context without blocking until nothing is ready, so the
        // lookup for the missing view has had its turn before this frame asks the channel to send.
        co_await conn->write(terminal::encode_frame(0, "for nobody"));
        gone = co_await eventually([&] { return !h.terminals->contains(id); });
        after = co_await conn->read_exact(1);
    });
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(gone);
    EXPECT_EQ(after, std::nullopt);
}

// Three terminals: `a` on "box" under page-1, `b` on "box" without a page, `c` on "other" under
// page-2. Registering page-2 drops `a`, forgetting "other" drops `c`, and `b` goes last by its id.
// This gives false, true, true after the first step, true, false for `b` and `c` after the second,
// and false for `b` at the end.
TEST(Terminals, ClosingDropsOnlyThoseAskedFor)
{
    Harness h;
    std::uint64_t a = 0, b = 0, c = 0;
    std::vector<bool> contained;
    std::vector<std::optional<std::string>> after;
    terminal::OpenRequest const page_1 { 80, 24, "page-1", std::nullopt, std::nullopt };
    terminal::OpenRequest const no_page { 80, 24, std::nullopt, std::nullopt, std::nullopt };
    terminal::OpenRequest const page_2 { 80, 24, "page-2", std::nullopt, std::nullopt };
    gateway::testing::run(h.io, [&]() -> asio::awaitable<void> {
        auto [ida, conn_a] = co_await h.open("box", page_1);
        auto [idb, conn_b] = co_await h.open("box", no_page);
        auto [idc, conn_c] = co_await h.open("other", page_2);
        a = ida, b = idb, c = idc;
        if (!a || !b || !c)
            co_return;

        // A page registered under page-2: page-1's terminal goes, the one without a page stays.
        h.terminals->close_other_pages("page-2");
        // Waiting for the end of the connection before asking `contains` shows that the drop
        // reaches the gateway too, not just the manager's table.
        after.push_back(co_await conn_a->read_exact(1));
        contained.push_back(h.terminals->contains(a));
        contained.push_back(h.terminals->contains(b));
        contained.push_back(h.terminals->contains(c));

        // A forgotten machine takes its terminals with it.
        h.terminals->close_host("other");
        after.push_back(co_await conn_c->read_exact(1));
        contained.push_back(h.terminals->contains(b));
        contained.push_back(h.terminals->contains(c));

        h.terminals->close(b);
        // Closing the same id again must do nothing, as the id is unknown by now.
        h.terminals->close(b);
        after.push_back(co_await conn_b->read_exact(1));
        contained.push_back(h.terminals->contains(b));
    });
    ASSERT_TRUE(a && b && c);
    // Ids are taken in order, one per successful open.
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, b + 1);
    EXPECT_EQ(contained, (std::vector<bool> { false, true, true, true, false, false }));
    // Every dropped terminal's connection closed.
    EXPECT_EQ(after, (std::vector<std::optional<std::string>> { std::nullopt, std::nullopt, std::nullopt }));
    // Closed by the page: no message at all.
    EXPECT_TRUE(h.output->messages().empty());
}

// An attach reply needs a session and a whole, non-negative attachment number; -1 and 7.5 are
// refused. The session is looked at first, so a result that is an array reports the session. A
// requested chat must come back unchanged, or the gateway is taken to be too old for chats. The
// shell is optional: when absent or not text, the terminal opens with an empty name.
TEST(Terminals, AttachResultsAreChecked)
{
    struct Row {
        char const* name;
        std::optional<std::string> chat;
        std::string reply;
        std::optional<std::string> error; // none: opens, with the shell text
        std::string shell;
    };
    Row const rows[] = {
        { "no shell", std::nullopt, R"({"id":2,"result":{"session_id":"s","attachment_id":7}})", std::nullopt, "" },
        { "a shell that is not text", std::nullopt, R"({"id":2,"result":{"session_id":"s","attachment_id":7,"shell":3}})", std::nullopt, "" },
        { "a chat echoed", "c-1", R"({"id":2,"result":{"session_id":"s","attachment_id":7,"chat":"c-1","shell":"sh"}})", std::nullopt, "sh" },
        { "a chat missing", "c-1", R"({"id":2,"result":{"session_id":"s","attachment_id":7}})",
            "Update the gateway on this machine to open a chat's terminal.", "" },
        { "a chat null", "c-1", R"({"id":2,"result":{"session_id":"s","attachment_id":7,"chat":null}})",
            "Update the gateway on this machine to open a chat's terminal.", "" },
        { "another chat", "c-1", R"({"id":2,"result":{"session_id":"s","attachment_id":7,"chat":"c-2"}})",
            "Update the gateway on this machine to open a chat's terminal.", "" },
        { "no session", std::nullopt, R"({"id":2,"result":{"attachment_id":7}})", "missing terminal session identity", "" },
        { "a result that is not an object", std::nullopt, R"({"id":2,"result":[1]})", "missing terminal session identity", "" },
        { "attachment -1", std::nullopt, R"({"id":2,"result":{"session_id":"s","attachment_id":-1}})", "missing terminal attachment identity", "" },
        { "attachment 7.5", std::nullopt, R"({"id":2,"result":{"session_id":"s","attachment_id":7.5}})", "missing terminal attachment identity", "" },
        { "an old gateway", std::nullopt, R"({"id":2,"error":{"code":-32601,"message":"unknown method"}})", terminal::UPDATE_FOR_TERMINALS, "" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        std::optional<json> params;
        std::optional<std::expected<terminal::Opened, std::string>> opened;
        std::optional<std::string> after = "<not read>";
        bool kept = false;
        gateway::testing::run(h.io, [&]() -> asio::awaitable<void> {
            terminal::OpenRequest request { 100, 30, std::nullopt, row.chat, "/srv" };
            auto slot = start(h.io, h.terminals->open("box", h.gw.target(), request, h.output));
            auto conn = co_await h.gw.accept();
            // If no line arrives this parses "null", which is no object, so `params` stays empty
            // and the comparison below fails instead of an exception ending the run.
            auto line = json::parse((co_await conn->read_line()).value_or("null"));
            if (line.is_object())
                params = line["params"];
            co_await conn->write(row.reply + "\n");
            co_await eventually([&] { return slot->has_value(); });
            opened = *slot;
            // Only a failed open is checked for a closed connection. After a success the
            // connection stays open, and the read would wait for a byte that is not coming.
            if (opened && *opened)
                kept = h.terminals->contains((*opened)->id);
            else
                after = co_await conn->read_exact(1);
        });
        EXPECT_EQ(params, json({ { "chat", row.chat ? json(*row.chat) : json(nullptr) }, { "cols", 100 }, { "cwd", "/srv" }, { "rows", 30 } }));
        ASSERT_TRUE(opened);
        if (row.error) {
            EXPECT_EQ(*opened, std::unexpected(*row.error));
            // Nothing is kept: the new connection closes.
            EXPECT_EQ(after, std::nullopt);
        } else {
            ASSERT_TRUE(*opened) << opened->error();
            EXPECT_EQ((*opened)->shell, row.shell);
            EXPECT_TRUE(kept);
        }
    }
}

// Two opens fail between the good ones: a reply without a session, and a dial to a path where
// nothing listens. The next good open must still get the number right after the first.
TEST(Terminals, FailedOpensTakeNoId)
{
    Harness h;
    std::uint64_t first = 0, second = 0;
    std::optional<std::expected<terminal::Opened, std::string>> refused;
    terminal::OpenRequest const plain {};
    auto const nowhere = gateway::ConnectTarget::socket(h.dir.path() / "none.sock");
    gateway::testing::run(h.io, [&]() -> asio::awaitable<void> {
        // Just the id is kept. The gateway's side of the connection goes away with the temporary
        // pair, so this terminal may end early, but its number must not be handed out again.
        first = (co_await h.open()).first;
        auto failed = co_await h.open("box", plain, R"({"id":2,"result":{"attachment_id":7}})");
        // If the incomplete reply were accepted, the run stops here with `refused` empty, and the
        // assertion below reports it.
        if (failed.first != 0)
            co_return;
        refused = co_await h.terminals->open("box", nowhere, plain, h.output);
        second = (co_await h.open()).first;
    });
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    EXPECT_EQ(second, first + 1);
}

// `end` is a request, not a close: it names the session and attachment that the attach reply gave,
// and goes out over a second connection. The terminal's own connection stays open here, so its id
// must still be known afterwards and the page must have heard nothing.
TEST(Terminals, EndAsksTheGatewayOnAConnectionOfItsOwn)
{
    Harness h;
    std::uint64_t id = 0;
    std::optional<std::string> end_line;
    std::optional<SendResult> ended;
    std::optional<std::string> after = "<not read>";
    bool still_open = false;
    gateway::testing::run(h.io, [&]() -> asio::awaitable<void> {
        auto [opened, conn] = co_await h.open();
        id = opened;
        auto ending = start(h.io, h.terminals->end(id));
        auto second = co_await h.gw.accept();
        end_line = co_await second->read_line();
        co_await second->write(R"({"id":2,"result":{}})" "\n");
        co_await eventually([&] { return ending->has_value(); });
        // The first star goes through the shared pointer, the second takes the result out of the
        // optional.
        if (ending->has_value())
            ended = **ending;
        // That connection is closed at once; the terminal itself stays until its stream ends.
        after = co_await second->read_exact(1);
        still_open = h.terminals->contains(id);
    });
    EXPECT_EQ(end_line, std::optional<std::string>(R"({"id":2,"method":"pty.end","params":{"attachment_id":7,"session_id":"s-1"}})"));
    EXPECT_EQ(ended, std::optional<SendResult>(SENT));
    EXPECT_EQ(after, std::nullopt);
    EXPECT_TRUE(still_open);
    EXPECT_TRUE(h.output->messages().empty());
}

// A failed end follows the same rule as a failed attach: code -32601 becomes the advice to update
// the gateway, any other code passes on the gateway's own message.
TEST(Terminals, EndFailuresAreTheGatewaysText)
{
    struct Row {
        char const* name;
        std::string reply;
        std::string error;
    };
    Row const rows[] = {
        { "an old gateway", R"({"id":2,"error":{"code":-32601,"message":"unknown method"}})", terminal::UPDATE_FOR_TERMINALS },
        { "no such session", R"({"id":2,"error":{"code":-32001,"message":"no terminal session s-1"}})", "no terminal session s-1" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        std::optional<SendResult> ended;
        gateway::testing::run(h.io, [&]() -> asio::awaitable<void> {
            auto [id, conn] = co_await h.open();
            auto ending = start(h.io, h.terminals->end(id));
            auto second = co_await h.gw.accept();
            co_await second->read_line();
            co_await second->write(row.reply + "\n");
            co_await eventually([&] { return ending->has_value(); });
            if (ending->has_value())
                ended = **ending;
        });
        EXPECT_EQ(ended, std::optional<SendResult>(std::unexpected(row.error)));
    }
}

// Each command body is called with an id or a machine that does not exist. Closing counts as done
// and replies null, since the wanted state is already reached; writing and resizing report
// "terminal closed", and ending reports "terminal disconnected".
TEST(TerminalCommands, RepliesForMachinesAndTerminalsThatAreNotThere)
{
    asio::io_context io;
    auto gateways = std::make_shared<gateway::GatewayManager>(io.get_executor());
    auto terminals = std::make_shared<terminal::TerminalManager>(io.get_executor());
    std::vector<std::pair<std::string, terminal::Reply>> replies;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        // A machine the gateway client does not know: nothing is dialled.
        replies.emplace_back("terminal_open", co_await terminal::terminal_open({}, gateways, terminals, "p2p:nobody", 80, 24, {},
                                                  std::nullopt, std::nullopt, std::nullopt));
        replies.emplace_back("terminal_write", co_await terminal::terminal_write(terminals, 99, "ls\r"));
        replies.emplace_back("terminal_resize", co_await terminal::terminal_resize(terminals, 99, 80, 24));
        replies.emplace_back("terminal_close", co_await terminal::terminal_close(terminals, 99));
        replies.emplace_back("terminal_end", co_await terminal::terminal_end(terminals, 99));
    });
    // Builds a failed reply from its text. The command's name is kept beside each reply so that a
    // mismatch shows which command it belongs to.
    auto const text = [](char const* t) { return terminal::Reply(std::unexpected(std::string(t))); };
    std::vector<std::pair<std::string, terminal::Reply>> const expected {
        { "terminal_open", text("This machine is not connected.") },
        { "terminal_write", text("terminal closed") },
        { "terminal_resize", text("terminal closed") },
        { "terminal_close", terminal::Reply(json(nullptr)) },
        { "terminal_end", text("terminal disconnected") },
    };
    EXPECT_EQ(replies, expected);
}

// Checks that `send` waits for room instead of failing or dropping input. 400 chunks of 64 KiB
// make 25 MiB. The queue holds 256 of them, so the other 144, about 9 MiB, must be more than the
// socket's buffers and the task take in while nobody reads; otherwise all writes would complete
// and none would be seen waiting.
TEST(Terminals, AFullQueueMakesWritersWait)
{
    Harness h;
    constexpr int N = 400;
    std::string const chunk(64 * 1024, 'a');
    // Stays -1 if the terminal did not open, which the lower bound below then reports.
    std::ptrdiff_t done_before_reading = -1;
    bool all_done = false;
    std::vector<SendResult> results;
    int frames_read = 0;
    gateway::testing::run(h.io, [&]() -> asio::awaitable<void> {
        auto [id, conn] = co_await h.open();
        if (id == 0)
            co_return;
        // Input large enough that the socket's buffers fill and the task stops taking items.
        std::vector<Slot<SendResult>> sends;
        // Each write is a task of its own, because those beyond the queue's room stay suspended
        // until the gateway reads and would hold up this coroutine if it awaited them in turn.
        for (int i = 0; i < N; ++i)
            sends.push_back(start(h.io, h.terminals->send(id, terminal::Input::data(chunk))));
        auto done = [&] {
            return std::count_if(sends.begin(), sends.end(), [](auto const& s) { return s->has_value(); });
        };
        // The queue fills up: some writes complete, the rest wait for room instead of failing.
        co_await eventually([&] { return done() >= static_cast<std::ptrdiff_t>(terminal::INPUT_QUEUE_ITEMS); });
        done_before_reading = done();
        // The gateway reads: every write completes.
        for (int i = 0; i < N; ++i) {
            // One whole frame is 5 + 65536 = 65541 bytes. Comparing all of it also shows that
            // frames of waiting writers are not cut or interleaved; at the first mismatch the
            // count stops short of N.
            auto frame = co_await conn->read_exact(5 + chunk.size());
            if (!frame || *frame != terminal::encode_frame(0, chunk))
                break;
            ++frames_read;
        }
        all_done = co_await eventually([&] { return done() == N; });
        // Collects finished writes only, so a write that is still waiting makes the list shorter
        // than N and the last comparison fails.
        for (auto const& s : sends)
            if (s->has_value())
                results.push_back(**s);
    });
    EXPECT_GE(done_before_reading, static_cast<std::ptrdiff_t>(terminal::INPUT_QUEUE_ITEMS));
    EXPECT_LT(done_before_reading, N);
    EXPECT_EQ(frames_read, N);
    EXPECT_TRUE(all_done);
    EXPECT_EQ(results, std::vector<SendResult>(N, SENT));
}

}
