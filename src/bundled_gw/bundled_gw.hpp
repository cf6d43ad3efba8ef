// The `gw` that ships next to the program (the sidecar): where it is, the version it reports with
// `gw --version`, which every gateway's version is rated against, and the check of minisign
// signatures of gw release files against the update key this build carries. A version read once
// is kept for the life of the process; after a failed read none is tried again for 30 s, so that a
// broken file never costs a child process per connection.
//
//   auto version = co_await bundled_gw::bundled_gw_version_async();   // "0.1.1", or nothing
//   if (auto path = bundled_gw::sidecar_path()) ...                   // the app carries a gw
//   TRY(bundled_gw::verify_signature(url, archive, signature_text));
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace bundled_gw {

// The file `gw` in the directory of the running executable, when something exists at that path (a
// directory or a file that cannot be run counts). Blocks briefly (one stat); any thread.
std::optional<std::filesystem::path> sidecar_path();

// How long one `gw --version` run may take; a run that outlives it is killed with its process group.
inline constexpr std::chrono::milliseconds VERSION_LIMIT { 5000 };
// How long after a failed cached read no new read is made.
inline constexpr std::chrono::milliseconds RETRY_AFTER { 30000 };

// Runs `path --version` once, with no cache: the last word of what it prints on standard output
// (or on standard error when standard output is blank). Nothing when it cannot be run, outlives
// `limit`, exits other than with 0, or prints nothing; every case but the last is logged. Blocks
// for at most about `limit`; any thread, never an asynchronous worker.
std::optional<std::string> read_version(std::filesystem::path const& path, std::chrono::milliseconds limit = VERSION_LIMIT);

// `read_version` of the sidecar; nothing (with a debug line) when there is none.
std::optional<std::string> read_version();

// One cached reader of the sidecar's version. The program has one (`reader()`); a test makes its
// own to point it at a file and a clock of its choice.
class BundledGw {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        // Where the sidecar is; nothing when it is not there.
        std::function<std::optional<std::filesystem::path>()> locate = sidecar_path;
        std::chrono::milliseconds limit = VERSION_LIMIT;
        std::chrono::milliseconds retry_after = RETRY_AFTER;
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
    };

    BundledGw();
    explicit BundledGw(Options options);
    BundledGw(BundledGw const&) = delete;
    BundledGw& operator=(BundledGw const&) = delete;

    std::optional<std::filesystem::path> sidecar() const { return m_options.locate(); }

    // The kept version, else one read now, unless a read failed less than `retry_after` ago.
    // Reads run one at a time: a caller that queued behind a read returns what it settled. Blocks
    // for at most about the limit; any thread but the asynchronous workers.
    std::optional<std::string> version();

    // The same from a coroutine: a kept version at once, otherwise the read runs on the blocking
    // pool. A read that throws is logged and gives nothing.
    asio::awaitable<std::optional<std::string>> version_async();

    // The version of the file on disk now, read afresh on the blocking pool; the cache is neither
    // read nor written.
    asio::awaitable<std::optional<std::string>> version_now();

    // True exactly once for this reader: whether to warn that its file is there but unreadable.
    bool first_unreadable_warning() { return !m_warned.exchange(true); }

private:
    // The kept version, or whether the guard after a failure still holds; under m_state.
    std::optional<std::optional<std::string>> settled_locked() const;

    Options m_options;
    std::mutex m_reading;
    mutable std::mutex m_state;
    std::optional<std::string> m_version;
    std::optional<Clock::time_point> m_failed_at;
    std::atomic<bool> m_warned { false };
};

// The program's reader.
BundledGw& reader();

// `reader().version()`, `reader().version_async()` and `reader().version_now()`.
std::optional<std::string> bundled_gw_version();
asio::awaitable<std::optional<std::string>> bundled_gw_version_async();
asio::awaitable<std::optional<std::string>> sidecar_version_now();

// The minisign public key of the signer of gw releases, fixed when the program is built (its
// base64 form, 56 characters: an Ed25519 key with its key id).
std::string_view update_pubkey();

// Checks `data` (a whole release file, named `label` in the messages) against the text of its
// minisign signature file with the build's update key. Both minisign signatures are accepted: over
// the BLAKE2b-512 hash of the data and, the legacy one, over the data itself; the trusted comment
// must carry a valid global signature. The failure is a sentence for the user. CPU only; any thread.
std::expected<void, std::string> verify_signature(std::string_view label, std::string_view data,
    std::optional<std::string_view> signature);

// The same against the public key `pubkey` (minisign's base64 form; whitespace around it trimmed).
std::expected<void, std::string> verify_signature_with(std::string_view pubkey, std::string_view label,
    std::string_view data, std::optional<std::string_view> signature);

}
