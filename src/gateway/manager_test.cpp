/*
 * Runs a GatewayManager against scripted daemons on Unix sockets and checks three sides of it: the
 * lines a daemon reads, the events the sink records and the replies callers get. A typical test
 * plays the daemon inside a coroutine on its own io_context, copies what it saw into locals, and
 * asserts after the run has returned. Requests are spawned as separate tasks, because the
 * coroutine that waits for a reply would otherwise be the one that has to send it. Several tests
 * compare request ids exactly, so a stray health ping or an extra dial would show up as a wrong
 * id.
 */
#include "gateway/manager.hpp"

#include "gateway/commands.hpp"
#include "gateway/detail/json_text.hpp"
#include "gateway/detail/line_reader.hpp"
#include "gateway/testing/fake_gateway.hpp"

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <p2p/keys.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <cstring>
#include <atomic>
#include <cctype>
#include <functional>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using gateway::ConnectTarget;
using gateway::GatewayError;
using gateway::GatewayManager;
using gateway::RequestReply;
using gateway::Timing;
using gateway::testing::eventually;
using gateway::testing::FakeConn;
using gateway::testing::FakeGateway;
using gateway::testing::LogCapture;
using gateway::testing::RecordingSink;
using gateway::testing::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

// Short limits, so that failures and retries show within a test; pings only where a test wants them.
Timing fast()
{
    // A ping is itself a request and takes an id, so the one-hour interval also keeps the exact id
    // checks stable. The back-off doubles from 20 ms and reaches its 160 ms ceiling at the fourth
    // wait: 20, 40, 80, 160. The request limits are left at their defaults here; tests about
    // deadlines set them on the returned copy.
    Timing timing;
    timing.hello_timeout = 300ms;
    timing.auth_token_timeout = 300ms;
    timing.auth_account_timeout = 300ms;
    timing.backoff_initial = 20ms;
    timing.backoff_max = 160ms;
    timing.health_interval = 1h;
    return timing;
}

using Outcome = std::shared_ptr<std::optional<RequestReply>>;

// Starts a request as its own task, as a page's command would run.
Outcome start_request(asio::io_context& io, GatewayManager& manager, std::string method, json params,
    std::optional<std::string> page = std::nullopt)
{
    // The result lives behind a shared pointer because the spawned task is detached and may finish
    // after the caller's scope has moved on. The method, parameters and page are moved into the
    // closure, which co_spawn keeps for as long as its coroutine runs. The manager is captured by
    // reference and so has to outlive the task.
    auto outcome = std::make_shared<std::optional<RequestReply>>();
    asio::co_spawn(io, [&manager, outcome, method = std::move(method), params = std::move(params), page = std::move(page)]() -> asio::awaitable<void> {
        outcome->emplace(co_await manager.request_from_page("local", method, params, page));
    }, asio::detached);
    // The caller gets the pointer while the optional is still empty. It is filled once, with a
    // result or an error, when the request ends.
    return outcome;
}

using PageOutcome = std::shared_ptr<std::optional<std::expected<std::string, json>>>;

// Starts the page's gw_request body as its own task.
PageOutcome start_page_request(asio::io_context& io, GatewayManager& manager, std::string method, json params)
{
    // Two layers tell three states apart: an empty optional means still running, an expected with
    // a value holds the result as text, and one with an error holds the JSON the page is shown.
    // The page id is fixed to page-1, as the tests using this look at the reply alone.
    auto outcome = std::make_shared<std::optional<std::expected<std::string, json>>>();
    asio::co_spawn(io, [&manager, outcome, method = std::move(method), params = std::move(params)]() -> asio::awaitable<void> {
        outcome->emplace(co_await gateway::gw_request(manager, "local", method, params, "page-1"));
    }, asio::detached);
    return outcome;
}

// A failed request counts as answered too, because the wait looks at whether a reply was stored
// and not at what it says. The answer is false when the limit passes first, which lets a test with
// a short limit prove that a reply came early and not through the request's own deadline.
asio::awaitable<bool> answered(Outcome const& outcome, std::chrono::milliseconds limit = 10s)
{
    co_return co_await eventually([&] { return outcome->has_value(); }, limit);
}

// One scripted daemon, one manager with the local host pointed at it.
struct Rig {
    // The daemon is bound to its socket path before the manager exists, so the first dial of a
    // test finds something to connect to. Both share the caller's io_context, which therefore has
    // to outlive the Rig.
    explicit Rig(asio::io_context& io, Timing timing = fast())
        : daemon(io, dir.path() / "gw.sock")
        , manager(io.get_executor(), timing)
    {
    }

    // Returns as soon as the manager has taken the target, so a test still has to accept the
    // connection itself. Calling it twice passes the same path and sink again, which is how a test
    // repeats a connect with an unchanged target.
    asio::awaitable<void> connect()
    {
        co_await manager.connect("local", ConnectTarget::socket(daemon.path()), sink);
    }

    // Connects and completes the handshake; the daemon's side of the connection.
    asio::awaitable<std::shared_ptr<FakeConn>> connected(json hello = FakeConn::default_hello())
    {
        // The order matters: the dial has to be started before it can be accepted, and the hello
        // answered before the manager reports a connection. Waiting for the event means that the
        // actor is serving when the caller goes on. The wait looks for any such event so far, so
        // it suits the first connection of a Rig. Hello has used id 1 by then, and the next
        // request gets id 2.
        co_await connect();
        auto conn = co_await daemon.accept();
        co_await conn->greet(std::move(hello));
        co_await eventually([&] { return sink->count("gateway.connected") > 0; });
        co_return conn;
    }

    // Members are built in this order and destroyed in reverse. The folder comes first because the
    // daemon's path lies in it, and it goes last. The manager comes last and so goes first, which
    // stops its actors while the sink and the daemon they use still exist.
    TempDir dir;
    FakeGateway daemon;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    GatewayManager manager;
};

// Object keys are written in ascending order at every depth, whatever order the caller gave them.
// The parameters below are built as b before a, and z before y inside the array, and the expected
// line has a before b and y before z.
TEST(Gateway, HandshakeAndRequestsAreCompactLinesWithRisingIds)
{
    asio::io_context io;
    Rig rig(io);
    std::vector<std::string> lines;
    std::optional<RequestReply> reply;
    std::vector<std::string> methods;
    json connected;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await rig.connect();
        auto conn = co_await rig.daemon.accept();
        // The hello is read by hand instead of through greet, which leaves room to send an event
        // between the question and its answer.
        auto hello = co_await conn->read_request();
        // What the daemon says before it answers reaches the page first.
        json const early = { { "method", "event" }, { "params", { { "seq", 1 } } } };
        co_await conn->send(early);
        co_await conn->reply(hello, FakeConn::default_hello());
        co_await eventually([&] { return rig.sink->count("gateway.connected") > 0; });
        methods = rig.sink->methods();
        connected = rig.sink->params_of("gateway.connected").at(0);

        auto outcome = start_request(io, rig.manager, "session.list", json { { "b", 1 }, { "a", { { { "z", 1 }, { "y", 2 } } } } }, "page-1");
        auto request = co_await conn->read_request();
        json const sessions = { { "sessions", json::array() } };
        co_await conn->reply(request, sessions);
        co_await answered(outcome);
        reply = **outcome;

        // A new connection goes on counting where the last one stopped.
        conn->close();
        auto again = co_await rig.daemon.accept();
        co_await again->greet();
        // Each connection keeps its own list of lines, so the two are joined to show one count
        // running across both: hello is 1, session.list is 2, and the hello of the second
        // connection is 3. A counter restarted for each connection would give 1 in the last line.
        lines = conn->lines;
        lines.insert(lines.end(), again->lines.begin(), again->lines.end());
    });
    EXPECT_EQ(lines, (std::vector<std::string> {
        R"({"id":1,"method":"hello","params":{"client_version":"0.1.1","protocol":1}})",
        R"({"id":2,"method":"session.list","params":{"a":[{"y":2,"z":1}],"b":1}})",
        R"({"id":3,"method":"hello","params":{"client_version":"0.1.1","protocol":1}})",
    }));
    // The order is part of the check: the early event passes straight through, then the rating is
    // announced, and the connected event comes after it.
    EXPECT_EQ(methods, (std::vector<std::string> { "event", "gateway.compat", "gateway.connected" }));
    EXPECT_EQ(connected, FakeConn::default_hello());
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, RequestReply(json { { "sessions", json::array() } }));
}

