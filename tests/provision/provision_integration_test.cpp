// Provisioning's remote shell against a real sshd on loopback: a control master that every
// command rides, commands without one, the stand-in gw probed in a remote data directory, and a
// refused login classified for the user.
#include "gateway/testing/fake_gateway.hpp"
#include "platform/unix/testing/scoped_env.hpp"
#include "provision/provision.hpp"
#include "provision/scripts.hpp"
#include "ssh/provision_shell.hpp"
#include "support.hpp"

#include <asio/io_context.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using gateway::testing::TempDir;
using platform::unix::testing::ScopedEnv;
using provision::CommandOutput;
using provision::RemoteError;
namespace fs = std::filesystem;

// A file that cannot be opened comes back as an empty string, the same as an empty file, so
// callers that care check the step that made it. Binary mode keeps the bytes exact, which the
// signature and digest comparisons depend on.
std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The loopback sshd with its `ssh` first on PATH, and HOME here the same as in its sessions.
class Loopback {
public:
    // session_env goes to the sshd and so reaches the remote sessions; the two variables set in
    // the body change this process. The sshd has to be constructed first, since both values are
    // taken from its directories.
    explicit Loopback(std::map<std::string, std::string> const& session_env = {})
        : m_sshd(session_env)
    {
        // getenv gives null when PATH is unset, and appending a null char pointer to a string is
        // undefined, hence the fallback to "".
        char const* path = std::getenv("PATH");
        m_env.set("PATH", m_sshd.bin().string() + ":" + (path ? path : ""));
        m_env.set("HOME", m_sshd.home().string());
    }

    std::optional<std::string> const& problem() const { return m_sshd.problem(); }
    fs::path home() const { return m_sshd.home(); }

private:
    // Members are destroyed in reverse order, so m_env goes before the sshd whose paths it put
    // into the environment.
    test_support::LoopbackSshd m_sshd;
    ScopedEnv m_env;
};

// GTEST_SKIP returns from the enclosing function, so this has to stand directly in a test body,
// before anything that needs the connection. In a helper or lambda it would leave only that, and
// the test would run on.
#define NEED_SSHD(loopback)                                                                                                            \
    if ((loopback).problem())                                                                                                          \
    GTEST_SKIP() << "sshd could not start on loopback: " << *(loopback).problem()

TEST(ProvisionIntegration, CommandsRideOneMasterThatIsClosedAfterwards)
{
    Loopback loopback;
    NEED_SSHD(loopback);
    asio::io_context io;
    // gtest's ASSERT macros use a plain return, which a coroutine cannot contain. The coroutine
    // therefore only records what happened in these locals, and the assertions follow once run()
    // is back.
    bool opened = false;
    bool answered_after_close = true;
    fs::path socket;
    // Two layers: the outer optional is empty if the coroutine never got as far as the command,
    // and the inner expected holds an error if the shell could not run it. A remote command that
    // exits nonzero is still a value, as the exit status 3 below shows.
    std::optional<std::expected<CommandOutput, RemoteError>> ran;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        auto master = co_await ssh::ProvisionMaster::open("box");
        opened = master.has_value();
        if (!master)
            co_return;
        // Copied while the master is open, so that the path can still be looked up on disk after
        // close().
        socket = master->socket();
        ssh::SshShell shell("box", master->socket());
        ran = co_await shell.run("echo out; echo err >&2; exit 3", 30s);
        co_await master->close();
        answered_after_close = fs::exists(socket);
    }, 90s);
    ASSERT_TRUE(opened);
    EXPECT_EQ(socket.parent_path(), loopback.home() / ".ssh");
    // The name carries a hash of the host and this process's id: for pid 4242 it begins
    // "gw-prov-", then the hash, then "-4242-". What follows the last dash is left open here.
    EXPECT_TRUE(socket.filename().string().starts_with("gw-prov-" + provision::short_hash("box") + "-" + std::to_string(::getpid()) + "-"))
        << socket;
    ASSERT_TRUE(ran && *ran) << (ran ? (*ran).error().message : "not run");
    EXPECT_EQ((*ran)->status.code, 3);
    EXPECT_EQ((*ran)->out, "out\n");
    EXPECT_EQ((*ran)->err, "err\n");
    EXPECT_FALSE(answered_after_close) << "the socket file goes with the master";
}

