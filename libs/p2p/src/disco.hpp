// Disco messages: the signed pings, pongs and address offers by which two endpoints find a direct
// UDP path between them.
//
//   magic (8) | sender id (32) | signature (64) | body
//   signature = Ed25519 over "p2p-disco v1\0" | recipient id (32) | body
//   body = Ping {type 1, tx (12)} | Pong {type 2, tx (12), observed address}
//        | CallMeMaybe {type 3, count (1), addresses}
//   address = family (4 or 6) | 4 or 16 address bytes | port (2, big-endian)
//
// A datagram that starts with the magic and carries a valid signature for this recipient is disco;
// anything else is QUIC.
#pragma once

#include "p2p/keys.hpp"

#include <asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace p2p::detail::disco {

inline constexpr std::array<std::uint8_t, 8> MAGIC { 'p', '2', 'p', 'd', 'i', 's', 'c', 'o' };
inline constexpr std::size_t TX_SIZE = 12;
// The most addresses one CallMeMaybe offers; more are dropped by the sender and refused by the
// reader.
inline constexpr std::size_t MAX_CANDIDATES = 16;

using Tx = std::array<std::uint8_t, TX_SIZE>;

struct Ping {
    Tx tx;
};

struct Pong {
    Tx tx;
    asio::ip::udp::endpoint observed;
};

struct CallMeMaybe {
    std::vector<asio::ip::udp::endpoint> candidates;
};

using Body = std::variant<Ping, Pong, CallMeMaybe>;

struct Message {
    EndpointId sender;
    Body body;
};

// Whether the datagram starts like a disco message (it may still fail to verify).
bool looks_like_disco(std::span<std::uint8_t const> datagram);

std::vector<std::uint8_t> encode(SecretKey const& sender, EndpointId const& recipient, Body const& body);

// The message when the datagram is a well-formed disco message signed by its sender for
// `recipient`; none otherwise.
std::optional<Message> decode(std::span<std::uint8_t const> datagram, EndpointId const& recipient);

// IPv4-mapped IPv6 addresses as plain IPv4, so that one address has one form.
asio::ip::udp::endpoint canonical(asio::ip::udp::endpoint const& endpoint);

}