// Walks through the ways a hello can end. There are three results: connected, a fatal error after
// which the actor is gone, and a lost attempt that is dialled again. The method-not-found code is
// accepted as a sign of an old daemon only as the whole number -32601; the same digits as text, or
// -32601.5, count as a plain rejection.
TEST(Gateway, HelloOutcomes)
{
    // The first argument is empty because a daemon that does not know hello has given no version
    // of its own to report.
    auto const too_old = RequestReply(std::unexpected(GatewayError::incompatible(std::nullopt, "0.1.1")));
    // After a fatal error the actor has ended, so a request is refused at once instead of being
    // queued for a connection that no one is trying to make.
    auto const ended = RequestReply(std::unexpected(GatewayError::not_connected("local")));
    struct Row {
        char const* name;
        // Answers the hello request; nothing to stay silent (or to close, with `close`).
        std::optional<json> answer;
        bool close;
        std::optional<std::string> connection_error; // absent: the handshake succeeds
        bool fatal;
        std::optional<json> connected;         // the params of gateway.connected
        // Left empty for the two attempts that are retried: the actor is still alive there, so a
        // request would sit in its queue and not be answered promptly.
        std::optional<RequestReply> request;   // what a page request gets afterwards
    };
    std::vector<Row> const rows {
        { "a current daemon", json { { "result", FakeConn::default_hello() } }, false, std::nullopt, false, FakeConn::default_hello(),
            std::nullopt },
        // A daemon from before hello is connected, rated too old, and blocked.
        { "a daemon without hello", json { { "error", { { "code", -32601 }, { "message", "no such method" } } } }, false,
            std::nullopt, false, json(nullptr), too_old },
        { "a daemon without hello that still sends a result",
            json { { "error", { { "code", -32601 } } }, { "result", { { "x", 1 } } } }, false, std::nullopt, false, json { { "x", 1 } },
            too_old },
        { "a rejection with a message", json { { "error", { { "code", -32000 }, { "message", "nope" } } } }, false,
            "gateway rejected hello: nope", true, std::nullopt, ended },
        { "a rejection without a message", json { { "error", { { "code", -32000 } } } }, false, "gateway rejected hello: hello rejected",
            true, std::nullopt, ended },
        { "the method-not-found code as text", json { { "error", { { "code", "-32601" }, { "message", "m" } } } }, false,
            "gateway rejected hello: m", true, std::nullopt, ended },
        { "the method-not-found code with a fraction", json { { "error", { { "code", -32601.5 }, { "message", "m" } } } }, false,
            "gateway rejected hello: m", true, std::nullopt, ended },
        { "another protocol", json { { "result", { { "protocol", 2 } } } }, false, "protocol mismatch: client=1, gateway=2", true,
            std::nullopt, ended },
        { "the protocol as text", json { { "result", { { "protocol", "1" } } } }, false, "hello response missing `protocol` field",
            true, std::nullopt, ended },
        { "a negative protocol", json { { "result", { { "protocol", -1 } } } }, false, "hello response missing `protocol` field", true,
            std::nullopt, ended },
        { "no result", json::object(), false, "hello response missing `protocol` field", true, std::nullopt, ended },
        { "the stream ends", std::nullopt, true, "connection closed during hello", false, std::nullopt, std::nullopt },
        { "no answer", std::nullopt, false, "hello handshake with `local` timed out after 300ms", false, std::nullopt, std::nullopt },
    };
    // Every row gets a fresh io_context and Rig, so that ids start at 1 again and no event or
    // back-off of one row reaches the next.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        asio::io_context io;
        Rig rig(io);
        std::optional<RequestReply> after;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            co_await rig.connect();
            auto conn = co_await rig.daemon.accept();
            auto hello = co_await conn->read_request();
            // Noise before the answer never fails the handshake.
            co_await conn->write("not json\n   \n{\"id\":77,\"result\":{}}\n");
            if (row.answer) {
                json answer = *row.answer;
                // The answer has to carry the id of the hello that was read. With another id it
                // would be ignored like the reply to 77 written just above, and the handshake
                // would run into its time limit.
                answer["id"] = hello["id"];
                co_await conn->send(answer);
            } else if (row.close) {
                conn->close();
            }
            // Either event settles the row. A row with neither an answer nor a close ends here
            // through the 300 ms hello limit, which is also the figure its expected message names.
            co_await eventually([&] {
                return rig.sink->count("gateway.connected") + rig.sink->count("gateway.connection_error") > 0;
            });
            if (row.request) {
                auto outcome = start_request(io, rig.manager, "session.list", json::object());
                co_await answered(outcome);
                if (outcome->has_value())
                    after = **outcome;
            }
            rig.daemon.stop();
        });
        // A lost attempt is dialled again after 20 ms, so more errors may have gathered by now.
        // The checks therefore look at the first one and do not expect an exact number.
        auto errors = rig.sink->params_of("gateway.connection_error");
        if (row.connection_error) {
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors[0]["message"], *row.connection_error);
            EXPECT_EQ(errors[0]["fatal"], row.fatal);
            // Only a lost connection says whether signing in would help.
            EXPECT_EQ(errors[0].contains("needs_sign_in"), !row.fatal);
            EXPECT_EQ(rig.sink->count("gateway.connected"), 0u);
        } else {
            EXPECT_TRUE(errors.empty());
            ASSERT_EQ(rig.sink->count("gateway.connected"), 1u);
            // The event carries the daemon's result as it came. That is null for the daemon that
            // sent just an error, and the object with x for the one that sent a result beside its
            // error.
            EXPECT_EQ(rig.sink->params_of("gateway.connected")[0], *row.connected);
        }
        if (row.request) {
            ASSERT_TRUE(after);
            EXPECT_EQ(*after, *row.request);
        }
        // The name is turned into a std::string so that the texts are compared; two plain char
        // pointers would be compared by address.
        if (row.name == std::string("another protocol")) {
            EXPECT_EQ(rig.sink->params_of("gateway.protocol_mismatch"), (std::vector<json> { { { "client", 1 }, { "gateway", 2 } } }));
        }
        // Comparing an optional with a plain value is false when the optional is empty, so rows
        // without a follow-up request skip this check without a separate test.
        if (row.request == too_old) {
            EXPECT_EQ(rig.sink->params_of("gateway.compat").at(0)["status"], "too_old");
        }
    }
}

// Connects every peer-to-peer dial to the scripted daemon's socket.
class SocketP2pDialer final : public gateway::P2pDialer {
public:
    explicit SocketP2pDialer(fs::path path)
        : m_path(std::move(path))
    {
    }
    // Opens the socket through the ordinary dial function and then puts the peer-to-peer target on
    // the stream, so that the manager gets back a stream for the kind of host it asked for. A
    // failed dial is passed on unchanged, as there is no stream to relabel.
    asio::awaitable<std::expected<gateway::DialedStream, std::string>> dial(gateway::P2pTarget const& target) override
    {
        auto dialed = co_await gateway::dial(ConnectTarget::socket(m_path));
        if (dialed)
            dialed->target = ConnectTarget(target);
        co_return dialed;
    }

private:
    fs::path m_path;
};

// A peer-to-peer connection authenticates before it says hello: with the token when the target has
// one, otherwise in account mode. Success depends on there being no error member, not on the
// result's value: a result of false is accepted, while an error that is null still refuses the
// token. Wrong credentials and a daemon that is too old are fatal; an account check that failed
// for now and a time-out are not.
TEST(Gateway, AuthStepOfPeerToPeerConnections)
{
    struct Row {
        char const* name;
        std::optional<std::string> token;
        std::string auth_line;
        std::optional<json> answer; // nothing: silent
        std::optional<std::string> connection_error;
        bool fatal = false;
    };
    std::vector<Row> const rows {
        { "a token accepted", "t1", R"({"id":1,"method":"auth","params":{"token":"t1"}})", json { { "result", { { "ok", true } } } },
            std::nullopt },
        { "account mode accepted with a result of false", std::nullopt, R"({"id":1,"method":"auth","params":{"account":true}})",
            json { { "result", false } }, std::nullopt },
        { "the account could not be checked", std::nullopt, R"({"id":1,"method":"auth","params":{"account":true}})",
            json { { "error", { { "code", -32003 }, { "message", "later" } } } }, "Couldn't check your account \u2014 try again", false },
        { "another account", std::nullopt, R"({"id":1,"method":"auth","params":{"account":true}})",
            json { { "error", { { "code", -32002 }, { "message", "x" } } } }, "Sign in with the account this machine is linked to", true },
        { "a token refused with a null error", "t1", R"({"id":1,"method":"auth","params":{"token":"t1"}})", json { { "error", nullptr } },
            "gateway rejected token (authentication failed)", true },
        { "account mode refused by an old daemon", std::nullopt, R"({"id":1,"method":"auth","params":{"account":true}})",
            json { { "error", { { "code", -32601 } } } },
            "This machine's gateway is too old to sign in with an account: update it, or pair it with a pairing string", true },
        { "no answer", "t1", R"({"id":1,"method":"auth","params":{"token":"t1"}})", std::nullopt, "auth handshake timed out", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        asio::io_context io;
        Rig rig(io);
        // The dialer is installed for the whole process and not for one manager. It has to be in
        // place before connect starts a dial, and it is taken out again after the run so that no
        // later test dials the socket of a daemon that is gone.
        gateway::install_p2p_dialer(std::make_shared<SocketP2pDialer>(rig.daemon.path()));
        gateway::P2pTarget target;
        // Fills in the target without being contacted: the installed dialer goes to the local
        // socket whatever relays are listed.
        target.relays = { "https://relay.example/" };
        target.token = row.token;
        std::vector<std::string> lines;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            co_await rig.manager.connect("p2p:x", ConnectTarget(target), rig.sink);
            auto conn = co_await rig.daemon.accept();
            auto auth = co_await conn->read_request();
            if (row.answer) {
                json answer = *row.answer;
                answer["id"] = auth["id"];
                co_await conn->send(answer);
            }
            // Greeting is tied to an accepted auth, because after a refusal or a time-out the
            // client sends no hello and greet would wait for a line that does not come.
            if (!row.connection_error)
                co_await conn->greet();
            co_await eventually([&] {
                return rig.sink->count("gateway.connected") + rig.sink->count("gateway.connection_error") > 0;
            });
            lines = conn->lines;
            rig.daemon.stop();
        });
        gateway::install_p2p_dialer(nullptr);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], row.auth_line);
        auto errors = rig.sink->params_of("gateway.connection_error");
        if (!row.connection_error) {
            EXPECT_TRUE(errors.empty());
            ASSERT_EQ(lines.size(), 2u);
            // Auth and hello draw on one counter, so the hello is number 2 here where a plain
            // socket connection gives it number 1.
            EXPECT_EQ(lines[1], R"({"id":2,"method":"hello","params":{"client_version":"0.1.1","protocol":1}})");
        } else {
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors[0]["message"], *row.connection_error);
            EXPECT_EQ(errors[0]["fatal"], row.fatal);
        }
    }
}

