// The gateway client against the stand-in daemon `gw`, over real sockets: the handshake, requests
// and their deadlines, reconnects, lost connections, event batches, a full queue, subscriptions
// that outlive killed daemons, version rating against the shipped gw, and the SSH route through a
// fake `ssh` and through a real sshd on loopback.
#include "events/gw_events.hpp"
#include "gateway/commands.hpp"
#include "gateway/manager.hpp"
#include "gateway/testing/fake_gateway.hpp"
#include "hosts/connect.hpp"
#include "support.hpp"

#include <asio/detached.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using gateway::ConnectTarget;
using gateway::GatewayManager;
using gateway::Timing;
using gateway::testing::eventually;
using gateway::testing::LogCapture;
using gateway::testing::RecordingSink;
using gateway::testing::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

// Copies the whole stream buffer into a string. A file that cannot be opened gives an empty string
// and no error, so a caller that compares contents sees the failure as a mismatch.
std::string read_file(fs::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes `body` as a shell script that its owner can run, making the parent directories first. The
// stream is a temporary, so the file is flushed and closed at the end of its statement; a script
// still open for writing could not be executed.
void write_program(fs::path const& path, std::string const& body)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

using test_support::GwDaemon;

// The daemon with a script of faults (see the stand-in's --faults).
std::vector<std::string> with_faults(json const& faults) { return {"--faults", faults.dump()}; }

// The version the daemon reports from its next start; its own when none.
void set_version(GwDaemon& daemon, std::optional<std::string> const& version)
{
    // Changes only the environment kept for the daemon, so a process that already runs is not
    // affected. Without a version the variable is erased, not left empty, so an earlier override
    // cannot linger.
    if (version)
        daemon.environment()["GW_STANDIN_VERSION"] = *version;
    else
        daemon.environment().erase("GW_STANDIN_VERSION");
}

using Outcome = std::shared_ptr<std::optional<std::expected<std::string, json>>>;

// A page's gw_request, as its own task.
Outcome start_gw_request(asio::io_context& io, GatewayManager& manager, std::string host, std::string method, json params)
{
    // The optional is shared between the task and the test: empty means that no answer has come
    // yet, and a filled one holds either the reply text or the error as JSON.
    auto outcome = std::make_shared<std::optional<std::expected<std::string, json>>>();
    // The strings and params are moved into the closure because the task runs on after this
    // function has returned. The manager is captured by reference and has to outlive the task.
    asio::co_spawn(io, [&manager, outcome, host = std::move(host), method = std::move(method), params = std::move(params)]() -> asio::awaitable<void> {
        // Filling the optional is what `answered` polls for. A failed request fills it too, so
        // waiting ends on errors as well as on replies.
        outcome->emplace(co_await gateway::gw_request(manager, host, method, params, "page-1"));
    }, asio::detached);
    return outcome;
}

// Polls until the task has stored its result, and gives false when the limit passes first. It says
// nothing about success: a refused or timed-out request counts as answered.
asio::awaitable<bool> answered(Outcome const& outcome, std::chrono::milliseconds limit = 20s)
{
    co_return co_await eventually([&] { return outcome->has_value(); }, limit);
}

// Goes in through `connect_local`, where the other tests hand the manager a target themselves. The
// data directory comes from GW_DATA_DIR, and the reply to a successful call is the path of the
// daemon's socket.
TEST(GatewayIntegration, ConnectsThisComputersGatewayAndRelaysRequests)
{
    TempDir dir;
    GwDaemon daemon(dir.path() / "gw");
    ASSERT_TRUE(daemon.start());
    ::setenv("GW_DATA_DIR", daemon.data_dir().c_str(), 1);

    asio::io_context io;
    GatewayManager manager(io.get_executor());
    auto sink = std::make_shared<RecordingSink>();
    // Starts out as a success, so the refusal asserted further down can only have come from the
    // call.
    std::expected<std::string, json> refused = "";
    std::expected<std::string, json> connected_reply = "";
    std::optional<std::expected<std::string, json>> listed;
    std::optional<std::expected<std::string, json>> unknown;
    // The coroutine only fills the locals declared above; the checks follow after the run. The
    // fatal gtest macros expand to a plain `return`, which a coroutine may not contain.
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        // The capital letter is the point: `Local` is not taken for `local`, so the host name is
        // compared with its case.
        refused = co_await hosts::connect_local(manager, "Local", sink, {});
        connected_reply = co_await hosts::connect_local(manager, "local", sink, {});
        // A reply from `connect_local` does not by itself show that the handshake is done, so the
        // requests wait for the event.
        co_await eventually([&] { return sink->count("gateway.connected") > 0; });
        // Both requests are started before either is awaited, so a failing one is also shown not
        // to disturb its neighbour.
        auto list = start_gw_request(io, manager, "local", "session.list", json::object());
        auto missing = start_gw_request(io, manager, "local", "no.such.method", json::object());
        co_await answered(list);
        co_await answered(missing);
        // The first star goes through the shared pointer and the second through the optional,
        // which leaves the `expected`. A third star, as in later tests, reaches the reply text.
        listed = **list;
        unknown = **missing;
    });
    ::unsetenv("GW_DATA_DIR");

    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (json { { "message", "unknown host `Local` \u2014 only this machine connects here; other machines connect by pairing string" },
                                   { "needs_interactive", false } }));
    ASSERT_TRUE(connected_reply);
    EXPECT_EQ(*connected_reply, daemon.socket().string());

    auto const compat = sink->params_of("gateway.compat");
    // One handshake gives exactly one rating; a second entry would mean a reconnect or a repeated
    // report.
    ASSERT_EQ(compat.size(), 1u);
    EXPECT_EQ(compat[0]["status"], "compatible");
    EXPECT_EQ(compat[0]["gateway_version"], "0.1.1");
    auto const connected = sink->params_of("gateway.connected");
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0]["protocol"], 1);
    EXPECT_EQ(connected[0]["gateway_version"], "0.1.1");

    ASSERT_TRUE(listed);
    ASSERT_TRUE(*listed) << listed->error().dump();
    EXPECT_TRUE(json::parse(**listed).contains("sessions"));
    ASSERT_TRUE(unknown);
    ASSERT_FALSE(*unknown);
    EXPECT_EQ(unknown->error()["type"], "rpc");
    // This is JSON-RPC's code for an unknown method. It shows that the daemon's own error reaches
    // the page with its code, under the type `rpc`, and is not turned into a transport failure.
    EXPECT_EQ(unknown->error()["code"], -32601);
}

