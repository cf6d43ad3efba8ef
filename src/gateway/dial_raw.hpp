// The pieces of the actor's handshake that a dedicated connection needs as well (a terminal, the
// ssh proxy, a port forward): the auth request and the sentence for a refused auth. Such a
// connection dials with `gateway::dial` and speaks its own one request.
//
//   co_await write_line(gateway::auth_request(1, p2p.token).dump());
//   if (reply.contains("error")) fail(gateway::auth_refusal_text(reply["error"], !p2p.token));
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace gateway {

// {"id":id,"method":"auth","params":{"token":token}}, or params {"account":true} without a token.
nlohmann::json auth_request(std::uint64_t id, std::optional<std::string> const& token);

// The sentence for an auth reply's "error" member; `account_mode` when no token was sent.
std::string auth_refusal_text(nlohmann::json const& error, bool account_mode);

}
