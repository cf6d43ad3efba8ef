#include "pairings/store.hpp"

#include "hosts/data_dir.hpp"
#include "hosts/data_file.hpp"
#include "hosts/host_id.hpp"
#include "json/strict.hpp"
#include "logging/log.hpp"
#include "pairings/pairing_string.hpp"
#include "rt/try.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace pairings {

namespace {

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("pairings");
    return log;
}

// Held by every change of the file from its read to its write, so that two changes in this process
// never lose each other's entry. Plain reads do not take it: the file is replaced by a rename.
std::mutex WRITE;

struct Loaded {
    PairingMap map;
    bool keep_file = false; // the file is damaged: a write must keep it
    std::optional<std::string> unreadable; // the file is there but could not be read: no write may replace it
};

std::expected<PairingMap, std::string> read_map(nlohmann::json const& value)
{
    if (!value.is_object())
        return std::unexpected(std::string("expected an object of pairing strings"));
    // Canonical keys first, so that an entry stored under another form of the same id never
    // replaces the one under the canonical id.
    PairingMap map;
    std::size_t position = 0;
    for (auto const& [key, entry] : value.items()) {
        ++position;
        // Named by its place, not its text: what the file holds stays out of the log.
        if (!entry.is_string())
            return std::unexpected(fmt::format("the value of member {} is not a string", position));
    }
    // An empty key names no machine: it is left out rather than listed as a machine "".
    for (auto const& [key, entry] : value.items()) {
        if (!key.empty() && hosts::canonical_host_id(key) == key)
            map.emplace(key, entry.get<std::string>());
    }
    for (auto const& [key, entry] : value.items())
        if (!key.empty())
            map.emplace(hosts::canonical_host_id(key), entry.get<std::string>());
    return map;
}

Loaded read(std::filesystem::path const& path)
{
    auto file = hosts::read_data_file(path);
    Loaded loaded {.keep_file = file.needs_keeping()};
    if (file.state == hosts::DataFile::State::unreadable)
        loaded.unreadable = file.error;
    if (file.state == hosts::DataFile::State::ok) {
        auto map = read_map(file.value);
        if (map) {
            loaded.map = std::move(*map);
            return loaded;
        }
        file.error = std::move(map).error();
        file.state = hosts::DataFile::State::damaged;
        loaded.keep_file = true;
    }
    if (file.state == hosts::DataFile::State::damaged)
        LOG()->warn("pairings.json failed to parse; paired machines need pairing again err={} path={}", file.error,
            path.string());
    return loaded;
}

// A change made after a read that failed would replace pairings nobody has seen: it fails instead.
std::expected<void, std::string> refuse_unreadable(std::filesystem::path const& path, Loaded const& loaded)
{
    if (!loaded.unreadable)
        return {};
    LOG()->warn("pairings.json could not be read; left it as it is err={} path={}", *loaded.unreadable, path.string());
    return std::unexpected("saving the pairing: pairings.json could not be read: " + *loaded.unreadable);
}

std::expected<void, std::string> write(std::filesystem::path const& path, PairingMap const& map, bool keep_file)
{
    nlohmann::json object = nlohmann::json::object();
    for (auto const& [host_id, pairing] : map)
        object[host_id] = pairing;
    auto written = hosts::write_data_file(path, json::pretty(object), keep_file);
    if (!written)
        return std::unexpected("saving the pairing: " + written.error());
    if (keep_file)
        LOG()->warn("pairings.json did not parse; kept it as {} path={}", hosts::damaged_copy_path(path).string(),
            path.string());
    return {};
}

}

std::expected<std::string, std::string> host_id_of(std::string_view pairing)
{
    auto parsed = parse_pairing(pairing);
    if (!parsed)
        return std::unexpected(std::move(parsed).error());
    return hosts::p2p_host_id(parsed->id);
}

PairingStore::PairingStore()
    : m_path(hosts::client_data_dir() / "pairings.json")
{
}

PairingStore::PairingStore(std::filesystem::path path)
    : m_path(std::move(path))
{
}

PairingMap PairingStore::load(std::filesystem::path const& path)
{
    return read(path).map;
}

std::optional<std::string> PairingStore::get(std::string_view host_id) const
{
    auto map = load(m_path);
    auto found = map.find(hosts::canonical_host_id(host_id));
    if (found == map.end())
        return std::nullopt;
    return std::move(found->second);
}

std::vector<std::string> PairingStore::host_ids() const
{
    std::vector<std::string> ids;
    for (auto& [host_id, pairing] : load(m_path))
        ids.push_back(host_id);
    return ids;
}

std::expected<void, std::string> PairingStore::save(std::string_view host_id, std::string_view pairing) const
{
    // 1-3. The trimmed string must parse and name a host. A real one is a few hundred bytes; a
    // pasted text far beyond that is not one, and would make the file too large to read.
    auto const trimmed = std::string(trim_whitespace(pairing));
    if (trimmed.size() > MAX_PAIRING_BYTES)
        return std::unexpected(fmt::format("that pairing string is longer than {} bytes; copy the whole string `gw p2p` prints, and nothing else",
            MAX_PAIRING_BYTES));
    auto named = host_id_of(trimmed);
    if (!named)
        return std::unexpected(std::move(named).error());
    auto parsed = parse_pairing(trimmed);
    if (!parsed)
        return std::unexpected(std::move(parsed).error());

    // 4-5. A machine paired by hand needs its token, and the string must be the given machine's.
    if (!parsed->token)
        return std::unexpected(std::string("that pairing string has no token; copy the whole string `gw p2p` prints"));
    if (*named != hosts::canonical_host_id(host_id))
        return std::unexpected(fmt::format("that pairing string is for {}, not {}", *named, host_id));

    // 6-8. Read, change and write under the lock.
    std::scoped_lock lock(WRITE);
    auto loaded = read(m_path);
    TRY(refuse_unreadable(m_path, loaded));
    if (auto found = loaded.map.find(*named); found != loaded.map.end() && found->second == trimmed)
        return {};
    loaded.map.insert_or_assign(*named, trimmed);
    return write(m_path, loaded.map, loaded.keep_file);
}

std::expected<void, std::string> PairingStore::remove(std::string_view host_id) const
{
    std::scoped_lock lock(WRITE);
    auto loaded = read(m_path);
    TRY(refuse_unreadable(m_path, loaded));
    if (loaded.map.erase(hosts::canonical_host_id(host_id)) == 0)
        return {};
    return write(m_path, loaded.map, loaded.keep_file);
}

std::expected<void, std::string> PairingStore::store(std::filesystem::path const& path, PairingMap const& map)
{
    return write(path, map, false);
}

}
