/*
 * Tests the shell commands that install and operate gw on a remote machine, and the readers of
 * what those commands print. One group compares builders, validators and readers with fixed
 * tables. The other runs generated commands for real through LocalShell, which hands them to this
 * computer's `sh`, with their files in a temporary directory. The link between both halves is the
 * marker lines, such as `GW_VERSION:` or `GW_ERR:`: a command prints them and a reader looks for
 * them, so changing a marker means changing both sides and the rows here.
 */
#include "provision/scripts.hpp"

#include "gateway/testing/fake_gateway.hpp"
#include "platform/unix/testing/scoped_env.hpp"
#include "ssh/ssh.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace std::chrono_literals;
using gateway::testing::TempDir;
using provision::CommandOutput;
using provision::RemoteError;
namespace fs = std::filesystem;

// Makes the output of a finished command without running one, so a reader can be given exact text
// and an exact exit code. `err` stays empty unless a row needs it.
CommandOutput exited(int code, std::string out, std::string err = {})
{
    return CommandOutput { rt::ExitStatus { code, std::nullopt, false }, std::move(out), std::move(err) };
}

// Runs commands with this computer's `sh`, as a remote user's shell would.
class LocalShell : public provision::RemoteShell {
public:
    std::string const& alias() const override { return m_alias; }

    // The whole command is a single argument after `-c`, so `sh` parses it exactly once and the
    // quoting under test is what decides how it splits. A command that could not be run becomes a
    // RemoteError starting with `sh: `; otherwise the exit status travels inside the
    // CommandOutput, where the caller has to look at it.
    asio::awaitable<std::expected<CommandOutput, RemoteError>> run(std::string command, std::chrono::steady_clock::duration limit) override
    {
        rt::Command sh;
        sh.argv.push_back("sh");
        sh.argv.push_back("-c");
        sh.argv.push_back(std::move(command));
        auto ran = co_await rt::run_with_limit(std::move(sh), limit);
        if (!ran)
            co_return std::unexpected(RemoteError { "sh: " + ran.error().to_string(), false });
        co_return CommandOutput { ran->status, std::move(ran->out), std::move(ran->err) };
    }

    RemoteError failure(std::string_view stderr_bytes) const override
    {
        return RemoteError { "ssh devbox failed: " + provision::last_line(stderr_bytes).value_or(""), false };
    }

    // One command to its end on an io_context of its own.
    CommandOutput run_now(std::string command)
    {
        asio::io_context io;
        // Two layers: the optional is empty when the coroutine never stored a result, and the
        // expected inside it holds an error when `sh` could not be run.
        std::optional<std::expected<CommandOutput, RemoteError>> outcome;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> { outcome = co_await run(command, 20s); });
        // Both kinds of failure turn into an ordinary output with exit code 127, the code a shell
        // uses for a command it cannot find, so tests have one type to inspect. The reason is kept
        // in `err`.
        if (!outcome || !*outcome)
            return exited(127, "", outcome ? (*outcome).error().message : "no outcome");
        return **outcome;
    }

private:
    std::string m_alias = "devbox";
};

TEST(ProvisionScripts, ShortHashIsTheStartOfFnv1a)
{
    EXPECT_EQ(provision::short_hash("devbox"), "6edcc190");
    // Empty input leaves FNV-1a at its 64-bit starting value, cbf29ce484222325, and the short hash
    // is its first eight hex digits. A changed algorithm, digit order or length would show up
    // here.
    EXPECT_EQ(provision::short_hash(""), "cbf29ce4");
    EXPECT_EQ(provision::short_hash("devbox").size(), 8u);
}

