/*
 * Learns the version of the `gw` next to the running executable by starting it with `--version`
 * and taking the last word it prints. `version()` looks for a settled answer under `m_state`,
 * queues on `m_reading`, looks again, and only then starts a child. The locks are taken in that
 * order, and `m_state` is not held while the child runs. The coroutine form answers a kept version
 * itself and sends the rest to the blocking pool.
 */
#include "gateway/bundled_gw.hpp"

#include "logging/log.hpp"
#include "rt/process.hpp"
#include "rt/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <string_view>

namespace gateway {

namespace {

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("gateway");
    return log;
}

// `gw --version` prints one short line; anything far longer is not a version.
constexpr std::size_t MAX_VERSION_OUTPUT = 64 * 1024;

// Scans backwards, first over trailing white space, then over the word. In "gw 1.4.2\n" `end`
// moves from 9 to 8 and `begin` to 3, which leaves "1.4.2". Empty or blank text brings both to 0
// and gives nothing.
std::optional<std::string> last_word(std::string_view text)
{
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    auto end = text.size();
    while (end > 0 && is_space(text[end - 1]))
        --end;
    auto begin = end;
    while (begin > 0 && !is_space(text[begin - 1]))
        --begin;
    if (begin == end)
        return std::nullopt;
    return std::string(text.substr(begin, end - begin));
}

// One run of `path --version` on an io_context of its own, so that the blocking thread that runs
// it depends on no other part of the run time.
std::expected<std::string, std::string> run_version(std::filesystem::path const& path, std::chrono::milliseconds limit)
{
    asio::io_context io;
    std::optional<std::expected<rt::RunOutput, rt::RunError>> ran;
    std::exception_ptr failure;
    rt::Command command;
    command.argv = { path.string(), "--version" };
    // The handler writes to locals by reference, which holds because `io.run()` below returns only
    // once the coroutine and this handler are done.
    asio::co_spawn(io, rt::run_with_limit(std::move(command), limit, {}, MAX_VERSION_OUTPUT),
        [&](std::exception_ptr error, std::expected<rt::RunOutput, rt::RunError> result) {
            failure = error;
            if (!error)
                ran.emplace(std::move(result));
        });
    io.run();
    // An exception passes through `version()` before it stores anything, so it starts no retry
    // wait; failures returned as text do.
    if (failure)
        std::rethrow_exception(failure);
    if (!ran)
        return std::unexpected(std::string("the run did not finish"));
    if (!*ran)
        return std::unexpected(ran->error().to_string());
    // The exit status is tested before the output is read, so a run that prints "gw 1.0.0" and
    // exits with 3 gives no version.
    if (!(*ran)->status.success())
        return std::unexpected((*ran)->status.to_string());
    auto word = last_word((*ran)->out);
    if (!word)
        return std::unexpected(std::string("it printed no version"));
    return std::move(*word);
}

}

std::optional<std::filesystem::path> sidecar_path()
{
    std::error_code error;
    // The link names the running binary itself, so the result depends on neither the working
    // directory nor how the program was started.
    auto const exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    auto path = exe.parent_path() / "gw";
    (void)std::filesystem::status(path, error);
    if (error)
        return std::nullopt;
    return path;
}

BundledGw::BundledGw()
    : BundledGw(Options {})
{
}

BundledGw::BundledGw(Options options)
    : m_options(std::move(options))
{
}

// The outer optional says whether the question is settled, the inner one holds the answer. Outer
// empty means a read is due; outer full with an empty inner means a recent failure still holds.
std::optional<std::optional<std::string>> BundledGw::settled_locked() const
{
    if (m_version)
        return m_version;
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
        std::scoped_lock lock(m_state);
        if (auto settled = settled_locked())
            return *settled;
    }
    // This error stands when `locate` finds nothing, so a missing file starts the retry wait just
    // as a failed run does.
    std::expected<std::string, std::string> read = std::unexpected(std::string("no gw next to the program"));
    if (auto path = m_options.locate())
        read = run_version(*path, m_options.limit);
    std::scoped_lock lock(m_state);
    if (!read) {
        LOG()->debug("could not read the bundled gw version err={}", read.error());
        // The clock is read after the run, so the wait counts from the end of the failed read, not
        // from its start.
        m_failed_at = m_options.now();
        return std::nullopt;
    }
    m_version = std::move(*read);
    m_failed_at.reset();
    return m_version;
}

// Only a kept version is answered here; after a recent failure the call still goes to the pool,
// where `version()` returns without a run. The lock is released before the `co_await`. The task
// captures `this`, so the reader must outlive it.
asio::awaitable<std::optional<std::string>> BundledGw::version_async()
{
    {
        std::scoped_lock lock(m_state);
        if (m_version)
            co_return m_version;
    }
    std::optional<std::string> version;
    try {
        version = co_await rt::spawn_blocking([this] { return this->version(); });
    } catch (std::exception const& error) {
        LOG()->warn("reading the bundled gw version panicked err={}", error.what());
    } catch (...) {
        LOG()->warn("reading the bundled gw version panicked err=unknown");
    }
    co_return version;
}

BundledGw& bundled_gw()
{
    static BundledGw reader;
    return reader;
}

std::optional<std::string> bundled_gw_version()
{
    return bundled_gw().version();
}

asio::awaitable<std::optional<std::string>> bundled_gw_version_async()
{
    return bundled_gw().version_async();
}

}
