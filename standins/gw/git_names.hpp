// The names a client hands the daemon that end up in git or in the filesystem: the branch of a new
// worktree and the name of a new folder. Each check says why a name is refused, as the end of a
// sentence the caller begins with the parameter's name, so that a leading "-" never reaches git as
// an option and ".." never leads out of a folder.
//
//   if (auto why = gw::names::branch_name_error(branch))
//       return invalid("worktree", fmt::format("has a `branch` that {}", *why));
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace gw::names {

// The longest branch or folder name taken, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

// Why `name` is no branch name that git would take (the rules of `git check-ref-format --branch`,
// and at most 255 bytes), as the end of a sentence ("must not contain \"..\""); nothing when it
// is one.
std::optional<std::string> branch_name_error(std::string_view name);

// Why `name` cannot be the name of a new folder inside another: empty, "/" or ".." in it, a NUL,
// or over 255 bytes; nothing when it can.
std::optional<std::string> folder_name_error(std::string_view name);

} // namespace gw::names
