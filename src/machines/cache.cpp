/*
 * Turns JSON into lists of account machines, keeps the last list in a file and prepares it for the
 * shell. The site's reply goes through read_wire_machines, which checks its form, and from_wire,
 * which normalises ids and labels; MachineCache then stores such a list and reads it back through
 * its own stricter reader. Both readers use Fields, so their faults are worded alike. One mutex
 * covers writing and removing the file, another the in-memory session whose values view() adds to
 * a list.
 */
#include "machines/cache.hpp"

#include "hosts/data_dir.hpp"
#include "hosts/data_file.hpp"
#include "hosts/host_id.hpp"
#include "logging/log.hpp"
#include "pairings/pairing_string.hpp"
#include "platform/unix/unix.hpp"
#include "rt/try.hpp"
#include "shell/shell.hpp"

#include <p2p/keys.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <limits>

namespace machines {

namespace {

using Json = nlohmann::json;

// The logger is fetched on first use rather than during static initialisation, and the language
// makes that first use thread-safe.
std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("machines");
    return log;
}

// Held while the cache file is written or removed, so that a sign-out never meets a half-made list.
std::mutex CACHE_LOCK;

// Guards SESSION. LockedSession takes it, so code that already holds a session must not ask for
// another: the mutex is not recursive.
std::mutex SESSION_LOCK;
Session SESSION;

// Words a JSON type for error messages. The default branch takes in signed and unsigned integers,
// which the JSON library keeps as separate types.
std::string kind_of(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return "a boolean";
    case Json::value_t::string:
        return "a string";
    case Json::value_t::array:
        return "an array";
    case Json::value_t::object:
        return "an object";
    case Json::value_t::number_float:
        return "a floating point number";
    default:
        return "an integer";
    }
}

// Reads the fields of one record, each fault worded with where it is. A record is an object, or
// an array of its values in the order of `names` that may stop after any of them: the values it
// leaves out are absent.
class Fields {
public:
    // Keeps a reference to `record`, which must outlive this object. `where` is put directly
    // before each message, so it is either empty or ends in its own separator, as in "machine 3:
    // ". The order of `names` matters for array records, where it gives each value its meaning.
    Fields(Json const& record, std::string where, std::initializer_list<char const*> names)
        : m_object(record)
        , m_where(std::move(where))
        , m_names(names)
    {
    }

    // Whether the record is an object, or an array of no more values than it has fields.
    std::expected<void, std::string> shape() const
    {
        // Callers check this first because find() on a string or number would simply find nothing,
        // and the fault would be reported as a missing field. For the five wire fields, an array
        // of six values gives "invalid length 6, expected at most 5 values".
        if (m_object.is_object())
            return {};
        if (!m_object.is_array())
            return std::unexpected(fmt::format("{}invalid type: {}, expected an object", m_where, kind_of(m_object)));
        if (m_object.size() > m_names.size())
            return std::unexpected(fmt::format("{}invalid length {}, expected at most {} values", m_where,
                m_object.size(), m_names.size()));
        return {};
    }

    // The member, or nothing when it is absent.
    Json const* find(char const* key) const
    {
        if (m_object.is_array()) {
            // The name's position is the value's index. With names id, host_id, label and the
            // array ["ab", "p2p:ab"], "label" has index 2, which is past the end, so it is absent.
            // A key that is not in `names` gets the index m_names.size(), which shape() has made
            // sure is past the end too. The string_view makes the comparison one of text, not of
            // pointers.
            auto const at = std::ranges::find_if(m_names, [&](char const* name) { return std::string_view(name) == key; });
            auto const index = static_cast<std::size_t>(at - m_names.begin());
            return index < m_object.size() ? &m_object[index] : nullptr;
        }
        auto it = m_object.find(key);
        return it == m_object.end() ? nullptr : &*it;
    }

    std::string missing(char const* key) const { return fmt::format("{}missing field `{}`", m_where, key); }

