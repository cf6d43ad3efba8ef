// The addresses of this computer's network interfaces that a peer could send UDP to.
#pragma once

#include <asio/ip/address.hpp>

#include <vector>

namespace p2p::detail {

// Addresses of interfaces that are up: IPv4 and IPv6, loopback included (peers on this computer),
// link-local addresses left out (they need an interface index the peer cannot know).
std::vector<asio::ip::address> interface_addresses();

}
