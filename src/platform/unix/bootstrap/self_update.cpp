// The local self-update runner, its failure report, and the page's own local update.
#include "platform/unix/bootstrap/bootstrap.hpp"

#include "logging/log.hpp"
#include "rt/process.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>

namespace platform::unix::bootstrap {

namespace {

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("platform::unix::bootstrap");
    return log;
}

std::shared_ptr<spdlog::logger> const& UNIX_LOG()
{
    static auto const log = logging::target("platform::unix");
    return log;
}

std::string quoted(std::filesystem::path const& path)
{
    return "\"" + display_text(path.native()) + "\"";
}

std::string os_text(int number)
{
    return IoError::from_os(number).to_string();
}

std::string error_text(std::error_code const& error)
{
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return os_text(error.value());
    return error.message();
}

// One local self-update at a time, from start-up or from the page. The holder of a Turn is the
// run; the turn ends when the run's child has ended (or it never started).
std::atomic<bool> RUNNING { false };

class Turn {
public:
    static std::optional<Turn> take()
    {
        bool expected = false;
        if (!RUNNING.compare_exchange_strong(expected, true))
            return std::nullopt;
        return Turn();
    }
    Turn(Turn&& other) noexcept
        : m_held(std::exchange(other.m_held, false))
    {
    }
    Turn& operator=(Turn&&) = delete;
    ~Turn()
    {
        if (m_held)
            RUNNING.store(false);
    }

private:
    Turn() = default;
    bool m_held = true;
};

// Closes a descriptor when it goes.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

std::string trim(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos)
        return {};
    auto const last = text.find_last_not_of(" \t\r\n\v\f");
    return std::string(text.substr(first, last - first + 1));
}

// Sets a log that has grown past its bound aside, so that the file never grows without end; the
// run that follows starts a fresh one. Failing that, the run appends as before.
void bound_log(std::filesystem::path const& log)
{
    std::error_code error;
    auto const size = std::filesystem::file_size(log, error);
    if (error || size <= MAX_LOG_BYTES)
        return;
    auto aside = log;
    aside += ".1";
    std::filesystem::rename(log, aside, error);
    if (error)
        LOG()->warn("could not set the self-update log aside path={} err={}", quoted(log), error_text(error));
}

struct Waiter {
    rt::Child child;
    FailureReport report;
    std::string command;
    std::filesystem::path log;
    std::uintmax_t start_offset = 0;
    Trigger trigger = Trigger::provision;
    Turn turn;
};

asio::awaitable<void> wait_for_run(Waiter waiter)
{
    // 1-2. The end of the run, however long it takes.
    auto status = co_await waiter.child.wait();
    if (!status) {
        LOG()->warn("could not wait for `{}`: {}", waiter.command, error_text(status.error()));
        co_return;
    }
    // 3-4. Success, or a run that had nothing to do.
    if (status->code == 0) {
        LOG()->info("`{}` finished log_path={}", waiter.command, quoted(waiter.log));
        co_return;
    }
    if (status->code == 3 || status->code == 4) {
        LOG()->info("`{}` did nothing (see the log) status={} log_path={}", waiter.command, status->to_string(), quoted(waiter.log));
        co_return;
    }
    // 5. A failure: its report carries the end of what this run wrote.
    LOG()->warn("`{}` failed status={} log_path={}", waiter.command, status->to_string(), quoted(waiter.log));
    // A named job: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    auto job = [log = waiter.log, offset = waiter.start_offset] { return read_log_tail(log, offset); };
    auto tail = co_await rt::spawn_blocking(std::move(job));
    std::optional<int> exit_code = status->code;
    if (status->signal)
        tail.push_back("(ended by signal " + std::to_string(*status->signal) + ")");
    report_failure(waiter.report, waiter.trigger, waiter.command, exit_code, waiter.log, tail);
}

}

std::filesystem::path log_path()
{
    return local_gw_data_dir() / "logs" / "self-update.log";
}