// All rows share one connection, which also proves that the odd replies and the junk lines of one
// round leave the next round unharmed.
TEST(Gateway, ResponsesReachTheirCallers)
{
    struct Row {
        char const* name;
        json body; // the response's members besides "id"
        RequestReply reply;
    };
    // An error member decides the outcome even beside a result, and a reply with neither counts as
    // null. A code that is not a whole number in the signed 64-bit range becomes -1: 1.5 does, and
    // so does 9223372036854775808, which is one more than the largest such number. A missing
    // message becomes "unknown error", and an error that is a bare string loses both parts in the
    // same way.
    std::vector<Row> const rows {
        { "a result", { { "result", { { "a", 1 } } } }, json { { "a", 1 } } },
        { "neither result nor error", json::object(), json(nullptr) },
        { "an error wins over a result", { { "error", { { "code", -32000 }, { "message", "boom" } } }, { "result", 1 } },
            std::unexpected(GatewayError::rpc(-32000, "boom")) },
        { "a code with a fraction and no message", { { "error", { { "code", 1.5 } } } }, std::unexpected(GatewayError::rpc(-1, "unknown error")) },
        { "a code beyond the signed range", { { "error", { { "code", 9223372036854775808ull }, { "message", "m" } } } },
            std::unexpected(GatewayError::rpc(-1, "m")) },
        { "an error that is not an object", { { "error", "bad" } }, std::unexpected(GatewayError::rpc(-1, "unknown error")) },
    };
    asio::io_context io;
    Rig rig(io);
    std::vector<std::optional<RequestReply>> replies;
    bool still_connected = false;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await rig.connected();
        for (auto const& row : rows) {
            auto outcome = start_request(io, rig.manager, "m", json::object());
            auto request = co_await conn->read_request();
            // Lines of no known kind are dropped; the connection stays.
            co_await conn->write("garbage\n \t \n{\"id\":-1}\n{\"id\":\"3\"}\n{\"id\":1.5}\n[]\n{}\n{\"method\":7,\"id\":99999}\n");
            json response = row.body;
            response["id"] = request["id"];
            // The line ends in a carriage return and a newline, so the reader is also shown to
            // accept the extra character before the line break.
            co_await conn->write(response.dump() + "\r\n");
            co_await answered(outcome);
            // A row without a reply is stored as an empty entry and not skipped, so that position
            // i in the replies still belongs to row i when they are compared below.
            replies.push_back(*outcome ? std::optional<RequestReply>(**outcome) : std::nullopt);
        }
        // A string method makes a notification, whatever else the object holds.
        json const notification = { { "id", 5 }, { "method", "event" }, { "params", { { "seq", 3 } } } };
        // Hello took id 1 and the six rows took 2 to 7, so 5 is an id that really was in use. The
        // string method still makes this an event and not a second answer to that request.
        co_await conn->send(notification);
        co_await eventually([&] { return rig.sink->count("event") > 0; });
        still_connected = rig.sink->count("gateway.connection_error") == 0;
    });
    ASSERT_EQ(replies.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        ASSERT_TRUE(replies[i]);
        EXPECT_EQ(*replies[i], rows[i].reply);
    }
    EXPECT_EQ(rig.sink->params_of("event"), (std::vector<json> { { { "seq", 3 } } }));
    EXPECT_TRUE(still_connected);
}

// An answer nested too deeply to be read ends its request at once, with an error the page shows,
// and the connection stays.
TEST(Gateway, AnAnswerTooDeepToReadEndsItsRequestAtOnce)
{
    asio::io_context io;
    Rig rig(io);
    std::optional<RequestReply> reply;
    bool still_connected = false;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await rig.connected();
        auto outcome = start_request(io, rig.manager, "m", json::object());
        auto request = co_await conn->read_request();
        // The brackets are balanced, so the text is well-formed JSON and is refused for its depth
        // of 200 alone. The id stands before the result in the line, outside the nested part.
        auto const deep = std::string(200, '[') + std::string(200, ']');
        co_await conn->write("{\"id\":" + request["id"].dump() + ",\"result\":" + deep + "}\n");
        // Well before the request's own deadline.
        if (co_await answered(outcome, 5s))
            reply = **outcome;
        auto next = start_request(io, rig.manager, "m", json::object());
        auto second = co_await conn->read_request();
        co_await conn->write("{\"id\":" + second["id"].dump() + ",\"result\":1}\n");
        // The second condition is looked at only when the first one held, so an unanswered request
        // gives false here and does not read an empty reply. An ordinary answer arriving on the
        // same connection is the proof that the deep one did not close it.
        still_connected = co_await answered(next) && **next == RequestReply(json(1));
    });
    ASSERT_TRUE(reply);
    ASSERT_FALSE(reply->has_value());
    // The error has to be of the transport kind, not a time-out, which shows that the bad answer
    // itself ended the request. Only the start of its message is compared, as the rest is the
    // reader's own wording of the reason.
    auto const* transport = std::get_if<GatewayError::Transport>(&reply->error().kind);
    ASSERT_TRUE(transport) << reply->error().text();
    EXPECT_TRUE(transport->message.starts_with("the gateway's answer could not be read: ")) << transport->message;
    EXPECT_TRUE(still_connected);
}

// The page receives the result as the compact text of its value, keys in ascending order, however
// the daemon spelt it; a native caller receives the value itself.
TEST(Gateway, ThePageReceivesTheResultAsTheCompactTextOfItsValue)
{
    struct Row {
        char const* name;
        std::string response; // "ID" stands for the request's id
        std::expected<std::string, json> page;
    };
    std::vector<Row> const rows {
        { "a compact result", R"({"id":ID,"result":{"a":[1,true,null],"b":"x"}})", R"({"a":[1,true,null],"b":"x"})" },
        { "spaces, escapes and number spellings", "{ \"id\" : ID , \"result\" : { \"a\" : \"\\u00e9\\/\\u001F\" , \"b\" : [ 1E2 , 2.50 , -0 ] } }",
            "{\"a\":\"\xc3\xa9/\\u001f\",\"b\":[100.0,2.5,0]}" },
        { "keys out of order", R"({"result":{"b":1,"a":{"d":2,"c":3}},"id":ID})", R"({"a":{"c":3,"d":2},"b":1})" },
        { "an escaped key", R"({"id":ID,"result":{"\u0062":1,"a":2}})", R"({"a":2,"b":1})" },
        { "a scalar", R"({"id":ID,"result":"done"})", R"("done")" },
        { "neither result nor error", R"({"id":ID})", "null" },
        { "an error reply", R"({"error":{"code":-32000,"message":"boom"},"id":ID})",
            std::unexpected(GatewayError::rpc(-32000, "boom").to_json()) },
        { "an error beside a result", R"({"error":{"code":1,"message":"m"},"id":ID,"result":2})",
            std::unexpected(GatewayError::rpc(1, "m").to_json()) },
    };
    asio::io_context io;
    Rig rig(io);
    std::vector<std::optional<std::expected<std::string, json>>> pages;
    std::vector<std::optional<RequestReply>> natives;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await rig.connected();
        for (auto const& row : rows) {
            // The page and the native caller ask the same thing at the same time. Both requests
            // get the same body, each under its own id, so it does not matter which of the two the
            // daemon reads first.
            auto page = start_page_request(io, rig.manager, "m", json::object());
            auto native = start_request(io, rig.manager, "m", json::object());
            for (int i = 0; i < 2; ++i) {
                auto request = co_await conn->read_request();
                auto line = row.response;
                // Replaces the first ID in the template with the number that was read. The
                // templates hold it once, in upper case, so the lower-case member name "id" is
                // left alone.
                line.replace(line.find("ID"), 2, request["id"].dump());
                co_await conn->write(line + "\n");
            }
            co_await eventually([&] { return page->has_value() && native->has_value(); });
            pages.push_back(*page);
            natives.push_back(*native);
        }
    });
    ASSERT_EQ(pages.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        ASSERT_TRUE(pages[i] && natives[i]);
        EXPECT_EQ(*pages[i], rows[i].page);
        // The native caller's value is what the page's text was written from.
        if (rows[i].page) {
            ASSERT_TRUE(natives[i]->has_value());
            EXPECT_EQ(gateway::detail::compact_json(**natives[i]), *rows[i].page);
        } else {
            ASSERT_FALSE(natives[i]->has_value());
            // The page gets an error as JSON while the native caller gets a GatewayError, so the
            // latter is converted before the two are compared.
            EXPECT_EQ(natives[i]->error().to_json(), rows[i].page.error());
        }
    }
}

// Being in flight means written to the daemon and not yet answered. Such requests fail when the
// connection goes, and do not wait for their deadlines or for the next connection.
TEST(Gateway, RequestsInFlightFailAtOnceWhenTheConnectionIsLost)
{
    asio::io_context io;
    Rig rig(io);
    LogCapture log;
    std::vector<Outcome> outcomes;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await rig.connected();
        for (auto method : { "a", "b", "c" })
            outcomes.push_back(start_request(io, rig.manager, method, json::object()));
        // All three are read before the close, which makes sure that they had been written. A
        // request still in the queue at that moment would be kept for the next connection and
        // would not fail here.
        for (int i = 0; i < 3; ++i)
            (void)co_await conn->read_request();
        conn->close();
        for (auto& outcome : outcomes)
            co_await answered(outcome, 2s);
        rig.daemon.stop();
    });
    for (auto& outcome : outcomes) {
        ASSERT_TRUE(outcome->has_value());
        EXPECT_EQ(**outcome, RequestReply(std::unexpected(GatewayError::transport("connection lost"))));
    }
    // One log line for each of the three requests. The callers are told "connection lost", while
    // the page's event below gives the cause seen by the reader, "connection closed by peer".
    EXPECT_EQ(log.matching("failing in-flight request: connection lost").size(), 3u);
    auto errors = rig.sink->params_of("gateway.connection_error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0]["message"], "connection closed by peer");
}

