/*
 * Runs the provisioning code with both outside parties faked: a shell that replays scripted
 * answers and a download host that serves files from memory. The tests compare the result and also
 * the kinds of command sent, in order, so a step that should not have run shows up too. Signatures
 * are real, so the minisign program must be installed for each test that makes a Host. The last
 * test waits on the real clock and takes about fifteen seconds.
 */
#include "provision/provision.hpp"

#include "gateway/testing/fake_gateway.hpp"
#include "provision/scripts.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>
#include <sodium.h>

#include <deque>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using gateway::testing::TempDir;
using provision::CommandOutput;
using provision::RemoteError;
namespace fs = std::filesystem;

// With only a code given, both output streams are empty, so exited(0) is a silent success.
CommandOutput exited(int code, std::string out = {}, std::string err = {})
{
    return CommandOutput { rt::ExitStatus { code, std::nullopt, false }, std::move(out), std::move(err) };
}

std::string read_file(fs::path const& path)
{
    // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string
    // rather than an error.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a command is, by its fixed text.
std::string kind_of(std::string const& command)
{
    // The first match wins, so a command that holds several of these texts is named by the
    // earliest test. `pkill` tells a restart from a plain start. An unknown command becomes
    // "other", which then fails the comparison with the expected kinds.
    if (command.starts_with("echo GW_UNAME:"))
        return "probe";
    if (command.starts_with("GW_DIR="))
        return "install";
    if (command.find("GW_ROLLBACK") != std::string::npos)
        return "rollback";
    if (command.starts_with("GW_SOCK="))
        return "socket";
    if (command.find(" p2p --enable") != std::string::npos)
        return "p2p";
    if (command.find("GW_SERVICE:") != std::string::npos)
        return command.find("pkill") != std::string::npos ? "restart" : "start";
    if (command.find(" service install") != std::string::npos)
        return "service";
    return "other";
}

// A remote machine that answers each kind of command from a script: the answers of a kind are
// used in order, the last one again when they run out.
class ScriptedShell : public provision::RemoteShell {
public:
    std::map<std::string, std::deque<CommandOutput>> answers;
    // Filled in step with `commands`: index i in both belongs to the same call.
    std::vector<std::string> kinds;
    std::vector<std::string> commands;

    std::string const& alias() const override { return m_alias; }

    // The time limit is ignored. Each call is recorded before its answer is chosen, so commands
    // without a script are counted as well.
    asio::awaitable<std::expected<CommandOutput, RemoteError>> run(std::string command, std::chrono::steady_clock::duration) override
    {
        auto kind = kind_of(command);
        kinds.push_back(kind);
        commands.push_back(command);
        auto& queue = answers[kind];
        // The look-up above has just made an empty queue for a kind with no script. Answering it
        // with exit 0 lets rows leave out steps that simply succeed, such as most installs.
        if (queue.empty())
            co_return exited(0);
        auto answer = queue.front();
        // The last answer stays in the queue, so a single "no" serves any number of socket checks.
        // With exit 1 followed by exit 0, the first start fails and the one after the rollback
        // succeeds.
        if (queue.size() > 1)
            queue.pop_front();
        co_return answer;
    }

    // Puts a fixed text before the last line of stderr, so an expected message shows whether the
    // error came through here or was worded by the step itself.
    RemoteError failure(std::string_view err) const override
    {
        return RemoteError { "ssh devbox failed: " + provision::last_line(err).value_or(""), false };
    }

private:
    std::string m_alias = "devbox";
};

// Runs the minisign tool; false when it fails.
bool minisign(std::vector<std::string> args)
{
    args.insert(args.begin(), "minisign");
    asio::io_context io;
    bool ok = false;
    rt::Command command;
    command.argv = std::move(args);
    // The handler runs inside io.run(), so `ok` has its final value once that returns. A run that
    // ends in an error or a non-zero exit leaves it false.
    asio::co_spawn(io, rt::run_with_limit(std::move(command), 60s),
        [&](std::exception_ptr, std::expected<rt::RunOutput, rt::RunError> ran) { ok = ran && ran->status.success(); });
    io.run();
    return ok;
}

// A download host in memory: a key pair of its own, and the release files it serves.
struct Host {
    Host()
    {
        // -W makes a secret key without a password, so no prompt can block the test.
        EXPECT_TRUE(minisign({ "-G", "-W", "-f", "-p", (dir.path() / "key.pub").string(), "-s", (dir.path() / "key.sec").string() }));
        std::istringstream lines(read_file(dir.path() / "key.pub"));
        // The first line of a minisign public key file is a comment. The second getline overwrites
        // it with the key itself.
        std::getline(lines, pubkey);
        std::getline(lines, pubkey);
    }

    std::string sign(std::string const& data)
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before minisign reads it. Each call reuses the same file names, so the
        // signature is read back at once.
        std::ofstream(dir.path() / "file", std::ios::binary) << data;
        EXPECT_TRUE(minisign({ "-S", "-s", (dir.path() / "key.sec").string(), "-m", (dir.path() / "file").string(), "-x",
            (dir.path() / "file.minisig").string() }));
        return read_file(dir.path() / "file.minisig");
    }

    // The release at `url`, signed.
    void publish(std::string const& url, std::string const& archive)
    {
        // The signature is stored beside the archive under the name verified_archive_sha256 asks
        // for. Changing files[url] afterwards leaves the signature of the old bytes in place,
        // which is how the tests tamper with an archive.
        files[url] = { 200, archive };
        files[url + ".minisig"] = { 200, sign(archive) };
    }

    provision::Releases releases()
    {
        // The transport captures `this`, so the Host must outlive it. It looks into `files` at
        // each request, so later changes are served too.
        return { "https://dl.example", [this](http::Request const& request) -> std::expected<http::Response, http::Error> {
                    // Counted before the look-up, so a request for a missing file counts as well.
                    ++requests;
                    auto it = files.find(request.url);
                    if (it == files.end())
                        return http::Response { 404, "not found", {} };
                    // Acts as a client that stops at the cap, so the oversized row reaches fetch's
                    // too_large branch and not its own size check.
                    if (it->second.second.size() > request.max_response_bytes)
                        return std::unexpected(http::Error { http::ErrorKind::too_large, "the answer is too large" });
                    return http::Response { it->second.first, it->second.second, {} };
                },
            pubkey };
    }

    TempDir dir;
    std::string pubkey;
    std::map<std::string, std::pair<long, std::string>> files;
    int requests = 0;
};

