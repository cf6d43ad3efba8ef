// The machines the page names for port forwarding, as the forwarder takes them: each with the
// pairing string by which it is reached (stored, or made for an account machine) and, for a
// machine installed over SSH, its SSH host. A machine with neither a pairing nor an account entry
// is left out.
//
//   ports.set_machines(machines::with_pairings(std::move(named)));
#pragma once

#include "lib/commands_types.hpp"
#include "machines/book.hpp"

#include <gw_net/forward.hpp>

#include <filesystem>
#include <vector>

namespace machines {

// Reads the stored files anew (pairings, account machine cache, `ssh_hosts.json`); blocks; any
// thread. Keeps the given order.
std::vector<gw_net::forward::Host> with_pairings(std::vector<lib::NetMachine> named);
std::vector<gw_net::forward::Host> with_pairings(std::vector<lib::NetMachine> named, MachineBook const& book,
    std::filesystem::path const& ssh_hosts);

}
