/*
 * Checks the bootstrap and the self-update runner against real child processes, with a shell
 * script standing in for the sidecar and a fake gateway on a Unix socket for the daemon. Fixture
 * ties these to a temporary data directory, and the tests drive the coroutines on a local
 * io_context. Results are read back from the script's argument file, the captured log lines, the
 * failure record and the recorded page events. Only one local self-update can run in the process,
 * so a test has to see its run end before the next one starts.
 */
#include "platform/unix/bootstrap/bootstrap.hpp"

#include "gateway/testing/fake_gateway.hpp"
#include "platform/unix/testing/scoped_env.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using gateway::testing::eventually;
using gateway::testing::FakeConn;
using gateway::testing::FakeGateway;
using gateway::testing::LogCapture;
using gateway::testing::RecordingSink;
using gateway::testing::TempDir;
using nlohmann::json;
using platform::unix::bootstrap::HelloOutcome;
using platform::unix::testing::ScopedEnv;
using update_report::Trigger;
namespace bootstrap = platform::unix::bootstrap;
namespace fs = std::filesystem;

// Must stay the same name that LOG() in bootstrap.cpp uses, since the expected lines below are
// compared with what is captured under it.
constexpr char const LOG_TARGET[] = "platform::unix::bootstrap";

// A file that does not exist reads as an empty string, which is how the tests see that the sidecar
// was never run.
std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What was logged, one line per event without its line break.
std::vector<std::string> logged(LogCapture const& log)
{
    return log.matching("");
}

// A local gateway data directory of its own for each test, and a shell script as the sidecar:
// `--version` prints the file "version" beside it; every other run appends its arguments to
// "args" and then runs the test's body.
struct Fixture {
    // GW_DATA_DIR belongs to the whole process, so with two fixtures in one test the later one
    // decides where the log goes; the earlier one's run must have ended by then.
    explicit Fixture(std::string const& body = "exit 0\n")
    {
        env.set("GW_DATA_DIR", data.string());
        write_sidecar(body);
        set_version("gw 1.0.0");
    }

    void write_sidecar(std::string const& body)
    {
        // The temporary stream closes at the end of this statement, so the script is complete
        // before it is made executable and run. The argument line is written ahead of the body, so
        // a run that is killed or never ends still leaves its line, while a `--version` call exits
        // earlier and leaves none.
        std::ofstream(sidecar) << "#!/bin/sh\ndir=$(dirname \"$0\")\n"
                                  "if [ \"$1\" = --version ]; then cat \"$dir/version\"; exit 0; fi\n"
                                  "echo \"$*\" >> \"$dir/args\"\n"
                               << body;
        fs::permissions(sidecar, fs::perms::owner_all);
    }

    // The reader drops the "gw " in front: "gw 1.0.0" is read as 1.0.0. An empty `text` leaves a
    // file with nothing but a line break, from which no version can be read.
    void set_version(std::string const& text) { std::ofstream(dir.path() / "version") << text << "\n"; }

    std::string args() const { return read_file(dir.path() / "args"); }

    bundled_gw::BundledGw::Options options() const
    {
        bundled_gw::BundledGw::Options options;
        // The lambda holds its own copy of the path, so the options do not depend on the fixture's
        // member.
        options.locate = [path = sidecar] { return std::optional<fs::path>(path); };
        return options;
    }

    bootstrap::FailureReport report()
    {
        // The report refers to the fixture's own sink and record, so whatever a run reports can be
        // read from those members afterwards.
        return { sink, record };
    }

    fs::path log() const { return data / "logs" / "self-update.log"; }

    // Starts a run of the sidecar as the bootstrap does and waits for its waiter to end.
    bool run_to_end(asio::io_context& io, Trigger trigger = Trigger::provision)
    {
        bool started = false;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            started = bootstrap::spawn_self_update(co_await asio::this_coro::executor, sidecar, bootstrap::self_update_args(),
                trigger, report());
            // The wait keeps the context going until the waiter task has seen the child end and
            // freed the turn. When nothing was started the condition already holds.
            EXPECT_TRUE(co_await eventually([] { return !bootstrap::self_update_running(); }, 30s));
        });
        // A context that ran out of work stays stopped; without this a second run on the same `io`
        // would return at once.
        io.restart();
        return started;
    }

    // Must be declared before `data` and `sidecar`, whose initialisers build their paths from it.
    TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path sidecar = dir.path() / "gw";
    ScopedEnv env;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<update_report::LastUpdateFailure> record = std::make_shared<update_report::LastUpdateFailure>();
};

