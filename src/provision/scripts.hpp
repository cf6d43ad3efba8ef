// The shell command lines that install and start `gw` on a remote machine, and how their output
// is read back: marker lines on standard output (a name in capitals, a colon, a value), the exit
// status, and the last line of standard error.
//
// Every value put into a command is one quoted shell word (`remote_word`), so nothing a data
// directory, a URL or a name holds can change what the command does. A data directory that
// starts with "$HOME/" keeps that one reference for the remote shell to expand.
//
//   auto ran = co_await shell.run(provision::probe_command(data_dir), provision::PROBE_LIMIT);
//   auto probe = provision::read_probe(*ran);        // after exit status 0
#pragma once

#include "provision/remote.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace provision {

using namespace std::chrono_literals;

inline constexpr char const DEFAULT_DATA_DIR[] = "$HOME/.local/share/vozozor-gateway";
inline constexpr char const PAIRING_PREFIX[] = "kestranep2p1:";

inline constexpr auto PROBE_LIMIT = 20s;
inline constexpr auto INSTALL_LIMIT = 300s;
inline constexpr auto SERVICE_LIMIT = 20s;
inline constexpr auto START_LIMIT = 20s;
inline constexpr auto SOCKET_CHECK_LIMIT = 20s;
inline constexpr auto P2P_LIMIT = 20s;
inline constexpr auto ROLLBACK_LIMIT = 20s;
// How long curl may take for the whole download on the remote machine, in seconds.
inline constexpr int CURL_TIME_LIMIT = 240;

// `path` as one remote shell word: a leading "$HOME" (alone or before "/") is left for the remote
// shell to expand, in double quotes; everything else stands for itself, in single quotes.
std::string remote_word(std::string_view path);

// Checks of values that name things on the remote side.
// A release version: MAJOR.MINOR.PATCH with digits, then optional "-" pre-release and "+" build
// parts of letters, digits, dots and hyphens; at most 64 characters.
bool valid_version(std::string_view version);
// A relay URL: http or https, a host, and only the characters a URL uses; at most 2048 characters.
bool valid_relay_url(std::string_view url);
// The archive's top directory: letters, digits, ".", "_" and "-", not starting with "." or "-".
bool valid_archive_dir(std::string_view name);
// 64 lower-case hex digits.
bool valid_sha256(std::string_view digest);

// The commands. `data_dir` is D of the remote layout (D/bin/gw, D/gw.sock, D/logs).
std::string probe_command(std::string_view data_dir);
// Callers check `sha256`, `archive_dir` and `want_version` (a release core) with the checks above
// first. The new binary is placed only when its `--version` names `want_version`.
std::string install_command(std::string_view data_dir, std::string_view archive_url, std::string_view sha256,
    std::string_view archive_dir, std::string_view want_version);
std::string service_install_command(std::string_view data_dir);
// `restart`: a new binary was just put in place, so a daemon still running the old one is stopped
// first (only processes of this user that run exactly D/bin/gw serve).
std::string start_command(std::string_view data_dir, bool restart);
std::string socket_check_command(std::string_view data_dir);
// `relay_url`, when given, has passed `valid_relay_url`.
std::string p2p_enable_command(std::string_view data_dir, std::optional<std::string_view> relay_url);
std::string rollback_command(std::string_view data_dir);

// Reading output: decoded as UTF-8 (invalid sequences replaced), split at line feeds, a carriage
// return before the line feed dropped.
std::vector<std::string> output_lines(std::string_view bytes);
// The value after `name` on the first line that starts with it, trimmed; nothing without one.
std::optional<std::string> marker(std::vector<std::string> const& lines, std::string_view name);
// Whether some line equals `text` once trimmed.
bool has_line(std::vector<std::string> const& lines, std::string_view text);
// The last line of `bytes` that is not blank, trimmed; nothing when there is none.
std::optional<std::string> last_line(std::string_view bytes);

struct Probe {
    std::optional<std::string> uname_sm;
    // The version of D/bin/gw, the binary this app manages; nothing when it is missing or says none.
    std::optional<std::string> gw_version;
    // The version of a `gw` found on the PATH instead, when D/bin/gw is missing. Only shown: an
    // install is decided on D/bin/gw alone.
    std::optional<std::string> path_gw_version;
    bool gw_live = false; // D/bin/gw answered `gw pipe`
};
// The probe's output, after exit status 0.
Probe read_probe(CommandOutput const& output);

// What the install script's failure means to the user; nothing when it succeeded. `version` is the
// release core, `target` its target triple, `uname_sm` what the probe printed.
struct InstallNames {
    std::string_view alias;
    std::string_view archive_url;
    std::string_view version;
    std::string_view target;
    std::string_view uname_sm;
    std::string_view bin_dir; // D/bin
};
std::optional<RemoteError> install_failure(InstallNames const& names, CommandOutput const& output, RemoteShell const& shell);

// The service marker of the start script ("supervised", "running", "detached"), after status 0.
std::optional<std::string> read_service(CommandOutput const& output);
// The expanded socket path the check printed, when it printed an absolute one with status 0.
std::optional<std::string> read_socket(CommandOutput const& output);
// The pairing string `gw p2p --enable` printed last, or why there is none.
std::expected<std::string, RemoteError> read_pairing(std::string_view alias, CommandOutput const& output);
// Whether the rollback put the previous binary back.
bool read_rollback(CommandOutput const& output);

}
