/*
 * Decides at start-up whether this computer's gateway daemon must be installed or upgraded, and
 * starts the sidecar's self-update when it must. The start-up task probes the local socket first,
 * and an install run is started when nothing accepts in time. Otherwise, or when that run could
 * not start, the daemon is asked its version over a one-line JSON exchange and the answer is
 * compared with the sidecar's. Both paths end in spawn_self_update, whose result travels back as a
 * bool; true makes the same task go on into keep_local_daemon.
 */
#include "platform/unix/bootstrap/bootstrap.hpp"

#include "gateway/compat.hpp"
#include "logging/log.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "rt/timeout.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include <limits>

namespace platform::unix {

namespace {

// `report` is copied into `run` because the keeper needs it afterwards. When `run` started nothing
// the task ends here, so a daemon that was already serving and current is not watched.
asio::awaitable<void> start_and_keep(update_report::FailureReport report)
{
    bool const started = co_await bootstrap::run(report, bundled_gw::reader());
    if (started)
        co_await bootstrap::keep_local_daemon(std::move(report), bundled_gw::reader());
}

}

void on_startup(update_report::FailureReport report)
{
    // The task gets a strand of its own, which local_daemon_hello and keep_local_daemon ask of the
    // coroutine that awaits them.
    asio::co_spawn(asio::make_strand(rt::executor()), start_and_keep(std::move(report)), rt::log_failure("platform::unix::bootstrap"));
}

// `path` is taken by value so that the coroutine's frame owns it while the connect is pending. The
// socket inside `connected` closes when the frame goes.
asio::awaitable<bool> accepts(std::string path)
{
    auto connected = co_await connect_socket(path);
    co_return connected.has_value();
}

}