// Exit codes 3 and 4 mean that the self-update did nothing: they are logged as info and not
// reported, like success. Other codes and signals are logged as warnings and reported.
TEST(SelfUpdateRunner, ReportsEveryEndButSuccessAndDoingNothing)
{
    struct Row {
        char const* name;
        std::string body;
        // An empty optional and json(nullptr) differ: the first expects no report, the second a
        // report whose exit code is null because a signal ended the run.
        std::optional<json> exit_code; // none: no report
        std::vector<std::string> tail;
        std::string logged;
    };
    std::vector<Row> const rows {
        { "exit 0", "echo installed\nexit 0\n", std::nullopt, {}, "info `gw self-update --from-self --when-idle` finished" },
        { "exit 3", "echo 'already current'\nexit 3\n", std::nullopt, {},
            "info `gw self-update --from-self --when-idle` did nothing (see the log) status=exit status: 3" },
        { "exit 4", "echo 'sessions busy' >&2\nexit 4\n", std::nullopt, {},
            "info `gw self-update --from-self --when-idle` did nothing (see the log) status=exit status: 4" },
        { "exit 1", "echo 'downloading'\necho 'disk full' >&2\nexit 1\n", json(1), { "downloading", "disk full" },
            "warning `gw self-update --from-self --when-idle` failed status=exit status: 1" },
        { "exit 2", "echo 'usage' >&2\nexit 2\n", json(2), { "usage" },
            "warning `gw self-update --from-self --when-idle` failed status=exit status: 2" },
        { "exit 5", "exit 5\n", json(5), {}, "warning `gw self-update --from-self --when-idle` failed status=exit status: 5" },
        { "killed by signal 9", "echo 'half way'\nkill -9 $$\n", json(nullptr), { "half way", "(ended by signal 9)" },
            "warning `gw self-update --from-self --when-idle` failed status=signal: 9 (SIGKILL)" },
        { "ended by SIGTERM", "kill -TERM $$\n", json(nullptr), { "(ended by signal 15)" },
            "warning `gw self-update --from-self --when-idle` failed status=signal: 15 (SIGTERM)" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture fixture(row.body);
        asio::io_context io;
        LogCapture log(LOG_TARGET);
        ASSERT_TRUE(fixture.run_to_end(io));
        EXPECT_EQ(fixture.args(), "self-update --from-self --when-idle\n");
        EXPECT_EQ(log.matching("started `gw self-update --from-self --when-idle`").size(), 1u);
        // The pattern may also match other lines about the run, so the last match is taken as the
        // one about its end.
        auto ended = log.matching("`gw self-update --from-self --when-idle` ");
        ASSERT_FALSE(ended.empty());
        EXPECT_TRUE(ended.back().starts_with(row.logged)) << ended.back();
        EXPECT_NE(ended.back().find("log_path=\"" + fixture.log().string() + "\""), std::string::npos) << ended.back();
        // Both outlets must stay empty for such an end: the record still holds null and the page
        // got no event.
        if (!row.exit_code) {
            EXPECT_EQ(fixture.record->get(), json(nullptr));
            EXPECT_EQ(fixture.sink->events().size(), 0u);
            continue;
        }
        auto report = fixture.record->get();
        ASSERT_TRUE(report.is_object());
        EXPECT_EQ(report["exit_code"], *row.exit_code);
        EXPECT_EQ(report["log_tail"], json(row.tail));
        EXPECT_EQ(report["trigger"], "provision");
        EXPECT_EQ(report["command"], "gw self-update --from-self --when-idle");
        EXPECT_EQ(report["log_path"], fixture.log().string());
        // Guards the unit: a count of seconds instead of milliseconds would be a thousand times
        // smaller and fail here.
        EXPECT_GT(report["at_ms"].get<std::int64_t>(), 1'700'000'000'000);
        // The page gets the same report at once.
        auto events = fixture.sink->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].host_id, "local");
        EXPECT_EQ(events[0].method, "gateway.update_failed");
        // The event carries the very object that was kept in the record, so a page that asks later
        // sees the same report.
        EXPECT_EQ(events[0].params, report);
    }
}

// The runner notes where the log ends before the child starts and reads only from there. The rows
// vary what the log held before, what the run prints and what happens to the file meanwhile.
TEST(SelfUpdateRunner, TheTailHoldsOnlyThisRunsLastNonBlankLines)
{
    std::string earlier;
    for (int i = 0; i < 100; ++i)
        earlier += "earlier run line " + std::to_string(i) + "\n";
    std::string twenty_five;
    for (int i = 1; i <= 25; ++i)
        twenty_five += "echo 'line " + std::to_string(i) + "'\n";
    std::vector<std::string> last_twenty;
    // Twenty of the 25 lines are kept, so the first expected one is 25 - 20 + 1 = 6.
    for (int i = 6; i <= 25; ++i)
        last_twenty.push_back("line " + std::to_string(i));
    struct Row {
        char const* name;
        std::string before; // what the log held before the run
        std::string body;
        json tail;
    };
    // In the last row the 100 earlier lines take 1990 bytes, so the run begins at offset 1990; the
    // script then cuts the file to nothing and prints nothing, leaving an empty tail. In the row
    // before it, the child still writes to the deleted file through its open handle, but the path
    // can no longer be read.
    std::vector<Row> const rows {
        { "three lines after 100 of earlier runs", earlier, "echo one\necho two\necho three\nexit 1\n", json { "one", "two", "three" } },
        { "the last 20 of 25", "", twenty_five + "exit 1\n", json(last_twenty) },
        { "blank lines and spaces dropped, lines trimmed, CRLF", "",
            "printf '  padded  \\r\\n\\n   \\n\\tcrlf\\r\\n'\nprintf 'no newline at the end'\nexit 1\n",
            json { "padded", "crlf", "no newline at the end" } },
        { "bytes that are not UTF-8", "", "printf 'bad \\377 byte\\n'\nexit 1\n", json { "bad \xEF\xBF\xBD byte" } },
        { "the log removed during the run", "old\n", "rm \"$GW_DATA_DIR/logs/self-update.log\"\necho gone\nexit 1\n", json::array() },
        { "the log cut shorter than where the run began", earlier, ": > \"$GW_DATA_DIR/logs/self-update.log\"\nexit 1\n",
            json::array() },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture fixture(row.body);
        // Rows without earlier content leave the log and its directory unmade, so the runner has
        // to create both.
        if (!row.before.empty()) {
            fs::create_directories(fixture.log().parent_path());
            std::ofstream(fixture.log()) << row.before;
        }
        asio::io_context io;
        LogCapture log(LOG_TARGET);
        ASSERT_TRUE(fixture.run_to_end(io));
        EXPECT_EQ(fixture.record->get()["log_tail"], row.tail);
        bool const removed = std::string(row.name) == "the log removed during the run";
        // Only the removed file counts as unreadable. A file that is now shorter than the start
        // offset gives an empty tail without a warning.
        EXPECT_EQ(log.matching("cannot read self-update log for the failure report").size(), removed ? 1u : 0u);
    }
}

