/*
 * Builds the ssh command lines that start `gw pipe` on another machine, and runs them. Paths are
 * quoted for the remote shell first, then the whole command travels as a single ssh argument.
 * `probe_pipe` runs the command once with no input and judges it by its exit status; `open_pipe`
 * leaves it running and hands its two pipe ends to the caller.
 */
#include "ssh/ssh.hpp"

#include "platform/unix/unix.hpp"

#include <asio/this_coro.hpp>

namespace ssh {

namespace {

constexpr std::string_view HOME_PREFIX = "$HOME";

// A remote path as one shell word. The data directory of an installed machine is normally kept as
// "$HOME/.local/share/vozozor-gateway", for the remote shell to expand; that one leading
// reference is left to the shell (in double quotes, so the home directory may hold spaces), and
// everything else is quoted to stand for itself.
std::string remote_path_word(std::string_view path)
{
    // `$HOME/a b` becomes `"$HOME"'/a b'`, which the shell joins into one word. `$HOMEX/a` merely
    // begins with the same letters, fails the slash test below and is quoted whole.
    if (path.starts_with(HOME_PREFIX)) {
        auto rest = path.substr(HOME_PREFIX.size());
        if (rest.empty())
            return "\"$HOME\"";
        if (rest.front() == '/')
            return "\"$HOME\"" + shell_quote(rest);
    }
    return shell_quote(path);
}

std::string remote_gw_path(std::string_view data_dir)
{
    // The path is joined before it is quoted, so a leading `$HOME` is still at the front when the
    // quoting looks for it.
    return std::string(data_dir) + "/bin/gw";
}

std::string spawn_failure(std::error_code const& error)
{
    auto const text = error.category() == std::system_category()
        ? platform::unix::IoError::from_os(error.value()).to_string()
        : error.message();
    return "failed to spawn ssh: " + text + " (is the `ssh` binary on PATH?)";
}

}

std::string shell_quote(std::string_view value)
{
    std::string quoted;
    quoted.reserve(value.size() + 2);
    quoted += '\'';
    for (char c : value) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new quote opened: `it's` becomes `'it'\''s'`.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::string probe_command(std::string_view data_dir)
{
    // The input from /dev/null ends at once, so the remote command has nothing to wait for, and
    // the exit status is what remains to be judged.
    return remote_path_word(remote_gw_path(data_dir)) + " pipe --data-dir " + remote_path_word(data_dir)
        + " </dev/null >/dev/null 2>&1";
}

std::string pipe_command(std::string_view data_dir)
{
    return remote_path_word(remote_gw_path(data_dir)) + " pipe --data-dir " + remote_path_word(data_dir);
}

std::vector<std::string> ssh_argv(std::string_view alias, std::string remote_command)
{
    return { "ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "--", std::string(alias), std::move(remote_command) };
}

asio::awaitable<std::expected<void, std::string>> probe_pipe(std::string alias, std::string data_dir,
    std::chrono::steady_clock::duration limit)
{
    rt::Command command;
    command.argv = ssh_argv(alias, probe_command(data_dir));
    // Its output is collected only to be dropped; at its limit the whole process group goes.
    auto ran = co_await rt::run_with_limit(std::move(command), limit, {}, 64 * 1024);
    if (!ran) {
        switch (ran.error().kind) {
        case rt::RunError::Kind::spawn:
            co_return std::unexpected(spawn_failure(ran.error().error));
        case rt::RunError::Kind::timed_out:
            co_return std::unexpected("ssh " + alias + " did not answer in time");
        case rt::RunError::Kind::io:
            break;
        }
        co_return std::unexpected("the gateway on " + alias + " doesn't answer `gw pipe`");
    }
    // ssh hands on the remote command's status and uses 255 for its own failures, so a refused
    // login ends here too.
    if (!ran->status.success())
        co_return std::unexpected("the gateway on " + alias + " doesn't answer `gw pipe`");
    co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<Pipe, std::string>> open_pipe(std::string alias, std::string data_dir)
{
    rt::Command command;
    command.argv = ssh_argv(alias, pipe_command(data_dir));
    command.input = rt::Stdio::pipe();
    command.output = rt::Stdio::pipe();
    command.error = rt::Stdio::null();
    // Ties the process to its handle: once the reader that receives the child below is dropped,
    // the remote pipe's ssh ends too.
    command.kill_on_drop = true;
    auto spawned = rt::Child::spawn(co_await asio::this_coro::executor, command);
    if (!spawned)
        co_return std::unexpected(spawn_failure(spawned.error()));
    // Both ends are taken out before the child itself is moved into the reader. The resets then
    // leave the child without the emptied streams, and the caller holds reading and writing
    // separately.
    auto output = std::move(*spawned->stdout_pipe());
    auto input = std::move(*spawned->stdin_pipe());
    spawned->stdout_pipe().reset();
    spawned->stdin_pipe().reset();
    co_return Pipe { PipeReader(std::move(*spawned), std::move(output)), std::move(input) };
}

}
