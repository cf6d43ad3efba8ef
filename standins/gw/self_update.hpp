// `gw self-update` and `gw service install` of the stand-in: how this computer's daemon gets
// installed and upgraded. "Installing" hands `gw serve` to the user's service manager when
// `systemctl --user` answers (a unit with Restart=on-failure), and otherwise starts it detached
// under a small supervisor process of this program: it starts serve again when serve dies, gives
// up after five deaths in a row each within 3 s of the start, ends with serve when serve ends
// cleanly (status 0, SIGTERM), stops serve on SIGTERM, and stops it when its data directory goes
// away (a test's temporary folder). It holds D/supervisor.lock and writes D/supervisor.pid; its
// lines go to D/logs/gw.log. "Upgrading" stops the supervisor, or else the daemon that answers on
// the socket (found by the socket's peer credentials), and starts this binary, or an artifact,
// supervised in its place.
//
//   gw self-update --from-self [--when-idle] [--data-dir D]
//        no daemon answers: starts one; exit 0
//        the daemon runs this version: nothing to do; exit 3
//        another version: replaced by this binary; exit 0
//   gw self-update --artifact P [--data-dir D]
//        P must run as gw (`P --version`); the daemon is replaced by `P serve`; exit 0, else 1
//   gw service install [--data-dir D]
//        supervises the daemon (a daemon that answers unsupervised is replaced); exit 0
//   gw service uninstall [--data-dir D]
//        stops the supervised daemon and removes the unit when there is one; exit 0
//
// Switches for tests, in the file `self-update.json` beside the socket: an object with the
// members "from_self", "artifact" and "service_install", each optional, each an object
//   {"exit_code": N, "stdout": "text", "stderr": "text", "sleep_ms": N, "signal": S}
// that makes that command print the texts, sleep, and then end by signal S or exit with N
// (default 0) without doing its work. A file that cannot be read as such is reported on standard
// error and the command exits 2.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"

namespace gw {

// Runs `args` (without the program name) when it is one of the commands above and gives its exit
// status; nothing when it is another command.
std::optional<int> run_update_command(std::vector<std::string> const& args, Environment const& environment);

} // namespace gw