// A request starts with 400 ms and adds its wait_ms, which counts for at most 600 ms. With wait_ms
// 600 the limit is 1000 ms, so an answer at 700 ms is in time; with 5000 it is still 1000 ms, so
// one at 1400 ms is late. Bytes of an unfinished line can push the deadline on, up to 2500 ms in
// all.
TEST(Gateway, Deadlines)
{
    Timing timing = fast();
    timing.request_base = 400ms;
    timing.wait_cap = 600ms;
    timing.activity_window = 250ms;
    timing.request_cap = 2500ms;

    struct Row {
        char const* name;
        json params;
        // How the daemon answers the request with id `id`.
        std::function<asio::awaitable<void>(FakeConn&, json const& id)> answer;
        bool answered;
        // For a request that times out: the least it must have waited, which its error reports.
        std::uint64_t waited_ms = 400;
    };
    // The default of 40 characters is the length the final comparison expects, so a row that
    // should be answered has to use it.
    auto reply_line = [](json const& id, std::size_t size = 40) {
        return json { { "id", id }, { "result", std::string(size, 'r') } }.dump() + "\n";
    };
    // Writes the answer one byte at a time.
    auto trickle = [reply_line](std::chrono::milliseconds every, std::size_t size) {
        // The returned lambda is a coroutine and reads its captures from the closure after every
        // pause. It therefore captures by value, and the row's std::function holds the closure for
        // as long as the table lives. With 40 characters the line is 61 bytes, about 1.2 s at 20
        // ms a byte: past the 400 ms base and below the 2500 ms cap. With 4000 characters it would
        // take over 80 s.
        return [=](FakeConn& conn, json const& id) -> asio::awaitable<void> {
            auto const line = reply_line(id, size);
            for (std::size_t i = 0; i < line.size(); ++i) {
                co_await gateway::testing::sleep(every);
                // A write that fails means the client has closed the connection, so there is no
                // point in sending the rest.
                if (!co_await conn.write(std::string(1, line[i])))
                    co_return;
            }
        };
    };
    std::vector<Row> rows {
        { "an answer in time", json::object(),
            [&](FakeConn& conn, json const& id) -> asio::awaitable<void> {
                co_await gateway::testing::sleep(100ms);
                co_await conn.write(reply_line(id));
            },
            true },
        { "no answer", json::object(), [](FakeConn&, json const&) -> asio::awaitable<void> { co_return; }, false },
        { "a wait allowance covers a long poll", json { { "wait_ms", 600 } },
            [&](FakeConn& conn, json const& id) -> asio::awaitable<void> {
                co_await gateway::testing::sleep(700ms);
                co_await conn.write(reply_line(id));
            },
            true },
        { "a wait allowance that is not a whole number gives none", json { { "wait_ms", 600.5 } },
            [&](FakeConn& conn, json const& id) -> asio::awaitable<void> {
                co_await gateway::testing::sleep(700ms);
                co_await conn.write(reply_line(id));
            },
            false },
        { "an answer still arriving keeps the request alive", json::object(), trickle(20ms, 40), true },
        { "a whole line read just before the deadline does not extend it", json::object(),
            [&](FakeConn& conn, json const& id) -> asio::awaitable<void> {
                co_await gateway::testing::sleep(300ms);
                json const event = { { "method", "event" }, { "params", nullptr } };
                co_await conn.send(event);
                co_await gateway::testing::sleep(400ms);
                co_await conn.write(reply_line(id));
            },
            false },
        { "an answer that goes on past the cap is cut there", json::object(), trickle(20ms, 4000), false, 2500 },
        { "a wait allowance beyond its cap is cut to the cap", json { { "wait_ms", 5000 } },
            [&](FakeConn& conn, json const& id) -> asio::awaitable<void> {
                co_await gateway::testing::sleep(1400ms);
                co_await conn.write(reply_line(id));
            },
            false, 1000 },
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        asio::io_context io;
        Rig rig(io, timing);
        std::optional<RequestReply> reply;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            auto conn = co_await rig.connected();
            auto outcome = start_request(io, rig.manager, "m", row.params);
            auto request = co_await conn->read_request();
            // The daemon's part runs as a task beside this one, because the reply has to be
            // awaited while a slow answer is still being sent. Some rows answer long after the
            // request has timed out.
            asio::co_spawn(io, row.answer(*conn, request["id"]), asio::detached);
            co_await answered(outcome);
            reply = **outcome;
        });
        ASSERT_TRUE(reply);
        if (row.answered) {
            EXPECT_EQ(*reply, RequestReply(json(std::string(40, 'r'))));
        } else {
            // The time it really waited is reported, whatever extended the deadline.
            ASSERT_FALSE(reply->has_value());
            auto const* timeout = std::get_if<GatewayError::Timeout>(&reply->error().kind);
            ASSERT_TRUE(timeout) << reply->error().text();
            EXPECT_EQ(timeout->host_id, "local");
            // The lower bound shows that the request was not cut short, and the upper one leaves a
            // second for a busy machine. For the row cut at the cap that means 2500 up to 3500 ms,
            // so an error that reported the 400 ms base would fail.
            EXPECT_GE(timeout->ms, row.waited_ms);
            EXPECT_LT(timeout->ms, row.waited_ms + 1000);
        }
    }
}

// Requests in flight together share their host's deadline timer: one that comes later with a
// nearer deadline still times out at its own, and one answered after both is answered.
TEST(Gateway, RequestsInFlightTogetherEachKeepTheirOwnDeadline)
{
    // The three limits are the 300 ms base plus each request's own allowance: 300 + 900 = 1200 ms
    // for far, 300 ms for near, and 300 + 3000 = 3300 ms for kept. The cap on allowances is raised
    // to 3000 ms so that the last one counts in full.
    Timing timing = fast();
    timing.request_base = 300ms;
    timing.wait_cap = 3000ms;
    asio::io_context io;
    Rig rig(io, timing);
    std::optional<RequestReply> far;
    std::optional<RequestReply> near;
    std::optional<RequestReply> kept;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await rig.connected();
        // The request with the later deadline is sent first on purpose. The one after it has to
        // bring the shared timer forward, which would go unnoticed if they were sent in order of
        // their deadlines.
        auto far_outcome = start_request(io, rig.manager, "far", json { { "wait_ms", 900 } });
        auto near_outcome = start_request(io, rig.manager, "near", json::object());
        auto kept_outcome = start_request(io, rig.manager, "kept", json { { "wait_ms", 3000 } });
        (void)co_await conn->read_request();
        (void)co_await conn->read_request();
        // Lines arrive in the order in which the requests were queued, so the third one read
        // belongs to kept. It is answered after far has timed out at about 1200 ms, well before
        // its own limit of 3300 ms.
        auto const last = co_await conn->read_request();
        co_await answered(near_outcome);
        near = **near_outcome;
        co_await answered(far_outcome);
        far = **far_outcome;
        json const result = "done";
        co_await conn->reply(last, result);
        co_await answered(kept_outcome);
        kept = **kept_outcome;
    });
    // Anything but a time-out counts as 0 ms and so fails the lower bounds below. A missing reply,
    // a result or another kind of error needs no check of its own.
    auto waited = [](std::optional<RequestReply> const& reply) -> std::uint64_t {
        if (!reply || reply->has_value())
            return 0;
        auto const* timeout = std::get_if<GatewayError::Timeout>(&reply->error().kind);
        return timeout ? timeout->ms : 0;
    };
    EXPECT_GE(waited(near), 300u);
    // The bound lies under far's 1200 ms, so near cannot have been waiting for far's deadline. In
    // the same way far's bound of 2200 ms lies under kept's 3300 ms.
    EXPECT_LT(waited(near), 1100u);
    EXPECT_GE(waited(far), 1200u);
    EXPECT_LT(waited(far), 2200u);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, RequestReply(json("done")));
}

// A ping is a hello request sent when the connection has been quiet for a while, and one that gets
// no pong within the 150 ms interval ends the connection. Other traffic from the daemon counts as
// a sign of life: it puts off the verdict, and no second ping is sent while the first is open.
TEST(Gateway, HealthPings)
{
    Timing timing = fast();
    timing.health_interval = 150ms;
    struct Row {
        char const* name;
        // What the daemon does after the handshake, for about 1.2 s.
        std::function<asio::awaitable<void>(FakeConn&)> behave;
        std::optional<std::string> lost;
        std::size_t pings_at_least;
        std::optional<std::size_t> pings_at_most;
    };
    std::vector<Row> rows {
        { "a silent daemon is declared dead",
            [](FakeConn& conn) -> asio::awaitable<void> {
                // Goes on reading so that the ping is taken off the socket and shows among the
                // lines, but answers nothing.
                while (co_await conn.read_line()) { }
            },
            "health ping to `local` timed out (no pong within 150ms)", 1, 1 },
        { "a daemon that answers stays",
            [](FakeConn& conn) -> asio::awaitable<void> {
                while (true) {
                    auto ping = co_await conn.read_request();
                    // A null request marks the end of the connection. Without this check the loop
                    // would go on replying to nothing after the daemon is stopped.
                    if (ping.is_null())
                        co_return;
                    co_await conn.reply(ping, FakeConn::default_hello());
                }
            },
            std::nullopt, 4, std::nullopt },
        { "a daemon that keeps talking is waited for, with one ping",
            [](FakeConn& conn) -> asio::awaitable<void> {
                // Reading runs in a task of its own, so that the talking below goes on whether or
                // not a line has come in. The 60 lines at 30 ms apart last about 1.8 s, longer
                // than the 1.2 s watched, so the daemon does not fall silent within the test.
                asio::co_spawn(co_await asio::this_coro::executor, [&conn]() -> asio::awaitable<void> {
                    while (co_await conn.read_line()) { }
                }, asio::detached);
                for (int i = 0; i < 60; ++i) {
                    co_await gateway::testing::sleep(30ms);
                    if (!co_await conn.write("{\"method\":\"event\",\"params\":{}}\n"))
                        co_return;
                }
            },
            std::nullopt, 1, 1 },
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        asio::io_context io;
        Rig rig(io, timing);
        std::vector<std::string> lines;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            auto conn = co_await rig.connected();
            asio::co_spawn(io, row.behave(*conn), asio::detached);
            // Eight intervals of 150 ms fit into this time. The daemon that answers is required to
            // have seen just four pings, which leaves room for a slow machine.
            co_await gateway::testing::sleep(1200ms);
            lines = conn->lines;
            rig.daemon.stop();
        });
        std::size_t pings = 0;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            auto line = json::parse(lines[i]);
            EXPECT_EQ(line["method"], "hello");
            EXPECT_EQ(line["id"], i + 1);
            ++pings;
        }
        EXPECT_GE(pings, row.pings_at_least);
        if (row.pings_at_most) {
            EXPECT_LE(pings, *row.pings_at_most);
        }
        auto errors = rig.sink->params_of("gateway.connection_error");
        if (row.lost) {
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors[0]["message"], *row.lost);
            // The health event is sent once, when the daemon is given up on; a connection that
            // stays produces none at all, not even a healthy one.
            EXPECT_EQ(rig.sink->params_of("gateway.health"), (std::vector<json> { { { "healthy", false } } }));
        } else {
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(rig.sink->count("gateway.health"), 0u);
        }
    }
}