TEST(ProvisionScripts, EveryValueIsOneQuotedWord)
{
    struct Row {
        std::string path;
        std::string word;
    };
    // A leading `$HOME` is the one part left for the remote shell to expand, so it stands in
    // double quotes, and the rest is single-quoted literal text. It counts just as a whole path
    // component: `$HOMEWORK/x` is quoted entirely. A single quote closes the word, adds an escaped
    // quote and opens it again, so `it's` becomes `'it'\''s'`.
    std::vector<Row> const rows {
        { "$HOME/.local/share/vozozor-gateway", "\"$HOME\"'/.local/share/vozozor-gateway'" },
        { "$HOME", "\"$HOME\"" },
        { "$HOMEWORK/x", "'$HOMEWORK/x'" },
        { "/srv/gw data", "'/srv/gw data'" },
        { "/srv/it's", "'/srv/it'\\''s'" },
        { "$HOME/$(touch x)", "\"$HOME\"'/$(touch x)'" },
    };
    for (auto const& row : rows)
        EXPECT_EQ(provision::remote_word(row.path), row.word) << row.path;

    // Run for real: nothing a data directory or a relay URL holds is executed.
    TempDir dir;
    platform::unix::testing::ScopedEnv env;
    // The commands below really run, so a `$HOME` that expands has to lead into the temporary
    // directory and not into the home of the person running the tests.
    env.set("HOME", dir.path().string());
    auto const marker = dir.path() / "pwned";
    // Each value tries another way out of the quoting: `$(...)`, backticks, a closing single quote
    // and a closing double quote. If one is executed, `touch` creates the marker file, which is
    // what the loop looks for.
    std::vector<std::string> const hostile {
        "$HOME/$(touch " + marker.string() + ")",
        "$HOME/`touch " + marker.string() + "`",
        "$HOME/x'; touch " + marker.string() + "; '",
        "$HOME/x\"; touch " + marker.string() + "; \"",
    };
    LocalShell shell;
    for (auto const& data_dir : hostile) {
        SCOPED_TRACE(data_dir);
        // The relay URL carries a closing quote of its own, because it is quoted separately from
        // the data directory. Exit statuses are dropped on purpose: these commands may well fail
        // with such directories, and just the marker file decides the test.
        for (auto const& command : { provision::probe_command(data_dir), provision::socket_check_command(data_dir),
                 provision::rollback_command(data_dir), provision::service_install_command(data_dir),
                 provision::p2p_enable_command(data_dir, "https://relay.example/'; touch " + marker.string() + "; '") }) {
            (void)shell.run_now(command);
            // Checked after each command and not once at the end, so the failure message names the
            // command that created the file.
            EXPECT_FALSE(fs::exists(marker)) << command;
        }
    }
}