namespace platform::unix::bootstrap {

namespace {

using asio::experimental::as_tuple;
using nlohmann::json;

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("platform::unix::bootstrap");
    return log;
}

// hello_exchange accepts only a reply that carries this same id, and the line break at the end is
// what completes the message.
constexpr std::string_view HELLO_LINE = "{\"id\":1,\"method\":\"hello\",\"params\":{\"protocol\":1}}\n";
constexpr std::int64_t METHOD_NOT_FOUND = -32601;
constexpr std::size_t HELLO_BUFFER_BYTES = 8192;
// A hello answer is a short line; a daemon that sends more than this in one line is not answering.
constexpr std::size_t MAX_HELLO_LINE_BYTES = 1024 * 1024;

std::string in_quotes(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}

// How the exchange ended when it gave no usable answer.
enum class Ended {
    closed,
    refused,
};

using Exchange = std::expected<HelloOutcome, Ended>;

// Steps 3 to 6 of the hello, on a connected socket.
asio::awaitable<Exchange> hello_exchange(asio::local::stream_protocol::socket& socket, std::string const& sock)
{
    auto [written_error, written] = co_await asio::async_write(socket, asio::buffer(HELLO_LINE.data(), HELLO_LINE.size()),
        as_tuple(asio::use_awaitable));
    if (written_error)
        co_return std::unexpected(Ended::closed);
    std::string buffer;
    // Only room set aside in advance; the string may still grow up to MAX_HELLO_LINE_BYTES.
    buffer.reserve(HELLO_BUFFER_BYTES);
    while (true) {
        // `n` counts up to and including the line break, but the buffer may hold more. The rest
        // stays for the next turn, which can then finish without touching the socket. A buffer
        // that is full without a line break comes back as an error, so it ends as `closed`.
        auto [error, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, MAX_HELLO_LINE_BYTES), '\n',
            as_tuple(asio::use_awaitable));
        if (error)
            co_return std::unexpected(Ended::closed);
        std::string line = buffer.substr(0, n);
        buffer.erase(0, n);
        // A line that display_text would change, such as one with bytes that are not UTF-8, ends
        // the exchange instead of being skipped like other junk.
        if (display_text(line) != line)
            co_return std::unexpected(Ended::closed);
        auto message = json::parse(line, nullptr, false);
        // Notifications, other replies and lines that are not JSON objects are not the answer.
        if (message.is_discarded() || !message.is_object())
            continue;
        auto id = message.find("id");
        // The JSON type counts as well as the value: neither "1" nor 1.0 is an integer here, so
        // such a reply is passed over.
        if (id == message.end() || !id->is_number_integer() || *id != 1)
            continue;
        // The mere presence of "error" decides, even when it is null, and it wins over a "result"
        // in the same reply.
        if (auto error_member = message.find("error"); error_member != message.end()) {
            std::optional<std::int64_t> code;
            std::string text;
            if (error_member->is_object()) {
                if (auto c = error_member->find("code"); c != error_member->end()) {
                    // This test has to come first, as is_number_integer is true for unsigned
                    // numbers too. A code too large for int64 leaves `code` empty and is logged as
                    // "none".
                    if (c->is_number_unsigned()) {
                        if (c->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                            code = c->get<std::int64_t>();
                    } else if (c->is_number_integer()) {
                        code = c->get<std::int64_t>();
                    }
                }
                if (auto m = error_member->find("message"); m != error_member->end() && m->is_string())
                    text = m->get<std::string>();
            }
            // A daemon that does not know the method still answered, so it counts as one without a
            // version, which is_behind then treats as behind. An empty `code` never equals the
            // constant.
            if (code == METHOD_NOT_FOUND)
                co_return HelloOutcome { HelloOutcome::Kind::no_version, {} };
            LOG()->warn("local gateway rejected hello; not attempting an upgrade sock={} code={} message={}", in_quotes(sock),
                code ? std::to_string(*code) : std::string("none"), text);
            co_return std::unexpected(Ended::refused);
        }
        if (auto result = message.find("result"); result != message.end() && result->is_object()) {
            if (auto version = result->find("gateway_version"); version != result->end() && version->is_string())
                co_return HelloOutcome { HelloOutcome::Kind::with_version, version->get<std::string>() };
        }
        co_return HelloOutcome { HelloOutcome::Kind::no_version, {} };
    }
}

std::string optional_text(std::optional<std::string> const& value)
{
    // The quotes keep a real value apart from the bare word none.
    return value ? in_quotes(*value) : std::string("none");
}

}

// SELF_UPDATE_COMMAND spells out the same arguments for the log, so the two must be changed
// together.
std::vector<std::string> const& self_update_args()
{
    static std::vector<std::string> const args { "self-update", "--from-self", "--when-idle" };
    return args;
}

asio::awaitable<HelloOutcome> local_daemon_hello(std::string sock)
{
    if (sock.empty())
        sock = local_endpoint();
    HelloOutcome const unreachable;
    // 1. Connect, under its own limit; a failed connect is not worth a log line.
    auto connected = co_await rt::with_timeout(connect_socket(sock), HELLO_CONNECT_LIMIT);
    // The outer result is empty when the limit passed, the inner one when the connect itself
    // failed.
    if (!connected || !*connected)
        co_return unreachable;
    auto socket = std::move(**connected);
    // 3-6. One limit for the whole exchange.
    auto answered = co_await rt::with_timeout(hello_exchange(socket, sock), HELLO_LIMIT);
    std::error_code ignored;
    socket.close(ignored);
    if (!answered) {
        LOG()->warn("local gateway did not answer hello within {}s sock={}", HELLO_LIMIT.count(), in_quotes(sock));
        co_return unreachable;
    }
    // A refusal gets no line here because hello_exchange has already logged it with its code.
    if (!*answered) {
        if (answered->error() == Ended::closed)
            LOG()->warn("local gateway closed the connection during hello sock={}", in_quotes(sock));
        co_return unreachable;
    }
    co_return **answered;
}