// A failure before the child exists must still reach the record and the page, with the message
// itself in place of a log tail and no exit code.
TEST(SelfUpdateRunner, ALogThatCannotBeOpenedIsReportedAndNothingStarts)
{
    Fixture fixture;
    fs::create_directories(fixture.data);
    // With a plain file at this path neither the directory nor the log inside it can be made,
    // hence "Not a directory" in the message below.
    std::ofstream(fixture.data / "logs") << "a plain file where the logs directory goes";
    asio::io_context io;
    LogCapture log(LOG_TARGET);
    EXPECT_FALSE(fixture.run_to_end(io));
    EXPECT_EQ(fixture.args(), "");
    std::string const message = "cannot open self-update log " + fixture.log().string() + ": Not a directory (os error 20)";
    auto report = fixture.record->get();
    EXPECT_EQ(report["exit_code"], json(nullptr));
    // The braces make a JSON array with this one string in it, which is the shape of `log_tail`.
    EXPECT_EQ(report["log_tail"], json { message });
    EXPECT_EQ(log.matching("not starting"), std::vector<std::string> { "warning not starting `gw self-update --from-self --when-idle`: " + message });
    EXPECT_EQ(fixture.sink->count("gateway.update_failed"), 1u);
}

// The fixture does not create the data directory, so the first run shows that the whole path to
// the log is made on demand.
TEST(SelfUpdateRunner, AMissingLogsDirectoryIsMadeAndARunThatCannotStartIsReported)
{
    Fixture fixture("echo 'into the log'\nexit 1\n");
    asio::io_context io;
    ASSERT_TRUE(fixture.run_to_end(io));
    EXPECT_EQ(read_file(fixture.log()), "into the log\n");

    // A sidecar path that is a directory cannot be started.
    Fixture broken;
    // A directory can have its execute bit set and still not be executed as a program; the system
    // answers with "Permission denied", error 13.
    fs::remove(broken.sidecar);
    fs::create_directory(broken.sidecar);
    // Capturing starts only now, so the lines of the first fixture's run are not among those
    // compared.
    LogCapture log(LOG_TARGET);
    EXPECT_FALSE(broken.run_to_end(io, Trigger::upgrade));
    std::string const message = "could not start `gw self-update --from-self --when-idle` (" + broken.sidecar.string()
        + "): Permission denied (os error 13)";
    EXPECT_EQ(broken.record->get()["log_tail"], json { message });
    EXPECT_EQ(broken.record->get()["trigger"], "upgrade");
    EXPECT_EQ(log.matching("could not start"), std::vector<std::string> { "warning " + message });
}

TEST(SelfUpdateRunner, ALogPastItsBoundIsSetAsideBeforeTheRun)
{
    Fixture fixture("echo fresh\nexit 1\n");
    fs::create_directories(fixture.log().parent_path());
    // One byte past the bound, 1048577 in all, is the smallest log that is set aside.
    std::string const big(bootstrap::MAX_LOG_BYTES + 1, 'x');
    std::ofstream(fixture.log()) << big;
    asio::io_context io;
    ASSERT_TRUE(fixture.run_to_end(io));
    // The old content has moved to the file ending in ".1", so the new log holds this run's output
    // alone and its tail starts at offset 0.
    EXPECT_EQ(read_file(fixture.log()), "fresh\n");
    EXPECT_EQ(fs::file_size(fixture.log().string() + ".1"), big.size());
    EXPECT_EQ(fixture.record->get()["log_tail"], json { "fresh" });

    // A run's own output beyond what a report reads: only whole lines from the end are taken.
    Fixture chatty("i=0; while [ $i -lt 5000 ]; do echo \"line $i of a long run\"; i=$((i+1)); done\nexit 1\n");
    // The 5000 lines come to 118890 bytes, more than the 65536 that a report reads, so reading
    // begins somewhere inside the output. The last 20 lines are 24 bytes each and fit easily: 4980
    // to 4999.
    ASSERT_TRUE(chatty.run_to_end(io));
    auto tail = chatty.record->get()["log_tail"];
    ASSERT_EQ(tail.size(), 20u);
    EXPECT_EQ(tail.front(), "line 4980 of a long run");
    EXPECT_EQ(tail.back(), "line 4999 of a long run");
}

