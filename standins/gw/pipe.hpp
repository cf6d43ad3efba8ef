// `gw pipe`: joins standard input and output to the daemon's socket, so that a client on another
// machine can run it over SSH and speak the line protocol through it.
//
// With an empty standard input it is a liveness probe instead: it connects, sends one hello
// request and exits 0 only when a response to it (a result or an error) arrives within 3 s;
// anything else (no socket, no daemon, a daemon that does not answer) exits 1. The response is
// not printed.
#pragma once

#include <filesystem>

namespace gw {

// Returns the process exit status.
int pipe_to_daemon(std::filesystem::path const& data_dir);

// Joins standard input and output to the connected socket `fd` until the socket's side ends, as
// `gw pipe` does after its first bytes. Returns the process exit status.
int bridge_standard_streams(int fd);

} // namespace gw