// Reads the waits out of the log in the order they were taken, since the events sent to the page
// do not carry them. A retry line without a number is passed over, so the size of the list counts
// waits and not lines.
std::vector<int> logged_backoffs(LogCapture const& log)
{
    std::vector<int> backoffs;
    std::regex const pattern("backoff_ms=(\\d+)");
    for (auto const& line : log.matching("gateway connection lost, retrying")) {
        std::smatch match;
        if (std::regex_search(line, match, pattern))
            backoffs.push_back(std::stoi(match[1]));
    }
    return backoffs;
}

// No socket exists at first, so each dial fails at once and the waits can be seen growing: 20, 40,
// 80, then 160 from the fourth on. A completed handshake sets the next wait back to 20.
TEST(Gateway, RedialsWithADoublingBackoffThatAHandshakeResets)
{
    asio::io_context io;
    TempDir dir;
    auto const socket = dir.path() / "gw.sock";
    auto sink = std::make_shared<RecordingSink>();
    GatewayManager manager(io.get_executor(), fast());
    LogCapture log;
    std::vector<int> before_handshake;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await manager.connect("local", ConnectTarget::socket(socket), sink);
        co_await eventually([&] { return sink->count("gateway.connection_error") >= 7; });
        before_handshake = logged_backoffs(log);
        // The daemon comes up: the next dial connects; losing that connection starts over.
        FakeGateway daemon(io, socket);
        auto conn = co_await daemon.accept();
        co_await conn->greet();
        co_await eventually([&] { return sink->count("gateway.connected") > 0; });
        conn->close();
        // With the daemon stopped as well, the redials fail again and a fresh row of waits builds
        // up in the log. The wait below asks for two more than were there before the handshake.
        daemon.stop();
        co_await eventually([&] { return logged_backoffs(log).size() >= before_handshake.size() + 2; });
    });
    ASSERT_GE(before_handshake.size(), 7u);
    // More than seven waits may have been logged by the time the copy was taken. The check is
    // about the first seven, so the rest is cut off.
    before_handshake.resize(7);
    EXPECT_EQ(before_handshake, (std::vector<int> { 20, 40, 80, 160, 160, 160, 160 }));
    auto const all = logged_backoffs(log);
    // The search skips the first seven waits, which begin with a 20 of their own. Without a reset
    // the waits would stay at 160 from there on, so any later 20 shows that the row began again.
    auto const after_loss = std::find(all.begin() + 7, all.end(), 20);
    EXPECT_NE(after_loss, all.end()) << "no backoff started again from the beginning";
    auto const errors = sink->params_of("gateway.connection_error");
    // The missing socket file gives the system's error 2. The event is compared as a whole, so a
    // member added to it has to be added here too.
    EXPECT_EQ(errors[0], (json { { "message", "connect failed: No such file or directory (os error 2)" }, { "fatal", false },
                             { "needs_sign_in", false } }));
}

TEST(Gateway, ConnectAgainWhileDisconnectedDialsAtOnce)
{
    Timing timing = fast();
    timing.backoff_initial = 2s;
    timing.backoff_max = 2s;
    asio::io_context io;
    TempDir dir;
    // In a folder made only after the first dial failed, which no watch of the actor sees: only
    // the second connect can bring the dial before the back-off ends.
    auto const socket = dir.path() / "later" / "gw.sock";
    auto sink = std::make_shared<RecordingSink>();
    GatewayManager manager(io.get_executor(), timing);
    LogCapture log;
    bool connected = false;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await manager.connect("local", ConnectTarget::socket(socket), sink);
        // The first error shows that the dial has failed and that the actor is entering its 2 s
        // wait, the state the second connect is meant to cut short.
        co_await eventually([&] { return sink->count("gateway.connection_error") >= 1; });
        fs::create_directories(socket.parent_path());
        FakeGateway daemon(io, socket);
        // Without the second connect, the next dial would come only after the 2 s backoff.
        co_await manager.connect("local", ConnectTarget::socket(socket), sink);
        auto conn = co_await daemon.accept();
        co_await conn->greet();
        // The limit is half the back-off, so a connection that came through the ordinary redial
        // would arrive too late to count.
        connected = co_await eventually([&] { return sink->count("gateway.connected") > 0; }, 1s);
        daemon.stop();
    });
    EXPECT_TRUE(connected);
    EXPECT_EQ(log.matching("reconnect requested; dialing now").size(), 1u);
}

// Connects every peer-to-peer dial to the scripted daemon's socket, except the first `stalled`,
// which hang until they are dropped, as a dial into a relay session that has gone silent does.
class StallingDialer final : public gateway::P2pDialer {
public:
    StallingDialer(fs::path path, int stalled)
        : m_socket(std::move(path))
        , m_stalled(stalled)
    {
    }
    asio::awaitable<std::expected<gateway::DialedStream, std::string>> dial(gateway::P2pTarget const& target) override
    {
        // The counter is read before it is raised. With stalled at 1, the first dial sees 0 and
        // hangs, and the second sees 1 and goes to the socket. With stalled at 0 every dial
        // connects.
        if (m_dials++ < m_stalled) {
            // A timer set to the latest possible time does not run out, so this wait ends by being
            // cancelled or by the coroutine being destroyed. The tuple form hands a cancellation
            // back as a value and not as an exception, which lets the function finish with an
            // ordinary error.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
            co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            co_return std::unexpected(std::string("the stalled dial ended"));
        }
        co_return co_await m_socket.dial(target);
    }
    int dials() const { return m_dials; }

private:
    SocketP2pDialer m_socket;
    int m_stalled;
    // Raised where the dial runs and read by the test, which waits on it to learn that a dial has
    // begun. It counts hanging dials and real ones alike.
    std::atomic<int> m_dials = 0;
};

// Connect while an attempt hangs before its handshake is done drops that attempt and dials again
// at once. Every limit and back-off is an hour here, so only the fresh dial can connect. The
// dropped attempt tells the page nothing and lets go of its stream.
TEST(Gateway, ConnectDuringAStalledAttemptDialsAgainAtOnce)
{
    // The two rows stop the attempt at different depths: inside the dial, before there is any
    // stream, and in the auth step, with an open stream that has to be let go.
    struct Row {
        char const* name;
        bool stalls_in_dial; // else the daemon takes the connection and never answers its auth
    };
    std::vector<Row> const rows {
        { "a dial that never returns", true },
        { "an auth that is never answered", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Timing timing = fast();
        timing.auth_token_timeout = 1h;
        timing.hello_timeout = 1h;
        timing.backoff_initial = 1h;
        timing.backoff_max = 1h;
        asio::io_context io;
        Rig rig(io, timing);
        auto dialer = std::make_shared<StallingDialer>(rig.daemon.path(), row.stalls_in_dial ? 1 : 0);
        gateway::install_p2p_dialer(dialer);
        gateway::P2pTarget target;
        target.relays = { "https://relay.example/" };
        target.token = "t1";
        LogCapture log;
        bool connected = false;
        // Starts with a text so that three results stay apart: never read, a line that was
        // received, and nothing, which means that the stream ended.
        std::optional<std::string> after_drop = std::string("not read");
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            co_await rig.manager.connect("p2p:x", ConnectTarget(target), rig.sink);
            std::shared_ptr<FakeConn> stalled;
            if (row.stalls_in_dial) {
                // Waits until the dial has really begun. A second connect before that would not
                // meet an attempt in progress, and the test would not show that one is dropped.
                co_await eventually([&] { return dialer->dials() == 1; });
            } else {
                stalled = co_await rig.daemon.accept();
                co_await stalled->read_request();
            }
            co_await rig.manager.connect("p2p:x", ConnectTarget(target), rig.sink);
            auto conn = co_await rig.daemon.accept();
            auto auth = co_await conn->read_request();
            json const accepted = { { "ok", true } };
            co_await conn->reply(auth, accepted);
            co_await conn->greet();
            connected = co_await eventually([&] { return rig.sink->count("gateway.connected") > 0; }, 30s);
            if (stalled)
                after_drop = co_await stalled->read_line();
            rig.daemon.stop();
        });
        gateway::install_p2p_dialer(nullptr);
        EXPECT_TRUE(connected);
        // One dial was dropped and one went through. A third would mean that the request to dial
        // again had started more than one attempt.
        EXPECT_EQ(dialer->dials(), 2);
        EXPECT_EQ(rig.sink->count("gateway.connection_error"), 0u);
        EXPECT_EQ(log.matching("reconnect requested; dialing again now").size(), 1u);
        if (!row.stalls_in_dial) {
            EXPECT_EQ(after_drop, std::nullopt) << "the dropped attempt's stream is still open";
        }
    }
}