TEST(ProvisionIntegration, TheProbeFindsTheManagedGwInTheRemoteDataDirectory)
{
    Loopback loopback;
    NEED_SSHD(loopback);
    TempDir dir;
    // The space in the directory name is deliberate: probe_command must quote the path for the
    // remote shell, or the gw below it would not be found.
    auto const data = dir.path() / "gw data";
    fs::create_directories(data / "bin");
    fs::copy_file(test_support::built_program("gw"), data / "bin/gw");
    // No control socket is given, so this command makes its own connection instead of riding a
    // master.
    ssh::SshShell shell("box", std::nullopt);
    asio::io_context io;
    std::optional<std::expected<CommandOutput, RemoteError>> ran;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> { ran = co_await shell.run(provision::probe_command(data.string()), provision::PROBE_LIMIT); }, 60s);
    ASSERT_TRUE(ran && *ran) << (ran ? (*ran).error().message : "not run");
    ASSERT_TRUE((*ran)->status.success()) << (*ran)->err;
    auto probe = provision::read_probe(**ran);
    auto version = test_support::run_program({ (data / "bin/gw").string(), "--version" }, {}, 10s).out;
    EXPECT_TRUE(probe.uname_sm.has_value());
    ASSERT_TRUE(probe.gw_version.has_value()) << (*ran)->out;
    // A substring search, because the --version line holds more than the bare version that the
    // probe reports.
    EXPECT_NE(version.find(*probe.gw_version), std::string::npos) << version;
}

TEST(ProvisionIntegration, ARefusedLoginIsClassifiedAndNoMasterIsLeft)
{
    Loopback loopback;
    NEED_SSHD(loopback);
    asio::io_context io;
    // Starts at the value that fails the test, so a coroutine that never reaches open() cannot
    // pass for a refusal.
    bool opened = true;
    std::optional<std::expected<CommandOutput, RemoteError>> ran;
    std::optional<RemoteError> failure;
    gateway::testing::run(io, [&]() -> asio::awaitable<void> {
        auto master = co_await ssh::ProvisionMaster::open("refused");
        opened = master.has_value();
        // The failed open() leaves no socket to ride, so a second, direct login is made to obtain
        // the stderr text that failure() classifies.
        ssh::SshShell shell("refused", std::nullopt);
        ran = co_await shell.run("true", 30s);
        // Filled only when ssh ran and exited with a failure. If run() itself returned an error,
        // failure stays empty and the ASSERT on it stops the test.
        if (ran && *ran && !(*ran)->status.success())
            failure = shell.failure((*ran)->err);
    }, 90s);
    EXPECT_FALSE(opened);
    // is_empty throws if the directory does not exist, so .ssh must be there already and hold
    // nothing at all, a leftover control socket included.
    EXPECT_TRUE(fs::is_empty(loopback.home() / ".ssh"));
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->needs_interactive);
    EXPECT_TRUE(failure->message.starts_with("ssh refused needs an interactive first connection")) << failure->message;
    EXPECT_NE(failure->message.find("Permission denied"), std::string::npos) << failure->message;
}

// The release signer: a minisign key pair made for the test.
class Host {
public:
    Host()
    {
        auto const root = m_dir.path();
        // -W makes a key without a password, so neither this call nor the later signing stops to
        // prompt for one.
        m_ok = test_support::run_program({ "minisign", "-G", "-W", "-f", "-p", (root / "key.pub").string(), "-s", (root / "key.sec").string() },
                   {}, 60s)
                   .exit_code
            == 0;
        std::istringstream lines(read_file(root / "key.pub"));
        // A minisign public key file has a comment line and then the key, so the second getline
        // overwrites the first. If key generation failed there is nothing to read, m_pubkey stays
        // empty and ok() is false.
        std::getline(lines, m_pubkey);
        std::getline(lines, m_pubkey);
    }
    // With no output name given, minisign writes the signature beside the file: gw.tar.xz gets
    // gw.tar.xz.minisig. Both the served release directory and the redirect test look for it under
    // that name.
    bool sign(fs::path const& file) const
    {
        return test_support::run_program({ "minisign", "-S", "-s", (m_dir.path() / "key.sec").string(), "-m", file.string() }, {}, 60s)
                   .exit_code
            == 0;
    }
    std::string const& pubkey() const { return m_pubkey; }
    bool ok() const { return m_ok; }

private:
    TempDir m_dir;
    std::string m_pubkey;
    bool m_ok = false;
};

