// The history sync against a scripted daemon over a real socket: paging, the events it refuses to
// store, the two error codes it skips on, unlisted stamps and the loop's choice of hosts.
#include "history/store.hpp"
#include "history/sync.hpp"

#include "gateway/testing/fake_gateway.hpp"
#include "hosts/testing/files.hpp"

#include <asio/detached.hpp>

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace std::chrono_literals;
using gateway::ConnectTarget;
using gateway::GatewayManager;
using gateway::testing::eventually;
using gateway::testing::FakeConn;
using gateway::testing::FakeGateway;
using gateway::testing::RecordingSink;
using hosts::testing::TempDir;
using nlohmann::json;

// `n` repeats `seq` in the payload, so two events never look alike unless their sequence numbers
// are equal.
json event(std::uint64_t seq) { return json { { "seq", seq }, { "payload", { { "type", "text" }, { "n", seq } } } }; }

// What the scripted daemon answers.
struct Script {
    // Sent to the client as it stands, so a test can mix in entries that are no objects or whose
    // id has the wrong type.
    json sessions = json::array();
    // Every event of each session; a page holds at most `page_events` of those after "after_seq".
    std::map<std::string, std::vector<json>> events;
    // Pages are cut by number of events alone; the `max_bytes` of a request is recorded but does
    // not shorten the answer.
    std::size_t page_events = 1000;
    // A reply of our own for session.events of a session, instead of its events.
    std::map<std::string, json> pages;
    // session.events of that session answers this error code.
    std::map<std::string, int> errors;
    json list_result; // null: {"sessions": sessions}
    // Called with the session id of each session.events request, before it is answered.
    std::function<void(std::string const&)> on_events;
};

// Plays the gateway's side of one connection per serve() call. The script is read anew for each
// request, so a test may change it between two passes or from the hook. `requests` keeps growing
// across passes until a test clears it.
class Daemon {
public:
    Daemon(asio::io_context& io, std::filesystem::path path)
        : m_gateway(io, std::move(path))
    {
    }

    std::filesystem::path const& path() const { return m_gateway.path(); }

    // Answers each request before reading the next, so `requests` holds them in the order they
    // were asked. A null request ends the coroutine. A message without an id is a JSON-RPC
    // notification, which gets no reply and is not recorded.
    asio::awaitable<void> serve()
    {
        auto conn = co_await m_gateway.accept();
        co_await conn->greet();
        for (;;) {
            auto request = co_await conn->read_request();
            if (request.is_null())
                co_return;
            if (!request.contains("id"))
                continue;
            auto const method = request.value("method", "");
            // Recorded before the hook runs and before the answer is chosen, so requests that end
            // in a scripted error are counted too.
            requests.push_back(request);
            // (Answers are built before the co_await: g++ 12 miscompiles braced JSON inside one.)
            json answer = json::object();
            // Stays empty unless the session has a scripted code. A method other than the two
            // below is answered with the empty object.
            std::optional<int> error;
            if (method == "session.list") {
                answer = script.list_result.is_null() ? json { { "sessions", script.sessions } } : script.list_result;
            } else if (method == "session.events") {
                auto const& params = request["params"];
                auto const session = params.value("session_id", "");
                // The hook runs while the client is still waiting for this page, which lets a test
                // change the stored copy between the request and its reply.
                if (script.on_events)
                    script.on_events(session);
                // An error wins over a ready-made page, and a page wins over the event list, so a
                // session entered in several maps gets the first of these.
                if (auto code = script.errors.find(session); code != script.errors.end())
                    error = code->second;
                else if (auto page = script.pages.find(session); page != script.pages.end())
                    answer = page->second;
                else
                    answer = page_of(session, params.value("after_seq", std::uint64_t(0)));
            }
            if (error)
                co_await conn->reply_error(request, *error, "scripted");
            else
                co_await conn->reply(request, std::move(answer));
        }
    }

    std::vector<json> events_requests() const
    {
        std::vector<json> out;
        for (auto const& r : requests)
            if (r.value("method", "") == "session.events")
                out.push_back(r["params"]);
        return out;
    }

