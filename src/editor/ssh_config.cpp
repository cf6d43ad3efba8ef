#include "editor/ssh_config.hpp"

#include "bundled_gw/bundled_gw.hpp"
#include "platform/unix/unix.hpp"
#include "rt/try.hpp"
#include "ssh/ssh.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace editor {

std::string display_name(EditorState const& state, std::string_view host_id)
{
    if (host_id == "local")
        return "This machine";
    if (auto name = state.name_of(std::string(host_id)))
        return *name;
    return std::string(host_id);
}

namespace ssh_config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MANAGED_FILE = "kestrane_config";
constexpr std::string_view BACKUP_FILE = "config.kestrane-backup";

std::string os_text(int error_number) { return platform::unix::IoError::from_os(error_number).to_string(); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view stripped(std::string_view text)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// The whole file, or the errno of the failed open or read.
std::expected<std::string, int> read_text(fs::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno);
    std::string text;
    char buffer[16384];
    while (true) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int const error = errno;
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

std::expected<fs::path, Failure> ssh_dir()
{
    auto home = platform::unix::home_dir();
    if (!home)
        return std::unexpected(Failure(NO_HOME_DIRECTORY));
    return *home / ".ssh";
}

// Makes `dir` and its missing parents with mode 0700; existing directories keep theirs.
std::expected<void, Failure> make_private_dirs(fs::path const& dir)
{
    fs::path built;
    for (auto const& part : dir) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        return std::unexpected(os_text(errno));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return std::unexpected(os_text(errno));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(os_text(ENOTDIR));
    return {};
}

std::expected<void, int> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t const n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(errno);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Every read-change-write of the files under ~/.ssh holds this, so that two commands at once (two
// installs, an install and an uninstall) never interleave their reads and renames; the lock on the
// folder does the same for another copy of the app.
std::mutex REWRITES;

class Serialised {
public:
    explicit Serialised(fs::path const& dir)
        : m_lock(REWRITES)
    {
        // Without a folder to lock (not made yet, or unreadable) the process's own lock still holds.
        m_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd >= 0)
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) { }
    }
    Serialised(Serialised const&) = delete;
    Serialised& operator=(Serialised const&) = delete;
    ~Serialised()
    {
        if (m_fd >= 0)
            ::close(m_fd); // ends the folder lock
    }

private:
    std::unique_lock<std::mutex> m_lock;
    int m_fd = -1;
};

// Temporary files of this module are named ".{file}.kestrane.{pid}.{n}" beside the file they
// replace; the number makes every write's name its own.
constexpr std::string_view TEMPORARY_MARK = ".kestrane.";
std::atomic<std::uint64_t> NEXT_TEMPORARY { 0 };

fs::path temporary_for(fs::path const& file)
{
    return file.parent_path()
        / ("." + platform::unix::display_text(file.filename().native()) + std::string(TEMPORARY_MARK) + std::to_string(::getpid())
            + "." + std::to_string(NEXT_TEMPORARY.fetch_add(1)));
}

// Creates `temporary` afresh (whatever lay there goes, and nothing is followed) holding `text`
// with `mode`, on disk. On failure nothing is left behind.
std::expected<void, int> write_temporary(fs::path const& temporary, std::string_view text, mode_t mode)
{
    ::unlink(temporary.c_str());
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(errno);
    auto fail = [&](int error) -> std::expected<void, int> {
        ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    };
    if (auto written = write_all(fd, text); !written)
        return fail(written.error());
    while (::fchmod(fd, mode) != 0)
        if (errno != EINTR)
            return fail(errno);
    // The new text is on disk before it takes the file's place.
    if (::fsync(fd) != 0)
        return fail(errno);
    ::close(fd);
    return {};
}

// Makes the one-time copy of the user's file: written whole under a name of its own, then put in
// place only if no backup exists yet, so a kill never leaves a half copy that would be kept for
// good, and an existing backup is never replaced.
std::expected<void, Failure> make_backup(fs::path const& config, std::string_view text, fs::path const& backup)
{
    struct stat st {};
    if (::stat(config.c_str(), &st) != 0)
        return std::unexpected(os_text(errno));
    auto const temporary = temporary_for(backup);
    if (auto written = write_temporary(temporary, text, st.st_mode & 07777); !written)
        return std::unexpected(os_text(written.error()));
    int placed = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE);
    if (placed != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without that rename: a hard link is just as exclusive.
        placed = ::link(temporary.c_str(), backup.c_str());
    }
    int const error = placed == 0 ? 0 : errno;
    ::unlink(temporary.c_str());
    if (placed != 0 && error != EEXIST)
        return std::unexpected(os_text(error));
    return {};
}

