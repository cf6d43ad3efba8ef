// The daemon's files in its data directory: one JSON file per session under `sessions/`, named by
// the session id, and `workspaces.json` for the projects' names and archive times. Every file is
// written whole through a private temporary file and a rename, so a reader never sees half a file.
//
// Beside each session file lies its journal, `<id>.journal`: one line per event, appended before
// the event is sent to anyone, so that a daemon that is killed never hands out a sequence number
// twice. Events in the journal that the session file already holds are skipped when it is read.
// The store does no locking of its own: the hub writes session files from one strand and journals
// under its lock.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace gw {

// Writes `bytes` to `target` through "<target>.tmp.<pid>" (a stale one is removed first),
// created with mode 0600, synced, then renamed over the target; the target must then still have
// mode 0600. The temporary file is removed when writing fails. Any thread.
std::expected<void, std::string> write_private_file(std::filesystem::path const& target, std::string_view bytes);

// Session ids become file names: 1 to 64 characters of [A-Za-z0-9_-].
bool valid_session_id(std::string_view id);

class Store {
public:
    explicit Store(std::filesystem::path data_dir);

    // Makes `sessions/` (mode 0700) when it is missing.
    std::expected<void, std::string> prepare() const;

    // The JSON of every readable session file. A file that is unreadable, too large, not JSON or
    // not named after a valid session id is logged and skipped; none stops the daemon.
    std::vector<nlohmann::json> load_sessions() const;
    // The workspaces file, or nothing when it is missing or unreadable (logged).
    std::optional<nlohmann::json> load_workspaces() const;

    std::expected<void, std::string> save_session(std::string_view id, std::string_view text) const;
    std::expected<void, std::string> remove_session(std::string_view id) const;
    std::expected<void, std::string> save_workspaces(std::string_view text) const;

    // Appends one line (with its "\n") to the session's journal, creating it with mode 0600.
    std::expected<void, std::string> append_journal(std::string_view id, std::string_view line) const;
    // The journal's lines parsed, in order, up to the first one that is not a JSON object (the
    // torn end of a write cut short). Nothing when there is no journal; unreadable ones are logged.
    std::vector<nlohmann::json> load_journal(std::string_view id) const;
    // Replaces the journal with `text` (whole lines); removes it when `text` is empty.
    std::expected<void, std::string> replace_journal(std::string_view id, std::string_view text) const;

    std::filesystem::path const& data_dir() const { return m_data_dir; }

private:
    std::filesystem::path session_path(std::string_view id) const;
    std::filesystem::path journal_path(std::string_view id) const;

    std::filesystem::path m_data_dir;
};

} // namespace gw
