/*
 * Sets up a remote gateway as a chain of coroutine steps over one shell: probe, decide, perhaps
 * install, then switch on p2p, start the service and wait for its socket. provision makes the
 * decisions, while Run keeps the shell, options and data directory that its steps share. Each step
 * returns an expected, and the first error ends the run, after a rollback if a binary was
 * installed. The archive must be verified before the install command is built, because that
 * command carries the digest the verification returns.
 */
#include "provision/provision.hpp"

#include "build_config.hpp"
#include "bundled_gw/bundled_gw.hpp"
#include "logging/log.hpp"
#include "platform/unix/unix.hpp"
#include "provision/scripts.hpp"
#include "rt/runtime.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <sodium.h>

namespace provision {

namespace {

using namespace std::chrono_literals;

// C++ runs the static's initialisation once even when threads race here, which matters because
// verified_archive_sha256 logs from a blocking job.
std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("provision");
    return log;
}

// The whole exchange of one release download may take this long, its redirects included.
constexpr auto DOWNLOAD_LIMIT = std::chrono::milliseconds(300s);
// Download hosts hand files out from elsewhere (a storage bucket, a mirror); a few hops, all https.
constexpr int DOWNLOAD_REDIRECTS = 5;

// Empty or all-blank text gives an empty string. The result is a copy, so a caller may assign it
// over the very text it passed in, as release_core does.
std::string trim(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos)
        return {};
    auto const last = text.find_last_not_of(" \t\r\n\v\f");
    return std::string(text.substr(first, last - first + 1));
}

RemoteError error(std::string message)
{
    return RemoteError { std::move(message), false };
}

// A code outside the table comes back as the bare number: 404 gives "404 Not Found", 418 gives
// "418".
std::string status_text(long status)
{
    static constexpr std::pair<long, char const*> reasons[] = { { 400, "Bad Request" }, { 401, "Unauthorized" }, { 403, "Forbidden" },
        { 404, "Not Found" }, { 408, "Request Timeout" }, { 410, "Gone" }, { 429, "Too Many Requests" },
        { 500, "Internal Server Error" }, { 502, "Bad Gateway" }, { 503, "Service Unavailable" }, { 504, "Gateway Timeout" },
        { 301, "Moved Permanently" }, { 302, "Found" }, { 307, "Temporary Redirect" }, { 308, "Permanent Redirect" } };
    for (auto const& [code, reason] : reasons)
        if (code == status)
            return fmt::format("{} {}", status, reason);
    return std::to_string(status);
}

// Two digits per byte, so 0x0a becomes "0a" and the result is 64 characters long. The install
// command carries this text for the machine to compare with its own digest.
std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    std::string hex;
    for (unsigned char byte : digest)
        hex += fmt::format("{:02x}", byte);
    return hex;
}