    // Gives, for example, "machine 2: invalid type for `online`: null, expected a boolean".
    std::string wrong(char const* key, Json const& value, char const* expected) const
    {
        return fmt::format("{}invalid type for `{}`: {}, expected {}", m_where, key, kind_of(value), expected);
    }

    // A required string: null counts as present with the wrong type, so it is refused with a
    // different message than absence.
    std::expected<std::string, std::string> text(char const* key) const
    {
        auto const* value = find(key);
        if (!value)
            return std::unexpected(missing(key));
        if (!value->is_string())
            return std::unexpected(wrong(key, *value, "a string"));
        return value->get<std::string>();
    }

    // Absent and null both give an empty optional; another non-string value is an error.
    std::expected<std::optional<std::string>, std::string> optional_text(char const* key) const
    {
        auto const* value = find(key);
        if (!value || value->is_null())
            return std::optional<std::string>();
        if (!value->is_string())
            return std::unexpected(wrong(key, *value, "a string or null"));
        return std::optional<std::string>(value->get<std::string>());
    }

    // `when_absent` stands in for a missing member only, and nullopt makes the member required. An
    // explicit null is a type error in both cases.
    std::expected<bool, std::string> flag(char const* key, std::optional<bool> when_absent) const
    {
        auto const* value = find(key);
        if (!value) {
            if (when_absent)
                return *when_absent;
            return std::unexpected(missing(key));
        }
        if (!value->is_boolean())
            return std::unexpected(wrong(key, *value, "a boolean"));
        return value->get<bool>();
    }

    std::expected<std::int64_t, std::string> integer(char const* key) const
    {
        auto const* value = find(key);
        if (!value)
            return std::unexpected(missing(key));
        return integer_value(key, *value);
    }

    std::expected<std::optional<std::int64_t>, std::string> optional_integer(char const* key) const
    {
        auto const* value = find(key);
        if (!value || value->is_null())
            return std::optional<std::int64_t>();
        auto read = integer_value(key, *value);
        if (!read)
            return std::unexpected(std::move(read).error());
        return std::optional<std::int64_t>(*read);
    }

    // One item that is not a string fails the whole list, and the message names that item's type.
    // With `required` false an absent list is empty, but null is still refused.
    std::expected<std::vector<std::string>, std::string> texts(char const* key, bool required) const
    {
        auto const* value = find(key);
        if (!value) {
            if (required)
                return std::unexpected(missing(key));
            return std::vector<std::string>();
        }
        if (!value->is_array())
            return std::unexpected(wrong(key, *value, "an array of strings"));
        std::vector<std::string> out;
        for (auto const& item : *value) {
            if (!item.is_string())
                return std::unexpected(wrong(key, item, "an array of strings"));
            out.push_back(item.get<std::string>());
        }
        return out;
    }

private:
    std::expected<std::int64_t, std::string> integer_value(char const* key, Json const& value) const
    {
        // Unsigned values must be tested first, because is_number_integer() is true for them as
        // well and a direct read as int64 would turn large ones negative. 9223372036854775807 is
        // accepted, one more is out of range.
        if (value.is_number_unsigned()) {
            if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::unexpected(fmt::format("{}`{}` is out of the range of a signed 64-bit integer", m_where, key));
            return static_cast<std::int64_t>(value.get<std::uint64_t>());
        }
        if (value.is_number_integer())
            return value.get<std::int64_t>();
        // Reached by floating point numbers too, so 1.0 is refused rather than rounded.
        return std::unexpected(wrong(key, value, "an integer"));
    }

    Json const& m_object;
    std::string m_where;
    std::vector<char const*> m_names; // the record's fields in their order
};

