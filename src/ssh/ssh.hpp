// The OpenSSH client as the gateway client uses it: the one quoting helper for every value that
// goes into a remote shell command, and `gw pipe` on a remote machine as a byte stream (a probe
// first, under a short limit, then the pipe itself).
//
//   if (auto probed = co_await ssh::probe_pipe(alias, data_dir); probed)
//       auto pipe = co_await ssh::open_pipe(alias, data_dir);
//   auto command = "mkdir -p " + ssh::shell_quote(dir);
#pragma once

#include "rt/process.hpp"

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace ssh {

// `value` as one word of a POSIX shell, whatever it holds: wrapped in single quotes, with every
// single quote inside written as '\''. Any thread.
std::string shell_quote(std::string_view value);

// The remote commands that run the machine's `gw pipe` from its data directory: the probe sends
// nothing and discards everything, the pipe joins the daemon to ssh's standard streams.
std::string probe_command(std::string_view data_dir);
std::string pipe_command(std::string_view data_dir);

// The arguments of `ssh` for one remote command: batch mode (never a prompt), an 8 s connect
// timeout, and the alias after "--" so that it can never be read as an option.
std::vector<std::string> ssh_argv(std::string_view alias, std::string remote_command);

inline constexpr std::chrono::seconds PROBE_LIMIT { 4 };

// Runs the probe command and waits at most `limit` for ssh to exit. Success is a normal exit with
// code 0. A probe still running at its limit is killed with its process group. Errors:
// "failed to spawn ssh: {} (is the `ssh` binary on PATH?)", "ssh {alias} did not answer in time",
// "the gateway on {alias} doesn't answer `gw pipe`".
asio::awaitable<std::expected<void, std::string>> probe_pipe(std::string alias, std::string data_dir,
    std::chrono::steady_clock::duration limit = PROBE_LIMIT);

// The read side of a running pipe: the ssh process and its standard output. Dropping it kills
// the ssh process, which ends the pipe.
class PipeReader {
public:
    PipeReader(rt::Child child, asio::posix::stream_descriptor output)
        : m_child(std::move(child))
        , m_output(std::move(output))
    {
    }

    using executor_type = asio::posix::stream_descriptor::executor_type;
    executor_type get_executor() { return m_output.get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(Buffers const& buffers, Token&& token)
    {
        return m_output.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class Buffers>
    std::size_t read_some(Buffers const& buffers, std::error_code& error)
    {
        return m_output.read_some(buffers, error);
    }
    void non_blocking(bool mode, std::error_code& error) { m_output.non_blocking(mode, error); }
    void cancel(std::error_code& error) { m_output.cancel(error); }
    void close(std::error_code& error) { m_output.close(error); }

    rt::Child& child() { return m_child; }

private:
    rt::Child m_child;
    asio::posix::stream_descriptor m_output;
};

struct Pipe {
    PipeReader reader;
    asio::posix::stream_descriptor writer; // ssh's standard input
};

// Starts ssh with the pipe command on the calling coroutine's executor, its standard error
// discarded. Error: "failed to spawn ssh: {} (is the `ssh` binary on PATH?)".
asio::awaitable<std::expected<Pipe, std::string>> open_pipe(std::string alias, std::string data_dir);

}