// Runs the same request against three scripted daemons to show what moves a deadline: a wait named
// in the request and bytes that keep arriving both extend it, while plain silence does not.
TEST(GatewayIntegration, DeadlinesWithSlowAndTrickledReplies)
{
    Timing timing;
    // The base lies below the scripted delay: a silent daemon that answers after 1800 ms is too
    // late for 1000 ms. The row with `wait_ms` 1500 has to push the deadline past those 1800 ms to
    // pass.
    timing.request_base = 1000ms;
    // Wider than the 100 ms pauses of the trickling row, so each chunk arrives while the window
    // opened by the one before is still running.
    timing.activity_window = 500ms;
    struct Row {
        char const* name;
        json faults;
        json params;
        bool answered;
    };
    std::vector<Row> const rows {
        { "a reply slower than the deadline", { { "delay_ms", 1800 } }, json::object(), false },
        { "the same reply within the request's own wait", { { "delay_ms", 1800 } }, { { "wait_ms", 1500 } }, true },
        { "a reply that trickles in for longer than the deadline",
            { { "trickle", { { "min_bytes", 1 }, { "chunk_bytes", 8 }, { "pause_ms", 100 } } } }, json::object(), true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        GwDaemon daemon(dir.path() / "gw", with_faults(row.faults));
        ASSERT_TRUE(daemon.start());
        asio::io_context io;
        GatewayManager manager(io.get_executor(), timing);
        auto sink = std::make_shared<RecordingSink>();
        std::optional<std::expected<std::string, json>> reply;
        auto const started = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration took {};
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            co_await manager.connect("local", ConnectTarget::socket(daemon.socket()), sink);
            co_await eventually([&] { return sink->count("gateway.connected") > 0; }, 20s);
            // The clock starts after the connection is up, so the time of the handshake does not
            // count towards `took`.
            auto const sent = std::chrono::steady_clock::now();
            auto outcome = start_gw_request(io, manager, "local", "session.list", row.params);
            co_await answered(outcome);
            took = std::chrono::steady_clock::now() - sent;
            // Copied out of the shared outcome so that the checks after the run can read it.
            reply = **outcome;
        });
        (void)started;
        ASSERT_TRUE(reply);
        if (row.answered) {
            ASSERT_TRUE(*reply) << reply->error().dump();
            EXPECT_TRUE(json::parse(**reply).contains("sessions"));
            // The reply took longer than the base allowance: the deadline really moved.
            EXPECT_GT(took, timing.request_base);
        } else {
            ASSERT_FALSE(*reply);
            // It reports the time it really waited: the base allowance, and no more than a moment beyond.
            auto const& error = reply->error();
            // `value` with a default turns a missing key into a failed comparison; it does not
            // throw out of the test.
            EXPECT_EQ(error.value("type", ""), "timeout");
            EXPECT_EQ(error.value("host_id", ""), "local");
            // Fatal, because the two range checks below read the field as an unsigned number.
            ASSERT_TRUE(error.contains("ms") && error["ms"].is_number_unsigned()) << error.dump();
            EXPECT_GE(error["ms"].get<std::uint64_t>(), 1000u);
            // 1800 ms is when the scripted reply would have come, so a smaller figure shows that
            // the request gave up before it and did not sit the delay out.
            EXPECT_LT(error["ms"].get<std::uint64_t>(), 1800u);
        }
    }
}

// Reads the waits back from the log, in the order they were logged: a line holding
// `backoff_ms=500` yields 500. A matching line without the number is skipped and does not become a
// zero.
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

// Checks the growing waits, the errors shown for them, and that the same manager serves requests
// again after the restart without a second call to `connect`.
TEST(GatewayIntegration, RedialsWithBackoffAfterTheDaemonIsKilledAndRestarted)
{
    TempDir dir;
    GwDaemon daemon(dir.path() / "gw");
    ASSERT_TRUE(daemon.start());
    asio::io_context io;
    GatewayManager manager(io.get_executor());
    auto sink = std::make_shared<RecordingSink>();
    // Has to exist before the daemon is killed, as the waits are read from what it captures.
    LogCapture log;
    std::vector<int> backoffs;
    std::optional<std::expected<std::string, json>> after;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await manager.connect("local", ConnectTarget::socket(daemon.socket()), sink);
        co_await eventually([&] { return sink->count("gateway.connected") == 1; });
        daemon.kill();
        // Lost, then dialled after 500, 1000 and 2000 ms.
        co_await eventually([&] { return logged_backoffs(log).size() >= 3; });
        backoffs = logged_backoffs(log);
        // Leaving early keeps `after` empty, and the assertion behind the run then reports the
        // failure.
        if (!daemon.start())
            co_return;
        // The count is cumulative: the first connection made it 1, so 2 means that the redial
        // succeeded. The limit is generous because the next dial may be a long back-off away.
        co_await eventually([&] { return sink->count("gateway.connected") == 2; }, 40s);
        auto outcome = start_gw_request(io, manager, "local", "session.list", json::object());
        co_await answered(outcome);
        after = **outcome;
    }, 120s);
    ASSERT_GE(backoffs.size(), 3u);
    // The wait ended at three or more entries, so a further retry may have been logged already.
    // Only the first three are compared.
    backoffs.resize(3);
    EXPECT_EQ(backoffs, (std::vector<int> { 500, 1000, 2000 }));
    auto const errors = sink->params_of("gateway.connection_error");
    // Two errors are needed because they differ: the first comes from losing the live connection,
    // the second from dialling while the daemon is down.
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(errors[0]["message"], "connection closed by peer");
    // The killed daemon left its socket file behind, with nobody listening on it.
    EXPECT_EQ(errors[1]["message"], "connect failed: Connection refused (os error 111)");
    ASSERT_TRUE(after);
    EXPECT_TRUE(*after) << after->error().dump();
}

