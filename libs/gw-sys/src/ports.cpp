/*
 * Finds which of the user's processes listen on which TCP ports by joining two views of /proc, and
 * describes single processes. tcp_listeners reads the socket tables into a map from inode to
 * addresses, then walks the numbered folders that belong to the same user and looks up each
 * descriptor's socket in that map. proc_info reads a process's files and leaves the parsing to
 * proc_info_of, which works on text alone. A process can end at any moment of the walk, so one
 * that cannot be read is passed over and does not fail the call.
 */
#include "gw_sys/ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cctype>
#include <cstring>

namespace gw_sys::linux::ports {

namespace {

namespace fs = std::filesystem;

// A whole file; nothing when it does not exist, the error otherwise.
std::expected<std::optional<std::string>, std::error_code> read_whole(fs::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is an empty result and not an error, which lets tcp_listeners carry on
        // when there is no net/tcp6.
        if (errno == ENOENT)
            return std::nullopt;
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    std::string text;
    char buffer[16 * 1024];
    // Files in /proc usually report a size of 0, so the end is known only when read returns 0.
    for (;;) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved before close, which may overwrite errno.
            std::error_code error(errno, std::system_category());
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::optional<std::string> read_link(fs::path const& path)
{
    // Only the link's own text is read, so its target need not exist: `socket:[111]` names no
    // file.
    std::error_code ec;
    auto target = fs::read_symlink(path, ec);
    if (ec)
        return std::nullopt;
    return target.string();
}

bool valid_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto const c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        // The lead byte keeps 7 bits less the length: 5 for two bytes, 4 for three, 3 for four. C3
        // A9 starts with 3, and (3 << 6) | 0x29 gives 0xE9.
        std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto const next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        // The smallest code that needs each length, indexed by that length. It refuses overlong
        // forms: C0 80 decodes to 0, but two bytes must give at least 0x80.
        static constexpr std::uint32_t MIN[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (code < MIN[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// `bytes` with each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // The longest valid sequence starting here, else one replacement for one byte.
        bool taken = false;
        // At most one length can match: an ASCII byte matches at 1, another lead byte only at its
        // full length, because a shorter piece counts as cut off.
        for (std::size_t length = 1; length <= 4 && i + length <= bytes.size(); ++length) {
            auto piece = bytes.substr(i, length);
            if (valid_utf8(piece)) {
                out.append(piece);
                i += length;
                taken = true;
                break;
            }
        }
        if (!taken) {
            out.append("\xEF\xBF\xBD");
            // One byte only, so that a valid character right after the bad byte is kept.
            ++i;
        }
    }
    return out;
}

// The whole text must be a number that fits T. from_chars takes no leading blank or plus sign, and
// stopping early, as at the x of `12x`, counts as failure.
template <class T>
std::optional<T> decimal(std::string_view text)
{
    T value {};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::optional<std::uint32_t> hex32(std::string_view text)
{
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// True for empty text too; address_of checks the length first, and hex32 refuses an empty port.
bool all_hex(std::string_view text)
{
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// The fields are views into `line` and last only as long as its characters. A run of blanks
// separates once, so no field is empty.
std::vector<std::string_view> fields_of(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        auto const start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        if (i > start)
            fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

std::optional<IpAddress> address_of(std::string_view hex)
{
    if ((hex.size() != 8 && hex.size() != 32) || !all_hex(hex))
        return std::nullopt;
    IpAddress address;
    address.v6 = hex.size() == 32;
    // Each group of 8 digits is a 32-bit number in host order: its bytes, least significant
    // first, are the next 4 address bytes.
    for (std::size_t group = 0; group < hex.size() / 8; ++group) {
        // The checks above mean hex32 cannot fail here. `0100007F` gives 0x0100007F, whose bytes
        // from the lowest up are 7F 00 00 01: 127.0.0.1.
        auto word = *hex32(hex.substr(group * 8, 8));
        for (int k = 0; k < 4; ++k)
            address.bytes[group * 4 + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    if (address.v6) {
        // An address ::ffff:a.b.c.d becomes plain a.b.c.d, so it compares equal whichever table it
        // came from, and loopback_or_any recognises a mapped 127.0.0.1.
        static constexpr std::uint8_t MAPPED[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF };
        if (std::memcmp(address.bytes, MAPPED, 12) == 0)
            return IpAddress::v4_of(address.bytes[12], address.bytes[13], address.bytes[14], address.bytes[15]);
    }
    return address;
}

}

IpAddress IpAddress::v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    // v6 stays false and the last 12 bytes stay zero. The defaulted comparison covers all 16
    // bytes, so leftovers there would make equal addresses differ.
    IpAddress address;
    address.bytes[0] = a;
    address.bytes[1] = b;
    address.bytes[2] = c;
    address.bytes[3] = d;
    return address;
}

bool IpAddress::loopback_or_any() const
{
    if (!v6)
        return bytes[0] == 127 || (bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0);
    // With the first 15 bytes zero, the last one decides: 0 is :: and 1 is ::1.
    for (int i = 0; i < 15; ++i)
        if (bytes[i] != 0)
            return false;
    return bytes[15] == 0 || bytes[15] == 1;
}

std::string IpAddress::to_string() const
{
    char text[INET6_ADDRSTRLEN] {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
    return text;
}

void read_socket_table(std::string_view text, std::uint32_t uid, InodeTable& table)
{
    bool header = true;
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto const line = text.substr(0, end);
        // `text` moves on before the line is examined, so every `continue` below reaches the next
        // line. `line` still points at the same characters.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (header) {
            header = false;
            continue;
        }
        auto const fields = fields_of(line);
        // Counted from 0, column 1 is the local address and port, 3 the state (0A is listening), 7
        // the uid and 9 the inode.
        if (fields.size() < 10 || fields[3] != "0A")
            continue;
        auto const owner = decimal<std::uint32_t>(fields[7]);
        auto const inode = decimal<std::uint64_t>(fields[9]);
        if (!owner || *owner != uid || !inode || *inode == 0)
            continue;
        auto const colon = fields[1].find(':');
        if (colon == std::string_view::npos)
            continue;
        auto const port_hex = fields[1].substr(colon + 1);
        auto const port = all_hex(port_hex) ? hex32(port_hex) : std::nullopt;
        auto const address = address_of(fields[1].substr(0, colon));
        // hex32 allows 32 bits, so `1FFFF` parses as 131071 and has to be refused before the cast
        // below would cut it to 16 bits.
        if (!port || *port > 0xFFFF || !address)
            continue;
        table[*inode].emplace_back(*address, static_cast<std::uint16_t>(*port));
    }
}

std::expected<std::vector<Listener>, std::error_code> tcp_listeners(fs::path const& proc)
{
    auto const uid = static_cast<std::uint32_t>(::geteuid());
    InodeTable table;
    for (char const* name : { "net/tcp", "net/tcp6" }) {
        auto text = read_whole(proc / name);
        if (!text)
            return std::unexpected(text.error());
        if (*text)
            read_socket_table(**text, uid, table);
    }
    std::vector<Listener> out;
    // With no socket to look for, the walk over all processes is skipped.
    if (table.empty())
        return out;

    std::error_code ec;
    fs::directory_iterator it(proc, ec);
    if (ec)
        return std::unexpected(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        auto const name = it->path().filename().string();
        // Entries such as `self` or `net` are not numbers and drop out here.
        auto const pid = valid_utf8(name) ? decimal<std::int32_t>(name) : std::nullopt;
        if (!pid)
            continue;
        struct stat st {};
        // The folder's owner is taken as the process's user. stat also fails for a process that
        // ended after it was listed.
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != uid)
            continue;
        listeners_of_pid(*pid, table, out, proc);
    }
    return out;
}

void listeners_of_pid(std::int32_t pid, InodeTable const& table, std::vector<Listener>& out, fs::path const& proc)
{
    std::error_code ec;
    fs::directory_iterator it(proc / std::to_string(pid) / "fd", ec);
    if (ec)
        return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        auto target = read_link(it->path());
        if (!target || target->size() < 9 || !target->starts_with("socket:[") || !target->ends_with("]"))
            continue;
        // Cuts the 8 characters of `socket:[` and the closing bracket: `socket:[111]` has 12
        // characters, so the 3 from position 8 give 111.
        auto const digits = std::string_view(*target).substr(8, target->size() - 9);
        auto const inode = valid_utf8(digits) ? decimal<std::uint64_t>(digits) : std::nullopt;
        if (!inode)
            continue;
        auto found = table.find(*inode);
        if (found == table.end())
            continue;
        // Repeats are kept: a socket held on two descriptors gives two Listeners.
        for (auto const& [address, port] : found->second)
            out.push_back(Listener { pid, port, address });
    }
}

std::optional<ProcInfo> proc_info_of(std::string_view stat, std::optional<std::string_view> cmdline)
{
    auto const open = stat.find('(');
    // The name may contain brackets itself, so it ends at the last one: `42 (a) b) S 1 2` gives
    // `a) b`.
    auto const close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || open >= close)
        return std::nullopt;
    ProcInfo info;
    info.name = lossy(stat.substr(open + 1, close - open - 1));
    auto const rest = stat.substr(close + 1);
    if (!valid_utf8(rest))
        return std::nullopt;
    // Behind the name, field 0 is the state and field 1 the parent's pid.
    auto const fields = fields_of(rest);
    if (fields.size() < 2)
        return std::nullopt;
    auto ppid_text = fields[1];
    // decimal refuses a plus sign, so a single one is dropped first.
    if (ppid_text.starts_with('+'))
        ppid_text.remove_prefix(1);
    auto const ppid = decimal<std::int32_t>(ppid_text);
    if (!ppid)
        return std::nullopt;
    info.ppid = *ppid;

    // The name stands in when cmdline is unreadable or empty, as it is for a kernel thread.
    info.command = info.name;
    if (cmdline) {
        auto args = *cmdline;
        // A zero byte ends each argument; left in place, the last would add a trailing space. Only
        // one is cut, so empty arguments survive: a, nothing and b join as `a  b` with two spaces.
        if (args.ends_with('\0'))
            args.remove_suffix(1);
        if (!args.empty()) {
            std::string joined;
            for (;;) {
                auto const end = args.find('\0');
                joined += lossy(args.substr(0, end));
                if (end == std::string_view::npos)
                    break;
                joined += ' ';
                args.remove_prefix(end + 1);
            }
            info.command = std::move(joined);
        }
    }
    return info;
}

std::optional<ProcInfo> proc_info(std::int32_t pid, fs::path const& proc)
{
    auto const dir = proc / std::to_string(pid);
    auto stat = read_whole(dir / "stat");
    if (!stat || !*stat)
        return std::nullopt;
    auto cmdline = read_whole(dir / "cmdline");
    // A view into `cmdline`, which therefore has to outlive the call to proc_info_of.
    std::optional<std::string_view> args;
    if (cmdline && *cmdline)
        args = **cmdline;
    auto info = proc_info_of(**stat, args);
    if (!info)
        return std::nullopt;
    // When the link cannot be read, cwd stays empty and the rest is still returned.
    if (auto cwd = read_link(dir / "cwd"))
        info->cwd = std::filesystem::path(*cwd);
    return info;
}

}
