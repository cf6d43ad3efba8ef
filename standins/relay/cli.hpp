// The relay's command line:
//
//   kest_relay --listen 127.0.0.1:PORT (--admit FILE | --admit-id ID)... [--authority HOST[:PORT]]...
//              [--ping-interval-ms N] [--silence-limit-ms N]
#pragma once

#include "p2p/keys.hpp"

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace relay {

struct CommandLine {
    asio::ip::tcp::endpoint listen;
    std::optional<std::filesystem::path> admit_file;
    std::vector<p2p::EndpointId> admit_ids;
    std::vector<std::string> authorities;
    std::chrono::milliseconds ping_interval = std::chrono::seconds(15);
    std::chrono::milliseconds silence_limit = std::chrono::seconds(60);
};

std::expected<CommandLine, std::string> parse_command_line(std::vector<std::string> const& args);

std::string usage();

}