// Answers far longer than one read: a 9 MiB one is taken whole; one over the bound fails only its
// own request, with a sentence the page shows, and the same connection answers the next request.
TEST(GatewayIntegration, LongAnswersAreTakenAndOneOverTheBoundFailsOnlyItsRequest)
{
    struct Row {
        char const* name;
        // Goes into `max_line_bytes`. In the second row it is 4194304 bytes against an answer of
        // 5242880, and both appear in the error sentence as whole MiB.
        std::size_t bound;
        std::size_t answer_bytes;
        std::optional<std::string> error;
    };
    std::vector<Row> const rows {
        { "a 9 MiB answer under the usual bound", Timing {}.max_line_bytes, 9 << 20, std::nullopt },
        { "an answer over the bound", 4 << 20, 5 << 20,
            "The machine's answer was too large (5 MiB; this app takes at most 4 MiB in one answer)" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        // The fault names one method, so `vozozor.models` gets the long result while
        // `session.list`, sent next, is answered as usual.
        GwDaemon daemon(dir.path() / "gw", with_faults(json { { "long_results", { { "vozozor.models", row.answer_bytes } } } }));
        ASSERT_TRUE(daemon.start());
        Timing timing;
        timing.max_line_bytes = row.bound;
        asio::io_context io;
        GatewayManager manager(io.get_executor(), timing);
        auto sink = std::make_shared<RecordingSink>();
        std::optional<std::expected<std::string, json>> long_reply;
        std::optional<std::expected<std::string, json>> next_reply;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            co_await manager.connect("local", ConnectTarget::socket(daemon.socket()), sink);
            co_await eventually([&] { return sink->count("gateway.connected") == 1; });
            auto first = start_gw_request(io, manager, "local", "vozozor.models", json::object());
            co_await answered(first);
            long_reply = **first;
            // Sent only after the long answer is settled, so its success shows that the rest of an
            // oversized line was dealt with and the next reply was found where it begins.
            auto second = start_gw_request(io, manager, "local", "session.list", json::object());
            co_await answered(second);
            next_reply = **second;
        }, 60s);
        ASSERT_TRUE(long_reply);
        if (row.error) {
            ASSERT_FALSE(*long_reply);
            EXPECT_EQ(long_reply->error(), (json { { "type", "transport" }, { "message", *row.error } }));
        } else {
            ASSERT_TRUE(*long_reply) << long_reply->error().dump();
            // A 9 MiB answer is 9437184 bytes, so the text has to be 9437186 long. The exact size
            // would reveal a cut or doubled read that a mere success would hide.
            EXPECT_EQ(long_reply->value().size(), row.answer_bytes + 2);
        }
        ASSERT_TRUE(next_reply);
        EXPECT_TRUE(*next_reply) << next_reply->error().dump();
        // One connect and no connection error over the whole run rule out that the second reply
        // came through a quiet reconnect.
        EXPECT_EQ(sink->count("gateway.connected"), 1u);
        EXPECT_EQ(sink->count("gateway.connection_error"), 0u);
    }
}

// A daemon that comes back is dialled the moment its socket appears, not when the back-off ends.
TEST(GatewayIntegration, ARestartedDaemonIsSeenWithoutTheBackoff)
{
    TempDir dir;
    GwDaemon daemon(dir.path() / "gw");
    ASSERT_TRUE(daemon.start());
    Timing timing;
    // Far longer than the test waits: only the socket's appearance can bring the redial.
    timing.backoff_initial = 10min;
    // Raised together with the initial wait, so that the cap does not shorten it again.
    timing.backoff_max = 10min;
    asio::io_context io;
    GatewayManager manager(io.get_executor(), timing);
    auto sink = std::make_shared<RecordingSink>();
    bool back = false;
    std::optional<std::expected<std::string, json>> after;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await manager.connect("local", ConnectTarget::socket(daemon.socket()), sink);
        co_await eventually([&] { return sink->count("gateway.connected") == 1; });
        // Twice, because noticing the socket once is not enough: the second round shows that the
        // watch works again after a redial that it brought about itself.
        for (int round = 0; round < 2; ++round) {
            // Taken before the kill, so the wait below ends on a new error and not on one left
            // from the round before.
            auto const errors = sink->count("gateway.connection_error");
            daemon.kill();
            co_await eventually([&] { return sink->count("gateway.connection_error") > errors; });
            if (!daemon.start())
                co_return;
            // The first connection is already counted, so round 0 waits for 2 and round 1 for 3.
            // The limit of 60 s stays far below the 10 minute back-off, which therefore cannot be
            // what reconnects.
            back = co_await eventually([&] { return sink->count("gateway.connected") == static_cast<std::size_t>(round + 2); }, 60s);
            if (!back)
                co_return;
        }
        // Reached only when both rounds reconnected; otherwise `after` stays empty and its
        // assertion fails.
        auto outcome = start_gw_request(io, manager, "local", "session.list", json::object());
        co_await answered(outcome);
        after = **outcome;
    }, 180s);
    EXPECT_TRUE(back);
    ASSERT_TRUE(after);
    EXPECT_TRUE(*after) << after->error().dump();
}

// Parks three long polls on the daemon, kills it, and expects each of them to fail promptly with
// the same transport error, not to hang until its own wait is over.
TEST(GatewayIntegration, RequestsInFlightFailWhenTheDaemonGoes)
{
    TempDir dir;
    GwDaemon daemon(dir.path() / "gw");
    ASSERT_TRUE(daemon.start());
    asio::io_context io;
    GatewayManager manager(io.get_executor());
    auto sink = std::make_shared<RecordingSink>();
    std::vector<Outcome> outcomes;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await manager.connect("local", ConnectTarget::socket(daemon.socket()), sink);
        co_await eventually([&] { return sink->count("gateway.connected") > 0; }, 20s);
        auto list = start_gw_request(io, manager, "local", "session.list", json::object());
        co_await answered(list);
        // The reply is dereferenced next, so an absent or failed one ends the run here. `outcomes`
        // then stays empty and the size check behind the run fails.
        if (!*list || !**list)
            co_return;
        // Long polls on the current list: the daemon holds them until the list moves.
        auto const version = json::parse(***list)["list_version"];
        for (int i = 0; i < 3; ++i)
            outcomes.push_back(start_gw_request(io, manager, "local", "session.list", json { { "since_version", version }, { "wait_ms", 20000 } }));
        // Gives the three requests time to reach the daemon, so that the kill meets them in flight
        // and not still waiting to be sent.
        co_await gateway::testing::sleep(300ms);
        daemon.kill();
        // Shorter than the 20000 ms that the polls asked for, so an answer within it comes from
        // the lost connection and not from a poll that ran out.
        for (auto& outcome : outcomes)
            co_await answered(outcome, 5s);
    });
    ASSERT_EQ(outcomes.size(), 3u);
    for (auto& outcome : outcomes) {
        ASSERT_TRUE(outcome->has_value());
        ASSERT_FALSE(**outcome);
        EXPECT_EQ((*outcome)->error(), (json { { "type", "transport" }, { "message", "connection lost" } }));
    }
}

