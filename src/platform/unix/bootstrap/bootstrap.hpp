// This computer's gateway daemon, made to run and kept up to the `gw` that ships next to the app.
// At start-up one background task installs the daemon from the sidecar when nothing answers on
// its socket, or asks the running daemon its version with a raw hello and upgrades it when it is
// behind; both run `gw self-update --from-self --when-idle` detached, with its output appended to
// `logs/self-update.log` in the local gateway data directory. A run that fails is reported: kept
// as the last update failure and sent to the page as "gateway.update_failed" for host "local".
// The page can also run the update itself (`update_local_gateway`). Only one local self-update
// runs at a time: a second one is refused while the first goes on (saying what runs), except that
// a start-up run gives way to the page's update. Every run is stopped when it passes its limit. A
// daemon that the start-up run started is then kept running: once it has been gone for a few
// seconds it is started again the same way, at most once a minute.
//
//   platform::unix::on_startup(update_report::FailureReport { sink, last });
//   auto printed = co_await platform::unix::update_local_gateway();     // or the failure sentence
#pragma once

#include "platform/unix/unix.hpp"

#include "bundled_gw/bundled_gw.hpp"
#include "update_report/update_report.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::unix {

// Starts the bootstrap task on the run time and returns at once; nobody learns its result. Called
// once, by the setup hook, after the record in `report` is registered. Main thread.
void on_startup(update_report::FailureReport report);

// Whether something accepts a connection on `path` (closed at once). No limit of its own.
asio::awaitable<bool> accepts(std::string path);

// The command `update_local_gateway`: runs the sidecar with `self-update --from-self` and answers
// what it printed on standard output (trimmed), or a sentence. Any coroutine.
asio::awaitable<std::expected<std::string, std::string>> update_local_gateway();

// The command `local_gateway_install_command`: the shell command that installs this computer's
// daemon as a service, the page's text for a user whose daemon is not running. It names the gw
// next to the app by its full path, as that folder is not on PATH; "gw service install" when the
// app carries no gw. Any coroutine.
asio::awaitable<std::string> local_gateway_install_command();

}

namespace platform::unix::bootstrap {

using update_report::FailureReport;
using update_report::Trigger;

// The bootstrap's self-update arguments and their command text.
std::vector<std::string> const& self_update_args();
inline constexpr char const SELF_UPDATE_COMMAND[] = "gw self-update --from-self --when-idle";

inline constexpr std::chrono::seconds PROBE_LIMIT { 2 };
inline constexpr std::chrono::seconds HELLO_CONNECT_LIMIT { 2 };
inline constexpr std::chrono::seconds HELLO_LIMIT { 2 };
// The self-update log is set aside (as self-update.log.1, replacing an older one) before a run
// when it has grown past this, so that it never grows without bound.
inline constexpr std::uintmax_t MAX_LOG_BYTES = 1024 * 1024;
// A failure report reads at most this much of the end of the run's log output.
inline constexpr std::uintmax_t MAX_TAIL_READ_BYTES = 64 * 1024;
inline constexpr std::size_t TAIL_LINES = 20;
// How long a local self-update may run before it is stopped: the page's own (it may wait for a
// download), and a start-up run in the background.
inline constexpr std::chrono::minutes LOCAL_UPDATE_LIMIT { 30 };
inline constexpr std::chrono::minutes IDLE_UPDATE_LIMIT { 30 };
// How long the page's update waits for a start-up run to give way: SIGTERM, then SIGKILL halfway.
inline constexpr std::chrono::seconds GIVE_WAY_LIMIT { 10 };

// What the running daemon said to a raw hello.
struct HelloOutcome {
    enum class Kind {
        unreachable,  // no connection, closed, no answer in time, or a refusal
        no_version,   // it answered without a version (or lacks the method)
        with_version, // it answered with "gateway_version"
    };
    Kind kind = Kind::unreachable;
    std::string version; // with_version only

    friend bool operator==(HelloOutcome const&, HelloOutcome const&) = default;
};

// The raw hello on its own connection to `sock` (the local endpoint when empty): 2 s to connect,
// 2 s for the exchange. Any coroutine on a strand.
asio::awaitable<HelloOutcome> local_daemon_hello(std::string sock = {});

// Whether a daemon that answered `daemon` is behind a sidecar of version `bundled`.
bool is_behind(HelloOutcome const& daemon, std::string const& bundled);

// True only when it started an install run.
asio::awaitable<bool> ensure_local_daemon(FailureReport const& report, bundled_gw::BundledGw& sidecar);
// True only when it started an upgrade run.
asio::awaitable<bool> maybe_upgrade_local_daemon(FailureReport const& report, bundled_gw::BundledGw& sidecar);

// The whole start-up run: install, else upgrade. True when it started the daemon's self-update,
// which makes the daemon one this computer's bootstrap installed.
asio::awaitable<bool> run(FailureReport report, bundled_gw::BundledGw& sidecar);

// How the daemon that the bootstrap started is kept running.
struct Keeping {
    // How long the daemon must have been gone before it is started again: a daemon that restarts
    // itself (an upgrade) is back well within it.
    std::chrono::milliseconds gone_for { 3000 };
    // At most one start in this long, counted from the start-up run's.
    std::chrono::milliseconds start_every { 60000 };
    // How often a daemon that is gone is looked for.
    std::chrono::milliseconds look_every { 500 };
};

// Keeps the daemon that `run` started: holds a connection to it to learn the moment it goes, and
// once it has been gone for `gone_for` runs `gw self-update --from-self --when-idle` as the
// bootstrap does, at most once per `start_every`. A daemon that never came up after a start is
// not started again. Runs until cancelled. Any coroutine on a strand.
asio::awaitable<void> keep_local_daemon(FailureReport report, bundled_gw::BundledGw& sidecar, Keeping keeping = {});

// The self-update log: `logs/self-update.log` in the local gateway data directory.
std::filesystem::path log_path();

// Starts `sidecar` with `args` detached (its own process group, output appended to the log) and
// leaves it to a waiter task on `executor`, which reports a failed end. False when nothing was
// started: the failure has been reported, or another local self-update is still running (logged,
// not reported). A run still going after `limit` is stopped and reported. Blocking file work;
// returns once the child has started.
bool spawn_self_update(asio::any_io_executor const& executor, std::filesystem::path const& sidecar,
    std::vector<std::string> const& args, Trigger trigger, FailureReport const& report,
    std::chrono::steady_clock::duration limit = IDLE_UPDATE_LIMIT);

// The last non-blank lines (at most 20, trimmed) that were written to `log` from `start_offset`
// on; empty when it cannot be read. Blocking.
std::vector<std::string> read_log_tail(std::filesystem::path const& log, std::uintmax_t start_offset);

// Keeps the report in the record, then sends it to the page. Never fails; any thread.
void report_failure(FailureReport const& report, Trigger trigger, std::string_view command,
    std::optional<int> exit_code, std::filesystem::path const& log, std::vector<std::string> const& tail);

// `gw service install` for the gw at `gw`, written for a POSIX shell: the path in single quotes
// when it holds anything but letters, digits and "/._+-".
std::string install_command_text(std::filesystem::path const& gw);

// `update_local_gateway` with a sidecar reader of the caller's; the run is stopped after `limit`.
asio::awaitable<std::expected<std::string, std::string>> update_local_gateway(bundled_gw::BundledGw& sidecar,
    std::chrono::steady_clock::duration limit = LOCAL_UPDATE_LIMIT);

// Whether a local self-update (from start-up or from the page) is running now. Any thread.
bool self_update_running();

}