    Script script;
    std::vector<json> requests;

private:
    // Skips the events up to `after` and takes the next `page_events`. `more` is set only on
    // meeting an event that no longer fits, so a page that ends exactly at the last event says
    // false. With events 1 to 5 and pages of 2, after 0 gives 1 and 2 with more, after 2 gives 3
    // and 4 with more, and after 4 gives 5 without.
    json page_of(std::string const& session, std::uint64_t after) const
    {
        json events = json::array();
        bool more = false;
        auto it = script.events.find(session);
        if (it != script.events.end())
            for (auto const& e : it->second) {
                if (e["seq"].get<std::uint64_t>() <= after)
                    continue;
                if (events.size() == script.page_events) {
                    more = true;
                    break;
                }
                events.push_back(e);
            }
        // An empty page leaves the cursor at `after`. The offset is derived from the last sequence
        // (2 gives 200, 5 gives 500), so a test can tell from the offset in a request which page
        // it came from.
        auto const last = events.empty() ? after : events.back()["seq"].get<std::uint64_t>();
        return json { { "events", events }, { "next_offset", last * 100 }, { "more", more } };
    }

    FakeGateway m_gateway;
};

// Short, constant reconnect waits keep the tests quick, and the one-hour health interval is far
// longer than a test should run.
gateway::Timing fast()
{
    gateway::Timing timing;
    timing.backoff_initial = 20ms;
    timing.backoff_max = 20ms;
    timing.health_interval = 1h;
    return timing;
}

// The locator finds no program, so the manager has no bundled gateway to start and the tests
// depend on the scripted socket alone.
std::shared_ptr<gateway::BundledGw> no_sidecar()
{
    gateway::BundledGw::Options options;
    options.locate = [] { return std::optional<std::filesystem::path>(); };
    return std::make_shared<gateway::BundledGw>(options);
}

// The smallest list entry the tests use. The sync saves the entry whole as the copy's `meta`, so
// tests compare against this same object.
json listed(std::string id, std::uint64_t last_seq) { return json { { "id", std::move(id) }, { "last_seq", last_seq } }; }

// The order of the members matters: the daemon's socket lies in `dir`, and the daemon and the
// manager both use `io`, so these two are built first and destroyed last.
class HistorySync : public ::testing::Test {
protected:
    TempDir dir;
    asio::io_context io;
    Daemon daemon { io, dir.path() / "gw.sock" };
    std::shared_ptr<GatewayManager> manager = std::make_shared<GatewayManager>(io.get_executor(), fast(), no_sidecar());
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

    // Points the store below the temporary directory, so each test starts without copies and
    // leaves the user's own history alone. TearDown removes the variable; it does not bring back
    // an earlier value.
    void SetUp() override { ::setenv("GW_CLIENT_DATA_DIR", (dir.path() / "client").c_str(), 1); }
    void TearDown() override { ::unsetenv("GW_CLIENT_DATA_DIR"); }

    // Connects "local" to the scripted daemon, then runs `body`.
    template <class F>
    void with_daemon(F body)
    {
        // An io_context that has run out of work stays stopped until restart(), so without this
        // the second pass of a test would run nothing.
        io.restart();
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            // Detached because serve() loops for as long as its connection lasts; the body has to
            // run beside it on the same io_context.
            asio::co_spawn(io, daemon.serve(), asio::detached);
            co_await manager->connect("local", ConnectTarget::socket(daemon.path()), sink);
            // connect() does not wait for the connection, so the body starts only after the sink
            // has recorded the event.
            co_await eventually([&] { return sink->count("gateway.connected") > 0; });
            co_await body();
        });
    }

    // Runs one sync of "local" and hands its result out of the coroutine through the optional.
    // Dereferencing it relies on run() having driven the body to its end.
    std::expected<void, history::SyncError> pass(bool peer_to_peer = false)
    {
        std::optional<std::expected<void, history::SyncError>> result;
        with_daemon([&]() -> asio::awaitable<void> { result.emplace(co_await history::sync_host(*manager, "local", peer_to_peer)); });
        return std::move(*result);
    }

    // Gives nullopt when the chat has no folder, so tests that use the result at once count on a
    // copy being there.
    std::optional<history::State> state(std::string const& session)
    {
        auto folder = history::existing_session_dir("local", session);
        return folder ? history::load_state(*folder) : std::nullopt;
    }

    // Lists the sequences in the order they are stored, without sorting. A chat without a copy
    // reads as the text "null" and gives an empty list; a read error gives an empty list too, but
    // also fails the test.
    std::vector<std::uint64_t> stored_seqs(std::string const& session)
    {
        auto copy = history::read_copy("local", session);
        EXPECT_TRUE(copy) << copy.error().to_string();
        std::vector<std::uint64_t> seqs;
        if (!copy || *copy == "null")
            return seqs;
        auto const parsed = json::parse(*copy);
        for (auto const& e : parsed["events"])
            seqs.push_back(e["seq"].get<std::uint64_t>());
        return seqs;
    }
};