bool self_update_running()
{
    return RUNNING.load();
}

void report_failure(FailureReport const& report, Trigger trigger, std::string_view command, std::optional<int> exit_code,
    std::filesystem::path const& log, std::vector<std::string> const& tail)
{
    auto json = update_report::make_report(trigger, command, exit_code, display_text(log.native()), tail, update_report::now_ms());
    if (report.record)
        report.record->set(json);
    if (report.sink)
        gateway::emit_gw_event(*report.sink, "local", "gateway.update_failed", std::move(json));
}

bool spawn_self_update(asio::any_io_executor const& executor, std::filesystem::path const& sidecar,
    std::vector<std::string> const& args, Trigger trigger, FailureReport const& report)
{
    // 1. The command text and the log.
    std::string command = "gw";
    for (auto const& arg : args)
        command += " " + arg;
    auto const log = log_path();
    auto refuse = [&](std::string const& message) {
        report_failure(report, trigger, command, std::nullopt, log, { message });
        return false;
    };

    // Never two local self-updates at once: the one already running does the same work.
    auto turn = Turn::take();
    if (!turn) {
        LOG()->info("not starting `{}`: another local gateway update is still running", command);
        return false;
    }

    // 2-3. The log, in a directory made when missing.
    std::error_code error;
    std::filesystem::create_directories(log.parent_path(), error);
    Fd file;
    if (!error) {
        bound_log(log);
        file.fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (file.fd < 0)
            error = std::error_code(errno, std::system_category());
    }
    if (error) {
        // 4.
        auto message = "cannot open self-update log " + display_text(log.native()) + ": " + error_text(error);
        LOG()->warn("not starting `{}`: {}", command, message);
        return refuse(message);
    }
    // 5. Only what this run writes from here on is its own.
    std::uintmax_t start_offset = 0;
    if (struct stat info {}; ::fstat(file.fd, &info) == 0)
        start_offset = static_cast<std::uintmax_t>(info.st_size);
    // 6. A second descriptor of the same open file for standard error.
    Fd duplicate { ::fcntl(file.fd, F_DUPFD_CLOEXEC, 3) };
    if (duplicate.fd < 0) {
        auto message = "cannot duplicate the self-update log handle: " + os_text(errno);
        LOG()->warn("not starting `{}`: {} log_path={}", command, message, quoted(log));
        return refuse(message);
    }
    // 7. Detached: a process group of its own, left running when the app lets go or exits.
    rt::Command child_command;
    child_command.argv.push_back(sidecar.string());
    child_command.argv.insert(child_command.argv.end(), args.begin(), args.end());
    child_command.input = rt::Stdio::null();
    child_command.output = rt::Stdio::from_fd(file.fd);
    child_command.error = rt::Stdio::from_fd(duplicate.fd);
    child_command.kill_on_drop = false;
    auto child = rt::Child::spawn(executor, child_command);
    if (!child) {
        // 8.
        auto message = "could not start `" + command + "` (" + display_text(sidecar.native()) + "): " + error_text(child.error());
        LOG()->warn("{}", message);
        return refuse(message);
    }
    // 9.
    LOG()->info("started `{}` gw={} log_path={}", command, quoted(sidecar), quoted(log));
    asio::co_spawn(executor,
        wait_for_run(Waiter { std::move(*child), report, command, log, start_offset, trigger, std::move(*turn) }),
        rt::log_failure("platform::unix::bootstrap"));
    return true;
}

