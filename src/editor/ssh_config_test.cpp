/*
 * Compares the text the SSH configuration code produces with literal expected text, then runs the
 * same code on real files. The file tests share a fixture that points HOME at a temporary folder,
 * so the functions under test find their ~/.ssh there and need no path arguments. Their usual
 * order is to write a config, install the Include line, then write machines, because the managed
 * file is left alone until the line is in force. The command tests drive the coroutines through an
 * io_context on the test's own thread. The later tests add a reader thread, a killed child process
 * and planted temporary files to check what is left behind when rewrites overlap or stop half way.
 */
#include "editor/ssh_config.hpp"

#include "editor/commands.hpp"
#include "editor/testing/env.hpp"
#include "rt/testing/run.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace cfg = editor::ssh_config;
using editor::EditorMachine;
using editor::testing::mode_of;
using editor::testing::read_file;
using editor::testing::ScopedEnv;
using editor::testing::TempDir;
using editor::testing::write_file;

// The whole managed file when no machine gets a block, and the start of it otherwise.
std::string const HEADER = std::string(cfg::HEADER_LINE) + "\n";

// Expected text for one machine. The proxy argument is pasted in unchanged, so callers pass it
// already quoted and with its percent signs doubled.
std::string block(std::string const& alias, std::string const& proxy)
{
    return "Host " + alias + "\n  HostName " + alias + "\n  ProxyCommand " + proxy
        + "\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  LogLevel ERROR\n  ServerAliveInterval 30\n";
}

// A home directory of the test's own, with the proxy program named by the environment.
class EditorSshConfigFiles : public ::testing::Test {
protected:
    // Has to stay the first member: home_env reads home.path() in its initialiser, and members are
    // initialised in declaration order. Destruction runs the other way, so both environment
    // overrides end before the folder object does.
    TempDir home;
    ScopedEnv home_env { "HOME", home.path().string() };
    ScopedEnv proxy_env { "GW_SSH_PROXY_BIN", "/opt/kest/gw" };
    fs::path ssh() const { return home.path() / ".ssh"; }
    fs::path config() const { return ssh() / "config"; }
    fs::path managed() const { return ssh() / "kestrane_config"; }
    fs::path backup() const { return ssh() / "config.kestrane-backup"; }
};

// Dot files are listed too, which is what lets callers notice temporary files such as
// ".config.kestrane.<pid>.<n>". The iterator throws when the folder is missing, so dir must exist.
std::set<std::string> names_in(fs::path const& dir)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(EditorSshConfigRender, ProxyWords)
{
    struct Row {
        char const* word;
        char const* expected;
    };
    // A single quote cannot be escaped inside single quotes, so "/tmp/it's" closes the quotes,
    // adds \' and opens them again. A percent sign is outside the plain set, so "%h" is first
    // quoted and then doubled to '%%h'. The empty word becomes '' because it would otherwise
    // vanish from the command line and shift the words after it.
    Row const rows[] = {
        { "local", "local" },
        { "p2p:0a1b2c", "p2p:0a1b2c" },
        { "/usr/lib/kest/gw", "/usr/lib/kest/gw" },
        { "a+b,c@d_e", "a+b,c@d_e" },
        { "/tmp/my dir/ssh-proxy.sock", "'/tmp/my dir/ssh-proxy.sock'" },
        { "/tmp/it's", "'/tmp/it'\\''s'" },
        { "/tmp/100%", "'/tmp/100%%'" },
        { "%h", "'%%h'" },
        { "/tmp/a b%", "'/tmp/a b%%'" },
        { "", "''" },
        { "$(touch x)", "'$(touch x)'" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.word);
        EXPECT_EQ(cfg::proxy_word(row.word), row.expected);
    }
}

