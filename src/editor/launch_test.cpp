/*
 * Checks the editor table, the search for an editor's program, the installed list, the launch of a
 * local program and the choice of a desktop opener. Small shell scripts in a temporary directory
 * stand in for the programs, and scoped PATH and HOME values lead the code under test to them.
 * Recorder scripts write down their arguments, which calls_of reads back afterwards. Asynchronous
 * calls are driven to their end by rt::testing::run on an io_context local to the test.
 */
#include "editor/launch.hpp"

#include "editor/commands.hpp"
#include "editor/testing/env.hpp"
#include "gateway/testing/fake_gateway.hpp"
#include "rt/testing/run.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

namespace {

namespace fs = std::filesystem;
namespace launch = editor::launch;
using namespace std::chrono_literals;
using editor::testing::calls_of;
using editor::testing::read_file;
using editor::testing::ScopedEnv;
using editor::testing::TempDir;
using editor::testing::write_file;
using editor::testing::write_program;
using editor::testing::write_recorder;

// The scripts run external commands such as sleep, which must still be found while PATH is
// replaced.
std::string const SYSTEM_PATH = "/usr/bin:/bin";

TEST(EditorLaunchTable, IdsNamesAndUrls)
{
    std::string ids;
    for (auto const& editor : launch::editors())
        ids += std::string(editor.id) + "=" + std::string(editor.name) + ";";
    // One string for the whole table, so a missing, extra or reordered entry fails too.
    EXPECT_EQ(ids, "vscode=VS Code;cursor=Cursor;windsurf=Windsurf;zed=Zed;");
    // Lookup is by the exact id: neither the display name "Zed" nor the program name "code"
    // matches.
    EXPECT_EQ(launch::find("Zed"), nullptr);
    EXPECT_EQ(launch::find("code"), nullptr);

    struct Row {
        char const* editor;
        char const* path;
        char const* expected;
    };
    // Slashes stay as they are and other reserved or non-ASCII bytes are escaped one by one: the
    // two UTF-8 bytes C3 A4 become %C3%A4, and a literal % becomes %25. A path without a leading
    // slash gets one, so "src/app" ends as "/src/app" and an empty path as "/".
    Row const rows[] = {
        { "vscode", "/home/me/my project/\xc3\xa4", "vscode://vscode-remote/ssh-remote+studio.kest/home/me/my%20project/%C3%A4" },
        { "zed", "/home/me/my project/\xc3\xa4", "ssh://studio.kest/home/me/my%20project/%C3%A4" },
        { "cursor", "/srv/app", "cursor://vscode-remote/ssh-remote+studio.kest/srv/app" },
        { "windsurf", "", "windsurf://vscode-remote/ssh-remote+studio.kest/" },
        { "zed", "", "ssh://studio.kest/" },
        { "zed", "src/app", "ssh://studio.kest/src/app" },
        { "zed", "/a~b_c-d.e/100%?#&", "ssh://studio.kest/a~b_c-d.e/100%25%3F%23%26" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.editor) + " " + row.path);
        // The result of find is dereferenced unchecked, so a new row must use an id from the
        // table.
        EXPECT_EQ(launch::find(row.editor)->remote_url("studio.kest", row.path), row.expected);
    }
}

TEST(EditorLaunchLocation, SearchOrder)
{
    TempDir root;
    ScopedEnv home("HOME", root.path().string());
    auto const usr_bin = root.path() / "usr/bin";
    auto const zed_bin = root.path() / "opt/zed/bin";
    auto const local_bin = root.path() / ".local/bin";
    fs::create_directories(usr_bin);
    // The second directory does not exist yet, so the first lookup also covers a PATH entry that
    // is missing on disk.
    ScopedEnv path("PATH", usr_bin.string() + ":" + zed_bin.string());
    auto const* zed = launch::find("zed");
    auto const* code = launch::find("vscode");

    EXPECT_EQ(launch::editor_location(zed->programs), std::nullopt);
    write_program(local_bin / "zeditor", "exit 0\n");
    // ~/.local/bin is not on this PATH: finding the program there shows that the search goes
    // beyond PATH.
    EXPECT_EQ(launch::editor_location(zed->programs), local_bin / "zeditor");
    // "zed" in any directory comes before "zeditor" in any.
    write_program(zed_bin / "zed", "exit 0\n");
    EXPECT_EQ(launch::editor_location(zed->programs), zed_bin / "zed");

    // A directory is no program; a link to a file is.
    fs::create_directories(usr_bin / "code");
    EXPECT_EQ(launch::editor_location(code->programs), std::nullopt);
    fs::create_symlink(zed_bin / "zed", local_bin / "code");
    // The answer is the path of the link itself, not of the file it points to.
    EXPECT_EQ(launch::editor_location(code->programs), local_bin / "code");
}

