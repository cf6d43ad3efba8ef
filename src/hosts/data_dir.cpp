/*
 * Names the client's data directory from the environment and makes it private to its owner. Naming
 * never touches the disk. Preparing first creates what is missing, then inspects what is there,
 * and only then changes the mode, so a file or another user's directory is reported before any
 * chmod.
 */
#include "hosts/data_dir.hpp"

#include "platform/unix/unix.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace hosts {

std::filesystem::path client_data_dir()
{
    return detail::client_data_dir(platform::unix::account_home_dir);
}

namespace {

// Reads the error of the last failed system call, so it has to be called right after that call.
std::string os_error(std::string_view what, std::filesystem::path const& path)
{
    return std::string(what) + " " + path.string() + ": " + platform::unix::IoError::last_os_error().to_string();
}

// Makes `dir` and its missing parents, each with mode 0700.
std::expected<void, std::string> make_private(std::filesystem::path const& dir)
{
    // EEXIST passes for a file as well; prepare_client_data_dir() checks the type afterwards.
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST)
        return {};
    // Only a missing parent is worth a recursion, which stops at the root or at a path without a
    // parent.
    if (errno != ENOENT || !dir.has_relative_path() || dir.parent_path() == dir)
        return std::unexpected(os_error("cannot create", dir));
    if (auto parent = make_private(dir.parent_path()); !parent)
        return parent;
    // EEXIST here means that something else made it in the meantime.
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST)
        return {};
    return std::unexpected(os_error("cannot create", dir));
}

}

std::expected<void, std::string> prepare_client_data_dir(std::filesystem::path const& dir)
{
    // Strip a trailing "/" so that the parent walk sees the directory itself.
    auto path = dir;
    if (!path.has_filename() && path.has_parent_path())
        path = path.parent_path();
    if (auto made = make_private(path); !made)
        return made;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is reported as no directory.
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(os_error("cannot read", path));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(path.string() + " is not a directory");
    if ((st.st_mode & 077) == 0)
        return {};
    if (st.st_uid != ::geteuid())
        return std::unexpected(path.string() + " belongs to another user; its mode stays as it is");
    if (st.st_mode & S_ISVTX)
        return std::unexpected(path.string() + " is a shared directory; its mode stays as it is");
    // Clears the group and other bits and keeps the rest: 0755 becomes 0700.
    if (::chmod(path.c_str(), st.st_mode & 07700) != 0)
        return std::unexpected(os_error("cannot make private", path));
    return {};
}

namespace detail {

std::filesystem::path client_data_dir(std::optional<std::filesystem::path> (*account_home)())
{
    if (char const* dir = std::getenv("GW_CLIENT_DATA_DIR"); dir && *dir)
        return std::filesystem::path(std::string(dir));

    std::optional<std::filesystem::path> data_home;
    // A relative XDG_DATA_HOME is invalid by the XDG rule and is ignored.
    if (char const* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        data_home = std::filesystem::path(std::string(xdg));
    else if (auto home = platform::unix::detail::home_dir(account_home))
        data_home = *home / ".local/share";
    return data_home.value_or(".") / "vozozor-gateway-client";
}

}

}