// A daemon on this computer that comes back is dialled the moment its socket is made, not when the
// back-off ends; one that has bound its socket but does not listen yet is tried again soon.
TEST(Gateway, ASocketMadeAgainIsDialledAtOnce)
{
    struct Row {
        char const* name;
        bool listens_late;
    };
    Row const rows[] = {
        { "a daemon that listens as it binds", false },
        { "a daemon that binds, then listens a moment later", true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Timing timing = fast();
        // Far longer than the test waits: only the socket's appearance can bring the dial.
        timing.backoff_initial = 10min;
        timing.backoff_max = 10min;
        asio::io_context io;
        TempDir dir;
        auto const socket = dir.path() / "gw.sock";
        auto sink = std::make_shared<RecordingSink>();
        GatewayManager manager(io.get_executor(), timing);
        LogCapture log;
        bool connected = false;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            co_await manager.connect("local", ConnectTarget::socket(socket), sink);
            // The folder exists but the socket does not, so the first dial fails and the actor
            // goes into its ten-minute wait while it watches for the file.
            co_await eventually([&] { return sink->count("gateway.connection_error") >= 1; });
            std::shared_ptr<FakeConn> conn;
            if (!row.listens_late) {
                FakeGateway daemon(io, socket);
                conn = co_await daemon.accept();
                co_await conn->greet();
            } else {
                // Plain system calls are used here because binding makes the file while listening
                // makes it answer, and this row needs a pause between the two. The scripted daemon
                // is ready as soon as it is created.
                int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un address {};
                address.sun_family = AF_UNIX;
                // One byte less than the field is copied, and the structure was zeroed before, so
                // the path ends in a zero even if it fills the rest.
                std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
                EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
                // Refused while it does not listen, and tried again without the back-off.
                co_await eventually([&] { return !log.matching("backoff_ms=20").empty(); });
                EXPECT_EQ(::listen(fd, 8), 0);
                // The acceptor takes over the descriptor and closes it when it goes out of scope,
                // so there is no separate close. The connection it accepted is independent of it
                // and stays open.
                asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol(), fd);
                auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
                conn = std::make_shared<FakeConn>(std::move(accepted));
                co_await conn->greet();
            }
            connected = co_await eventually([&] { return sink->count("gateway.connected") > 0; }, 30s);
        }, 90s);
        EXPECT_TRUE(connected);
        // The message appears once even in the row with several refused tries, so it marks the
        // return of the socket and not each dial.
        EXPECT_EQ(log.matching("gateway socket is back; dialing now host_id=local").size(), 1u);
        // Only the first loss reached the page: a socket not yet listening is not news.
        EXPECT_EQ(sink->count("gateway.connection_error"), 1u);
    }
}

TEST(Gateway, ANewTargetRedialsAtOnceAndTheSameTargetChangesNothing)
{
    asio::io_context io;
    Rig rig(io);
    FakeGateway other(io, rig.dir.path() / "other.sock");
    LogCapture log;
    std::vector<std::string> methods_before;
    std::vector<std::string> methods_after;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        auto first = co_await rig.connected();
        // The same target again: nothing happens.
        co_await rig.connect();
        // Leaves time for a wrong redial or a repeated event to show before the list is copied. An
        // event that does not come cannot be waited for in any other way.
        co_await gateway::testing::sleep(100ms);
        methods_before = rig.sink->methods();

        co_await rig.manager.connect("local", ConnectTarget::socket(other.path()), rig.sink);
        auto second = co_await other.accept();
        co_await second->greet();
        co_await eventually([&] { return rig.sink->count("gateway.connected") == 2; });
        methods_after = rig.sink->methods();
        // The first connection was dropped.
        auto ended = co_await first->read_line();
        EXPECT_FALSE(ended);
        auto target = co_await rig.manager.target("local");
        // The manager answers with the target given last, so a later connect that names the old
        // socket would count as a change again.
        EXPECT_TRUE(target && target->same_as(ConnectTarget::socket(other.path())));
        other.stop();
    });
    EXPECT_EQ(methods_before, (std::vector<std::string> { "gateway.compat", "gateway.connected" }));
    // The switch shows to the page as a loss followed by a complete new handshake. The rating is
    // announced again because the machine at the new address may run another version.
    EXPECT_EQ(methods_after, (std::vector<std::string> {
                                 "gateway.compat", "gateway.connected", "gateway.connection_error", "gateway.compat", "gateway.connected" }));
    // Compared as a whole: this event has no needs_sign_in member, unlike the one for a dial that
    // failed or a connection that was lost.
    EXPECT_EQ(rig.sink->params_of("gateway.connection_error").at(0),
        (json { { "message", "reconnecting to the machine's new address" }, { "fatal", false } }));
    EXPECT_EQ(log.matching("gateway target changed; redialing").size(), 1u);
}

TEST(Gateway, SubscriptionsOfOtherPagesAreDetachedOnAPageChange)
{
    asio::io_context io;
    Rig rig(io);
    LogCapture log;
    std::vector<std::string> lines;
    std::optional<RequestReply> detach_unattached;
    std::vector<std::string> replayed;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await rig.connected();
        // Makes page-a the current page before it attaches anything, so that the later change to
        // page-b is a real change of page with a subscription to let go.
        co_await rig.manager.release_other_pages("page-a");
        auto attach = [&](std::string id, std::optional<std::string> page) -> asio::awaitable<void> {
            auto outcome = start_request(io, rig.manager, "session.attach", json { { "subscription_id", id }, { "session_id", "s" } }, page);
            auto request = co_await conn->read_request();
            json const attached = { { "subscription_id", id } };
            co_await conn->reply(request, attached);
            co_await answered(outcome);
        };
        co_await attach("sub-a", "page-a");
        // Attached without a page id, so it belongs to no page and outlives the change. That is
        // why the log below counts one released subscription and the daemon sees a single detach,
        // for sub-a.
        co_await attach("sub-native", std::nullopt);

        // A detach of what was never attached here is answered at once and never written.
        auto outcome = start_request(io, rig.manager, "session.detach", json { { "subscription_id", "sub-unknown" } }, "page-a");
        co_await answered(outcome);
        detach_unattached = **outcome;

        // Counted just before the change, so that the events of the handshake and of page-a's
        // arrival stay out of the replayed part, which is everything after this position.
        auto const events_before = rig.sink->methods().size();
        co_await rig.manager.release_other_pages("page-b");
        auto detach = co_await conn->read_request();
        json const detached = { { "detached", true } };
        co_await conn->reply(detach, detached);
        co_await eventually([&] { return rig.sink->methods().size() >= events_before + 2; });
        auto methods = rig.sink->methods();
        replayed.assign(methods.begin() + static_cast<std::ptrdiff_t>(events_before), methods.end());

        // The page-change line took the next id, and the unwritten detach took none.
        auto next = start_request(io, rig.manager, "m", json::object());
        (void)co_await conn->read_request();
        lines = conn->lines;
        rig.daemon.stop();
    });
    ASSERT_EQ(lines.size(), 5u);
    // The ids run hello 1, the two attaches 2 and 3, this detach 4 and the last request 5. If the
    // detach of sub-unknown had been written, it would have taken 4 and moved the others along.
    EXPECT_EQ(lines[3], R"({"id":4,"method":"session.detach","params":{"subscription_id":"sub-a"}})");
    EXPECT_EQ(json::parse(lines[4])["id"], 5);
    ASSERT_TRUE(detach_unattached);
    EXPECT_EQ(*detach_unattached, RequestReply(json(nullptr)));
    EXPECT_EQ(log.matching("page reloaded; released its subscriptions host_id=local released=1").size(), 1u);
    // The new page learns the connection's state.
    EXPECT_EQ(replayed, (std::vector<std::string> { "gateway.compat", "gateway.connected" }));
}

TEST(Gateway, RequestsWhoseCallerGaveUpAreNeverWritten)
{
    Timing timing = fast();
    // Keeps the wait short: with no daemon to answer, the stale request is given up on after 100
    // ms.
    timing.request_base = 100ms;
    asio::io_context io;
    TempDir dir;
    auto const socket = dir.path() / "gw.sock";
    auto sink = std::make_shared<RecordingSink>();
    GatewayManager manager(io.get_executor(), timing);
    LogCapture log;
    std::vector<std::string> lines;
    std::optional<RequestReply> gave_up;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await manager.connect("local", ConnectTarget::socket(socket), sink);
        co_await eventually([&] { return sink->count("gateway.connection_error") >= 1; });
        // Queued while there is no connection, and given up on before one comes.
        auto outcome = std::make_shared<std::optional<RequestReply>>();
        asio::co_spawn(io, [&manager, outcome]() -> asio::awaitable<void> {
            outcome->emplace(co_await manager.request("local", "stale", json::object()));
        }, asio::detached);
        co_await eventually([&] { return outcome->has_value(); });
        gave_up = **outcome;

        // The daemon appears only after the caller has its time-out, so the stale request is still
        // in the queue when the connection opens and has to be recognised and dropped there.
        FakeGateway daemon(io, socket);
        auto conn = co_await daemon.accept();
        co_await conn->greet();
        auto fresh = std::make_shared<std::optional<RequestReply>>();
        asio::co_spawn(io, [&manager, fresh]() -> asio::awaitable<void> {
            fresh->emplace(co_await manager.request("local", "fresh", json::object()));
        }, asio::detached);
        (void)co_await conn->read_request();
        lines = conn->lines;
        daemon.stop();
    });
    ASSERT_TRUE(gave_up);
    ASSERT_FALSE(gave_up->has_value());
    EXPECT_TRUE(std::holds_alternative<GatewayError::Timeout>(gave_up->error().kind)) << gave_up->error().text();
    // Two lines, the hello and the fresh request. The fresh one has id 2, so the dropped one used
    // up no number; ids are given out on writing and not on queueing.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], R"({"id":2,"method":"fresh","params":{}})");
    EXPECT_EQ(log.matching("dropping queued request whose caller already gave up method=stale").size(), 1u);
}

