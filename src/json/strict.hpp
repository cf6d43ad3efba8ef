// The strict JSON reader and the pretty writer of the client's files. The reader refuses what a
// lenient parse would quietly accept: a key given twice in one object (the last would win), and
// nesting beyond a bound. Numbers keep the kind the text gives them: a negative integer, a
// non-negative integer and a number with a fraction or exponent (2.0 stays a float).
//
//   auto file = json::read_file_strict(dir / "pairings.json", 1 << 20);
//   if (!file) LOG->warn("pairings.json unreadable: {}", file.error());
//   else if (*file) use(**file);                       // nullopt: there is no such file
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace json {

inline constexpr std::size_t DEFAULT_MAX_DEPTH = 128;

// How a key given twice in one object is taken.
enum class RepeatedKeys {
    refused,          // anywhere: the text does not parse
    later_at_the_top, // in the outermost object the later value replaces the earlier; refused below it
};

// Parses one JSON text (nothing but whitespace may follow it, a NUL byte included). Errors: the parser's description
// ("parse error at line 1, column 2: ..."), "duplicate key \"k\"" or "nesting deeper than N levels".
std::expected<nlohmann::json, std::string> parse_strict(std::string_view text, std::size_t max_depth = DEFAULT_MAX_DEPTH,
    RepeatedKeys repeated = RepeatedKeys::refused);

// Reads and parses a whole file of at most `max_bytes` bytes. A file that does not exist is not an
// error: the result is then an empty optional. Errors: the system's ("Permission denied (os error
// 13)"), "file is larger than N bytes", or those of parse_strict. Blocks; any thread.
std::expected<std::optional<nlohmann::json>, std::string> read_file_strict(std::filesystem::path const& path,
    std::size_t max_bytes, std::size_t max_depth = DEFAULT_MAX_DEPTH);

// The text the client writes its files with: two spaces of indent, ": " after a key, keys in
// ascending byte order, no final newline; a string that is not UTF-8 has its bad bytes replaced
// by U+FFFD.
std::string pretty(nlohmann::json const& value);

}