// Stands for the page: keeps each batch as the JSON text it was sent, in order of arrival, and
// accepts every send. The lock lets a reader and a sender use it at the same time.
class RecordingChannel final : public events::PageChannel {
public:
    std::expected<void, std::string> send(std::string json_text) override
    {
        std::scoped_lock lock(m_mutex);
        m_batches.push_back(std::move(json_text));
        return {};
    }
    // Returns a copy made under the lock, so a caller can walk through it while further batches
    // arrive.
    std::vector<std::string> batches() const
    {
        std::scoped_lock lock(m_mutex);
        return m_batches;
    }

private:
    // Mutable because the const reader has to lock it too.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_batches;
};

// The actor's events into the batches, as the shell's sink sends them.
class ToEvents final : public gateway::EventSink {
public:
    // Keeps a reference and no ownership: the events object belongs to the test.
    explicit ToEvents(events::GwEvents& events)
        : m_events(events)
    {
    }
    void emit(gateway::GwEventPayload payload) override
    {
        // The method is read here because the payload is moved away below and must not be looked
        // at afterwards.
        if (payload.method == "gateway.connected")
            m_connected.store(true);
        m_events.push_payload(std::move(payload));
    }
    // Whether the connection's own events (its rating, then "connected") were handed on.
    bool connected() const { return m_connected.load(); }

private:
    events::GwEvents& m_events;
    std::atomic<bool> m_connected = false;
};

// Covers both ways to the page: events that happened before it registered come as one batch, and
// later notifications of a subscription follow while it is registered.
TEST(GatewayIntegration, EventsReachThePageInBatches)
{
    TempDir dir;
    GwDaemon daemon(dir.path() / "gw");
    ASSERT_TRUE(daemon.start());
    asio::io_context io;
    GatewayManager manager(io.get_executor());
    events::GwEvents events(io.get_executor());
    auto page = std::make_shared<RecordingChannel>();
    std::vector<std::string> batches;
    std::size_t notifications = 0;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        auto sink = std::make_shared<ToEvents>(events);
        co_await manager.connect("local", ConnectTarget::socket(daemon.socket()), sink);
        // The events of the connection are held until the page registers, then sent at once.
        co_await eventually([&] { return sink->connected(); }, 30s);
        co_await events::gw_events_register(events, manager, page, "page-1");
        // A copy from the moment of registration. Its size also serves as the mark from which
        // later batches are counted.
        batches = page->batches();

        // A session with a turn makes the daemon talk: its notifications arrive as batches.
        auto created = start_gw_request(io, manager, "local", "session.create", json { { "workspace_path", dir.path().string() } });
        co_await answered(created);
        if (!*created || !**created)
            co_return;
        auto const session = json::parse(***created)["session"]["id"].get<std::string>();
        auto attach = start_gw_request(io, manager, "local", "session.attach",
            json { { "subscription_id", "sub-1" }, { "session_id", session } });
        co_await answered(attach);
        auto prompt = start_gw_request(io, manager, "local", "session.prompt",
            json { { "session_id", session }, { "content", { { { "type", "text" }, { "text", "hello" } } } } });
        co_await answered(prompt);
        // With the one batch from registration the condition reads `size > 2`, so at least two
        // more batches must have come before the notifications are counted.
        co_await eventually([&] { return page->batches().size() > batches.size() + 1; });
        for (auto const& batch : page->batches())
            for (auto const& item : json::parse(batch))
                if (item["params"].is_object() && item["params"].value("subscription_id", "") == "sub-1")
                    ++notifications;
    });
    ASSERT_EQ(batches.size(), 1u);
    // The two held events share a single batch and keep their order: the rating first, then
    // `gateway.connected`.
    auto const first = json::parse(batches[0]);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]["method"], "gateway.compat");
    EXPECT_EQ(first[1]["method"], "gateway.connected");
    EXPECT_EQ(first[1]["host_id"], "local");
    EXPECT_GT(notifications, 0u);
}

// The shipped gw as the program would find it next to itself: the stand-in.
std::shared_ptr<gateway::BundledGw> shipped_gw()
{
    gateway::BundledGw::Options options;
    options.locate = [] { return std::optional<fs::path>(test_support::built_program("gw")); };
    return std::make_shared<gateway::BundledGw>(options);
}

// The version the stand-in reports of itself, as `gw --version` prints it.
std::string shipped_version()
{
    // Takes the last word of the output. For `gw 0.1.1` and a newline, `end` is 7 and `start` is
    // 2, so five characters from index 3 give `0.1.1`. Output of a single word works too: `start`
    // is then npos, and adding one wraps it to 0.
    auto ran = test_support::run_program({ test_support::built_program("gw").string(), "--version" }, {}, 10s);
    auto const end = ran.out.find_last_not_of(" \n");
    auto const start = ran.out.find_last_of(' ', end);
    return ran.out.substr(start + 1, end - start);
}

// What the page received for one subscription, in order: the sequence number its stream starts
// after (a snapshot's), then every event record, from events and replays alike.
struct SubscriptionStream {
    // Empty until a snapshot has been seen, which keeps a stream without one apart from a stream
    // that starts after 0.
    std::optional<std::uint64_t> base;
    std::vector<json> events;
    // Counted apart from `base` because a second snapshot leaves `base` alone; the count is what
    // gives it away.
    std::size_t snapshots = 0;
};

