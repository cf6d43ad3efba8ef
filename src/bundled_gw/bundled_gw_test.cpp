/*
 * Checks the sidecar reader against small shell scripts that stand in for the shipped gw and
 * append a line to a file on every run, so that a test can tell a cached answer from a new child
 * process. The tests go from parsing one run's output, through failures and the time limit, to
 * caching, concurrent callers and the fallback version used for rating gateways. Where time
 * matters to the cache, the clock is a variable the test moves forward by hand.
 */
#include "bundled_gw/bundled_gw.hpp"

#include "gateway/compat.hpp"
#include "gateway/testing/fake_gateway.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using bundled_gw::BundledGw;
using gateway::testing::LogCapture;
using gateway::testing::TempDir;
namespace fs = std::filesystem;

// A program standing in for the shipped gw: a shell script that counts its runs.
struct FakeSidecar {
    explicit FakeSidecar(std::string const& body)
    {
        // The run is recorded before the body starts, so runs that fail or get killed count too.
        // The temporary stream closes at the end of the statement; a script still open for writing
        // could not be executed.
        std::ofstream(path) << "#!/bin/sh\necho run >> '" << (dir.path() / "runs").string() << "'\n" << body;
        fs::permissions(path, fs::perms::owner_all);
    }

    int runs() const
    {
        // Before the first run the file does not exist; the loop then reads nothing and the count
        // is 0.
        std::ifstream in(dir.path() / "runs");
        int count = 0;
        for (std::string line; std::getline(in, line);)
            ++count;
        return count;
    }

    BundledGw::Options options(std::chrono::milliseconds limit = 5s) const
    {
        BundledGw::Options options;
        // The path is copied into the closure, so the options hold no reference to this object.
        options.locate = [path = path] { return std::optional<fs::path>(path); };
        options.limit = limit;
        return options;
    }

    // `dir` must stay declared before `path`: members are initialised in that order, and the path
    // is built from the directory.
    TempDir dir;
    fs::path path = dir.path() / "gw";
};

// Whether a process is gone or only a zombie waiting for its new parent.
bool process_ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return true;
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself contain one, so the last ')' is
    // sought. In "123 (sleep) Z 1" it is at 10, and the state letter is two further on, at 12.
    auto const close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(BundledGw, TheVersionIsTheLastWordOfWhatItPrints)
{
    struct Row {
        char const* name;
        std::string body;
        std::optional<std::string> version;
        std::string logged; // the reader's one warning or info line, after the level
    };
    // A row with an empty `logged` expects silence: a run that exits with 0 but prints no word is
    // not reported. In the non-breaking space row, the octal \302\240 is the byte pair C2 A0.
    std::vector<Row> const rows {
        { "the stand-in's answer", "echo 'gw 1.4.2'\n", "1.4.2", "info bundled gw sidecar version" },
        { "no final newline", "printf '1.4.2'\n", "1.4.2", "info bundled gw sidecar version" },
        { "more words and blank lines after", "printf 'gw version 0.3.0-rc1 \\n\\n'\n", "0.3.0-rc1", "info bundled gw sidecar version" },
        { "a non-breaking space before the version", "printf 'gw\\302\\2401.2.0\\n'\n", "1.2.0", "info bundled gw sidecar version" },
        { "only standard error speaks", "echo 'gw 1.4.2' >&2\n", "1.4.2", "info bundled gw sidecar version" },
        { "standard output wins over standard error", "echo 'gw 2.0.0'; echo 'gw 1.4.2' >&2\n", "2.0.0", "info bundled gw sidecar version" },
        { "nothing printed", "exit 0\n", std::nullopt, "" },
        { "only white space", "printf ' \\n\\t\\n'; printf '  ' >&2\n", std::nullopt, "" },
        { "exit code 1 after printing a version", "echo 'gw 1.4.2'; exit 1\n", std::nullopt,
            "warning bundled gw --version exited nonzero gw=\"{}\" status=exit status: 1" },
        { "killed by a signal", "echo 'gw 1.0.0'; kill -9 $$\n", std::nullopt,
            "warning bundled gw --version exited nonzero gw=\"{}\" status=signal: 9 (SIGKILL)" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSidecar sidecar(row.body);
        BundledGw reader(sidecar.options());
        LogCapture log("bundled_gw");
        EXPECT_EQ(reader.version(), row.version);
        // The count shows that falling back to standard error uses the output of the same run and
        // starts no second one.
        EXPECT_EQ(sidecar.runs(), 1);
        auto lines = log.lines();
        if (row.logged.empty()) {
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            auto expected = row.logged;
            // The script's path is known only once its directory exists, so the rows carry "{}" in
            // its place.
            if (auto at = expected.find("{}"); at != std::string::npos)
                expected.replace(at, 2, sidecar.path.string());
            // Only the beginning is compared, because the info line goes on with the path and the
            // version.
            EXPECT_TRUE(lines[0].starts_with(expected)) << lines[0];
        }
    }
}

TEST(BundledGw, AMissingOrUnrunnableSidecarGivesNothing)
{
    // Nothing at all: only a debug line.
    {
        BundledGw::Options none;
        none.locate = [] { return std::optional<fs::path>(); };
        LogCapture log("bundled_gw");
        EXPECT_EQ(BundledGw(none).version(), std::nullopt);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("debug no gw sidecar next to the app executable")) << lines[0];
    }
    // A directory named gw is found, and cannot be run.
    {
        TempDir dir;
        fs::create_directory(dir.path() / "gw");
        BundledGw::Options options;
        // Locating succeeds here, so the failure comes from trying to start the directory as a
        // program, not from a missing path.
        options.locate = [path = dir.path() / "gw"] { return std::optional<fs::path>(path); };
        LogCapture log("bundled_gw");
        EXPECT_EQ(BundledGw(options).version(), std::nullopt);
        EXPECT_EQ(bundled_gw::read_version(dir.path() / "gw"), std::nullopt);
        auto lines = log.matching("could not run bundled gw --version");
        // One warning comes from the cached reader and one from the free function, which has no
        // cache and tries again.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "warning could not run bundled gw --version gw=\"" + (dir.path() / "gw").string()
                + "\" err=failed to start: Permission denied (os error 13)");
    }
    // A file without the right to run it.
    {
        TempDir dir;
        // A file created through a stream gets no execute permission, and the test leaves it that
        // way.
        std::ofstream(dir.path() / "gw") << "#!/bin/sh\necho 'gw 1.0.0'\n";
        LogCapture log("bundled_gw");
        EXPECT_EQ(bundled_gw::read_version(dir.path() / "gw"), std::nullopt);
        EXPECT_EQ(log.matching("could not run bundled gw --version").size(), 1u);
    }
}

