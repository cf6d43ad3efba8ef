// Crash reports: the program's own small client of the crash-report service, and the scrubbing
// that every report passes before it leaves this computer. A report is sent only while the user
// allows it (ENABLED), and what is sent carries no absolute path, user, host or e-mail name,
// network address, environment value, breadcrumb or request data of this computer.
//
//   auto guard = gw_telemetry::init({.dsn = dsn, .release = "app@1.0", .environment = "production",
//       .install_id = id, .enabled = true, .crash_file = data_dir / "crash.pending"});
//   gw_telemetry::capture_event(event);     // scrubbed and sent by the client's own thread
//
// Events, stack traces and frames are JSON objects in the service's event payload format.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gw_telemetry {

// A value that is set at most once per process; the first setting wins and later ones are
// discarded. Setting and reading are safe from any thread.
template<typename T>
class SetOnce {
public:
    // True when this call set the value.
    bool set(T value)
    {
        int expected = EMPTY;
        if (!m_state.compare_exchange_strong(expected, WRITING, std::memory_order_acq_rel))
            return false;
        m_value.emplace(std::move(value));
        m_state.store(SET, std::memory_order_release);
        return true;
    }

    // The value once it is set; null before (and while a first setter is still writing it).
    T const* get() const { return m_state.load(std::memory_order_acquire) == SET ? &*m_value : nullptr; }

private:
    static constexpr int EMPTY = 0, WRITING = 1, SET = 2;
    std::atomic<int> m_state {EMPTY};
    std::optional<T> m_value;
};

// The names of this computer that must not appear in reports.
struct LocalNames {
    std::optional<std::string> home; // the user's home directory
    std::optional<std::string> user; // the user's name as the home directory shows it
    std::optional<std::string> host; // the short host name

    // This computer's names: HOME (when set and not empty, else the account entry's home
    // directory) and the kernel's node name. Any thread.
    static LocalNames detect();
    // The names that a home directory and a node name (raw bytes) give: the home with its trailing
    // "/" and "\" removed counts from 2 bytes, the user (its last piece) from 3, the node name cut
    // before its first "." from 3.
    static LocalNames from(std::optional<std::string_view> home, std::optional<std::string_view> node_name);

    friend bool operator==(LocalNames const&, LocalNames const&) = default;
};

// Process-wide values, empty or false at start.
extern SetOnce<LocalNames> LOCAL_NAMES;   // set by init or by the first text scrubbing
extern SetOnce<std::string> INSTALL_ID;   // set by init; scrubbed events carry it as their only user field
extern std::atomic<bool> ENABLED;         // the user allows crash reports; read for every event
extern std::atomic<bool> ACTIVE;          // a crash-report client runs; never reset

// The key of the one free-form context that survives scrubbing: the client's description of the
// toolchain that built the program.
inline constexpr char const TOOLCHAIN_CONTEXT[] = "toolchain";

struct Config {
    std::string dsn;          // the crash-report address; empty or unparsable starts nothing
    std::string release;      // "name@version"
    std::string environment;  // "production"
    std::string install_id;
    bool enabled = false;     // the initial value of ENABLED
    // Where a fatal signal leaves its record for the next start; empty records none.
    std::filesystem::path crash_file;
};

class Client;

// The running client; it sends for as long as the guard is held. Dropping it waits a short while
// (at most 2 s) for queued reports and removes the fatal-signal handlers.
class Guard {
public:
    ~Guard();
    Guard(Guard const&) = delete;
    Guard& operator=(Guard const&) = delete;

    // Waits until every queued report has been sent or given up, at most `limit`; true when the
    // queue is empty.
    bool flush(std::chrono::milliseconds limit);

    struct Parts;
    explicit Guard(std::unique_ptr<Parts> parts);

private:
    std::unique_ptr<Parts> m_parts;
};

// Starts the client (at start-up, on the main thread): trims and parses the address, sets
// INSTALL_ID, LOCAL_NAMES and ENABLED, sends the record a fatal signal left at the last run, and
// installs the fatal-signal handlers. Returns nothing, silently, when the address is empty or does
// not parse; ACTIVE then stays false.
std::unique_ptr<Guard> init(Config const& config);

// Captures one event with the process's client: completes it (event id, time, release,
// environment, device and system contexts), passes it through the sending hook (dropped unless
// ENABLED, scrubbed otherwise) and queues it. Returns the event id, or nothing when no client runs
// or the event was dropped. Any thread.
std::optional<std::string> capture_event(nlohmann::json event);

// The sending hook: the scrubbed event while ENABLED, nothing otherwise.
std::optional<nlohmann::json> before_send(nlohmann::json event);
// The breadcrumb hook: drops every breadcrumb.
std::optional<nlohmann::json> before_breadcrumb(nlohmann::json breadcrumb);

// Scrubbing. Never fails, never drops; missing local names skip their rules.
nlohmann::json scrub_event(nlohmann::json event);
// Scrubs a stack trace object in place; a null or missing one is left alone.
void scrub_stack(nlohmann::json& stacktrace);
// Home directory to "~", then word by word (scrub_word), then at most 400 characters and "…".
std::string scrub_text(std::string_view text);
std::string scrub_word(std::string_view word);
// A frame's source (a path or a URL) cut to what identifies it without this computer's layout:
// "/home/a/proj/src/view.js" gives "proj/src/view.js", "app://host:1420/assets/x.js?v=2" gives
// "app:///assets/x.js".
std::string relative_source(std::string_view source);

// A random version-4 UUID, lower-case and hyphenated (36 characters).
std::string new_install_id();

namespace detail {

// The scrubbing above with the names given rather than the process's.
std::string scrub_text(std::string_view text, LocalNames const& names);
std::string scrub_word(std::string_view word, LocalNames const& names);
nlohmann::json scrub_event(nlohmann::json event, LocalNames const& names, std::string const* install_id);
void scrub_stack(nlohmann::json& stacktrace, LocalNames const& names);

// The process's local names, detected and set now when they are not set yet.
LocalNames const& local_names();

}

}
