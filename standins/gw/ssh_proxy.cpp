/*
 * Carries SSH over sockets from two sides. For the client, parse_ssh_proxy turns the arguments
 * into options, and ssh_proxy connects, sends the header, reads the reply and hands the socket to
 * bridge_standard_streams only after a true `ok`. For the daemon, ssh_open has net_connect join
 * the requesting connection to the configured port. Client errors go to standard error through
 * complain, since standard output belongs to the SSH stream, while ssh_open returns its errors to
 * the caller.
 */
#include "ssh_proxy.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "methods.hpp"
#include "net_methods.hpp"
#include "pipe.hpp"

namespace gw {

namespace {

using json = nlohmann::json;

// The app answers with one short line; a longer one is not the app.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

void complain(std::string const& message)
{
    auto text = fmt::format("gw ssh-proxy: {}\n", message);
    [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, text.data(), text.size());
}

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE and by default end the
        // process before the error could be printed.
        auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The SSH session goes to whoever listens there: only the app of this user may.
int connect_to(std::filesystem::path const& path)
{
    return connect_to_user_socket(path, "Kestrane", false, complain);
}

// The reply line, read a byte at a time so that nothing of the SSH stream behind it is taken.
std::optional<std::string> read_reply_line(int fd)
{
    std::string line;
    // The newline has to come within the first 65536 bytes, so the longest line accepted has
    // 65535; end of file or a read error before it also gives nothing.
    while (line.size() < kMaxReplyBytes) {
        char c = 0;
        auto n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        if (c == '\n')
            return line;
        line += c;
    }
    return std::nullopt;
}

std::optional<unsigned short> ssh_port()
{
    char const* text = std::getenv("GW_SSH_PORT");
    if (!text || !*text)
        return 22;
    std::string_view const value(text);
    unsigned port = 0;
    // The whole text must be the number: "22x" stops before the end, "-1" does not parse, and 0
    // and 65536 are out of range, so each is refused instead of falling back to 22.
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (error != std::errc {} || end != value.data() + value.size() || port == 0 || port > 65535)
        return std::nullopt;
    return static_cast<unsigned short>(port);
}

} // namespace

std::expected<SshProxyOptions, std::string> parse_ssh_proxy(std::vector<std::string> const& args)
{
    SshProxyOptions options;
    std::optional<std::string> host_id;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view const arg = args[i];
        if (arg == "--socket") {
            if (i + 1 >= args.size())
                return std::unexpected("--socket needs a value");
            options.socket = args[++i];
        } else if (arg.starts_with("--socket=")) {
            // `--socket=` is 9 characters, so "--socket=/tmp/a" yields "/tmp/a"; in either form a
            // later option replaces an earlier one.
            options.socket = std::string(arg.substr(9));
        } else if (arg.starts_with("--")) {
            return std::unexpected(fmt::format("unknown option for gw ssh-proxy: {}", arg));
        } else if (!host_id) {
            host_id = std::string(arg);
        } else {
            return std::unexpected(fmt::format("gw ssh-proxy takes one host id, not also {}", arg));
        }
    }
    if (options.socket.empty())
        return std::unexpected("gw ssh-proxy needs --socket");
    if (!host_id)
        return std::unexpected("gw ssh-proxy needs a host id");
    options.host_id = std::move(*host_id);
    return options;
}

int ssh_proxy(SshProxyOptions const& options)
{
    int fd = connect_to(options.socket);
    if (fd < 0)
        return 1;
    json const header { { "v", 1 }, { "host_id", options.host_id } };
    // Compact JSON escapes line breaks, so the header stays one line whatever the host id holds;
    // the replace handler swaps invalid UTF-8 for U+FFFD, where the default would throw.
    if (!write_all(fd, header.dump(-1, ' ', false, json::error_handler_t::replace) + "\n")) {
        complain("Kestrane closed the connection");
        ::close(fd);
        return 1;
    }
    auto line = read_reply_line(fd);
    if (!line) {
        complain("Kestrane closed the connection without an answer");
        ::close(fd);
        return 1;
    }
    // Parsing without exceptions gives a discarded value for bad text, which is not an object and
    // so leads to the last message below.
    auto const answer = json::parse(*line, nullptr, false);
    if (answer.is_object()) {
        if (auto ok = answer.find("ok"); ok != answer.end() && ok->is_boolean() && ok->get<bool>())
            return bridge_standard_streams(fd);
        if (auto error = answer.find("error"); error != answer.end() && error->is_string()) {
            complain(error->get<std::string>());
            ::close(fd);
            return 1;
        }
    }
    complain("Kestrane sent an answer this gw does not understand");
    ::close(fd);
    return 1;
}

namespace ssh {

asio::awaitable<rpc::Result<json>> ssh_open(CallContext& ctx, rpc::Params const&)
{
    auto const port = ssh_port();
    if (!port)
        co_return std::unexpected(rpc::Error { rpc::code::internal_error, "GW_SSH_PORT is not a port number" });
    // The port comes from this process's environment alone; the caller's parameters are ignored,
    // so a request cannot pick another.
    json const forward { { "port", *port } };
    rpc::Params const params(forward);
    auto connected = co_await net::net_connect(ctx, params);
    if (!connected)
        co_return std::unexpected(rpc::Error { connected.error().code, fmt::format("the SSH server: {}", connected.error().message) });
    co_return json::object();
}

} // namespace ssh

} // namespace gw