TEST(BundledGw, ARunThatOutlivesItsLimitIsKilledWithWhatItStarted)
{
    // The sleeper's pid goes where the test can read it before anything else happens.
    FakeSidecar hanging("sleep 30 &\necho $! > \"$(dirname \"$0\")/sleeper\"\nwait\n");
    BundledGw reader(hanging.options(1500ms));
    LogCapture log("bundled_gw");
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.version(), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_EQ(log.matching("timed out"), std::vector<std::string> { "warning bundled gw --version timed out gw=\"" + hanging.path.string() + "\"" });
    std::ifstream in(hanging.dir.path() / "sleeper");
    // The pid stays 0 when the file is missing or empty, which the assertion below turns into a
    // clear message instead of a check on a meaningless process.
    pid_t sleeper = 0;
    in >> sleeper;
    ASSERT_GT(sleeper, 0) << "the fake sidecar did not get to start its sleeper within the limit";
    bool gone = false;
    // A killed process may take a moment to disappear, hence the polling. The 10 s wait ends well
    // before the 30 s sleep could finish by itself, so a survivor is not mistaken for a killed
    // one.
    auto const until = std::chrono::steady_clock::now() + 10s;
    while (!(gone = process_ended(sleeper)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone) << "the sleeper the run started is still alive";
    // A failed test should not leave its sleeper behind.
    if (!gone)
        ::kill(sleeper, SIGKILL);
}

TEST(BundledGw, ASuccessIsKeptAndAFailureHoldsOffNewReadsForThirtySeconds)
{
    // The version comes from a file, so that a second run would be seen; a run fails while the
    // file says "fail".
    FakeSidecar sidecar("v=$(cat \"$(dirname \"$0\")/version\")\n[ \"$v\" = fail ] && exit 1\necho \"gw $v\"\n");
    auto set_version = [&](char const* text) { std::ofstream(sidecar.dir.path() / "version") << text; };
    auto now = BundledGw::Clock::now();
    auto options = sidecar.options();
    // The clock reads the local variable by reference, so adding to `now` moves the reader's time
    // without any waiting.
    options.now = [&now] { return now; };
    BundledGw reader(options);

    set_version("fail");
    EXPECT_EQ(reader.version(), std::nullopt);
    // The file is good again from here on, so the empty answers that follow can come only from the
    // guard after the failure.
    set_version("1.0.0");
    EXPECT_EQ(reader.version(), std::nullopt);
    // At 29999 ms the difference is still below the 30000 ms guard. The extra millisecond further
    // down makes it exactly 30000, which is no longer less, and the second run takes place.
    now += 29999ms;
    EXPECT_EQ(reader.version(), std::nullopt);
    EXPECT_EQ(sidecar.runs(), 1);

    now += 1ms;
    EXPECT_EQ(reader.version(), "1.0.0");
    EXPECT_EQ(sidecar.runs(), 2);

    set_version("2.0.0");
    // A kept version has no expiry: even an hour later the changed file goes unnoticed and the
    // count stays at 2.
    now += 1h;
    EXPECT_EQ(reader.version(), "1.0.0");
    asio::io_context io;
    std::optional<std::string> async_version;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> { async_version = co_await reader.version_async(); });
    EXPECT_EQ(async_version, "1.0.0");
    EXPECT_EQ(sidecar.runs(), 2);

    // Only a fresh read sees the file that is there now, and it leaves the kept version alone.
    std::optional<std::string> now_version;
    // A context that has run out of work is stopped, and must be restarted before it can run
    // another coroutine.
    io.restart();
    gateway::testing::run(io, [&]() -> asio::awaitable<void> { now_version = co_await reader.version_now(); });
    EXPECT_EQ(now_version, "2.0.0");
    EXPECT_EQ(sidecar.runs(), 3);
    EXPECT_EQ(reader.version(), "1.0.0");
}