TEST(HistoryPacing, PeerToPeerHostsGetSmallPagesAndLongPauses)
{
    // 262144 is 256 KiB and 1048576 is 1 MiB, so a peer-to-peer host is asked for a quarter as
    // much at a time.
    EXPECT_EQ(history::pacing_of(true).max_bytes, 262144u);
    EXPECT_EQ(history::pacing_of(true).pause, 250ms);
    EXPECT_EQ(history::pacing_of(false).max_bytes, 1048576u);
    EXPECT_EQ(history::pacing_of(false).pause, 20ms);
}

TEST_F(HistorySync, CopiesEveryPageAndContinuesFromTheStoredOffset)
{
    daemon.script.sessions = json::array({ listed("s1", 5) });
    for (std::uint64_t seq = 1; seq <= 5; ++seq)
        daemon.script.events["s1"].push_back(event(seq));
    // Five events at two a page take three requests, after 0, 2 and 4; the third page says there
    // is no more, so no fourth follows.
    daemon.script.page_events = 2;
    ASSERT_TRUE(pass(true));

    EXPECT_EQ(stored_seqs("s1"), (std::vector<std::uint64_t> { 1, 2, 3, 4, 5 }));
    auto const asked = daemon.events_requests();
    ASSERT_EQ(asked.size(), 3u) << "pages of 2, 2 and 1 events";
    // Nothing is stored yet, so the first request starts after 0 with a null offset. The byte
    // limit is the peer-to-peer one because of pass(true).
    EXPECT_EQ(asked[0], (json { { "session_id", "s1" }, { "after_seq", 0 }, { "offset", nullptr }, { "max_bytes", 262144 } }));
    EXPECT_EQ(asked[1]["after_seq"], 2);
    // The `next_offset` of the first page, whose last sequence is 2, handed back unchanged.
    EXPECT_EQ(asked[1]["offset"], 200);
    auto saved = state("s1");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->last_seq, 5u);
    // Taken from the last page, which ends at sequence 5, so a later pass can go on from there.
    EXPECT_EQ(saved->next_offset, 500u);
    EXPECT_EQ(saved->meta, listed("s1", 5));
    EXPECT_GT(saved->synced_at_ms, 0u);
}

TEST_F(HistorySync, AChatThatIsNotAheadCostsNoRequestAndItsNewEntryIsSavedOnlyWithACopy)
{
    daemon.script.sessions = json::array({ listed("s1", 2), listed("nocopy", 0) });
    daemon.script.events["s1"] = { event(1), event(2) };
    ASSERT_TRUE(pass());
    // Forgets the requests of the first pass, so the check below speaks of the second pass alone.
    daemon.requests.clear();

    // The same `last_seq` with a new title: the chat is not ahead of its copy, so the title can
    // reach the record only from the list.
    auto entry = listed("s1", 2);
    entry["title"] = "renamed";
    daemon.script.sessions = json::array({ entry, listed("nocopy", 0) });
    ASSERT_TRUE(pass());
    EXPECT_TRUE(daemon.events_requests().empty());
    EXPECT_EQ(state("s1")->meta, entry);
    EXPECT_FALSE(history::existing_session_dir("local", "nocopy")) << "no folder for a chat without a copy";
    EXPECT_FALSE(std::filesystem::exists(history::root() / "local" / "nocopy"));
}

