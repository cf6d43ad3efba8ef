// The SSH proxy socket's connection protocol over real unix sockets: the header line, the
// replies for every failure, the splice with its half-closes, the resolver over the app's shared
// state, and the accept loop.
#include "editor/editor.hpp"
#include "editor/proxy.hpp"
#include "gateway/manager.hpp"
#include "gateway/testing/fake_gateway.hpp"
#include "platform/editor_proxy_listener.hpp"
#include "shell/registry.hpp"
#include "shell/testing/headless.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using gateway::testing::eventually;
using gateway::testing::FakeConn;
using gateway::testing::FakeGateway;
using gateway::testing::LogCapture;
using gateway::testing::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;
using stream = asio::local::stream_protocol;

// The connecting side, as `gw ssh-proxy` is: it writes, reads lines and sees the end.
class Client {
public:
    explicit Client(stream::socket socket)
        : m_socket(std::move(socket))
    {
    }

    // `bytes` is taken by value, so the text lives in the coroutine's frame until the write is
    // over. A failed write comes back as false, because `as_tuple` turns the error into a value
    // instead of an exception.
    asio::awaitable<bool> write(std::string bytes)
    {
        auto [error, n] = co_await asio::async_write(m_socket, asio::buffer(bytes), asio::experimental::as_tuple(asio::use_awaitable));
        co_return !error;
    }

    // The next line without "\n"; nothing when the stream ended first.
    asio::awaitable<std::optional<std::string>> read_line()
    {
        // One read can bring more than a line. `n` counts only up to and including the first "\n",
        // and the rest waits in `m_buffer`. When `{"ok":true}\nbanner\n` arrives at once, the
        // first call returns the reply and the second finds "banner" without touching the socket.
        auto [error, n] = co_await asio::async_read_until(m_socket, asio::dynamic_buffer(m_buffer), '\n',
            asio::experimental::as_tuple(asio::use_awaitable));
        if (error)
            co_return std::nullopt;
        std::string line = m_buffer.substr(0, n - 1);
        m_buffer.erase(0, n);
        co_return line;
    }

    // Whether the stream ends with nothing more than what was read.
    asio::awaitable<bool> ends()
    {
        // Reads past `m_buffer`, straight from the socket, so the buffer has to be checked as
        // well: bytes left over from an earlier `read_line` also count as something more. A byte
        // that arrives gives no error, and so false.
        char byte = 0;
        auto [error, n] = co_await m_socket.async_read_some(asio::buffer(&byte, 1), asio::experimental::as_tuple(asio::use_awaitable));
        co_return error == asio::error::eof && m_buffer.empty();
    }

    // Closes only the sending direction. The other side reads the end of the stream, while
    // `read_line` here can still receive what it sends afterwards.
    void end_writing()
    {
        std::error_code ignored;
        m_socket.shutdown(asio::socket_base::shutdown_send, ignored);
    }

private:
    stream::socket m_socket;
    // Bytes received behind the last line returned. They must survive between calls, or lines that
    // arrived together would be lost.
    std::string m_buffer;
};

// A connected pair: the client, and the two halves the proxy's handler takes.
struct Connection {
    std::shared_ptr<Client> client;
    std::unique_ptr<gateway::ByteReader> reader;
    std::unique_ptr<gateway::ByteWriter> writer;
};

// Needs no socket path and no accept: `connect_pair` joins the two sockets directly. `far` is
// split into the halves the proxy owns, and `near` becomes the test's client.
Connection connect(asio::io_context& io)
{
    stream::socket near(io), far(io);
    asio::local::connect_pair(near, far);
    auto [reader, writer] = gateway::stream_halves(std::move(far));
    return { std::make_shared<Client>(std::move(near)), std::move(reader), std::move(writer) };
}

