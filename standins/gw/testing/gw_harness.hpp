// Test support: runs the real `gw` binary as a child process and talks to it over its socket with
// plain blocking reads under time limits, so the tests see exactly the bytes the daemon writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <csignal>

#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace gw::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

using EnvOverrides = std::vector<std::pair<std::string, std::optional<std::string>>>; // nullopt unsets

// A fresh directory under /tmp (short, so socket paths fit), removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

struct RunResult {
    int exit_code = -1; // -1 when it had to be killed
    std::string out;
    std::string err;
};

// Runs `gw args...` with `input` on its standard input; kills it after `limit`.
RunResult run_gw(std::vector<std::string> const& args, std::string const& input = {}, EnvOverrides const& env = {},
    std::chrono::milliseconds limit = 10s);

// A `gw serve` child on a data directory.
class Daemon {
public:
    Daemon(std::filesystem::path data_dir, std::vector<std::string> extra_args = {}, EnvOverrides env = {});
    ~Daemon();
    Daemon(Daemon const&) = delete;
    Daemon& operator=(Daemon const&) = delete;

    // Starts it and waits until its socket accepts; false (with the reason printed) otherwise.
    bool start();
    // Sends `signal` and waits for the exit; the exit status, or -1 when it had to be killed.
    int stop(int signal = SIGTERM);
    bool running() const { return m_pid > 0; }
    std::filesystem::path socket_path() const { return m_data_dir / "gw.sock"; }
    std::string log() const;

private:
    std::filesystem::path m_data_dir;
    std::vector<std::string> m_args;
    EnvOverrides m_env;
    std::filesystem::path m_log;
    pid_t m_pid = -1;
};

// One connection to a daemon.
class Client {
public:
    static std::unique_ptr<Client> connect(std::filesystem::path const& socket_path);
    ~Client();

    void send_raw(std::string_view bytes);
    void send(json const& message);
    void shutdown_writes();

    // The next line as sent (without its "\n", a "\r" kept), or nothing when none is complete
    // within `limit` or the stream ended.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 5s);
    // The bytes of the next single read (after what is already buffered), or nothing.
    std::optional<std::string> read_chunk(std::chrono::milliseconds limit = 5s);
    // Whether the daemon closes the connection within `limit` (bytes before the end are dropped).
    bool closed_by_peer(std::chrono::milliseconds limit = 5s);

    // Sends a request with the next id; the id.
    std::uint64_t request(std::string const& method, json params = json::object());
    // The response to `id`; notifications read meanwhile are kept. Null when none arrives.
    json response(std::uint64_t id, std::chrono::milliseconds limit = 10s);
    json call(std::string const& method, json params = json::object(), std::chrono::milliseconds limit = 10s);
    // The next notification, kept or new; null when none arrives within `limit`.
    json next_notification(std::chrono::milliseconds limit = 10s);

private:
    explicit Client(int fd);
    // Reads one message line and files it; false on time-out or end of stream.
    bool pump(std::chrono::steady_clock::time_point deadline);

    int m_fd;
    std::string m_buffer;
    std::deque<json> m_notifications;
    std::map<std::uint64_t, json> m_responses;
    std::uint64_t m_next_id = 1;
};

} // namespace gw::testing