TEST_F(HistorySync, EventsAtOrBeforeTheCursorOrWithoutASequenceAreNeverStored)
{
    // Both chats claim a `last_seq` above that of their missing copies, so each is asked for once.
    daemon.script.sessions = json::array({ listed("s1", 9), listed("junk", 4) });
    // Out of order, repeated, missing or mistyped sequence numbers.
    daemon.script.pages["s1"] = json { { "events", json::array({ event(3), event(1), json { { "payload", 1 } },
                                           json { { "seq", -2 } }, json { { "seq", "7" } }, json { { "seq", 2.5 } }, event(2), "text" }) },
        { "more", false } };
    // Following `more` here would ask for the same page again and again, since no event moves the
    // cursor.
    daemon.script.pages["junk"] = json { { "events", json::array({ json { { "seq", nullptr } } }) }, { "more", true } };
    ASSERT_TRUE(pass());
    // Of eight entries three are kept, in the order they arrived. 1 and 2 come after 3 and still
    // count, because they are measured against the cursor the page was asked with, which is 0, and
    // not against the highest sequence seen so far.
    EXPECT_EQ(stored_seqs("s1"), (std::vector<std::uint64_t> { 3, 1, 2 }));
    EXPECT_EQ(state("s1")->last_seq, 3u) << "the largest sequence, so nothing is asked for twice";
    EXPECT_FALSE(state("s1")->next_offset) << "a missing next_offset counts as none";
    EXPECT_FALSE(state("junk")) << "a page with nothing to keep ends the paging whatever more says";
    EXPECT_EQ(daemon.events_requests().size(), 2u);
}

TEST_F(HistorySync, AMissingMethodStopsThePassAndAnUnknownChatIsSkipped)
{
    struct Case {
        char const* name;
        int code;
        bool pass_fails;
        bool later_chat_copied;
    };
    Case const cases[] = {
        { "-32601 ends the pass", -32601, true, false },
        { "-32001 skips that chat", -32001, false, true },
        { "another error ends the pass", -32000, true, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the copies of the row before; otherwise a "good" copied earlier would pass for
        // one copied in this row.
        std::filesystem::remove_all(history::root());
        daemon.requests.clear();
        daemon.script = {};
        // "bad" is listed first, so whether "good" has a copy afterwards tells if the pass went on
        // after the error.
        daemon.script.sessions = json::array({ listed("bad", 3), listed("good", 1) });
        daemon.script.events["good"] = { event(1) };
        daemon.script.errors["bad"] = c.code;
        // An old copy of a chat the machine no longer lists: stamped only when the pass goes on.
        auto old = *history::session_dir("local", "old");
        ASSERT_TRUE(history::make_private_dirs(old));
        ASSERT_TRUE(history::save_state(old, history::State::fresh("local", "old")));

        // Each row has its own daemon, manager and socket name, such as "gw--32601.sock", so no
        // connection carries over. The fixture's own daemon only holds the script that is copied
        // here.
        Daemon fresh(io, dir.path() / (std::string("gw-") + std::to_string(c.code) + ".sock"));
        fresh.script = daemon.script;
        auto gateways = std::make_shared<GatewayManager>(io.get_executor(), fast(), no_sidecar());
        auto events = std::make_shared<RecordingSink>();
        std::optional<std::expected<void, history::SyncError>> result;
        io.restart();
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            asio::co_spawn(io, fresh.serve(), asio::detached);
            co_await gateways->connect("local", ConnectTarget::socket(fresh.path()), events);
            co_await eventually([&] { return events->count("gateway.connected") > 0; });
            result.emplace(co_await history::sync_host(*gateways, "local", false));
            co_await gateways->shutdown();
        });
        ASSERT_TRUE(result);
        EXPECT_EQ(!*result, c.pass_fails);
        // Only -32601 is checked for its own kind of error; for -32000 it is enough that the pass
        // fails.
        if (!*result && c.code == -32601)
            EXPECT_TRUE(std::holds_alternative<history::SyncError::NoSessionEvents>(result->error().kind));
        EXPECT_EQ(!stored_seqs("good").empty(), c.later_chat_copied);
        EXPECT_EQ(history::load_state(old)->unlisted_ms.has_value(), !c.pass_fails);
    }
}

TEST_F(HistorySync, AListWithoutSessionsMarksEveryCopyUnlistedAndListingAgainClearsTheMark)
{
    // The entries with a numeric id and without an object must be passed over without failing the
    // pass or keeping "s1" from being copied.
    daemon.script.sessions = json::array({ listed("s1", 1), json { { "id", 5 } }, "text" });
    daemon.script.events["s1"] = { event(1) };
    ASSERT_TRUE(pass());
    ASSERT_FALSE(state("s1")->unlisted_ms);

    // An answer without `sessions` is a success that lists no chats, not an error, so the pass
    // goes on to the stamps.
    daemon.script.list_result = json { { "list_version", 3 } };
    ASSERT_TRUE(pass());
    EXPECT_TRUE(state("s1")->unlisted_ms);

    // A null result switches the script back to `sessions`. "s1" is not ahead of its copy there,
    // so the mark has to go without a new page.
    daemon.script.list_result = json();
    ASSERT_TRUE(pass());
    EXPECT_FALSE(state("s1")->unlisted_ms) << "the machine lists it again";
}

