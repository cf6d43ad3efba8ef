// Pairing strings: the text a machine's gateway prints so that this client can reach it
// peer-to-peer. "kestranep2p1:" followed by base64url without padding of a JSON object with the
// machine's endpoint id, its relay URLs and, for a machine paired by hand, a token its gateway
// accepts. Machines of the account need no token; for them the client writes a token-less string.
//
//   auto pairing = pairings::parse_pairing(pasted);     // or "pairing has no relay urls", ...
//   auto text = pairings::account_pairing(id, relays);   // no "token" member
#pragma once

#include <p2p/keys.hpp>
#include <p2p/relay_url.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pairings {

inline constexpr std::string_view PAIRING_PREFIX = "kestranep2p1:";

// A decoded pairing string.
struct Pairing {
    p2p::EndpointId id;
    std::vector<p2p::RelayUrl> relays; // at least one, in the string's order
    std::optional<std::string> token;  // never empty: "" and null mean none
};

// Reads a pairing string; surrounding white space is ignored. Errors, the first failing step
// deciding: "pairing string must start with kestranep2p1:", "pairing string is not valid base64url:
// ...", "bad pairing payload: ...", "bad endpoint id: ...", "bad relay url `U`: ...", "pairing has
// no relay urls". Pure; any thread.
std::expected<Pairing, std::string> parse_pairing(std::string_view text);

// The token-less pairing string of a machine: its id and relays, in order. Pure; any thread.
std::string account_pairing(p2p::EndpointId const& id, std::span<p2p::RelayUrl const> relays);

// Base64url (RFC 4648 section 5) without padding. The decoder refuses padding, characters outside
// the alphabet, a length no encoding has, and a last character with bits set beyond the data.
std::string encode_base64url(std::string_view bytes);
std::expected<std::string, std::string> decode_base64url(std::string_view text);

// `text` without Unicode white space at either end (UTF-8; bytes that are no character stay).
std::string_view trim_whitespace(std::string_view text);

}
