// Forwarding: `net.connect` opens a TCP connection to a port of this machine (127.0.0.1, else
// [::1]) and, after its reply, joins the client's connection to it byte for byte. Each side's end
// of stream is passed on to the other as a shut-down writing side, so a client that half-closes
// still gets the rest of the answer.
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rpc.hpp"

namespace gw {

struct CallContext;

namespace net {

asio::awaitable<rpc::Result<nlohmann::json>> net_connect(CallContext& ctx, rpc::Params const& params);

} // namespace net

} // namespace gw
