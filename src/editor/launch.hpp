// The four code editors the app opens folders in: their table, the search for an editor's
// command-line program, the URL that opens a folder of a machine through its SSH host alias, and
// the two ways of starting one (its program with one argument, judged within 10 s, or the
// desktop's URL opener).
//
//   auto const* zed = editor::launch::find("zed");
//   auto program = editor::launch::editor_location(zed->programs);
//   auto opened = co_await zed->open_remote(*program, zed->remote_url("studio.kest", "/srv/app"));
#pragma once

#include "rt/oneshot.hpp"
#include "rt/process.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace editor::launch {

using Failure = std::string;

enum class LaunchKind {
    url,     // a remote folder opens through a URL of the editor's own scheme
    program, // a remote folder opens by running the editor's program with an ssh:// URL
};

struct Editor {
    LaunchKind kind;
    std::string_view scheme; // for LaunchKind::url
    std::string_view id;
    std::string_view name;
    std::span<std::string_view const> programs; // searched in this order

    // The URL that opens `path` on the machine of `alias`, e.g. "ssh://studio.kest/srv/app" or
    // "vscode://vscode-remote/ssh-remote+studio.kest/srv/app"; the path percent-encoded.
    std::string remote_url(std::string_view alias, std::string_view path) const;

    // Opens the URL: Zed through its program (`editor_launch`), the others through the desktop's
    // URL opener, started and not waited for. Runs on the calling coroutine's executor.
    asio::awaitable<std::expected<void, Failure>> open_remote(std::filesystem::path program, std::string url) const;
};

// The editors in the order the page lists them.
std::span<Editor const> editors();

// The editor with exactly this id, or null.
Editor const* find(std::string_view id);

// The first regular file (after links) named one of `programs` in a directory of PATH, then in
// ~/.local/bin: every directory for the first name before the next name. Blocks briefly.
std::optional<std::filesystem::path> editor_location(std::span<std::string_view const> programs);

// How a started program ended, with what it wrote to standard error.
struct Ended {
    rt::ExitStatus status;
    std::string error_output;
};
using EndReceiver = rt::OneshotReceiver<std::expected<Ended, std::error_code>>;

// Waits for `child` to end, in a task of its own on its executor, and hands over its status and
// standard error (the child's stderr pipe, when it has one). The task owns the child to its end.
EndReceiver run_detached(asio::any_io_executor const& executor, rt::Child child);

inline constexpr std::chrono::seconds LAUNCH_VERDICT_LIMIT { 10 };

// Runs `program` with the one argument, in a process group of its own, and judges it by what it
// did within LAUNCH_VERDICT_LIMIT: started and still running, or ended with code 0, is success;
// else the failure text ("could not run ...", its standard error, or "... failed (...)"). The
// program keeps running after the verdict. Runs on the calling coroutine's executor.
asio::awaitable<std::expected<void, Failure>> editor_launch(std::filesystem::path program, std::string argument,
    std::chrono::steady_clock::duration limit = LAUNCH_VERDICT_LIMIT);

// Hands `url` to the first of the desktop's URL openers that starts; success means only that one
// started.
std::expected<void, Failure> open_with_desktop(asio::any_io_executor const& executor, std::string const& url);

}
