/*
 * Brings up the SSH proxy socket and keeps accepting connections on it. The start call spawns
 * accept_task, which binds the socket and passes the listener to serve; serve wraps it as a plain
 * accept function for serve_accepts, so the loop itself does not depend on a real socket. Each
 * accepted connection is given to handle in its own task, and all of them share one resolver.
 */
#include "editor/proxy.hpp"

#include "editor/editor.hpp"
#include "editor/ssh_config.hpp"
#include "gateway/manager.hpp"
#include "hosts/data_dir.hpp"
#include "logging/log.hpp"
#include "platform/editor_proxy_listener.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "shell/shell.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace editor {

void start(shell::AppHandle const& app)
{
    // What a rewrite of ~/.ssh/config cut short by a kill left behind goes at the next start.
    asio::post(rt::blocking_pool(), [] { ssh_config::remove_leftovers(); });
    // Nothing waits for the clean-up posted above, so the socket may be bound before it has
    // finished.
    proxy::start(proxy::socket_path(), proxy::app_resolver(app));
}

}

namespace editor::proxy {

namespace {

// The logger is created at the first call, and the language makes that initialisation thread-safe.
std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("editor");
    return log;
}

// Both parameters are taken by value, since the coroutine's frame must own them across the
// co_await.
asio::awaitable<Resolved> resolve_in(shell::AppHandle app, std::string host_id)
{
    // The name first: every message names the machine, found or not.
    Resolved resolved;
    auto const state = app.registry().find<EditorState>();
    // Stands in when no EditorState is registered, so that a display name can still be formed.
    EditorState const none;
    resolved.display_name = display_name(state ? *state : none, host_id);
    // Without a manager, or for a host it does not know, the target stays empty and handle answers
    // that the machine isn't connected.
    if (auto const gateways = app.registry().find<gateway::GatewayManager>())
        resolved.target = co_await gateways->target(host_id);
    co_return resolved;
}

asio::awaitable<void> accept_task(std::filesystem::path path, SharedResolver resolver, Limits limits)
{
    auto const executor = co_await asio::this_coro::executor;
    auto listener = platform::unix::editor::ProxyListener::bind(executor, path);
    // Binding is tried once: on failure the task ends and the application runs on without the
    // proxy.
    if (!listener) {
        LOG()->warn("ssh-proxy socket: not bound; Open in editor cannot reach machines e={} path={}",
            listener.error().to_string(), path.string());
        co_return;
    }
    co_await serve(std::move(*listener), std::move(resolver), limits);
}

}

std::filesystem::path socket_path()
{
    return hosts::client_data_dir() / "ssh-proxy.sock";
}

SharedResolver app_resolver(shell::AppHandle app)
{
    // Each call copies the handle into the new coroutine's frame, so a lookup in progress does not
    // refer back to this lambda.
    return std::make_shared<HostResolver const>(
        [app = std::move(app)](std::string host_id) { return resolve_in(app, std::move(host_id)); });
}

asio::awaitable<void> serve_accepts(Accept accept, SharedResolver resolver, Limits limits)
{
    auto const executor = co_await asio::this_coro::executor;
    while (true) {
        auto accepted = co_await accept();
        if (!accepted) {
            LOG()->warn("ssh-proxy socket: accept failed e={}", accepted.error());
            // A failing accept (no file descriptors left) would otherwise spin.
            asio::steady_timer pause(executor, limits.accept_pause);
            // as_tuple turns a timer error into a value; thrown as an exception it would end the
            // accept loop.
            co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            continue;
        }
        // Each connection runs alone: a stuck one never holds up the next accept.
        auto connection = handle(std::move(accepted->reader), std::move(accepted->writer), resolver, limits);
        // The strand keeps the two splice directions of one connection from running at the same
        // time on different threads.
        asio::co_spawn(asio::make_strand(executor), std::move(connection), rt::log_failure("editor"));
    }
}

asio::awaitable<void> serve(platform::unix::editor::ProxyListener listener, SharedResolver resolver, Limits limits)
{
    // std::function needs a copyable callable; holding the listener through a shared pointer meets
    // that, and every copy accepts on the same socket.
    auto shared = std::make_shared<platform::unix::editor::ProxyListener>(std::move(listener));
    // The coroutine reads its capture from the function object, which serve_accepts keeps alive
    // for as long as its loop runs.
    Accept accept = [shared]() -> asio::awaitable<std::expected<platform::unix::editor::ProxyHalves, std::string>> {
        auto accepted = co_await shared->accept();
        if (!accepted)
            co_return std::unexpected(accepted.error().to_string());
        co_return std::move(*accepted);
    };
    co_await serve_accepts(std::move(accept), std::move(resolver), limits);
}

// The arguments are moved into the task's frame before this returns, so the caller need not keep
// anything alive.
void start(std::filesystem::path path, SharedResolver resolver, Limits limits)
{
    // The task is never awaited nor cancelled: the proxy lives as long as the process.
    asio::co_spawn(rt::executor(), accept_task(std::move(path), std::move(resolver), limits), rt::log_failure("editor"));
}

}
