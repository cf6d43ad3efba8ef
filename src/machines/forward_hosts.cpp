/*
 * Turns the machines the page names into the forwarder's Host records, looking up each one's
 * pairing in a MachineBook and its SSH entry under the same host_id. The one-argument
 * with_pairings supplies a default book and the SSH file in the client data directory, then calls
 * the three-argument one, which does the work on whatever book and path it gets.
 */
#include "machines/forward_hosts.hpp"

#include "hosts/data_dir.hpp"
#include "logging/log.hpp"
#include "ssh_hosts/ssh_hosts.hpp"

namespace machines {

namespace {

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("machines");
    return log;
}

}

std::vector<gw_net::forward::Host> with_pairings(std::vector<lib::NetMachine> named)
{
    MachineBook book;
    return with_pairings(std::move(named), book, hosts::client_data_dir() / "ssh_hosts.json");
}

std::vector<gw_net::forward::Host> with_pairings(std::vector<lib::NetMachine> named, MachineBook const& book,
    std::filesystem::path const& ssh_hosts)
{
    std::vector<gw_net::forward::Host> hosts;
    for (auto& machine : named) {
        auto pairing = book.pairing(machine.host_id);
        auto const entries = ssh_hosts::SshHostStore::load(ssh_hosts);
        if (!pairing) {
            LOG()->warn("no pairing or account machine for a named machine; leaving it out host_id={}", machine.host_id);
            continue;
        }
        std::optional<gw_net::forward::SshHost> ssh;
        if (auto found = entries.find(machine.host_id); found != entries.end())
            ssh = gw_net::forward::SshHost { found->second.alias, found->second.data_dir };
        // The id can be moved out only here, after both lookups and the warning have read it.
        hosts.push_back(gw_net::forward::Host { std::move(machine.host_id), std::move(machine.name), std::move(*pairing), std::move(ssh) });
    }
    return hosts;
}

}