// A release archive of the stand-in gw served over HTTPS on 127.0.0.1 with a certificate of the
// test's own, which the machine's curl trusts through the session environment sshd sets; this
// computer's check reads the same files.
class DownloadHost {
public:
    // Builds the release in order: pack, sign, make the certificate, serve. Each step needs the
    // files of the one before or is skipped after a failure through m_ok, and the server is
    // started only if all of them worked.
    DownloadHost(std::string const& version, Host const& signer)
        : m_port(test_support::free_tcp_port())
    {
        auto const root = m_dir.path();
        auto const name = std::string("gw-daemon-x86_64-unknown-linux-musl");
        fs::create_directories(root / "pack" / name);
        fs::copy_file(test_support::built_program("gw"), root / "pack" / name / "gw");
        // The directories under www mirror the URL path: version 1.4.2 is served as /gw/v1.4.2/
        // followed by the archive name. Changing this layout means changing what provisioning asks
        // for.
        auto const release = root / "www/gw" / ("v" + version);
        fs::create_directories(release);
        m_archive = release / (name + ".tar.xz");
        // The quickest compression: the stand-in is large and only its round trip matters here.
        m_ok = test_support::run_program({ "tar", "-cJf", m_archive.string(), "-C", (root / "pack").string(), name },
                   { { "XZ_OPT", "-0 -T0" } }, 120s)
                   .exit_code
            == 0;
        m_ok = m_ok && signer.sign(m_archive);
        // The certificate signs itself, so cert.pem doubles as the CA file handed to clients. They
        // match an IP address against subjectAltName, not the common name, so the -addext is
        // needed; -nodes leaves the key unencrypted so that the server starts unattended.
        m_ok = m_ok
            && test_support::run_program({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout",
                                             (root / "key.pem").string(), "-out", (root / "cert.pem").string() },
                   {}, 60s)
                    .exit_code
                == 0;
        if (!m_ok)
            return;
        // s_server -WWW serves files relative to its working directory, hence the cd. The exec
        // replaces the shell with openssl, so that the process Child holds is the server itself
        // and not a shell around it.
        m_server = std::make_unique<test_support::Child>(
            std::vector<std::string> { "sh", "-c",
                "cd '" + (root / "www").string() + "' && exec openssl s_server -quiet -WWW -accept 127.0.0.1:" + std::to_string(m_port)
                    + " -cert '" + (root / "cert.pem").string() + "' -key '" + (root / "key.pem").string() + "'" },
            std::map<std::string, std::string> {}, root / "server.log");
        // Sleeps at most 300 times 50 ms, 15 seconds in all, besides the time the curl calls take.
        // Running out leaves m_ok true, which is why the test asserts answers() as well as ok().
        for (int i = 0; i < 300 && !answers(); ++i)
            std::this_thread::sleep_for(50ms);
    }

    bool answers() const
    {
        // curl exits with 7 when it cannot connect. Any other result, even an HTTP error for this
        // directory path, shows that something is listening, which is all that is asked here.
        return test_support::run_program({ "curl", "-fsS", "--cacert", ca().string(), "-o", "/dev/null", base() + "/gw/" }, {}, 10s).exit_code
            != 7;
    }
    bool ok() const { return m_ok; }
    fs::path ca() const { return m_dir.path() / "cert.pem"; }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(m_port); }

    // This computer's side: the files as the host serves them.
    provision::Transport transport() const
    {
        auto const www = m_dir.path() / "www";
        auto const prefix = base();
        return [www, prefix](http::Request const& request) -> std::expected<http::Response, http::Error> {
            auto const path = www / request.url.substr(prefix.size() + 1);
            if (!request.url.starts_with(prefix) || !fs::exists(path))
                return http::Response { 404, "", {} };
            return http::Response { 200, read_file(path), {} };
        };
    }

private:
    TempDir m_dir;
    int m_port;
    fs::path m_archive;
    bool m_ok = false;
    std::unique_ptr<test_support::Child> m_server;
};

