// Getting a working `gw` onto a machine reachable over SSH: probe it, decide whether to install,
// upgrade, only start, or leave a running gateway alone; make sure its socket exists and, when
// asked, turn on peer-to-peer access. A release archive is downloaded and checked here first (its
// minisign signature with the app's update key, its SHA-256); the machine then downloads the same
// archive itself and installs it only when its own digest matches. A failed start after an
// upgrade puts the previous binary back.
//
//   ssh::SshShell shell(alias, control_path);
//   auto outcome = co_await provision::provision(shell, { .version = "1.4.2" });
#pragma once

#include "provision/remote.hpp"

#include "http/http.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace provision {

struct ProvisionOptions {
    std::string version;                  // the gw version to install
    std::optional<std::string> data_dir;  // the remote data directory; the default one when absent
    std::optional<std::string> relay_url; // given to `gw p2p --enable` when present
    bool allow_detached = false;          // start with the full start script instead of `gw service install`
    bool allow_upgrade = true;            // replace a live gateway of another version
    bool enable_p2p = true;               // run `gw p2p --enable` and return its pairing string
};

struct ProbeReport {
    std::optional<std::string> uname_sm;
    std::optional<std::string> gw_version; // of the binary in the data directory
    bool reachable = false;
    bool gw_live = false;
};

struct ProvisionOutcome {
    std::string gw_path;
    std::string data_dir;
    std::string socket;
    ProbeReport probe;
    std::optional<std::string> pairing;
    bool installed_binary = false;
};

inline constexpr std::size_t ARCHIVE_CAP = 512u * 1024 * 1024;
inline constexpr std::size_t SIGNATURE_CAP = 64u * 1024;
inline constexpr auto SOCKET_WAIT = std::chrono::seconds(15);

// Sends one request and waits for its answer (blocking). The program's is an `http::Client`;
// a test may send elsewhere.
using Transport = std::function<std::expected<http::Response, http::Error>(http::Request const&)>;

// Where releases come from and how they are checked.
struct Releases {
    std::string base_url;  // the download host; the build's when empty
    Transport transport;   // an `http::Client` when empty
    std::string pubkey;    // the minisign key of releases; the build's update key when empty
};

// "gw 1.4.2+abc" -> "1.4.2".
std::string release_core(std::string_view version);
// The release target of a `uname -sm` text, by exact match.
std::optional<std::string> release_target(std::string_view uname_sm);
// The archive's URL for `core` and `target` under `base_url`.
std::string archive_url(std::string_view base_url, std::string_view core, std::string_view target);

// GET `url` with at most `cap` bytes of body; nothing for a 404 when `missing_allowed`.
std::expected<std::optional<std::string>, RemoteError> fetch(Transport const& transport, std::string const& url, std::size_t cap,
    bool missing_allowed);

// Downloads the archive and its signature, checks the signature, and gives the archive's SHA-256
// in lower-case hex. Blocking (the archive is held in memory, at most ARCHIVE_CAP bytes).
std::expected<std::string, RemoteError> verified_archive_sha256(std::string const& url, Releases const& releases);

asio::awaitable<std::expected<ProvisionOutcome, RemoteError>> provision(RemoteShell& shell, ProvisionOptions options,
    Releases releases);
// The same from the build's download host, with its update key. (Not a default argument: g++ 12
// destroys a coroutine's defaulted class argument twice.)
asio::awaitable<std::expected<ProvisionOutcome, RemoteError>> provision(RemoteShell& shell, ProvisionOptions options);

}