TEST(EditorLaunchList, InstalledFlags)
{
    TempDir root;
    // HOME is replaced as well as PATH, because ~/.local/bin is searched too.
    ScopedEnv home("HOME", root.path().string());
    ScopedEnv path("PATH", (root.path() / "bin").string());
    asio::io_context io;
    auto listed = rt::testing::run(io, [] { return editor::editor_list(); });
    EXPECT_EQ(listed.text,
        R"([{"id":"vscode","name":"VS Code","installed":false},{"id":"cursor","name":"Cursor","installed":false},)"
        R"({"id":"windsurf","name":"Windsurf","installed":false},{"id":"zed","name":"Zed","installed":false}])");
    write_program(root.path() / "bin/cursor", "exit 0\n");
    // The flags are worked out at each call: the program written a moment ago must show up without
    // a restart.
    listed = rt::testing::run(io, [] { return editor::editor_list(); });
    EXPECT_NE(listed.text.find(R"({"id":"cursor","name":"Cursor","installed":true})"), std::string::npos);
}

TEST(EditorLaunchRun, Verdicts)
{
    TempDir dir;
    ScopedEnv path("PATH", SYSTEM_PATH);
    struct Row {
        char const* name;
        char const* body; // none: no program at all
        std::optional<std::string> expected; // none: success
    };
    // Each row reuses this one path, so the expected messages can be built from it before any
    // script exists.
    auto const program = dir.path() / "editor";
    // What the program wrote to stderr wins, trimmed: "bad flag\n" gives "bad flag". When nothing
    // but white space is left, the message falls back to the program's path with its exit status
    // or signal.
    Row const rows[] = {
        { "exit 0", "exit 0\n", std::nullopt },
        { "a failure it explains", "printf 'bad flag\\n' >&2\nexit 2\n", "bad flag" },
        { "a silent failure", "exit 2\n", program.string() + " failed (exit status: 2)" },
        { "only white space said", "printf ' \\n\\t' >&2\nexit 1\n", program.string() + " failed (exit status: 1)" },
        { "ended by a signal", "kill -9 $$\n", program.string() + " failed (signal: 9 (SIGKILL))" },
        { "a failure while a child it started keeps the pipe", "sleep 60 &\necho oops >&2\nexit 3\n", "oops" },
        { "missing", nullptr, "could not run " + program.string() + ": No such file or directory" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this the "missing" row would find the script of the row before it.
        fs::remove(program);
        if (row.body)
            write_program(program, std::string("echo $$ > \"${0%/*}/pid\"\n") + row.body);
        asio::io_context io;
        auto const started = std::chrono::steady_clock::now();
        // No limit is passed, so the default of editor_launch applies; the 60 s only bound the
        // test run.
        auto verdict = rt::testing::run(io, [&] { return launch::editor_launch(program, "x"); }, 60s);
        // The verdict comes when the program ends, not at the limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
        EXPECT_EQ(editor::testing::shown(verdict), row.expected.value_or("ok"));
        // A negative id addresses the whole process group, which ends the sleep that one row
        // leaves behind. When the group is already gone kill just fails, and the "missing" row has
        // written no pid file.
        if (fs::exists(dir.path() / "pid"))
            ::kill(-std::stoi(read_file(dir.path() / "pid")), SIGKILL);
        // A stale file would make a later row signal a group that is no longer its own.
        fs::remove(dir.path() / "pid");
    }
}

TEST(EditorLaunchRun, OneArgumentAndStillRunningAtTheLimit)
{
    TempDir dir;
    ScopedEnv path("PATH", SYSTEM_PATH);
    auto const program = dir.path() / "zed";
    // Records its argument, then runs on until the test ends it, and fails when it does.
    write_recorder(program, "echo $$ > \"${0%/*}/pid\"\nsleep 60\nexit 4\n");
    asio::io_context io;
    // The outer optional tells a launch that never gave a verdict from one that gave a failure.
    std::optional<std::expected<void, std::string>> verdict;
    // Both flags are set inside the coroutine and stay false if the pid file never appears, so the
    // checks at the end fail in that case.
    bool own_group = false;
    bool running = false;
    rt::testing::run(io, [&]() -> asio::awaitable<void> {
        // The path holds a space and a shell command: a launch through a shell would split it and
        // create the file "pwned". A program still running after the 1 s limit counts as started.
        verdict = co_await launch::editor_launch(program, "/srv/my app; touch pwned", 1s);
        std::function<bool()> const has_pid = [&] { return fs::exists(dir.path() / "pid"); };
        // The script may write its pid file later than the verdict comes, so the file is waited
        // for.
        if (!co_await gateway::testing::eventually(has_pid, 20s))
            co_return;
        // The program is in a group of its own, and still running; ending it lets the test end.
        auto const pid = std::stoi(read_file(dir.path() / "pid"));
        // A process whose group id equals its own id leads that group. This has to be asked before
        // the kill below.
        own_group = ::getpgid(pid) == pid;
        // Signal 0 delivers nothing; the call only tests whether the process exists.
        running = ::kill(pid, 0) == 0;
        ::kill(-pid, SIGKILL);
    }, 60s);
    ASSERT_TRUE(verdict);
    EXPECT_TRUE(*verdict);
    // The recorder writes one line for each argument, so a single line proves a single argument.
    EXPECT_EQ(calls_of(program), "/srv/my app; touch pwned\n");
    EXPECT_TRUE(own_group);
    EXPECT_TRUE(running);
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST(EditorLaunchOpener, FirstOpenerThatStarts)
{
    TempDir dir;
    auto const bin = dir.path() / "bin";
    fs::create_directories(bin);
    asio::io_context io;
    std::string const url = "cursor://vscode-remote/ssh-remote+studio.kest/srv/app";
    {
        // None of them.
        ScopedEnv path("PATH", bin.string());
        // With no opener present, the error returned is that of kde-open.
        EXPECT_EQ(launch::open_with_desktop(io.get_executor(), url),
            std::unexpected(std::string("could not run kde-open: No such file or directory")));
    }
    // Only the fake openers: the machine's own must not be reached.
    ScopedEnv path("PATH", bin.string());
    write_recorder(bin / "gio");
    write_recorder(bin / "kde-open");
    // Success means that an opener was started; what it was called with is checked separately.
    EXPECT_TRUE(launch::open_with_desktop(io.get_executor(), url));
    // gio takes the subcommand "open" before the URL, while xdg-open below gets the URL alone.
    std::function<bool()> const gio_called = [&] { return calls_of(bin / "gio") == "open\n" + url + "\n"; };
    // The opener may write its record after open_with_desktop has returned, so the record is
    // polled for up to 20 s.
    auto const reached = rt::testing::run(io, [&] { return gateway::testing::eventually(gio_called, 20s); });
    EXPECT_TRUE(reached) << calls_of(bin / "gio");
    // gio started, so kde-open must not have been tried: one request opens one window.
    EXPECT_EQ(calls_of(bin / "kde-open"), "");

    // Once xdg-open exists it goes before gio, although gio still works.
    write_recorder(bin / "xdg-open");
    EXPECT_TRUE(launch::open_with_desktop(io.get_executor(), url));
    std::function<bool()> const xdg_called = [&] { return calls_of(bin / "xdg-open") == url + "\n"; };
    auto const first = rt::testing::run(io, [&] { return gateway::testing::eventually(xdg_called, 20s); });
    EXPECT_TRUE(first) << calls_of(bin / "xdg-open");
}

}
