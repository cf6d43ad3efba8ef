// `ssh.status`: whether this machine takes SSH sessions through the gateway. The stand-in has no
// SSH server to ask, so it answers {"available": true}, or, when GW_STANDIN_SSH_STATUS holds a
// JSON text, that value as it is (so that a test can make a machine without SSH, or one that
// answers in a shape the client must not trust).
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rpc.hpp"

namespace gw {

struct CallContext;

namespace ssh {

asio::awaitable<rpc::Result<nlohmann::json>> ssh_status(CallContext& ctx, rpc::Params const& params);

} // namespace ssh

} // namespace gw