// Gives the same name and target whatever host id is asked for. Passing `std::nullopt` as the
// target makes a host that is known by name but not connected.
editor::proxy::SharedResolver resolver_to(std::string name, std::optional<gateway::ConnectTarget> target)
{
    // The coroutine reads `name` and `target` out of the lambda object, not out of its own frame,
    // so the shared function has to stay alive until a lookup has finished.
    return std::make_shared<editor::proxy::HostResolver const>([name, target](std::string) -> asio::awaitable<editor::proxy::Resolved> {
        co_return editor::proxy::Resolved { name, target };
    });
}

// Runs `handle` on `io` and sets `done` when it is over.
void spawn_handle(asio::io_context& io, Connection& connection, editor::proxy::SharedResolver resolver,
    editor::proxy::Limits limits, std::shared_ptr<bool> done)
{
    // Moves both halves out, which leaves only `connection.client` usable afterwards. The handler
    // does not run yet: it starts once `io` runs.
    auto handling = editor::proxy::handle(std::move(connection.reader), std::move(connection.writer), std::move(resolver), limits);
    // `done` is also set when the handler ends with an exception, so it shows that the handler is
    // over, not that it succeeded. The shared pointer keeps the flag valid however late that
    // happens.
    asio::co_spawn(io, std::move(handling), [done](std::exception_ptr) { *done = true; });
}

using HeaderResult = std::expected<std::string, std::string>;

struct HeaderCase {
    std::string name;
    std::string sent;
    // Half-closes the client after sending. When false, the stream stays open and the result has
    // to come from the bytes alone, or from the limit.
    bool then_close;
    HeaderResult want;
    // Long enough that a row with the default never ends by time; only the last row shortens it to
    // 100ms in order to reach the limit.
    std::chrono::milliseconds limit = 20s;
};

TEST(SshProxyHeader, ReadsTheHostIdOrSaysWhatIsWrong)
{
    std::string const bad = "bad header from gw ssh-proxy";
    std::string const version = "this gw ssh-proxy speaks another version; update Kestrane";
    // The version has to be the JSON integer 1: 2, 1.0, "1" and a missing key all get the version
    // text. With a right version, a host id that is missing or not a string is a bad header, while
    // an empty string passes as it is.
    std::vector<HeaderCase> const cases {
        { "a plain header", "{\"v\":1,\"host_id\":\"local\"}\n", false, "local" },
        { "spaces around, CR LF", "  {\"v\":1,\"host_id\":\"p2p:ab12\"} \r\n", false, "p2p:ab12" },
        { "other keys ignored", "{\"host_id\":\"box\",\"v\":1,\"editor\":\"code\"}\n", false, "box" },
        { "an empty host id", "{\"v\":1,\"host_id\":\"\"}\n", false, "" },
        { "the stream ends before the newline", "{\"v\":1,\"host_id\":\"local\"}", true, std::unexpected(bad) },
        { "nothing before the end", "", true, std::unexpected(bad) },
        { "an empty line", "\n", false, std::unexpected(bad) },
        { "not JSON", "hello\n", false, std::unexpected(bad) },
        // The bound, not the time limit, ends it: the client is still connected.
        { "5000 bytes without a newline", std::string(5000, 'a'), false, std::unexpected(bad) },
        { "a newline just past 4096 bytes", std::string(4096, ' ') + "\n", false, std::unexpected(bad) },
        { "version 2", "{\"v\":2,\"host_id\":\"local\"}\n", false, std::unexpected(version) },
        { "no version", "{\"host_id\":\"local\"}\n", false, std::unexpected(version) },
        { "version 1.0", "{\"v\":1.0,\"host_id\":\"local\"}\n", false, std::unexpected(version) },
        { "version \"1\"", "{\"v\":\"1\",\"host_id\":\"local\"}\n", false, std::unexpected(version) },
        { "no host id", "{\"v\":1}\n", false, std::unexpected(bad) },
        { "a number as host id", "{\"v\":1,\"host_id\":7}\n", false, std::unexpected(bad) },
        { "not UTF-8", "{\"v\":1,\"host_id\":\"\xff\"}\n", false,
            std::unexpected(std::string("reading the header: stream did not contain valid UTF-8")) },
        { "nothing within the limit", "", false, std::unexpected(std::string("no header from gw ssh-proxy")), 100ms },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row has its own loop and socket pair, so unread bytes or a closed stream cannot
        // reach the next row.
        asio::io_context io;
        auto connection = connect(io);
        // Stays empty if `read_header` never returned, which the ASSERT below tells apart from a
        // returned error.
        std::optional<HeaderResult> got;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            // The write completes before any reading starts, so everything a row sends must fit in
            // the socket's own buffer. The longest row is 5000 bytes.
            if (!row.sent.empty())
                co_await connection.client->write(row.sent);
            if (row.then_close)
                connection.client->end_writing();
            editor::proxy::ClientReader reader(std::move(connection.reader));
            got = co_await editor::proxy::read_header(reader, row.limit);
        });
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, row.want);
    }
}

