#include "relay/relay.hpp"

#include "hosts/data_dir.hpp"
#include "logging/log.hpp"
#include "pairings/pairing_string.hpp"
#include "platform/unix/unix.hpp"
#include "rt/runtime.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace relay {

std::atomic<bool> SIGNED_IN { false };

namespace {

constexpr char const KEY_FILE[] = "relay.key";
// The file holds 65 bytes; anything much longer is not a key, and is not read whole.
constexpr std::size_t KEY_FILE_LIMIT = 4096;

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("relay");
    return log;
}

// Serialises reading, making and writing `relay.key`, so that two first callers never save two
// different keys: the second one reads what the first one wrote.
std::mutex KEY_WRITE;

std::mutex g_key_mutex;
std::optional<p2p::SecretKey> g_key;

std::mutex g_configured_mutex;
std::function<std::vector<std::string>()> g_configured;

std::atomic<int> FAIL_NEXT_READ { 0 };

// The file's bytes, up to one past the limit; nothing when there is no such file; the system's
// error when it is there but could not be read.
std::expected<std::optional<std::string>, platform::unix::IoError> read_bounded(std::filesystem::path const& path)
{
    using platform::unix::IoError;
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No file can be there when the path, or a folder on it, does not exist.
        if (errno == ENOENT || errno == ENOTDIR)
            return std::optional<std::string>();
        return std::unexpected(IoError::last_os_error());
    }
    if (int const injected = FAIL_NEXT_READ.exchange(0)) {
        ::close(fd);
        return std::unexpected(IoError::from_os(injected));
    }
    std::string bytes(KEY_FILE_LIMIT + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        auto const n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            auto const error = IoError::last_os_error();
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    return std::optional<std::string>(std::move(bytes));
}

std::expected<p2p::SecretKey, std::string> make_key(std::filesystem::path const& path)
{
    auto key = p2p::SecretKey::generate();
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec)
            return std::unexpected(fmt::format("saving {}: {}", KEY_FILE, platform::unix::IoError::from_os(ec.value()).to_string()));
    }
    if (auto written = platform::unix::write_private_file(path, key.to_hex() + "\n"); !written)
        return std::unexpected(fmt::format("saving {}: {}", KEY_FILE, written.error().to_string()));
    LOG()->info("made a relay key id={} file={}", key.public_key().to_string(), KEY_FILE);
    return key;
}

std::string without_trailing_slashes(std::string_view text)
{
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return std::string(text);
}

std::vector<std::string> configured_relays()
{
    std::function<std::vector<std::string>()> source;
    {
        std::scoped_lock lock(g_configured_mutex);
        source = g_configured;
    }
    return source ? source() : std::vector<std::string> {};
}

bool knows(std::vector<p2p::RelayUrl> const& relays, p2p::RelayUrl const& url)
{
    return std::find(relays.begin(), relays.end(), url) != relays.end();
}

void make_p2p_log_targets()
{
    // The endpoint library logs to these names; made here, they follow the program's log filter.
    for (auto const* name : { "p2p", "p2p::quic", "p2p::relay", "p2p::path" })
        (void)logging::target(name);
}

}

namespace detail {

std::expected<p2p::SecretKey, std::string> load_or_make_key(std::filesystem::path const& path)
{
    std::scoped_lock lock(KEY_WRITE);
    auto read = read_bounded(path);
    // A read that failed on the way (EIO, EMFILE, a folder in its place) says nothing about the
    // key the file holds: replacing it would give this app another identity for good. The caller
    // gets the error and the next call reads again.
    if (!read)
        return std::unexpected(fmt::format("reading {}: {}", KEY_FILE, read.error().to_string()));
    auto const& bytes = *read;
    // No file yet, or one that is not text, gets a new key without a word.
    if (!bytes || platform::unix::display_text(*bytes) != *bytes)
        return make_key(path);
    if (bytes->size() <= KEY_FILE_LIMIT) {
        if (auto key = p2p::SecretKey::parse(pairings::trim_whitespace(*bytes)))
            return std::move(*key);
    }
    LOG()->warn("relay key does not parse; making a new one path={}", path.string());
    return make_key(path);
}

void fail_next_read_for_testing(int error)
{
    FAIL_NEXT_READ.store(error);
}

}

std::expected<p2p::SecretKey, std::string> app_key()
{
    {
        std::scoped_lock lock(g_key_mutex);
        if (g_key)
            return *g_key;
    }
    auto key = detail::load_or_make_key(hosts::client_data_dir() / KEY_FILE);
    if (!key)
        return std::unexpected(std::move(key).error());
    std::scoped_lock lock(g_key_mutex);
    // Whoever cached first wins; with the file lock both read the same key anyway.
    if (!g_key)
        g_key.emplace(std::move(*key));
    return *g_key;
}