// What provision must build from the host's base URL, version 1.4.2 and "Linux x86_64". The tests
// also publish under this key, so a wrongly built URL would answer 404.
std::string const URL = "https://dl.example/gw/v1.4.2/gw-daemon-x86_64-unknown-linux-musl.tar.xz";
// Not a real archive: its bytes are only signed and hashed, and nothing here unpacks them.
std::string const ARCHIVE = "an xz archive of gw 1.4.2";

// Computes the digest apart from the code under test, so a mistake in that code's hex form would
// show. `two` has room for two digits and the terminating null.
std::string sha256_of(std::string const& bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    std::string hex;
    for (unsigned char byte : digest) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    return hex;
}

TEST(Provision, ReleaseNamesAndTargets)
{
    EXPECT_EQ(provision::release_core(" gw 1.4.2+abc "), "1.4.2");
    EXPECT_EQ(provision::release_core("1.4.2"), "1.4.2");
    EXPECT_EQ(provision::release_target("Linux x86_64"), "x86_64-unknown-linux-musl");
    EXPECT_EQ(provision::release_target(" Linux arm64\n"), "aarch64-unknown-linux-musl");
    EXPECT_EQ(provision::release_target("Darwin arm64"), "aarch64-apple-darwin");
    // Neither an unlisted pair nor another letter case falls back to the nearest target.
    EXPECT_EQ(provision::release_target("Darwin aarch64"), std::nullopt);
    EXPECT_EQ(provision::release_target("linux x86_64"), std::nullopt);
    EXPECT_EQ(provision::archive_url("https://dl.example/", "1.4.2", "x86_64-unknown-linux-musl"), URL);
}

