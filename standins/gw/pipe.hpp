// `gw pipe`: joins standard input and output to the daemon's socket, so that a client on another
// machine can run it over SSH and speak the line protocol through it.
//
// With an empty standard input it is a liveness probe instead: it connects, sends one hello
// request and exits 0 only when a response to it (a result or an error) arrives within 3 s;
// anything else (no socket, no daemon, a daemon that does not answer) exits 1. The response is
// not printed.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace gw {

// Returns the process exit status.
int pipe_to_daemon(std::filesystem::path const& data_dir);

// Connects to the unix socket at `path` and checks that the process listening there runs as this
// user (or, with `root_too`, as root), since whoever listens reads everything sent. The socket, or
// -1 after `complain` was told why; `what` names the listener in that text.
int connect_to_user_socket(std::filesystem::path const& path, std::string_view what, bool root_too,
    std::function<void(std::string const&)> const& complain);

// Joins standard input and output to the connected socket `fd` until the socket's side ends, as
// `gw pipe` does after its first bytes. Returns the process exit status.
int bridge_standard_streams(int fd);

} // namespace gw
