/*
 * Turns JSON fault settings into a `Faults` value, accepting an object only if every member in it
 * is known and valid. `parse_faults` checks one object and reports the first problem as text,
 * handing nested members to the `read_*` helpers. `load_faults` lays the members of `faults.json`
 * in the data directory over a base object and parses the result. If the file can't be used it
 * goes back to the base alone, and if that doesn't parse either, to a default `Faults`, so its
 * caller gets a value rather than a parse error.
 */
#include "faults.hpp"

#include <fstream>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "log.hpp"

namespace gw {

namespace {

using nlohmann::json;

// A fault file is a few lines; anything much larger is not one.
constexpr std::uintmax_t kMaxFaultFileBytes = 1 << 20;

// Upper bounds that keep a mistyped number from wedging a test run for days.
constexpr std::uint64_t kMaxPauseMs = 600'000;

std::expected<bool, std::string> read_flag(json const& value, std::string_view name)
{
    if (!value.is_boolean())
        return std::unexpected(fmt::format("`{}` must be true or false", name));
    return value.get<bool>();
}

// Accepts 0 to `max` inclusive. A non-negative value may be stored as signed when the JSON was
// built in code from an int, so both integer kinds are allowed. The sign is tested before the
// unsigned conversion, which would turn -1 into 18446744073709551615. Floats are refused, even
// 5.0.
std::expected<std::uint64_t, std::string> read_number(json const& value, std::string_view name, std::uint64_t max)
{
    bool const whole = value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    if (!whole || value.get<std::uint64_t>() > max)
        return std::unexpected(fmt::format("`{}` must be an integer from 0 to {}", name, max));
    return value.get<std::uint64_t>();
}

std::expected<Trickle, std::string> read_trickle(json const& value)
{
    if (!value.is_object())
        return std::unexpected("`trickle` must be an object");
    // Members absent from the object keep the defaults of `Trickle`.
    Trickle trickle;
    for (auto const& [key, member] : value.items()) {
        if (key == "min_bytes") {
            auto n = read_number(member, "trickle.min_bytes", std::uint64_t { 1 } << 32);
            if (!n)
                return std::unexpected(n.error());
            trickle.min_bytes = *n;
        } else if (key == "chunk_bytes") {
            auto n = read_number(member, "trickle.chunk_bytes", 1 << 20);
            if (!n)
                return std::unexpected(n.error());
            // `read_number` lets 0 through, so the lower bound of 1 needs its own test.
            if (*n == 0)
                return std::unexpected("`trickle.chunk_bytes` must be at least 1");
            trickle.chunk_bytes = *n;
        } else if (key == "pause_ms") {
            auto n = read_number(member, "trickle.pause_ms", kMaxPauseMs);
            if (!n)
                return std::unexpected(n.error());
            // The cast loses nothing: `read_number` has already capped the value at 600000.
            trickle.pause_ms = static_cast<std::uint32_t>(*n);
        } else {
            return std::unexpected(fmt::format("unknown member `trickle.{}`", key));
        }
    }
    return trickle;
}

std::expected<std::map<std::string, rpc::Error, std::less<>>, std::string> read_errors(json const& value)
{
    if (!value.is_object())
        return std::unexpected("`errors` must be an object of method names");
    std::map<std::string, rpc::Error, std::less<>> errors;
    for (auto const& [method, entry] : value.items()) {
        // The order of these tests matters: `entry` is const, and `[]` on a const object requires
        // the key to exist, so `contains` has to come first.
        if (!entry.is_object() || !entry.contains("code") || !entry["code"].is_number_integer())
            return std::unexpected(fmt::format("`errors.{}` must be an object with an integer `code`", method));
        // The stock text stays unless the entry has its own `message`.
        rpc::Error error { entry["code"].get<int>(), "injected fault" };
        if (auto message = entry.find("message"); message != entry.end()) {
            if (!message->is_string())
                return std::unexpected(fmt::format("`errors.{}.message` must be a string", method));
            error.message = message->get<std::string>();
        }
        errors.emplace(method, std::move(error));
    }
    return errors;
}

// Below what the daemon queues for one peer before it gives up on it.
constexpr std::uint64_t kMaxLongResultBytes = std::uint64_t { 60 } << 20;

std::expected<std::map<std::string, std::size_t, std::less<>>, std::string> read_long_results(json const& value)
{
    if (!value.is_object())
        return std::unexpected("`long_results` must be an object of method names");
    std::map<std::string, std::size_t, std::less<>> sizes;
    for (auto const& [method, entry] : value.items()) {
        // The limit is inclusive: 60 << 20 is 62914560 bytes. The formatted name is a temporary,
        // which lives until the call returns.
        auto n = read_number(entry, fmt::format("long_results.{}", method), kMaxLongResultBytes);
        if (!n)
            return std::unexpected(n.error());
        sizes.emplace(method, static_cast<std::size_t>(*n));
    }
    return sizes;
}

// Errors here leave out the path; `load_faults` adds it when logging.
std::expected<json, std::string> read_fault_file(std::filesystem::path const& path)
{
    std::error_code ec;
    auto const size = std::filesystem::file_size(path, ec);
    if (ec)
        return std::unexpected(ec.message());
    // Checked before reading, so an oversized file is not pulled into memory. Exactly 1048576
    // bytes still passes.
    if (size > kMaxFaultFileBytes)
        return std::unexpected(fmt::format("larger than {} bytes", kMaxFaultFileBytes));
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected("cannot be opened");
    // The extra parentheses around the first iterator stop this line from being parsed as a
    // function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With `false` as the last argument, a syntax error yields a discarded value instead of an
    // exception.
    auto value = json::parse(text, nullptr, false);
    if (value.is_discarded())
        return std::unexpected("not JSON");
    if (!value.is_object())
        return std::unexpected("not a JSON object");
    return value;
}

} // namespace

std::expected<Faults, std::string> parse_faults(json const& object)
{
    if (!object.is_object())
        return std::unexpected("the faults must be a JSON object");
    Faults faults;
    for (auto const& [key, value] : object.items()) {
        // Outcome of this one member. The lambdas and branches below record a failure here, and
        // the check at the end of the loop body turns it into the return value.
        std::expected<void, std::string> step {};
        auto flag = [&](bool& target) {
            auto v = read_flag(value, key);
            if (v)
                target = *v;
            else
                step = std::unexpected(v.error());
        };
        auto millis = [&](std::uint32_t& target) {
            auto v = read_number(value, key, kMaxPauseMs);
            if (v)
                target = static_cast<std::uint32_t>(*v);
            else
                step = std::unexpected(v.error());
        };
        if (key == "silent") {
            flag(faults.silent);
        } else if (key == "refuse") {
            flag(faults.refuse);
        } else if (key == "crlf") {
            flag(faults.crlf);
        } else if (key == "split_lines") {
            flag(faults.split_lines);
        } else if (key == "split_pause_ms") {
            millis(faults.split_pause_ms);
        } else if (key == "delay_ms") {
            millis(faults.delay_ms);
        } else if (key == "garbage") {
            // A value that isn't a string compares unequal to both words and so ends in the error
            // branch.
            if (value == "text")
                faults.garbage = Garbage::text;
            else if (value == "bytes")
                faults.garbage = Garbage::bytes;
            else
                step = std::unexpected(std::string("`garbage` must be \"text\" or \"bytes\""));
        } else if (key == "close_after_lines") {
            auto v = read_number(value, key, std::numeric_limits<std::uint32_t>::max());
            if (v)
                faults.close_after_lines = *v;
            else
                step = std::unexpected(v.error());
        } else if (key == "trickle") {
            auto v = read_trickle(value);
            if (v)
                faults.trickle = *v;
            else
                step = std::unexpected(v.error());
        } else if (key == "errors") {
            auto v = read_errors(value);
            if (v)
                faults.errors = std::move(*v);
            else
                step = std::unexpected(v.error());
        } else if (key == "long_results") {
            auto v = read_long_results(value);
            if (v)
                faults.long_results = std::move(*v);
            else
                step = std::unexpected(v.error());
        } else {
            step = std::unexpected(fmt::format("unknown member `{}`", key));
        }
        // The first failure ends the parse and drops what was already set. Members are visited in
        // key order, so {"silent": 1, "crlf": 1} reports `crlf`.
        if (!step)
            return std::unexpected(step.error());
    }
    return faults;
}

Faults load_faults(std::filesystem::path const& data_dir, json const& base)
{
    static auto const log = logger("gw.faults");
    // A base that isn't an object counts as empty, and one that fails to parse gives the defaults
    // without a log line.
    auto fallback = [&] {
        auto faults = parse_faults(base.is_object() ? base : json::object());
        return faults ? *faults : Faults {};
    };

    auto const path = data_dir / "faults.json";
    std::error_code ec;
    // With `ec` passed, a failed lookup returns false rather than throwing, and is treated like a
    // missing file.
    if (!std::filesystem::exists(path, ec))
        return fallback();
    auto file = read_fault_file(path);
    if (!file) {
        log->warn("ignoring fault file {}: {}", path.string(), file.error());
        return fallback();
    }
    // The merge is shallow: a file member replaces the whole base member. Base `trickle`
    // {"pause_ms": 5} with file `trickle` {"chunk_bytes": 16} leaves `pause_ms` at its default. A
    // null in the file doesn't remove a base member; it fails validation.
    json merged = base.is_object() ? base : json::object();
    for (auto const& [key, value] : file->items())
        merged[key] = value;
    // Parsing comes after the merge, so a base member the file overrides is never checked. One bad
    // member in the file discards all of the file's settings.
    auto faults = parse_faults(merged);
    if (!faults) {
        log->warn("ignoring fault file {}: {}", path.string(), faults.error());
        return fallback();
    }
    return *faults;
}

} // namespace gw