TEST(Provision, TheArchiveIsCheckedHereBeforeAnythingRunsThere)
{
    Host host;
    host.publish(URL, ARCHIVE);
    struct Row {
        char const* name;
        // Alters a copy of the published release before the download, so each row has one fault of
        // its own.
        std::function<void(Host&)> change;
        std::string url;
        std::expected<std::string, std::string> outcome;
    };
    // Removing the signature and answering 500 for it fail differently: the 404 passes fetch and
    // is refused by the verifier, the 500 is a failed download. The oversized archive is one byte
    // over 512 * 1024 * 1024 = 536870912, so that row really allocates half a gibibyte.
    std::vector<Row> const rows {
        { "a signed archive", [](Host&) {}, URL, sha256_of(ARCHIVE) },
        { "not https", [](Host&) {}, "http://dl.example/gw.tar.xz",
            std::unexpected(std::string("http://dl.example/gw.tar.xz is not an https:// URL \u2014 refusing")) },
        { "no signature file", [](Host& h) { h.files.erase(URL + ".minisig"); }, URL,
            std::unexpected(URL + " has no signature \u2014 refusing (this app only installs signed gw releases)") },
        { "the signature answers 500", [](Host& h) { h.files[URL + ".minisig"] = { 500, "" }; }, URL,
            std::unexpected("could not download " + URL + ".minisig: HTTP 500 Internal Server Error \u2014 check that the release exists") },
        { "no archive", [](Host& h) { h.files.erase(URL); }, URL,
            std::unexpected("could not download " + URL + ": HTTP 404 Not Found \u2014 check that the release exists") },
        { "a tampered archive", [](Host& h) { h.files[URL].second += "x"; }, URL,
            std::unexpected("signature check failed for " + URL + ": the signature does not match the file \u2014 refusing") },
        { "an archive over the cap", [](Host& h) { h.files[URL].second = std::string(provision::ARCHIVE_CAP + 1, 'x'); }, URL,
            std::unexpected(URL + " is larger than 536870912 bytes \u2014 refusing") },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Host changed;
        // The new Host has made a key pair of its own. Without the first host's public key, the
        // signatures copied with its files would not verify.
        changed.pubkey = host.pubkey;
        changed.files = host.files;
        row.change(changed);
        auto got = provision::verified_archive_sha256(row.url, changed.releases());
        if (row.outcome)
            EXPECT_EQ(got, *row.outcome);
        else
            EXPECT_EQ(got, std::unexpected(RemoteError { row.outcome.error(), false }));
    }
}

// The "+abc" suffix must not count as another version: release_core cuts it, which leaves the
// wanted 1.4.2.
std::string const LIVE_SAME = "GW_UNAME:Linux x86_64\nGW_VERSION:gw 1.4.2+abc\nGW_LIVE:yes\n";
std::string const LIVE_OLD = "GW_UNAME:Linux x86_64\nGW_VERSION:gw 1.3.0\nGW_LIVE:yes\n";
// Without a GW_LIVE line the gateway counts as not running.
std::string const NOTHING = "GW_UNAME:Linux x86_64\nGW_VERSION:none\n";
std::string const SOCKET = "GW_SOCK:/home/u/.local/share/vozozor-gateway/gw.sock\n";
std::string const PAIRING = "kestranep2p1:abc\n";

