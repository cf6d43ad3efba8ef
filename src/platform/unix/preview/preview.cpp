/*
 * Drives the preview's web view by passing each operation to the shell's child view functions and
 * handing their errors back. Most calls are plain forwards that return at once; preview_snapshot
 * instead queues a job on the main thread and suspends until a oneshot channel delivers the
 * result.
 */
#include "platform/unix/preview/preview.hpp"

#include "rt/oneshot.hpp"

#include <memory>

namespace platform::unix::preview {

std::expected<WebKitWebView*, std::string> preview_attach(shell::AppHandle const& app, std::string_view window_label,
    shell::ChildViewConfig config, double x, double y, double width, double height)
{
    return shell::child_view_attach(app, window_label, std::move(config), {x, y, width, height});
}

std::expected<void, std::string> preview_place(shell::AppHandle const& app, WebKitWebView* view, double x, double y,
    double width, double height)
{
    // A failed move returns before the resize; a failed resize leaves the view already moved.
    if (auto moved = shell::child_view_set_position(app, view, x, y); !moved)
        return moved;
    return shell::child_view_set_size(app, view, width, height);
}

std::expected<void, std::string> preview_show(shell::AppHandle const& app, WebKitWebView* view)
{
    return shell::child_view_show(app, view);
}

std::expected<void, std::string> preview_focus(shell::AppHandle const& app, WebKitWebView* view)
{
    return shell::child_view_focus(app, view);
}

std::expected<void, std::string> preview_close(shell::AppHandle const& app, WebKitWebView* view)
{
    return shell::child_view_close(app, view);
}

asio::awaitable<std::expected<std::string, std::string>> preview_snapshot(shell::AppHandle app)
{
    using Result = std::expected<std::string, std::string>;
    auto pair = rt::oneshot<Result>();
    // Shared because both the job and the snapshot callback hold the sender, and the callback may
    // outlive the job.
    auto sender = std::make_shared<rt::OneshotSender<Result>>(std::move(pair.first));
    auto receiver = std::move(pair.second);
    auto job = [app, sender] {
        // Looked up inside the job, so a view closed before it runs is reported as not open.
        auto* view = app.webview(::preview::PREVIEW_LABEL);
        if (!view) {
            sender->send(std::unexpected(std::string(::preview::NOT_OPEN)));
            return;
        }
        shell::child_view_snapshot(view, [sender](Result result) { sender->send(std::move(result)); });
    };
    app.run_on_main(std::move(job));
    auto got = co_await receiver.receive();
    // An empty receive means the sender went away without sending a result.
    if (!got)
        co_return std::unexpected(std::string("the snapshot was dropped"));
    co_return std::move(*got);
}

}
