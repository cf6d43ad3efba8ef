// The local history: on this computer, a copy of every chat's event stream, one folder per machine
// and chat under `history/` in the client data directory. The sync task fills it page by page; the
// commands read a copy back, report the size, forget one chat and clear everything.
//
//   auto dir = history::session_dir(host_id, session_id);   // nothing when every slot is taken
//   std::scoped_lock lock(history::STORE);
//   auto state = history::load_state(*dir).value_or(history::State::fresh(host_id, session_id));
//   TRY(history::append_page(*dir, state, events));
//   TRY(history::save_state(*dir, state));
//
// A chat's folder holds `events.jsonl.gz`, gzip members appended one per page, and `state.json`,
// whose gz_len says how many leading bytes of the events file belong to the copy: bytes after it
// are what an interrupted append left, and the next append cuts them off. Folder names keep only
// letters, digits and "-" of an id, so different ids can share one; `state.json` records the exact
// ids, and an id whose name is taken by another gets a folder of its own ("name.1", "name.2"...).
//
// Nothing here logs or reports to the user: every operation returns its value or the system's error.
// Whoever changes files of the store holds STORE for the whole change; reading a copy takes no lock.
#pragma once

#include "platform/unix/unix.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace history {

using platform::unix::IoError;

// Guards no data of its own: held by whoever changes files of the store, for the whole change.
extern std::mutex STORE;

// The record of one chat's copy (`state.json`).
struct State {
    std::string host_id;
    std::string session_id;
    std::uint64_t last_seq = 0;
    std::optional<std::uint64_t> next_offset;
    std::uint64_t gz_len = 0;
    nlohmann::json meta;       // the chat's entry in the machine's list; null when none
    std::uint64_t synced_at_ms = 0;
    std::optional<std::uint64_t> unlisted_ms;

    static State fresh(std::string host_id, std::string session_id);
    friend bool operator==(State const&, State const&) = default;
};

// The longest `state.json` that is read: a record is a few hundred bytes plus the chat's entry.
inline constexpr std::size_t MAX_STATE_BYTES = 4 * 1024 * 1024;
// How many folders one folder name can serve before further clashing ids get no copy.
inline constexpr unsigned MAX_SLOTS = 8;

// The folder name of an id: ASCII letters, digits and "-" kept, every other character (a whole
// UTF-8 sequence, not a byte) one "_". Pure.
std::string component(std::string_view id);

// The store's root: `history` in the client data directory.
std::filesystem::path root();

// The folder that holds, or will hold, the copy of that chat: the first slot of its name whose
// record names exactly these ids, else the first slot with no record. Nothing for an empty id or
// when every slot holds another chat. Reads records; blocks.
std::optional<std::filesystem::path> session_dir(std::string_view host_id, std::string_view session_id);
// Only a slot whose record names exactly these ids.
std::optional<std::filesystem::path> existing_session_dir(std::string_view host_id, std::string_view session_id);

// The record in `dir`: nothing when the file is missing or breaks the reading rules (a duplicate
// key, a wrong type, anything after the object). An error only when the file is there but could
// not be read, which is not a damaged record: the caller must not treat the copy as absent.
std::expected<std::optional<State>, IoError> read_state(std::filesystem::path const& dir);
// The same with a read error counted as no record.
std::optional<State> load_state(std::filesystem::path const& dir);
// Writes `state.json` whole (compact, keys in the record's order) with the private file write.
std::expected<void, IoError> save_state(std::filesystem::path const& dir, State const& state);
// The record's JSON text as `save_state` writes it.
std::string state_text(State const& state);
// Parses a record's text; nothing when it breaks the reading rules.
std::optional<State> parse_state(std::string_view text);

// Appends the events as one gzip member (level 6, mtime 0, OS 255), cutting the file back to
// gz_len first, and flushes the data to disk; then adds the member's length to gz_len. On failure
// gz_len keeps its value. Does not write `state.json`.
std::expected<void, IoError> append_page(std::filesystem::path const& dir, State& state,
    std::span<nlohmann::json const> events);
// The gzip member `append_page` writes for these events.
std::string compress_page(std::span<nlohmann::json const> events);

// Stamps unlisted_ms on every stored chat of that host whose id is not in `listed` and that is not
// stamped yet. A host without a folder is nothing to do; the first failed save ends the walk.
// Takes STORE.
std::expected<void, IoError> mark_unlisted(std::string_view host_id, std::set<std::string, std::less<>> const& listed);

// Whether the sync task copies history: true unless `settings.json` holds {"enabled": false}.
bool enabled();
// Writes `settings.json` (creating the root, mode 0700); the error's text on failure.
std::expected<void, std::string> set_enabled(bool on);

// Chats forgotten during this run; the sync task does not copy them again.
bool forgotten(std::string_view host_id, std::string_view session_id);
void forget(std::string host_id, std::string session_id);

struct Size {
    std::uint64_t bytes = 0;
    std::uint64_t sessions = 0; // `state.json` files at any depth
    friend bool operator==(Size const&, Size const&) = default;
};
// Sums the tree without following links; what cannot be read counts as nothing.
Size dir_size(std::filesystem::path const& dir);

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

// Makes `dir` and its missing parents, each new one with mode 0700.
std::expected<void, IoError> make_private_dirs(std::filesystem::path const& dir);

// The reply of `history_read`: "null" when there is no copy of that chat, else
// {"meta":…,"events":[…],"last_seq":N,"synced_at_ms":N,"unlisted_ms":N|null} with the stored event
// lines copied verbatim. A damaged, cut or missing events file is an error; nothing partial is
// returned. Takes no lock; blocks.
std::expected<std::string, IoError> read_copy(std::string_view host_id, std::string_view session_id);
// The largest reply a read gives: a copy that inflates past it is refused.
inline constexpr std::size_t MAX_COPY_BYTES = 256 * 1024 * 1024;

}
