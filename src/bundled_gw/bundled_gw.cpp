/*
 * Finds the `gw` beside the running executable, runs it with `--version` and takes the last word
 * it prints as the version. BundledGw puts a cache in front of that: m_reading is held for a whole
 * read so that cached reads queue up, while m_state guards the kept result and is held just for
 * moments, never while the child runs. Where both are needed, m_reading is taken first. The
 * coroutine forms move the blocking work to the blocking pool, and the free functions at the end
 * share one reader.
 */
#include "bundled_gw/bundled_gw.hpp"

#include "logging/log.hpp"
#include "platform/unix/unix.hpp"
#include "rt/process.hpp"
#include "rt/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>

namespace bundled_gw {

namespace {

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("bundled_gw");
    return log;
}

// `gw --version` prints one short line; anything far longer is not a version.
constexpr std::size_t MAX_VERSION_OUTPUT = 64 * 1024;

std::string quoted(std::filesystem::path const& path)
{
    return "\"" + platform::unix::display_text(path.native()) + "\"";
}

// The length of the white-space character at `text[i]`, 0 when there is none: ASCII white space
// and the Unicode spaces that UTF-8 spells in two or three bytes.
std::size_t space_at(std::string_view text, std::size_t i)
{
    auto const byte = static_cast<unsigned char>(text[i]);
    if (byte == ' ' || (byte >= '\t' && byte <= '\r'))
        return 1;
    auto rest = text.substr(i);
    // These are compared as whole byte sequences, so a lead byte such as E2 that begins some other
    // character is not mistaken for a space.
    for (std::string_view space : { "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
             "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80" }) {
        if (rest.starts_with(space))
            return space.size();
    }
    // One range test covers the eleven spaces E2 80 80 to E2 80 8A. The third byte is cast because
    // a plain char may be signed, and would then compare as negative.
    if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' && static_cast<unsigned char>(rest[2]) >= 0x80
        && static_cast<unsigned char>(rest[2]) <= 0x8A)
        return 3; // U+2000 to U+200A
    return 0;
}

// The last white-space separated word of `text`; nothing when it is blank.
std::optional<std::string> last_word(std::string_view text)
{
    // Each word found overwrites the one before. For "gw 1.4.2\n" the words are "gw" at 0 and
    // "1.4.2" at 3; the newline at 8 is skipped and "1.4.2" remains.
    std::optional<std::string> last;
    std::size_t i = 0;
    while (i < text.size()) {
        if (auto n = space_at(text, i)) {
            i += n;
            continue;
        }
        std::size_t const begin = i;
        while (i < text.size() && space_at(text, i) == 0)
            ++i;
        last = std::string(text.substr(begin, i - begin));
    }
    return last;
}

// One run of `path --version` on an io_context of its own, so that the blocking thread that runs
// it depends on no other part of the run time.
std::expected<rt::RunOutput, rt::RunError> run_version(std::filesystem::path const& path, std::chrono::milliseconds limit)
{
    asio::io_context io;
    std::optional<std::expected<rt::RunOutput, rt::RunError>> ran;
    std::exception_ptr failure;
    rt::Command command;
    command.argv = { path.string(), "--version" };
    // The handler writes to locals by reference, which holds because io.run() below keeps this
    // function from returning while the run is still going on.
    asio::co_spawn(io, rt::run_with_limit(std::move(command), limit, {}, MAX_VERSION_OUTPUT),
        [&](std::exception_ptr error, std::expected<rt::RunOutput, rt::RunError> result) {
            failure = error;
            if (!error)
                ran.emplace(std::move(result));
        });
    io.run();
    if (failure)
        std::rethrow_exception(failure);
    // The context ran out of work without the handler storing a result; the caller sees that as an
    // input/output error rather than an empty optional.
    if (!ran)
        return std::unexpected(rt::RunError { rt::RunError::Kind::io, std::make_error_code(std::errc::interrupted) });
    return std::move(*ran);
}

}

std::optional<std::filesystem::path> sidecar_path()
{
    std::error_code error;
    // The link names the executable itself, so the directory is right even when the program was
    // started through a symbolic link or from elsewhere.
    auto const exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !exe.has_parent_path())
        return std::nullopt;
    auto path = exe.parent_path() / "gw";
    (void)std::filesystem::status(path, error);
    if (error)
        return std::nullopt;
    return path;
}

