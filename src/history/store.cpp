/*
 * Keeps the copies on disk: finds a chat's folder by reading the records in its slots, appends
 * compressed pages, and rewrites the record that says how much of the events file counts. A page
 * is added by append_page, which syncs the bytes and raises gz_len in memory, and then by
 * save_state, which puts that length on disk; the order must not be swapped. Neither takes STORE,
 * so the caller holds it across both, while mark_unlisted locks it itself. Damaged records read as
 * absent, whereas real read errors are passed up by read_state and swallowed by load_state. The
 * on/off setting lives in a file beside the folders, and the set of forgotten chats only in
 * memory.
 */
#include "history/store.hpp"

#include "hosts/data_dir.hpp"
#include "json/strict.hpp"

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <map>
#include <utility>

namespace history {

// Not recursive: a thread that already holds it must not call mark_unlisted, which locks it again.
std::mutex STORE;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr char const STATE_FILE[] = "state.json";
// read_copy spells this name out itself, so a rename has to be made there too.
constexpr char const EVENTS_FILE[] = "events.jsonl.gz";
constexpr char const SETTINGS_FILE[] = "settings.json";
constexpr std::size_t MAX_SETTINGS_BYTES = 64 * 1024;
// The store is three levels deep; a deeper tree is not the store's and is not walked further.
constexpr unsigned MAX_WALK_DEPTH = 16;

// Guards forgotten_pairs and is separate from STORE, so forgotten() can be asked whether or not
// the caller holds the store's lock.
std::mutex forgotten_mutex;
std::optional<std::set<std::pair<std::string, std::string>, std::less<>>> forgotten_pairs;

// The whole file, up to `limit` bytes; nothing when it does not exist; an error when it could not
// be read (or is longer than the limit, which no file of ours is).
std::expected<std::optional<std::string>, IoError> read_small_file(fs::path const& path, std::size_t limit)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR means that a parent in the path is a plain file, so nothing can lie beneath it;
        // both codes count as a missing file.
        if (errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        return std::unexpected(IoError::last_os_error());
    }
    std::string text;
    char buffer[16 * 1024];
    for (;;) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The error is taken before close, which may overwrite errno.
            auto error = IoError::last_os_error();
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Tested after each piece, so memory use passes the limit by at most one buffer, and a
        // file of exactly `limit` bytes is accepted. read_state recognises this case by its
        // invalid_input kind.
        if (text.size() > limit) {
            ::close(fd);
            return std::unexpected(IoError::custom(IoError::Kind::invalid_input,
                path.filename().string() + " is larger than " + std::to_string(limit) + " bytes"));
        }
    }
    ::close(fd);
    return text;
}

// Tests the stored number type first, so a negative or fractional value such as -5 or 1.5 is
// refused instead of being converted.
std::optional<std::uint64_t> unsigned_of(json const& value)
{
    if (!value.is_number_unsigned())
        return std::nullopt;
    return value.get<std::uint64_t>();
}

// A key that may be missing or null; nothing else but an unsigned integer.
bool optional_unsigned(json const& object, char const* key, std::optional<std::uint64_t>& out)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    out = unsigned_of(*it);
    return out.has_value();
}

