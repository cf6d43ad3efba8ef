// Host ids name machines: "local" for this computer's gateway, "p2p:" followed by the endpoint id
// for every other machine. An endpoint id reads in several forms (hexadecimal in either case, or
// base32), but its canonical form is 64 lower-case hexadecimal digits: every store keys machines by
// the canonical id, so one machine never gets two host ids.
//
//   hosts::canonical_host_id("p2p:AB12...")   // "p2p:ab12..."
//   hosts::canonical_host_id("local")          // "local" (any other text is left as it is)
#pragma once

#include <p2p/keys.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace hosts {

inline constexpr std::string_view LOCAL_HOST_ID = "local";
inline constexpr std::string_view P2P_PREFIX = "p2p:";

// "p2p:" followed by the canonical text of `id`.
std::string p2p_host_id(p2p::EndpointId const& id);

// The endpoint a "p2p:" host id names, in any form an endpoint id reads in; nothing for "local" or
// a text that is no such id. Any thread.
std::optional<p2p::EndpointId> endpoint_of(std::string_view host_id);

// The host id with its endpoint id in canonical form; any other text unchanged. Any thread.
std::string canonical_host_id(std::string_view host_id);

}
