// Unpacking a downloaded build and putting it in place of the installed one.

#include "updater/updater.hpp"

#include "logging/log.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace updater {

namespace {

// The static keeps the logger handle, so the lookup by target name runs once, on the first call.
spdlog::logger& log()
{
    static auto const logger = logging::target("updater");
    return *logger;
}

constexpr std::size_t BLOCK = 512;

// Inflates the first gzip member of data into memory, one chunk at a time, and refuses output
// longer than max_out. Each return after a successful inflateInit2 has to go through inflateEnd,
// or zlib's state leaks.
std::expected<std::string, std::string> gunzip(std::string_view data, std::size_t max_out)
{
    z_stream stream {};
    // 16 + the window bits: a gzip member, not a bare zlib stream.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return std::unexpected(std::string("the decompressor did not start"));
    std::string out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    // avail_in is a uInt, which can be narrower than size_t; a longer input would be cut short, so
    // it is refused before the first inflate call.
    if (data.size() > std::numeric_limits<uInt>::max()) {
        inflateEnd(&stream);
        return std::unexpected(std::string("it is too large"));
    }
    int status = Z_OK;
    char chunk[64 * 1024];
    while (status != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        // Input that stops early ends up here too: with nothing left to read or write, inflate
        // reports Z_BUF_ERROR rather than Z_OK.
        if (status != Z_OK && status != Z_STREAM_END) {
            inflateEnd(&stream);
            return std::unexpected(std::string("it is not a complete gzip file"));
        }
        std::size_t got = sizeof chunk - stream.avail_out;
        // Checked before the append, so out never grows past max_out; a result of exactly max_out
        // bytes still passes.
        if (out.size() + got > max_out) {
            inflateEnd(&stream);
            return std::unexpected(fmt::format("it unpacks to more than {} bytes", max_out));
        }
        out.append(chunk, got);
        if (status == Z_OK && got == 0 && stream.avail_in == 0) {
            inflateEnd(&stream);
            return std::unexpected(std::string("it is not a complete gzip file"));
        }
    }
    inflateEnd(&stream);
    return out;
}

// Reads a tar number field: leading spaces and NULs are skipped, and the first one after a digit
// ends the number. "00000001750" gives 1000. A field without digits, or with any other character
// before that end, gives nullopt.
std::optional<std::size_t> octal(std::string_view field)
{
    std::size_t n = 0;
    bool any = false;
    for (char c : field) {
        if (c == '\0' || c == ' ') {
            if (any)
                break;
            continue;
        }
        // The bound is tested before the multiplication, so n stays below about 2^43 and neither
        // this step nor the later rounding to blocks can overflow a 64-bit size.
        if (c < '0' || c > '7' || n > (std::size_t {1} << 40))
            return std::nullopt;
        n = n * 8 + static_cast<std::size_t>(c - '0');
        any = true;
    }
    return any ? std::optional(n) : std::nullopt;
}

// Cuts a text field at its first NUL. A field filled to its full length has none; find then
// returns npos and the whole field is kept.
std::string_view field(std::string_view header, std::size_t at, std::size_t length)
{
    auto text = header.substr(at, length);
    return text.substr(0, text.find('\0'));
}

std::string os_error(int error) { return std::strerror(error); }

// Writes a whole file (mode 0755) that must not exist yet, and flushes it to the disk.
std::expected<void, std::string> write_new(std::filesystem::path const& path, std::string_view bytes)
{
    // O_EXCL makes the open fail if the name already exists, so install clears leftovers of its
    // own names first.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0)
        return std::unexpected(os_error(errno));
    std::size_t done = 0;
    // write may take only part of the data or be interrupted by a signal, so the loop goes on from
    // the last byte accepted. On failure the partial file stays behind for the caller to remove.
    while (done < bytes.size()) {
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Saved first, because close may overwrite errno.
            int error = errno;
            ::close(fd);
            return std::unexpected(os_error(error));
        }
        done += static_cast<std::size_t>(n);
    }
    // The mode asked for is narrowed by the umask; a program must stay runnable for its owner.
    if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
        int error = errno;
        ::close(fd);
        return std::unexpected(os_error(error));
    }
    if (::close(fd) != 0)
        return std::unexpected(os_error(errno));
    return {};
}

// Flushes the directory entries, since fsync on a file does not cover the renames that gave it its
// name. This is best effort: the new files are already in place, so a failure is ignored.
void sync_directory(std::filesystem::path const& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

}

