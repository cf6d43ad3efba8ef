// The remote shell that provisioning runs its commands through: `ssh` in batch mode against an
// alias of the user's SSH configuration, riding one control master per install when one can be
// had, so that the machine is logged into once. SSH failures become sentences for the user, with
// a mark on those a batch-mode ssh cannot get past (an unknown host key, a passphrase, an agent).
//
//   auto master = co_await ssh::ProvisionMaster::open(alias);          // or nothing
//   ssh::SshShell shell(alias, master ? std::optional(master->socket()) : std::nullopt);
//   ... provisioning with shell ...
//   if (master) co_await master->close();
#pragma once

#include "provision/remote.hpp"
#include "rt/process.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ssh {

// Adds the options that make one `ssh` ride the master at `control_path`; nothing without one.
void ride(std::vector<std::string>& argv, std::optional<std::filesystem::path> const& control_path);

// Whether `alias` may be given to ssh as a destination: not empty, not an option ("-..."), no
// white space or control characters, at most 255 bytes.
bool valid_alias(std::string_view alias);

class SshShell : public provision::RemoteShell {
public:
    SshShell(std::string alias, std::optional<std::filesystem::path> control_path);

    std::string const& alias() const override { return m_alias; }

    // `ssh [ride] -o BatchMode=yes -o ConnectTimeout=8 -- alias command`. An ssh that outlives
    // `limit` is killed with its process group, so that a late end cannot act after the failure
    // was reported.
    asio::awaitable<std::expected<provision::CommandOutput, provision::RemoteError>> run(std::string command,
        std::chrono::steady_clock::duration limit) override;

    provision::RemoteError failure(std::string_view stderr_bytes) const override;

    // The whole command line `run` starts.
    std::vector<std::string> argv(std::string command) const;

private:
    std::string m_alias;
    std::optional<std::filesystem::path> m_control_path;
};

// The control socket of a master: DIR/gw-prov-<short hash of alias>-<pid>-<n>.
std::filesystem::path control_socket_path(std::filesystem::path const& ssh_dir, std::string_view alias, std::int64_t pid,
    std::uint64_t n);

// One SSH control master for the length of an install. Dropping it removes the socket file and
// kills a master that still runs.
class ProvisionMaster {
public:
    static constexpr std::chrono::seconds OPEN_LIMIT { 10 };

    // A master that answers within 10 s, or nothing (nothing is then left behind: no process, no
    // socket file). Creates ~/.ssh (mode 0700) when it is missing.
    static asio::awaitable<std::optional<ProvisionMaster>> open(std::string alias);

    ProvisionMaster(ProvisionMaster&& other) noexcept;
    ProvisionMaster& operator=(ProvisionMaster&&) = delete;
    ~ProvisionMaster();

    std::filesystem::path const& socket() const { return m_socket; }
    std::string const& alias() const { return m_alias; }

    // `ssh -O check` against the socket.
    asio::awaitable<bool> answers() const;

    // `ssh -O exit`, then the master is killed and reaped and its socket file removed.
    asio::awaitable<void> close();

private:
    ProvisionMaster(rt::Child child, std::string alias, std::filesystem::path socket);

    std::optional<rt::Child> m_child;
    std::string m_alias;
    std::filesystem::path m_socket;
};

}