TEST(ProvisionScripts, ValuesThatNameRemoteThingsAreCheckedStrictly)
{
    // One text goes through three validators, and each flag is the answer expected from one of
    // them. This shows that the rules differ: `1.4` is no version, yet it is a fine archive
    // directory name.
    struct Row {
        std::string text;
        bool version;
        bool relay;
        bool archive_dir;
    };
    // A version needs three numbers, takes no leading `v`, and needs something after its hyphen,
    // so `1.4.2-` fails. A relay URL needs http or https and a host, and allows no space or
    // newline. A leading hyphen is refused in the host and in the directory name, since a command
    // line tool could take such a word for an option.
    std::vector<Row> const rows {
        { "1.4.2", true, false, true },
        { "1.4.2-rc.1+b7", true, false, false },
        { "1.4", false, false, true },
        { "v1.4.2", false, false, true },
        { "1.4.2; rm -rf ~", false, false, false },
        { "1.4.2-", false, false, true },
        { "https://relay.example.com", false, true, false },
        { "http://localhost:8080/relay?x=1", false, true, false },
        { "https://relay.example.com/a b", false, false, false },
        { "https://relay.example.com/\nnext", false, false, false },
        { "ftp://relay.example.com", false, false, false },
        { "https://", false, false, false },
        { "https://-oProxyCommand", false, false, false },
        { "gw-daemon-x86_64-unknown-linux-gnu", false, false, true },
        { "../gw", false, false, false },
        { "-rf", false, false, false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(provision::valid_version(row.text), row.version);
        EXPECT_EQ(provision::valid_relay_url(row.text), row.relay);
        EXPECT_EQ(provision::valid_archive_dir(row.text), row.archive_dir);
    }
    // Exactly 64 lowercase hex digits pass. Uppercase is refused too, so a digest has to be in
    // lowercase before it gets here.
    EXPECT_TRUE(provision::valid_sha256(std::string(64, 'a')));
    EXPECT_FALSE(provision::valid_sha256(std::string(64, 'A')));
    EXPECT_FALSE(provision::valid_sha256(std::string(63, 'a')));
}

TEST(ProvisionScripts, TheProbeIsReadFromItsMarkers)
{
    struct Row {
        char const* name;
        std::string out;
        provision::Probe probe;
    };
    // The expected values are in the order uname, managed version, version on the PATH, live. `gw
    // 1.4.2` loses its `gw ` prefix, and `none` counts as no version. An empty marker does not end
    // the search, so the second `GW_UNAME:` line supplies the value, and a trailing carriage
    // return is dropped. Without a `GW_LIVE:yes` line, gw is not live.
    std::vector<Row> const rows {
        { "a managed gw that answers", "GW_UNAME:Linux x86_64\nGW_VERSION:gw 1.4.2\nGW_LIVE:yes\n",
            { "Linux x86_64", "1.4.2", std::nullopt, true } },
        { "a version of none", "GW_UNAME:Linux x86_64\nGW_VERSION:none\n", { "Linux x86_64", std::nullopt, std::nullopt, false } },
        { "an empty uname, then one with a value", "GW_UNAME:\nGW_UNAME:Linux x86_64\r\nGW_VERSION:1.0.0\r\n",
            { std::nullopt, "1.0.0", std::nullopt, false } },
        { "only a gw on the PATH", "GW_UNAME:Darwin arm64\nGW_PATH_VERSION:gw 1.4.2\n", { "Darwin arm64", std::nullopt, "1.4.2", false } },
        { "nothing", "", { std::nullopt, std::nullopt, std::nullopt, false } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto probe = provision::read_probe(exited(0, row.out));
        EXPECT_EQ(probe.uname_sm, row.probe.uname_sm);
        EXPECT_EQ(probe.gw_version, row.probe.gw_version);
        EXPECT_EQ(probe.path_gw_version, row.probe.path_gw_version);
        EXPECT_EQ(probe.gw_live, row.probe.gw_live);
    }
}

TEST(ProvisionScripts, TheProbeRunsAgainstARealDataDirectory)
{
    TempDir dir;
    // The space in the name matters: a path left unquoted anywhere in the probe would split into
    // two words and the checks below would fail.
    auto const data = dir.path() / "data dir";
    LocalShell shell;
    // The data directory does not exist yet. The probe must still report the system, with no
    // version and not live, since that is the state before a first install.
    auto probe = provision::read_probe(shell.run_now(provision::probe_command(data.string())));
    EXPECT_TRUE(probe.uname_sm.has_value());
    EXPECT_EQ(probe.gw_version, std::nullopt);
    EXPECT_FALSE(probe.gw_live);

    fs::create_directories(data / "bin");
    std::ofstream(data / "bin/gw") << "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'gw 2.0.1'; exit 0; }\n"
                                      "[ \"$1\" = pipe ] && [ \"$GW_DATA_DIR\" = '"
                                   << data.string() << "' ] && exit 0\nexit 1\n";
    // A file made by ofstream has no execute permission, and the probe could not start the script
    // without it.
    fs::permissions(data / "bin/gw", fs::perms::owner_all);
    probe = provision::read_probe(shell.run_now(provision::probe_command(data.string())));
    EXPECT_EQ(probe.gw_version, "2.0.1");
    EXPECT_TRUE(probe.gw_live);
}

TEST(ProvisionScripts, InstallFailuresBecomeSentences)
{
    // The uname text has spaces around it on purpose: the "run" row expects it trimmed, as `Linux
    // aarch64`.
    provision::InstallNames const names { "devbox", "https://dl.example/v1.4.2/gw-daemon-x86_64-unknown-linux-gnu.tar.xz", "1.4.2",
        "x86_64-unknown-linux-gnu", " Linux aarch64 ", "$HOME/.local/share/vozozor-gateway/bin" };
    struct Row {
        char const* name;
        CommandOutput output;
        std::optional<RemoteError> error;
    };
    std::string const url = std::string(names.archive_url);
    // The code after `GW_ERR:` selects the sentence, and spaces around it are ignored, as ` run `
    // shows. For a download, the last non-blank line of curl's output is appended. An unknown code
    // falls back to the temp dir sentence. Output with no marker at all means the script did not
    // get to report, so the shell's own `failure` words the error. Success gives no error.
    std::vector<Row> const rows {
        { "success", exited(0, ""), std::nullopt },
        { "download, with curl's last line", exited(1, "GW_ERR:download\n", "curl: (22) the requested URL returned error: 404\n\n"),
            RemoteError { "devbox could not download " + url
                    + " \u2014 check that the v1.4.2 release exists and that devbox can reach it: curl: (22) the requested URL returned error: 404",
                false } },
        { "no downloader", exited(1, "GW_ERR:downloader\n"), RemoteError { "devbox has neither `curl` nor `wget` to download gw with", false } },
        { "no sha tool", exited(1, "GW_ERR:sha_tool\n"), RemoteError { "devbox has neither `sha256sum` nor `shasum` to verify the download with", false } },
        { "checksum", exited(1, "GW_ERR:checksum\n"),
            RemoteError { "the gw archive devbox downloaded from " + url + " is not the one this app verified (checksum mismatch)", false } },
        { "unpack", exited(1, "GW_ERR:unpack\n"), RemoteError { "devbox could not unpack the gw archive (`tar -xJf` needs xz installed)", false } },
        { "run", exited(1, "GW_ERR: run \n"),
            RemoteError { "the x86_64-unknown-linux-gnu gw binary does not run on devbox (`Linux aarch64`)", false } },
        { "place", exited(1, "GW_ERR:place\n"), RemoteError { "devbox could not write gw into $HOME/.local/share/vozozor-gateway/bin", false } },
        { "an unknown code", exited(1, "GW_ERR:bogus\n"), RemoteError { "devbox could not create a temp dir to download gw into", false } },
        { "no marker", exited(255, "", "Connection closed by 127.0.0.1\n"), RemoteError { "ssh devbox failed: Connection closed by 127.0.0.1", false } },
    };
    LocalShell shell;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Compares the complete error, so these sentences are fixed to the letter: rewording one
        // in the program means changing its row.
        EXPECT_EQ(provision::install_failure(names, row.output, shell), row.error);
    }
}

TEST(ProvisionScripts, SocketPairingServiceAndRollbackMarkers)
{
    EXPECT_EQ(provision::read_socket(exited(0, "GW_SOCK:/home/u/.local/share/vozozor-gateway/gw.sock\n")),
        "/home/u/.local/share/vozozor-gateway/gw.sock");
    // A socket path must be absolute. The next checks add that output without the marker gives
    // nothing, and that a marker is ignored when the command failed.
    EXPECT_EQ(provision::read_socket(exited(0, "GW_SOCK:relative/gw.sock\n")), std::nullopt);
    EXPECT_EQ(provision::read_socket(exited(0, "no\n")), std::nullopt);
    EXPECT_EQ(provision::read_socket(exited(1, "GW_SOCK:/x\n")), std::nullopt);

    EXPECT_EQ(provision::read_service(exited(0, "GW_SERVICE:detached\n")), "detached");
    EXPECT_EQ(provision::read_service(exited(0, "")), std::nullopt);

    EXPECT_TRUE(provision::read_rollback(exited(0, "GW_ROLLBACK:restored\n")));
    // Unlike the socket reader, this one goes by the marker alone: `restored` counts even with
    // exit code 1 and spaces around it, while exit code 0 with `none` does not.
    EXPECT_TRUE(provision::read_rollback(exited(1, "  GW_ROLLBACK:restored  \n")));
    EXPECT_FALSE(provision::read_rollback(exited(0, "GW_ROLLBACK:none\n")));

    struct Row {
        char const* name;
        CommandOutput output;
        std::expected<std::string, RemoteError> pairing;
    };
    // The pairing string must be the last non-blank line. `enabled` before it is skipped, but
    // `done` after it makes the reading fail. When the command itself failed, the error takes the
    // last line of stderr, or the exit status if stderr is empty.
    std::vector<Row> const rows {
        { "the pairing and a blank line", exited(0, "enabled\nkestranep2p1:abc\n\n"), std::string("kestranep2p1:abc") },
        { "the pairing, then other text", exited(0, "kestranep2p1:abc\ndone\n"),
            std::unexpected(RemoteError { "`gw p2p --enable` on devbox did not print a pairing string", false }) },
        { "failed with a message", exited(2, "", "error: no relay\n"),
            std::unexpected(RemoteError { "`gw p2p --enable` failed on devbox: error: no relay", false }) },
        { "failed silently", exited(3, ""), std::unexpected(RemoteError { "`gw p2p --enable` failed on devbox (exit status: 3)", false }) },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(provision::read_pairing("devbox", row.output), row.pairing);
    }
}

TEST(ProvisionScripts, RollbackAndRestartActOnlyOnTheManagedBinary)
{
    TempDir dir;
    auto const data = dir.path() / "d";
    fs::create_directories(data / "bin");
    LocalShell shell;
    // A first install leaves no previous binary.
    std::ofstream(data / "bin/gw") << "new";
    EXPECT_FALSE(provision::read_rollback(shell.run_now(provision::rollback_command(data.string()))));
    std::ofstream(data / "bin/gw.prev") << "old";
    // With a gw.prev in place the rollback reports success, and the next check shows that the file
    // is used up, not copied.
    EXPECT_TRUE(provision::read_rollback(shell.run_now(provision::rollback_command(data.string()))));
    EXPECT_FALSE(fs::exists(data / "bin/gw.prev"));

    // The restart's pattern matches the binary's own `serve` and nothing that merely contains it.
    auto const command = provision::start_command("/opt/gw.d (1)/bin", true);
    // Cuts out the piece of the start command from `GW_RE=` up to `pkill`, which computes the
    // escaped pattern. The test can then run the real escaping code without stopping any process.
    auto const from = command.find("GW_RE=");
    auto const to = command.find("pkill", from);
    // Has to come before `substr`, which would throw on a start position of npos and hide the
    // reason for the failure.
    ASSERT_NE(from, std::string::npos);
    std::string const escape = command.substr(from, to - from);
    struct Row {
        std::string line;
        bool matches;
    };
    // The path is full of characters with a meaning in a regular expression. An unescaped dot
    // would let `gwXd` match, and unescaped parentheses would form a group, so the true path would
    // not match. The `tail` line is refused by the `^` anchor, `served` by the space or line end
    // required after `serve`, and `gw.prev` because ` serve` must directly follow `gw`.
    std::vector<Row> const rows {
        { "/opt/gw.d (1)/bin/gw serve", true },
        { "/opt/gw.d (1)/bin/gw serve --data-dir x", true },
        { "/opt/gwXd (1)/bin/gw serve", false },
        { "/opt/gw.d (1)/bin/gw served", false },
        { "/usr/bin/tail /opt/gw.d (1)/bin/gw serve", false },
        { "/opt/gw.d (1)/bin/gw.prev serve", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        // Sets GW as the cut piece expects it, lets that piece derive GW_RE, and feeds one process
        // line to `grep`. A pipeline ends with the status of its last command, so the exit status
        // says whether the line matched. The line is shell-quoted because it contains spaces and
        // parentheses.
        auto const check = "GW='/opt/gw.d (1)/bin/gw'; " + escape + "printf '%s\\n' " + ssh::shell_quote(row.line)
            + " | grep -qE \"^$GW_RE serve( |\\$)\"";
        EXPECT_EQ(shell.run_now(check).status.success(), row.matches) << check;
    }
}

}
