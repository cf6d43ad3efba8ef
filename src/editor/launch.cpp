#include "editor/launch.hpp"

#include "platform/unix/unix.hpp"
#include "rt/spawn.hpp"
#include "rt/timeout.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace editor::launch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CODE[] = { "code" };
constexpr std::string_view CURSOR[] = { "cursor" };
constexpr std::string_view WINDSURF[] = { "windsurf" };
constexpr std::string_view ZED[] = { "zed", "zeditor" };

constexpr Editor TABLE[] = {
    { LaunchKind::url, "vscode", "vscode", "VS Code", CODE },
    { LaunchKind::url, "cursor", "cursor", "Cursor", CURSOR },
    { LaunchKind::url, "windsurf", "windsurf", "Windsurf", WINDSURF },
    { LaunchKind::program, "", "zed", "Zed", ZED },
};

// What is kept of a program's standard error for its failure text; the rest is read and dropped,
// so that a talkative program never blocks on a full pipe.
constexpr size_t MAX_ERROR_OUTPUT = 64 * 1024;

using Pipe = std::shared_ptr<std::optional<asio::posix::stream_descriptor>>;
using Collected = std::shared_ptr<std::string>;

void keep(std::string& collected, char const* data, size_t size)
{
    if (collected.size() < MAX_ERROR_OUTPUT)
        collected.append(data, std::min(size, MAX_ERROR_OUTPUT - collected.size()));
}

// Reads the pipe while the program runs, until its end or until the waiting task stops it (the
// program may have left a child behind that keeps the pipe open). Runs on the waiting task's strand.
asio::awaitable<void> drain(Pipe pipe, Collected collected, std::shared_ptr<bool> stopping,
    rt::OneshotSender<bool> done)
{
    char buffer[4096];
    while (!*stopping) {
        auto [ec, n] = co_await (*pipe)->async_read_some(asio::buffer(buffer),
            asio::experimental::as_tuple(asio::use_awaitable));
        // Bytes read before a stop still count.
        keep(*collected, buffer, n);
        if (ec)
            break;
    }
    done.send(true);
}

// What the ended program left in the pipe, without waiting for writers it may have started.
void drain_now(asio::posix::stream_descriptor& pipe, std::string& collected)
{
    std::error_code ec;
    pipe.non_blocking(true, ec);
    if (ec)
        return;
    char buffer[4096];
    while (true) {
        size_t const n = pipe.read_some(asio::buffer(buffer), ec);
        keep(collected, buffer, n);
        if (ec)
            return;
    }
}

asio::awaitable<void> wait_for_end(rt::Child child, rt::OneshotSender<std::expected<Ended, std::error_code>> sender)
{
    auto const strand = co_await asio::this_coro::executor;
    auto pipe = std::make_shared<std::optional<asio::posix::stream_descriptor>>(std::move(child.stderr_pipe()));
    auto collected = std::make_shared<std::string>();
    auto stopping = std::make_shared<bool>(false);
    auto [drained, drain_done] = rt::oneshot<bool>();
    if (*pipe)
        asio::co_spawn(strand, drain(pipe, collected, stopping, std::move(drained)), asio::detached);
    auto status = co_await child.wait();
    if (*pipe) {
        // Everything the program wrote is in the pipe by now: stop the reader, then take the rest
        // without waiting for writers it may have left behind.
        *stopping = true;
        std::error_code ignored;
        (*pipe)->cancel(ignored);
        co_await drain_done.receive();
        drain_now(**pipe, *collected);
        pipe->reset();
    }
    if (!status)
        sender.send(std::unexpected(status.error()));
    else
        sender.send(Ended { *status, std::move(*collected) });
}

std::string_view trimmed(std::string_view text)
{
    auto const space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

bool running_under_wsl()
{
    if (char const* distro = std::getenv("WSL_DISTRO_NAME"); distro != nullptr && *distro != '\0')
        return true;
    std::error_code ec;
    return fs::exists("/proc/sys/fs/binfmt_misc/WSLInterop", ec);
}

}

std::span<Editor const> editors() { return TABLE; }

Editor const* find(std::string_view id)
{
    for (auto const& editor : TABLE)
        if (editor.id == id)
            return &editor;
    return nullptr;
}

