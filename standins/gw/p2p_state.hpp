// The daemon's peer-to-peer identity, kept in D/p2p.json (mode 0600): its Ed25519 secret key, the
// pairing token it accepts, the relays it listens through, and the endpoint ids it admits in
// account mode (the stand-in has no site to ask, so the list stands for "linked to the account").
// `gw p2p --enable` makes or updates it and prints the pairing string; `gw serve` reads it.
//
//   auto state = gw::update_p2p_state(dir, [](gw::P2pState& s) { ... return ok; });
//   std::cout << gw::pairing_string(*state) << "\n";     // kestranep2p1:...
#pragma once

#include "cli.hpp"

#include "p2p/keys.hpp"
#include "p2p/relay_url.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

struct P2pState {
    p2p::SecretKey key;
    std::string token;
    std::vector<p2p::RelayUrl> relays;
    std::vector<p2p::EndpointId> account_clients;
    bool enabled = false;
};

// A fresh key and token, no relays, not enabled.
P2pState new_p2p_state();

std::filesystem::path p2p_state_path(std::filesystem::path const& data_dir);

// The saved state; nothing when there is none; an error ("p2p.json: ...") when it is damaged.
std::expected<std::optional<P2pState>, std::string> load_p2p_state(std::filesystem::path const& data_dir);

// Writes the whole state (temporary file, mode 0600, renamed over the old one).
std::expected<void, std::string> save_p2p_state(std::filesystem::path const& data_dir, P2pState const& state);

// Reads the state (a fresh one when there is none), lets `change` edit it and saves the result,
// under a lock that keeps two processes from interleaving their updates.
std::expected<P2pState, std::string> update_p2p_state(std::filesystem::path const& data_dir,
    std::function<std::expected<void, std::string>(P2pState&)> const& change);

// "kestranep2p1:" and base64url (no padding) of {"id":..., "relays":[...], "token":...}.
std::string pairing_string(P2pState const& state);

// RFC 4648 section 5, without padding.
std::string encode_base64url(std::string_view bytes);

// The relays as given on a command line, checked and normalised; the first bad one fails.
std::expected<std::vector<p2p::RelayUrl>, std::string> parse_relays(std::vector<std::string> const& texts);

// `gw p2p --enable`: returns the exit status; the pairing string is the last line it prints.
int p2p_enable(P2pOptions const& options);

} // namespace gw