// Decompresses the whole archive into memory, then walks it as a tar, header by header, copying
// out the two programs. If a name occurs twice, the later entry wins. The build's version is not
// set here.
std::expected<Build, std::string> unpack(std::string_view archive, std::string_view program_name, std::size_t max_unpacked)
{
    auto tar = gunzip(archive, max_unpacked);
    if (!tar)
        return std::unexpected(std::move(tar.error()));
    std::string_view rest = *tar;
    Build build;
    bool has_program = false, has_gw = false;
    while (rest.size() >= BLOCK) {
        auto header = rest.substr(0, BLOCK);
        // Two blocks of zeros end the archive; one is enough to stop at.
        if (header.find_first_not_of('\0') == std::string_view::npos)
            break;
        auto size = octal(header.substr(124, 12));
        if (!size)
            return std::unexpected(std::string("one of its entries has no size"));
        // Content is padded to whole blocks: a size of 1000 takes 1024 bytes, and a size of 0
        // takes none.
        auto padded = (*size + BLOCK - 1) / BLOCK * BLOCK;
        // The loop condition guarantees at least one block in rest, so the subtraction cannot
        // wrap.
        if (rest.size() - BLOCK < padded)
            return std::unexpected(std::string("it ends inside an entry"));
        char type = header[156];
        std::string name(field(header, 0, 100));
        // A ustar header can split a long path in two, with the leading directories in the prefix
        // field; both parts are joined before the name is compared.
        if (field(header, 257, 5) == "ustar") {
            auto prefix = field(header, 345, 155);
            if (!prefix.empty())
                name = std::string(prefix) + "/" + name;
        }
        while (name.starts_with("./"))
            name.erase(0, 2);
        // Taken before rest moves on to the next header. It is a view into the local tar buffer,
        // so the programs are copied into build below.
        auto content = rest.substr(BLOCK, *size);
        rest.remove_prefix(BLOCK + padded);
        // Only the two regular files matter; directories, long-name and extended headers of
        // other entries are passed over.
        if (type != '0' && type != '\0')
            continue;
        // The whole path must match, so a file of the same name inside a subdirectory is not
        // picked up.
        if (name == program_name) {
            build.program = std::string(content);
            has_program = true;
        } else if (name == SIDECAR_NAME) {
            build.gw = std::string(content);
            has_gw = true;
        }
    }
    if (!has_program)
        return std::unexpected(fmt::format("it holds no {}", program_name));
    if (!has_gw)
        return std::unexpected(fmt::format("it holds no {}", SIDECAR_NAME));
    if (build.program.empty() || build.gw.empty())
        return std::unexpected(std::string("one of its programs is empty"));
    return build;
}

// Checks the directory and not the program file, because install creates, links and renames
// entries in it and never writes into the installed files.
std::expected<void, std::string> may_install(std::filesystem::path const& program)
{
    auto dir = program.parent_path();
    if (dir.empty())
        return std::unexpected(std::string("The update cannot be installed: the app does not know where it is installed."));
    // The user's own rights decide, before anything is written.
    if (::access(dir.c_str(), W_OK) != 0)
        return std::unexpected(fmt::format(
            "The update cannot be installed: you may not change the files in {}. Install the new version the way this "
            "one was installed (with the package manager, or as the owner of that folder).",
            dir.string()));
    return {};
}

// Stages both files next to the installed ones, then swaps them in by rename. Until the first
// rename the installed files are untouched, and a failure at the second one puts the gw back as it
// was.
std::expected<void, std::string> install(std::filesystem::path const& program, Build const& build)
{
    if (auto allowed = may_install(program); !allowed)
        return allowed;
    auto dir = program.parent_path();
    auto gw = dir / SIDECAR_NAME;

    // The process id keeps two running processes from sharing temporary names: for a program "app"
    // and process 4321 the staged file is ".app.update.4321". Staging in the same directory keeps
    // the renames within one filesystem, which rename requires.
    auto tag = fmt::format(".{}", ::getpid());
    auto staged_program = dir / fmt::format(".{}.update{}", program.filename().string(), tag);
    auto staged_gw = dir / fmt::format(".{}.update{}", SIDECAR_NAME, tag);
    auto previous_gw = dir / fmt::format(".{}.previous{}", SIDECAR_NAME, tag);
    auto clean = [&] {
        std::error_code ignored;
        std::filesystem::remove(staged_program, ignored);
        std::filesystem::remove(staged_gw, ignored);
        std::filesystem::remove(previous_gw, ignored);
    };
    // The error number comes in by value, so the removals in clean cannot change what is reported.
    auto failed = [&](std::string_view step, int error) {
        clean();
        log().warn("update not installed: {}: {}", step, os_error(error));
        return std::unexpected(fmt::format(
            "The update could not be installed in {} ({}: {}); the app is unchanged.", dir.string(), step, os_error(error)));
    };
    // Files left by an earlier run with the same process id would make the exclusive create and
    // the link fail.
    clean();

    // 1. Both new files beside the old ones, whole and on the disk.
    if (auto written = write_new(staged_program, build.program); !written) {
        clean();
        return std::unexpected(fmt::format(
            "The update could not be written to {} ({}); the app is unchanged.", dir.string(), written.error()));
    }
    if (auto written = write_new(staged_gw, build.gw); !written) {
        clean();
        return std::unexpected(fmt::format(
            "The update could not be written to {} ({}); the app is unchanged.", dir.string(), written.error()));
    }
    // 2. A second name for the old gw, so that it can come back if the program cannot be replaced.
    bool had_gw = ::access(gw.c_str(), F_OK) == 0;
    // A hard link leaves the gw under its own name the whole time; moving it away would leave a
    // gap without one.
    if (had_gw && ::link(gw.c_str(), previous_gw.c_str()) != 0)
        return failed("keeping the old gw", errno);
    // 3. The gw, then the program; each rename replaces its file whole.
    if (::rename(staged_gw.c_str(), gw.c_str()) != 0)
        return failed("replacing gw", errno);
    if (::rename(staged_program.c_str(), program.c_str()) != 0) {
        // Kept before the rollback, whose own calls may change errno.
        int error = errno;
        // The new gw is already in place here. The old one is renamed back over it, or, if there
        // was none, the new one is removed, so that the old program is not left beside a new gw.
        if (had_gw)
            (void)::rename(previous_gw.c_str(), gw.c_str());
        else
            (void)::unlink(gw.c_str());
        return failed("replacing the program", error);
    }
    // On success the staged names are already gone through the renames, so this drops the second
    // name of the old gw. It runs before the directory flush, which then covers the removal as
    // well.
    clean();
    sync_directory(dir);
    log().info("update {} installed in {}", build.version, dir.string());
    return {};
}

}
