/*
 * Tests the version reader against shell scripts that stand in for the shipped gw, and the choice
 * of the expected version built on top of it. Each script adds a line to a file in its own
 * temporary directory when it starts, so a test can tell a kept answer from a new run. Time is
 * either real, for the kill and concurrency tests, or a local variable put in place of the clock.
 * The last test also compares captured log lines.
 */
#include "gateway/bundled_gw.hpp"

#include "gateway/compat.hpp"
#include "gateway/testing/fake_gateway.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using gateway::BundledGw;
using gateway::testing::LogCapture;
using gateway::testing::TempDir;
namespace fs = std::filesystem;

// A program standing in for the shipped gw: a shell script that counts its runs.
struct FakeSidecar {
    // The count is written before `body`, so runs that fail or are killed count too. The stream is
    // a temporary that closes at the end of its statement; Linux refuses to execute a file that is
    // still open for writing.
    explicit FakeSidecar(std::string const& body)
    {
        std::ofstream(path) << "#!/bin/sh\necho run >> '" << (dir.path() / "runs").string() << "'\n" << body;
        fs::permissions(path, fs::perms::owner_all);
    }

    int runs() const
    {
        // Before the first run there is no such file; the stream then fails to open, the loop ends
        // at once and the count is 0.
        std::ifstream in(dir.path() / "runs");
        int count = 0;
        for (std::string line; std::getline(in, line);)
            ++count;
        return count;
    }

    BundledGw::Options options(std::chrono::milliseconds limit = 5s) const
    {
        BundledGw::Options options;
        // The lambda holds its own copy of the path, so the options do not point back into this
        // object. The directory must still exist when the reader runs.
        options.locate = [path = path] { return std::optional<fs::path>(path); };
        options.limit = limit;
        return options;
    }

    TempDir dir;
    // Built from `dir`, so it must stay declared after it: members are initialised in declaration
    // order.
    fs::path path = dir.path() / "gw";
};

bool process_exists(pid_t pid)
{
    // Signal 0 delivers nothing and only checks that the pid exists. A killed process still counts
    // until it is reaped, so callers have to poll.
    return ::kill(pid, 0) == 0;
}

TEST(BundledGw, TheVersionIsTheLastWordOfWhatItPrints)
{
    struct Row {
        char const* name;
        std::string body;
        std::optional<std::string> version;
    };
    // The doubled backslashes leave `\n` for the shell's `printf` to expand. The last two rows
    // print a good version before they fail, which shows that the exit status outweighs the
    // output.
    std::vector<Row> const rows {
        { "the stand-in's answer", "echo 'gw 1.4.2'\n", "1.4.2" },
        { "no final newline", "printf '1.4.2'\n", "1.4.2" },
        { "more words and blank lines after", "printf 'gw version 0.3.0-rc1 \\n\\n'\n", "0.3.0-rc1" },
        { "nothing printed", "exit 0\n", std::nullopt },
        { "only white space", "printf ' \\n\\t\\n'\n", std::nullopt },
        { "a failing run", "echo 'gw 1.0.0'; exit 3\n", std::nullopt },
        { "killed by a signal", "echo 'gw 1.0.0'; kill -9 $$\n", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSidecar sidecar(row.body);
        BundledGw reader(sidecar.options());
        EXPECT_EQ(reader.version(), row.version);
        // One run for the failing rows as well: a call does not try again by itself.
        EXPECT_EQ(sidecar.runs(), 1);
    }

    // Two ways to have no gw: `missing` names a path where no file is, so the run itself fails,
    // while `none` locates nothing and no run is tried.
    TempDir empty;
    BundledGw::Options missing;
    missing.locate = [path = empty.path() / "gw"] { return std::optional<fs::path>(path); };
    EXPECT_EQ(BundledGw(missing).version(), std::nullopt);
    BundledGw::Options none;
    none.locate = [] { return std::optional<fs::path>(); };
    EXPECT_EQ(BundledGw(none).version(), std::nullopt);
}

TEST(BundledGw, ARunThatOutlivesItsLimitIsKilledWithWhatItStarted)
{
    // The sleeper's pid goes where the test can read it.
    FakeSidecar hanging("sleep 30 &\necho $! > \"$(dirname \"$0\")/sleeper\"\nwait\n");
    // `wait` keeps the shell alive far past 300ms, and the sleeper is a process of its own, so
    // killing the shell alone would leave it running.
    BundledGw reader(hanging.options(300ms));
    EXPECT_EQ(reader.version(), std::nullopt);
    std::ifstream in(hanging.dir.path() / "sleeper");
    pid_t sleeper = 0;
    in >> sleeper;
    // Has to stop the test here: if the pid could not be read, 0 would make `kill` address the
    // test's own process group, which exists.
    ASSERT_GT(sleeper, 0);
    bool gone = false;
    // At most 200 waits of 10ms, about 2 seconds. That is well short of the sleeper's 30, so it
    // cannot pass by ending on its own.
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = !process_exists(sleeper);
        if (!gone)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "the sleeper the run started is still alive";
}

TEST(BundledGw, ASuccessIsKeptAndAFailureHoldsOffNewReadsForThirtySeconds)
{
    // The version comes from a file, so that a second run would be seen; a run fails while the
    // file says "fail".
    FakeSidecar sidecar("v=$(cat \"$(dirname \"$0\")/version\")\n[ \"$v\" = fail ] && exit 1\necho \"gw $v\"\n");
    auto set_version = [&](char const* text) { std::ofstream(sidecar.dir.path() / "version") << text; };
    // The reader sees this variable by reference, so its time moves only where the test adds to
    // it.
    auto now = BundledGw::Clock::now();
    auto options = sidecar.options();
    options.now = [&now] { return now; };
    BundledGw reader(options);

    set_version("fail");
    EXPECT_EQ(reader.version(), std::nullopt);
    set_version("1.0.0");
    EXPECT_EQ(reader.version(), std::nullopt);
    // One millisecond short of the default `retry_after`: 29999 is less than 30000, so the good
    // version already in the file is not read yet. The next step reaches 30000, where the
    // comparison no longer holds and a second run is made.
    now += 29999ms;
    EXPECT_EQ(reader.version(), std::nullopt);
    EXPECT_EQ(sidecar.runs(), 1);

    now += 1ms;
    EXPECT_EQ(reader.version(), "1.0.0");
    EXPECT_EQ(sidecar.runs(), 2);

    // The file now differs from the kept version, so another run would show both in the answer and
    // in the count.
    set_version("2.0.0");
    now += 1h;
    EXPECT_EQ(reader.version(), "1.0.0");
    asio::io_context io;
    std::optional<std::string> async_version;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> { async_version = co_await reader.version_async(); });
    EXPECT_EQ(async_version, "1.0.0");
    EXPECT_EQ(sidecar.runs(), 2);
}

