/*
 * Keeps the daemon's peer-to-peer identity and settings in one JSON file and makes the text that
 * pairs another device with it. Changes go through update_p2p_state, which holds a file lock while
 * it loads the state or makes a new one, applies the caller's change and saves. Saving writes a
 * temporary file and renames it over the old one, so loading needs no lock and sees either the old
 * state or the new one. Failures travel as text in std::expected, and a missing file is reported
 * as an empty optional, not as an error.
 */
#include "p2p_state.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace gw {

namespace {

using nlohmann::json;

constexpr char const kStateFile[] = "p2p.json";
constexpr char const kPairingPrefix[] = "kestranep2p1:";
// The file is a few hundred bytes; a longer one is not ours.
constexpr std::size_t kMaxStateBytes = 64 * 1024;
// Encoded without padding, 32 bytes become 43 characters of token.
constexpr std::size_t kTokenBytes = 32;

// Takes the number as an argument so that callers can save errno before a cleanup call changes it.
std::string os_error(int number)
{
    return fmt::format("{} (os error {})", std::strerror(number), number);
}

// Gives three answers: the content, an empty optional when the file does not exist, or an error
// for everything else.
std::expected<std::optional<std::string>, std::string> read_bounded(std::filesystem::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::optional<std::string>();
        return std::unexpected(fmt::format("{}: {}", kStateFile, os_error(errno)));
    }
    // One byte more than allowed is asked for, so an oversized file shows itself without a
    // separate size query: 65536 bytes pass, and a 65537th byte is enough to refuse.
    std::string bytes(kMaxStateBytes + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first, because close() may overwrite errno.
            int number = errno;
            ::close(fd);
            return std::unexpected(fmt::format("{}: {}", kStateFile, os_error(number)));
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > kMaxStateBytes)
        return std::unexpected(fmt::format("{}: longer than {} bytes", kStateFile, kMaxStateBytes));
    bytes.resize(got);
    return std::optional<std::string>(std::move(bytes));
}

// The key and the token must be there; the other three fields fall back to empty lists and false.
// One bad entry refuses the whole file. If it were skipped, the next update would write the
// shortened list back and lose it for good.
std::expected<P2pState, std::string> state_from_json(json const& value)
{
    auto fail = [](std::string_view what) { return std::unexpected(fmt::format("{}: {}", kStateFile, what)); };
    if (!value.is_object())
        return fail("not a JSON object");
    auto key_text = value.find("secret_key");
    if (key_text == value.end() || !key_text->is_string())
        return fail("\"secret_key\" must be a string");
    auto key = p2p::SecretKey::parse(key_text->get<std::string>());
    if (!key)
        return fail("bad secret key: " + key.error());
    // Just the key is known at this point; the empty token is replaced right below, where an empty
    // or missing one is refused.
    P2pState state { *key, {}, {}, {}, false };
    auto token = value.find("token");
    if (token == value.end() || !token->is_string() || token->get<std::string>().empty())
        return fail("\"token\" must be a non-empty string");
    state.token = token->get<std::string>();
    if (auto relays = value.find("relays"); relays != value.end()) {
        if (!relays->is_array())
            return fail("\"relays\" must be an array");
        for (auto const& text : *relays) {
            if (!text.is_string())
                return fail("\"relays\" must hold strings");
            auto url = p2p::RelayUrl::parse(text.get<std::string>());
            if (!url)
                return fail(fmt::format("bad relay url `{}`: {}", text.get<std::string>(), url.error()));
            state.relays.push_back(std::move(*url));
        }
    }
    if (auto clients = value.find("account_clients"); clients != value.end()) {
        if (!clients->is_array())
            return fail("\"account_clients\" must be an array");
        for (auto const& text : *clients) {
            if (!text.is_string())
                return fail("\"account_clients\" must hold strings");
            auto id = p2p::PublicKey::parse(text.get<std::string>());
            if (!id)
                return fail(fmt::format("bad account client `{}`: {}", text.get<std::string>(), id.error()));
            state.account_clients.push_back(*id);
        }
    }
    if (auto enabled = value.find("enabled"); enabled != value.end()) {
        if (!enabled->is_boolean())
            return fail("\"enabled\" must be true or false");
        state.enabled = enabled->get<bool>();
    }
    return state;
}