// Stricter than the reader for the site's reply: label, relays and online must be there, since
// ordered() writes them for each machine. Only last_seen_at_ms may be absent or null. The names
// are in the order in which ordered() writes them.
std::expected<AccountMachine, std::string> read_account_machine(Json const& value, std::size_t index)
{
    Fields const fields(value, fmt::format("machine {}: ", index),
        {"id", "host_id", "label", "relays", "online", "last_seen_at_ms"});
    TRY(fields.shape());
    auto id = TRY(fields.text("id"));
    auto host_id = TRY(fields.text("host_id"));
    auto label = TRY(fields.text("label"));
    auto relays = TRY(fields.texts("relays", true));
    auto online = TRY(fields.flag("online", std::nullopt));
    auto last_seen = TRY(fields.optional_integer("last_seen_at_ms"));
    return AccountMachine {std::move(id), std::move(host_id), std::move(label), std::move(relays), online, last_seen};
}

std::expected<CacheFile, std::string> read_cache_file(Json const& value)
{
    // Only an object will do at the top level, although Fields could also read an array. That is
    // why shape() is not called here.
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected an object", kind_of(value)));
    Fields const fields(value, "", {"site_origin", "user_id", "fetched_at_ms", "machines"});
    auto site_origin = TRY(fields.text("site_origin"));
    auto user_id = TRY(fields.text("user_id"));
    auto fetched_at_ms = TRY(fields.integer("fetched_at_ms"));
    auto const* list = fields.find("machines");
    if (!list)
        return std::unexpected(fields.missing("machines"));
    if (!list->is_array())
        return std::unexpected(fields.wrong("machines", *list, "an array"));
    CacheFile file {std::move(site_origin), std::move(user_id), fetched_at_ms, {}};
    // A malformed machine fails the whole file, while one with mismatched ids is merely left out.
    // `i` counts positions in the file, so skipped entries don't shift the numbers in later
    // messages.
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto machine = TRY(read_account_machine((*list)[i], i));
        // A host id that names another endpoint than the entry's id would dial that other machine
        // for this one: such an entry is no machine of this list.
        if (hosts::canonical_host_id(machine.host_id) != hosts::canonical_host_id("p2p:" + machine.id))
            continue;
        file.machines.push_back(std::move(machine));
    }
    return file;
}

// Only the id is required. An absent label is left for from_wire to fill in, absent relays become
// an empty list, and a machine without `online` counts as offline.
std::expected<WireMachine, std::string> read_wire_machine(Json const& value, std::size_t index)
{
    Fields const fields(value, fmt::format("machine {}: ", index), {"id", "label", "relays", "online", "last_seen_at_ms"});
    TRY(fields.shape());
    auto id = TRY(fields.text("id"));
    auto label = TRY(fields.optional_text("label"));
    auto relays = TRY(fields.texts("relays", false));
    auto online = TRY(fields.flag("online", false));
    auto last_seen = TRY(fields.optional_integer("last_seen_at_ms"));
    return WireMachine {std::move(id), std::move(label), std::move(relays), online, last_seen};
}

// An ordered_json keeps members in the order they are assigned, so the order of these lines is the
// order in the file. An unknown last_seen_at_ms is written as null, which the reader takes as
// absent.
nlohmann::ordered_json ordered(AccountMachine const& machine)
{
    nlohmann::ordered_json out;
    out["id"] = machine.id;
    out["host_id"] = machine.host_id;
    out["label"] = machine.label;
    out["relays"] = machine.relays;
    out["online"] = machine.online;
    out["last_seen_at_ms"] = machine.last_seen_at_ms ? nlohmann::ordered_json(*machine.last_seen_at_ms) : nullptr;
    return out;
}

// The first `count` characters of `text` (whole UTF-8 sequences).
std::string first_characters(std::string_view text, std::size_t count)
{
    // `end` counts bytes and `taken` characters. Each round takes one byte, then its continuation
    // bytes (10xxxxxx): for c3 a9 with a count of 1, `end` goes to 1 and then to 2. Text shorter
    // than `count` is returned whole.
    std::size_t end = 0;
    for (std::size_t taken = 0; end < text.size() && taken < count; ++taken) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
            ++end;
    }
    return std::string(text.substr(0, end));
}