TEST(SelfUpdateRunner, OneLocalSelfUpdateAtATime)
{
    // The start-up run waits for the file "go"; the page's update waits for "done".
    Fixture fixture("if [ \"$3\" = --when-idle ]; then\n"
                    "  i=0; while [ ! -e \"$dir/go\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; exit 0\n"
                    "fi\ni=0; while [ ! -e \"$dir/done\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\necho updated\n");
    // The third argument tells the script which run it is, as only the start-up run has one. The
    // test never creates "go", so that run ends by being stopped. The loops give up after 600
    // rounds of 0.05 s, about 30 s, so a failed test leaves no script behind for good.
    bundled_gw::BundledGw sidecar(fixture.options());
    asio::io_context io;
    LogCapture log(LOG_TARGET);
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        EXPECT_TRUE(bootstrap::spawn_self_update(executor, fixture.sidecar, bootstrap::self_update_args(), Trigger::provision,
            fixture.report()));
        EXPECT_TRUE(bootstrap::self_update_running());
        // A second start from the bootstrap while the first goes on.
        EXPECT_FALSE(bootstrap::spawn_self_update(executor, fixture.sidecar, bootstrap::self_update_args(), Trigger::upgrade,
            fixture.report()));
        // The page's own update: the start-up run gives way to it.
        std::optional<std::expected<std::string, std::string>> first;
        // Started on the side so that this coroutine can make a second call while the first is
        // pending. The lambda refers to locals here, which stay alive because the wait for `first`
        // below comes before the end of the scope.
        asio::co_spawn(executor, [&]() -> asio::awaitable<void> { first = co_await bootstrap::update_local_gateway(sidecar); },
            asio::detached);
        // The start-up run's line ends in "--when-idle", so this suffix can only come from the
        // page's run. The script writes it before it waits for "done", which means that the run is
        // now in progress.
        EXPECT_TRUE(co_await eventually([&] { return fixture.args().ends_with("self-update --from-self\n"); }, 30s));
        // While it runs, another update of the page is refused, saying what runs.
        auto busy = co_await bootstrap::update_local_gateway(sidecar);
        EXPECT_FALSE(busy.has_value());
        // `error()` may only be called when there is no value, and a failed EXPECT does not leave
        // the test, hence the check.
        if (!busy)
            EXPECT_TRUE(busy.error().starts_with("A gateway update is already running on this computer (gw self-update --from-self, running for "))
                << busy.error();
        if (!busy)
            EXPECT_TRUE(busy.error().ends_with(" s); try again when it has finished.")) << busy.error();
        // Creating the file releases the page's script, which then prints "updated" and ends.
        std::ofstream(fixture.dir.path() / "done") << "";
        EXPECT_TRUE(co_await eventually([&] { return first.has_value(); }, 30s));
        EXPECT_EQ(first, std::string("updated"));
        // Checked without a wait: the turn must be free by the time the caller has its answer, or
        // an immediate retry would be refused.
        EXPECT_FALSE(bootstrap::self_update_running());
    });
    // Four calls were made but two lines are expected, as neither refused call may reach the
    // script.
    EXPECT_EQ(fixture.args(), "self-update --from-self --when-idle\nself-update --from-self\n");
    auto refused = log.matching("another local gateway update is still running");
    // Only the bootstrap's refusal is logged this way; the page's was returned to its caller as a
    // sentence.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].starts_with("info not starting `gw self-update --from-self --when-idle`: another local gateway update is "
                                       "still running (gw self-update --from-self --when-idle, running for "))
        << refused[0];
    EXPECT_EQ(log.matching("gave way").size(), 1u);
    // Stopped to give way is no failure to report.
    EXPECT_EQ(fixture.record->get(), json(nullptr));
    EXPECT_TRUE(fixture.sink->params_of("gateway.update_failed").empty());
}

// The script ignores SIGTERM and would loop forever, so the page's update goes through only if
// SIGKILL follows. That comes halfway through GIVE_WAY_LIMIT, so expect about five seconds for
// this test.
TEST(SelfUpdateRunner, AStartUpRunThatIgnoresTheRequestToStopIsKilled)
{
    Fixture fixture("if [ \"$3\" = --when-idle ]; then trap '' TERM; while :; do sleep 0.05; done; fi\necho updated\n");
    bundled_gw::BundledGw sidecar(fixture.options());
    asio::io_context io;
    std::optional<std::expected<std::string, std::string>> outcome;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(bootstrap::spawn_self_update(co_await asio::this_coro::executor, fixture.sidecar, bootstrap::self_update_args(),
            Trigger::provision, fixture.report()));
        // The page's arguments have no third word, so this run skips the trap and the loop and
        // prints its line at once.
        outcome = co_await bootstrap::update_local_gateway(sidecar);
    });
    EXPECT_EQ(outcome, std::string("updated"));
    // A run that had to be killed to give way is treated like one that stopped when asked: nothing
    // is reported.
    EXPECT_EQ(fixture.record->get(), json(nullptr));
}

