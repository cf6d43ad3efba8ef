// The local self-update runner, its failure report, and the page's own local update.
#include "platform/unix/bootstrap/bootstrap.hpp"

#include "logging/log.hpp"
#include "rt/process.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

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
// run; the turn ends when the run's child has ended (or it never started). What holds it is kept,
// so that a refusal can say what runs, and so that the page's update can ask the start-up run
// (which only updates when the daemon is idle anyway) to give way.
struct Holder {
    std::uint64_t generation = 0;
    std::string command;
    std::chrono::steady_clock::time_point since;
    bool gives_way = false;     // the start-up --when-idle run
    pid_t group = 0;            // its process group, once started
    bool stopped_to_give_way = false;
};

std::mutex TURN_MUTEX;
std::optional<Holder> HOLDER;
std::uint64_t NEXT_GENERATION = 1;

// "gw self-update --from-self, running for 12 s".
std::string describe(Holder const& holder)
{
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - holder.since).count();
    auto const running = seconds < 120 ? std::to_string(seconds) + " s" : std::to_string(seconds / 60) + " min";
    return holder.command + ", running for " + running;
}

class Turn {
public:
    // The turn, or what holds it now.
    static std::expected<Turn, std::string> take(std::string command, bool gives_way)
    {
        std::scoped_lock lock(TURN_MUTEX);
        if (HOLDER)
            return std::unexpected(describe(*HOLDER));
        auto const generation = NEXT_GENERATION++;
        HOLDER = Holder { generation, std::move(command), std::chrono::steady_clock::now(), gives_way, 0, false };
        return Turn(generation);
    }
    Turn(Turn&& other) noexcept
        : m_generation(std::exchange(other.m_generation, 0))
    {
    }
    Turn& operator=(Turn&&) = delete;
    ~Turn() { release(); }

    // The run's process group, which a stop signals.
    void started(pid_t group)
    {
        std::scoped_lock lock(TURN_MUTEX);
        if (HOLDER && HOLDER->generation == m_generation)
            HOLDER->group = group;
    }
    // The run's child has ended and been reaped: its group is signalled no more. True when it
    // was stopped to give way.
    bool ended()
    {
        std::scoped_lock lock(TURN_MUTEX);
        if (!HOLDER || HOLDER->generation != m_generation)
            return false;
        HOLDER->group = 0;
        return HOLDER->stopped_to_give_way;
    }
    void release()
    {
        if (m_generation == 0)
            return;
        std::scoped_lock lock(TURN_MUTEX);
        if (HOLDER && HOLDER->generation == m_generation)
            HOLDER.reset();
        m_generation = 0;
    }
    std::uint64_t generation() const { return m_generation; }

private:
    explicit Turn(std::uint64_t generation)
        : m_generation(generation)
    {
    }
    std::uint64_t m_generation = 0;
};

// Signals the run of `generation` (its whole process group) while it still holds the turn.
void signal_run(std::uint64_t generation, int signal, bool to_give_way)
{
    std::scoped_lock lock(TURN_MUTEX);
    if (!HOLDER || HOLDER->generation != generation || HOLDER->group <= 0)
        return;
    HOLDER->stopped_to_give_way = HOLDER->stopped_to_give_way || to_give_way;
    ::kill(-HOLDER->group, signal);
}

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
    std::shared_ptr<asio::steady_timer> limit;
    std::chrono::steady_clock::duration limit_length {};
    std::shared_ptr<std::atomic<bool>> timed_out;
};

