// The client's small JSON files in its data directory: read whole and strictly (a key given twice
// makes a file unusable), replaced whole with the private file write. Only a file that was read
// whole and does not parse (or is too large) is damaged: readers treat it as empty, and the first
// write after it keeps it as NAME.damaged (one name; an older copy there is replaced), once the new
// content is safely in place, so that what it held can still be recovered by hand. A file that is
// there but could not be read (EIO, EMFILE, a folder in its place) is not damaged: a change must
// fail and leave it as it is. The reader's errors give positions only, never the file's content,
// which may hold secrets.
//
//   auto file = hosts::read_data_file(path);
//   if (file.state == hosts::DataFile::State::damaged) LOG->warn("... err={}", file.error);
//   TRY(hosts::write_data_file(path, json::pretty(value), file.needs_keeping()));
#pragma once

#include "json/strict.hpp"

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
    bool needs_keeping() const { return state == State::damaged; }
};

// Reads `path` whole (at most DATA_FILE_LIMIT bytes) and parses it strictly; `repeated` says how
// a key given twice is taken. Blocks; any thread.
DataFile read_data_file(std::filesystem::path const& path, json::RepeatedKeys repeated = json::RepeatedKeys::refused);

// Where a damaged `path` is kept: the same name with ".damaged" appended.
std::filesystem::path damaged_copy_path(std::filesystem::path const& path);

// Creates the parent folder when needed and writes `text` with the private file write; with
// `keep_existing`, the file that was at `path` becomes its damaged copy once the new content is in
// place (a failed write leaves both as they were). A text the reader would refuse (over
// DATA_FILE_LIMIT) is not written. The error is the failing step's text ("No such file or
// directory (os error 2)"; the private write's own). Blocks; any thread. Callers serialise their
// writes of one file.
std::expected<void, std::string> write_data_file(std::filesystem::path const& path, std::string_view text,
    bool keep_existing);

// For tests: the next read of a data file fails once after opening it, with the system error
// `error` (EIO, ENOMEM), as a passing fault of the disk or the system would. Any thread.
void fail_next_read_for_testing(int error);

}
