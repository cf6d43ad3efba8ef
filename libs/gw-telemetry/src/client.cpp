/*
 * Turns JSON events into text envelopes on the capturing thread and posts them one after another
 * on a thread of its own. capture() fills in missing fields, lets the sending hook decide, and
 * puts the finished text on a bounded queue; run() takes from its front, and send() makes a single
 * attempt per envelope. One mutex guards the queue, the breadcrumbs and the two flags, and it is
 * held neither during a hook nor during a post. The pause deadline needs no lock because only the
 * sending thread touches it.
 */
#include "client.hpp"

#include "log.hpp"

#include "http/http.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>

namespace gw_telemetry {

namespace {

using nlohmann::json;

constexpr std::size_t MAX_BREADCRUMBS = 100;
constexpr auto DEFAULT_PAUSE = std::chrono::seconds(60);
constexpr auto LONGEST_PAUSE = std::chrono::seconds(3600);

// Invalid UTF-8 is replaced; the library's default is to throw, which would lose a report over one
// bad byte.
std::string dump(json const& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The seconds of a "Retry-After" that gives them as a number; anything else asks for the default.
std::chrono::seconds pause_of(std::optional<std::string> const& retry_after)
{
    if (!retry_after)
        return DEFAULT_PAUSE;
    unsigned long seconds = 0;
    auto const* first = retry_after->data();
    auto const* last = first + retry_after->size();
    auto [end, ec] = std::from_chars(first, last, seconds);
    // The whole text must be digits: an HTTP date or "12x" gives the default of 60 s.
    if (ec != std::errc() || end != last)
        return DEFAULT_PAUSE;
    // "0" becomes 1 s, "120" stays 120 s and "7200" is cut to 3600 s.
    return std::clamp(std::chrono::seconds(seconds), std::chrono::seconds(1), LONGEST_PAUSE);
}

std::optional<std::string> os_release_value(std::string_view key)
{
    std::ifstream file("/etc/os-release");
    std::string line;
    for (int n = 0; n < 200 && std::getline(file, line); ++n) {
        // The "=" must follow the key directly, so that "VERSION" does not match a "VERSION_ID="
        // line.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=')
            continue;
        auto value = line.substr(key.size() + 1);
        // Strips one pair of matching quotes: "24.04" in quotes gives 24.04, while a lone quote
        // stays.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value.substr(0, 100);
    }
    return std::nullopt;
}

}

char const detail::CLIENT_VERSION[] = GW_TELEMETRY_VERSION;

std::string detail::rfc3339(std::chrono::system_clock::time_point at)
{
    // Works in whole milliseconds: 1714564800123 splits into 1714564800 s for the calendar part
    // and 123 for the fraction.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm {};
    gmtime_r(&seconds, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(ms % 1000));
    return out;
}

std::string detail::new_event_id()
{
    auto id = new_install_id();
    std::erase(id, '-');
    return id;
}

std::string detail::envelope(std::string const& event_id, json const& event, std::chrono::system_clock::time_point sent_at)
{
    // Serialized first because the item header states its size in bytes, not characters. Without
    // indentation the JSON holds no raw line break, so each part stays on its own line.
    auto payload = dump(event);
    json header {{"event_id", event_id}, {"sent_at", rfc3339(sent_at)}};
    json item {{"type", "event"}, {"length", payload.size()}};
    return dump(header) + "\n" + dump(item) + "\n" + payload + "\n";
}

json detail::default_contexts()
{
    json contexts = json::object();
    utsname u {};
    bool named = uname(&u) == 0;
    json os {{"type", "os"}, {"name", "Linux"}};
    if (auto version = os_release_value("VERSION_ID"))
        os["version"] = valid_text(*version);
    if (named)
        os["kernel_version"] = valid_text(u.release);
    contexts["os"] = std::move(os);
    json device {{"type", "device"}};
    if (named)
        device["arch"] = valid_text(u.machine);
    // sysconf gives -1 on failure, hence the check before the casts. 4194304 pages of 4096 bytes
    // give 17179869184.
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0)
        device["memory_size"] = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    contexts["device"] = std::move(device);
    contexts[TOOLCHAIN_CONTEXT] = json {{"compiler", "g++"}, {"version", __VERSION__}};
    return contexts;
}

std::unique_ptr<Client> Client::create(Options options)
{
    std::unique_ptr<Client> client(new Client(std::move(options)));
    // Started only once the constructor is done, so run() sees complete members. The raw pointer
    // stays valid because the destructor joins the thread.
    client->m_thread = std::thread([raw = client.get()] { raw->run(); });
    return client;
}

Client::Client(Options options)
    : m_options(std::move(options))
    , m_transport(std::make_unique<http::Client>(
          http::Options {.user_agent = std::string(detail::CLIENT_NAME) + "/" + detail::CLIENT_VERSION}))
{
}

Client::~Client()
{
    flush(std::chrono::seconds(2));
    {
        // What the flush did not get out is discarded: run() ends only on an empty queue, so
        // leftovers would otherwise still be posted one by one before the join returns.
        std::scoped_lock lock(m_mutex);
        m_stopping = true;
        m_queue.clear();
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

std::optional<std::string> Client::capture(json event)
{
    if (!event.is_object())
        return std::nullopt;
    // An id supplied by the caller is kept if it is a string; any other type is replaced.
    if (!event.contains("event_id") || !event["event_id"].is_string())
        event["event_id"] = detail::new_event_id();
    if (!event.contains("timestamp"))
        event["timestamp"] = detail::rfc3339(std::chrono::system_clock::now());
    if (!event.contains("platform"))
        event["platform"] = "native";
    if (!event.contains("level"))
        event["level"] = "error";
    if (!m_options.release.empty() && !event.contains("release"))
        event["release"] = m_options.release;
    if (!m_options.environment.empty() && !event.contains("environment"))
        event["environment"] = m_options.environment;
    event["sdk"] = json {{"name", detail::CLIENT_NAME}, {"version", detail::CLIENT_VERSION}};
    // Indexing creates a null entry when the event has no contexts; that, like any other
    // non-object, becomes an empty object.
    auto& contexts = event["contexts"];
    if (!contexts.is_object())
        contexts = json::object();
    for (auto const& [key, value] : m_options.default_contexts.items())
        if (!contexts.contains(key))
            contexts[key] = value;
    {
        // The breadcrumbs are copied into the event under the lock, so the hook below can run
        // without it. They stay stored and go with later events too.
        std::scoped_lock lock(m_mutex);
        if (!m_breadcrumbs.empty())
            event["breadcrumbs"] = json {{"values", json(m_breadcrumbs)}};
    }

    if (m_options.before_send) {
        auto kept = m_options.before_send(std::move(event));
        if (!kept)
            return std::nullopt;
        event = std::move(*kept);
    }
    // Read again after the hook, which may have returned a different event.
    auto id = event.value("event_id", std::string());
    auto text = detail::envelope(id, event, std::chrono::system_clock::now());
    {
        std::scoped_lock lock(m_mutex);
        if (m_stopping)
            return std::nullopt;
        // The envelope being sent has already left the queue and does not count towards the limit.
        if (m_queue.size() >= m_options.queue_limit) {
            detail::log()->warn("crash report queue full, report dropped");
            return std::nullopt;
        }
        m_queue.push_back(std::move(text));
    }
    m_wake.notify_one();
    return id;
}

void Client::add_breadcrumb(json breadcrumb)
{
    if (m_options.before_breadcrumb) {
        auto kept = m_options.before_breadcrumb(std::move(breadcrumb));
        if (!kept)
            return;
        breadcrumb = std::move(*kept);
    }
    std::scoped_lock lock(m_mutex);
    m_breadcrumbs.push_back(std::move(breadcrumb));
    while (m_breadcrumbs.size() > MAX_BREADCRUMBS)
        m_breadcrumbs.pop_front();
}

bool Client::flush(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    // An empty queue is not enough: run() removes an envelope before posting it, and m_sending
    // covers that gap.
    return m_idle.wait_for(lock, limit, [&] { return m_queue.empty() && !m_sending; });
}

void Client::run()
{
    std::unique_lock lock(m_mutex);
    while (true) {
        m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty())
            break; // stopping, with nothing left
        auto envelope = std::move(m_queue.front());
        m_queue.pop_front();
        // Set before the lock is released, so flush() cannot find the queue empty while this
        // envelope is still on its way.
        m_sending = true;
        lock.unlock();
        send(envelope);
        lock.lock();
        m_sending = false;
        m_idle.notify_all();
    }
    m_idle.notify_all();
}

void Client::send(std::string const& envelope)
{
    auto now = std::chrono::steady_clock::now();
    // The envelope is given up here, not put back, so a paused client still drains its queue and
    // flush() can succeed.
    if (now < m_paused_until) {
        detail::log()->debug("crash report dropped while the service asks for a pause");
        return;
    }
    http::Request request = http::Request::post(m_options.dsn.envelope_url());
    request.header("Content-Type", "application/x-sentry-envelope");
    request.header("X-Sentry-Auth", m_options.dsn.auth_header(std::string(detail::CLIENT_NAME) + "/" + detail::CLIENT_VERSION),
        http::Sensitivity::sensitive);
    request.body = envelope;
    request.timeout = m_options.send_timeout;
    // With the default 10 s send timeout, connecting gets 5 s; with 2 s it gets 2 s.
    request.connect_timeout = std::min(m_options.send_timeout, std::chrono::milliseconds(5000));
    request.max_response_bytes = 64 * 1024;
    auto answer = m_transport->send(request);
    if (!answer) {
        detail::log()->warn("crash report not sent: {}: {}", http::kind_name(answer.error().kind), answer.error().message);
        return;
    }
    if (answer->status == 429) {
        auto pause = pause_of(answer->header("Retry-After"));
        // Counted from the arrival of the answer, not from the start of the request, which may
        // have taken seconds.
        m_paused_until = std::chrono::steady_clock::now() + pause;
        detail::log()->info("crash reports paused for {} s at the service's request", pause.count());
        return;
    }
    if (!answer->ok())
        detail::log()->warn("crash report refused with status {}", answer->status);
}

}
