// The relay server: endpoints connect with an HTTP upgrade, prove their id by signing a challenge
// bound to this relay's authority, and exchange datagrams addressed by id. It runs on one
// single-threaded io_context.
//
//   relay::RelayServer server(io, config);
//   server.set_admitted(ids);
//   io.run();
#pragma once

#include "p2p/keys.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace relay {

struct Config {
    asio::ip::tcp::endpoint listen;
    // The authorities (host and, unless the scheme's default, port) clients may name this relay
    // by; a client's signature must be over one of them.
    std::vector<std::string> authorities;
    // The upgrade and the challenge must be done within this.
    std::chrono::milliseconds auth_limit = std::chrono::seconds(10);
    std::chrono::milliseconds ping_interval = std::chrono::seconds(15);
    // A client that sent nothing for this long is dropped.
    std::chrono::milliseconds silence_limit = std::chrono::seconds(60);
    // Bytes queued for one client at most; datagrams beyond are dropped.
    std::size_t queue_limit = 2 * 1024 * 1024;
    // Connections at most, and of them still authenticating.
    std::size_t max_clients = 4096;
    std::size_t max_pending = 256;
};

// The authorities a relay listening there is reached by on this computer: the address and port,
// and "localhost" with the port for loopback addresses.
std::vector<std::string> default_authorities(asio::ip::tcp::endpoint const& listen);

class RelayServer {
public:
    static std::expected<std::unique_ptr<RelayServer>, std::string> create(asio::io_context& io, Config config);
    ~RelayServer();

    std::uint16_t port() const;

    // Replaces the admission list; clients no longer on it are told and dropped.
    void set_admitted(std::set<p2p::EndpointId> ids);

    // Stops listening and drops every client.
    void stop();

    struct State;

private:
    explicit RelayServer(std::shared_ptr<State> state) : m_state(std::move(state)) { }
    std::shared_ptr<State> m_state;
};

}