std::vector<std::string> read_log_tail(std::filesystem::path const& log, std::uintmax_t start_offset)
{
    auto unreadable = [&](int number) {
        LOG()->warn("cannot read self-update log for the failure report: {} path={}", os_text(number), quoted(log));
        return std::vector<std::string>();
    };
    // 1. Only the end of the file is read: the lines a report keeps are the last ones.
    Fd file { ::open(log.c_str(), O_RDONLY | O_CLOEXEC) };
    if (file.fd < 0)
        return unreadable(errno);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0)
        return unreadable(errno);
    auto const size = static_cast<std::uintmax_t>(info.st_size);
    // 3. A file now shorter than the offset holds nothing of this run.
    if (size <= start_offset)
        return {};
    auto const from = std::max(start_offset, size > MAX_TAIL_READ_BYTES ? size - MAX_TAIL_READ_BYTES : 0);
    std::string bytes(size - from, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        auto n = ::pread(file.fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return unreadable(errno);
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    // Reading began inside the run's output: its first line may be cut, so it is left out.
    if (from > start_offset) {
        auto const newline = bytes.find('\n');
        bytes.erase(0, newline == std::string::npos ? bytes.size() : newline + 1);
    }
    // 4-7.
    auto const text = display_text(bytes);
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        if (auto line = trim(std::string_view(text).substr(begin, end - begin)); !line.empty())
            lines.push_back(std::move(line));
        begin = end + 1;
    }
    if (lines.size() > TAIL_LINES)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(TAIL_LINES));
    return lines;
}

asio::awaitable<std::expected<std::string, std::string>> update_local_gateway(bundled_gw::BundledGw& sidecar)
{
    // 1.
    auto path = sidecar.sidecar();
    if (!path)
        co_return std::unexpected(std::string("no bundled gw sidecar next to the app executable"));
    // 2-4. The file next to the app must still be the one the app started with.
    auto kept = co_await sidecar.version_async();
    auto current = co_await sidecar.version_now();
    if (!current)
        co_return std::unexpected("could not read the version of " + display_text(path->native()));
    if (kept && *kept != *current)
        co_return std::unexpected(std::string("Kestrane has a downloaded update \u2014 restart the app to update the gateway"));
    auto turn = Turn::take();
    if (!turn)
        co_return std::unexpected(
            std::string("A gateway update is already running on this computer; try again when it has finished."));
    // 5-6. Its own process group; no limit to speak of: an update may wait for its download.
    rt::Command command;
    command.argv = { path->string(), "self-update", "--from-self" };
    auto ran = co_await rt::run_with_limit(std::move(command), std::chrono::hours(24 * 365));
    if (!ran) {
        auto const& error = ran.error();
        auto reason = error.kind == rt::RunError::Kind::timed_out ? std::string("it did not finish") : error_text(error.error);
        co_return std::unexpected("could not run " + display_text(path->native()) + ": " + reason);
    }
    // 7-8.
    auto out = trim(display_text(ran->out));
    auto err = trim(display_text(ran->err));
    if (!err.empty())
        UNIX_LOG()->info("gw self-update --from-self stderr status={} stderr={}", ran->status.to_string(), err);
    // 9-10.
    if (ran->status.code == 0)
        co_return out;
    if (!out.empty() && !err.empty())
        co_return std::unexpected(out + "\n" + err);
    if (!out.empty() || !err.empty())
        co_return std::unexpected(out.empty() ? err : out);
    co_return std::unexpected("gw self-update failed (" + ran->status.to_string() + ")");
}

std::string install_command_text(std::filesystem::path const& gw)
{
    auto const path = display_text(gw.native());
    bool const plain = !path.empty() && std::ranges::all_of(path, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '_'
            || c == '+' || c == '-';
    });
    std::string word;
    if (plain) {
        word = path;
    } else {
        word = "'";
        for (char c : path)
            word += c == '\'' ? std::string("'\\''") : std::string(1, c);
        word += "'";
    }
    return word + " service install";
}

}

namespace platform::unix {

asio::awaitable<std::expected<std::string, std::string>> update_local_gateway()
{
    return bootstrap::update_local_gateway(bundled_gw::reader());
}

asio::awaitable<std::string> local_gateway_install_command()
{
    auto path = bundled_gw::sidecar_path();
    if (!path)
        co_return std::string("gw service install");
    co_return bootstrap::install_command_text(std::filesystem::absolute(*path));
}

}
