// Running shell commands on a machine being installed: the failure record of a remote step, the
// interface provisioning is written against (its one implementation rides `ssh`, in src/ssh), and
// the short hash that names per-alias files.
//
//   auto ran = co_await shell.run(provision::probe_command(data_dir), provision::PROBE_LIMIT);
//   if (!ran) co_return std::unexpected(ran.error());
//   if (!ran->status.success()) co_return std::unexpected(shell.failure(ran->err));
#pragma once

#include "rt/process.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace provision {

// Why a remote step failed, for the user. `needs_interactive`: the user must connect with `ssh`
// by hand once (accept a host key, unlock a key or an agent) before a batch-mode ssh can.
struct RemoteError {
    std::string message;
    bool needs_interactive = false;

    friend bool operator==(RemoteError const&, RemoteError const&) = default;
};

// What one remote command gave back, whatever its exit status.
struct CommandOutput {
    rt::ExitStatus status;
    std::string out;
    std::string err;
};

class RemoteShell {
public:
    virtual ~RemoteShell() = default;

    // The machine's name in messages (its SSH alias).
    virtual std::string const& alias() const = 0;

    // Runs `command` (one line for the remote user's shell) within `limit`. A failure only when
    // the command could not be started or did not end in time; the exit status is the caller's.
    virtual asio::awaitable<std::expected<CommandOutput, RemoteError>> run(std::string command,
        std::chrono::steady_clock::duration limit)
        = 0;

    // The error a command's standard error describes, for a command that ran and failed.
    virtual RemoteError failure(std::string_view stderr_bytes) const = 0;
};

// The first 8 lower-case hex digits of the 64-bit FNV-1a hash of `text` ("devbox" -> "6edcc190").
std::string short_hash(std::string_view text);

}
