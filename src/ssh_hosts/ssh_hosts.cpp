/*
 * Keeps the map from host id to alias and data folder in a JSON file, reading the file again for
 * each operation. Reading yields the entries plus a record of whether the file was damaged or
 * unreadable. A change acts on that record: it refuses an unreadable file, has a damaged one kept
 * aside, and writes nothing when the map would stay the same. Saving and removing hold one mutex
 * from read to write, while loading and storing take no lock. Ids are made canonical both when
 * read and when changed, so different forms of one id meet at the same key.
 */
#include "ssh_hosts/ssh_hosts.hpp"

#include "hosts/data_dir.hpp"
#include "hosts/data_file.hpp"
#include "hosts/host_id.hpp"
#include "json/strict.hpp"
#include "logging/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>

namespace ssh_hosts {

namespace {

// The logger is looked up at the first call, not during static initialisation, and the language
// makes that first call thread-safe.
std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("ssh_hosts");
    return log;
}

// Held by every change of the file from its read to its write; readers take no lock, since the
// file is replaced by a rename.
std::mutex WRITE;

// The entries are empty for a damaged or unreadable file, just as for a missing one; the other two
// fields let a change tell these cases apart.
struct Loaded {
    SshHosts entries;
    bool keep_file = false; // the file is damaged: a write must keep it
    std::optional<std::string> unreadable; // the file is there but could not be read: no write may replace it
};

std::expected<std::string, std::string> read_text(nlohmann::json const& entry, std::string const& host_id,
    char const* key)
{
    auto const found = entry.find(key);
    if (found == entry.end())
        return std::unexpected(fmt::format("`{}`: missing field `{}`", host_id, key));
    if (!found->is_string())
        return std::unexpected(fmt::format("`{}`: `{}` is not a string", host_id, key));
    return found->get<std::string>();
}

// An entry of the wrong shape fails the whole file, while an unusable data folder costs only its
// own entry.
std::expected<SshHosts, std::string> read_hosts(nlohmann::json const& value)
{
    if (!value.is_object())
        return std::unexpected(std::string("expected an object of ssh hosts"));
    std::map<std::string, SshHost> read;
    for (auto const& [host_id, entry] : value.items()) {
        if (!entry.is_object())
            return std::unexpected(fmt::format("`{}`: expected an object with alias and data_dir", host_id));
        auto alias = read_text(entry, host_id, "alias");
        if (!alias)
            return std::unexpected(std::move(alias).error());
        auto data_dir = read_text(entry, host_id, "data_dir");
        if (!data_dir)
            return std::unexpected(std::move(data_dir).error());
        // A folder that could break out of the quotes of the remote command is never used.
        if (!valid_data_dir(*data_dir)) {
            LOG()->warn("ssh_hosts.json: skipping an entry whose data_dir holds a control or quote character host_id={}",
                host_id);
            // The skipped entry isn't in the result, so the next write of the file leaves it out.
            continue;
        }
        read.emplace(host_id, SshHost {std::move(*alias), std::move(*data_dir)});
    }
    // Canonical keys first: an entry under another form of the same id never replaces one under
    // the canonical id.
    SshHosts entries;
    for (auto const& [host_id, host] : read) {
        if (hosts::canonical_host_id(host_id) == host_id)
            entries.emplace(host_id, host);
    }
    // emplace does nothing when the key is taken, so the canonical entries from the first pass
    // stay. Of two other forms of one id, the one first in byte order stands.
    for (auto const& [host_id, host] : read)
        entries.emplace(hosts::canonical_host_id(host_id), host);
    return entries;
}

Loaded read(std::filesystem::path const& path)
{
    // A host id given twice is a later save over an earlier one: the later entry stands.
    auto file = hosts::read_data_file(path, json::RepeatedKeys::later_at_the_top);
    Loaded loaded {.keep_file = file.needs_keeping()};
    if (file.state == hosts::DataFile::State::unreadable)
        loaded.unreadable = file.error;
    if (file.state == hosts::DataFile::State::ok) {
        auto parsed = read_hosts(file.value);
        if (parsed) {
            loaded.entries = std::move(*parsed);
            return loaded;
        }
        // The text was valid JSON of the wrong shape. From here it is treated like a file that
        // didn't parse: it is logged, and a later write keeps it.
        file.error = std::move(parsed).error();
        file.state = hosts::DataFile::State::damaged;
        loaded.keep_file = true;
    }
    if (file.state == hosts::DataFile::State::damaged)
        LOG()->warn("ssh_hosts.json failed to parse; ssh-installed machines fall back to the relay err={} path={}",
            file.error, path.string());
    return loaded;
}

// A change made after a read that failed would replace entries nobody has seen: it fails instead.
std::expected<void, std::string> refuse_unreadable(std::filesystem::path const& path, Loaded const& loaded)
{
    if (!loaded.unreadable)
        return {};
    LOG()->warn("ssh_hosts.json could not be read; left it as it is err={} path={}", *loaded.unreadable, path.string());
    return std::unexpected("saving the ssh host: ssh_hosts.json could not be read: " + *loaded.unreadable);
}

std::expected<void, std::string> write(std::filesystem::path const& path, SshHosts const& entries, bool keep_file)
{
    // Starts as an object because a default json value is null: an empty map must be written as
    // `{}`.
    nlohmann::json object = nlohmann::json::object();
    for (auto const& [host_id, host] : entries)
        object[host_id] = {{"alias", host.alias}, {"data_dir", host.data_dir}};
    auto written = hosts::write_data_file(path, json::pretty(object), keep_file);
    if (!written)
        return std::unexpected("saving the ssh host: " + written.error());
    if (keep_file)
        LOG()->warn("ssh_hosts.json did not parse; kept it as {} path={}", hosts::damaged_copy_path(path).string(),
            path.string());
    return {};
}

}