TEST(ProvisionIntegration, AnInstallEndToEndOverSshFromAnHttpsDownloadHost)
{
    // Checked ahead of NEED_SSHD because Loopback can only be built once the download host exists,
    // and packing and signing the archive is slow work to do for a test that is then skipped.
    if (!fs::exists("/usr/sbin/sshd"))
        GTEST_SKIP() << "no sshd on this machine (openssh-server)";
    auto const printed = test_support::run_program({ test_support::built_program("gw").string(), "--version" }, {}, 10s).out;
    // Takes what follows the last space, so "gw 1.4.2" gives "1.4.2". Without a space, npos + 1
    // wraps to 0 and the whole text is used.
    auto const version = provision::release_core(printed.substr(printed.find_last_of(' ') + 1));
    Host signer;
    ASSERT_TRUE(signer.ok());
    DownloadHost download(version, signer);
    ASSERT_TRUE(download.ok());
    ASSERT_TRUE(download.answers());
    Loopback loopback({ { "CURL_CA_BUNDLE", download.ca().string() } });
    NEED_SSHD(loopback);
    TempDir remote;
    // Left uncreated, so the first install finds no gw and has to make the directory itself.
    auto const data = remote.path() / "gw";

    provision::ProvisionOptions options;
    options.version = version;
    options.data_dir = data.string();
    options.relay_url = "https://relay.example.test";
    provision::Releases releases { download.base(), download.transport(), signer.pubkey() };
    // Each call has its own io_context, master and shell, so the second install can learn of the
    // first only from what that left on the machine.
    auto install = [&] {
        asio::io_context io;
        std::optional<std::expected<provision::ProvisionOutcome, RemoteError>> outcome;
        gateway::testing::run(io, [&]() -> asio::awaitable<void> {
            auto master = co_await ssh::ProvisionMaster::open("box");
            // Stays empty if the master could not be opened; provisioning then goes ahead over
            // separate connections.
            std::optional<fs::path> control;
            if (master)
                control = master->socket();
            ssh::SshShell shell("box", control);
            outcome = co_await provision::provision(shell, options, releases);
            if (master)
                co_await master->close();
        }, 300s);
        return *outcome;
    };

    auto first = install();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->installed_binary);
    // The probe in the outcome describes the machine as it was before the install, so it has no
    // version here although a binary was just put in place.
    EXPECT_EQ(first->probe.gw_version, std::nullopt);
    EXPECT_EQ(first->socket, (data / "gw.sock").string());
    ASSERT_TRUE(first->pairing);
    EXPECT_TRUE(first->pairing->starts_with("kestranep2p1:")) << *first->pairing;
    EXPECT_TRUE(fs::exists(data / "bin/gw"));
    EXPECT_FALSE(fs::exists(data / "bin/gw.prev")) << "a first install has nothing to keep";

    // Again: the gateway runs at the wanted version, so nothing is downloaded or replaced.
    auto second = install();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_FALSE(second->installed_binary);
    EXPECT_EQ(second->probe.gw_version, version);
    // The gateway started by the first install has outlived that install's master and sessions.
    EXPECT_TRUE(second->probe.gw_live);
}


// A release host on 127.0.0.1 over HTTPS (cpp-httplib with a certificate made for the test) that
// answers from a table of paths, recording what it was sent.
class TlsHost {
public:
    // An empty location means that no Location header is sent, so the defaults describe a plain
    // 200.
    struct Answer {
        int status = 200;
        std::string location;
        std::string body;
    };

    explicit TlsHost(fs::path const& dir)
        : m_dir(dir)
        , m_made(test_support::run_program({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                               "-nodes", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1",
                                               "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string() },
                     {}, 60s)
                     .exit_code
              == 0)
        , m_server((dir / "cert.pem").c_str(), (dir / "key.pem").c_str())
    {
        if (!m_made || !m_server.is_valid())
            return;
        m_server.Get(R"(/.*)", [this](httplib::Request const& req, httplib::Response& res) {
            // The handler runs on the server's own threads while the test calls answer() and
            // seen(), so the table and the record share one mutex.
            std::scoped_lock lock(m_mutex);
            // Recorded before the lookup, so paths that end in a 404 are seen too. req.path leaves
            // out the query: a request for /objects/archive?expires=1 is recorded and looked up as
            // /objects/archive.
            m_seen.push_back(req.path);
            auto found = m_answers.find(req.path);
            if (found == m_answers.end()) {
                res.status = 404;
                return;
            }
            res.status = found->second.status;
            if (!found->second.location.empty())
                res.set_header("Location", found->second.location);
            res.set_content(found->second.body, "application/octet-stream");
        });
        // Binding happens on the constructing thread so that m_port, and with it base(), is
        // settled before the listening thread starts.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(1ms);
        // Set last, since it also tells the destructor that there is a running thread to stop and
        // join.
        m_ok = true;
    }
    ~TlsHost()
    {
        // After an early return from the constructor m_thread was never started, and joining such
        // a thread throws.
        if (!m_ok)
            return;
        // listen_after_bind() returns only once the server is stopped, so joining first would wait
        // forever.
        m_server.stop();
        m_thread.join();
    }

    bool ok() const { return m_ok; }
    fs::path ca() const { return m_dir / "cert.pem"; }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(m_port); }
    // Replaces an earlier answer for the same path, also while the server is running, which is how
    // the test turns a good redirect into a refused one.
    void answer(std::string path, Answer answer)
    {
        std::scoped_lock lock(m_mutex);
        m_answers[std::move(path)] = std::move(answer);
    }
    std::vector<std::string> seen()
    {
        std::scoped_lock lock(m_mutex);
        return m_seen;
    }

private:
    fs::path m_dir;
    bool m_made = false;
    httplib::SSLServer m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::map<std::string, Answer> m_answers;
    std::vector<std::string> m_seen;
    bool m_ok = false;
};