TEST(SshProxyHeader, AcceptsALineThatFillsTheBoundExactly)
{
    // 4096 bytes, the newline included.
    std::string line = "{\"v\":1,\"host_id\":\"local\"}";
    // The JSON is 25 bytes, so 4070 spaces bring it to 4095 and the newline makes 4096. The
    // table's row of 4096 spaces and a newline is 4097 bytes, one too many. Together they pin the
    // bound from both sides.
    line += std::string(4095 - line.size(), ' ') + "\n";
    asio::io_context io;
    auto connection = connect(io);
    std::optional<HeaderResult> got;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await connection.client->write(line);
        editor::proxy::ClientReader reader(std::move(connection.reader));
        got = co_await editor::proxy::read_header(reader, 20s);
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, HeaderResult("local"));
}

// What each end read, in the order of the conversation; an empty entry means the stream ended
// before a line came. The values are gathered in the coroutine and compared after it, since
// gtest's ASSERT macros contain a plain `return`, which a coroutine may not have.
struct Splice {
    std::optional<std::string> request, ok, banner, first, later, after_end, bye;
    bool client_end = false;
};

// Follows one session through its stages: header, request to the gateway, reply, bytes both ways,
// then the end of each direction in turn. The order of the reads matters, because each one waits
// for what the step before it set off.
TEST(SshProxyConnection, SplicesBothWaysFromTheBytesBehindTheHeaderToBothEnds)
{
    TempDir dir;
    asio::io_context io;
    LogCapture log("editor");
    FakeGateway gw(io, dir.path() / "gw.sock");
    auto connection = connect(io);
    auto done = std::make_shared<bool>(false);
    spawn_handle(io, connection, resolver_to("Box", gateway::ConnectTarget::socket(gw.path())), {}, done);
    Splice seen;
    bool finished = false;
    auto client = connection.client;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        // The SSH client's first bytes come in the same write as the header.
        co_await client->write("{\"v\":1,\"host_id\":\"box\"}\nfirst\n");
        // Completes only after the handler has read the header and dialled the target, so the
        // client's write has to come first.
        auto conn = co_await gw.accept();
        // The first line the gateway sees has to be the request, although the client's "first" has
        // already been sent; that one is read only after the reply.
        seen.request = co_await conn->read_line();
        // The server's first bytes come right behind the reply line.
        co_await conn->write("{\"id\":2,\"result\":{}}\nbanner\n");
        // This line is the proxy's own. The gateway's reply with its id must not reach the client,
        // so the next line it reads is already "banner".
        seen.ok = co_await client->read_line();
        seen.banner = co_await client->read_line();
        seen.first = co_await conn->read_line();
        co_await client->write("later\n");
        seen.later = co_await conn->read_line();
        // The editor ends its session: the machine side reads the end, then ends its own.
        client->end_writing();
        // No line is left, so this gives nothing. The other direction is still open, and "bye" has
        // to get through after it.
        seen.after_end = co_await conn->read_line();
        co_await conn->write("bye\n");
        conn->close();
        seen.bye = co_await client->read_line();
        seen.client_end = co_await client->ends();
        // The client can see the end slightly before the handler's completion has run, so the flag
        // is waited for instead of read once.
        finished = co_await eventually([&] { return *done; });
    });
    EXPECT_EQ(seen.request, std::optional<std::string>(R"({"id":2,"method":"ssh.open","params":{}})"));
    EXPECT_EQ(seen.ok, std::optional<std::string>(R"({"ok":true})"));
    EXPECT_EQ(seen.banner, std::optional<std::string>("banner"));
    EXPECT_EQ(seen.first, std::optional<std::string>("first"));
    EXPECT_EQ(seen.later, std::optional<std::string>("later"));
    EXPECT_EQ(seen.after_end, std::nullopt);
    EXPECT_EQ(seen.bye, std::optional<std::string>("bye"));
    EXPECT_TRUE(seen.client_end);
    EXPECT_TRUE(finished);
    // The log carries the host id from the header, "box", and not the display name "Box".
    EXPECT_EQ(log.matching("ssh-proxy: splicing"), std::vector<std::string> { "info ssh-proxy: splicing host_id=box" });
    // Only spliced bytes are counted. Up is "first\n" and "later\n", 6 + 6 = 12; down is
    // "banner\n" and "bye\n", 7 + 4 = 11. The header, the request and both reply lines are left
    // out, but bytes that arrived together with them are in.
    EXPECT_EQ(log.matching("ssh-proxy: closed"),
        std::vector<std::string> { "info ssh-proxy: closed host_id=box up=Some(12) down=Some(11)" });
}

