// The `gw` that ships next to the program: where it is, and the version it reports with
// `gw --version`, which every gateway's version is rated against. A version read once is kept for
// the life of the process; after a failed read none is tried again for a while, so that a broken
// file never costs a child process per connection.
//
//   auto version = co_await gateway::bundled_gw_version_async();   // "0.1.1", or nothing
//   if (gateway::sidecar_path()) ...                               // the app carries a gw
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace gateway {

// The file `gw` in the directory of the running executable, when its metadata can be read.
// Blocks briefly (one stat); any thread.
std::optional<std::filesystem::path> sidecar_path();

// One reader of the shipped gw's version. The program has one (`bundled_gw()`); a test makes its
// own to point it at a file of its choice.
class BundledGw {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        // Where the shipped gw is; nothing when it is not there.
        std::function<std::optional<std::filesystem::path>()> locate = sidecar_path;
        // The limit of one `gw --version` run; a child that outlives it is killed with its group.
        std::chrono::milliseconds limit { 5000 };
        // How long after a failed read no new read is made.
        std::chrono::milliseconds retry_after { 30000 };
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
    };

    BundledGw();
    explicit BundledGw(Options options);
    BundledGw(BundledGw const&) = delete;
    BundledGw& operator=(BundledGw const&) = delete;

    std::optional<std::filesystem::path> sidecar() const { return m_options.locate(); }

    // The version the shipped gw reports: the last word of what `--version` prints. Nothing when
    // the file is missing, the run fails, prints nothing, outlives its limit, or a read failed
    // less than `retry_after` ago. Blocks for at most about the limit; any thread. Reads run one
    // at a time.
    std::optional<std::string> version();

    // The same from a coroutine: a kept version at once, otherwise the read runs on the blocking
    // pool. A read that throws is logged and gives nothing.
    asio::awaitable<std::optional<std::string>> version_async();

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
BundledGw& bundled_gw();

// `bundled_gw().version()` and `bundled_gw().version_async()`.
std::optional<std::string> bundled_gw_version();
asio::awaitable<std::optional<std::string>> bundled_gw_version_async();

}
