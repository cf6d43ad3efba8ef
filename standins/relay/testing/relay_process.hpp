// The real `kest_relay` binary as a child process of a test.
#pragma once

#include "p2p/relay_url.hpp"

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace relay::testing {

class RelayProcess {
public:
    // Starts `kest_relay` with these arguments and waits for its "listening" line.
    static std::expected<RelayProcess, std::string> start(std::vector<std::string> const& args);

    RelayProcess(RelayProcess&& other) noexcept;
    RelayProcess& operator=(RelayProcess&& other) noexcept;
    RelayProcess(RelayProcess const&) = delete;
    ~RelayProcess();

    std::uint16_t port() const { return m_port; }
    p2p::RelayUrl url() const;
    pid_t pid() const { return m_pid; }

    void signal(int number) const;
    // Kills the relay at once (SIGKILL) and reaps it.
    void kill();
    // Asks it to stop (SIGTERM) and returns its exit status.
    int stop();

private:
    RelayProcess(pid_t pid, std::uint16_t port) : m_pid(pid), m_port(port) { }

    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
};

// Runs `kest_relay` with these arguments to its end; returns its exit code and what it wrote
// to standard error.
std::pair<int, std::string> run_relay(std::vector<std::string> const& args);

}