TEST(SshProxyConnection, TwoConnectionsToOneMachineDialTwice)
{
    TempDir dir;
    asio::io_context io;
    FakeGateway gw(io, dir.path() / "gw.sock");
    auto resolver = resolver_to("Box", gateway::ConnectTarget::socket(gw.path()));
    auto one = connect(io);
    auto two = connect(io);
    auto done_one = std::make_shared<bool>(false);
    auto done_two = std::make_shared<bool>(false);
    spawn_handle(io, one, resolver, {}, done_one);
    spawn_handle(io, two, resolver, {}, done_two);
    std::vector<std::optional<std::string>> replies;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await one.client->write("{\"v\":1,\"host_id\":\"box\"}\n");
        co_await two.client->write("{\"v\":1,\"host_id\":\"box\"}\n");
        // Both dials are accepted before either is answered, so the two must exist side by side; a
        // shared connection would leave the second accept waiting. `first` is taken to belong to
        // `one`, whose header was written first.
        auto first = co_await gw.accept();
        auto second = co_await gw.accept();
        std::vector<std::shared_ptr<FakeConn>> const both { first, second };
        for (std::size_t i = 0; i < both.size(); ++i) {
            co_await both[i]->read_line();
            // A null result counts as success just as the empty object in the splice test does.
            co_await both[i]->write("{\"id\":2,\"result\":null}\n");
        }
        replies.push_back(co_await one.client->read_line());
        replies.push_back(co_await two.client->read_line());
        // Each carries its own stream.
        co_await first->write("to-one\n");
        co_await second->write("to-two\n");
        replies.push_back(co_await one.client->read_line());
        replies.push_back(co_await two.client->read_line());
    });
    // Both confirmations come first, then one line from each stream. Crossed streams would swap
    // the last two entries.
    std::vector<std::optional<std::string>> const want { R"({"ok":true})", R"({"ok":true})", "to-one", "to-two" };
    EXPECT_EQ(replies, want);
}

enum class GwDoes {
    nothing,     // not reached at all
    error_reply, // answers "ssh.open" with `code` and `message`
    closes,      // closes the connection after the request line
    stays_silent // reads the request and never answers
};