TEST_F(HistorySync, AForgottenChatIsNotCopiedAgainAndAChangedCopyDropsTheFetchedPage)
{
    daemon.script.sessions = json::array({ listed("forgotten", 1), listed("moved", 2) });
    daemon.script.events["forgotten"] = { event(1) };
    daemon.script.events["moved"] = { event(1), event(2) };
    // Forgotten before there is any copy, so the mark must hold without a folder for the chat.
    history::forget("local", "forgotten");

    // The copy changes behind the task's back while its page is on the way: the page is dropped.
    auto moved = *history::session_dir("local", "moved");
    daemon.script.on_events = [&](std::string const& session) {
        if (session != "moved")
            return;
        auto changed = history::State::fresh("local", "moved");
        // 7 only makes this record differ from the one the task started with; no file of that
        // length is written.
        changed.gz_len = 7;
        ASSERT_TRUE(history::make_private_dirs(moved));
        ASSERT_TRUE(history::save_state(moved, changed));
    };
    ASSERT_TRUE(pass());
    EXPECT_FALSE(history::existing_session_dir("local", "forgotten"));
    EXPECT_TRUE(daemon.events_requests().size() == 1u) << "the forgotten chat is not asked for";
    // The hook's record is still there and no event file was made, so the task wrote neither the
    // page nor a record of its own.
    EXPECT_EQ(state("moved")->gz_len, 7u);
    EXPECT_FALSE(std::filesystem::exists(moved / "events.jsonl.gz"));

    // With the record as the task last saw it, the page is taken.
    daemon.script.on_events = nullptr;
    // Replaces the record holding the 7, so it again says that nothing is stored, and the empty
    // hook leaves it alone during the pass.
    auto fresh = history::State::fresh("local", "moved");
    ASSERT_TRUE(history::save_state(moved, fresh));
    ASSERT_TRUE(pass());
    EXPECT_EQ(stored_seqs("moved"), (std::vector<std::uint64_t> { 1, 2 }));
}

TEST_F(HistorySync, TheLoopVisitsOnlyRatedHostsAndCopiesNothingWhileHistoryIsOff)
{
    daemon.script.sessions = json::array({ listed("s1", 1) });
    daemon.script.events["s1"] = { event(1) };
    // Switched off before the loop starts, so that its very first cycle already runs with history
    // off.
    ASSERT_TRUE(history::set_enabled(false));

    // Lives outside the coroutine because the detached loop writes to it through `on_cycle` at
    // each cycle.
    std::vector<std::size_t> cycles;
    history::SyncOptions options;
    options.cycle = 10ms;
    options.on_cycle = [&](std::size_t visited) { cycles.push_back(visited); };
    with_daemon([&]() -> asio::awaitable<void> {
        // A host that never answers hello is not rated and is never visited.
        co_await manager->connect("other", ConnectTarget::socket(dir.path() / "nobody.sock"), sink);
        asio::co_spawn(io, history::run_sync(manager, options), asio::detached);
        // Three reports show that the loop keeps turning while history is off and is not just slow
        // to start.
        co_await eventually([&] { return cycles.size() >= 3; });
        EXPECT_TRUE(daemon.events_requests().empty());
        EXPECT_EQ(std::count(cycles.begin(), cycles.end(), 0u), static_cast<long>(cycles.size()));
        (void)history::set_enabled(true);
        co_await eventually([&] { return !cycles.empty() && cycles.back() == 1u; });
        // A visit count of 1 says nothing about the file, so the copy itself is awaited. A read
        // error during one of these polls fails the test.
        co_await eventually([&] { return !stored_seqs("s1").empty(); });
        co_await manager->shutdown();
    });
    EXPECT_EQ(stored_seqs("s1"), (std::vector<std::uint64_t> { 1 }));
    // A visit to "other" as well would have made this 2.
    EXPECT_EQ(*std::max_element(cycles.begin(), cycles.end()), 1u) << "only the rated host";
}

}
