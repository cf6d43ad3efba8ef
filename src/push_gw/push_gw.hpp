// Sending the app's own `gw` (the sidecar next to the executable) to a machine it is connected to,
// and having that machine's gateway install it: through the gateway's upload methods on the host's
// ordinary connection, or, for a gateway without them, by typing it into a terminal on the machine.
// Only a gw whose signature file the build carries, checked against the gw release key, is sent;
// its version and its bytes come from one read of the file. The page follows the bytes through
// "gateway.push_progress" events.
//
//   auto result = co_await push_gw::gateway_push_gw(app, manager, "p2p:…", true, std::nullopt);
//   // {"state": "started"}, or the gateway's install result as it came
#pragma once

#include "gateway/error.hpp"
#include "gateway/messages.hpp"
#include "gateway/stream.hpp"
#include "gateway/target.hpp"
#include "terminal/connection.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {
class GatewayManager;
}

namespace shell {
class AppHandle;
}

namespace push_gw {

// Called with the bytes sent so far and the whole; on the push's own task.
using Progress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// The method of the client-made event that carries a push's progress to the page.
inline constexpr char const PROGRESS_EVENT[] = "gateway.push_progress";
// Pieces of the compressed file per "gateway.upload_chunk".
inline constexpr std::size_t UPLOAD_PIECE_BYTES = 262'144;
// Base64 text per input frame on the terminal way.
inline constexpr std::size_t TERMINAL_FRAME_BYTES = 32'768;

// The page's command: the sidecar, its version, then `push_gw`. Every failure of its own is a
// transport failure with one sentence; the page gets failures in their JSON form.
asio::awaitable<std::expected<nlohmann::json, nlohmann::json>> gateway_push_gw(shell::AppHandle app, std::shared_ptr<gateway::GatewayManager> manager,
    std::string host_id, bool when_idle, std::optional<bool> allow_downgrade);

// What a push needs of the gateway client, so that the steps can be driven without one.
struct Road {
    // One request to the host, under that method's ordinary deadline.
    std::function<asio::awaitable<gateway::RequestReply>(std::string method, nlohmann::json params)> request;
    // The host's current target, for the terminal way.
    std::function<asio::awaitable<std::optional<gateway::ConnectTarget>>()> target;
    // The terminal way itself; `push_through_terminal` unless a test puts something else here.
    std::function<asio::awaitable<std::expected<nlohmann::json, std::string>>(gateway::ConnectTarget const&,
        std::string const& compressed, std::string const& digest, std::string const& version, Progress const&)>
        terminal;
};

// The road through the gateway client: requests with no page id under their ordinary deadlines,
// the host's current target, and the terminal way.
Road road_of(std::shared_ptr<gateway::GatewayManager> manager, std::string host_id);

// What a gw is checked against before any of it is sent: the minisign public key of gw releases
// and the text of the gw's signature file.
struct Signing {
    std::string pubkey;
    std::string signature;
};

// The build's: its gw release key and the signature file of the gw it ships.
Signing build_signing();

// The refusal of a gw that no signature file came with.
inline constexpr char const UNSIGNED_GW[]
    = "This build of Kestrane carries no signature for its gw (it was built without KEST_SIDECAR_SIGNATURE_FILE), "
      "so its gw is not sent to other machines.";

// The largest gw file a push reads.
inline constexpr std::size_t MAX_GW_BYTES = 512u * 1024 * 1024;

struct Payload {
    std::string compressed; // one gzip member, level 6, no name, mtime 0
    std::string digest;     // SHA-256 of the uncompressed file, 64 lower-case hex digits
    std::string version;    // what these very bytes print with --version
    std::string signature;  // the signature file they were checked against, sent whole
};

// Reads the file once and works only on those bytes: checks them against `signing` (a blank
// signature is refused before the file is read), reads their version by running a sealed copy of
// them held in memory, then hashes and compresses them. Blocks (run it on the blocking pool).
std::expected<Payload, std::string> prepare(std::filesystem::path const& path, Signing const& signing,
    std::chrono::milliseconds version_limit = std::chrono::milliseconds(5000));

// `prepare` on the blocking pool; a task that fails becomes "preparing gw: …".
asio::awaitable<std::expected<Payload, std::string>> prepare_async(std::filesystem::path path, Signing signing);

// Prepares the payload and sends it the upload way, or the terminal way when the gateway lacks
// the upload methods; the install result, or the failure, as the page gets it.
asio::awaitable<gateway::RequestReply> push_gw(Road const& road, std::string const& host_id,
    std::filesystem::path const& sidecar, bool when_idle, bool allow_downgrade, Progress progress, Signing signing);

// The upload way and the fallback decision on an already prepared payload; a payload without a
// signature is refused before anything is sent.
asio::awaitable<gateway::RequestReply> send_payload(Road const& road, std::string const& host_id, Payload const& payload,
    bool when_idle, bool allow_downgrade, Progress const& progress);

// ---- the terminal way ----

// "os-arch" of a machine's `uname -s`-`uname -m` text, in the names the app's builds use.
std::string uname_platform(std::string_view text);
// This build's own platform name, e.g. "linux-x86_64".
std::string own_platform();

// The output side of a terminal connection, searched for the marker lines the typed commands print.
class Term {
public:
    // The longest frame payload taken from the gateway; a longer header means the stream is corrupt.
    static constexpr std::uint32_t MAX_PAYLOAD = 1 << 20;
    static constexpr std::chrono::seconds LIMIT { 60 };

    // The most terminal output kept while waiting for a marker: the latest bytes, or, once the
    // marker has come, the marker and the latest bytes of its unfinished line.
    static constexpr std::size_t MAX_KEPT = 256 * 1024;

    explicit Term(std::unique_ptr<terminal::BufferedReader> reader);

    // The rest of the first line after `marker`, once that line is complete; within `limit`.
    asio::awaitable<std::expected<std::string, std::string>> until(std::string_view marker,
        std::chrono::steady_clock::duration limit = LIMIT);

    // The output received and not yet taken by a marker, as text; at most MAX_KEPT bytes of it.
    std::string shown() const;

private:
    asio::awaitable<std::expected<std::string, std::string>> read_until(std::string_view marker);
    void bound(std::string_view marker);

    std::unique_ptr<terminal::BufferedReader> m_reader;
    std::string m_output;
};

// How long the terminal way may take to open its terminal, and to wait for each marker.
struct TerminalLimits {
    std::chrono::steady_clock::duration open = std::chrono::seconds(60);
    std::chrono::steady_clock::duration marker = Term::LIMIT;
};

// The terminal way: opens a terminal on the machine, types the four command lines and follows
// their marker lines. {"state": "started"}, or a sentence.
asio::awaitable<std::expected<nlohmann::json, std::string>> push_through_terminal(gateway::ConnectTarget const& target,
    std::string const& compressed, std::string const& digest, std::string const& version, Progress const& progress,
    TerminalLimits limits = {});

}

namespace push_gw::detail {

// Standard base64 (with "+", "/" and "=" padding), no line breaks.
std::string base64(std::string_view bytes);

// The text without the ASCII white space around it.
std::string trimmed(std::string_view text);

}
