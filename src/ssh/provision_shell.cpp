/*
 * Runs remote commands by starting `ssh` processes, and can keep one background ssh master whose
 * socket those runs share. `open` starts the master and polls it with `answers` until it responds,
 * exits or runs out of time; its socket path then goes to an SshShell, which adds it to each
 * command line. `run` reports an ssh that could not be started or finished, while an ssh that
 * ended with a bad status is still a result, whose error output `failure` can put into words.
 * `close` ends the master in order; the destructor is the fallback.
 */
#include "ssh/provision_shell.hpp"

#include "platform/unix/unix.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <utility>

namespace ssh {

namespace {

using namespace std::chrono_literals;

// Each master of this process gets a socket of its own.
std::atomic<std::uint64_t> NEXT { 0 };

// `ssh -O check` and `-O exit` talk only to the local master; they end at once or not at all.
constexpr auto CONTROL_LIMIT = 10s;

std::string trim(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t\r\n\v\f");
    // Blank text has no first character to keep, and `substr` from npos would throw.
    if (first == std::string_view::npos)
        return {};
    auto const last = text.find_last_not_of(" \t\r\n\v\f");
    return std::string(text.substr(first, last - first + 1));
}

std::string system_text(std::error_code const& error)
{
    // Both categories carry plain OS error numbers, so both get the platform's wording; other
    // categories describe themselves.
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return platform::unix::IoError::from_os(error.value()).to_string();
    return error.message();
}

void remove_quietly(std::filesystem::path const& path)
{
    // The overload with an error code does not throw on a file system error, which matters because
    // the destructor calls this.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// ~/.ssh, made private when it has to be made; nothing without a home directory or when it
// cannot be made.
std::optional<std::filesystem::path> ssh_dir()
{
    auto home = platform::unix::home_dir();
    if (!home)
        return std::nullopt;
    auto dir = *home / ".ssh";
    std::error_code error;
    // An existing directory is taken as it is, with its mode unchanged.
    if (std::filesystem::is_directory(dir, error))
        return dir;
    // `mkdir` makes one level only, so the home directory has to exist first.
    std::filesystem::create_directories(*home, error);
    // Passing the mode to `mkdir` means the directory is not open to others even for a moment.
    // EEXIST is accepted because another process may have made it since the check above.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    // EEXIST is also what a plain file of that name gives, so look again.
    if (!std::filesystem::is_directory(dir, error))
        return std::nullopt;
    return dir;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    std::error_code ignored;
    // An error of the wait lands in `ignored` instead of being thrown out of the caller's loop.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}

void ride(std::vector<std::string>& argv, std::optional<std::filesystem::path> const& control_path)
{
    if (!control_path)
        return;
    // Options on the command line win over the user's configuration, so ControlMaster=no keeps
    // this ssh from becoming a master itself. They have to stand before the destination.
    argv.insert(argv.end(), { "-o", "ControlMaster=no", "-o", "ControlPath=" + control_path->string() });
}

bool valid_alias(std::string_view alias)
{
    if (alias.empty() || alias.size() > 255 || alias.front() == '-')
        return false;
    return std::ranges::none_of(alias, [](char c) {
        // Where `char` is signed, bytes from 0x80 up are negative and would pass as <= 0x20, so
        // aliases with UTF-8 letters would be refused.
        auto const byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
}

SshShell::SshShell(std::string alias, std::optional<std::filesystem::path> control_path)
    : m_alias(std::move(alias))
    , m_control_path(std::move(control_path))
{
}

std::vector<std::string> SshShell::argv(std::string command) const
{
    std::vector<std::string> argv { "ssh" };
    ride(argv, m_control_path);
    // `--` ends the options. The command follows the alias as one argument for the remote shell to
    // parse, so quoting inside it is the caller's task.
    argv.insert(argv.end(), { "-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "--", m_alias });
    argv.push_back(std::move(command));
    return argv;
}

asio::awaitable<std::expected<provision::CommandOutput, provision::RemoteError>> SshShell::run(std::string command,
    std::chrono::steady_clock::duration limit)
{
    rt::Command ssh;
    ssh.argv = argv(std::move(command));
    // With no input to read, the remote command can neither wait for this process's input nor
    // consume it.
    ssh.input = rt::Stdio::null();
    auto ran = co_await rt::run_with_limit(std::move(ssh), limit);
    if (!ran) {
        auto const& error = ran.error();
        if (error.kind == rt::RunError::Kind::timed_out) {
            // The cast cuts off fractions: a limit of 1500ms is reported as 1s.
            auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
            co_return std::unexpected(provision::RemoteError {
                fmt::format("ssh {} timed out after {}s \u2014 if this is the first connection to this host, run `ssh {}` once by "
                            "hand to accept its host key / unlock your agent, then retry",
                    m_alias, seconds, m_alias),
                true });
        }
        if (error.kind == rt::RunError::Kind::spawn)
            co_return std::unexpected(provision::RemoteError {
                "failed to spawn ssh: " + system_text(error.error) + " (is the `ssh` binary on PATH?)", false });
        co_return std::unexpected(provision::RemoteError { fmt::format("ssh {} failed: {}", m_alias, system_text(error.error)), false });
    }
    // A non-zero exit status is passed on as output, not turned into an error; the caller has to
    // look at it.
    co_return provision::CommandOutput { ran->status, std::move(ran->out), std::move(ran->err) };
}

provision::RemoteError SshShell::failure(std::string_view stderr_bytes) const
{
    auto const text = platform::unix::display_text(stderr_bytes);
    // Matching uses a lower-case copy, while the message shows the text as ssh wrote it.
    std::string lower = text;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Keep new phrases in lower case, or they cannot match the lowered text: "Permission Denied
    // (publickey)" is found as "permission denied".
    static constexpr std::string_view interactive[] = { "host key verification failed", "permission denied", "passphrase",
        "no matching host key", "are you sure you want to continue connecting" };
    bool const needs = std::ranges::any_of(interactive, [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
    if (needs)
        return { fmt::format("ssh {} needs an interactive first connection (host-key acceptance, or a passphrase/agent unlock "
                             "BatchMode can't satisfy). Run `ssh {}` once by hand, confirm/authenticate, then retry.\n\n{}",
                     m_alias, m_alias, trim(text)),
            true };
    return { fmt::format("ssh {} failed: {}", m_alias, trim(text)), false };
}

std::filesystem::path control_socket_path(std::filesystem::path const& ssh_dir, std::string_view alias, std::int64_t pid,
    std::uint64_t n)
{
    // Hashing keeps the alias's own characters out of the file name, where a slash would begin
    // another directory. The path also has to stay short, as Unix socket addresses hold only about
    // a hundred bytes.
    return ssh_dir / fmt::format("gw-prov-{}-{}-{}", provision::short_hash(alias), pid, n);
}

ProvisionMaster::ProvisionMaster(rt::Child child, std::string alias, std::filesystem::path socket)
    : m_child(std::move(child))
    , m_alias(std::move(alias))
    , m_socket(std::move(socket))
{
}

// Moving an optional leaves the source engaged. The exchange empties it, so that the destructor of
// the moved-from object does not remove the socket of the master that lives on.
ProvisionMaster::ProvisionMaster(ProvisionMaster&& other) noexcept
    : m_child(std::exchange(other.m_child, std::nullopt))
    , m_alias(std::move(other.m_alias))
    , m_socket(std::move(other.m_socket))
{
}

ProvisionMaster::~ProvisionMaster()
{
    // A moved-from or closed master owns nothing; dropping the child kills one that still runs.
    if (m_child)
        remove_quietly(m_socket);
}

asio::awaitable<std::optional<ProvisionMaster>> ProvisionMaster::open(std::string alias)
{
    auto dir = ssh_dir();
    if (!dir)
        co_return std::nullopt;
    auto socket = control_socket_path(*dir, alias, static_cast<std::int64_t>(::getpid()), NEXT.fetch_add(1));
    // A socket file left by an earlier process with the same pid would keep ssh from becoming the
    // master at this path.
    remove_quietly(socket);
    rt::Command command;
    // `-N` runs no remote command, and ControlPersist=no keeps the master from moving to the
    // background, so the child held here stays the master itself.
    command.argv = { "ssh", "-M", "-N", "-o", "ControlPath=" + socket.string(), "-o", "ControlPersist=no", "-o", "BatchMode=yes",
        "-o", "ConnectTimeout=8", "--", alias };
    command.input = rt::Stdio::null();
    command.output = rt::Stdio::null();
    command.error = rt::Stdio::null();
    command.kill_on_drop = true;
    auto executor = co_await asio::this_coro::executor;
    auto child = rt::Child::spawn(executor, command);
    if (!child)
        co_return std::nullopt;
    // From here on `master` owns both process and socket file, so an early return cleans up
    // through its destructor.
    ProvisionMaster master(std::move(*child), std::move(alias), std::move(socket));
    auto const deadline = std::chrono::steady_clock::now() + OPEN_LIMIT;
    while (true) {
        // It gave up (batch mode refused, say): nothing is left behind.
        if (master.m_child->try_wait())
            co_return std::nullopt;
        bool const answering = co_await master.answers();
        if (answering)
            co_return std::optional<ProvisionMaster>(std::move(master));
        if (std::chrono::steady_clock::now() >= deadline) {
            // Closing here waits until the process is reaped, which the destructor cannot do.
            co_await master.close();
            co_return std::nullopt;
        }
        co_await pause(100ms);
    }
}

asio::awaitable<bool> ProvisionMaster::answers() const
{
    rt::Command check;
    check.argv = { "ssh", "-O", "check", "-o", "ControlPath=" + m_socket.string(), "--", m_alias };
    check.input = rt::Stdio::null();
    auto ran = co_await rt::run_with_limit(std::move(check), CONTROL_LIMIT, {}, 64 * 1024);
    // A check that could not be started or ran out of time counts as no answer.
    co_return ran && ran->status.success();
}

asio::awaitable<void> ProvisionMaster::close()
{
    // A second call, or one on a moved-from master, does nothing.
    if (!m_child)
        co_return;
    // The order matters: ask the master to exit through its socket, kill what is left of its
    // group, reap it, and only then remove the file. Results are dropped because the master may be
    // gone already at any of these steps.
    rt::Command exit;
    exit.argv = { "ssh", "-O", "exit", "-o", "ControlPath=" + m_socket.string(), "--", m_alias };
    exit.input = rt::Stdio::null();
    (void)co_await rt::run_with_limit(std::move(exit), CONTROL_LIMIT, {}, 64 * 1024);
    (void)m_child->kill_group(SIGKILL);
    (void)co_await m_child->wait();
    // An empty child tells the destructor that nothing is left to do.
    m_child.reset();
    remove_quietly(m_socket);
}

}