// The counterpart of state_from_json: a field added to one needs adding to the other, or an update
// would drop it from the file. The secret key is written as plain hex, which is why the file is
// created with mode 0600.
json state_to_json(P2pState const& state)
{
    json relays = json::array();
    for (auto const& url : state.relays)
        relays.push_back(url.text());
    json clients = json::array();
    for (auto const& id : state.account_clients)
        clients.push_back(id.to_string());
    return json {
        { "secret_key", state.key.to_hex() },
        { "token", state.token },
        { "relays", std::move(relays) },
        { "account_clients", std::move(clients) },
        { "enabled", state.enabled },
    };
}

// write() may take fewer bytes than offered, so the rest is offered again. An interrupted call is
// repeated, and a result of 0 counts as failure so that the loop cannot run forever.
bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Holds an exclusive lock on a file beside the state while it lives.
class UpdateLock {
public:
    // Waits until the current holder is done, unlike the listener's lock. If opening or locking
    // fails, m_fd is -1, and the caller must ask held() before going on.
    explicit UpdateLock(std::filesystem::path const& path)
        : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    // Closing the descriptor releases the lock; the file itself stays for the next update.
    ~UpdateLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor a second time, and could release the lock too early.
    UpdateLock(UpdateLock const&) = delete;
    UpdateLock& operator=(UpdateLock const&) = delete;
    bool held() const { return m_fd >= 0; }

private:
    int m_fd;
};

} // namespace

// Makes a new identity, switched off and without relays, and leaves the saving to the caller. The
// raw token bytes are wiped once encoded; the encoded text lives on in the state.
P2pState new_p2p_state()
{
    std::string token(kTokenBytes, '\0');
    randombytes_buf(token.data(), token.size());
    P2pState state { p2p::SecretKey::generate(), encode_base64url(token), {}, {}, false };
    sodium_memzero(token.data(), token.size());
    return state;
}

std::filesystem::path p2p_state_path(std::filesystem::path const& data_dir)
{
    return data_dir / kStateFile;
}

std::expected<std::optional<P2pState>, std::string> load_p2p_state(std::filesystem::path const& data_dir)
{
    auto bytes = read_bounded(p2p_state_path(data_dir));
    if (!bytes)
        return std::unexpected(bytes.error());
    // No file yet is a normal answer. An empty file is not: it fails to parse and is reported as
    // not JSON.
    if (!*bytes)
        return std::optional<P2pState>();
    auto value = json::parse(**bytes, nullptr, false);
    if (value.is_discarded())
        return std::unexpected(fmt::format("{}: not JSON", kStateFile));
    auto state = state_from_json(value);
    if (!state)
        return std::unexpected(state.error());
    return std::optional<P2pState>(std::move(*state));
}

std::expected<void, std::string> save_p2p_state(std::filesystem::path const& data_dir, P2pState const& state)
{
    auto const target = p2p_state_path(data_dir);
    // In the same directory as the target, because rename() replaces a file in one step only
    // within a filesystem. The process id keeps two processes from writing to the same temporary
    // file.
    auto const temporary = data_dir / fmt::format("{}.tmp.{}", kStateFile, ::getpid());
    ::unlink(temporary.c_str());
    // A leftover from an earlier process with the same id was just removed, and O_EXCL refuses to
    // reuse whatever might still stand there. The mode applies from creation, so the key is not
    // readable by others even for a moment.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(fmt::format("saving {}: {}", kStateFile, os_error(errno)));
    auto const text = state_to_json(state).dump(2) + "\n";
    // Flushed before the rename, so that after a crash the final name does not point to content
    // that never reached the disk.
    bool const written = write_all(fd, text) && ::fsync(fd) == 0;
    int const number = errno;
    ::close(fd);
    // The rename is tried only after a complete write, so a failure up to here leaves the previous
    // file in place.
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        // If writing went well, the rename failed and errno is current; otherwise the number saved
        // before close() is the right one.
        int const failure = written ? errno : number;
        ::unlink(temporary.c_str());
        return std::unexpected(fmt::format("saving {}: {}", kStateFile, os_error(failure)));
    }
    return {};
}

