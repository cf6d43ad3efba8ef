#include "hosts/data_file.hpp"

#include "json/strict.hpp"
#include "platform/unix/unix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace hosts {

namespace {

using platform::unix::IoError;

std::atomic<int> FAIL_NEXT_READ {0};

// The reader's error without the text it had read when it stopped ("...; last read: '...'"): the
// files hold tokens, and their errors reach the log.
std::string position_only(std::string error)
{
    constexpr std::string_view parse_error = "parse error at line ";
    if (error.starts_with(parse_error)) {
        if (auto end = error.find(':'); end != std::string::npos)
            error.resize(end);
        return error;
    }
    if (error.starts_with("duplicate key"))
        return "duplicate key";
    if (error.starts_with("nesting deeper than") || error == "invalid JSON")
        return error;
    return "invalid JSON";
}

struct Bytes {
    DataFile::State state = DataFile::State::ok;
    std::string bytes;
    std::string error;
};

Bytes read_bounded(std::filesystem::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No file can be there when the path, or a folder on it, does not exist.
        if (errno == ENOENT || errno == ENOTDIR)
            return {DataFile::State::missing, {}, {}};
        return {DataFile::State::unreadable, {}, IoError::last_os_error().to_string()};
    }
    Bytes out;
    if (int const injected = FAIL_NEXT_READ.exchange(0)) {
        ::close(fd);
        return {DataFile::State::unreadable, {}, IoError::from_os(injected).to_string()};
    }
    std::vector<char> chunk(64 * 1024);
    // One byte past the bound tells a file that is too large, whatever its size claims.
    while (out.bytes.size() <= DATA_FILE_LIMIT) {
        std::size_t const want = std::min(chunk.size(), DATA_FILE_LIMIT + 1 - out.bytes.size());
        ssize_t const got = ::read(fd, chunk.data(), want);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            out = {DataFile::State::unreadable, {}, IoError::last_os_error().to_string()};
            break;
        }
        if (got == 0)
            break;
        out.bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (out.state == DataFile::State::ok && out.bytes.size() > DATA_FILE_LIMIT)
        out = {DataFile::State::damaged, {}, "file is larger than " + std::to_string(DATA_FILE_LIMIT) + " bytes"};
    return out;
}

}

DataFile read_data_file(std::filesystem::path const& path, json::RepeatedKeys repeated)
{
    auto read = read_bounded(path);
    if (read.state != DataFile::State::ok)
        return {read.state, nullptr, std::move(read.error)};
    auto parsed = json::parse_strict(read.bytes, json::DEFAULT_MAX_DEPTH, repeated);
    if (!parsed)
        return {DataFile::State::damaged, nullptr, position_only(std::move(parsed).error())};
    return {DataFile::State::ok, std::move(*parsed), {}};
}

std::filesystem::path damaged_copy_path(std::filesystem::path const& path)
{
    auto copy = path;
    copy += ".damaged";
    return copy;
}

std::expected<void, std::string> write_data_file(std::filesystem::path const& path, std::string_view text,
    bool keep_existing)
{
    if (text.size() > DATA_FILE_LIMIT)
        return std::unexpected("the file would be larger than " + std::to_string(DATA_FILE_LIMIT) + " bytes");
    if (path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error)
            return std::unexpected(IoError::from_os(error.value()).to_string());
    }
    // The damaged file gets a second name first, so that it is still there, under its own name,
    // whatever becomes of the write; it takes the kept copy's name only once the new file is in.
    std::filesystem::path held;
    if (keep_existing) {
        held = path;
        held += ".damaged.tmp." + std::to_string(::getpid());
        ::unlink(held.c_str());
        if (::link(path.c_str(), held.c_str()) != 0) {
            if (errno != ENOENT)
                return std::unexpected("could not keep the damaged file aside: " + IoError::last_os_error().to_string());
            held.clear();
        }
    }
    auto written = platform::unix::write_private_file(path, text);
    if (!written) {
        if (!held.empty())
            ::unlink(held.c_str());
        return std::unexpected(written.error().to_string());
    }
    // Should this rename fail, the old content stays under the held name for the user to find.
    if (!held.empty())
        (void)std::rename(held.c_str(), damaged_copy_path(path).c_str());
    return {};
}

void fail_next_read_for_testing(int error)
{
    FAIL_NEXT_READ.store(error);
}

}
