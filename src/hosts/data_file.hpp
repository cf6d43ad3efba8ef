// The client's small JSON files in its data directory: read whole and strictly (a key given twice
// makes a file unusable), replaced whole with the private file write. A file that is there but
// cannot be used is kept: readers treat it as empty, and the first write after it moves it aside
// to NAME.damaged (one name; an older copy there is replaced) so that what it held can still be
// recovered by hand instead of being overwritten by the new content.
//
//   auto file = hosts::read_data_file(path);
//   if (file.state == hosts::DataFile::State::damaged) LOG->warn("... err={}", file.error);
//   TRY(hosts::write_data_file(path, json::pretty(value), file.needs_keeping()));
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace hosts {

// No file of the client's is near this size; a larger one is damaged, not read further.
inline constexpr std::size_t DATA_FILE_LIMIT = 1024 * 1024;

struct DataFile {
    enum class State {
        missing,    // there is no such file
        unreadable, // it is there but could not be read (permissions, a folder in its place)
        damaged,    // it was read but is not one strict JSON text, or is too large
        ok,
    };

    State state = State::missing;
    nlohmann::json value; // the document, when ok
    std::string error;    // why it is unreadable or damaged

    // Whether a write must keep the file that is there now.
    bool needs_keeping() const { return state == State::unreadable || state == State::damaged; }
};

// Reads `path` whole (at most DATA_FILE_LIMIT bytes) and parses it strictly. Blocks; any thread.
DataFile read_data_file(std::filesystem::path const& path);

// Where a damaged `path` is kept: the same name with ".damaged" appended.
std::filesystem::path damaged_copy_path(std::filesystem::path const& path);

// Creates the parent folder when needed, moves the file at `path` to its damaged copy when
// `keep_existing` says so, then writes `text` with the private file write. The error is the
// failing step's text ("No such file or directory (os error 2)"; the private write's own).
// Blocks; any thread. Callers serialise their writes of one file.
std::expected<void, std::string> write_data_file(std::filesystem::path const& path, std::string_view text,
    bool keep_existing);

}
