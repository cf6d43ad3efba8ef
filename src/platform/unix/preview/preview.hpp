// The preview web view's operations on the desktop shell: attach it to a window, place, show,
// focus and close it (main thread), and take a PNG snapshot of what it shows (from the run time:
// the snapshot itself is taken on the main thread and awaited here). Each failure is the shell's
// error text.
#pragma once

#ifdef unix
#undef unix
#endif

#include "preview/preview.hpp"
#include "shell/child_view.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <string>

namespace platform::unix::preview {

std::expected<WebKitWebView*, std::string> preview_attach(shell::AppHandle const& app, std::string_view window_label,
    shell::ChildViewConfig config, double x, double y, double width, double height);
// Sets the position, then the size; a failed position leaves the size alone.
std::expected<void, std::string> preview_place(shell::AppHandle const& app, WebKitWebView* view, double x, double y,
    double width, double height);
std::expected<void, std::string> preview_show(shell::AppHandle const& app, WebKitWebView* view);
std::expected<void, std::string> preview_focus(shell::AppHandle const& app, WebKitWebView* view);
std::expected<void, std::string> preview_close(shell::AppHandle const& app, WebKitWebView* view);

// PNG bytes of the preview's visible area at device pixels. "The preview isn't open" when there
// is none by the time the main thread looks; "the snapshot was dropped" when the job ended
// without an answer.
asio::awaitable<std::expected<std::string, std::string>> preview_snapshot(shell::AppHandle app);

}
