// The crash-report client: completes each captured event, runs the hooks, and hands the envelope
// to its own sending thread, which posts it to the service with the HTTP client.
#pragma once

#include "dsn.hpp"

#include "gw_telemetry/gw_telemetry.hpp"
#include "http/http.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace gw_telemetry {

using namespace std::chrono_literals;

class Client {
public:
    using Hook = std::function<std::optional<nlohmann::json>(nlohmann::json)>;

    struct Options {
        detail::Dsn dsn;
        std::string release;
        std::string environment;
        Hook before_send;
        Hook before_breadcrumb;
        // Envelopes waiting for the sending thread; one more is dropped.
        std::size_t queue_limit = 30;
        std::chrono::milliseconds send_timeout = 10s;
        // Added to every event under each key the event does not fill itself.
        nlohmann::json default_contexts = nlohmann::json::object();
    };

    static std::unique_ptr<Client> create(Options options);
    ~Client();
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;

    // Completes the event, runs the sending hook and queues what it returns. The event id, or
    // nothing when the hook dropped the event or the queue was full. Any thread.
    std::optional<std::string> capture(nlohmann::json event);

    // Runs the breadcrumb hook; what it keeps goes with the next events (at most 100).
    void add_breadcrumb(nlohmann::json breadcrumb);

    // Waits until nothing is queued or being sent, at most `limit`.
    bool flush(std::chrono::milliseconds limit);

private:
    explicit Client(Options options);
    void run();
    void send(std::string const& envelope);

    Options m_options;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::string> m_queue;
    std::deque<nlohmann::json> m_breadcrumbs;
    bool m_sending = false;
    bool m_stopping = false;
    // After the service asked for a pause, envelopes are dropped until then.
    std::chrono::steady_clock::time_point m_paused_until {};
    // The sending thread's transport: made before the thread starts, gone only after it has been
    // joined, so that the thread never sends through a transport that is being destroyed.
    std::unique_ptr<http::Client> m_transport;
    std::thread m_thread;
};

namespace detail {

// The three lines of an event envelope: its header, the item's header, the event.
std::string envelope(std::string const& event_id, nlohmann::json const& event, std::chrono::system_clock::time_point sent_at);

// "2024-05-01T12:00:00.123Z".
std::string rfc3339(std::chrono::system_clock::time_point at);

// A new event id: 32 lower-case hexadecimal digits.
std::string new_event_id();

// The contexts the client adds to every event: the operating system, the device, the toolchain.
nlohmann::json default_contexts();

// The name and version the client gives as its own.
inline constexpr char const CLIENT_NAME[] = "gw-telemetry";
extern char const CLIENT_VERSION[];

}

}
