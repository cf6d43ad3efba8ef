#include "hosts/data_file.hpp"

#include "json/strict.hpp"
#include "platform/unix/unix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace hosts {

namespace {

using platform::unix::IoError;

struct Bytes {
    DataFile::State state = DataFile::State::ok;
    std::string bytes;
    std::string error;
};

Bytes read_bounded(std::filesystem::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return {DataFile::State::missing, {}, {}};
        return {DataFile::State::unreadable, {}, IoError::last_os_error().to_string()};
    }
    Bytes out;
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

DataFile read_data_file(std::filesystem::path const& path)
{
    auto read = read_bounded(path);
    if (read.state != DataFile::State::ok)
        return {read.state, nullptr, std::move(read.error)};
    auto parsed = json::parse_strict(read.bytes);
    if (!parsed)
        return {DataFile::State::damaged, nullptr, std::move(parsed).error()};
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
    if (path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error)
            return std::unexpected(IoError::from_os(error.value()).to_string());
    }
    if (keep_existing && std::rename(path.c_str(), damaged_copy_path(path).c_str()) != 0 && errno != ENOENT)
        return std::unexpected("could not keep the damaged file aside: " + IoError::last_os_error().to_string());
    auto written = platform::unix::write_private_file(path, text);
    if (!written)
        return std::unexpected(written.error().to_string());
    return {};
}

}