// The wait's error goes into a variable that is not read, so a cancelled timer ends the pause
// early instead of throwing here.
asio::awaitable<void> pause(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// One provisioning run's remote steps.
class Run {
public:
    Run(RemoteShell& shell, ProvisionOptions const& options)
        : m_shell(shell)
        , m_options(options)
        , m_data_dir(options.data_dir.value_or(DEFAULT_DATA_DIR))
    {
    }

    std::string const& data_dir() const { return m_data_dir; }
    std::string gw_path() const { return m_data_dir + "/bin/gw"; }

    // A command that must exit 0; its failure is classified by the shell.
    asio::awaitable<std::expected<CommandOutput, RemoteError>> checked(std::string command, std::chrono::seconds limit)
    {
        auto ran = co_await m_shell.run(std::move(command), limit);
        if (!ran)
            co_return std::unexpected(ran.error());
        // A command that ran but exited non-zero is still a value from run, so its status needs
        // this second test. Steps that interpret a failing result themselves call m_shell.run
        // directly.
        if (!ran->status.success())
            co_return std::unexpected(m_shell.failure(ran->err));
        co_return std::move(*ran);
    }

    asio::awaitable<std::expected<std::optional<std::string>, RemoteError>> enable_p2p()
    {
        // Peer-to-peer switched off is a success with no pairing, not an error.
        if (!m_options.enable_p2p)
            co_return std::optional<std::string>();
        std::optional<std::string_view> relay;
        if (m_options.relay_url)
            relay = *m_options.relay_url;
        auto ran = co_await m_shell.run(p2p_enable_command(m_data_dir, relay), P2P_LIMIT);
        if (!ran)
            co_return std::unexpected(ran.error());
        // Takes the whole result, exit status and stderr included, so a failed command gets a
        // message that names the p2p step.
        auto pairing = read_pairing(m_shell.alias(), *ran);
        if (!pairing)
            co_return std::unexpected(pairing.error());
        co_return std::optional<std::string>(std::move(*pairing));
    }

    asio::awaitable<std::expected<void, RemoteError>> start(bool restart)
    {
        // The service install takes no restart flag, so `restart` has an effect only on the
        // detached script below.
        if (!m_options.allow_detached) {
            auto ran = co_await checked(service_install_command(m_data_dir), SERVICE_LIMIT);
            if (!ran)
                co_return std::unexpected(ran.error());
            co_return std::expected<void, RemoteError>();
        }
        auto ran = co_await checked(start_command(m_data_dir, restart), START_LIMIT);
        if (!ran)
            co_return std::unexpected(ran.error());
        // How the service came up is only logged. Output that cannot be read does not fail the
        // start, because the wait for the socket decides that.
        if (auto how = read_service(*ran))
            LOG()->info("gateway daemon started machine={} how={}", m_shell.alias(), *how);
        co_return std::expected<void, RemoteError>();
    }

    // Polls until the machine reports a socket path, pausing half a second between checks. The
    // deadline is tested after a check, so at least one check runs, and the wait can outlast
    // SOCKET_WAIT by about one pause and one check. With quick answers, 15 seconds allow about 30
    // checks. An error from the shell ends the wait at once, while an answer without a socket is
    // just tried again.
    asio::awaitable<std::expected<std::string, RemoteError>> wait_for_socket()
    {
        // Used in the error message only; the path returned is the one the machine reports.
        auto const sock = m_data_dir + "/gw.sock";
        auto const deadline = std::chrono::steady_clock::now() + SOCKET_WAIT;
        while (true) {
            auto ran = co_await m_shell.run(socket_check_command(m_data_dir), SOCKET_CHECK_LIMIT);
            if (!ran)
                co_return std::unexpected(ran.error());
            if (auto found = read_socket(*ran))
                co_return std::move(*found);
            if (std::chrono::steady_clock::now() >= deadline)
                co_return std::unexpected(error(fmt::format(
                    "gw service installed on {} but its socket ({}) never appeared within {}s \u2014 check `gw service status` there",
                    m_shell.alias(), sock, SOCKET_WAIT.count())));
            co_await pause(500ms);
        }
    }

    // Steps after the binary is settled: the peer-to-peer switch, the start (unless the running
    // gateway is kept), the socket.
    struct Settled {
        std::optional<std::string> pairing;
        std::string socket;
    };
    // Runs p2p, start and socket wait in this order, each only after the one before succeeded.
    // With start_service false the running gateway is left alone, but the pairing is still fetched
    // and the socket still checked, so both fields are filled either way.
    asio::awaitable<std::expected<Settled, RemoteError>> settle(bool start_service, bool restart)
    {
        Settled settled;
        auto pairing = co_await enable_p2p();
        if (!pairing)
            co_return std::unexpected(pairing.error());
        settled.pairing = std::move(*pairing);
        if (start_service) {
            auto started = co_await start(restart);
            if (!started)
                co_return std::unexpected(started.error());
        }
        auto socket = co_await wait_for_socket();
        if (!socket)
            co_return std::unexpected(socket.error());
        settled.socket = std::move(*socket);
        co_return settled;
    }

    // After a failure past the install: the previous binary back, and started again.
    asio::awaitable<RemoteError> roll_back(RemoteError first)
    {
        auto ran = co_await m_shell.run(rollback_command(m_data_dir), ROLLBACK_LIMIT);
        // The first error stays the one reported. If the rollback could not run or had nothing to
        // put back, it is returned unchanged and no start is tried.
        if (!ran || !read_rollback(*ran))
            co_return first;
        // Asks for a restart, since a process of the new binary may already be up. Whether this
        // start works changes only the words added to the message.
        auto restarted = co_await start(true);
        first.message += restarted ? " (the previous gw was put back and its service started again)"
                                   : " (the previous gw was put back, but its service did not start again)";
        co_return first;
    }

private:
    RemoteShell& m_shell;
    // A reference, so the options must outlive the Run. In provision they do, as the by-value
    // parameter lives in the same coroutine frame.
    ProvisionOptions const& m_options;
    std::string m_data_dir;
};

}

// Trims, drops a leading "gw ", then cuts at the first plus sign: " gw 1.4.2+abc " becomes "gw
// 1.4.2+abc", "1.4.2+abc", "1.4.2". Other text passes through, so the result is not yet known to
// be a version; provision checks that with valid_version.
std::string release_core(std::string_view version)
{
    auto text = trim(version);
    if (text.starts_with("gw "))
        text = trim(std::string_view(text).substr(3));
    if (auto plus = text.find('+'); plus != std::string::npos)
        text.resize(plus);
    return text;
}