TEST(BundledGw, ConcurrentReadersShareOneRun)
{
    // The sleep gives the other threads time to arrive while the first run is under way; they then
    // wait for it and take its result.
    FakeSidecar sidecar("sleep 0.2\necho 'gw 1.2.3'\n");
    BundledGw reader(sidecar.options());
    // Sized before the threads start, so each one writes to an element of its own that does not
    // move. The results are read only after the joins.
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
    // Each text is the level, the message and the fields as captured, and must change with the log
    // calls in `expected_gw_version`. The fallback is the app's own build version, so these rows
    // depend on that too.
    std::string const unreadable = "warning could not read the bundled gw sidecar's version; rating gateways against the gw "
                                   "version this app was built with until a retry succeeds fallback=0.1.1";
    std::string const missing = "debug no bundled gw sidecar; rating gateways against the gw version this app was built with fallback=0.1.1";
    std::string const garbage = "debug bundled gw reported an unparseable version; rating gateways against the gw version this app "
                                "was built with bundled=nightly fallback=0.1.1";
    std::vector<Row> const rows {
        { "a readable version", "echo 'gw 1.4.2'\n", "1.4.2", {} },
        { "a version that does not parse", "echo 'gw nightly'\n", "0.1.1", { garbage, garbage, garbage } },
        { "no shipped gw", std::nullopt, "0.1.1", { missing, missing, missing } },
        // Said once however often it is asked.
        { "a shipped gw that cannot be read", "exit 1\n", "0.1.1", { unreadable } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared outside the branch so that the script and its directory last through the three
        // calls.
        std::optional<FakeSidecar> sidecar;
        BundledGw::Options options;
        if (row.body) {
            sidecar.emplace(*row.body);
            options = sidecar->options();
        } else {
            options.locate = [] { return std::optional<fs::path>(); };
        }
        // A new reader for each row, since both the kept version and the flag for the one-time
        // warning live in it.
        BundledGw reader(options);
        LogCapture log;
        std::vector<std::string> expected;
        asio::io_context io;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i)
                expected.push_back(co_await gateway::expected_gw_version(reader));
        });
        EXPECT_EQ(expected, std::vector<std::string>(3, row.expected));
        std::vector<std::string> logged;
        // The reader's own debug line about a failed read also contains "bundled gw"; it is left
        // out so that only the lines of `expected_gw_version` are compared.
        for (auto const& line : log.matching("bundled gw"))
            if (line.find("could not read the bundled gw version") == std::string::npos)
                logged.push_back(line);
        EXPECT_EQ(logged, row.logged);
    }
}

}