// Where a new ~/.ssh/config goes: the path itself, or, when it is a symbolic link to a file that
// does not exist yet, the file the links lead to (the link stays). Nothing when the links go
// round in circles.
std::expected<fs::path, int> creation_target(fs::path path)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return errno == ENOENT ? std::expected<fs::path, int>(path) : std::unexpected(errno);
        if (!S_ISLNK(st.st_mode))
            return path;
        std::error_code ec;
        auto const next = fs::read_symlink(path, ec);
        if (ec)
            return std::unexpected(ec.value());
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return std::unexpected(ELOOP);
}

// The pid in a temporary name of this module or of the private file write for one of `files`
// in `dir`, when `name` is one: ".{file}.kestrane.{pid}.{n}", ".{file}.kestrane.{pid}" or
// "{file}.tmp.{pid}.{n}".
std::optional<pid_t> leftover_pid(std::string_view name, std::span<std::string const> files)
{
    auto digits = [](std::string_view text) -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size() || text.empty())
            return std::nullopt;
        return value;
    };
    auto pid_of = [&](std::string_view text) -> std::optional<pid_t> {
        auto const value = digits(text);
        if (!value || *value == 0 || *value > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
            return std::nullopt;
        return static_cast<pid_t>(*value);
    };
    auto pid_then_number = [&](std::string_view rest, bool number_optional) -> std::optional<pid_t> {
        auto const dot = rest.find('.');
        if (dot == std::string_view::npos)
            return number_optional ? pid_of(rest) : std::nullopt;
        if (!digits(rest.substr(dot + 1)))
            return std::nullopt;
        return pid_of(rest.substr(0, dot));
    };
    for (auto const& file : files) {
        std::string const ours = "." + file + std::string(TEMPORARY_MARK);
        if (name.starts_with(ours))
            return pid_then_number(name.substr(ours.size()), true);
        std::string const private_write = file + ".tmp.";
        if (name.starts_with(private_write))
            return pid_then_number(name.substr(private_write.size()), false);
    }
    return std::nullopt;
}

// Removes what writes of a process that no longer runs (or of this one, whose writes are not in
// flight while the rewrite lock is held) left in `dir` for `files`.
void remove_leftovers_in(fs::path const& dir, std::vector<std::string> const& files)
{
    DIR* listing = ::opendir(dir.c_str());
    if (!listing)
        return;
    pid_t const self = ::getpid();
    while (dirent* entry = ::readdir(listing)) {
        auto const pid = leftover_pid(entry->d_name, files);
        if (!pid)
            continue;
        bool const alive = *pid != self && (::kill(*pid, 0) == 0 || errno == EPERM);
        if (!alive)
            ::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
    ::closedir(listing);
}

}