TEST(SelfUpdateRunner, ARunPastItsLimitIsStoppedAndFreesTheTurn)
{
    // Neither run would end of itself.
    Fixture fixture("while :; do sleep 0.05; done\n");
    bundled_gw::BundledGw sidecar(fixture.options());
    asio::io_context io;
    LogCapture log(LOG_TARGET);
    std::optional<std::expected<std::string, std::string>> page;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        // The limit of one second replaces the default of 30 minutes for this call only.
        EXPECT_TRUE(bootstrap::spawn_self_update(co_await asio::this_coro::executor, fixture.sidecar, bootstrap::self_update_args(),
            Trigger::upgrade, fixture.report(), 1s));
        EXPECT_TRUE(co_await eventually([] { return !bootstrap::self_update_running(); }, 30s));
        // Waited for separately from the flag, so the test does not rely on the report being in
        // place at the moment the turn is freed.
        EXPECT_TRUE(co_await eventually([&] { return !fixture.record->get().is_null(); }, 30s));
        // Could not start if the stopped run still held the turn. It is the page's own run, so its
        // time-out comes back as a sentence.
        page = co_await bootstrap::update_local_gateway(sidecar, 1s);
    });
    auto const report = fixture.record->get();
    EXPECT_EQ(report["trigger"], "upgrade");
    // The script printed nothing, so the tail consists solely of the reason for the stop. The
    // trigger checked above also shows that the page's time-out did not replace this report.
    EXPECT_EQ(report["log_tail"], json { "(stopped: it did not finish within 1 second)" });
    EXPECT_EQ(log.matching("stopping"),
        std::vector<std::string> { "warning stopping `gw self-update --from-self --when-idle`: it did not finish within 1 second" });
    EXPECT_EQ(page, std::unexpected(std::string("gw self-update --from-self did not finish within 1 second and was stopped; try the update again.")));
    EXPECT_FALSE(bootstrap::self_update_running());
}

// The record has room for one report and the later one replaces the earlier, while the page is
// sent each as it happens.
TEST(ReportFailure, TheRecordKeepsTheLaterReportAndThePageGetsBoth)
{
    auto sink = std::make_shared<RecordingSink>();
    auto record = std::make_shared<update_report::LastUpdateFailure>();
    EXPECT_EQ(record->get(), json(nullptr));
    // Calls report_failure directly, without any process, so the log path need not exist.
    bootstrap::report_failure({ sink, record }, Trigger::provision, "gw self-update --from-self --when-idle", 1, "/d/logs/self-update.log", { "a" });
    bootstrap::report_failure({ sink, record }, Trigger::upgrade, "gw self-update --from-self --when-idle", std::nullopt,
        "/d/logs/self-update.log", {});
    auto report = record->get();
    EXPECT_EQ(report["trigger"], "upgrade");
    EXPECT_EQ(report["exit_code"], json(nullptr));
    EXPECT_EQ(report["log_tail"], json::array());
    // The keys, in the order the page reads them.
    std::vector<std::string> keys;
    // A json object iterates over its keys in sorted order, so a new or renamed key must be put
    // into the expected list at its alphabetical place.
    for (auto const& [key, value] : report.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "at_ms", "command", "exit_code", "log_path", "log_tail", "trigger" }));
    auto events = sink->params_of("gateway.update_failed");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["trigger"], "provision");
    EXPECT_EQ(events[0]["exit_code"], 1);
    EXPECT_EQ(events[1], report);
}

// On success the answer is the trimmed standard output alone. On failure it is standard output and
// standard error joined by a line break, or the exit status when both are empty. Unlike a start-up
// run, exit codes 3 and 4 are failures here, since the user asked for the update.
TEST(UpdateLocalGateway, RunsTheSidecarAndAnswersWhatItPrinted)
{
    struct Row {
        char const* name;
        std::string body;
        std::expected<std::string, std::string> outcome;
        std::vector<std::string> logged; // of the platform::unix target
    };
    std::vector<Row> const rows {
        { "success with a warning", "echo updated\necho 'warning: slow disk' >&2\nexit 0\n", std::string("updated"),
            { "info gw self-update --from-self stderr status=exit status: 0 stderr=warning: slow disk" } },
        { "success printing nothing", "exit 0\n", std::string(""), {} },
        { "exit 4 printing nothing", "exit 4\n", std::unexpected(std::string("gw self-update failed (exit status: 4)")), {} },
        { "exit 3 is a failure here", "echo 'already current'\nexit 3\n", std::unexpected(std::string("already current")), {} },
        { "exit 1 with both outputs", "echo out\necho err >&2\nexit 1\n", std::unexpected(std::string("out\nerr")),
            { "info gw self-update --from-self stderr status=exit status: 1 stderr=err" } },
        { "exit 1 with only standard error", "echo '  err  ' >&2\nexit 1\n", std::unexpected(std::string("err")),
            { "info gw self-update --from-self stderr status=exit status: 1 stderr=err" } },
        { "killed", "kill -9 $$\n", std::unexpected(std::string("gw self-update failed (signal: 9 (SIGKILL))")), {} },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture fixture(row.body);
        bundled_gw::BundledGw sidecar(fixture.options());
        asio::io_context io;
        // This run logs under the parent name, not under LOG_TARGET. Its lines appear only when
        // the script wrote to standard error, on success as well as on failure.
        LogCapture log("platform::unix");
        std::optional<std::expected<std::string, std::string>> outcome;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> { outcome = co_await bootstrap::update_local_gateway(sidecar); });
        EXPECT_EQ(outcome, row.outcome);
        EXPECT_EQ(fixture.args(), "self-update --from-self\n");
        EXPECT_EQ(logged(log), row.logged);
        // Nothing of this run goes to the self-update log or to the record.
        EXPECT_FALSE(fs::exists(fixture.log()));
        EXPECT_EQ(fixture.record->get(), json(nullptr));
    }
}