std::string Editor::remote_url(std::string_view alias, std::string_view path) const
{
    std::string encoded;
    if (path.empty() || path.front() != '/')
        encoded += '/';
    for (char c : path) {
        auto const byte = static_cast<unsigned char>(c);
        bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == '/' || c == '_' || c == '~';
        if (plain)
            encoded += c;
        else
            encoded += fmt::format("%{:02X}", byte);
    }
    if (kind == LaunchKind::program)
        return fmt::format("ssh://{}{}", alias, encoded);
    return fmt::format("{}://vscode-remote/ssh-remote+{}{}", scheme, alias, encoded);
}

asio::awaitable<std::expected<void, Failure>> Editor::open_remote(fs::path program, std::string url) const
{
    if (kind == LaunchKind::program)
        co_return co_await editor_launch(std::move(program), std::move(url));
    auto const executor = co_await asio::this_coro::executor;
    co_return open_with_desktop(executor, url);
}

std::optional<fs::path> editor_location(std::span<std::string_view const> programs)
{
    // 1. PATH's entries in order (an empty one is the current directory), then ~/.local/bin.
    std::vector<fs::path> dirs;
    if (char const* path = std::getenv("PATH"); path != nullptr) {
        std::string_view rest = path;
        while (true) {
            auto const colon = rest.find(':');
            dirs.emplace_back(std::string(rest.substr(0, colon)));
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (auto home = platform::unix::home_dir())
        dirs.push_back(*home / ".local/bin");
    // 2. Every directory for one name before the next name.
    for (auto const name : programs) {
        for (auto const& dir : dirs) {
            auto const candidate = dir / name;
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec))
                return candidate;
        }
    }
    return std::nullopt;
}

EndReceiver run_detached(asio::any_io_executor const& executor, rt::Child child)
{
    auto [sender, receiver] = rt::oneshot<std::expected<Ended, std::error_code>>();
    // One strand for the waiting task and its reader of standard error.
    auto strand = asio::make_strand(executor);
    asio::co_spawn(strand, wait_for_end(std::move(child), std::move(sender)), rt::log_failure("editor"));
    return std::move(receiver);
}

asio::awaitable<std::expected<void, Failure>> editor_launch(fs::path program, std::string argument,
    std::chrono::steady_clock::duration limit)
{
    using Result = std::expected<void, Failure>;
    auto const executor = co_await asio::this_coro::executor;
    // 1-2. A bare name (from an empty PATH entry) is a file of the current directory, not a name to
    // look up again.
    auto const shown = platform::unix::display_text(program.native());
    std::string run = program.native();
    if (run.find('/') == std::string::npos)
        run = "./" + run;
    rt::Command command {
        .argv = { run, std::move(argument) },
        .input = rt::Stdio::null(),
        .output = rt::Stdio::null(),
        .error = rt::Stdio::pipe(),
        .kill_on_drop = false,
    };
    // 3.
    auto child = rt::Child::spawn(executor, command);
    if (!child)
        co_return Result(std::unexpect, fmt::format("could not run {}: {}", shown, child.error().message()));
    // 4.
    auto receiver = run_detached(executor, std::move(*child));
    auto received = co_await rt::with_timeout(receiver.receive(), limit);
    // 5. Still running at the limit, or the waiting task gone without an answer: taken as started.
    if (!received || !*received)
        co_return Result();
    auto const& ended = **received;
    if (!ended)
        co_return Result(std::unexpect, fmt::format("{} failed: {}", shown, ended.error().message()));
    if (ended->status.success())
        co_return Result();
    auto const output = platform::unix::display_text(ended->error_output);
    auto const said = trimmed(output);
    if (!said.empty())
        co_return Result(std::unexpect, std::string(said));
    co_return Result(std::unexpect, fmt::format("{} failed ({})", shown, ended->status.to_string()));
}

std::expected<void, Failure> open_with_desktop(asio::any_io_executor const& executor, std::string const& url)
{
    std::vector<std::vector<std::string>> openers;
    if (running_under_wsl())
        openers.push_back({ "wslview", url });
    openers.push_back({ "xdg-open", url });
    openers.push_back({ "gio", "open", url });
    openers.push_back({ "gnome-open", url });
    openers.push_back({ "kde-open", "--", url });
    std::string last;
    for (auto& argv : openers) {
        auto const name = argv.front();
        rt::Command command {
            .argv = std::move(argv),
            .input = rt::Stdio::null(),
            .output = rt::Stdio::null(),
            .error = rt::Stdio::null(),
            .kill_on_drop = false,
        };
        // Started is enough: the dropped child is reaped in the background when it ends.
        auto child = rt::Child::spawn(executor, command);
        if (child)
            return {};
        last = fmt::format("could not run {}: {}", name, child.error().message());
    }
    return std::unexpected(last);
}

}
