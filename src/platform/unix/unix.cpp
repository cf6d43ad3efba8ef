#include "platform/unix/unix.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace platform::unix {

namespace {

// Private writes of this process number their temporary files, so that two writes of one target
// that overlap in time never share (and never remove or rename) each other's file.
std::atomic<std::uint64_t> NEXT_PRIVATE_WRITE { 0 };

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the longest prefix of `rest` that is a whole UTF-8 sequence, or 0 when the sequence
// is broken; `taken` is then the length of its maximal valid prefix (at least 1), which a single
// U+FFFD replaces.
std::size_t utf8_sequence(std::string_view rest, std::size_t& taken)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
    unsigned char const lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        taken = 1;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong forms
        if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90; // overlong forms
        if (lead == 0xF4)
            high = 0x8F; // beyond U+10FFFF
    } else {
        taken = 1;
        return 0;
    }
    taken = 1;
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= rest.size())
            return 0;
        unsigned char const c = byte(i);
        unsigned char const lo = i == 1 ? low : 0x80;
        unsigned char const hi = i == 1 ? high : 0xBF;
        if (c < lo || c > hi)
            return 0;
        taken = i + 1;
    }
    return length;
}

bool valid_utf8(std::string_view bytes)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t taken = 0;
        std::size_t const whole = utf8_sequence(bytes.substr(at), taken);
        if (whole == 0)
            return false;
        at += whole;
    }
    return true;
}

// An environment variable's value, when it is set.
std::optional<std::string_view> env(char const* name)
{
    char const* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string_view(value);
}

IoError mode_not_retained(std::filesystem::path const& target)
{
    return IoError::custom(IoError::Kind::permission_denied,
        display_text(target.native()) + " did not retain mode 0600");
}

int close_keeping_errno(int fd)
{
    int const saved = errno;
    int const result = ::close(fd);
    errno = saved;
    return result;
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t const written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(IoError::last_os_error());
        }
        if (written == 0)
            return std::unexpected(IoError::custom(IoError::Kind::write_zero, "failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, IoError> sync(int fd)
{
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            return std::unexpected(IoError::last_os_error());
    }
    return {};
}

// The socket address of `path` and its length. A first NUL byte names an abstract socket; an
// empty path gives the unnamed address (only the family), which the connect then refuses.
std::expected<socklen_t, IoError> socket_address(std::string_view path, sockaddr_un& address)
{
    constexpr std::size_t capacity = sizeof(address.sun_path);
    auto const invalid = [](char const* message) {
        return std::unexpected(IoError::custom(IoError::Kind::invalid_input, message));
    };
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::size_t const base = offsetof(sockaddr_un, sun_path);
    if (!path.empty() && path.front() == '\0') {
        std::string_view const name = path.substr(1);
        if (name.size() >= capacity)
            return invalid("abstract socket name must be shorter than SUN_LEN");
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        return static_cast<socklen_t>(base + 1 + name.size());
    }
    if (path.find('\0') != std::string_view::npos)
        return invalid("paths must not contain interior null bytes");
    if (path.size() >= capacity)
        return invalid("path must be shorter than SUN_LEN");
    std::memcpy(address.sun_path, path.data(), path.size());
    // A named address counts its terminating NUL, which still fits: at most capacity - 1 bytes.
    return static_cast<socklen_t>(base + path.size() + (path.empty() ? 0 : 1));
}

}

IoError IoError::last_os_error()
{
    return from_os(errno);
}

std::optional<int> IoError::os_error() const
{
    if (m_kind != Kind::os)
        return std::nullopt;
    return m_errno;
}

std::string IoError::to_string() const
{
    if (m_kind != Kind::os)
        return m_message;
    return std::system_category().message(m_errno) + " (os error " + std::to_string(m_errno) + ")";
}

std::string display_text(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t taken = 0;
        std::size_t const whole = utf8_sequence(bytes.substr(at), taken);
        if (whole == 0) {
            text += REPLACEMENT;
            at += taken;
        } else {
            text.append(bytes.substr(at, whole));
            at += whole;
        }
    }
    return text;
}

std::optional<std::filesystem::path> account_home_dir()
{
    long const suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
    // An account entry larger than this is not one to trust.
    constexpr std::size_t limit = std::size_t(1) << 20;
    std::vector<char> buffer;
    while (true) {
        buffer.resize(size);
        passwd entry {};
        passwd* found = nullptr;
        int const error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && size < limit) {
            size *= 2;
            continue;
        }
        if (error != 0 || !found || !found->pw_dir || found->pw_dir[0] == '\0')
            return std::nullopt;
        return std::filesystem::path(found->pw_dir);
    }
}

std::optional<std::filesystem::path> home_dir()
{
    return detail::home_dir(account_home_dir);
}

std::filesystem::path local_gw_data_dir()
{
    return detail::local_gw_data_dir(account_home_dir);
}

