// The machines installed over SSH, and how each is reached that way: `ssh_hosts.json` in the
// client data directory maps a machine's host id to its SSH alias and its gateway's data folder.
// Nothing is kept in memory; every operation reads the file again. Host ids are keyed in their
// canonical form, like the pairings.
//
//   auto hosts = ssh_hosts::SshHostStore::load(hosts::client_data_dir() / "ssh_hosts.json");
//   if (auto it = hosts.find(host_id); it != hosts.end()) dial_over_ssh(it->second.alias);
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace ssh_hosts {

struct SshHost {
    std::string alias;    // the SSH destination, as the host install checked and stored it
    std::string data_dir; // the machine's gateway data folder, "$HOME" not expanded
    friend bool operator==(SshHost const&, SshHost const&) = default;
};

// Host id to entry, in ascending byte order of the host id.
using SshHosts = std::map<std::string, SshHost>;

// Whether a gateway data folder can stand in the remote commands: it holds no control character
// and no quote character (", ', `) or backslash, with which a login shell of another kind than
// POSIX could be broken out of its quotes. Entries that fail are skipped when the file is read and
// refused when saved.
bool valid_data_dir(std::string_view data_dir);

class SshHostStore {
public:
    // `ssh_hosts.json` in the client data directory, as it is when the store is made.
    SshHostStore();
    explicit SshHostStore(std::filesystem::path path);

    std::filesystem::path const& path() const { return m_path; }

    // The file's map: empty for a missing or unreadable file, and for one that does not parse (a
    // key given twice inside an entry, an entry without "alias" or "data_dir", a value that is not
    // a string), which is logged as a warning each time. A host id given twice keeps its later
    // entry. Blocks; any thread; never fails.
    static SshHosts load(std::filesystem::path const& path);

    // Adds or replaces the host's entry; an equal entry writes nothing. A file that could not be
    // read is kept beside the new one. Blocks; any thread; changes in this process are serialised.
    std::expected<void, std::string> save(std::string_view host_id, SshHost const& host) const;

    // Drops the host's entry; nothing is written when it has none.
    std::expected<void, std::string> remove(std::string_view host_id) const;

    // Writes `entries` as the whole file ("saving the ssh host: ..." on failure).
    static std::expected<void, std::string> store(std::filesystem::path const& path, SshHosts const& entries);

private:
    std::filesystem::path m_path;
};

}
