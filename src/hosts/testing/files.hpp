// Test helpers for the machine directory's stores: a temporary folder, whole-file reads and
// writes, a capture of one module's log lines, and machines with real endpoint ids and pairing
// strings for them.
//
//   TempDir dir;
//   write_file(dir.path() / "pairings.json", R"({"p2p:x": 1})");
//   LogCapture log("pairings");
//   auto machine = TestMachine::make();        // machine.host_id, machine.pairing("secret")
#pragma once

#include "gateway/testing/fake_gateway.hpp"
#include "logging/log.hpp"
#include "pairings/pairing_string.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace hosts::testing {

// The gateway client's temporary folder for tests; the directory's tests use the same one.
using gateway::testing::TempDir;

inline void write_file(std::filesystem::path const& path, std::string const& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The whole file; nothing when it is not there.
inline std::optional<std::string> read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline unsigned file_mode(std::filesystem::path const& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// While it lives, the lines of one log target go only to it.
class LogCapture {
public:
    explicit LogCapture(std::string const& target)
        : m_logger(logging::target(target))
        , m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024))
        , m_saved(m_logger->sinks())
        , m_level(m_logger->level())
    {
        m_sink->set_pattern("%l %v");
        m_logger->sinks() = {m_sink};
        m_logger->set_level(spdlog::level::debug);
    }
    ~LogCapture()
    {
        m_logger->sinks() = m_saved;
        m_logger->set_level(m_level);
    }
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (auto& line : m_sink->last_formatted())
            out.push_back(line.substr(0, line.find_last_not_of("\r\n") + 1));
        return out;
    }

    // The lines that contain `text`.
    std::vector<std::string> matching(std::string const& text) const
    {
        std::vector<std::string> found;
        for (auto& line : lines())
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }

private:
    std::shared_ptr<spdlog::logger> m_logger;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
    std::vector<spdlog::sink_ptr> m_saved;
    spdlog::level::level_enum m_level;
};

// RFC 4648 base32 without padding, upper case: the other text form an endpoint id reads in.
inline std::string base32(std::span<std::uint8_t const> bytes)
{
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (auto byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += ALPHABET[(buffer >> bits) & 31];
        }
    }
    if (bits > 0)
        out += ALPHABET[(buffer << (5 - bits)) & 31];
    return out;
}

inline std::string upper(std::string text)
{
    for (auto& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// "kestranep2p1:" and the base64url of `payload` as it stands.
inline std::string encode_pairing(nlohmann::json const& payload)
{
    return std::string(pairings::PAIRING_PREFIX) + pairings::encode_base64url(payload.dump());
}

// A machine with a fresh endpoint id.
struct TestMachine {
    p2p::EndpointId id;
    std::string hex;     // canonical
    std::string host_id; // "p2p:" + hex

    static TestMachine make()
    {
        auto const id = p2p::SecretKey::generate().public_key();
        return {id, id.to_string(), "p2p:" + id.to_string()};
    }

    std::string upper_host_id() const { return "p2p:" + upper(hex); }
    std::string base32_host_id() const { return "p2p:" + base32(id.bytes()); }

    // A pairing string for this machine, with the id written as `written` (canonical by default).
    std::string pairing(std::optional<std::string> token, std::string relay = "https://relay.example.net",
        std::optional<std::string> written = std::nullopt) const
    {
        nlohmann::json payload {{"id", written.value_or(hex)}, {"relays", {relay}}};
        if (token)
            payload["token"] = *token;
        return encode_pairing(payload);
    }
};

}