// One missing or mistyped required key rejects the whole record. `meta` must be present but may be
// of any type, null included. Unknown keys are ignored, and the next save drops them.
std::optional<State> state_of(json const& value)
{
    if (!value.is_object())
        return std::nullopt;
    auto const text = [&](char const* key) -> std::optional<std::string> {
        auto it = value.find(key);
        if (it == value.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    auto const number = [&](char const* key) -> std::optional<std::uint64_t> {
        auto it = value.find(key);
        return it == value.end() ? std::nullopt : unsigned_of(*it);
    };
    auto host_id = text("host_id");
    auto session_id = text("session_id");
    auto last_seq = number("last_seq");
    auto gz_len = number("gz_len");
    auto synced_at_ms = number("synced_at_ms");
    auto meta = value.find("meta");
    if (!host_id || !session_id || !last_seq || !gz_len || !synced_at_ms || meta == value.end())
        return std::nullopt;
    State state;
    state.host_id = std::move(*host_id);
    state.session_id = std::move(*session_id);
    state.last_seq = *last_seq;
    state.gz_len = *gz_len;
    state.synced_at_ms = *synced_at_ms;
    state.meta = *meta;
    if (!optional_unsigned(value, "next_offset", state.next_offset) || !optional_unsigned(value, "unlisted_ms", state.unlisted_ms))
        return std::nullopt;
    return state;
}

// Compares the exact ids, because folder names lose information: "a.b" and "a_b" both become
// "a_b".
bool holds(State const& state, std::string_view host_id, std::string_view session_id)
{
    return state.host_id == host_id && state.session_id == session_id;
}

// Slot 0 is the plain name. With MAX_SLOTS at 8, the id "a_b" can land in "a_b", "a_b.1" and so on
// up to "a_b.7".
fs::path slot(fs::path const& base, unsigned index)
{
    if (index == 0)
        return base;
    // "." never appears in a folder name made by `component`, so a slot cannot be another id's.
    auto name = base.filename().string() + "." + std::to_string(index);
    return base.parent_path() / name;
}

// Writes all of `bytes` at the file's current position.
bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t const n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write that takes nothing sets no errno, so one is supplied for the caller's
        // last_os_error; it also keeps the loop from spinning.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Adds up file lengths, not disk blocks, and leaves out the directories' own sizes. An unreadable
// folder or entry is passed over, so the result may be lower than the truth but the walk does not
// fail.
Size walk(fs::path const& dir, unsigned depth)
{
    Size total;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return total;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        struct stat st {};
        // lstat describes a link itself, so a link to a directory is counted as a small file and
        // cannot lead the walk out of the tree or round in a loop.
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth < MAX_WALK_DEPTH) {
                auto const inner = walk(it->path(), depth + 1);
                total.bytes += inner.bytes;
                total.sessions += inner.sessions;
            }
            continue;
        }
        total.bytes += static_cast<std::uint64_t>(st.st_size);
        if (it->path().filename() == STATE_FILE)
            total.sessions += 1;
    }
    return total;
}

}

// gz_len starts at 0, so the first append to a fresh state cuts away whatever events file already
// lies in the folder.
State State::fresh(std::string host_id, std::string session_id)
{
    State state;
    state.host_id = std::move(host_id);
    state.session_id = std::move(session_id);
    return state;
}

// For example, "café.1" becomes "caf__1": one "_" for the two bytes of "é" and one for the dot. A
// stray continuation byte with no lead byte gets a "_" of its own.
std::string component(std::string_view id)
{
    std::string out;
    out.reserve(id.size());
    for (std::size_t i = 0; i < id.size();) {
        auto const c = static_cast<unsigned char>(id[i]);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        out.push_back('_');
        // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
        ++i;
        if (c >= 0xC0)
            while (i < id.size() && (static_cast<unsigned char>(id[i]) & 0xC0) == 0x80)
                ++i;
    }
    return out;
}

fs::path root() { return hosts::client_data_dir() / "history"; }

std::optional<fs::path> session_dir(std::string_view host_id, std::string_view session_id)
{
    if (host_id.empty() || session_id.empty())
        return std::nullopt;
    // All slots are looked at before a free one is chosen, since the chat's own record may sit
    // behind a gap: if "a_b" was forgotten, the chat in "a_b.1" must still be found there. The
    // folder is not created here.
    auto const base = root() / component(host_id) / component(session_id);
    std::optional<fs::path> free;
    for (unsigned i = 0; i < MAX_SLOTS; ++i) {
        auto dir = slot(base, i);
        auto record = read_state(dir);
        // A record that could not be read is taken as this chat's: the caller's own read fails too
        // and leaves the copy alone, where choosing another slot would start a second copy.
        if (!record || (*record && holds(**record, host_id, session_id)))
            return dir;
        if (!*record && !free)
            free = std::move(dir);
    }
    return free;
}

