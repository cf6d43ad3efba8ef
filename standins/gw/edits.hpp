// The files the scripted agent writes in a chat's folder, and putting them back: a change is
// planned first (the file as it is, the file as it will be, and the unified diff between them, which
// the approval card shows), written only once it is allowed, and undone from what it replaced.
//
// Only plain files directly in the folder are touched, by a name the agent chose: a name with a
// "/" or a leading ".", a link, or a file over kMaxFileBytes is refused rather than followed.
//
//   auto change = gw::edits::plan_append(folder, "NOTES.md", { "- one more line" });
//   if (change && allowed) gw::edits::write(folder, *change);
//   ...
//   gw::edits::restore(folder, change->path, change->before);   // as it was
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gw::edits {

inline constexpr std::size_t kMaxFileBytes = 256 * 1024;

struct Change {
    std::string path;                  // relative to the folder
    std::optional<std::string> before; // nothing when the file does not exist yet
    std::string after;
    std::string unified; // the diff from `before` to `after`
};

// The file `name` in `folder` with `lines` added at its end (made when missing).
std::expected<Change, std::string> plan_append(std::filesystem::path const& folder, std::string_view name,
    std::vector<std::string> const& lines);

// Writes the change's `after`; the file must still be what the plan read.
std::expected<void, std::string> write(std::filesystem::path const& folder, Change const& change);

// Puts `name` back to `before`, removing it when it did not exist.
std::expected<void, std::string> restore(std::filesystem::path const& folder, std::string_view name,
    std::optional<std::string> const& before);

// A unified diff (with "a/" and "b/" prefixes) from `before` to `after` where `after` is `before`
// with lines added at the end; the last lines of `before` are kept as context.
std::string append_diff(std::string_view path, std::optional<std::string> const& before, std::string const& after);

} // namespace gw::edits