struct FailureCase {
    std::string name;
    std::string header;
    // When false, the resolver returns the name without a target, and the gateway is not dialled.
    bool has_target;
    GwDoes gw;
    // Used, like `message`, only with `GwDoes::error_reply`.
    int code = 0;
    std::string message;
    // The text under "error" in the client's reply; for a logged row the same text also ends the
    // log line.
    std::string want;
    bool logged; // "ssh-proxy: ssh.open refused" with the same text
};

TEST(SshProxyConnection, AnswersEveryFailureWithOneErrorLineAndCloses)
{
    std::string const header = "{\"v\":1,\"host_id\":\"box\"}\n";
    // Code -32601 becomes a hint to update that names the host, while -32000 passes the gateway's
    // message on unchanged. A close is prefixed with the host's name. A timeout has its own text
    // and, unlike the other failures after the request, no "refused" log line.
    std::vector<FailureCase> const cases {
        { "a bad header", "{\"v\":1}\n", true, GwDoes::nothing, 0, "", "bad header from gw ssh-proxy", false },
        { "a host without a target", header, false, GwDoes::nothing, 0, "", "Old box isn't connected in Kestrane", false },
        { "a gateway without ssh.open", header, true, GwDoes::error_reply, -32601, "method not found",
            "Update gw on Old box (Options \u203a Machines)", true },
        { "a gateway that refuses", header, true, GwDoes::error_reply, -32000, "sshd is not running on this machine",
            "sshd is not running on this machine", true },
        { "a gateway that closes", header, true, GwDoes::closes, 0, "", "Couldn't reach Old box: the gateway closed the connection",
            true },
        { "a gateway that never answers", header, true, GwDoes::stays_silent, 0, "", "Timed out reaching Old box", false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        asio::io_context io;
        LogCapture log("editor");
        FakeGateway gw(io, dir.path() / "gw.sock");
        auto connection = connect(io);
        auto done = std::make_shared<bool>(false);
        std::optional<gateway::ConnectTarget> target;
        if (row.has_target)
            target = gateway::ConnectTarget::socket(gw.path());
        editor::proxy::Limits limits;
        // Only the silent gateway is meant to run into this limit, so it alone gets the short one.
        // The other rows get 20s, so that a slow machine does not turn their expected answer into
        // a timeout.
        limits.open = 300ms;
        if (row.gw != GwDoes::stays_silent)
            limits.open = 20s;
        spawn_handle(io, connection, resolver_to("Old box", target), limits, done);
        std::optional<std::string> answer;
        bool ended = false;
        bool finished = false;
        auto client = connection.client;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            co_await client->write(row.header);
            // Declared outside the block so that the connection is held while the answer is
            // awaited. Dropped earlier, the silent gateway could look like one that closes, and
            // the timeout would not be what is tested.
            std::shared_ptr<FakeConn> conn;
            // For `nothing` the proxy does not dial, so an accept here would wait for a connection
            // that never comes.
            if (row.gw != GwDoes::nothing) {
                conn = co_await gw.accept();
                auto request = co_await conn->read_request();
                if (row.gw == GwDoes::error_reply)
                    co_await conn->reply_error(request, row.code, row.message);
                if (row.gw == GwDoes::closes)
                    conn->close();
            }
            answer = co_await client->read_line();
            ended = co_await client->ends();
            finished = co_await eventually([&] { return *done; });
        });
        // Compares the whole line as serialised, so an extra key or a different text fails the
        // row.
        EXPECT_EQ(answer, std::optional<std::string>(json { { "error", row.want } }.dump()));
        EXPECT_TRUE(ended);
        EXPECT_TRUE(finished);
        // Empty for rows that must not log and one entry for those that must, so a single
        // comparison covers a missing, a repeated and an unwanted line.
        std::vector<std::string> refused;
        if (row.logged)
            refused.push_back("info ssh-proxy: ssh.open refused host_id=box message=" + row.want);
        EXPECT_EQ(log.matching("ssh.open refused"), refused);
        EXPECT_TRUE(log.matching("ssh-proxy: splicing").empty());
    }
}

