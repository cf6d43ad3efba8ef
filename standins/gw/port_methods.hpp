// `port.list`: the TCP ports that programs this daemon started listen on (the shells of its
// terminals and whatever they run, found by walking /proc from each listener up to this process),
// and the ports a test names in `standin_ports.json` of the data directory:
//   {"ports": [8080, {"port": 5173, "kind": "agent", "session_id": "ses-1", "ignored": false}]}
// A named port is listed whether or not anything listens on it ("reachable" says which), and
// {"disabled": true} there switches port forwarding off: `port.list` is then refused with
// kFeatureDisabled, as a daemon whose owner turned forwarding off refuses it.
//
// The answer carries `rev`, which moves whenever the listing differs from the one answered
// before. With `since` equal to the current `rev` and `wait_ms`, the answer is held until the
// listing changes or the wait ends; the listing is looked at again a few times a second meanwhile.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rpc.hpp"

namespace gw {

struct CallContext;

namespace port {

// The refusal of a feature its owner switched off on this gateway.
inline constexpr int kFeatureDisabled = -32011;
// How often a held `port.list` looks at /proc again.
inline constexpr std::chrono::milliseconds kRescan { 250 };
// Ports named by the file that are read; the rest are ignored.
inline constexpr std::size_t kMaxNamedPorts = 256;

asio::awaitable<rpc::Result<nlohmann::json>> port_list(CallContext& ctx, rpc::Params const& params);

} // namespace port

} // namespace gw