// A download host that hands its releases out from a storage host, as release pages commonly do:
// this computer follows the https redirects with its own HTTP client and checks what arrives;
// a redirect away from https is refused.
TEST(ProvisionDownload, ReleasesAreFetchedThroughHttpsRedirects)
{
    Host signer;
    ASSERT_TRUE(signer.ok());
    TempDir dir, one, two;
    // Separate directories, because both hosts write their key and certificate under the same file
    // names.
    TlsHost host(one.path()), storage(two.path());
    ASSERT_TRUE(host.ok() && storage.ok());
    // The client takes a single CA file and meets both hosts in one download, so the two
    // certificates are joined into one bundle. The temporary stream closes at the end of the
    // statement, before the client is given the file.
    std::ofstream(dir.path() / "both.pem") << read_file(host.ca()) << read_file(storage.ca());
    auto client = std::make_shared<http::Client>(http::Options { .user_agent = "Kestrane/test", .ca_file = (dir.path() / "both.pem").string() });
    provision::Transport const transport = [client](http::Request const& request) { return client->send(request); };

    // Not a real archive: only its signature and digest are checked, and nothing unpacks it.
    std::string const archive = "an archive of gw, as the release signer signed it";
    std::ofstream(dir.path() / "gw.tar.xz", std::ios::binary) << archive;
    ASSERT_TRUE(signer.sign(dir.path() / "gw.tar.xz"));
    auto const signature = read_file(dir.path() / "gw.tar.xz.minisig");

    auto const url = provision::archive_url(host.base(), "1.4.2", "x86_64-unknown-linux-musl");
    auto const path = url.substr(host.base().size());
    // The two files use different redirect codes, 302 and 307, so both are followed in one
    // download. The query on the first target must not hinder the lookup in the storage host's
    // table.
    host.answer(path, { 302, storage.base() + "/objects/archive?expires=1&sig=abc", "" });
    host.answer(path + ".minisig", { 307, storage.base() + "/objects/signature", "" });
    storage.answer("/objects/archive", { 200, "", archive });
    storage.answer("/objects/signature", { 200, "", signature });

    auto digest = provision::verified_archive_sha256(url, { host.base(), transport, signer.pubkey() });
    ASSERT_TRUE(digest) << digest.error().message;
    // sha256sum prints 64 hex digits and then the file name, so the first 64 characters are the
    // digest.
    EXPECT_EQ(*digest, test_support::run_program({ "sha256sum", (dir.path() / "gw.tar.xz").string() }, {}, 30s).out.substr(0, 64));
    // Pins the order as well, archive before signature, with one request for each.
    EXPECT_EQ(storage.seen(), (std::vector<std::string> { "/objects/archive", "/objects/signature" }));

    // A redirect to plain http is not followed, and says so.
    host.answer(path, { 302, "http://127.0.0.1:9/objects/archive", "" });
    // Only the archive's answer was changed; its signature still redirects properly, so the
    // refusal comes from the archive's plain http target.
    auto refused = provision::verified_archive_sha256(url, { host.base(), transport, signer.pubkey() });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
        fmt::format("could not download {}: redirected to http://127.0.0.1:9/objects/archive, which is not https", url));
}

}
