#include "editor/ssh_config.hpp"

#include "bundled_gw/bundled_gw.hpp"
#include "platform/unix/unix.hpp"
#include "rt/try.hpp"
#include "ssh/ssh.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// Copies the user's file with its permission bits, before the first rewrite touches it.
std::expected<void, Failure> make_backup(fs::path const& config, fs::path const& backup)
{
    std::error_code ec;
    fs::copy_file(config, backup, fs::copy_options::none, ec);
    if (ec)
        return std::unexpected(os_text(ec.value()));
    auto const perms = fs::status(config, ec).permissions();
    if (!ec)
        fs::permissions(backup, perms, fs::perm_options::replace, ec);
    if (ec)
        return std::unexpected(os_text(ec.value()));
    return {};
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
    // 2-3.
    auto const config = dir / "config";
    auto const old = read_text(config);
    if (!old) {
        if (old.error() != ENOENT)
            return std::unexpected(os_text(old.error()));
        if (auto written = platform::unix::write_private_file(config, std::string(INCLUDE_LINE) + "\n"); !written)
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
        TRY(make_backup(config, backup));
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
    // 3.
    auto const temporary = resolved.parent_path()
        / ("." + platform::unix::display_text(resolved.filename().native()) + ".kestrane." + std::to_string(::getpid()));
    // 4. A link planted at the temporary name is not followed.
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(os_text(errno));
    if (auto written = write_all(fd, text); !written) {
        ::close(fd);
        return std::unexpected(os_text(written.error()));
    }
    // 5.
    while (::fchmod(fd, mode) != 0) {
        if (errno == EINTR)
            continue;
        int const error = errno;
        ::close(fd);
        return std::unexpected(os_text(error));
    }
    // The new text is on disk before it replaces the user's file.
    if (::fsync(fd) != 0) {
        int const error = errno;
        ::close(fd);
        return std::unexpected(os_text(error));
    }
    ::close(fd);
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

}

}