// Rebuilds the stream from all batches on each call, so it can be polled while they grow. Nothing
// is sorted or deduplicated: a repeated or misplaced event stays visible to the checks.
SubscriptionStream stream_of(std::vector<std::string> const& batches, std::string const& subscription)
{
    SubscriptionStream stream;
    for (auto const& batch : batches) {
        for (auto const& item : json::parse(batch)) {
            auto const& params = item["params"];
            // The type is tested first because `value` throws on JSON that is not an object.
            // Events of the connection and of other subscriptions drop out here.
            if (!params.is_object() || params.value("subscription_id", "") != subscription)
                continue;
            if (item["method"] == "snapshot") {
                ++stream.snapshots;
                // The first snapshot alone sets the start; later ones are merely counted.
                if (!stream.base)
                    stream.base = params["event_seq"].get<std::uint64_t>();
            } else if (item["method"] == "event") {
                stream.events.push_back(params["event"]);
            } else if (item["method"] == "replay") {
                // A replay carries several records at once. They are appended in their own order,
                // so events missed during an outage line up with those received live.
                for (auto const& event : params["events"])
                    stream.events.push_back(event);
            }
        }
    }
    return stream;
}

std::string payload_type(json const& event)
{
    // An empty string stands for a payload without a type and equals none of the types looked for.
    return event["payload"].value("type", "");
}

// The turn that the stream last saw start has ended and the session is idle again.
bool turn_over(SubscriptionStream const& stream, std::size_t turns)
{
    std::size_t ended = 0;
    // Each event adds 0 or 1. Failed turns count as well, because a turn cut by a kill also has to
    // count as ended.
    for (auto const& event : stream.events)
        ended += payload_type(event) == "turn_completed" || payload_type(event) == "turn_failed";
    // The count alone would be true too early, as the idle state follows the end of the turn. With
    // `turns` 2, two endings and a last event `state_changed` to `idle` give true; any later event
    // makes it false again. The emptiness test guards `back()`.
    return ended >= turns && !stream.events.empty() && payload_type(stream.events.back()) == "state_changed"
        && stream.events.back()["payload"]["state"] == "idle";
}

std::size_t deltas(SubscriptionStream const& stream)
{
    // Counts the pieces of streamed replies over all turns so far, so callers compare against an
    // earlier count and not against zero.
    return static_cast<std::size_t>(std::count_if(stream.events.begin(), stream.events.end(),
        [](json const& event) { return payload_type(event) == "item_delta"; }));
}

json text_prompt(std::string const& session, std::string const& text)
{
    // `json::array` states outright that `content` is a list with one block, whatever nested
    // braces alone would be read as.
    return json { { "session_id", session }, { "content", json::array({ { { "type", "text" }, { "text", text } } }) } };
}

// Numbered words make each part of the text distinct: two words give `word0 word1 ` with a space
// at the end.
std::string long_text(int words)
{
    std::string text;
    for (int i = 0; i < words; ++i)
        text += "word" + std::to_string(i) + " ";
    return text;
}

// The page's stream is collected across two kills and then compared, record by record, with a
// second subscription that reads the whole session from the daemon.
TEST(GatewayIntegration, ThePageMissesNoEventAndGetsNoneTwiceWhenTheDaemonIsKilledMidStream)
{
    TempDir dir;
    GwDaemon daemon(dir.path() / "gw");
    ASSERT_TRUE(daemon.start());
    asio::io_context io;
    GatewayManager manager(io.get_executor(), Timing {}, shipped_gw());
    events::GwEvents events(io.get_executor());
    auto page = std::make_shared<RecordingChannel>();
    LogCapture log;
    std::optional<std::expected<std::string, json>> audit;
    int kills = 0;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        // The page registers before the connection is made, so its stream is complete from the
        // start and nothing depends on events being held.
        co_await events::gw_events_register(events, manager, page, "page-1");
        co_await manager.connect("local", ConnectTarget::socket(daemon.socket()), std::make_shared<ToEvents>(events));
        auto created = start_gw_request(io, manager, "local", "session.create", json { { "workspace_path", dir.path().string() } });
        co_await answered(created);
        if (!*created || !**created)
            co_return;
        auto const session = json::parse(***created)["session"]["id"].get<std::string>();
        auto attach = start_gw_request(io, manager, "local", "session.attach", json { { "subscription_id", "sub-1" }, { "session_id", session } });
        co_await answered(attach);

        // Two turns, each cut by a kill while its reply streams.
        for (std::size_t turn = 1; turn <= 2; ++turn) {
            // The long text leaves room to kill the daemon during the reply; a short reply could
            // be over before the kill.
            auto prompt = start_gw_request(io, manager, "local", "session.prompt", text_prompt(session, long_text(90)));
            co_await answered(prompt);
            // Deltas of earlier turns are in the count already, so the wait below asks for five
            // more than now. That places the kill after the reply has begun.
            auto const before = deltas(stream_of(page->batches(), "sub-1"));
            co_await eventually([&] { return deltas(stream_of(page->batches(), "sub-1")) >= before + 5; });
            daemon.kill();
            ++kills;
            if (!daemon.start())
                co_return;
            // The daemon ends the cut turn when it comes back; the page hears of it through the
            // re-attach.
            co_await eventually([&] { return turn_over(stream_of(page->batches(), "sub-1"), turn); }, 30s);
        }
        // And a turn nobody interrupts.
        auto prompt = start_gw_request(io, manager, "local", "session.prompt", text_prompt(session, "last one"));
        // The third turn shows that the subscription still delivers live events after two
        // re-attaches, and not just what a replay brought.
        co_await answered(prompt);
        co_await eventually([&] { return turn_over(stream_of(page->batches(), "sub-1"), 3); }, 30s);

        // The daemon's own record of the session, from its first event.
        auto full = start_gw_request(io, manager, "local", "session.attach",
            json { { "subscription_id", "audit" }, { "session_id", session }, { "since_seq", 0 } });
        co_await answered(full);
        // The answer to the attach and the replayed events travel separately, so the events are
        // awaited on their own. The id `audit` keeps them out of the stream of `sub-1`.
        co_await eventually([&] { return !stream_of(page->batches(), "audit").events.empty(); });
        audit = **full;
    }, 120s);
    // A daemon that failed to restart ends the run early; the count and `audit` together show that
    // the script ran to its end.
    ASSERT_EQ(kills, 2);
    ASSERT_TRUE(audit);

    auto const stream = stream_of(page->batches(), "sub-1");
    auto const truth = stream_of(page->batches(), "audit");
    ASSERT_TRUE(stream.base);
    // The session was attached before its first event, so the stream starts after 0 and the event
    // at index 0 must carry number 1.
    EXPECT_EQ(*stream.base, 0u);
    EXPECT_EQ(stream.snapshots, 1u) << "a re-attach fell back to a snapshot";
    // Every event once, in order, from the first: exactly what the daemon holds.
    ASSERT_EQ(stream.events.size(), truth.events.size());
    for (std::size_t i = 0; i < stream.events.size(); ++i) {
        SCOPED_TRACE(i);
        // Catches gaps and repeats alike: if 1, 2, 2 arrived, index 2 would hold 2 where 3 is
        // expected.
        EXPECT_EQ(stream.events[i]["seq"], i + 1);
        EXPECT_EQ(stream.events[i], truth.events[i]);
    }
    // The re-attaches went out with the cursor of what the page had seen.
    auto const resubscribed = log.matching("resubscribed host_id=local subscription_id=sub-1");
    // One for each kill. More would mean an additional reconnect, fewer a restart after which the
    // subscription was not renewed.
    EXPECT_EQ(resubscribed.size(), 2u);
}

