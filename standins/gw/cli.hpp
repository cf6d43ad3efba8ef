// The command line of `gw`:
//   gw --version                               prints "gw X.Y.Z"
//   gw serve [--data-dir D] [--faults JSON] [--relay-url U]...
//                                              runs the daemon on D/gw.sock, and peer-to-peer
//                                              through the relays U (or those of `gw p2p`)
//   gw pipe [--data-dir D]                     joins standard input and output to D/gw.sock
//   gw ssh-proxy --socket PATH HOST_ID         an SSH client's ProxyCommand (ssh_proxy.hpp)
//   gw p2p --enable [--data-dir D] [--relay-url U]... [--account-client ID]...
//                                              turns peer-to-peer on; prints the pairing string
// D defaults to GW_DATA_DIR when it is set, else ~/.local/share/vozozor-gateway. `--faults`
// takes the fault switches of faults.hpp as one JSON object.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace gw {

struct ShowVersion {
};
struct ShowHelp {
};
struct ServeOptions {
    std::filesystem::path data_dir;
    nlohmann::json faults = nlohmann::json::object(); // checked by parse_faults
    std::vector<std::string> relay_urls;               // checked when the daemon starts
};
struct PipeOptions {
    std::filesystem::path data_dir;
};
struct SshProxyOptions {
    std::filesystem::path socket;
    std::string host_id;
};
struct P2pOptions {
    std::filesystem::path data_dir;
    std::vector<std::string> relay_urls;      // replace the saved relays when given
    std::vector<std::string> account_clients; // endpoint ids admitted in account mode
};
using Command = std::variant<ShowVersion, ShowHelp, ServeOptions, PipeOptions, P2pOptions, SshProxyOptions>;

// The environment variables the command line falls back on.
struct Environment {
    std::optional<std::string> gw_data_dir; // GW_DATA_DIR
    std::optional<std::string> home;        // HOME
    static Environment current();
};

// GW_DATA_DIR when set (an empty value means the working directory), else the home directory
// ("." without one) joined with ".local/share/vozozor-gateway".
std::filesystem::path default_data_dir(Environment const& environment);

// `args` without the program name.
std::expected<Command, std::string> parse_command_line(std::vector<std::string> const& args, Environment const& environment);

std::string usage();

} // namespace gw