std::optional<std::string> read_version(std::filesystem::path const& path, std::chrono::milliseconds limit)
{
    auto ran = run_version(path, limit);
    if (!ran) {
        // The three kinds differ in what is logged; the caller gets nothing in each case.
        switch (ran.error().kind) {
        case rt::RunError::Kind::spawn:
            LOG()->warn("could not run bundled gw --version gw={} err={}", quoted(path), ran.error().to_string());
            break;
        case rt::RunError::Kind::timed_out:
            // The run's process group was killed with it: nothing it started lingers.
            LOG()->warn("bundled gw --version timed out gw={}", quoted(path));
            break;
        case rt::RunError::Kind::io:
            LOG()->warn("bundled gw --version failed gw={} err={}", quoted(path), ran.error().to_string());
            break;
        }
        return std::nullopt;
    }
    if (!ran->status.success()) {
        LOG()->warn("bundled gw --version exited nonzero gw={} status={}", quoted(path), ran->status.to_string());
        return std::nullopt;
    }
    auto text = platform::unix::display_text(ran->out);
    // Standard error is consulted when standard output holds no word at all, so a warning printed
    // there cannot displace a version.
    auto word = last_word(text);
    if (!word)
        word = last_word(platform::unix::display_text(ran->err));
    if (!word)
        return std::nullopt;
    LOG()->info("bundled gw sidecar version gw={} version={}", quoted(path), *word);
    return word;
}

std::optional<std::string> read_version()
{
    auto path = sidecar_path();
    if (!path) {
        LOG()->debug("no gw sidecar next to the app executable; version comparisons fall back to the app's own version");
        return std::nullopt;
    }
    return read_version(*path);
}

BundledGw::BundledGw()
    : BundledGw(Options {})
{
}

BundledGw::BundledGw(Options options)
    : m_options(std::move(options))
{
}

// The outer optional says whether the matter is settled, the inner one how. Outer empty: a read is
// due. Inner empty: a read failed recently. With a failure at 0 s and a 30 s guard, 29.999 s still
// gives the inner empty value, and 30 s calls for a new read.
std::optional<std::optional<std::string>> BundledGw::settled_locked() const
{
    if (m_version)
        return m_version;
    // A recorded failure that lies ahead of the clock counts as recent.
    if (m_failed_at && m_options.now() - *m_failed_at < m_options.retry_after)
        return std::optional<std::string>();
    return std::nullopt;
}

std::optional<std::string> BundledGw::version()
{
    {
        std::scoped_lock lock(m_state);
        if (auto settled = settled_locked())
            return *settled;
    }
    // One read at a time; whoever waited here finds what the read before it settled.
    std::scoped_lock reading(m_reading);
    {
        // This second look is what lets queued callers share one run: without it, each of them
        // would start its own child after getting m_reading.
        std::scoped_lock lock(m_state);
        if (auto settled = settled_locked())
            return *settled;
    }
    std::optional<std::string> read;
    if (auto path = m_options.locate())
        read = read_version(*path, m_options.limit);
    else
        LOG()->debug("no gw sidecar next to the app executable; version comparisons fall back to the app's own version");
    std::scoped_lock lock(m_state);
    if (!read) {
        // The time is taken after the read, so the guard counts from the end of a failed run and
        // not from its start.
        m_failed_at = m_options.now();
        return std::nullopt;
    }
    m_version = std::move(*read);
    return m_version;
}

asio::awaitable<std::optional<std::string>> BundledGw::version_async()
{
    {
        // Only a kept version is answered here. A recent failure still goes to the pool, where
        // version() finds it settled and starts no child.
        std::scoped_lock lock(m_state);
        if (m_version)
            co_return m_version;
    }
    std::optional<std::string> version;
    try {
        // The task uses `this` on another thread, so the reader must outlive the awaited call.
        version = co_await rt::spawn_blocking([this] { return this->version(); });
    } catch (std::exception const& error) {
        LOG()->warn("reading the bundled gw version panicked err={}", error.what());
    } catch (...) {
        LOG()->warn("reading the bundled gw version panicked err=unknown");
    }
    co_return version;
}

asio::awaitable<std::optional<std::string>> BundledGw::version_now()
{
    std::optional<std::string> version;
    try {
        // Neither mutex is taken: a fresh read may run beside a cached one, and it leaves the kept
        // version and the failure time alone.
        version = co_await rt::spawn_blocking([this]() -> std::optional<std::string> {
            auto path = m_options.locate();
            if (!path)
                return std::nullopt;
            return read_version(*path, m_options.limit);
        });
    } catch (...) {
        // A failed task gives nothing, like a failed read.
    }
    co_return version;
}

BundledGw& reader()
{
    // Built on the first call, which the language makes safe for concurrent callers, with the
    // default options.
    static BundledGw program_reader;
    return program_reader;
}

std::optional<std::string> bundled_gw_version()
{
    return reader().version();
}

asio::awaitable<std::optional<std::string>> bundled_gw_version_async()
{
    return reader().version_async();
}

asio::awaitable<std::optional<std::string>> sidecar_version_now()
{
    return reader().version_now();
}

}