std::optional<fs::path> existing_session_dir(std::string_view host_id, std::string_view session_id)
{
    if (host_id.empty() || session_id.empty())
        return std::nullopt;
    auto const base = root() / component(host_id) / component(session_id);
    for (unsigned i = 0; i < MAX_SLOTS; ++i) {
        auto dir = slot(base, i);
        // load_state hides read errors, so an unreadable slot is skipped here, while session_dir
        // settles on it.
        if (auto record = load_state(dir); record && holds(*record, host_id, session_id))
            return dir;
    }
    return std::nullopt;
}

std::optional<State> parse_state(std::string_view text)
{
    auto value = ::json::parse_strict(text);
    if (!value)
        return std::nullopt;
    return state_of(*value);
}

std::expected<std::optional<State>, IoError> read_state(fs::path const& dir)
{
    auto text = read_small_file(dir / STATE_FILE, MAX_STATE_BYTES);
    if (!text) {
        // An oversized record is not ours: it reads as none, like any other broken one.
        if (text.error().kind() == IoError::Kind::invalid_input)
            return std::nullopt;
        return std::unexpected(text.error());
    }
    if (!*text)
        return std::nullopt;
    return parse_state(**text);
}

// Flattens the result: a read error, a missing file and a broken record all come out as nothing.
std::optional<State> load_state(fs::path const& dir) { return read_state(dir).value_or(std::nullopt); }

std::string state_text(State const& state)
{
    nlohmann::ordered_json out;
    out["host_id"] = state.host_id;
    out["session_id"] = state.session_id;
    out["last_seq"] = state.last_seq;
    // An absent value is written as null, which optional_unsigned reads back as absent.
    out["next_offset"] = state.next_offset ? nlohmann::ordered_json(*state.next_offset) : nlohmann::ordered_json();
    out["gz_len"] = state.gz_len;
    // The entry passes through text because the two JSON types order keys differently. Bytes that
    // are not UTF-8 are replaced on the way; the default handler would throw.
    out["meta"] = nlohmann::ordered_json::parse(state.meta.dump(-1, ' ', false, json::error_handler_t::replace));
    out["synced_at_ms"] = state.synced_at_ms;
    out["unlisted_ms"] = state.unlisted_ms ? nlohmann::ordered_json(*state.unlisted_ms) : nlohmann::ordered_json();
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Call it after append_page has succeeded, so the length on disk does not run ahead of the synced
// bytes.
std::expected<void, IoError> save_state(fs::path const& dir, State const& state)
{
    return platform::unix::write_private_file(dir / STATE_FILE, state_text(state));
}

std::string compress_page(std::span<json const> events)
{
    // dump escapes line feeds inside strings, so each event is exactly one line, which is what the
    // reader splits on. No events still give a valid, empty member.
    std::string text;
    for (auto const& event : events) {
        text += event.dump(-1, ' ', false, json::error_handler_t::replace);
        text += '\n';
    }
    z_stream stream {};
    // 15 + 16: a gzip wrapper instead of zlib's own.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
    // A zeroed header carries no time or file name, so the bytes depend only on the events and the
    // zlib in use.
    gz_header header {};
    header.os = 255;
    deflateSetHeader(&stream, &header);
    // Sized after the header is set, so the bound covers it: the single Z_FINISH call below must
    // fit all its output.
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(text.data());
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int const rc = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END)
        throw std::bad_alloc();
    return out;
}

