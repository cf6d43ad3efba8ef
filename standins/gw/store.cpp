/*
 * Keeps sessions, journals and workspaces as files under one data directory. Session files,
 * workspaces and journal replacements go through write_private_file, while append_journal adds to
 * a journal in place. Loading is lenient and leaves out what it cannot use, whereas saving,
 * appending and removing return an error text with the path or the refused id. `sessions/` must
 * exist, which prepare sees to, before a session or journal can be written. The public methods
 * that take an id check it with valid_session_id before building a path, because session_path and
 * journal_path do no checking.
 */
#include "store.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "log.hpp"

namespace gw {

namespace {

using nlohmann::json;

// A session file holds a bounded event log and the items of the session; one far beyond this
// is not one of ours.
constexpr std::uintmax_t kMaxSessionFileBytes = std::uintmax_t { 256 } << 20;

std::string os_error(int number)
{
    return fmt::format("{} (os error {})", std::strerror(number), number);
}

std::expected<std::string, std::string> read_bounded(std::filesystem::path const& path, std::uintmax_t max)
{
    std::error_code ec;
    // The size is checked before reading, so a huge file is refused without being loaded, and
    // again afterwards, since the file may grow in between.
    auto const size = std::filesystem::file_size(path, ec);
    if (ec)
        return std::unexpected(ec.message());
    if (size > max)
        return std::unexpected(fmt::format("larger than {} bytes", max));
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected("cannot be opened");
    std::string text;
    text.reserve(size);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (text.size() > max)
        return std::unexpected(fmt::format("larger than {} bytes", max));
    return text;
}

} // namespace

std::expected<void, std::string> write_private_file(std::filesystem::path const& target, std::string_view bytes)
{
    auto const temp = std::filesystem::path(target.string() + ".tmp." + std::to_string(::getpid()));
    ::unlink(temp.c_str());
    // O_EXCL makes this call create the file itself: if something reappears at that name after the
    // unlink, open fails instead of writing into it or following a link. The mode applies from
    // creation, so there is no moment when others may read the content.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(fmt::format("{}: {}", temp.string(), os_error(errno)));
    // Takes the error number as an argument, because close and unlink may overwrite errno. For use
    // only while fd is still open.
    auto fail = [&](int number) {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(fmt::format("{}: {}", temp.string(), os_error(number)));
    };
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        if (n == 0)
            return fail(EIO);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // The bytes must reach the disk before the rename: otherwise a power loss could leave the
    // target's name on an empty or partial file.
    if (::fsync(fd) != 0)
        return fail(errno);
    // On Linux even a failing close gives up the descriptor, so this branch does not go through
    // `fail`, which would close it twice.
    if (::close(fd) != 0) {
        int number = errno;
        ::unlink(temp.c_str());
        return std::unexpected(fmt::format("{}: {}", temp.string(), os_error(number)));
    }
    // Up to here the old target is untouched. The rename swaps it in one step, which needs both
    // names on one file system; that is why the temporary file lies beside the target.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int number = errno;
        ::unlink(temp.c_str());
        return std::unexpected(fmt::format("{}: {}", target.string(), os_error(number)));
    }
    struct stat info {};
    // The rename is already done, so an error from here on does not mean that the old content is
    // still there. The mask 07777 takes in the setuid, setgid and sticky bits as well as the
    // permissions.
    if (::stat(target.c_str(), &info) != 0)
        return std::unexpected(fmt::format("{}: {}", target.string(), os_error(errno)));
    if ((info.st_mode & 07777) != 0600)
        return std::unexpected(fmt::format("{} did not retain mode 0600", target.string()));
    return {};
}

bool valid_session_id(std::string_view id)
{
    if (id.empty() || id.size() > 64)
        return false;
    // Neither '.' nor '/' is allowed, so an id such as "../x" cannot lead out of `sessions/`.
    // Plain ranges, unlike isalnum, do not depend on the locale.
    for (char c : id) {
        bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

Store::Store(std::filesystem::path data_dir)
    : m_data_dir(std::move(data_dir))
{
}

std::filesystem::path Store::session_path(std::string_view id) const
{
    return m_data_dir / "sessions" / (std::string(id) + ".json");
}

std::expected<void, std::string> Store::prepare() const
{
    auto const dir = m_data_dir / "sessions";
    // mkdir makes one level only, so the data directory must exist already. A plain file of that
    // name also gives EEXIST, hence the directory check below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("{}: {}", dir.string(), os_error(errno)));
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec))
        return std::unexpected(fmt::format("{} is not a directory", dir.string()));
    return {};
}