std::string duration_text(std::chrono::steady_clock::duration length)
{
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(length).count();
    if (seconds >= 120 && seconds % 60 == 0)
        return std::to_string(seconds / 60) + " minutes";
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

asio::awaitable<void> wait_for_run(Waiter waiter)
{
    // 1-2. The end of the run; a run past its limit has been stopped (see spawn_self_update).
    auto status = co_await waiter.child.wait();
    // Nothing signals the group once the child is reaped; the turn itself ends with this task,
    // after the run's report.
    bool const gave_way = waiter.turn.ended();
    asio::post(waiter.limit->get_executor(), [timer = waiter.limit] { timer->cancel(); });
    if (gave_way) {
        LOG()->info("`{}` gave way to the page's own gateway update log_path={}", waiter.command, quoted(waiter.log));
        co_return;
    }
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
    if (waiter.timed_out->load())
        tail.push_back("(stopped: it did not finish within " + duration_text(waiter.limit_length) + ")");
    else if (status->signal)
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
    std::scoped_lock lock(TURN_MUTEX);
    return HOLDER.has_value();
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
    std::vector<std::string> const& args, Trigger trigger, FailureReport const& report,
    std::chrono::steady_clock::duration limit)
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

    // Never two local self-updates at once: the one already running does the same work. A run
    // that waits for the daemon to be idle gives way to the page's own update.
    bool const when_idle = std::ranges::find(args, std::string("--when-idle")) != args.end();
    auto turn = Turn::take(command, when_idle);
    if (!turn) {
        LOG()->info("not starting `{}`: another local gateway update is still running ({})", command, turn.error());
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
    // 9. A run that is still going after its limit is stopped (its whole group, SIGKILL when it
    // has not ended a few seconds after SIGTERM), so it never holds the turn for good.
    LOG()->info("started `{}` gw={} log_path={}", command, quoted(sidecar), quoted(log));
    turn->started(child->pid());
    // On a strand of its own: the waiter cancels it from another thread.
    auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(executor), limit);
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    timer->async_wait([timer, timed_out, generation = turn->generation(), command, limit](std::error_code const& error) {
        if (error)
            return;
        LOG()->warn("stopping `{}`: it did not finish within {}", command, duration_text(limit));
        timed_out->store(true);
        signal_run(generation, SIGTERM, false);
        timer->expires_after(std::chrono::seconds(5));
        timer->async_wait([timer, generation](std::error_code const& again) {
            if (!again)
                signal_run(generation, SIGKILL, false);
        });
    });
    asio::co_spawn(executor,
        wait_for_run(Waiter { std::move(*child), report, command, log, start_offset, trigger, std::move(*turn), timer, limit, timed_out }),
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

namespace {

// The turn for the page's update. A start-up run that waits for an idle daemon is asked to stop
// (SIGTERM, then SIGKILL) and the turn taken once it has ended; a run the user asked for is not
// stopped: the refusal says what runs.
asio::awaitable<std::expected<Turn, std::string>> take_turn_for_page(std::string const& command)
{
    auto const deadline = std::chrono::steady_clock::now() + GIVE_WAY_LIMIT;
    bool killed = false;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (true) {
        std::optional<std::uint64_t> giving_way;
        std::string holder;
        {
            auto turn = Turn::take(command, false);
            if (turn)
                co_return std::move(*turn);
            holder = turn.error();
            std::scoped_lock lock(TURN_MUTEX);
            if (HOLDER && HOLDER->gives_way)
                giving_way = HOLDER->generation;
        }
        auto const now = std::chrono::steady_clock::now();
        if (!giving_way || now >= deadline)
            co_return std::unexpected(holder);
        // Asked politely first (again while it has not started yet), then told.
        if (now >= deadline - GIVE_WAY_LIMIT / 2) {
            if (!killed)
                signal_run(*giving_way, SIGKILL, true);
            killed = true;
        } else {
            signal_run(*giving_way, SIGTERM, true);
        }
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}

asio::awaitable<std::expected<std::string, std::string>> update_local_gateway(bundled_gw::BundledGw& sidecar,
    std::chrono::steady_clock::duration limit)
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
    std::string const command_text = "gw self-update --from-self";
    auto turn = co_await take_turn_for_page(command_text);
    if (!turn)
        co_return std::unexpected("A gateway update is already running on this computer (" + turn.error()
            + "); try again when it has finished.");
    // 5-6. Its own process group, stopped when it runs past the limit: long enough for a download.
    rt::Command command;
    command.argv = { path->string(), "self-update", "--from-self" };
    auto ran = co_await rt::run_with_limit(std::move(command), limit);
    if (!ran) {
        auto const& error = ran.error();
        if (error.kind == rt::RunError::Kind::timed_out)
            co_return std::unexpected(command_text + " did not finish within " + duration_text(limit)
                + " and was stopped; try the update again.");
        co_return std::unexpected("could not run " + display_text(path->native()) + ": " + error_text(error.error));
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
    return bootstrap::update_local_gateway(bundled_gw::reader(), bootstrap::LOCAL_UPDATE_LIMIT);
}

asio::awaitable<std::string> local_gateway_install_command()
{
    auto path = bundled_gw::sidecar_path();
    if (!path)
        co_return std::string("gw service install");
    co_return bootstrap::install_command_text(std::filesystem::absolute(*path));
}

}