TEST(SshProxyConnection, AGatewayThatCannotBeDialledIsNamedWithTheDialsText)
{
    TempDir dir;
    asio::io_context io;
    auto connection = connect(io);
    auto done = std::make_shared<bool>(false);
    // Nothing listens at this path, so the dial itself fails and no request is ever sent.
    spawn_handle(io, connection, resolver_to("Box", gateway::ConnectTarget::socket(dir.path() / "none.sock")), {}, done);
    std::optional<std::string> answer;
    auto client = connection.client;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await client->write("{\"v\":1,\"host_id\":\"box\"}\n");
        answer = co_await client->read_line();
    });
    ASSERT_TRUE(answer);
    // The end of the message is the system's own error text, so only the fixed beginning is
    // compared, and the line is parsed instead of matched whole.
    auto const reply = json::parse(*answer);
    ASSERT_TRUE(reply["error"].is_string()) << *answer;
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with("Couldn't reach Box: connect failed: ")) << *answer;
    // The error is the only key in the reply.
    EXPECT_EQ(reply.size(), 1u);
}

struct NameCase {
    std::string host_id;
    std::string want;
};

TEST(SshProxyResolver, NamesEveryHostAndGivesATargetOnlyForKnownOnes)
{
    TempDir dir;
    asio::io_context io;
    shell::Registry registry;
    auto state = std::make_shared<editor::EditorState>();
    state->set_machines({ { "p2p:ab12", "Work laptop" }, { "box", "Build box" } });
    registry.manage(state);
    auto gateways = std::make_shared<gateway::GatewayManager>(io.get_executor());
    registry.manage(gateways);
    auto const resolver = editor::proxy::app_resolver(shell::testing::headless_app(registry));
    // "Unknown" means without a gateway connection, not without a name. The rows take the three
    // ways to a name: the fixed text for "local", the name set in the editor state, and the id
    // itself when no name is set.
    std::vector<NameCase> const unknown { { "local", "This machine" }, { "p2p:ab12", "Work laptop" }, { "p2p:ffff", "p2p:ffff" } };
    std::vector<editor::proxy::Resolved> got;
    std::optional<editor::proxy::Resolved> known;
    auto const target = gateway::ConnectTarget::socket(dir.path() / "gw.sock");
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        for (auto const& row : unknown)
            got.push_back(co_await (*resolver)(row.host_id));
        // Only after this does "box" have a target. No gateway listens at the path, so the target
        // comes from the connect request and not from a working link.
        co_await gateways->connect("box", target, std::make_shared<gateway::testing::RecordingSink>());
        known = co_await (*resolver)("box");
        // Ends the manager's work while the loop still runs, and only after the lookup that needs
        // its entry.
        co_await gateways->shutdown();
    });
    ASSERT_EQ(got.size(), unknown.size());
    for (std::size_t i = 0; i < unknown.size(); ++i) {
        SCOPED_TRACE(unknown[i].host_id);
        EXPECT_EQ(got[i].display_name, unknown[i].want);
        EXPECT_FALSE(got[i].target);
    }
    ASSERT_TRUE(known);
    EXPECT_EQ(known->display_name, "Build box");
    ASSERT_TRUE(known->target);
    // `get` gives a null pointer when the target is of another kind, hence the check before the
    // path is read.
    auto const* socket = known->target->get<gateway::SocketTarget>();
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->path, dir.path() / "gw.sock");
}

