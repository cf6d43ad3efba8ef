// A relay server for tests, on 127.0.0.1, in the test's own io_context. By default it is honest:
// it admits every id whose signature checks out and forwards frames by destination id. Faults
// make it lie the ways a hostile or broken relay could.
#pragma once

#include "p2p/keys.hpp"
#include "p2p/relay_protocol.hpp"
#include "p2p/relay_url.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace p2p::testing {

class FakeRelay {
public:
    struct Faults {
        // Deliver datagrams for ids it does not know to this id instead (with the true source).
        std::optional<EndpointId> misroute_to;
        // Claim this source for every datagram it delivers.
        std::optional<EndpointId> claim_source;
        // Send this challenge instead of fresh random bytes.
        std::optional<std::array<std::uint8_t, relay::CHALLENGE_SIZE>> challenge;
        // Check signatures against this authority instead of 127.0.0.1:port.
        std::optional<std::string> authority;
        // Refuse everyone with this reason.
        std::optional<std::string> deny;
        // Bytes written to each client right after auth ok (garbage, oversized frames).
        std::vector<std::uint8_t> after_auth;
        // Never answer pings.
        bool silent = false;
        // Drop datagrams instead of forwarding them (a peer-gone is still sent for unknown ids).
        bool black_hole = false;
        // Lose the datagrams from this id that are at least this many bytes long; smaller ones
        // go through and overtake them.
        std::optional<std::pair<EndpointId, std::size_t>> lose;
        // Take in at most this many bytes per read from each client and rest a millisecond after
        // each: a relay that drains slowly, so that clients' sockets fill up.
        std::optional<std::size_t> slow_reads;
    };

    explicit FakeRelay(asio::io_context& io) : FakeRelay(io, Faults {}) { }
    FakeRelay(asio::io_context& io, Faults faults, std::uint16_t port = 0);
    ~FakeRelay();

    RelayUrl url() const;
    std::uint16_t port() const { return m_port; }
    Faults& faults();

    // Whether a client with this id is connected and authenticated.
    bool has(EndpointId const& id) const;
    // The payload of the last client auth frame received (verified or not).
    std::vector<std::uint8_t> last_auth() const;
    // How many send frames arrived.
    std::size_t sends() const;
    // How many clients it admitted so far.
    std::size_t admitted() const;

    // Stops listening and drops every client.
    void stop();

    struct State;

private:
    asio::io_context& m_io;
    std::uint16_t m_port = 0;
    std::shared_ptr<State> m_state;
};

}