std::vector<p2p::EndpointId> client_ids()
{
    auto key = app_key();
    if (!key) {
        LOG()->warn("no relay key for this app err={}", key.error());
        return {};
    }
    return { key->public_key() };
}

std::vector<std::string> client_id_texts()
{
    std::vector<std::string> texts;
    for (auto const& id : client_ids())
        texts.push_back(id.to_string());
    return texts;
}

void install_configured_relays(std::function<std::vector<std::string>()> source)
{
    std::scoped_lock lock(g_configured_mutex);
    g_configured = std::move(source);
}

bool is_kestrane_relay(p2p::RelayUrl const& url, std::span<std::string const> configured)
{
    for (auto const& text : configured) {
        if (auto parsed = p2p::RelayUrl::parse(text)) {
            if (*parsed == url)
                return true;
        } else if (without_trailing_slashes(text) == without_trailing_slashes(url.text())) {
            return true;
        }
    }
    return false;
}

bool is_kestrane_relay(p2p::RelayUrl const& url)
{
    auto const configured = configured_relays();
    return is_kestrane_relay(url, configured);
}

bool needs_sign_in(std::span<p2p::RelayUrl const> relays, bool has_token)
{
    if (!has_token)
        return true;
    auto const configured = configured_relays();
    return std::any_of(relays.begin(), relays.end(), [&](auto const& url) { return is_kestrane_relay(url, configured); });
}

std::optional<std::string> pairing_refusal(std::string_view pairing)
{
    auto parsed = pairings::parse_pairing(pairing);
    if (!parsed)
        return std::nullopt;
    if (needs_sign_in(parsed->relays, parsed->token.has_value()) && !SIGNED_IN.load(std::memory_order_relaxed))
        return std::string(SIGN_IN_TO_REACH);
    return std::nullopt;
}

// --- the endpoint slot

EndpointSlot::EndpointSlot(asio::any_io_executor executor, KeySource key, p2p::Options options)
    : m_executor(std::move(executor))
    , m_key(std::move(key))
    , m_options(std::move(options))
{
}

std::vector<p2p::RelayUrl> EndpointSlot::relays() const
{
    std::scoped_lock lock(m_mutex);
    return m_relays;
}

std::optional<p2p::Endpoint> EndpointSlot::extend(std::vector<p2p::RelayUrl> const& relays)
{
    if (!m_endpoint)
        return std::nullopt;
    for (auto const& url : relays) {
        if (knows(m_relays, url))
            continue;
        m_endpoint->add_relay(url);
        m_relays.push_back(url);
    }
    return *m_endpoint;
}

std::expected<p2p::Endpoint, std::string> EndpointSlot::build_or_extend(std::vector<p2p::RelayUrl> const& relays)
{
    std::scoped_lock lock(m_mutex);
    if (auto ready = extend(relays))
        return std::move(*ready);
    auto key = m_key();
    if (!key)
        return std::unexpected(std::move(key).error());
    std::vector<p2p::RelayUrl> unique;
    for (auto const& url : relays)
        if (!knows(unique, url))
            unique.push_back(url);
    make_p2p_log_targets();
    auto made = p2p::Endpoint::create(m_executor, std::move(*key), unique, m_options);
    if (!made)
        return std::unexpected("could not bind the peer-to-peer endpoint: " + made.error());
    LOG()->info("peer-to-peer endpoint bound id={} relays={}", made->id().to_string(), unique.size());
    m_endpoint.emplace(std::move(*made));
    m_relays = std::move(unique);
    return *m_endpoint;
}

asio::awaitable<std::expected<p2p::Endpoint, std::string>> EndpointSlot::endpoint(std::vector<p2p::RelayUrl> relays)
{
    {
        // A built endpoint only compares URLs under the lock; a build in progress is waited for
        // on the blocking pool, never on a thread of the run time.
        std::unique_lock lock(m_mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            if (auto ready = extend(relays))
                co_return std::move(*ready);
        }
    }
    // (The job is made before the co_await: g++ 12 mishandles temporaries inside one.)
    auto job = [this, relays = std::move(relays)] { return build_or_extend(relays); };
    auto built = co_await rt::spawn_blocking(std::move(job));
    co_return built;
}

asio::awaitable<std::expected<p2p::Endpoint, std::string>> endpoint(std::vector<p2p::RelayUrl> relays)
{
    // Never destroyed: connections may still be closing while the process exits.
    static auto* const slot = new EndpointSlot(rt::executor(), [] { return app_key(); });
    co_return co_await slot->endpoint(std::move(relays));
}

}