// Changes A to Z only, whatever the locale, and leaves the bytes of multi-byte characters as they
// are.
std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}

// The JSON library finds this overload by argument type, which is how the AccountMachines
// conversion below can pass its whole vector of machines.
void to_json(nlohmann::json& out, AccountMachine const& machine)
{
    out = {
        {"id", machine.id},
        {"host_id", machine.host_id},
        {"label", machine.label},
        {"relays", machine.relays},
        {"online", machine.online},
        {"last_seen_at_ms", machine.last_seen_at_ms ? nlohmann::json(*machine.last_seen_at_ms) : nlohmann::json(nullptr)},
    };
}

// One malformed machine rejects the whole reply, with its zero-based position in the error.
// Whether an id is really an endpoint id is not judged here; from_wire does that and skips only
// the entry concerned.
std::expected<WireMachines, std::string> read_wire_machines(nlohmann::json const& value)
{
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected an object", kind_of(value)));
    auto const list = value.find("machines");
    if (list == value.end())
        return std::unexpected(std::string("missing field `machines`"));
    if (!list->is_array())
        return std::unexpected(fmt::format("invalid type for `machines`: {}, expected an array", kind_of(*list)));
    WireMachines wire;
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto machine = read_wire_machine((*list)[i], i);
        if (!machine)
            return std::unexpected(std::move(machine).error());
        wire.machines.push_back(std::move(*machine));
    }
    return wire;
}

// Keeps the site's order and doesn't merge repeated ids.
std::vector<AccountMachine> from_wire(WireMachines const& wire)
{
    std::vector<AccountMachine> machines;
    for (auto const& entry : wire.machines) {
        // 1-2. The id, trimmed and lower-cased, must be an endpoint id.
        auto const written = lower_ascii(pairings::trim_whitespace(entry.id));
        auto const key = p2p::PublicKey::parse(written);
        if (!key) {
            LOG()->warn("account machines: the site listed a machine with a bad id; skipping it id={} err={}", written,
                key.error());
            continue;
        }
        // 3-4. Keyed by the canonical id; the label falls back to the id's first characters.
        auto const id = key->to_string();
        // A label of nothing but whitespace is empty after trimming, so it gets the same fallback
        // as an absent one.
        std::string label;
        if (entry.label)
            label = std::string(pairings::trim_whitespace(*entry.label));
        if (label.empty())
            label = first_characters(id, 8);
        // Both ids are built from the same canonical key, so the entry passes the check in
        // read_cache_file when the saved list is loaded again.
        machines.push_back(AccountMachine {id, "p2p:" + id, std::move(label), entry.relays, entry.online,
            entry.last_seen_at_ms});
    }
    return machines;
}

bool same_origin(std::string_view a, std::string_view b)
{
    while (a.ends_with('/'))
        a.remove_suffix(1);
    while (b.ends_with('/'))
        b.remove_suffix(1);
    return a == b;
}

MachineCache::MachineCache()
    : m_path(hosts::client_data_dir() / "account_machines.json")
{
}

MachineCache::MachineCache(std::filesystem::path path)
    : m_path(std::move(path))
{
}

// Takes no lock and reports no error to the caller. Valid JSON with the wrong fields is turned
// into the damaged state, so it shares the warning with a file that could not be parsed. States
// other than ok and damaged give nothing without a log line.
std::optional<CacheFile> MachineCache::load() const
{
    auto file = hosts::read_data_file(m_path);
    if (file.state == hosts::DataFile::State::ok) {
        auto record = read_cache_file(file.value);
        if (record)
            return std::move(*record);
        file.error = std::move(record).error();
        file.state = hosts::DataFile::State::damaged;
    }
    if (file.state == hosts::DataFile::State::damaged)
        LOG()->warn("account_machines.json failed to parse; ignoring it err={} path={}", file.error, m_path.string());
    return std::nullopt;
}