std::optional<std::string> release_target(std::string_view uname_sm)
{
    static constexpr std::pair<std::string_view, std::string_view> targets[] = {
        { "Linux x86_64", "x86_64-unknown-linux-musl" },
        { "Linux aarch64", "aarch64-unknown-linux-musl" },
        { "Linux arm64", "aarch64-unknown-linux-musl" },
        { "Darwin x86_64", "x86_64-apple-darwin" },
        { "Darwin arm64", "aarch64-apple-darwin" },
    };
    // Removes the newline that `uname` prints; after that, letter case and spelling must match
    // exactly.
    auto const text = trim(uname_sm);
    for (auto const& [uname, target] : targets)
        if (uname == text)
            return std::string(target);
    return std::nullopt;
}

std::string archive_url(std::string_view base_url, std::string_view core, std::string_view target)
{
    std::string base(base_url);
    while (base.ends_with('/'))
        base.pop_back();
    return fmt::format("{}/gw/v{}/gw-daemon-{}.tar.xz", base, core, target);
}

std::expected<std::optional<std::string>, RemoteError> fetch(Transport const& transport, std::string const& url, std::size_t cap,
    bool missing_allowed)
{
    auto request = http::Request::get(url).limit(DOWNLOAD_LIMIT);
    request.max_response_bytes = cap;
    request.max_redirects = DOWNLOAD_REDIRECTS;
    auto answer = transport(request);
    if (!answer) {
        // The transport may stop at the cap itself. This gives the same text as the size check
        // further down, so the caller sees one message for both.
        if (answer.error().kind == http::ErrorKind::too_large)
            return std::unexpected(error(fmt::format("{} is larger than {} bytes \u2014 refusing", url, cap)));
        return std::unexpected(error(fmt::format("could not download {}: {}", url, answer.error().message)));
    }
    // Has to come before the ok() test, which would turn the permitted 404 into an error.
    if (answer->status == 404 && missing_allowed)
        return std::optional<std::string>();
    if (!answer->ok())
        return std::unexpected(
            error(fmt::format("could not download {}: HTTP {} \u2014 check that the release exists", url, status_text(answer->status))));
    // A transport can be any function, so the cap is checked again on what it returned. A body of
    // exactly `cap` bytes passes.
    if (answer->body.size() > cap)
        return std::unexpected(error(fmt::format("{} is larger than {} bytes \u2014 refusing", url, cap)));
    return std::optional<std::string>(std::move(answer->body));
}

std::expected<std::string, RemoteError> verified_archive_sha256(std::string const& url, Releases const& releases)
{
    // Comes before any request, so a plain http URL causes no traffic.
    if (!url.starts_with("https://"))
        return std::unexpected(error(fmt::format("{} is not an https:// URL \u2014 refusing", url)));
    Transport transport = releases.transport;
    if (!transport) {
        // std::function needs a copyable target, so the client sits behind a shared pointer, which
        // also keeps it alive for both downloads.
        auto client = std::make_shared<http::Client>(http::Options { .user_agent = std::string("Kestrane/") + build_config::APP_VERSION });
        transport = [client](http::Request const& request) { return client->send(request); };
    }
    auto archive = fetch(transport, url, ARCHIVE_CAP, false);
    if (!archive)
        return std::unexpected(archive.error());
    // A 404 is let through here as an empty value, and the verifier then refuses the archive for
    // having no signature. Another failure, such as a 500, ends here.
    auto signature = fetch(transport, url + ".minisig", SIGNATURE_CAP, true);
    if (!signature)
        return std::unexpected(signature.error());
    std::optional<std::string> text;
    if (*signature)
        text = platform::unix::display_text(**signature);
    // Points into `text`, which must stay alive until the verification below is done.
    std::optional<std::string_view> view;
    if (text)
        view = *text;
    auto checked = releases.pubkey.empty() ? bundled_gw::verify_signature(url, **archive, view)
                                           : bundled_gw::verify_signature_with(releases.pubkey, url, **archive, view);
    if (!checked)
        return std::unexpected(error(checked.error()));
    LOG()->info("release archive signature verified url={}", url);
    // Hashes the same bytes in memory that the signature was checked against, so the digest stands
    // for the signed archive.
    return sha256_hex(**archive);
}