// Swaps the daemon for one with an incompatible version and back again. Meanwhile the subscription
// is neither dropped nor sent, and afterwards it goes on without the page asking again.
TEST(GatewayIntegration, ABlockedDaemonHoldsTheSubscriptionUntilACompatibleOneComesBack)
{
    TempDir dir;
    GwDaemon daemon(dir.path() / "gw");
    ASSERT_TRUE(daemon.start());
    asio::io_context io;
    GatewayManager manager(io.get_executor(), Timing {}, shipped_gw());
    events::GwEvents events(io.get_executor());
    auto page = std::make_shared<RecordingChannel>();
    LogCapture log;
    std::optional<std::expected<std::string, json>> refused;
    std::optional<std::expected<std::string, json>> detached_while_blocked;
    std::size_t seen_before_block = 0;
    std::size_t seen_while_blocked = 0;
    bool back = false;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await events::gw_events_register(events, manager, page, "page-1");
        co_await manager.connect("local", ConnectTarget::socket(daemon.socket()), std::make_shared<ToEvents>(events));
        auto created = start_gw_request(io, manager, "local", "session.create", json { { "workspace_path", dir.path().string() } });
        co_await answered(created);
        if (!*created || !**created)
            co_return;
        auto const session = json::parse(***created)["session"]["id"].get<std::string>();
        auto attach = start_gw_request(io, manager, "local", "session.attach", json { { "subscription_id", "sub-1" }, { "session_id", session } });
        co_await answered(attach);
        auto prompt = start_gw_request(io, manager, "local", "session.prompt", text_prompt(session, "before the block"));
        co_await answered(prompt);
        co_await eventually([&] { return turn_over(stream_of(page->batches(), "sub-1"), 1); }, 30s);
        // Taken once the turn is over and the session idle, so the number stands still and can be
        // compared with the one from the blocked time.
        seen_before_block = stream_of(page->batches(), "sub-1").events.size();

        // The same machine comes back with a daemon of another line.
        auto count_compat = [&](std::string const& status) {
            // Counts ratings with the given status over everything the page has received, so a
            // later wait has to include the earlier ones.
            std::size_t count = 0;
            for (auto const& batch : page->batches())
                for (auto const& item : json::parse(batch))
                    count += item["method"] == "gateway.compat" && item["params"]["status"] == status;
            return count;
        };
        daemon.kill();
        // Has to come between the kill and the start, because a process gets its environment when
        // it is launched.
        set_version(daemon, "0.2.0");
        if (!daemon.start())
            co_return;
        co_await eventually([&] { return count_compat("incompatible") == 1; }, 30s);
        auto blocked_prompt = start_gw_request(io, manager, "local", "session.prompt", text_prompt(session, "while blocked"));
        co_await answered(blocked_prompt);
        refused = **blocked_prompt;
        // Detaches an id other than `sub-1`, which shows that a detach is answered while blocked
        // without giving up the subscription that is being held.
        auto detach = start_gw_request(io, manager, "local", "session.detach", json { { "subscription_id", "other" } });
        co_await answered(detach);
        detached_while_blocked = **detach;
        // Leaves time for stray events to arrive; counted at once, a wrongly sent attach could go
        // unnoticed.
        co_await gateway::testing::sleep(300ms);
        seen_while_blocked = stream_of(page->batches(), "sub-1").events.size();

        daemon.kill();
        set_version(daemon, std::nullopt);
        if (!daemon.start())
            co_return;
        // Two, because the first connection was rated compatible as well.
        co_await eventually([&] { return count_compat("compatible") == 2; }, 30s);
        auto again = start_gw_request(io, manager, "local", "session.prompt", text_prompt(session, "after the block"));
        co_await answered(again);
        // Two endings and not three: the prompt sent while blocked was refused and started no
        // turn. No new attach was requested, so these events come through the held subscription.
        back = co_await eventually([&] { return turn_over(stream_of(page->batches(), "sub-1"), 2); }, 30s);
    }, 120s);
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error(), (json { { "type", "incompatible" }, { "gateway", "0.2.0" }, { "expected", shipped_version() } }));
    ASSERT_TRUE(detached_while_blocked);
    EXPECT_TRUE(*detached_while_blocked) << detached_while_blocked->error().dump();
    EXPECT_EQ(log.matching("gateway blocked by version skew; holding subscriptions instead of resubscribing host_id=local held=1").size(), 1u);
    // Nothing was attached on the blocked daemon: the page heard nothing of the subscription.
    EXPECT_EQ(seen_while_blocked, seen_before_block);
    ASSERT_TRUE(back);
    auto const stream = stream_of(page->batches(), "sub-1");
    // The numbers run on without a gap over the block, so the renewed subscription neither skipped
    // nor repeated an event.
    for (std::size_t i = 0; i < stream.events.size(); ++i)
        EXPECT_EQ(stream.events[i]["seq"], i + 1) << i;
}