TEST(SshProxyAcceptLoop, PausesAfterAFailedAcceptAndGoesOn)
{
    asio::io_context io;
    LogCapture log("editor");
    editor::proxy::Limits limits;
    limits.accept_pause = 150ms;
    std::vector<std::chrono::steady_clock::time_point> calls;
    auto connection = connect(io);
    // Stands in for the listener with a script: two failures, then one real connection, then a
    // wait.
    editor::proxy::Accept accept = [&]() -> asio::awaitable<std::expected<platform::unix::editor::ProxyHalves, std::string>> {
        calls.push_back(std::chrono::steady_clock::now());
        if (calls.size() <= 2)
            co_return std::unexpected(std::string("Too many open files (os error 24)"));
        if (calls.size() == 3)
            co_return platform::unix::editor::ProxyHalves { std::move(connection.reader), std::move(connection.writer) };
        // Parks the loop on its fourth call. Returning an error at once would bring more pauses
        // and warnings, and the log check expects exactly two.
        asio::steady_timer never(co_await asio::this_coro::executor, 1h);
        co_await never.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_return std::unexpected(std::string("stopped"));
    };
    auto serving = editor::proxy::serve_accepts(accept, resolver_to("Box", std::nullopt), limits);
    asio::co_spawn(io, std::move(serving), asio::detached);
    std::optional<std::string> answer;
    auto client = connection.client;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        // Sent before the connection has been accepted; the bytes wait in the socket until the
        // third call hands it over, after both pauses.
        co_await client->write("{\"v\":1,\"host_id\":\"box\"}\n");
        answer = co_await client->read_line();
        // A fourth call shows that the loop went back to accepting after it had handed a
        // connection on.
        co_await eventually([&] { return calls.size() >= 4; });
    });
    ASSERT_GE(calls.size(), 4u);
    // Only the lower bound is checked, since a busy machine may make a pause longer but never
    // shorter.
    EXPECT_GE(calls[1] - calls[0], limits.accept_pause);
    EXPECT_GE(calls[2] - calls[1], limits.accept_pause);
    EXPECT_EQ(log.matching("accept failed"),
        std::vector<std::string>(2, "warning ssh-proxy socket: accept failed e=Too many open files (os error 24)"));
    // The connection accepted after them was served.
    EXPECT_EQ(answer, std::optional<std::string>(R"({"error":"Box isn't connected in Kestrane"})"));
}

TEST(SshProxyAcceptLoop, AStuckConnectionDoesNotHoldUpTheOthers)
{
    TempDir dir;
    asio::io_context io;
    auto const path = dir.path() / "ssh-proxy.sock";
    // Bound before the loop runs, so the clients below can connect without retrying.
    auto listener = platform::unix::editor::ProxyListener::bind(io.get_executor(), path);
    ASSERT_TRUE(listener) << listener.error().to_string();
    auto serving = editor::proxy::serve(std::move(*listener), resolver_to("Box", std::nullopt));
    asio::co_spawn(io, std::move(serving), asio::detached);
    std::vector<std::optional<std::string>> answers;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        // The first says nothing and keeps its connection open.
        stream::endpoint const at(path.string());
        // Connected before the others and held until the coroutine ends. A loop that served one
        // connection at a time would wait here for a header, and the later clients would get no
        // answer.
        stream::socket stuck(io);
        co_await stuck.async_connect(at, asio::use_awaitable);
        std::vector<std::shared_ptr<Client>> clients;
        for (int i = 0; i < 3; ++i) {
            stream::socket socket(io);
            co_await socket.async_connect(at, asio::use_awaitable);
            clients.push_back(std::make_shared<Client>(std::move(socket)));
        }
        for (auto const& client : clients)
            co_await client->write("{\"v\":1,\"host_id\":\"box\"}\n");
        for (auto const& client : clients)
            answers.push_back(co_await client->read_line());
    });
    EXPECT_EQ(answers, std::vector<std::optional<std::string>>(3, R"({"error":"Box isn't connected in Kestrane"})"));
}

struct BindFailureCase {
    std::string name;
    // Builds whatever the case needs under the given folder and returns the path to bind.
    std::function<fs::path(fs::path const&)> make; // the socket path to give, made under a folder
};

TEST(SshProxyStart, AFailedBindIsLoggedWithThePathAndNothingElseHappens)
{
    // The directory has something inside, so neither an unlink nor an rmdir can clear the way for
    // the socket. In the other case the folder name alone is 120 characters, more than the 108
    // bytes a Linux socket address has for its path.
    std::vector<BindFailureCase> const cases {
        { "a directory at the socket path",
            [](fs::path const& root) {
                fs::create_directories(root / "client" / "ssh-proxy.sock" / "inside");
                return root / "client" / "ssh-proxy.sock";
            } },
        { "a path longer than a socket address takes",
            [](fs::path const& root) { return root / std::string(120, 'd') / "ssh-proxy.sock"; } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        LogCapture log("editor");
        auto const path = row.make(dir.path());
        // Reports nothing to its caller, so the log is the only place where the failure shows.
        editor::proxy::start(path, resolver_to("Box", std::nullopt));
        auto const logged = [&] { return !log.matching("not bound").empty(); };
        // Drives only the polling below; `start` was not given this loop and works without it.
        asio::io_context io;
        bool seen = false;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> { seen = co_await eventually(logged, 20s); });
        ASSERT_TRUE(seen);
        auto const line = log.matching("not bound").front();
        // The error text between `e=` and ` path=` differs from case to case, so only the two ends
        // of the line are compared.
        EXPECT_TRUE(line.starts_with("warning ssh-proxy socket: not bound; Open in editor cannot reach machines e=")) << line;
        EXPECT_TRUE(line.ends_with(" path=" + path.string())) << line;
    }
}

TEST(SshProxyStart, ServesOnTheSocketItBinds)
{
    TempDir dir;
    auto const path = dir.path() / "client" / "ssh-proxy.sock";
    editor::proxy::start(path, resolver_to("Box", std::nullopt));
    asio::io_context io;
    std::optional<std::string> answer;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        // The socket comes once the accept task has bound it.
        std::shared_ptr<Client> client;
        // Connecting fails until the path exists and is listened on, so it is tried again every
        // 10ms, each time with a new socket, for at most 20s.
        for (auto until = std::chrono::steady_clock::now() + 20s; !client && std::chrono::steady_clock::now() < until;) {
            stream::endpoint const at(path.string());
            stream::socket socket(io);
            auto [error] = co_await socket.async_connect(at, asio::experimental::as_tuple(asio::use_awaitable));
            if (!error)
                client = std::make_shared<Client>(std::move(socket));
            else
                co_await gateway::testing::sleep(10ms);
        }
        // Leaves `answer` empty, so the comparison at the end fails instead of a null client being
        // used.
        if (!client)
            co_return;
        co_await client->write("{\"v\":1,\"host_id\":\"local\"}\n");
        answer = co_await client->read_line();
    });
    // The header asked for "local", but this resolver names every host "Box".
    EXPECT_EQ(answer, std::optional<std::string>(R"({"error":"Box isn't connected in Kestrane"})"));
}

TEST(SshProxyPath, LiesInTheClientDataDirectory)
{
    TempDir dir;
    auto const* old = std::getenv("GW_CLIENT_DATA_DIR");
    // Copied into a string because the `setenv` below may invalidate the pointer that `getenv`
    // returned.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("GW_CLIENT_DATA_DIR", (dir.path() / "client").c_str(), 1);
    auto const path = editor::proxy::socket_path();
    // Restored before the checks. A variable that was not set is removed again instead of being
    // left empty, so later tests in the process find the environment as it was.
    if (saved)
        ::setenv("GW_CLIENT_DATA_DIR", saved->c_str(), 1);
    else
        ::unsetenv("GW_CLIENT_DATA_DIR");
    EXPECT_EQ(path, dir.path() / "client" / "ssh-proxy.sock");
    // It only names the file.
    EXPECT_FALSE(fs::exists(dir.path() / "client"));
}

}
