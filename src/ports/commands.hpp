// The page's port-forward commands: set the machines, open, list and close forwards, and find or
// stop the holders of a local port. Every failure is a PortsError {"message", "busy"}.
#pragma once

#include "lib/commands_types.hpp"
#include "ports/ports.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace ports {

asio::awaitable<void> ports_set_machines(std::shared_ptr<PortForwards> ports, std::vector<lib::NetMachine> machines);
asio::awaitable<std::expected<PortOpened, PortsError>> ports_open(std::shared_ptr<PortForwards> ports, std::string host_id,
    std::uint16_t remote, std::uint16_t local, bool fallback);
asio::awaitable<std::vector<PortForward>> ports_list(std::shared_ptr<PortForwards> ports);
asio::awaitable<void> ports_close(std::shared_ptr<PortForwards> ports, std::string id);
asio::awaitable<std::expected<std::vector<PortHolder>, PortsError>> ports_holders(std::shared_ptr<PortForwards> ports,
    std::vector<std::uint16_t> local_ports);
asio::awaitable<std::expected<void, PortsError>> ports_claim(std::shared_ptr<PortForwards> ports, std::uint16_t port,
    std::int32_t pid);

}
