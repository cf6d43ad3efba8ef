// The SSH side of the daemon, as an editor on another computer uses it:
//   - `gw ssh-proxy --socket PATH HOST_ID`, the ProxyCommand of an SSH client: connects to the
//     app's proxy socket at PATH (which must belong to this user), names the machine in one header
//     line {"v":1,"host_id":HOST_ID}, reads the one reply line and, after {"ok":true}, joins
//     standard input and output to the socket. An {"error":...} reply is printed to standard
//     error and ends it with status 1.
//   - the method "ssh.open": joins the requesting connection, after its reply, to this machine's
//     SSH server at 127.0.0.1 (else [::1]), on port 22 or the port in GW_SSH_PORT.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "rpc.hpp"

namespace gw {

struct CallContext;

// The arguments after "ssh-proxy".
std::expected<SshProxyOptions, std::string> parse_ssh_proxy(std::vector<std::string> const& args);

// Returns the process exit status.
int ssh_proxy(SshProxyOptions const& options);

namespace ssh {

asio::awaitable<rpc::Result<nlohmann::json>> ssh_open(CallContext& ctx, rpc::Params const& params);

} // namespace ssh

} // namespace gw