TEST(EditorSshConfigRender, AliasesAndOrder)
{
    struct Row {
        char const* name;
        std::vector<EditorMachine> machines;
        std::string expected;
    };
    // Ends in a space so that a row can append the host id, quoted where needed, as the last word.
    std::string const proxy = "/opt/kest/gw ssh-proxy --socket /run/p.sock ";
    // In the second row p2p:b comes first in the list, yet p2p:a gets the "studio" block because
    // it is lower in byte order. In the sorting row "a-1" precedes "alpha" since "-" (0x2D) is
    // below "l" (0x6C). The row of bad host ids uses valid names, so only the ids can be why no
    // block appears: a line feed, a carriage return, and an empty id.
    Row const rows[] = {
        { "no machines", {}, HEADER },
        { "one name wins by host id, capitals skipped",
            { { "p2p:b", "studio" }, { "p2p:a", "studio" }, { "p2p:c", "Laptop" } },
            HEADER + block("studio.kest", proxy + "p2p:a") },
        { "names that make no alias", { { "p2p:a", "-lead" }, { "p2p:b", "" }, { "p2p:c", "dot.ted" }, { "p2p:d", "sp ace" } },
            HEADER },
        { "sorted by alias", { { "p2p:1", "beta" }, { "p2p:2", "alpha" }, { "p2p:3", "a-1" } },
            HEADER + block("a-1.kest", proxy + "p2p:3") + block("alpha.kest", proxy + "p2p:2")
                + block("beta.kest", proxy + "p2p:1") },
        { "host ids that would break the line", { { "p2p:a\n  ProxyCommand evil", "one" }, { "p2p:b\r", "two" }, { "", "three" } },
            HEADER },
        { "host ids that need quoting", { { "local", "here" }, { "p2p:x y", "there" } },
            HEADER + block("here.kest", proxy + "local") + block("there.kest", proxy + "'p2p:x y'") },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(cfg::render(row.machines, "/opt/kest/gw", "/run/p.sock"), row.expected);
    }
}

// Program, socket and host id are quoted as separate words. In the socket path the apostrophe
// turns into '\'' and "100%" into "100%%"; a second pass over the finished line would double the
// percent signs again and wrap the quotes in more quotes.
TEST(EditorSshConfigRender, PathsAreQuotedOnce)
{
    std::vector<EditorMachine> const machines { { "p2p:a", "studio" } };
    EXPECT_EQ(cfg::render(machines, "/opt/my apps/gw", "/home/o'neil/100%/ssh-proxy.sock"),
        HEADER + block("studio.kest", "'/opt/my apps/gw' ssh-proxy --socket '/home/o'\\''neil/100%%/ssh-proxy.sock' p2p:a"));
}

TEST(EditorSshConfigRender, DisplayNames)
{
    editor::EditorState state;
    // "local" is given the name "mine" to show that the fixed text wins over it. "Studio Mac"
    // would make no alias, having capitals and a space, but is still shown. The repeated p2p:a
    // checks that the first name counts.
    state.set_machines({ { "local", "mine" }, { "p2p:a", "Studio Mac" }, { "p2p:a", "second" } });
    struct Row {
        char const* host_id;
        char const* expected;
    };
    Row const rows[] = {
        { "local", "This machine" },
        { "p2p:a", "Studio Mac" },
        { "p2p:unknown", "p2p:unknown" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.host_id);
        EXPECT_EQ(editor::display_name(state, row.host_id), row.expected);
    }
}