std::string local_endpoint()
{
    return display_text((local_gw_data_dir() / "gw.sock").native());
}

std::expected<void, IoError> write_private_file(std::filesystem::path const& target, std::string_view bytes)
{
    auto const temporary = detail::private_write_temporary(target, NEXT_PRIVATE_WRITE.fetch_add(1));
    std::string const& temp = temporary.native();
    if (temp.find('\0') != std::string::npos)
        return std::unexpected(IoError::custom(IoError::Kind::invalid_input, "file name contained an unexpected NUL byte"));

    // A leftover of an earlier failed write of a process with the same id and number; whatever
    // lies there (even a symbolic link) goes, and the exclusive create below follows nothing.
    ::unlink(temp.c_str());
    int const fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(IoError::last_os_error());
    auto const discard = [&](IoError error) -> std::expected<void, IoError> {
        close_keeping_errno(fd);
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    };

    // The file-creation mask may have narrowed the mode, and some file systems ignore modes. The
    // mode is set and checked here, while the target still holds its old content: checking it
    // only after the rename would report a failure when the new content is already in place.
    if (::fchmod(fd, 0600) != 0)
        return discard(IoError::last_os_error());
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return discard(IoError::last_os_error());
    if ((status.st_mode & 0777) != 0600)
        return discard(mode_not_retained(target));

    if (auto written = write_all(fd, bytes); !written)
        return discard(written.error());
    if (auto synced = sync(fd); !synced)
        return discard(synced.error());
    ::close(fd);

    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // Every write has a name of its own, so no later write would ever remove this one.
        IoError const error = IoError::last_os_error();
        ::unlink(temp.c_str());
        return std::unexpected(error);
    }

    // Kept for a file system that changes modes on rename; with the check above, nothing else
    // can make it fail.
    struct stat after {};
    if (::lstat(target.c_str(), &after) != 0)
        return std::unexpected(IoError::last_os_error());
    if ((after.st_mode & 0777) != 0600)
        return std::unexpected(mode_not_retained(target));
    return {};
}

namespace {

// Takes its own copy of the path: a coroutine starts only when it is awaited.
asio::awaitable<std::expected<asio::local::stream_protocol::socket, IoError>> connect_path(std::string path)
{
    sockaddr_un address {};
    auto const length = socket_address(path, address);
    if (!length)
        co_return std::unexpected(length.error());
    auto executor = co_await asio::this_coro::executor;

    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        co_return std::unexpected(IoError::last_os_error());
    bool pending = false;
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), *length) != 0) {
        if (errno != EINPROGRESS) {
            IoError const error = IoError::last_os_error();
            ::close(fd);
            co_return std::unexpected(error);
        }
        pending = true;
    }

    asio::local::stream_protocol::socket socket(executor);
    std::error_code assigned;
    socket.assign(asio::local::stream_protocol(), fd, assigned);
    if (assigned) {
        ::close(fd);
        co_return std::unexpected(IoError::from_os(assigned.value()));
    }
    if (!pending)
        co_return std::move(socket);

    auto [waited] = co_await socket.async_wait(asio::socket_base::wait_write,
        asio::experimental::as_tuple(asio::use_awaitable));
    if (waited)
        co_return std::unexpected(IoError::from_os(waited.value()));
    int pending_error = 0;
    socklen_t size = sizeof(pending_error);
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &pending_error, &size) != 0)
        co_return std::unexpected(IoError::last_os_error());
    if (pending_error != 0)
        co_return std::unexpected(IoError::from_os(pending_error));
    co_return std::move(socket);
}

}

asio::awaitable<std::expected<asio::local::stream_protocol::socket, IoError>> connect_socket(std::string_view path)
{
    return connect_path(std::string(path));
}

namespace detail {

std::optional<std::filesystem::path> home_dir(AccountHomeLookup account_home)
{
    if (auto home = env("HOME"); home && !home->empty())
        return std::filesystem::path(std::string(*home));
    return account_home();
}

std::filesystem::path local_gw_data_dir(AccountHomeLookup account_home)
{
    if (auto dir = env("GW_DATA_DIR"); dir && valid_utf8(*dir))
        return std::filesystem::path(std::string(*dir));
    return home_dir(account_home).value_or(".") / ".local/share/vozozor-gateway";
}

std::filesystem::path private_write_temporary(std::filesystem::path const& target, std::uint64_t sequence)
{
    std::string const suffix = ".tmp." + std::to_string(::getpid()) + "." + std::to_string(sequence);
    auto const name = target.filename();
    // A root, or a path ending in "." or "..", has no final component to name the file after.
    bool const nameless = name.empty() || name == "." || name == "..";
    std::string const stem = nameless ? std::string() : display_text(name.native());
    return target.parent_path() / (stem + suffix);
}

std::uint64_t next_private_write_sequence()
{
    return NEXT_PRIVATE_WRITE.load();
}

}

}