// The space and `$` pass, since a leading `$HOME` is left for the remote shell to expand. An empty
// folder passes too.
bool valid_data_dir(std::string_view data_dir)
{
    // Read as unsigned, the bytes of a UTF-8 name, such as 0xC3 0xA9, are above 0x7f and pass; as
    // signed chars they would be negative and fall under 0x20.
    for (unsigned char c : data_dir) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '`' || c == '\\')
            return false;
    }
    return true;
}

SshHostStore::SshHostStore()
    : m_path(hosts::client_data_dir() / "ssh_hosts.json")
{
}

SshHostStore::SshHostStore(std::filesystem::path path)
    : m_path(std::move(path))
{
}

// Drops the damaged and unreadable marks, so a caller can't tell these cases from an empty file.
SshHosts SshHostStore::load(std::filesystem::path const& path)
{
    return read(path).entries;
}

std::expected<void, std::string> SshHostStore::save(std::string_view host_id, SshHost const& host) const
{
    if (!valid_data_dir(host.data_dir))
        return std::unexpected(std::string("saving the ssh host: the gateway's data folder may not hold control or quote characters"));
    auto const key = hosts::canonical_host_id(host_id);
    // Taken before the read: two saves that read the same map would each write it with only their
    // own entry added, and the later write would lose the other's.
    std::scoped_lock lock(WRITE);
    auto loaded = read(m_path);
    if (auto refused = refuse_unreadable(m_path, loaded); !refused)
        return refused;
    // With a damaged file the map is empty, so this never matches and the save goes on to write.
    if (auto found = loaded.entries.find(key); found != loaded.entries.end() && found->second == host)
        return {};
    loaded.entries.insert_or_assign(key, host);
    return write(m_path, loaded.entries, loaded.keep_file);
}

std::expected<void, std::string> SshHostStore::remove(std::string_view host_id) const
{
    std::scoped_lock lock(WRITE);
    auto loaded = read(m_path);
    if (auto refused = refuse_unreadable(m_path, loaded); !refused)
        return refused;
    // An id that isn't there is a success. A damaged file has no entries, so a removal leaves it
    // untouched.
    if (loaded.entries.erase(hosts::canonical_host_id(host_id)) == 0)
        return {};
    return write(m_path, loaded.entries, loaded.keep_file);
}

// Neither reads the file nor takes the mutex: entries missing from the argument are lost, so it
// must not run beside a save or removal whose result matters.
std::expected<void, std::string> SshHostStore::store(std::filesystem::path const& path, SshHosts const& entries)
{
    return write(path, entries, false);
}

}