TEST(Gateway, ALineThatBreaksTheProtocolClosesTheConnection)
{
    struct Row {
        char const* name;
        // The byte 0xff cannot occur in UTF-8 at any position. The rest of the line is a proper
        // event, so the encoding alone is what ends the connection, and the event must not reach
        // the page.
        std::string bytes;
        std::string lost;
    };
    std::vector<Row> const rows {
        { "bytes that are not UTF-8", "{\"method\":\"event\",\"params\":\"\xff\"}\n", "read error: stream did not contain valid UTF-8" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        asio::io_context io;
        Rig rig(io);
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            auto conn = co_await rig.connected();
            co_await conn->write(row.bytes);
            co_await eventually([&] { return rig.sink->count("gateway.connection_error") > 0; });
            rig.daemon.stop();
        });
        auto errors = rig.sink->params_of("gateway.connection_error");
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors[0]["message"], row.lost);
        EXPECT_EQ(rig.sink->count("event"), 0u);
    }
}

// A line over the bound is skipped without being kept: the request it answers fails with a
// sentence that says the answer was too large, and everything else goes on on the same connection.
TEST(Gateway, ALineOverTheBoundFailsOnlyTheRequestItAnswers)
{
    Timing timing = fast();
    // The bound is 1 MiB, 1048576 bytes. The stray event below is three times that and the large
    // answer twice, so both are over it by a wide margin whatever their few bytes of framing add.
    timing.max_line_bytes = 1 << 20;
    asio::io_context io;
    Rig rig(io, timing);
    LogCapture log;
    std::optional<RequestReply> huge;
    std::optional<RequestReply> after;
    std::optional<RequestReply> at_bound;
    std::string const stray = "{\"method\":\"event\",\"params\":\"" + std::string(3 << 20, 'n') + "\"}";
    std::string huge_line;
    std::size_t bound_result_bytes = 0;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await rig.connected();
        // Both requests are in flight before anything large is sent. The second is answered behind
        // the two oversized lines, which shows that the reader finds the next line break and goes
        // on from there.
        auto huge_outcome = start_request(io, rig.manager, "session.read", json::object());
        auto huge_request = co_await conn->read_request();
        auto after_outcome = start_request(io, rig.manager, "session.list", json::object());
        auto after_request = co_await conn->read_request();
        // A notification over the bound first: it answers nothing and is dropped with a warning.
        // Lines made before they are written: a literal inside a co_await trips g++ 12.
        auto const stray_line = stray + '\n';
        co_await conn->write(stray_line);
        huge_line = "{\"id\":" + huge_request["id"].dump() + ",\"result\":\"" + std::string(2 << 20, 'x') + "\"}";
        auto const huge_written = huge_line + '\n';
        co_await conn->write(huge_written);
        json const sessions = { { "sessions", json::array() } };
        co_await conn->reply(after_request, sessions);
        co_await answered(huge_outcome);
        co_await answered(after_outcome);
        huge = **huge_outcome;
        after = **after_outcome;
        // A line of just under the bound is still taken whole.
        auto bound_outcome = start_request(io, rig.manager, "session.read", json::object());
        auto bound_request = co_await conn->read_request();
        std::string const head = "{\"id\":" + bound_request["id"].dump() + ",\"result\":\"";
        // Subtracts the head and the closing quote and brace, so the line comes to exactly 1048576
        // bytes before its newline. The bound is therefore inclusive, and the newline does not
        // count towards it.
        bound_result_bytes = (1 << 20) - head.size() - 2;
        auto const bound_line = head + std::string(bound_result_bytes, 'y') + "\"}\n";
        co_await conn->write(bound_line);
        co_await answered(bound_outcome);
        at_bound = **bound_outcome;
        rig.daemon.stop();
    });
    ASSERT_TRUE(huge);
    ASSERT_FALSE(huge->has_value());
    // The message rounds the size to whole MiB, so the few bytes beyond 2 MiB do not show. The log
    // below has the exact count, which leaves out the newline.
    EXPECT_EQ(huge->error(),
        GatewayError::transport("The machine's answer was too large (2 MiB; this app takes at most 1 MiB in one answer)"));
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, RequestReply(json { { "sessions", json::array() } }));
    ASSERT_TRUE(at_bound);
    ASSERT_TRUE(at_bound->has_value()) << at_bound->error().text();
    EXPECT_EQ((*at_bound)->get<std::string>().size(), bound_result_bytes);
    EXPECT_EQ(rig.sink->count("gateway.connection_error"), 0u);
    EXPECT_EQ(rig.sink->count("gateway.connected"), 1u);
    EXPECT_EQ(rig.sink->count("event"), 0u);
    EXPECT_EQ(log.matching("warning skipped an answer longer than 1 MiB method=session.read host_id=local bytes="
                  + std::to_string(huge_line.size())).size(), 1u);
    // An event answers no request, so this warning has no method to name and no caller receives an
    // error.
    EXPECT_EQ(log.matching("warning skipped a gateway line longer than 1 MiB host_id=local bytes=" + std::to_string(stray.size())).size(), 1u);
}

TEST(Gateway, UnknownHostsAreNotConnected)
{
    asio::io_context io;
    GatewayManager manager(io.get_executor(), fast());
    std::optional<RequestReply> reply;
    // The outer optional says whether the call returned at all and the inner one is its answer.
    // The two checks at the end need both: it returned, and it returned nothing.
    std::optional<std::optional<ConnectTarget>> target;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        reply = co_await manager.request_from_page("p2p:nobody", "session.list", json::object(), "page");
        target = co_await manager.target("p2p:nobody");
    });
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, RequestReply(std::unexpected(GatewayError::not_connected("p2p:nobody"))));
    ASSERT_TRUE(target);
    EXPECT_FALSE(*target);
}

}

namespace {

// Stopping the manager aborts its actors wherever they are (waiting to redial, serving): they say
// nothing more and let go of their connections.
TEST(Gateway, StoppedActorsSayNothingMore)
{
    Timing timing = fast();
    timing.backoff_initial = 10ms;
    timing.backoff_max = 10ms;
    asio::io_context io;
    TempDir dir;
    FakeGateway daemon(io, dir.path() / "gw.sock");
    auto sink = std::make_shared<RecordingSink>();
    std::size_t events_at_stop = 0;
    bool closed = false;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        // Held by a pointer so that it can be destroyed in the middle of the run, while the
        // io_context still has its actors' work to deal with.
        auto manager = std::make_unique<GatewayManager>(io.get_executor(), timing);
        co_await manager->connect("local", ConnectTarget::socket(daemon.path()), sink);
        co_await manager->connect("p2p:away", ConnectTarget::socket(dir.path() / "nowhere.sock"), sink);
        auto conn = co_await daemon.accept();
        co_await conn->greet();
        // Three failed dials show that the second host is going round its redial loop, while the
        // first is connected and serving. The two states are then stopped together.
        co_await eventually([&] { return sink->count("gateway.connected") == 1 && sink->count("gateway.connection_error") >= 3; });
        manager.reset();
        // Nothing is awaited between the destruction and this count, so no other coroutine on this
        // thread can add an event in between.
        events_at_stop = sink->events().size();
        closed = !(co_await conn->read_line());
        // Long enough for about twenty more dials at a back-off of 10 ms, each of which would have
        // added an event if the actor were still running.
        co_await gateway::testing::sleep(200ms);
    });
    EXPECT_TRUE(closed);
    EXPECT_EQ(sink->events().size(), events_at_stop);
}

}

namespace {

// A daemon that stops reading in the middle of a long request leaves the line stuck in the writer,
// where no ping can follow it: the health check still sees that nothing has come back. (The
// period leaves room for a loaded machine to start the request before a first ping falls due.)
TEST(Gateway, ADaemonThatStopsReadingMidRequestIsDeclaredDead)
{
    Timing timing = fast();
    timing.health_interval = 400ms;
    // Lifted far above the health limits, so that the request ends through the lost connection and
    // not through its own deadline.
    timing.request_base = 60s;
    asio::io_context io;
    Rig rig(io, timing);
    std::optional<RequestReply> reply;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await rig.connected();
        // Far more than the socket's buffers take while nobody reads.
        auto outcome = start_request(io, rig.manager, "upload", json { { "data", std::string(8 * 1024 * 1024, 'x') } });
        // The daemon's side is not read from again after the handshake, which is what keeps the
        // write stuck. The 8 MiB line has begun, so a ping would have to wait behind it.
        co_await eventually([&] { return rig.sink->count("gateway.connection_error") > 0; }, 20s);
        co_await answered(outcome);
        if (outcome->has_value())
            reply = **outcome;
        rig.daemon.stop();
    });
    auto errors = rig.sink->params_of("gateway.connection_error");
    ASSERT_FALSE(errors.empty());
    // The 800 ms are two intervals of 400 ms: where no ping can be sent, the check allows twice
    // the usual silence before it gives up.
    EXPECT_EQ(errors[0]["message"], "health check of `local` failed: nothing answered within 800ms while a write was stuck");
    EXPECT_EQ(rig.sink->params_of("gateway.health"), (std::vector<json> { { { "healthy", false } } }));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, RequestReply(std::unexpected(GatewayError::transport("connection lost"))));
}

// A new address for the host ends its connection; what was in flight there is lost like on any
// other lost connection, and what had not been written yet goes to the next one.
TEST(Gateway, ANewAddressFailsTheRequestsInFlightAsConnectionLost)
{
    asio::io_context io;
    Rig rig(io);
    FakeGateway moved(io, rig.dir.path() / "moved.sock");
    std::optional<RequestReply> in_flight;
    std::optional<RequestReply> after;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await rig.connected();
        auto outcome = start_request(io, rig.manager, "slow", json::object());
        (void)co_await conn->read_request();
        // The slow request has been read by the old daemon at this point, so it is in flight and
        // fails with that connection when the new target ends it.
        co_await rig.manager.connect("local", ConnectTarget::socket(moved.path()), rig.sink);
        co_await answered(outcome);
        if (outcome->has_value())
            in_flight = **outcome;

        auto next = start_request(io, rig.manager, "next", json::object());
        auto there = co_await moved.accept();
        co_await there->greet();
        // The first request on the new connection has to be the next one. If the slow request were
        // sent again, the answer would go to its id and the next caller would stay without a
        // reply.
        auto request = co_await there->read_request();
        co_await there->reply(request, json("ok"));
        co_await answered(next);
        if (next->has_value())
            after = **next;
        rig.daemon.stop();
        moved.stop();
    });
    ASSERT_TRUE(in_flight);
    EXPECT_EQ(*in_flight, RequestReply(std::unexpected(GatewayError::transport("connection lost"))));
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, RequestReply(json("ok")));
}