TEST(BundledGw, ConcurrentReadersShareOneRun)
{
    // The pause keeps the first run going long enough for the other threads to arrive while it is
    // under way. A thread that comes later finds the kept version, so the count is 1 either way.
    FakeSidecar sidecar("sleep 0.2\necho 'gw 1.2.3'\n");
    BundledGw reader(sidecar.options());
    // The vector has its full size before the threads start, so the references they hold stay
    // valid and each thread writes an element of its own.
    std::vector<std::optional<std::string>> versions(4);
    std::vector<std::thread> threads;
    for (auto& version : versions)
        threads.emplace_back([&] { version = reader.version(); });
    for (auto& thread : threads)
        thread.join();
    for (auto const& version : versions)
        EXPECT_EQ(version, "1.2.3");
    EXPECT_EQ(sidecar.runs(), 1);
}

TEST(BundledGw, TheExpectedVersionFallsBackToTheAppsOwnAndSaysWhy)
{
    struct Row {
        char const* name;
        std::optional<std::string> body; // none: no shipped gw at all
        std::string expected;
        // The log lines of three calls in a row.
        std::vector<std::string> logged;
    };
    std::string const unreadable = "warning could not read the bundled gw sidecar's version; rating gateways against the gw "
                                   "version this app was built with until a retry succeeds fallback=0.1.1";
    std::string const missing = "debug no bundled gw sidecar; rating gateways against the gw version this app was built with fallback=0.1.1";
    std::string const garbage = "debug bundled gw reported an unparseable version; rating gateways against the gw version this app "
                                "was built with bundled=nightly fallback=0.1.1";
    // "nightly" is a perfectly good last word to the reader; it is turned down later, when the
    // expected version is worked out, so that row reports a different reason from the unreadable
    // one.
    std::vector<Row> const rows {
        { "a readable version", "echo 'gw 1.4.2'\n", "1.4.2", {} },
        { "a version that does not parse", "echo 'gw nightly'\n", "0.1.1", { garbage, garbage, garbage } },
        { "no shipped gw", std::nullopt, "0.1.1", { missing, missing, missing } },
        // Said once however often it is asked.
        { "a shipped gw that cannot be read", "exit 1\n", "0.1.1", { unreadable } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared before the reader and outside the branch, so the script is still there when the
        // reader runs it.
        std::optional<FakeSidecar> sidecar;
        BundledGw::Options options;
        if (row.body) {
            sidecar.emplace(*row.body);
            options = sidecar->options();
        } else {
            options.locate = [] { return std::optional<fs::path>(); };
        }
        BundledGw reader(options);
        LogCapture log;
        std::vector<std::string> expected;
        asio::io_context io;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            // Three calls go to the same reader, which is what separates a message repeated on
            // every call from the one given once.
            for (int i = 0; i < 3; ++i)
                expected.push_back(co_await gateway::expected_gw_version(reader));
        });
        EXPECT_EQ(expected, std::vector<std::string>(3, row.expected));
        std::vector<std::string> logged;
        for (auto const& line : log.matching("bundled gw"))
            if (line.find("could not read the bundled gw version") == std::string::npos)
                logged.push_back(line);
        EXPECT_EQ(logged, row.logged);
    }
}

}
