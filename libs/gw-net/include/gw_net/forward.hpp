// The TCP port forwarder: a port of one of the user's machines, reachable on this computer. Each
// forward listens on a local port on 127.0.0.1 and [::1] and carries every accepted connection to
// the remote port through the machine's gateway `gw` (over SSH, or peer-to-peer through its
// relays), counting the bytes both ways and keeping the last connection's error.
//
//   gw_net::forward::Forwarder forwarder(executor, hosts, endpoint);
//   auto opened = forwarder.open("p2p:…", 5432, 5432, true);   // {"f1", 5432} or {message, busy}
//   auto rows = forwarder.list();
//   forwarder.close(opened->id);
//
// Machines are known by their pairing strings; a machine installed over SSH also names its SSH
// destination and gateway data folder. Everything runs on the executor the forwarder is given.
#pragma once

#include <p2p/endpoint.hpp>
#include <p2p/keys.hpp>

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gw_net::forward {

struct SshHost {
    std::string alias;    // the SSH destination
    std::string data_dir; // the machine's gateway data folder
    friend bool operator==(SshHost const&, SshHost const&) = default;
};

// One machine as the caller knows it.
struct Host {
    std::string id;      // host id, the key of the machine
    std::string name;    // display name, for log lines
    std::string pairing; // the machine's pairing string
    std::optional<SshHost> ssh;
    friend bool operator==(Host const&, Host const&) = default;
};

// One open forward as listed.
struct ForwardInfo {
    std::string id;
    std::string host_id;
    std::uint16_t remote = 0;
    std::uint16_t local = 0;
    std::uint32_t connections = 0;
    std::uint64_t bytes_up = 0;
    std::uint64_t bytes_down = 0;
    std::optional<std::string> last_error;
    friend bool operator==(ForwardInfo const&, ForwardInfo const&) = default;
};

struct Opened {
    std::string id;
    std::uint16_t local = 0;
};

// Why a forward could not be opened; `busy` exactly when the local port is taken.
struct OpenError {
    std::string message;
    bool busy = false;
    friend bool operator==(OpenError const&, OpenError const&) = default;
};

// How the forwarder reaches the relays: an existing endpoint, or a key to bind one from.
using Source = std::variant<p2p::Endpoint, p2p::SecretKey>;

// Time limits and the SSH client; the defaults are the product's.
struct Options {
    std::string ssh_program = "ssh";
    std::chrono::milliseconds ssh_open = std::chrono::seconds(12);      // the whole SSH open
    std::chrono::milliseconds ssh_read = std::chrono::seconds(12);      // each read of its reply
    std::chrono::milliseconds dial = std::chrono::seconds(20);          // a QUIC connect
    std::chrono::milliseconds handshake_token = std::chrono::seconds(12);
    std::chrono::milliseconds handshake_account = std::chrono::seconds(16);
    std::chrono::milliseconds auth_token = std::chrono::seconds(4);     // until the auth reply
    std::chrono::milliseconds auth_account = std::chrono::seconds(12);
    // Asked right before each peer-to-peer dial: a refusal fails the connection with that text
    // (the caller's rule for relays that need a signed-in account). None: never refused.
    std::function<std::optional<std::string>(std::vector<p2p::RelayUrl> const& relays, bool has_token)> p2p_refusal;
};

struct Shared;

class Forwarder {
public:
    Forwarder(asio::any_io_executor executor, std::vector<Host> machines, Source source, Options options = {});
    // Stops every forward, as close_all does, and waits until their listeners and connections have
    // ended: at most 5 s, and not at all on a thread that runs its io_context, or once that stopped.
    ~Forwarder();
    Forwarder(Forwarder const&) = delete;
    Forwarder& operator=(Forwarder const&) = delete;

    // Replaces the known machines. Unchanged machines (same pairing string and SSH host) keep their
    // gateway and its connection; machines no longer listed are marked removed, which ends their
    // running connections. An entry whose pairing string fails a check is logged and left out.
    void set_machines(std::vector<Host> machines);

    // Listens on `local` (or, with `fallback`, the first free port up to local + 100, at most
    // 65535) and forwards to `remote` on the machine. Never waits on the network.
    std::expected<Opened, OpenError> open(std::string_view host_id, std::uint16_t remote, std::uint16_t local, bool fallback);

    // The open forwards in the order they were opened.
    std::vector<ForwardInfo> list() const;

    // Stops one forward (its listeners and connections); an unknown id is ignored.
    void close(std::string_view id);
    // Stops every forward.
    void close_all();

private:
    std::shared_ptr<Shared> m_shared;
};

// The checks of a pairing string, with their texts: "pairing string must start with
// kestranep2p1:", "pairing string is not valid base64url: …", "bad pairing payload: …", "bad
// endpoint id: …", "bad relay url `…`: …", "pairing has no relay urls". An empty token is none.
struct Pairing {
    p2p::EndpointId id;
    std::vector<p2p::RelayUrl> relays;
    std::optional<std::string> token;
};
std::expected<Pairing, std::string> check_pairing(std::string_view text);

// The sort key of a forward id: the number after its first character, or the largest value.
std::uint64_t id_order(std::string_view id);

}
