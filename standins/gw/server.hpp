// `gw serve`: the daemon. It takes the data directory for itself (a lock file, so a second daemon
// on the same directory refuses to start), listens on D/gw.sock (mode 0600, a stale socket of an
// earlier run replaced), admits only connections from its own user (or root), and serves many
// clients at once, each connection on its own strand. SIGINT or SIGTERM stops it: it writes
// what is not yet written, removes its socket and exits 0.
#pragma once

#include "cli.hpp"

namespace gw {

// Runs until stopped; returns the process exit status (1 when it cannot start).
int serve(ServeOptions const& options);

} // namespace gw
