#include "client.hpp"
#include "crash.hpp"
#include "dsn.hpp"
#include "log.hpp"

#include "gw_telemetry/gw_telemetry.hpp"

#include <mutex>

namespace gw_telemetry {

namespace {

std::mutex PROCESS_MUTEX;
std::shared_ptr<Client> PROCESS_CLIENT;

std::string_view trim(std::string_view text)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

}

struct Guard::Parts {
    std::shared_ptr<Client> client;
    std::unique_ptr<detail::CrashHandlers> handlers;
};

Guard::Guard(std::unique_ptr<Parts> parts)
    : m_parts(std::move(parts))
{
}

Guard::~Guard()
{
    m_parts->handlers.reset();
    {
        std::scoped_lock lock(PROCESS_MUTEX);
        if (PROCESS_CLIENT == m_parts->client)
            PROCESS_CLIENT.reset();
    }
    // The client's own destructor waits a short while for what is queued.
    m_parts->client.reset();
}

bool Guard::flush(std::chrono::milliseconds limit) { return m_parts->client->flush(limit); }

std::optional<nlohmann::json> before_send(nlohmann::json event)
{
    if (!ENABLED.load())
        return std::nullopt;
    return scrub_event(std::move(event));
}

std::optional<nlohmann::json> before_breadcrumb(nlohmann::json) { return std::nullopt; }

std::unique_ptr<Guard> init(Config const& config)
{
    // The address; an empty or unparsable one starts nothing, silently.
    auto address = trim(config.dsn);
    if (address.empty())
        return nullptr;
    auto dsn = detail::Dsn::parse(address);
    if (!dsn)
        return nullptr;
    // TLS needs no choice here: the HTTP client's GnuTLS sets itself up on first use.
    // The process-wide values.
    if (!config.install_id.empty())
        INSTALL_ID.set(config.install_id);
    LOCAL_NAMES.set(LocalNames::detect());
    ENABLED.store(config.enabled);
    // The client, for the whole process.
    std::shared_ptr<Client> client = Client::create({
        .dsn = std::move(*dsn),
        .release = config.release,
        .environment = config.environment,
        .before_send = before_send,
        .before_breadcrumb = before_breadcrumb,
        .default_contexts = detail::default_contexts(),
    });
    {
        std::scoped_lock lock(PROCESS_MUTEX);
        PROCESS_CLIENT = client;
    }
    ACTIVE.store(true);

    // What a fatal signal left at the last run goes first; then the handlers for this run.
    auto parts = std::make_unique<Guard::Parts>();
    parts->client = client;
    if (!config.crash_file.empty()) {
        auto taken = detail::take_crash(config.crash_file);
        if (!taken)
            detail::log()->warn("crash record of the last run unreadable: {}", taken.error());
        else if (*taken)
            client->capture(detail::crash_event(**taken, detail::executable_path()));
        std::error_code ec;
        std::filesystem::create_directories(config.crash_file.parent_path(), ec);
        parts->handlers = detail::CrashHandlers::install(config.crash_file);
        if (!parts->handlers)
            detail::log()->warn("crash handlers not installed: the record's path is too long");
    }
    return std::make_unique<Guard>(std::move(parts));
}

std::optional<std::string> capture_event(nlohmann::json event)
{
    std::shared_ptr<Client> client;
    {
        std::scoped_lock lock(PROCESS_MUTEX);
        client = PROCESS_CLIENT;
    }
    if (!client)
        return std::nullopt;
    return client->capture(std::move(event));
}

}