// Each refusal must come before the script is run for an update: no sidecar, a version that cannot
// be read, and a sidecar whose version changed since it was first read.
TEST(UpdateLocalGateway, RefusesWithoutARunnableSidecarOrAfterTheAppWasUpdated)
{
    Fixture fixture("echo updated\n");
    asio::io_context io;
    // Runs one update to its end and returns the answer. The restart lets the next call use the
    // same context.
    auto update = [&](bundled_gw::BundledGw& sidecar) {
        std::optional<std::expected<std::string, std::string>> outcome;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> { outcome = co_await bootstrap::update_local_gateway(sidecar); });
        io.restart();
        return *outcome;
    };

    bundled_gw::BundledGw::Options none;
    none.locate = [] { return std::optional<fs::path>(); };
    bundled_gw::BundledGw missing(none);
    EXPECT_EQ(update(missing), std::unexpected(std::string("no bundled gw sidecar next to the app executable")));

    bundled_gw::BundledGw sidecar(fixture.options());
    // The file now holds only a line break, so the script runs and exits with 0 but prints no
    // version.
    fixture.set_version("");
    EXPECT_EQ(update(sidecar), std::unexpected("could not read the version of " + fixture.sidecar.string()));

    // Read once at start-up as 1.0.0; the file next to the app now says 1.1.0.
    bundled_gw::BundledGw started(fixture.options());
    fixture.set_version("gw 1.0.0");
    // This first call makes `started` remember 1.0.0, and the later checks depend on that. Without
    // it the reader would first see 1.1.0 and have nothing to compare it with.
    EXPECT_EQ(started.version(), "1.0.0");
    fixture.set_version("gw 1.1.0");
    EXPECT_EQ(update(started), std::unexpected(std::string("Kestrane has a downloaded update \u2014 restart the app to update the gateway")));
    // Still empty after three refused updates; the script does not record the version queries made
    // on the way.
    EXPECT_EQ(fixture.args(), "");

    // With the file back at the remembered version the same reader accepts the update, so an
    // earlier refusal does not last.
    fixture.set_version("gw 1.0.0");
    EXPECT_EQ(update(started), std::string("updated"));
}

