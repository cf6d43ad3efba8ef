// The machines paired by hand: `pairings.json` in the client data directory maps each machine's
// host id to the pairing string the user pasted for it. Nothing is kept in memory; every operation
// reads the file again. Host ids are keyed in their canonical form, whatever form a pairing string
// or a caller used, so one machine is never stored twice.
//
//   pairings::PairingStore store;                              // the client data directory's file
//   TRY(store.save("p2p:" + id, pasted));                       // checks the string names that host
//   auto pairing = store.get(host_id);
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pairings {

// Host id to pairing string, in ascending byte order of the host id.
using PairingMap = std::map<std::string, std::string>;

// The longest pairing string `save` takes: a real one is a few hundred bytes.
inline constexpr std::size_t MAX_PAIRING_BYTES = 4096;

// The host id a pairing string names: "p2p:" and the canonical form of its endpoint id. The error
// is the pairing string parser's. Pure; any thread.
std::expected<std::string, std::string> host_id_of(std::string_view pairing);

class PairingStore {
public:
    // `pairings.json` in the client data directory, as it is when the store is made.
    PairingStore();
    explicit PairingStore(std::filesystem::path path);

    std::filesystem::path const& path() const { return m_path; }

    // The file's map; a missing or unreadable file is empty, and so is one that does not parse
    // (duplicate keys, a value that is not a string), which is logged as a warning each time.
    // Blocks; any thread; never fails.
    static PairingMap load(std::filesystem::path const& path);

    std::optional<std::string> get(std::string_view host_id) const;
    std::vector<std::string> host_ids() const;

    // Stores the trimmed pairing string for `host_id`, after checking that it is at most
    // MAX_PAIRING_BYTES, parses, carries a token and names that host. Writing the same string again
    // writes nothing. A file that does not parse is kept beside the new one (see
    // hosts::write_data_file); one that could not be read fails the save and is left as it is.
    // Blocks; any thread; concurrent saves and removals in this process never lose each other's
    // entries.
    std::expected<void, std::string> save(std::string_view host_id, std::string_view pairing) const;

    // Drops the host's pairing; nothing is written when it has none. Fails, leaving the file, when
    // it could not be read.
    std::expected<void, std::string> remove(std::string_view host_id) const;

    // Writes `map` as the whole file ("saving the pairing: ..." on failure).
    static std::expected<void, std::string> store(std::filesystem::path const& path, PairingMap const& map);

private:
    std::filesystem::path m_path;
};

}