// Compares the site only. A caller that needs the list of one user must compare the record's
// user_id itself.
std::optional<CacheFile> MachineCache::load_for_site(std::string_view site_origin) const
{
    auto record = load();
    if (!record || !same_origin(record->site_origin, site_origin))
        return std::nullopt;
    return record;
}

// Lets a caller hold the lock across a check of its own and save_locked(). While holding it, the
// caller must not use save(), remove() or forget_cache(), which lock the same non-recursive mutex.
std::mutex& cache_lock() { return CACHE_LOCK; }

std::expected<void, std::string> MachineCache::save(CacheFile const& file) const
{
    std::scoped_lock lock(CACHE_LOCK);
    return save_locked(file);
}

// The caller must hold cache_lock(). The file is written from `file` alone, so the previous list
// is replaced, not merged.
std::expected<void, std::string> MachineCache::save_locked(CacheFile const& file) const
{
    nlohmann::ordered_json out;
    out["site_origin"] = file.site_origin;
    out["user_id"] = file.user_id;
    out["fetched_at_ms"] = file.fetched_at_ms;
    out["machines"] = nlohmann::ordered_json::array();
    for (auto const& machine : file.machines)
        out["machines"].push_back(ordered(machine));
    // Labels and relays come from outside and may hold invalid UTF-8, on which dump() throws by
    // default. With `replace`, the bad bytes become U+FFFD and the save goes on.
    auto const text = out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    auto written = hosts::write_data_file(m_path, text, false);
    if (!written)
        return std::unexpected("saving the machine list: " + written.error());
    return {};
}

void MachineCache::remove() const
{
    std::scoped_lock lock(CACHE_LOCK);
    // A file that is already gone is the wanted result, so ENOENT is no failure. Other failures
    // are only logged, and the caller isn't told.
    if (std::remove(m_path.c_str()) != 0 && errno != ENOENT)
        LOG()->warn("could not delete account_machines.json err={}", platform::unix::IoError::last_os_error().to_string());
}

// Access to SESSION lasts as long as this object does, so hold it briefly and keep no reference
// into the session after it is gone.
LockedSession::LockedSession()
    : m_lock(SESSION_LOCK)
    , m_session(SESSION)
{
}

// Works on the default path in the client data directory. The cache lock is released before the
// session lock is taken, so the two are never nested here. The session's local_endpoint_id is
// kept.
void forget_cache()
{
    MachineCache().remove();
    // The temporary holds the session lock until the end of this statement.
    session()->link_error.reset();
}

// All five members are written each time, with null for an unset one, so a reader can tell "no
// value" from a changed format.
void to_json(nlohmann::json& out, AccountMachines const& view)
{
    auto optional = [](auto const& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); };
    out = {
        {"machines", view.machines},
        {"fetched_at_ms", optional(view.fetched_at_ms)},
        {"error", optional(view.error)},
        {"local_endpoint_id", optional(view.local_endpoint_id)},
        {"link_error", optional(view.link_error)},
    };
}

// Joins a list and its fetch result with what the session remembers. It locks the session itself,
// so it must not be called while a LockedSession is held.
AccountMachines view(std::vector<AccountMachine> machines, std::optional<std::int64_t> fetched_at_ms,
    std::optional<std::string> error)
{
    Session remembered;
    {
        // The inner scope limits the lock to the copy. The strings are then moved out of that
        // copy, which leaves the shared session as it was.
        auto locked = session();
        remembered = *locked;
    }
    return {std::move(machines), fetched_at_ms, std::move(error), std::move(remembered.local_endpoint_id),
        std::move(remembered.link_error)};
}

// A standard exception from the conversion or from emitting is logged and goes no further, so the
// caller carries on as if the event had been sent.
void emit(shell::AppHandle const& app, AccountMachines const& view)
{
    try {
        app.emit("account-machines-changed", nlohmann::json(view));
    } catch (std::exception const& e) {
        LOG()->warn("failed to emit account-machines-changed err={}", e.what());
    }
}

}