// Follows `run` through cases in which no self-update can start, and compares the complete log to
// show which steps were taken and in what order.
TEST(Bootstrap, InstallsWhenNothingServesAndGoesOnToTheUpgradeWhenThatCannotStart)
{
    struct Row {
        char const* name;
        bool sidecar;
        bool serving;          // something listens on the socket
        bool logs_is_a_file;   // the install run cannot open its log
        std::string version;   // what the sidecar's --version prints
        // May contain {log} and {sock}, which are filled in below because the real paths differ
        // for each fixture.
        std::vector<std::string> logged;
        bool reported;
    };
    std::vector<Row> const rows {
        { "nothing serves and there is no sidecar", false, false, false, "gw 1.0.0",
            { "warning bundled gw sidecar not found next to the app executable; local gateway unavailable" }, false },
        { "nothing serves and the install cannot open its log", true, false, true, "gw 1.0.0",
            { "warning not starting `gw self-update --from-self --when-idle`: cannot open self-update log {log}: Not a directory (os error 20)",
                "debug local gateway not reachable; nothing to upgrade" },
            true },
        { "a daemon serves and the sidecar's version is not one", true, true, false, "gw dev",
            { "debug local gateway already serving; skipping install sock=\"{sock}\"",
                "warning bundled gw reported an unparseable version; skipping daemon upgrade bundled=dev" },
            false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture fixture;
        fixture.set_version(row.version);
        // Made ahead of the run because both the fake daemon's socket and the plain file named
        // "logs" are placed in it.
        fs::create_directories(fixture.data);
        if (row.logs_is_a_file)
            std::ofstream(fixture.data / "logs") << "not a directory";
        auto options = fixture.options();
        if (!row.sidecar)
            options.locate = [] { return std::optional<fs::path>(); };
        bundled_gw::BundledGw sidecar(options);
        asio::io_context io;
        // Left empty, nothing listens on the socket. It is declared after `io`, which it uses, and
        // is therefore destroyed before it.
        std::optional<FakeGateway> daemon;
        if (row.serving)
            daemon.emplace(io, fixture.data / "gw.sock");
        LogCapture log(LOG_TARGET);
        // The fake daemon needs no answer prepared: the probe only connects, and the version "dev"
        // stops the upgrade step before a hello is sent.
        gateway::testing::run(io, [&]() -> asio::awaitable<void> { co_await bootstrap::run(fixture.report(), sidecar); });
        std::vector<std::string> expected;
        for (auto line : row.logged) {
            // Replaces the five characters of {log}; the six of {sock} follow below. A line with
            // neither is compared as it stands.
            if (auto at = line.find("{log}"); at != std::string::npos)
                line.replace(at, 5, fixture.log().string());
            if (auto at = line.find("{sock}"); at != std::string::npos)
                line.replace(at, 6, (fixture.data / "gw.sock").string());
            expected.push_back(line);
        }
        EXPECT_EQ(logged(log), expected);
        EXPECT_EQ(fixture.args(), "") << "no self-update ran";
        // Only the install that could not open its log is reported. A missing sidecar and an
        // unusable version are just logged.
        EXPECT_EQ(fixture.sink->count("gateway.update_failed"), row.reported ? 1u : 0u);
        if (row.reported)
            EXPECT_EQ(fixture.record->get()["trigger"], "provision");
    }
}

// The pair 2.0.0 and 10.0.0 tells numbers from text: compared as strings, 2.0.0 would be the later
// one. A daemon version that cannot be read, like "dev", counts as behind, and a leading "v" makes
// no difference.
TEST(Bootstrap, TheDaemonIsBehindBySemanticVersionThenBuildNumber)
{
    struct Row {
        HelloOutcome daemon;
        std::string sidecar;
        bool behind;
    };
    auto v = [](std::string text) { return HelloOutcome { HelloOutcome::Kind::with_version, std::move(text) }; };
    std::vector<Row> const rows {
        { v("1.2.3"), "1.2.4", true },
        { v("1.3.0"), "1.2.9", false },
        { v("1.2.3+b5"), "1.2.3+b7", true },
        { v("1.2.3+b7"), "1.2.3+b5", false },
        { v("1.2.3"), "1.2.3+b7", true },
        { v("1.2.3+b7"), "1.2.3", false },
        { v("1.2.3"), "1.2.3", false },
        { v("v1.2.3"), "1.2.3", false },
        { v("dev"), "1.2.3", true },
        { v("2.0.0"), "10.0.0", true },
        { HelloOutcome { HelloOutcome::Kind::no_version, {} }, "1.2.3", true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.daemon.version + " against " + row.sidecar);
        EXPECT_EQ(bootstrap::is_behind(row.daemon, row.sidecar), row.behind);
    }
}

// Each row gives the fake daemon a script for one connection and checks both the outcome and the
// log. Several rows send all their lines in one write, which also covers lines left in the
// client's buffer after the first.
TEST(Bootstrap, TheRawHelloReadsOnlyTheReplyWithIdOne)
{
    using Script = std::function<asio::awaitable<void>(std::shared_ptr<FakeConn>)>;
    auto send_line = [](std::string line) {
        // The coroutine reads `line` from the lambda object, not from its own frame, so that
        // object must outlive it; `rows` keeps it alive here.
        return [line](std::shared_ptr<FakeConn> conn) -> asio::awaitable<void> {
            // Waiting for the client's line first makes the exchange run in its real order.
            co_await conn->read_line();
            co_await conn->write(line);
        };
    };
    struct Row {
        char const* name;
        Script script;
        HelloOutcome outcome;
        std::vector<std::string> logged; // "{}" stands for the socket path
    };
    HelloOutcome const unreachable;
    HelloOutcome const no_version { HelloOutcome::Kind::no_version, {} };
    auto version = [](std::string text) { return HelloOutcome { HelloOutcome::Kind::with_version, std::move(text) }; };
    std::vector<Row> const rows {
        { "a version", send_line("{\"id\":1,\"result\":{\"protocol\":1,\"gateway_version\":\"1.2.3\"}}\n"), version("1.2.3"), {} },
        { "a CRLF line", send_line("{\"id\":1,\"result\":{\"gateway_version\":\"1.2.3\"}}\r\n"), version("1.2.3"), {} },
        { "method not found", send_line("{\"id\":1,\"error\":{\"code\":-32601,\"message\":\"unknown method: hello\"}}\n"), no_version, {} },
        { "another error code", send_line("{\"id\":1,\"error\":{\"code\":-32000,\"message\":\"not now\"}}\n"), unreachable,
            { "warning local gateway rejected hello; not attempting an upgrade sock=\"{}\" code=-32000 message=not now" } },
        { "an error without a code", send_line("{\"id\":1,\"error\":{\"message\":\"no\"}}\n"), unreachable,
            { "warning local gateway rejected hello; not attempting an upgrade sock=\"{}\" code=none message=no" } },
        { "an error of null", send_line("{\"id\":1,\"error\":null}\n"), unreachable,
            { "warning local gateway rejected hello; not attempting an upgrade sock=\"{}\" code=none message=" } },
        { "a notification and a junk line first",
            send_line("{\"method\":\"event\",\"params\":{}}\nnot json\n[1]\n{\"id\":1,\"result\":{\"gateway_version\":\"0.9.0\"}}\n"),
            version("0.9.0"), {} },
        { "ids that are not the integer 1 are skipped",
            send_line("{\"id\":\"1\",\"result\":{\"gateway_version\":\"9.0.0\"}}\n{\"id\":1.0,\"result\":{\"gateway_version\":\"8.0.0\"}}\n"
                      "{\"id\":1,\"result\":{\"gateway_version\":\"1.0.0\"}}\n"),
            version("1.0.0"), {} },
        { "a reply without a result", send_line("{\"id\":1}\n"), no_version, {} },
        { "a result without a version", send_line("{\"id\":1,\"result\":{\"protocol\":1}}\n"), no_version, {} },
        { "a version that is not text", send_line("{\"id\":1,\"result\":{\"gateway_version\":5}}\n"), no_version, {} },
        { "a line that is not UTF-8", send_line("{\"id\":1,\"result\":{\"gateway_version\":\"\xff\"}}\n"), unreachable,
            { "warning local gateway closed the connection during hello sock=\"{}\"" } },
        { "closed right after the hello",
            [](std::shared_ptr<FakeConn> conn) -> asio::awaitable<void> {
                co_await conn->read_line();
                // The hello has been read by now, so the client meets the end of the connection
                // while it waits for the answer, not while it writes.
                conn->close();
            },
            unreachable, { "warning local gateway closed the connection during hello sock=\"{}\"" } },
        { "only a reply with id 2", send_line("{\"id\":2,\"result\":{\"gateway_version\":\"1.0.0\"}}\n"), unreachable,
            { "warning local gateway did not answer hello within 2s sock=\"{}\"" } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto const sock = (dir.path() / "gw.sock").string();
        asio::io_context io;
        FakeGateway daemon(io, sock);
        // Holds the connection after its script has ended, so that the row with id 2 runs into the
        // 2 s limit instead of a closed socket, and the received lines can be checked.
        std::vector<std::shared_ptr<FakeConn>> kept;
        std::optional<HelloOutcome> outcome;
        LogCapture log(LOG_TARGET);
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            // The daemon's side runs as a task of its own, because the accept can only finish once
            // the hello below has connected.
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                auto conn = co_await daemon.accept();
                // Stored before the script runs, so the connection can be inspected even when the
                // script closes it.
                kept.push_back(conn);
                co_await row.script(conn);
            }, asio::detached);
            outcome = co_await bootstrap::local_daemon_hello(sock);
            // The client sent exactly the hello line.
            EXPECT_TRUE(co_await eventually([&] { return !kept.empty() && !kept[0]->lines.empty(); }));
            // A failed EXPECT lets the test go on, so the vectors are checked again before they
            // are indexed.
            if (!kept.empty() && !kept[0]->lines.empty())
                EXPECT_EQ(kept[0]->lines[0], R"({"id":1,"method":"hello","params":{"protocol":1}})");
        });
        EXPECT_EQ(outcome, row.outcome);
        std::vector<std::string> expected;
        for (auto line : row.logged) {
            // Each expected line must contain "{}": without it `find` gives npos and `replace`
            // throws.
            line.replace(line.find("{}"), 2, sock);
            expected.push_back(line);
        }
        EXPECT_EQ(logged(log), expected);
    }

    // No daemon at all: unreachable, without a word.
    TempDir dir;
    asio::io_context io;
    LogCapture log(LOG_TARGET);
    std::optional<HelloOutcome> outcome;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        // The socket file does not exist, so the connect fails at once and neither limit comes
        // into play.
        outcome = co_await bootstrap::local_daemon_hello((dir.path() / "gw.sock").string());
    });
    EXPECT_EQ(outcome, unreachable);
    EXPECT_TRUE(log.lines().empty());
}


