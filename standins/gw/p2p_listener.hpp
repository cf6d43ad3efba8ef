// `gw serve` peer-to-peer: beside the unix socket, the daemon listens on its own endpoint (the key
// in p2p.json) through its relays for connections with the application protocol "kestrane-gw/1".
// Every stream of such a connection starts with an `auth` request: with the pairing token, or in
// account mode from a dialler whose proven endpoint id is one of the account clients. After a
// successful `auth` the stream is joined to the daemon's own socket, so it speaks the same line
// protocol as a local client; a refused stream gets the error reply and is finished.
#pragma once

#include "cli.hpp"
#include "p2p_state.hpp"

#include "p2p/keys.hpp"

#include <string>
#include <string_view>

namespace gw {

inline constexpr char const kGatewayAlpn[] = "kestrane-gw/1";

// Codes of the `auth` refusals.
inline constexpr int kAuthFailed = -32001;     // no auth first, or a wrong token
inline constexpr int kNotAccountClient = -32002; // account mode from a device not of the account
inline constexpr int kAuthUnavailable = -32003; // the daemon cannot check now; try again
inline constexpr int kBadAuthParams = -32602;   // neither a token nor account mode

struct AuthAnswer {
    std::string reply; // one compact JSON line, with its "\n"
    bool accepted = false;
};

// The answer to the first line of a peer-to-peer stream from `dialler`. Pure.
AuthAnswer answer_auth(std::string_view line, P2pState const& state, p2p::EndpointId const& dialler);

// Runs the daemon (`serve`) and, when peer-to-peer is on (relay URLs given, which are saved, or
// turned on before by `gw p2p --enable`), the listener beside it. Returns the exit status.
int serve_with_p2p(ServeOptions const& options);

} // namespace gw