TEST(Provision, TheProbeDecidesWhatRuns)
{
    struct Row {
        char const* name;
        provision::ProvisionOptions options;
        std::map<std::string, std::deque<CommandOutput>> answers;
        std::vector<std::string> kinds;
        std::expected<bool, std::string> outcome; // installed_binary, or the failure
        // Whether the host saw any request. A failed probe or an unknown platform must end the run
        // before one is made.
        bool downloaded;
    };
    // The other options keep their defaults, so p2p is on and a p2p command is expected in each
    // row that gets past the install decision.
    auto opts = [](bool allow_upgrade, bool allow_detached) {
        provision::ProvisionOptions options;
        options.version = "1.4.2";
        options.allow_upgrade = allow_upgrade;
        options.allow_detached = allow_detached;
        return options;
    };
    std::string const restored = "GW_ROLLBACK:restored\n";
    // "restart" needs both allow_detached and an install, so it appears in one row only; its
    // socket script says "no" once, hence two checks. The two rolled-back upgrades differ in their
    // service script: a second answer lets the old service start again, while a single failing one
    // is repeated. A failed install script ends the run with no "rollback", because nothing was
    // marked as installed.
    std::vector<Row> const rows {
        { "a live gateway of the wanted version is kept", opts(true, false),
            { { "probe", { exited(0, LIVE_SAME) } }, { "p2p", { exited(0, PAIRING) } }, { "socket", { exited(0, SOCKET) } } },
            { "probe", "p2p", "socket" }, false, false },
        { "a live gateway of another version without upgrades is kept", opts(false, false),
            { { "probe", { exited(0, LIVE_OLD) } }, { "p2p", { exited(0, PAIRING) } }, { "socket", { exited(0, SOCKET) } } },
            { "probe", "p2p", "socket" }, false, false },
        { "a live gateway of another version is upgraded and restarted", opts(true, true),
            { { "probe", { exited(0, LIVE_OLD) } }, { "p2p", { exited(0, PAIRING) } }, { "socket", { exited(0, "no\n"), exited(0, SOCKET) } } },
            { "probe", "install", "p2p", "restart", "socket", "socket" }, true, true },
        { "nothing installed: install, then the service", opts(true, false),
            { { "probe", { exited(0, NOTHING) } }, { "p2p", { exited(0, PAIRING) } }, { "socket", { exited(0, SOCKET) } } },
            { "probe", "install", "p2p", "service", "socket" }, true, true },
        { "installed but stopped: only started", opts(true, false),
            { { "probe", { exited(0, "GW_UNAME:Linux x86_64\nGW_VERSION:gw 1.4.2\n") } }, { "p2p", { exited(0, PAIRING) } },
                { "socket", { exited(0, SOCKET) } } },
            { "probe", "p2p", "service", "socket" }, false, false },
        { "a gw of the wanted version only on the PATH: installed into the data directory", opts(true, false),
            { { "probe", { exited(0, "GW_UNAME:Linux x86_64\nGW_PATH_VERSION:gw 1.4.2\n") } }, { "p2p", { exited(0, PAIRING) } },
                { "socket", { exited(0, SOCKET) } } },
            { "probe", "install", "p2p", "service", "socket" }, true, true },
        { "a first install that fails later has nothing to put back", opts(true, false),
            { { "probe", { exited(0, NOTHING) } }, { "p2p", { exited(1, "", "no relay\n") } },
                { "rollback", { exited(0, "GW_ROLLBACK:none\n") } } },
            { "probe", "install", "p2p", "rollback" }, std::unexpected(std::string("`gw p2p --enable` failed on devbox: no relay")), true },
        { "an upgrade whose start fails is rolled back and started again", opts(true, false),
            { { "probe", { exited(0, LIVE_OLD) } }, { "p2p", { exited(0, PAIRING) } },
                { "service", { exited(1, "", "no service manager\n"), exited(0) } }, { "rollback", { exited(0, restored) } } },
            { "probe", "install", "p2p", "service", "rollback", "service" },
            std::unexpected(std::string("ssh devbox failed: no service manager (the previous gw was put back and its service started again)")),
            true },
        { "an upgrade rolled back whose old service does not start either", opts(true, false),
            { { "probe", { exited(0, LIVE_OLD) } }, { "p2p", { exited(0, PAIRING) } }, { "service", { exited(1, "", "broken\n") } },
                { "rollback", { exited(0, restored) } } },
            { "probe", "install", "p2p", "service", "rollback", "service" },
            std::unexpected(std::string("ssh devbox failed: broken (the previous gw was put back, but its service did not start again)")),
            true },
        { "an install script failure is not rolled back", opts(true, false),
            { { "probe", { exited(0, NOTHING) } }, { "install", { exited(1, "GW_ERR:unpack\n") } } }, { "probe", "install" },
            std::unexpected(std::string("devbox could not unpack the gw archive (`tar -xJf` needs xz installed)")), true },
        { "no platform", opts(true, false), { { "probe", { exited(0, "GW_VERSION:none\n") } } }, { "probe" },
            std::unexpected(std::string("could not determine devbox's platform (`uname -sm` produced no output)")), false },
        { "no release for the platform", opts(true, false), { { "probe", { exited(0, "GW_UNAME:Darwin aarch64\nGW_VERSION:none\n") } } },
            { "probe" },
            std::unexpected(std::string("no gw release for devbox's platform (`Darwin aarch64`) \u2014 gw is published for macOS and Linux on "
                                        "x86_64 and arm64")),
            false },
        { "a probe that fails", opts(true, false), { { "probe", { exited(255, "", "Connection reset\n") } } }, { "probe" },
            std::unexpected(std::string("ssh devbox failed: Connection reset")), false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Host and shell are new for each row, so the request count and the recorded commands
        // start empty.
        Host host;
        host.publish(URL, ARCHIVE);
        ScriptedShell shell;
        shell.answers = row.answers;
        asio::io_context io;
        std::optional<std::expected<provision::ProvisionOutcome, RemoteError>> outcome;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> { outcome = co_await provision::provision(shell, row.options, host.releases()); });
        // The outer optional is empty if the coroutine never finished. The inner expected holds
        // provisioning's own success or failure, which is tested further down.
        ASSERT_TRUE(outcome);
        EXPECT_EQ(shell.kinds, row.kinds);
        EXPECT_EQ(host.requests > 0, row.downloaded);
        if (row.outcome) {
            ASSERT_TRUE(*outcome) << (*outcome).error().message;
            EXPECT_EQ((*outcome)->installed_binary, *row.outcome);
            // The rows that succeed script the same pairing and socket, so fixed texts will do
            // here. The scripted answer ends in a newline that must be gone from the result.
            EXPECT_EQ((*outcome)->pairing, "kestranep2p1:abc");
            EXPECT_EQ((*outcome)->socket, "/home/u/.local/share/vozozor-gateway/gw.sock");
            // Still holds $HOME, because it is built here from the default data directory, while
            // the socket above is the path the machine printed.
            EXPECT_EQ((*outcome)->gw_path, "$HOME/.local/share/vozozor-gateway/bin/gw");
            EXPECT_TRUE((*outcome)->probe.reachable);
        } else {
            ASSERT_FALSE(*outcome);
            EXPECT_EQ((*outcome).error(), (RemoteError { row.outcome.error(), false }));
        }
        // The install asks the machine for exactly the archive checked here.
        for (std::size_t i = 0; i < shell.kinds.size(); ++i) {
            if (shell.kinds[i] != "install")
                continue;
            // The single quotes are part of the check: the remote shell must take these values
            // literally.
            EXPECT_NE(shell.commands[i].find("GW_URL='" + URL + "'"), std::string::npos);
            EXPECT_NE(shell.commands[i].find("GW_WANT='" + sha256_of(ARCHIVE) + "'"), std::string::npos);
            // The directory inside the archive is named after the release target, so it must match
            // the platform the probe reported.
            EXPECT_NE(shell.commands[i].find("GW_NEW=\"$GW_TMP\"/'gw-daemon-x86_64-unknown-linux-musl'/gw"), std::string::npos);
        }
    }
}