// options and releases are taken by value so that they live in the coroutine frame across
// suspensions. shell is a reference and must outlive the awaitable.
asio::awaitable<std::expected<ProvisionOutcome, RemoteError>> provision(RemoteShell& shell, ProvisionOptions options, Releases releases)
{
    Run run(shell, options);
    auto const& alias = shell.alias();

    // 1-2. What is there.
    auto probed = co_await run.checked(probe_command(run.data_dir()), PROBE_LIMIT);
    if (!probed)
        co_return std::unexpected(probed.error());
    auto const found = read_probe(*probed);
    // reachable is simply true, because a probe that failed has already returned above.
    ProbeReport report { found.uname_sm, found.gw_version, true, found.gw_live };
    // 3.
    if (!report.uname_sm)
        co_return std::unexpected(error(fmt::format("could not determine {}'s platform (`uname -sm` produced no output)", alias)));

    // 5. Only the binary in the data directory counts: one elsewhere on the PATH is not managed.
    auto const want = release_core(options.version);
    // A missing version counts as different. With gw 1.3.0 live and 1.4.2 wanted, `install`
    // follows allow_upgrade; if that is false, the old gateway keeps running. A stopped gateway of
    // another version is replaced whatever the flag says.
    bool const different = !report.gw_version || release_core(*report.gw_version) != want;
    bool const install = different && (!report.gw_live || options.allow_upgrade);
    bool const keep_running = report.gw_live && !install;

    ProvisionOutcome outcome;
    outcome.gw_path = run.gw_path();
    outcome.data_dir = run.data_dir();
    outcome.probe = report;

    if (install) {
        // 6a-b. The release, checked here before anything runs there.
        auto target = release_target(*report.uname_sm);
        if (!target)
            co_return std::unexpected(error(fmt::format(
                "no gw release for {}'s platform (`{}`) \u2014 gw is published for macOS and Linux on x86_64 and arm64", alias,
                trim(*report.uname_sm))));
        // The version goes into both the URL and the remote script, so it is checked before either
        // is built.
        if (!valid_version(want))
            co_return std::unexpected(error(fmt::format("{} is not a gw release version \u2014 refusing", want)));
        // Tested before the install, so a bad relay URL fails while the machine is still
        // unchanged. The else branch makes the same test when nothing is installed.
        if (options.relay_url && !valid_relay_url(*options.relay_url))
            co_return std::unexpected(error(fmt::format("{} is not a relay URL \u2014 refusing", *options.relay_url)));
        auto const base = releases.base_url.empty() ? std::string(build_config::DOWNLOAD_HOST) : releases.base_url;
        auto const url = archive_url(base, want, *target);
        // Captures copies, so the job owns what it reads. The download can take minutes, which is
        // why it is not run directly in this coroutine.
        auto job = [url, releases] { return verified_archive_sha256(url, releases); };
        auto digest = co_await rt::spawn_blocking(std::move(job));
        if (!digest)
            co_return std::unexpected(digest.error());
        // 6c.
        auto const archive_dir = "gw-daemon-" + *target;
        auto ran = co_await shell.run(install_command(run.data_dir(), url, *digest, archive_dir, want), INSTALL_LIMIT);
        if (!ran)
            co_return std::unexpected(ran.error());
        auto const bin_dir = run.data_dir() + "/bin";
        // The script reports its failed step in its output, so this reads the whole result. An
        // error here returns without a rollback.
        if (auto failed = install_failure({ alias, url, want, *target, *report.uname_sm, bin_dir }, *ran, shell))
            co_return std::unexpected(std::move(*failed));
        // Set only after the install succeeded: it asks settle for a restart and permits the
        // rollback below.
        outcome.installed_binary = true;
    } else if (options.relay_url && !valid_relay_url(*options.relay_url)) {
        co_return std::unexpected(error(fmt::format("{} is not a relay URL \u2014 refusing", *options.relay_url)));
    }

    // 7-9.
    auto settled = co_await run.settle(!keep_running, outcome.installed_binary);
    if (!settled) {
        if (!outcome.installed_binary)
            co_return std::unexpected(settled.error());
        // 10.
        auto rolled_back = co_await run.roll_back(settled.error());
        co_return std::unexpected(std::move(rolled_back));
    }
    outcome.pairing = std::move(settled->pairing);
    outcome.socket = std::move(settled->socket);
    co_return outcome;
}

asio::awaitable<std::expected<ProvisionOutcome, RemoteError>> provision(RemoteShell& shell, ProvisionOptions options)
{
    // Not a coroutine itself; it hands back the other overload's awaitable. The empty Releases
    // fields select the build's defaults.
    return provision(shell, std::move(options), Releases {});
}

}