bool alias_name_ok(std::string_view name)
{
    if (name.empty() || name.front() == '-')
        return false;
    return std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool host_id_ok(std::string_view host_id)
{
    if (host_id.empty())
        return false;
    return std::ranges::none_of(host_id, [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

std::string proxy_word(std::string_view word)
{
    auto const plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == ','
            || c == '-' || c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
    };
    std::string const quoted = !word.empty() && std::ranges::all_of(word, plain) ? std::string(word) : ssh::shell_quote(word);
    std::string out;
    out.reserve(quoted.size());
    for (char c : quoted) {
        out += c;
        if (c == '%')
            out += '%';
    }
    return out;
}

std::string render(std::span<EditorMachine const> machines, fs::path const& program, fs::path const& socket)
{
    // 1. Aliases of the machines whose names make one.
    std::vector<std::pair<std::string, std::string>> pairs; // (alias, host id)
    for (auto const& machine : machines)
        if (alias_name_ok(machine.name) && host_id_ok(machine.host_id))
            pairs.emplace_back(machine.name + ".kest", machine.host_id);
    // 2-3. By alias, then host id; the first of each alias stays.
    std::ranges::sort(pairs);
    auto const repeated = std::ranges::unique(pairs, {}, &std::pair<std::string, std::string>::first);
    pairs.erase(repeated.begin(), repeated.end());
    // 4-5.
    auto const program_word = proxy_word(platform::unix::display_text(program.native()));
    auto const socket_word = proxy_word(platform::unix::display_text(socket.native()));
    std::string text = std::string(HEADER_LINE) + "\n";
    for (auto const& [alias, host_id] : pairs) {
        text += "Host " + alias + "\n";
        text += "  HostName " + alias + "\n";
        text += "  ProxyCommand " + program_word + " ssh-proxy --socket " + socket_word + " " + proxy_word(host_id) + "\n";
        text += "  StrictHostKeyChecking no\n";
        text += "  UserKnownHostsFile /dev/null\n";
        text += "  LogLevel ERROR\n";
        text += "  ServerAliveInterval 30\n";
    }
    return text;
}

std::expected<fs::path, Failure> proxy_program()
{
    if (char const* value = std::getenv("GW_SSH_PROXY_BIN"); value != nullptr && *value != '\0')
        return fs::path(value);
    if (auto sidecar = bundled_gw::sidecar_path())
        return *sidecar;
    return std::unexpected(Failure(NO_BUNDLED_GW));
}

std::expected<void, Failure> write_machines(std::span<EditorMachine const> machines, fs::path const& socket)
{
    // 1. Nothing is written while the user's file does not take the managed one in.
    if (!include_present())
        return {};
    // 2-4.
    auto const dir = TRY(ssh_dir());
    Serialised const serialised(dir);
    auto const program = TRY(proxy_program());
    auto const text = render(machines, program, socket);
    // 5. The same text is not written again.
    auto const target = dir / MANAGED_FILE;
    if (auto current = read_text(target); current && *current == text)
        return {};
    // 6.
    if (auto written = platform::unix::write_private_file(target, text); !written)
        return std::unexpected(written.error().to_string());
    return {};
}

bool include_present()
{
    auto const dir = ssh_dir();
    if (!dir)
        return false;
    auto const text = read_text(*dir / "config");
    if (!text)
        return false;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        line = stripped(line);
        if (line == INCLUDE_LINE)
            return true;
        if (line.empty())
            continue;
        auto const keyword_end = std::ranges::find_if(line, [](char c) { return is_space(c) || c == '='; });
        std::string keyword(line.begin(), keyword_end);
        std::ranges::transform(keyword, keyword.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
        if (keyword == "host" || keyword == "match")
            return false;
    }
    return false;
}

std::expected<void, Failure> install_include()
{
    // 1.
    auto const dir = TRY(ssh_dir());
    TRY(make_private_dirs(dir));
    Serialised const serialised(dir);
    // 2-3. A link to a file not made yet is followed: the file is made where the link leads.
    auto const config = dir / "config";
    auto const old = read_text(config);
    if (!old) {
        if (old.error() != ENOENT)
            return std::unexpected(os_text(old.error()));
        auto const target = creation_target(config);
        if (!target)
            return std::unexpected(os_text(target.error()));
        if (auto written = platform::unix::write_private_file(*target, std::string(INCLUDE_LINE) + "\n"); !written)
            return std::unexpected(written.error().to_string());
        return {};
    }
    // 4. Already at the top.
    if (stripped(std::string_view(*old).substr(0, old->find('\n'))) == INCLUDE_LINE)
        return {};
    // 5. One backup, made before the user's file is touched and never refreshed.
    auto const backup = dir / BACKUP_FILE;
    std::error_code ec;
    bool const backed_up = fs::exists(fs::symlink_status(backup, ec)) && !ec;
    if (!backed_up)
        TRY(make_backup(config, *old, backup));
    // 6.
    return write_in_place(config, std::string(INCLUDE_LINE) + "\n" + without_include(*old));
}

std::string without_include(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto const piece = end == std::string_view::npos ? text : text.substr(0, end + 1);
        text.remove_prefix(piece.size());
        if (stripped(piece) != INCLUDE_LINE)
            out += piece;
    }
    return out;
}

std::expected<void, Failure> write_in_place(fs::path const& path, std::string_view text)
{
    // 1-2. The file the path leads to, and its permission bits.
    std::error_code ec;
    auto const resolved = fs::canonical(path, ec);
    if (ec)
        return std::unexpected(os_text(ec.value()));
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0)
        return std::unexpected(os_text(errno));
    mode_t const mode = st.st_mode & 07777;
    // 3-5. A name of this write's own, so that two writes never share (and truncate) one file.
    auto const temporary = temporary_for(resolved);
    if (auto written = write_temporary(temporary, text, mode); !written)
        return std::unexpected(os_text(written.error()));
    // 6.
    if (::rename(temporary.c_str(), resolved.c_str()) != 0) {
        int const error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(os_text(error));
    }
    return {};
}

std::expected<void, Failure> uninstall()
{
    auto const dir = TRY(ssh_dir());
    Serialised const serialised(dir);
    auto const config = dir / "config";
    if (auto text = read_text(config); text) {
        auto const kept = without_include(*text);
        if (kept != *text)
            TRY(write_in_place(config, kept));
    } else if (text.error() != ENOENT) {
        return std::unexpected(os_text(text.error()));
    }
    if (::unlink((dir / MANAGED_FILE).c_str()) != 0 && errno != ENOENT)
        return std::unexpected(os_text(errno));
    return {};
}

void remove_leftovers()
{
    auto const dir = ssh_dir();
    if (!dir)
        return;
    Serialised const serialised(*dir);
    std::vector<std::string> const files { "config", std::string(BACKUP_FILE), std::string(MANAGED_FILE) };
    remove_leftovers_in(*dir, files);
    // A config that is a link is rewritten beside the file it leads to.
    std::error_code ec;
    auto const resolved = fs::canonical(*dir / "config", ec);
    if (!ec && resolved.parent_path() != fs::canonical(*dir, ec))
        remove_leftovers_in(resolved.parent_path(), { platform::unix::display_text(resolved.filename().native()) });
}

}

}