std::expected<void, IoError> append_page(fs::path const& dir, State& state, std::span<json const> events)
{
    // Compressed before the file is opened, so an exception from here leaves the file untouched
    // and no descriptor open.
    auto const member = compress_page(events);
    int const fd = ::open((dir / EVENTS_FILE).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected(IoError::last_os_error());
    auto const fail = [fd] {
        auto error = IoError::last_os_error();
        ::close(fd);
        return std::unexpected(error);
    };
    // off_t is signed; a larger length would turn negative in the cast below.
    if (state.gz_len > static_cast<std::uint64_t>(LLONG_MAX)) {
        ::close(fd);
        return std::unexpected(IoError::from_os(EFBIG));
    }
    int rc;
    do
        rc = ::ftruncate(fd, static_cast<off_t>(state.gz_len));
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return fail();
    if (::lseek(fd, 0, SEEK_END) < 0 || !write_all(fd, member) || ::fdatasync(fd) != 0)
        return fail();
    // close can report a late write error, so gz_len grows only after it succeeds.
    if (::close(fd) != 0)
        return std::unexpected(IoError::last_os_error());
    state.gz_len += member.size();
    return {};
}

std::expected<void, IoError> mark_unlisted(std::string_view host_id, std::set<std::string, std::less<>> const& listed)
{
    std::error_code ec;
    fs::directory_iterator it(root() / component(host_id), ec);
    if (ec)
        return {};
    // Held over the whole walk, so no other holder can change a record between its load and its
    // save here.
    std::scoped_lock lock(STORE);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        auto record = load_state(it->path());
        // The host is compared too, because hosts whose ids clash share this folder. A record
        // already stamped keeps its first time.
        if (!record || record->host_id != host_id || record->unlisted_ms)
            continue;
        if (listed.contains(record->session_id))
            continue;
        record->unlisted_ms = now_ms();
        if (auto saved = save_state(it->path(), *record); !saved)
            return saved;
    }
    return {};
}

// Any doubt means on: a missing, unreadable or broken settings file, or a value that is not a
// boolean, gives true.
bool enabled()
{
    auto text = read_small_file(root() / SETTINGS_FILE, MAX_SETTINGS_BYTES);
    if (!text || !*text)
        return true;
    auto value = ::json::parse_strict(**text);
    if (!value || !value->is_object())
        return true;
    auto it = value->find("enabled");
    if (it == value->end() || !it->is_boolean())
        return true;
    return it->get<bool>();
}

std::expected<void, std::string> set_enabled(bool on)
{
    if (auto made = make_private_dirs(root()); !made)
        return std::unexpected(made.error().to_string());
    // The file is replaced by this one key; anything else it held is dropped.
    auto text = json { { "enabled", on } }.dump();
    if (auto written = platform::unix::write_private_file(root() / SETTINGS_FILE, text); !written)
        return std::unexpected(written.error().to_string());
    return {};
}

bool forgotten(std::string_view host_id, std::string_view session_id)
{
    std::scoped_lock lock(forgotten_mutex);
    if (!forgotten_pairs)
        return false;
    return forgotten_pairs->contains(std::pair<std::string, std::string>(host_id, session_id));
}

void forget(std::string host_id, std::string session_id)
{
    std::scoped_lock lock(forgotten_mutex);
    if (!forgotten_pairs)
        forgotten_pairs.emplace();
    // The set ignores a repeated pair, and nothing here removes one, so a mark lasts until the
    // program ends.
    forgotten_pairs->emplace(std::move(host_id), std::move(session_id));
}

Size dir_size(fs::path const& dir) { return walk(dir, 0); }

std::uint64_t now_ms()
{
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Tries the folder itself first and climbs only when a parent is missing. For /a/b/c with only /a
// present, c fails, the recursive call makes b, and the second mkdir makes c.
std::expected<void, IoError> make_private_dirs(fs::path const& dir)
{
    if (::mkdir(dir.c_str(), 0700) == 0)
        return {};
    if (errno == EEXIST) {
        struct stat st {};
        // stat follows links, so a link to a directory is accepted. An existing directory keeps
        // the mode it has.
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return {};
        return std::unexpected(IoError::from_os(ENOTDIR));
    }
    // The parent tests end the recursion at the filesystem root or at the first part of a relative
    // path.
    if (errno != ENOENT || !dir.has_parent_path() || dir.parent_path() == dir)
        return std::unexpected(IoError::last_os_error());
    if (auto parent = make_private_dirs(dir.parent_path()); !parent)
        return parent;
    // EEXIST counts as success here: someone else may have made the folder since the first try.
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST)
        return {};
    return std::unexpected(IoError::last_os_error());
}

}