std::expected<P2pState, std::string> update_p2p_state(std::filesystem::path const& data_dir,
    std::function<std::expected<void, std::string>(P2pState&)> const& change)
{
    std::error_code ec;
    // A directory made here is restricted to its owner; the permissions of an existing one are
    // left alone.
    if (!std::filesystem::exists(data_dir, ec)) {
        std::filesystem::create_directories(data_dir, ec);
        if (ec)
            return std::unexpected(fmt::format("{}: {}", data_dir.string(), ec.message()));
        std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, ec);
    }
    // The lock sits on a file of its own because saving replaces p2p.json. A lock on the state
    // file would stay with the old, renamed-over file, and a second process could lock the new one
    // at the same time.
    UpdateLock lock(data_dir / "p2p.json.lock");
    if (!lock.held())
        return std::unexpected(fmt::format("locking {}: {}", kStateFile, os_error(errno)));
    // Loaded under the lock; loading before it would let two processes start from the same state
    // and the later save undo the earlier one.
    auto loaded = load_p2p_state(data_dir);
    // A file that cannot be read ends the update. Putting a new state in its place would change
    // the key and the token, and paired devices would no longer be able to connect.
    if (!loaded)
        return std::unexpected(loaded.error());
    auto state = *loaded ? std::move(**loaded) : new_p2p_state();
    // If the change is refused, nothing is saved, not even a state that was newly made.
    if (auto changed = change(state); !changed)
        return std::unexpected(changed.error());
    if (auto saved = save_p2p_state(data_dir, state); !saved)
        return std::unexpected(saved.error());
    return state;
}

std::string encode_base64url(std::string_view bytes)
{
    // This length counts the closing NUL: for 32 bytes it is 44, while the text has 43 characters.
    // The resize further down cuts it off.
    auto const length = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    std::string text(length, '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Holds the public id and not the secret key, but it does contain the token, so whoever has this
// string can authenticate.
std::string pairing_string(P2pState const& state)
{
    json relays = json::array();
    for (auto const& url : state.relays)
        relays.push_back(url.text());
    json payload {
        { "id", state.key.public_key().to_string() },
        { "relays", std::move(relays) },
        { "token", state.token },
    };
    return kPairingPrefix + encode_base64url(payload.dump());
}

// An empty input gives an empty list, which the callers read as "keep the saved relays".
std::expected<std::vector<p2p::RelayUrl>, std::string> parse_relays(std::vector<std::string> const& texts)
{
    std::vector<p2p::RelayUrl> relays;
    for (auto const& text : texts) {
        auto url = p2p::RelayUrl::parse(text);
        if (!url)
            return std::unexpected(fmt::format("bad relay url `{}`: {}", text, url.error()));
        // Plain http is accepted just for a loopback host; other addresses need https.
        if (url->scheme() != "https" && !(url->scheme() == "http" && url->is_loopback()))
            return std::unexpected(fmt::format("bad relay url `{}`: https, or http on this computer only", text));
        // Compares the parsed URLs, keeping the first of two equal ones and the order given.
        if (std::find(relays.begin(), relays.end(), *url) == relays.end())
            relays.push_back(std::move(*url));
    }
    return relays;
}

// Returns 2 when an argument cannot be parsed and 1 when the state cannot be updated.
int p2p_enable(P2pOptions const& options)
{
    auto fail = [](std::string const& message, int status) {
        std::fprintf(stderr, "gw p2p: %s\n", message.c_str());
        return status;
    };
    auto relays = parse_relays(options.relay_urls);
    if (!relays)
        return fail(relays.error(), 2);
    // The clients are all parsed before the update begins, so one bad id leaves the file
    // untouched.
    std::vector<p2p::EndpointId> clients;
    for (auto const& text : options.account_clients) {
        auto id = p2p::PublicKey::parse(text);
        if (!id)
            return fail(fmt::format("bad account client `{}`: {}", text, id.error()), 2);
        clients.push_back(*id);
    }
    auto state = update_p2p_state(options.data_dir, [&](P2pState& state) -> std::expected<void, std::string> {
        if (!relays->empty())
            state.relays = *relays;
        if (state.relays.empty())
            return std::unexpected("no relay to listen through: give --relay-url");
        // Clients are added to the saved ones, whereas relays are replaced. An id that is already
        // listed is skipped, so running the command twice with the same id changes nothing.
        for (auto const& id : clients)
            if (std::find(state.account_clients.begin(), state.account_clients.end(), id) == state.account_clients.end())
                state.account_clients.push_back(id);
        state.enabled = true;
        return {};
    });
    if (!state)
        return fail(state.error(), 1);
    // Printed from the state that was saved, so relays kept from an earlier run are shown too.
    std::string relay_list;
    for (auto const& url : state->relays)
        relay_list += (relay_list.empty() ? "" : ", ") + url.text();
    std::printf("peer-to-peer is on for endpoint %s\n", state->key.public_key().to_string().c_str());
    std::printf("relays: %s\n", relay_list.c_str());
    std::printf("pair this machine with:\n%s\n", pairing_string(*state).c_str());
    std::fflush(stdout);
    return 0;
}

} // namespace gw