// Goes through the possible ratings and checks, for each, what the client still lets through to
// the daemon.
TEST(GatewayIntegration, DaemonsAreRatedAgainstTheShippedGw)
{
    auto const shipped = shipped_version();
    struct Row {
        char const* name;
        std::optional<std::string> daemon;  // none: the stand-in's own version
        std::optional<std::string> bundled; // none: the stand-in's own version
        std::string status;
    };
    // `+b3` against `+b10` is outdated only if the builds compare as numbers, since as text `b3`
    // sorts after `b10`. A change of the minor version is incompatible at 0.x but merely outdated
    // from 1.0 on.
    std::vector<Row> const rows {
        { "the same build on both sides", std::nullopt, std::nullopt, "compatible" },
        { "a newer patch on the machine", "1.4.3", "1.4.2", "compatible" },
        { "an older minor version after 1.0", "1.3.9", "1.4.2", "outdated" },
        { "an older build of the same version", "1.4.2+b3", "1.4.2+b10", "outdated" },
        { "another minor version before 1.0", "0.2.0", "0.1.1", "incompatible" },
        { "another major version", "2.0.0", "1.4.2", "incompatible" },
        { "a version without digits", "nightly", "1.4.2", "incompatible" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        GwDaemon daemon(dir.path() / "gw");
        // Set before the start, and for this daemon alone; the version of the shipped gw is set
        // apart from it, through the environment of the test process.
        set_version(daemon, row.daemon);
        ASSERT_TRUE(daemon.start());
        // The shipped gw reports what this process's environment tells the stand-in to.
        if (row.bundled)
            ::setenv("GW_STANDIN_VERSION", row.bundled->c_str(), 1);
        else
            ::unsetenv("GW_STANDIN_VERSION");
        asio::io_context io;
        GatewayManager manager(io.get_executor(), Timing {}, shipped_gw());
        auto sink = std::make_shared<RecordingSink>();
        // The replies are kept per method, so that each can be held against what its rating
        // allows.
        std::map<std::string, std::optional<std::expected<std::string, json>>> replies;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            co_await manager.connect("local", ConnectTarget::socket(daemon.socket()), sink);
            co_await eventually([&] { return sink->count("gateway.connected") > 0; }, 20s);
            for (auto method : { "session.list", "gateway.update_status", "Hello", "session.detach" }) {
                // One set of params serves all four methods; a daemon that rejects them still
                // proves that the request got through.
                auto outcome = start_gw_request(io, manager, "local", method, json { { "subscription_id", "none" } });
                co_await answered(outcome);
                replies[method] = **outcome;
            }
        });
        ::unsetenv("GW_STANDIN_VERSION");

        auto const compat = sink->params_of("gateway.compat");
        ASSERT_EQ(compat.size(), 1u);
        EXPECT_EQ(compat[0]["status"], row.status);
        EXPECT_EQ(compat[0]["gateway_version"], row.daemon.value_or(shipped));
        EXPECT_EQ(compat[0]["expected_gw_version"], row.bundled.value_or(shipped));
        EXPECT_TRUE(compat[0]["gateway_platform"].is_string());
        // An outdated gateway is not blocked: it gets its rating, and all requests still go to it.
        bool const blocked = row.status == "incompatible";
        json const refusal = { { "type", "incompatible" }, { "gateway", row.daemon.value_or(shipped) },
            { "expected", row.bundled.value_or(shipped) } };
        for (auto const& [method, reply] : replies) {
            SCOPED_TRACE(method);
            ASSERT_TRUE(reply);
            // A blocked gateway is sent only what updates it, and detaches; the rest is refused
            // here and never reaches it.
            bool const passes = method == "gateway.update_status" || method == "session.detach";
            if (blocked && !passes) {
                ASSERT_FALSE(*reply);
                EXPECT_EQ(reply->error(), refusal);
            } else if (*reply) {
                EXPECT_NE(**reply, "");
            } else {
                // A request that was let through may still fail, but then with the daemon's own
                // error. The type `rpc` tells this apart from a refusal made by the client.
                EXPECT_EQ(reply->error()["type"], "rpc") << reply->error().dump();
            }
        }
    }
}

TEST(GatewayIntegration, TheShippedGwIsReadOnceAndItsVersionKept)
{
    ::setenv("GW_STANDIN_VERSION", "1.4.2+b7", 1);
    auto reader = shipped_gw();
    // The first call reads the program while the variable says `1.4.2+b7`.
    auto const first = reader->version();
    ::setenv("GW_STANDIN_VERSION", "9.9.9", 1);
    // Running the program again would give `9.9.9`, so getting the old version back shows that the
    // first answer was kept.
    auto const second = reader->version();
    ::unsetenv("GW_STANDIN_VERSION");
    EXPECT_EQ(first, "1.4.2+b7");
    EXPECT_EQ(second, "1.4.2+b7");
}

// Requests are sent while no daemon exists yet. Those in the queue and the one that finds it full
// must all be answered once the daemon is up.
TEST(GatewayIntegration, AFullQueueMakesSendersWaitAndLosesNothing)
{
    Timing timing;
    // The requests wait for a daemon that starts later, so the allowance is long enough that none
    // of them times out first.
    timing.request_base = 60s;
    // Keeps redials at most a second apart, so that the daemon is found soon after its late start.
    timing.backoff_max = 1000ms;
    TempDir dir;
    GwDaemon daemon(dir.path() / "gw");
    asio::io_context io;
    GatewayManager manager(io.get_executor(), timing);
    auto sink = std::make_shared<RecordingSink>();
    std::vector<Outcome> outcomes;
    bool started = false;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        // No daemon yet: 257 requests, one more than the queue holds.
        co_await manager.connect("local", ConnectTarget::socket(daemon.socket()), sink);
        for (int i = 0; i < 257; ++i)
            outcomes.push_back(start_gw_request(io, manager, "local", "session.list", json::object()));
        // Lets the tasks run until the queue is full and one sender has to wait; starting the
        // daemon at once could drain it before that.
        co_await gateway::testing::sleep(200ms);
        started = daemon.start();
        for (auto& outcome : outcomes)
            co_await answered(outcome, 30s);
    }, 120s);
    ASSERT_TRUE(started);
    std::size_t ok = 0;
    // Counts successes, not mere answers: a request that was dropped or failed leaves the sum
    // below 257.
    for (auto& outcome : outcomes)
        ok += outcome->has_value() && outcome->value().has_value();
    EXPECT_EQ(ok, outcomes.size());
}