// Compares the numeric parts first and the build numbers only when those are equal: 1.2.3+b5 is
// behind 1.2.3+b7, but 1.3.0 is not behind 1.2.9 whatever the builds.
bool is_behind(HelloOutcome const& daemon, std::string const& bundled)
{
    if (daemon.kind != HelloOutcome::Kind::with_version)
        return true;
    auto const have = gateway::numeric_parts(daemon.version);
    auto const want = gateway::numeric_parts(bundled);
    if (!have)
        return true;
    if (!want)
        return false;
    if (*have != *want)
        return *have < *want;
    auto const have_build = gateway::build_number(daemon.version);
    auto const want_build = gateway::build_number(bundled);
    if (have_build && want_build)
        return *have_build < *want_build;
    // At most one side has a build number here. A plain 1.2.3 is behind 1.2.3+b7, not the other
    // way round, and two plain equal versions are level.
    return !have_build && want_build;
}

asio::awaitable<bool> ensure_local_daemon(FailureReport const& report, bundled_gw::BundledGw& sidecar)
{
    // 1-2. Something serves already: nothing to install.
    auto const sock = local_endpoint();
    // A probe that runs out of time counts as nothing serving, so the install goes ahead.
    auto accepted = co_await rt::with_timeout(accepts(sock), PROBE_LIMIT);
    if (accepted && *accepted) {
        LOG()->debug("local gateway already serving; skipping install sock={}", in_quotes(sock));
        co_return false;
    }
    // 3. Nothing to install from.
    auto path = sidecar.sidecar();
    if (!path) {
        LOG()->warn("bundled gw sidecar not found next to the app executable; local gateway unavailable");
        co_return false;
    }
    // 4. Install.
    auto const executor = co_await asio::this_coro::executor;
    co_return spawn_self_update(executor, *path, self_update_args(), Trigger::provision, report);
}

asio::awaitable<bool> maybe_upgrade_local_daemon(FailureReport const& report, bundled_gw::BundledGw& sidecar)
{
    // 1. The sidecar and its version.
    auto path = sidecar.sidecar();
    if (!path)
        co_return false;
    auto bundled = co_await sidecar.version_async();
    if (!bundled)
        co_return false;
    // 2. A version that cannot be compared.
    if (!gateway::numeric_parts(*bundled)) {
        LOG()->warn("bundled gw reported an unparseable version; skipping daemon upgrade bundled={}", *bundled);
        co_return false;
    }
    // 3. The daemon's own word.
    auto hello = co_await local_daemon_hello();
    // A daemon that refused the hello also lands here and is left alone, whereas one that merely
    // gave no version goes on to the comparison.
    if (hello.kind == HelloOutcome::Kind::unreachable) {
        LOG()->debug("local gateway not reachable; nothing to upgrade");
        co_return false;
    }
    std::optional<std::string> daemon;
    if (hello.kind == HelloOutcome::Kind::with_version)
        daemon = hello.version;
    // 4-6. Upgrade when behind.
    if (is_behind(hello, *bundled)) {
        LOG()->info("local gateway is behind the bundled sidecar; running `{}` daemon={} bundled={}", SELF_UPDATE_COMMAND,
            optional_text(daemon), *bundled);
        auto const executor = co_await asio::this_coro::executor;
        co_return spawn_self_update(executor, *path, self_update_args(), Trigger::upgrade, report);
    }
    LOG()->debug("local gateway is not behind the bundled sidecar; no upgrade daemon={} bundled={}", optional_text(daemon),
        *bundled);
    co_return false;
}

asio::awaitable<bool> run(FailureReport report, bundled_gw::BundledGw& sidecar)
{
    // Named results rather than co_await inside a condition or an argument list: g++ 12 lays
    // out such frames wrongly.
    bool const installing = co_await ensure_local_daemon(report, sidecar);
    if (installing)
        co_return true;
    // Also reached when the install was needed but could not start; the hello then usually finds
    // no daemon and the result is false.
    bool const upgrading = co_await maybe_upgrade_local_daemon(report, sidecar);
    co_return upgrading;
}

}