TEST_F(EditorSshConfigFiles, IncludeDetection)
{
    struct Row {
        char const* name;
        std::optional<std::string> config; // none: no file
        bool expected;
    };
    // Blanks, tabs and a carriage return around the line are ignored, but its case and its single
    // inner space must match exactly. Block keywords are matched more loosely: "MATCH=all" and
    // "host" followed by a tab both open a block. An Include below such a line belongs to that
    // block, so ssh would apply it only when the block matches.
    Row const rows[] = {
        { "no file", std::nullopt, false },
        { "first line", "Include kestrane_config\nHost a\n", true },
        { "spaces and tabs around it", " \t Include kestrane_config\t \n", true },
        { "carriage returns", "Include kestrane_config\r\nHost a\r\n", true },
        { "after comments and blank lines", "# mine\n\nUser me\nInclude kestrane_config\nHost a\n", true },
        { "lower case", "include kestrane_config\n", false },
        { "two spaces", "Include  kestrane_config\n", false },
        { "after a host block", "Host a\n  User me\nInclude kestrane_config\n", false },
        { "after a match block written with =", "MATCH=all\nInclude kestrane_config\n", false },
        { "after a host with a tab", "host\tb\nInclude kestrane_config\n", false },
        { "another include", "Include other_config\n", false },
        { "last line without a line feed", "User me\nInclude kestrane_config", true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the previous row's file, without which the rows would not be independent of their
        // order.
        fs::remove_all(ssh());
        if (row.config)
            write_file(config(), *row.config);
        EXPECT_EQ(cfg::include_present(), row.expected);
    }
}

TEST_F(EditorSshConfigFiles, InstallWithoutSshFolder)
{
    // With no earlier text there is nothing to save, so no backup is expected. The folder and file
    // must be created with access for the owner alone.
    ASSERT_TRUE(cfg::install_include());
    EXPECT_EQ(mode_of(ssh()), 0700u);
    EXPECT_EQ(read_file(config()), "Include kestrane_config\n");
    EXPECT_EQ(mode_of(config()), 0600u);
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_TRUE(cfg::include_present());
}

TEST_F(EditorSshConfigFiles, InstallKeepsOneBackupAndTheOldText)
{
    std::string const old = "Host a\n  User me\n";
    write_file(config(), old);
    // 0640 differs from the 0600 a newly created file gets, so the mode checks below show that the
    // old bits were carried over to both the rewritten file and the backup.
    fs::permissions(config(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(cfg::install_include());
    EXPECT_EQ(read_file(config()), "Include kestrane_config\n" + old);
    EXPECT_EQ(mode_of(config()), 0640u);
    EXPECT_EQ(read_file(backup()), old);
    EXPECT_EQ(mode_of(backup()), 0640u);

    // A second install changes nothing, the backup included.
    write_file(backup(), "kept as it was");
    // The marker text just put in the backup would be lost if this call copied the config again.
    ASSERT_TRUE(cfg::install_include());
    EXPECT_EQ(read_file(config()), "Include kestrane_config\n" + old);
    EXPECT_EQ(read_file(backup()), "kept as it was");
    EXPECT_FALSE(fs::exists(ssh() / (".config.kestrane." + std::to_string(::getpid()))));
}

TEST_F(EditorSshConfigFiles, InstallMovesAnIncludeBelowAHostToTheTop)
{
    // Both Include lines sit below "Host a", so neither is in force. Install drops the two, the
    // indented one with its trailing blanks, and puts one at the top. "Host b" has no final line
    // feed and must not gain one.
    write_file(config(), "Host a\nInclude kestrane_config\n  User me\n  Include kestrane_config  \nHost b");
    EXPECT_FALSE(cfg::include_present());
    ASSERT_TRUE(cfg::install_include());
    EXPECT_EQ(read_file(config()), "Include kestrane_config\nHost a\n  User me\nHost b");
    EXPECT_TRUE(cfg::include_present());
}

TEST_F(EditorSshConfigFiles, SymlinkedConfigStaysALink)
{
    auto const real = home.path() / "dotfiles" / "ssh_config";
    std::string const old = "Host a\n  User me"; // no final line feed
    write_file(real, old);
    // 0604 is an unlikely default, so finding it after both rewrites means the bits came from the
    // real file.
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    fs::create_directories(ssh());
    fs::create_symlink(real, config());

    ASSERT_TRUE(cfg::install_include());
    // Renaming a new file over ~/.ssh/config itself would replace the link with a plain file and
    // leave the dotfiles copy stale. The rewrite therefore has to happen at the link's target.
    EXPECT_TRUE(fs::is_symlink(config()));
    EXPECT_EQ(read_file(real), "Include kestrane_config\n" + old);
    EXPECT_EQ(mode_of(real), 0604u);

    ASSERT_TRUE(cfg::uninstall());
    EXPECT_TRUE(fs::is_symlink(config()));
    EXPECT_EQ(read_file(real), old);
    EXPECT_EQ(mode_of(real), 0604u);
    // The backup lies in ~/.ssh next to the link, not next to the target, and uninstall leaves it
    // there.
    EXPECT_EQ(read_file(backup()), old);
}

TEST_F(EditorSshConfigFiles, UninstallRemovesIncludeAndManagedFileOnly)
{
    // Nothing there at all.
    ASSERT_TRUE(cfg::uninstall());

    write_file(config(), "Host a\n");
    ASSERT_TRUE(cfg::install_include());
    // Works only after the install above: without the Include line this call succeeds but writes
    // nothing, and the existence check that follows would fail.
    ASSERT_TRUE(cfg::write_machines(std::vector<EditorMachine> { { "p2p:a", "studio" } }, "/run/p.sock"));
    ASSERT_TRUE(fs::exists(managed()));
    ASSERT_TRUE(cfg::uninstall());
    EXPECT_EQ(read_file(config()), "Host a\n");
    EXPECT_FALSE(fs::exists(managed()));
    EXPECT_EQ(read_file(backup()), "Host a\n");
}

TEST_F(EditorSshConfigFiles, WithoutIncludeKeepsEveryOtherByte)
{
    struct Row {
        char const* text;
        char const* expected;
    };
    // A removed line takes its own line ending with it, so "a\r\nInclude kestrane_config\r\nb"
    // becomes "a\r\nb" with no blank line left over. The two-space variant is not recognised and
    // stays, and the trailing empty line of "x\n\n" survives.
    Row const rows[] = {
        { "", "" },
        { "Include kestrane_config", "" },
        { "a\r\nInclude kestrane_config\r\nb", "a\r\nb" },
        { "\tInclude kestrane_config \nInclude  kestrane_config\n", "Include  kestrane_config\n" },
        { "x\n\n", "x\n\n" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(cfg::without_include(row.text), row.expected);
    }
}

TEST_F(EditorSshConfigFiles, WriteMachinesOnlyWhileInstalled)
{
    std::vector<EditorMachine> const machines { { "p2p:a", "studio" } };
    // Not installed: an existing managed file stays as it is.
    write_file(managed(), "old");
    ASSERT_TRUE(cfg::write_machines(machines, "/run/p.sock"));
    EXPECT_EQ(read_file(managed()), "old");

    ASSERT_TRUE(cfg::install_include());
    ASSERT_TRUE(cfg::write_machines(machines, "/run/p.sock"));
    EXPECT_EQ(read_file(managed()), HEADER + block("studio.kest", "/opt/kest/gw ssh-proxy --socket /run/p.sock p2p:a"));
    EXPECT_EQ(mode_of(managed()), 0600u);

    // The same text is not written again (a write would replace the file, and its inode).
    struct stat before {};
    // A replacement is created while the old file still exists, so the two cannot share an inode
    // number. Equal numbers before and after therefore mean no replacement took place.
    ASSERT_EQ(::stat(managed().c_str(), &before), 0);
    ASSERT_TRUE(cfg::write_machines(machines, "/run/p.sock"));
    struct stat after {};
    ASSERT_EQ(::stat(managed().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // An empty list leaves the header alone.
    ASSERT_TRUE(cfg::write_machines({}, "/run/p.sock"));
    EXPECT_EQ(read_file(managed()), HEADER);
}

TEST_F(EditorSshConfigFiles, ProxyProgramFromTheEnvironment)
{
    EXPECT_EQ(cfg::proxy_program(), fs::path("/opt/kest/gw"));
    // Set but empty counts as not set, so the lookup falls back to the gw beside the running
    // program. Whether one is there depends on where the test binary lies, hence both outcomes are
    // accepted below.
    ScopedEnv empty("GW_SSH_PROXY_BIN", "");
    auto const bundled = cfg::proxy_program();
    if (bundled)
        EXPECT_EQ(bundled->filename(), "gw");
    else
        EXPECT_EQ(bundled.error(), cfg::NO_BUNDLED_GW);
}

TEST_F(EditorSshConfigFiles, WriteInPlaceOfAMissingFile)
{
    // The target must already exist; this function does not create it. The text pins the failure
    // format, the system's description followed by the error number, here 2 for ENOENT.
    EXPECT_EQ(cfg::write_in_place(home.path() / "nothing", "x"), std::unexpected(std::string("No such file or directory (os error 2)")));
}

// The commands, as the page calls them.
TEST_F(EditorSshConfigFiles, Commands)
{
    asio::io_context io;
    auto state = std::make_shared<editor::EditorState>();
    std::vector<lib::NetMachine> const machines { { "p2p:a", "studio" } };

    auto status = rt::testing::run(io, [] { return editor::editor_ssh_status(); });
    EXPECT_EQ(status.text, R"({"supported":true,"include_present":false})");

    // Not installed: only the list changes.
    auto set = rt::testing::run(io, [&] { return editor::editor_set_machines(state, machines); });
    EXPECT_TRUE(set);
    EXPECT_EQ(state->machines(), (std::vector<EditorMachine> { { "p2p:a", "studio" } }));
    EXPECT_FALSE(fs::exists(managed()));

    auto installed = rt::testing::run(io, [&] { return editor::editor_ssh_install(state); });
    EXPECT_TRUE(installed);
    // Install takes no list of its own. The studio block comes from the machines stored in the
    // state by the earlier call.
    EXPECT_NE(read_file(managed()).find("Host studio.kest\n"), std::string::npos);
    status = rt::testing::run(io, [] { return editor::editor_ssh_status(); });
    EXPECT_EQ(status.text, R"({"supported":true,"include_present":true})");

    // A failed write keeps the new list.
    fs::remove(managed());
    // A folder in the managed file's place makes the write fail while the Include line stays in
    // force, so the command gets as far as writing.
    fs::create_directory(managed());
    std::vector<lib::NetMachine> const other { { "p2p:b", "laptop" } };
    set = rt::testing::run(io, [&] { return editor::editor_set_machines(state, other); });
    ASSERT_FALSE(set);
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // system's own description open.
    EXPECT_EQ(set.error().message.rfind("Could not write ~/.ssh/kestrane_config: ", 0), 0u) << set.error().message;
    EXPECT_EQ(nlohmann::json(set.error()).dump().rfind(R"({"message":"Could not write)", 0), 0u);
    EXPECT_EQ(state->machines(), (std::vector<EditorMachine> { { "p2p:b", "laptop" } }));
    fs::remove(managed());

    auto removed = rt::testing::run(io, [] { return editor::editor_ssh_uninstall(); });
    EXPECT_TRUE(removed);
    // The config held nothing but the Include line. Uninstall empties it rather than deleting it.
    EXPECT_EQ(read_file(config()), "");
    // Uninstall is not handed the state, so the machine list outlives it and a later install can
    // write it again.
    EXPECT_EQ(state->machines().size(), 1u);
}

TEST_F(EditorSshConfigFiles, CommandFailuresNameTheFile)
{
    asio::io_context io;
    auto state = std::make_shared<editor::EditorState>();
    // ~/.ssh is a file: nothing can be made inside it.
    write_file(ssh(), "not a folder");
    auto installed = rt::testing::run(io, [&] { return editor::editor_ssh_install(state); });
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, "Could not edit ~/.ssh/config: Not a directory (os error 20)");

    fs::remove(ssh());
    write_file(config(), "Include kestrane_config\n");
    ScopedEnv no_program("GW_SSH_PROXY_BIN", std::nullopt);
    // Looked up in advance with the same environment the command will see, so the test knows which
    // of the two outcomes to expect.
    auto const bundled = cfg::proxy_program();
    installed = rt::testing::run(io, [&] { return editor::editor_ssh_install(state); });
    if (bundled) {
        EXPECT_TRUE(installed);
    } else {
        ASSERT_FALSE(installed);
        // The Include line is already there, so the config step passes and the failure comes from
        // the step after it. That is why the message names the managed file and not ~/.ssh/config,
        // as it did above.
        EXPECT_EQ(installed.error().message, "Could not write ~/.ssh/kestrane_config: no bundled gw next to the app");
    }
}

// Installs and uninstalls at once, as the page sends them ("Add and open" twice, an install while
// an uninstall runs): every reader of ~/.ssh/config meanwhile, and the file afterwards, holds the
// user's own lines, with or without the Include line, and nothing is left beside it.
TEST_F(EditorSshConfigFiles, ConcurrentInstallsAndUninstallsKeepTheUsersLines)
{
    std::string const own = "Host work\n  HostName work.example.com\n  User me\n\nHost *\n  ServerAliveInterval 60\n";
    std::string const installed = std::string(cfg::INCLUDE_LINE) + "\n" + own;
    auto state = std::make_shared<editor::EditorState>();
    state->set_machines({ { "p2p:a", "studio" } });
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(ssh());
        write_file(config(), own);

        std::atomic<bool> done { false };
        std::vector<std::string> seen_wrong;
        // Polls the file while the calls run; a rewrite that truncated it in place would show up
        // as a partial text. Only this thread touches seen_wrong until the join, so it needs no
        // lock, and it stops at three samples to keep a failure report short.
        std::thread reader([&] {
            while (!done.load()) {
                auto const text = read_file(config());
                if (text != own && text != installed && seen_wrong.size() < 3)
                    seen_wrong.push_back(text);
            }
        });

        asio::io_context io;
        std::vector<std::string> failures;
        int finished = 0;
        int const calls = 16;
        // Calls 3, 7, 11 and 15 uninstall and the other twelve install, so both kinds are under
        // way together.
        for (int i = 0; i < calls; ++i) {
            // The index is captured by value because the coroutine runs after the loop has moved
            // on. The shared failures and finished need no lock, since the coroutines are run by
            // the single thread that calls run_for.
            asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
                // One co_await a statement: g++ 12 destroys the temporaries of a conditional
                // expression around two of them twice.
                std::expected<void, editor::EditorError> outcome;
                if (i % 4 == 3)
                    outcome = co_await editor::editor_ssh_uninstall();
                else
                    outcome = co_await editor::editor_ssh_install(state);
                if (!outcome)
                    failures.push_back(outcome.error().message);
                ++finished;
            }, asio::detached);
        }
        // Returns early once there is no work left. The limit turns a deadlock between the calls
        // into a wrong finished count instead of a hang.
        io.run_for(std::chrono::seconds(60));
        done = true;
        // Must come before the ASSERT below: a failed ASSERT returns from the test, and destroying
        // a thread that is still joinable ends the whole process.
        reader.join();

        ASSERT_EQ(finished, calls);
        EXPECT_EQ(failures, std::vector<std::string> {});
        EXPECT_EQ(seen_wrong, std::vector<std::string> {});
        auto const text = read_file(config());
        EXPECT_TRUE(text == own || text == installed) << text;
        // Installs that follow an uninstall rewrite the config again, but the copy from the first
        // rewrite has to stay.
        EXPECT_EQ(read_file(backup()), own);
        for (auto const& name : names_in(ssh()))
            EXPECT_TRUE(name == "config" || name == "config.kestrane-backup" || name == "kestrane_config") << name;
        if (HasFailure())
            return;
    }
}

TEST_F(EditorSshConfigFiles, ALinkToAFileNotMadeYetIsFollowed)
{
    auto const real = home.path() / "dotfiles" / "ssh_config";
    fs::create_directories(real.parent_path());
    fs::create_directories(ssh());
    // Relative, as dotfile managers make them.
    fs::create_symlink("../dotfiles/ssh_config", config());

    ASSERT_EQ(editor::testing::shown(cfg::install_include()), "ok");
    EXPECT_TRUE(fs::is_symlink(config()));
    EXPECT_EQ(read_file(real), std::string(cfg::INCLUDE_LINE) + "\n");
    EXPECT_EQ(mode_of(real), 0600u);
    EXPECT_TRUE(cfg::include_present());
    EXPECT_FALSE(fs::exists(backup()));
    // The temporary file is made beside the link's target, so that folder is checked for remains
    // as well.
    EXPECT_EQ(names_in(real.parent_path()), std::set<std::string> { "ssh_config" });

    // A link that leads back to itself is an error, and changes nothing.
    fs::remove(config());
    // The link names itself, so resolving it can never reach a file. The system reports this as
    // ELOOP, number 40 on Linux.
    fs::create_symlink("config", config());
    EXPECT_EQ(editor::testing::shown(cfg::install_include()), "Too many levels of symbolic links (os error 40)");
    EXPECT_TRUE(fs::is_symlink(config()));
}

// An install killed at any moment leaves either no backup or a whole one, and the next start
// removes the temporary files it left.
TEST_F(EditorSshConfigFiles, AKilledInstallLeavesNoHalfBackupAndTheNextStartClearsUp)
{
    std::string own;
    // At least 24 MiB (25,165,824 bytes), so that copying and rewriting take long enough for a
    // kill to land part way through.
    for (int i = 0; own.size() < 24 * 1024 * 1024; ++i)
        own += "Host h" + std::to_string(i) + "\n  User someone-with-a-rather-long-name\n";
    std::set<std::string> const settled { "config", "config.kestrane-backup" };
    int killed_mid_way = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(ssh());
        write_file(config(), own);
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        // _exit ends the child without running the fixture's destructors or going on with the
        // remaining tests, both of which belong to the parent.
        if (child == 0) {
            (void)cfg::install_include();
            ::_exit(0);
        }
        // Killed as soon as the install has made anything beside the user's file.
        while (names_in(ssh()).size() == 1) {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child)
                break;
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child that got through the install before the signal has exited normally and is not
        // counted.
        if (WIFSIGNALED(status))
            ++killed_mid_way;

        // The backup may be missing if the kill came before it appeared, but one that exists must
        // be complete. Comparing inside EXPECT_TRUE keeps megabytes of text out of a failure
        // message.
        if (fs::exists(backup()))
            EXPECT_TRUE(read_file(backup()) == own) << "a backup of " << fs::file_size(backup()) << " bytes";
        auto const text = read_file(config());
        EXPECT_TRUE(text == own || text == std::string(cfg::INCLUDE_LINE) + "\n" + own);

        cfg::remove_leftovers();
        auto names = names_in(ssh());
        // Added by hand because the kill may have come before or after the backup appeared. The
        // comparison then accepts both cases and still fails on any temporary file.
        names.insert("config.kestrane-backup");
        EXPECT_EQ(names, settled);
        if (HasFailure())
            return;
    }
    // If no round was interrupted, the checks above have shown nothing about killed installs.
    EXPECT_GT(killed_mid_way, 0);
}

TEST_F(EditorSshConfigFiles, LeftoversOfProcessesThatRunNoLongerGo)
{
    // A process id that is free: a child that has ended and been reaped.
    pid_t const gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    auto const dead = std::to_string(gone);
    // The parent process is certainly running, so a file carrying its id may belong to a rewrite
    // in progress and has to stay.
    auto const living = std::to_string(::getppid());
    // The test's own id stands for one used before by a process that has ended. At start-up the
    // current process has no rewrite under way, so such a file is a leftover too.
    auto const self = std::to_string(::getpid());

    auto const real = home.path() / "dotfiles" / "ssh_config";
    write_file(real, "Host a\n");
    fs::create_directories(ssh());
    fs::create_symlink(real, config());
    std::vector<fs::path> const removed {
        ssh() / (".config.kestrane." + dead),
        ssh() / (".config.kestrane." + dead + ".3"),
        ssh() / (".config.kestrane-backup.kestrane." + dead + ".0"),
        ssh() / ("kestrane_config.tmp." + dead + ".7"),
        ssh() / ("config.tmp." + self + ".1"),
        real.parent_path() / (".ssh_config.kestrane." + dead + ".2"),
    };
    // Each name misses one condition: a process that still runs, "notes" where the id should be, a
    // file the app does not rewrite (known_hosts, id_ed25519, other), or a ".tmp." name without
    // its counter.
    std::vector<fs::path> const kept {
        ssh() / (".config.kestrane." + living + ".0"),
        ssh() / ".config.kestrane.notes",
        ssh() / (".known_hosts.kestrane." + dead + ".0"),
        ssh() / ("id_ed25519.tmp." + dead + ".0"),
        ssh() / ("config.tmp." + dead),
        real.parent_path() / (".other.kestrane." + dead + ".0"),
    };
    for (auto const& path : removed)
        write_file(path, "x");
    for (auto const& path : kept)
        write_file(path, "x");

    cfg::remove_leftovers();
    for (auto const& path : removed)
        EXPECT_FALSE(fs::exists(path)) << path;
    for (auto const& path : kept)
        EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(read_file(config()), "Host a\n");
}

}