// The host's queue holds 256 commands while it has no connection; a sender beyond that waits for
// room, and one whose deadline passes while it waits is never queued at all.
TEST(Gateway, TheQueueOfAHostWithoutAConnectionHolds256Commands)
{
    Timing timing = fast();
    // There is no daemon during the first part, so all 257 callers run into this limit, the queued
    // ones and the one still waiting for room alike.
    timing.request_base = 500ms;
    asio::io_context io;
    TempDir dir;
    auto const socket = dir.path() / "gw.sock";
    auto sink = std::make_shared<RecordingSink>();
    GatewayManager manager(io.get_executor(), timing);
    LogCapture log;
    std::vector<std::string> lines;
    std::size_t timed_out = 0;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await manager.connect("local", ConnectTarget::socket(socket), sink);
        std::vector<Outcome> outcomes;
        // One more than the queue holds. The first 256 fill it, and the last finds no room because
        // nothing is taken out while there is no connection.
        for (int i = 0; i < 257; ++i)
            outcomes.push_back(start_request(io, manager, "queued", json { { "n", i } }));
        for (auto& outcome : outcomes) {
            co_await answered(outcome);
            if (outcome->has_value() && !(*outcome)->has_value()
                && std::holds_alternative<GatewayError::Timeout>((*outcome)->error().kind))
                ++timed_out;
        }

        // Started after every caller has given up, so the actor finds 256 expired commands in
        // front of the fresh one and has to clear them before it can write.
        FakeGateway daemon(io, socket);
        auto conn = co_await daemon.accept();
        co_await conn->greet();
        (void)start_request(io, manager, "fresh", json::object());
        (void)co_await conn->read_request();
        lines = conn->lines;
        daemon.stop();
    });
    // The callers cannot tell the cases apart, since all of them get a time-out. The log count
    // that follows shows the difference of one.
    EXPECT_EQ(timed_out, 257u);
    // The 256 that were queued are dropped unwritten; the last one never reached the queue.
    EXPECT_EQ(log.matching("dropping queued request whose caller already gave up method=queued").size(), 256u);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], R"({"id":2,"method":"fresh","params":{}})");
}

// Every form of a machine's id names the one entry of its canonical id.
TEST(Gateway, EveryFormOfAHostIdReachesTheSameEntry)
{
    // A real key is generated because only a valid endpoint id has other spellings that lead back
    // to one canonical form.
    auto const id = p2p::SecretKey::generate().public_key().to_string();
    auto upper = id;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto const canonical = "p2p:" + id;
    auto const shouting = "p2p:" + upper;

    asio::io_context io;
    TempDir dir;
    FakeGateway daemon(io, dir.path() / "gw.sock");
    auto sink = std::make_shared<RecordingSink>();
    GatewayManager manager(io.get_executor(), fast());
    std::optional<RequestReply> reply;
    std::optional<ConnectTarget> target;
    std::optional<ConnectTarget> after_forget;
    bool closed = false;
    std::vector<std::string> hosts_of_events;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await manager.connect(shouting, ConnectTarget::socket(daemon.path()), sink);
        auto conn = co_await daemon.accept();
        co_await conn->greet();
        co_await eventually([&] { return sink->count("gateway.connected") > 0; });
        // Connecting again under the canonical id changes nothing: no second actor dials.
        co_await manager.connect(canonical, ConnectTarget::socket(daemon.path()), sink);
        // Stored under the upper-case form and looked up under the canonical one. The request
        // further down crosses over the same way, and forget crosses back.
        target = co_await manager.target(canonical);

        auto outcome = std::make_shared<std::optional<RequestReply>>();
        asio::co_spawn(io, [&manager, outcome, canonical]() -> asio::awaitable<void> {
            outcome->emplace(co_await manager.request(canonical, "m", json::object()));
        }, asio::detached);
        auto request = co_await conn->read_request();
        co_await conn->reply(request, json(1));
        co_await eventually([&] { return outcome->has_value(); });
        reply = **outcome;

        co_await manager.forget(shouting);
        after_forget = co_await manager.target(canonical);
        // Forgetting the host aborts its actor, so the daemon sees the connection end. Had the
        // other spelling been a second entry, this connection would have stayed open.
        closed = !(co_await conn->read_line());
        for (auto const& event : sink->events())
            hosts_of_events.push_back(event.host_id);
        daemon.stop();
    });
    ASSERT_TRUE(target);
    EXPECT_TRUE(target->same_as(ConnectTarget::socket(daemon.path())));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, RequestReply(json(1)));
    EXPECT_FALSE(after_forget);
    EXPECT_TRUE(closed);
    // The events name the canonical id even though the host was connected under the upper-case
    // form, so the page can match them without converting anything.
    for (auto const& host : hosts_of_events)
        EXPECT_EQ(host, canonical);
}

// Shutting the manager down returns once every actor has ended, whatever it was doing.
TEST(Gateway, ShutdownWaitsForEveryActorToEnd)
{
    Timing timing = fast();
    timing.backoff_initial = 10ms;
    timing.backoff_max = 10ms;
    asio::io_context io;
    TempDir dir;
    FakeGateway daemon(io, dir.path() / "gw.sock");
    auto sink = std::make_shared<RecordingSink>();
    GatewayManager manager(io.get_executor(), timing);
    bool closed = false;
    std::optional<RequestReply> after;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await manager.connect("local", ConnectTarget::socket(daemon.path()), sink);
        // Nothing listens at this path, so this actor goes on failing and redialling. Shutdown
        // therefore has to end one actor that is serving and one that is between attempts.
        co_await manager.connect("p2p:away", ConnectTarget::socket(dir.path() / "nowhere.sock"), sink);
        auto conn = co_await daemon.accept();
        co_await conn->greet();
        co_await eventually([&] { return sink->count("gateway.connected") == 1; });
        co_await manager.shutdown();
        // Ended, not merely asked to: its connection is already closed.
        closed = !(co_await conn->read_line());
        // Shutdown has emptied the table, so the host is unknown again and the request is refused
        // at once and not queued.
        after = co_await manager.request("local", "m", json::object());
    });
    EXPECT_TRUE(closed);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, RequestReply(std::unexpected(GatewayError::not_connected("local"))));
}


// Waits, polling, until `done` holds or `limit` passes; whether it held. For a test thread that is
// not the one running the io_context.
bool poll_until(std::function<bool()> const& done, std::chrono::milliseconds limit = 30s)
{
    // The steady clock is used so that a change of the system time neither shortens nor stretches
    // the wait. The condition is tested before the deadline, so one that already holds gives true
    // even with no time left. It runs on the calling thread, so it should read nothing but atomics
    // or functions that any thread may call.
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The end of the process stops the actors from the main thread while the run time still runs, and
// goes on only once they have ended; with a run time that runs nothing any more it gives up at
// its limit instead of hanging.
TEST(Gateway, ShutdownAndWaitEndsEveryActorFromAnotherThread)
{
    Timing timing = fast();
    timing.backoff_initial = 10ms;
    timing.backoff_max = 10ms;
    asio::io_context io;
    TempDir dir;
    FakeGateway daemon(io, dir.path() / "gw.sock");
    auto sink = std::make_shared<RecordingSink>();
    GatewayManager manager(io.get_executor(), timing);
    // Written on the thread that runs the io_context and read on the main thread, hence atomic.
    std::atomic<bool> connected = false;
    std::atomic<bool> closed = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await daemon.accept();
        co_await conn->greet();
        connected = true;
        // Reads until the stream ends, which keeps the daemon's side open until the manager closes
        // it. The flag set afterwards is therefore a sign that the actor let go.
        while (co_await conn->read_line()) {
        }
        closed = true;
    }, asio::detached);
    asio::co_spawn(io, manager.connect("local", ConnectTarget::socket(daemon.path()), sink), asio::detached);
    asio::co_spawn(io, manager.connect("p2p:away", ConnectTarget::socket(dir.path() / "nowhere.sock"), sink), asio::detached);
    // Keeps run from returning if the io_context is out of work for a moment, which after shutdown
    // it may well be. It is also why the runner thread ends through stop.
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    // Both hosts have to be in the table and one of them connected before the shutdown starts, so
    // that there are two running actors to wait for.
    bool const listed = poll_until([&] { return connected && manager.hosts().size() == 2; });
    bool const in_time = manager.shutdown_and_wait(30s);
    bool const emptied = manager.hosts().empty();
    // Polled separately because the daemon's coroutine notices the close on its own turn, which
    // may come just after the manager has reported that its actors ended.
    bool const seen_closed = poll_until([&] { return closed.load(); });
    io.stop();
    // The thread is joined before the first ASSERT. A failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole process.
    runner.join();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(in_time);
    EXPECT_TRUE(emptied);
    EXPECT_TRUE(seen_closed);

    // Nothing runs the actors' executor any more: the wait ends at its limit.
    asio::co_spawn(io, manager.connect("local", ConnectTarget::socket(daemon.path()), sink), asio::detached);
    // A stopped io_context runs nothing until it is restarted. One poll then runs what is ready
    // without blocking, enough for the connect to enter the host in the table. No thread runs it
    // after that, so the actor cannot end.
    io.restart();
    io.poll();
    ASSERT_EQ(manager.hosts().size(), 1u);
    LogCapture log;
    // The 50 ms bound the whole wait, and false says that an actor was still there. The log names
    // the same figure.
    EXPECT_FALSE(manager.shutdown_and_wait(50ms));
    EXPECT_EQ(log.matching("gateway actors still running after 50 ms at shutdown").size(), 1u);
}

}