TEST(Provision, ABadSignatureStopsTheInstallBeforeAnyRemoteStep)
{
    Host host;
    host.publish(URL, ARCHIVE);
    // Swaps the archive after signing, so the signature served still belongs to the old bytes.
    host.files[URL].second = "another archive";
    ScriptedShell shell;
    shell.answers["probe"] = { exited(0, NOTHING) };
    asio::io_context io;
    std::optional<std::expected<provision::ProvisionOutcome, RemoteError>> outcome;
    provision::ProvisionOptions options;
    // Given with its "gw " prefix. release_core strips it, so the URL asked for is still the
    // published one.
    options.version = "gw 1.4.2";
    gateway::testing::run(io, [&]() -> asio::awaitable<void> { outcome = co_await provision::provision(shell, options, host.releases()); });
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ((*outcome).error().message, "signature check failed for " + URL + ": the signature does not match the file \u2014 refusing");
    // The probe alone ran: verification failed before the install command was sent, and without an
    // install there is no rollback.
    EXPECT_EQ(shell.kinds, std::vector<std::string> { "probe" });
}

TEST(Provision, ASocketThatNeverAppearsEndsTheWaitAfterFifteenSeconds)
{
    ScriptedShell shell;
    // A live gateway of the wanted version needs neither install nor start, so the run goes
    // straight to p2p and the socket. That is why the overload without Releases can be used and no
    // download host is needed.
    shell.answers["probe"] = { exited(0, LIVE_SAME) };
    shell.answers["p2p"] = { exited(0, PAIRING) };
    // As the only entry it is repeated for each check, so the wait can end only at its deadline.
    shell.answers["socket"] = { exited(0, "no\n") };
    asio::io_context io;
    std::optional<std::expected<provision::ProvisionOutcome, RemoteError>> outcome;
    provision::ProvisionOptions options;
    options.version = "1.4.2";
    auto const started = std::chrono::steady_clock::now();
    gateway::testing::run(io, [&]() -> asio::awaitable<void> { outcome = co_await provision::provision(shell, options); });
    ASSERT_TRUE(outcome && !*outcome);
    // A lower bound only, since a busy machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - started, provision::SOCKET_WAIT);
    EXPECT_EQ((*outcome).error().message,
        "gw service installed on devbox but its socket ($HOME/.local/share/vozozor-gateway/gw.sock) never appeared within 15s \u2014 "
        "check `gw service status` there");
    // A pause of 500 ms allows about 30 checks in 15 seconds. Asking for more than ten proves
    // repeated polling and leaves room for a slow machine.
    EXPECT_GT(std::ranges::count(shell.kinds, std::string("socket")), 10);
}

}