// The text the page shows for installing this computer's daemon runs the gw next to the app
// whatever its folder is called, in the shell a user pastes it into.
TEST(InstallCommand, NamesTheSidecarByAPathTheShellKeepsWhole)
{
    struct Row {
        char const* name;
        char const* folder;
        bool quoted;
    };
    // The folders go from characters that need no quoting to a single quote, which cannot simply
    // stand inside single quotes, and to text that a shell would run if it were left bare.
    Row const rows[] = {
        { "a plain folder", "opt/kestrane-1.2_b+x", false },
        { "a folder with a space and a quote", "Kestrane's app/bin", true },
        { "a folder with shell words", "a $(touch pwned) `x` ; b", true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto const folder = dir.path() / row.folder;
        std::filesystem::create_directories(folder);
        auto const gw = folder / "gw";
        auto const out = dir.path() / "args";
        std::ofstream(gw) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << out.string() << "'\n";
        std::filesystem::permissions(gw, std::filesystem::perms::owner_all);
        auto const text = bootstrap::install_command_text(gw);
        // The whole path decides on the quoting, not just the row's folder, so the first row
        // relies on the temporary directory's own name having plain characters only.
        EXPECT_EQ(text.starts_with("'"), row.quoted) << text;
        EXPECT_TRUE(text.ends_with(" service install")) << text;
        // The command really goes through the shell, from inside the temporary directory. If the
        // `touch` in the last folder name were run, its file would therefore appear where the
        // final check looks.
        ASSERT_EQ(std::system(("cd '" + dir.path().string() + "' && " + text).c_str()), 0) << text;
        std::ifstream in(out);
        std::stringstream got;
        got << in.rdbuf();
        EXPECT_EQ(got.str(), gw.string() + "\nservice\ninstall\n");
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
    }
}

}
