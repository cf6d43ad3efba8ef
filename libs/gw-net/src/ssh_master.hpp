// One shared SSH connection per machine: an OpenSSH control master that the forwarder starts for
// a machine's first forwarded connection and that every later connection rides (an `ssh` told
// the master's ControlPath logs in no more: the way opens in milliseconds instead of a login's
// fraction of a second).
//
//   SshMaster master(options.ssh_program, "box");
//   master.set_wanted(true);                       // the machine has open forwards
//   auto path = co_await master.control_path(limit);   // its ControlPath, or none: log in on your own
//   master.set_wanted(false);                      // the last forward closed: the master ends
//
// The master is an `ssh -N` child in a process group of its own, with its control socket in a
// private folder (mode 0700) of its own; it dies with this process even when that is killed, and
// a master that died is seen at the next connection and replaced. A master that cannot be made
// leaves every connection to its own login, as without one, and is tried again a little later.
#pragma once

#include "sync.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace gw_net::gateway {

// The arguments every `ssh` of the forwarder starts with.
std::vector<std::string> ssh_base_arguments(std::string const& program);

class SshMaster {
public:
    SshMaster(std::string program, std::string alias);
    // Ends the master, if one runs.
    ~SshMaster();
    SshMaster(SshMaster const&) = delete;
    SshMaster& operator=(SshMaster const&) = delete;

    // Whether connections may start a master: while the machine has open forwards. False ends a
    // running master; the next true lets the next connection start a new one.
    void set_wanted(bool wanted);
    // Ends the master for good (the machine left the forwarder).
    void end();

    // The control socket of a running master, starting one first when none runs (or the last
    // one died), waiting at most `limit` for it to log in; none when no master is wanted or none
    // could be made. Any executor; callers on different strands are fine.
    asio::awaitable<std::optional<std::string>> control_path(std::chrono::milliseconds limit);

    // How long after a failed start connections go without one.
    static constexpr std::chrono::seconds RETRY { 30 };

private:
    struct Process {
        pid_t pid = -1;
        std::string dir;
        std::string socket;
    };
    static std::optional<Process> start(std::string const& program, std::string const& alias);
    static void stop(Process process);
    // Whether the master still runs; reaps it when it ended. Under m_mutex.
    static bool running(Process& process);
    // The running master's socket, or none; forgets (and stops) one that died. Under m_mutex.
    std::optional<std::string> current();

    std::string m_program;
    std::string m_alias;
    detail::AsyncMutex m_start_lock; // held across one start
    std::mutex m_mutex;               // the fields below
    bool m_wanted = false;
    bool m_ended = false;
    std::optional<Process> m_process;
    std::optional<std::chrono::steady_clock::time_point> m_failed_at;
};

}
