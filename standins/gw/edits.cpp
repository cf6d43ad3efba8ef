/*
 * Appends lines to a file in a chat's folder in two steps, so that a change can be shown before it
 * is made. Planning reads the file and returns the old text, the new text and a diff without
 * writing anything; applying goes ahead only if the file still holds the old text, and restoring
 * puts the old text back. Throughout, an absent old text means the file did not exist, which is
 * not the same as an empty file.
 */
#include "edits.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace gw::edits {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kContextLines = 3;

std::expected<stdfs::path, std::string> target_of(stdfs::path const& folder, std::string_view name)
{
    // The empty test comes first because front() needs a character. Refusing a leading dot also
    // covers "." and "..", and without slashes the name stays directly inside the folder.
    if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return std::unexpected(fmt::format("“{}” is no plain file name", name));
    std::error_code ec;
    if (!stdfs::is_directory(folder, ec))
        return std::unexpected(fmt::format("the chat's folder {} does not exist", folder.string()));
    return folder / std::string(name);
}

// The file's text; nothing when it does not exist.
std::expected<std::optional<std::string>, std::string> read_current(stdfs::path const& target)
{
    std::error_code ec;
    // Looks at the link itself, not at what it points to, so a symbolic link is refused below as
    // not regular.
    auto const status = stdfs::symlink_status(target, ec);
    if (ec || status.type() == stdfs::file_type::not_found)
        return std::optional<std::string>();
    if (status.type() != stdfs::file_type::regular)
        return std::unexpected(fmt::format("{} is not a plain file", target.string()));
    auto const size = stdfs::file_size(target, ec);
    if (ec)
        return std::unexpected(fmt::format("cannot read {}: {}", target.string(), ec.message()));
    // Tested before reading, so a large file is not loaded into memory.
    if (size > kMaxFileBytes)
        return std::unexpected(fmt::format("{} is larger than {} KiB", target.string(), kMaxFileBytes / 1024));
    std::ifstream in(target, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file sets the fail bit on `text`, not on `in`, so it passes and gives an empty
    // string. A file that could not be opened fails here.
    if (!in.good() && !in.eof())
        return std::unexpected(fmt::format("cannot read {}", target.string()));
    return std::optional(text.str());
}

std::expected<void, std::string> write_text(stdfs::path const& target, std::string const& text)
{
    // Written beside the target, so the rename stays within one directory and replaces the file in
    // one step. If anything fails before that, the target keeps its old text.
    auto const temporary = stdfs::path(target.string() + ".kest-tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Buffered text may fail only when it is written out, so flush before asking for the
        // state.
        out.flush();
        if (!out.good()) {
            std::error_code ignored;
            stdfs::remove(temporary, ignored);
            return std::unexpected(fmt::format("cannot write {}", target.string()));
        }
    }
    std::error_code ec;
    stdfs::rename(temporary, target, ec);
    if (ec) {
        std::error_code ignored;
        stdfs::remove(temporary, ignored);
        return std::unexpected(fmt::format("cannot write {}: {}", target.string(), ec.message()));
    }
    return {};
}

std::vector<std::string_view> lines_of(std::string_view text)
{
    // The views point into the caller's text, which must outlive them. "a\nb\n" gives a and b with
    // no empty third line, and an empty text gives none.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto const end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A hunk's range as git writes it: the count is left out when it is 1.
std::string range(std::size_t start, std::size_t count)
{
    return count == 1 ? fmt::format("{}", start) : fmt::format("{},{}", start, count);
}

} // namespace

std::string append_diff(std::string_view path, std::optional<std::string> const& before, std::string const& after)
{
    auto const old_lines = before ? lines_of(*before) : std::vector<std::string_view> {};
    auto const new_lines = lines_of(after);
    // Every line is new: a one-line file gets "@@ -0,0 +1 @@", a two-line file "@@ -0,0 +1,2 @@".
    if (!before) {
        std::string diff = fmt::format("--- /dev/null\n+++ b/{}\n@@ -0,0 +{} @@\n", path, range(1, new_lines.size()));
        for (auto line : new_lines)
            diff += fmt::format("+{}\n", line);
        return diff;
    }
    // A last line without its line break changes too: it gains one.
    bool const open_end = !before->empty() && before->back() != '\n';
    // `after` must begin with the old text, or the counts below do not hold. Ten closed lines plus
    // one new one give kept 10, first 7 and "@@ -8,3 +8,4 @@". Four lines with the last one open,
    // plus one, give kept 3, first 0 and "@@ -1,4 +1,5 @@".
    std::size_t const kept = old_lines.size() - (open_end ? 1 : 0);
    std::size_t const context = std::min(kContextLines, kept);
    std::size_t const first = kept - context; // index of the first line shown
    std::size_t const old_count = old_lines.size() - first;
    std::size_t const new_count = new_lines.size() - first;
    // An empty old file has no first line to name, so its range is written 0,0.
    std::string diff = fmt::format("--- a/{}\n+++ b/{}\n@@ -{} +{} @@\n", path, path, range(old_count == 0 ? first : first + 1, old_count),
        range(first + 1, new_count));
    for (std::size_t i = first; i < kept; ++i)
        diff += fmt::format(" {}\n", old_lines[i]);
    if (open_end)
        diff += fmt::format("-{}\n\\ No newline at end of file\n", old_lines.back());
    // Starts at `kept`, so an open last line removed above comes back here with its line break.
    for (std::size_t i = kept; i < new_lines.size(); ++i)
        diff += fmt::format("+{}\n", new_lines[i]);
    return diff;
}

std::expected<Change, std::string> plan_append(stdfs::path const& folder, std::string_view name, std::vector<std::string> const& lines)
{
    auto target = target_of(folder, name);
    if (!target)
        return std::unexpected(target.error());
    auto current = read_current(*target);
    if (!current)
        return std::unexpected(current.error());
    Change change { std::string(name), *current, current->value_or(""), {} };
    // Closes an open last line, so that the first new line does not run on from it. An empty text
    // needs no break.
    if (!change.after.empty() && change.after.back() != '\n')
        change.after += '\n';
    for (auto const& line : lines)
        change.after += line + "\n";
    change.unified = append_diff(name, change.before, change.after);
    return change;
}

std::expected<void, std::string> write(stdfs::path const& folder, Change const& change)
{
    auto target = target_of(folder, change.path);
    if (!target)
        return std::unexpected(target.error());
    auto current = read_current(*target);
    if (!current)
        return std::unexpected(current.error());
    // Compares the optionals, so a file that has appeared or vanished since the plan counts as
    // changed too.
    if (*current != change.before)
        return std::unexpected(fmt::format("{} changed since the edit was proposed", change.path));
    return write_text(*target, change.after);
}

std::expected<void, std::string> restore(stdfs::path const& folder, std::string_view name, std::optional<std::string> const& before)
{
    auto target = target_of(folder, name);
    if (!target)
        return std::unexpected(target.error());
    // Only the error matters here: links and oversized files are refused, but the present text is
    // not compared with anything.
    if (auto current = read_current(*target); !current)
        return std::unexpected(current.error());
    if (before)
        return write_text(*target, *before);
    std::error_code ec;
    // With no earlier text, the file is removed. One that is already gone is no error, so
    // restoring twice succeeds.
    stdfs::remove(*target, ec);
    if (ec)
        return std::unexpected(fmt::format("cannot remove {}: {}", target->string(), ec.message()));
    return {};
}

} // namespace gw::edits
