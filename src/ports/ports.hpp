// The port forwarder's state: the machines the page may forward to, and the forwarder, made by
// the first open that needs it and kept for the life of the process. While signed out, a machine
// reached through the relays (no pairing token, or one of the configured relays) is refused.
//
//   ports.set_machines(machines::with_pairings(named));
//   auto forwarder = co_await ports.forwarder_for_open();   // or a PortsError
//   auto rows = ports.list();                               // refusals replace errors of such rows
#pragma once

#include "platform/unix/ports/ports.hpp"

#include <gw_net/forward.hpp>
#include <p2p/endpoint.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ports {

using platform::unix::ports::PortHolder;
using platform::unix::ports::PortsError;

// Removes every open forward and signals each to stop, without waiting for their tasks.
class Forwarder {
public:
    virtual ~Forwarder() = default;
    virtual void close_all() = 0;
};

// Reply of `ports_open`.
struct PortOpened {
    std::string id;
    std::uint16_t local = 0;
    friend bool operator==(PortOpened const&, PortOpened const&) = default;
};
void to_json(nlohmann::json& out, PortOpened const& opened);

// One row of `ports_list`.
struct PortForward {
    std::string id;
    std::string host_id;
    std::uint16_t remote = 0;
    std::uint16_t local = 0;
    std::uint32_t connections = 0;
    std::uint64_t bytes_up = 0;
    std::uint64_t bytes_down = 0;
    std::optional<std::string> last_error;
    friend bool operator==(PortForward const&, PortForward const&) = default;
};
void to_json(nlohmann::json& out, PortForward const& row);

class PortForwards {
public:
    // The shared endpoint for the given relays (by default the process's, `relay::endpoint`).
    using Endpoints = std::function<asio::awaitable<std::expected<p2p::Endpoint, std::string>>(std::vector<p2p::RelayUrl>)>;

    // The app's: the process's endpoint and run time, the product's limits.
    PortForwards();
    // For tests: their own endpoints, executor and limits (the sign-in rule is always added).
    PortForwards(Endpoints endpoints, asio::any_io_executor executor, gw_net::forward::Options options);

    // What closes every forward at exit, or null when no forwarder was ever made (any thread).
    std::shared_ptr<Forwarder> forwarder() const;
    void set_forwarder(std::shared_ptr<Forwarder> forwarder);

    // Replaces the machine list, and hands it to the forwarder when there is one.
    void set_machines(std::vector<gw_net::forward::Host> hosts);

    // For a list that takes a while to prepare: its place among the lists, taken when it arrives,
    // and the list given with that place. A list whose place is before one already given is
    // dropped, so that of two lists sent quickly the later one stays whichever is ready first.
    std::uint64_t place_for_machines();
    void set_machines(std::vector<gw_net::forward::Host> hosts, std::uint64_t place);

    // The sign-in refusal for reaching the machine, or none (unknown, over SSH, or allowed).
    std::optional<std::string> refusal(std::string_view host_id) const;

    // The forwarder's rows; a failing row of a machine that would now be refused shows the refusal.
    std::vector<PortForward> list() const;

    // The forwarder, made on first use with the endpoint for every listed machine's relays, and
    // handed the latest machine list. Fails with the endpoint's error; the next call tries again.
    asio::awaitable<std::expected<std::shared_ptr<gw_net::forward::Forwarder>, PortsError>> forwarder_for_open();

    // The forwarder when one was made, else null.
    std::shared_ptr<gw_net::forward::Forwarder> made() const;

private:
    Endpoints m_endpoints;
    std::optional<asio::any_io_executor> m_executor;
    gw_net::forward::Options m_options;

    mutable std::mutex m_machines_mutex;
    std::vector<gw_net::forward::Host> m_machines;
    std::uint64_t m_machines_place = 0;     // the place of the list given last
    std::atomic<std::uint64_t> m_next_place { 1 };

    mutable std::mutex m_mutex;
    std::shared_ptr<gw_net::forward::Forwarder> m_made;
    std::shared_ptr<Forwarder> m_forwarder;
};

}