std::vector<json> Store::load_sessions() const
{
    static auto const log = logger("gw.store");
    std::vector<json> sessions;
    std::error_code ec;
    std::filesystem::directory_iterator it(m_data_dir / "sessions", ec);
    if (ec) {
        log->warn("cannot list {}: {}", (m_data_dir / "sessions").string(), ec.message());
        return sessions;
    }
    for (auto const& entry : it) {
        auto const& path = entry.path();
        // What counts is the part from the last dot: "a.json.tmp.123" has the extension ".123" and
        // "a.journal" has ".journal", so both are passed over.
        if (path.extension() != ".json")
            continue; // temporary files of an interrupted write, and anything else
        auto const id = path.stem().string();
        if (!valid_session_id(id)) {
            log->warn("skipping {}: not named after a session id", path.string());
            continue;
        }
        auto text = read_bounded(path, kMaxSessionFileBytes);
        if (!text) {
            log->warn("skipping session file {}: {}", path.string(), text.error());
            continue;
        }
        auto value = json::parse(*text, nullptr, false);
        if (value.is_discarded() || !value.is_object()) {
            log->warn("skipping session file {}: not a JSON object", path.string());
            continue;
        }
        sessions.push_back(std::move(value));
    }
    return sessions;
}

std::optional<json> Store::load_workspaces() const
{
    static auto const log = logger("gw.store");
    auto const path = m_data_dir / "workspaces.json";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return std::nullopt;
    auto text = read_bounded(path, 16 << 20);
    if (!text) {
        log->warn("ignoring {}: {}", path.string(), text.error());
        return std::nullopt;
    }
    auto value = json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        log->warn("ignoring {}: not a JSON object", path.string());
        return std::nullopt;
    }
    return value;
}

std::expected<void, std::string> Store::save_session(std::string_view id, std::string_view text) const
{
    if (!valid_session_id(id))
        return std::unexpected(fmt::format("not a session id: {}", id));
    return write_private_file(session_path(id), text);
}

std::expected<void, std::string> Store::remove_session(std::string_view id) const
{
    if (!valid_session_id(id))
        return std::unexpected(fmt::format("not a session id: {}", id));
    auto const path = session_path(id);
    // A file that is already gone counts as removed, so the call can be repeated. The session's
    // journal is a separate file and stays; replace_journal with an empty text removes it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(fmt::format("{}: {}", path.string(), os_error(errno)));
    return {};
}

std::expected<void, std::string> Store::save_workspaces(std::string_view text) const
{
    return write_private_file(m_data_dir / "workspaces.json", text);
}

std::filesystem::path Store::journal_path(std::string_view id) const
{
    return m_data_dir / "sessions" / (std::string(id) + ".journal");
}

std::expected<void, std::string> Store::append_journal(std::string_view id, std::string_view line) const
{
    if (!valid_session_id(id))
        return std::unexpected(fmt::format("not a session id: {}", id));
    auto const path = journal_path(id);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(fmt::format("{}: {}", path.string(), os_error(errno)));
    // One write for the whole line where the system allows it, so that a kill leaves either the
    // line or nothing (a torn last line is dropped when the journal is read).
    while (!line.empty()) {
        auto n = ::write(fd, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, because close may change errno.
            int number = errno;
            ::close(fd);
            return std::unexpected(fmt::format("{}: {}", path.string(), os_error(number)));
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0)
        return std::unexpected(fmt::format("{}: {}", path.string(), os_error(errno)));
    return {};
}

std::vector<json> Store::load_journal(std::string_view id) const
{
    static auto const log = logger("gw.store");
    std::vector<json> lines;
    if (!valid_session_id(id))
        return lines;
    auto const path = journal_path(id);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return lines;
    auto text = read_bounded(path, kMaxSessionFileBytes);
    if (!text) {
        log->warn("skipping journal {}: {}", path.string(), text.error());
        return lines;
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
        // For `{"seq":1}` and its newline, `end` is 9 and 10 bytes are dropped below, so the next
        // round starts at the following line. A text that ends in a newline leaves `rest` empty
        // and ends the loop.
        auto const end = rest.find('\n');
        if (end == std::string_view::npos)
            break; // a line whose write was cut short
        auto value = json::parse(rest.substr(0, end), nullptr, false);
        // Stops rather than skips, so the result is an unbroken beginning of the journal: a line
        // behind a damaged one is not returned even if it would parse.
        if (value.is_discarded() || !value.is_object())
            break;
        lines.push_back(std::move(value));
        rest.remove_prefix(end + 1);
    }
    return lines;
}

std::expected<void, std::string> Store::replace_journal(std::string_view id, std::string_view text) const
{
    if (!valid_session_id(id))
        return std::unexpected(fmt::format("not a session id: {}", id));
    auto const path = journal_path(id);
    if (text.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(fmt::format("{}: {}", path.string(), os_error(errno)));
        return {};
    }
    return write_private_file(path, text);
}

} // namespace gw
