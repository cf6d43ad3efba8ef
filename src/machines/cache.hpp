// The account's machines as the site lists them, kept in `account_machines.json` so that they stay
// reachable when the site cannot be reached, and the view of them that the page is shown with the
// event "account-machines-changed". The fetch itself belongs to the account's machine requests;
// this module holds the records, their file, the conversion from the site's entries, and the
// machine directory's process-wide memory that the view reads.
//
//   auto machines = machines::from_wire(site_reply);                 // bad ids are left out
//   TRY(machines::MachineCache().save({origin, user, now_ms, machines}));
//   machines::emit(app, machines::view(std::move(machines), now_ms, std::nullopt));
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class AppHandle;
}

namespace machines {

// One machine of the account, as cached and as shown to the page.
struct AccountMachine {
    std::string id;      // the endpoint id, canonical
    std::string host_id; // "p2p:" followed by the id
    std::string label;   // the site's label, trimmed, or the first 8 characters of the id
    std::vector<std::string> relays;
    bool online = false;
    std::optional<std::int64_t> last_seen_at_ms;
    friend bool operator==(AccountMachine const&, AccountMachine const&) = default;
};

// {"id", "host_id", "label", "relays", "online", "last_seen_at_ms"}.
void to_json(nlohmann::json& out, AccountMachine const& machine);

// The content of `account_machines.json`.
struct CacheFile {
    std::string site_origin; // of the session that fetched the list
    std::string user_id;
    std::int64_t fetched_at_ms = 0;
    std::vector<AccountMachine> machines; // in the site's order
    friend bool operator==(CacheFile const&, CacheFile const&) = default;
};

// One machine of the site's list reply.
struct WireMachine {
    std::string id;
    std::optional<std::string> label;
    std::vector<std::string> relays;
    bool online = false;
    std::optional<std::int64_t> last_seen_at_ms;
};

struct WireMachines {
    std::vector<WireMachine> machines;
};

// The site's list reply: "machines" is required; in each entry only "id" is ("label" string or
// null, "relays" strings, "online" boolean, "last_seen_at_ms" integer or null); other keys are
// ignored. The error says which entry and field is wrong.
std::expected<WireMachines, std::string> read_wire_machines(nlohmann::json const& value);

// The site's entries as cached machines, in the site's order. An entry whose id is no endpoint id
// is left out with a warning; the id is kept in its canonical form, so that a machine the site
// writes in another form is still the machine a pairing names.
std::vector<AccountMachine> from_wire(WireMachines const& wire);

// Whether two site origins name the same site: equal once trailing "/" are removed (case matters).
bool same_origin(std::string_view a, std::string_view b);

// The cache file's handle.
class MachineCache {
public:
    // `account_machines.json` in the client data directory, as it is when the handle is made.
    MachineCache();
    explicit MachineCache(std::filesystem::path path);

    std::filesystem::path const& path() const { return m_path; }

    // The cached record; nothing when the file is missing or unreadable, and nothing with a
    // warning when it does not parse (the file then stays as it is). Blocks; any thread.
    std::optional<CacheFile> load() const;
    // The same, only when the record was written for `site_origin`.
    std::optional<CacheFile> load_for_site(std::string_view site_origin) const;

    // Writes the record whole ("saving the machine list: ..." on failure), under the cache lock.
    std::expected<void, std::string> save(CacheFile const& file) const;
    // The same, for a caller that holds `cache_lock()`.
    std::expected<void, std::string> save_locked(CacheFile const& file) const;

    // Removes the file under the cache lock; a failure other than a missing file is logged.
    void remove() const;

private:
    std::filesystem::path m_path;
};

// Held while the cache file is written or removed; a writer that must check something first (the
// session it fetched for) takes it around both.
std::mutex& cache_lock();

// Automatic linking's memory is kept per (user id, host id).
using AttemptKey = std::pair<std::string, std::string>;

// The machine directory's process-wide memory.
struct Session {
    std::optional<std::string> local_endpoint_id; // this computer's gateway, once learned
    std::optional<std::string> link_error;        // the last failure of linking a gateway
    std::set<AttemptKey> settled;                  // never tried again automatically
    std::set<AttemptKey> in_flight;                // running now
    std::map<AttemptKey, std::chrono::steady_clock::time_point> failed_at; // the last failure's end
};

// The session under its lock; hold it only for short copies and stores, never across a wait.
class LockedSession {
public:
    LockedSession();
    Session* operator->() { return &m_session; }
    Session& operator*() { return m_session; }

private:
    std::unique_lock<std::mutex> m_lock;
    Session& m_session;
};

inline LockedSession session() { return {}; }

// Removes the client data directory's cache file and forgets the last link error (the endpoint id
// of this computer's gateway stays). Called whenever the account becomes signed out. Any thread.
void forget_cache();

// The view the page is shown.
struct AccountMachines {
    std::vector<AccountMachine> machines;
    std::optional<std::int64_t> fetched_at_ms;
    std::optional<std::string> error;
    std::optional<std::string> local_endpoint_id;
    std::optional<std::string> link_error;
};

// {"machines", "fetched_at_ms", "error", "local_endpoint_id", "link_error"}, absent values null.
void to_json(nlohmann::json& out, AccountMachines const& view);

// The list with the remembered endpoint id and link error.
AccountMachines view(std::vector<AccountMachine> machines, std::optional<std::int64_t> fetched_at_ms,
    std::optional<std::string> error);

// Sends "account-machines-changed" with the view to the page; a failure is only logged. Any thread.
void emit(shell::AppHandle const& app, AccountMachines const& view);

}