// A fake `ssh` that runs the remote command here, and records how it was called.
class LocalSsh {
public:
    // Puts its own directory first in PATH, so that a program looking for `ssh` by name finds the
    // script. It has to be created before the connection is made and kept until the connection is
    // over.
    LocalSsh()
    {
        // The script appends its arguments, one per line, to `calls` beside itself. The empty loop
        // leaves the last argument in `last`, and that one, the remote command, is run by a local
        // shell in place of the script.
        write_program(m_dir.path() / "ssh",
            "printf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/calls\"\n"
            "for last; do :; done\n"
            "exec /bin/sh -c \"$last\"\n");
        // The value is copied into a string before PATH is changed, because the pointer from
        // `getenv` may not survive `setenv`.
        auto const* path = std::getenv("PATH");
        m_old_path = path ? path : "";
        ::setenv("PATH", (m_dir.path().string() + ":" + m_old_path).c_str(), 1);
    }
    // Restores PATH in the destructor, so a failed assertion that leaves the test early cannot
    // pass the script on to later tests. The body runs before the members are destroyed, so the
    // directory is out of PATH before it goes away.
    ~LocalSsh() { ::setenv("PATH", m_old_path.c_str(), 1); }
    std::string calls() const { return read_file(m_dir.path() / "calls"); }

private:
    TempDir m_dir;
    std::string m_old_path;
};

// The data directory decides what runs on the far side: the route calls `bin/gw` under it and
// passes the same directory as `--data-dir`.
gateway::SshTarget ssh_target(std::string alias, fs::path const& data_dir)
{
    gateway::P2pTarget via;
    via.relays = { "https://relay.example/" };
    via.token = "t";
    return gateway::SshTarget(std::move(alias), data_dir.string(), via);
}

// Runs the SSH route: connect, handshake, one request. The request's reply, when it came.
std::optional<std::expected<std::string, json>> round_trip_over(gateway::SshTarget const& target,
    std::shared_ptr<RecordingSink> const& sink)
{
    // The loop and the manager live only for this call, so the connection is gone when it returns
    // and the caller checks a finished run.
    asio::io_context io;
    GatewayManager manager(io.get_executor());
    std::optional<std::expected<std::string, json>> reply;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        co_await manager.connect("p2p:box", ConnectTarget(target), sink);
        // Without a connection within 30 s the result stays empty, which callers can tell from a
        // request that was answered with an error.
        if (!co_await eventually([&] { return sink->count("gateway.connected") > 0; }, 30s))
            co_return;
        auto outcome = start_gw_request(io, manager, "p2p:box", "session.list", json::object());
        co_await answered(outcome);
        reply = **outcome;
    }, 90s);
    return reply;
}

TEST(GatewayIntegration, SshRouteThroughAFakeSsh)
{
    TempDir dir;
    // A data directory whose name a shell would otherwise split and expand.
    GwDaemon daemon(dir.path() / "gw data $(x)");
    ASSERT_TRUE(daemon.start());
    fs::create_directories(daemon.data_dir() / "bin");
    // The route runs the gw under the data directory and not one from PATH, so the built program
    // has to be reachable there.
    fs::create_symlink(test_support::built_program("gw"), daemon.data_dir() / "bin/gw");
    LocalSsh ssh;
    auto sink = std::make_shared<RecordingSink>();
    auto const reply = round_trip_over(ssh_target("box", daemon.data_dir()), sink);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(*reply) << reply->error().dump();
    EXPECT_TRUE(json::parse(**reply).contains("sessions"));
    // Single quotes keep the space and the `$(x)` literal for the shell that runs the remote
    // command.
    auto const dd = "'" + daemon.data_dir().string() + "'";
    auto const gw = "'" + (daemon.data_dir() / "bin/gw").string() + "'";
    // Two calls are expected, each with seven arguments and so seven lines. The first runs the
    // pipe with its streams on /dev/null, and the second, with its streams open, carries the
    // requests. `BatchMode` keeps ssh from asking for a password, and `--` ends the options before
    // the host name.
    EXPECT_EQ(ssh.calls(),
        "-o\nBatchMode=yes\n-o\nConnectTimeout=8\n--\nbox\n" + gw + " pipe --data-dir " + dd + " </dev/null >/dev/null 2>&1\n"
        "-o\nBatchMode=yes\n-o\nConnectTimeout=8\n--\nbox\n" + gw + " pipe --data-dir " + dd + "\n");
    // The route has to work at the first attempt; a failure that a retry covered up would leave an
    // entry here.
    EXPECT_TRUE(sink->params_of("gateway.connection_error").empty());
}

using test_support::LoopbackSshd;

TEST(GatewayIntegration, SshRouteThroughARealSshd)
{
    // A missing server is a property of the machine, so the test is skipped and not failed. The
    // macro returns from the test, so nothing below runs.
    if (!fs::exists("/usr/sbin/sshd"))
        GTEST_SKIP() << "no sshd on this machine (openssh-server)";
    LoopbackSshd sshd;
    // The object reports a failed start through `problem()`, which has to be looked at before its
    // other members are used.
    if (sshd.problem())
        GTEST_SKIP() << "sshd could not start on loopback: " << *sshd.problem();

    TempDir dir;
    GwDaemon daemon(dir.path() / "gw");
    ASSERT_TRUE(daemon.start());
    fs::create_directories(daemon.data_dir() / "bin");
    fs::create_symlink(test_support::built_program("gw"), daemon.data_dir() / "bin/gw");

    // The program's own arguments reach the real client; only the test's configuration is added.
    auto const* path = std::getenv("PATH");
    // PATH is copied first, since it is changed for the call below and restored right after it,
    // ahead of the assertions that could leave the test.
    std::string const saved = path ? path : "";
    ::setenv("PATH", (sshd.bin().string() + ":" + saved).c_str(), 1);
    auto sink = std::make_shared<RecordingSink>();
    auto const reply = round_trip_over(ssh_target("box", daemon.data_dir()), sink);
    ::setenv("PATH", saved.c_str(), 1);

    // When no reply came, the message shows the first connection error, which tells why ssh did
    // not get through.
    ASSERT_TRUE(reply) << "no connection: " << (sink->params_of("gateway.connection_error").empty() ? "" : sink->params_of("gateway.connection_error")[0].dump());
    ASSERT_TRUE(*reply) << reply->error().dump();
    EXPECT_TRUE(json::parse(**reply).contains("sessions"));
}

}
