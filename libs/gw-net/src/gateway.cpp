/*
 * Opens a connection to a port on a machine, either through an `ssh` child process or over a
 * peer-to-peer connection, and hands it back as one byte carrier. `Gateway::open` races the
 * attempt against removal of the machine; the attempt sends JSON request lines, reads the reply
 * lines, and wraps what remains in an `Upgraded`, including bytes that arrived behind the last
 * reply. Peer-to-peer attempts share one cached connection, dialled through the `Dialer`'s
 * endpoint. SSH attempts can use a shared master and a child spawned ahead. The removed flag and
 * the forwarding flag must be set before the spare is dropped, so that a late one is not kept.
 */
#include "gateway.hpp"

#include "log.hpp"

#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace gw_net::gateway {

namespace {

using asio::experimental::as_tuple;
using asio::use_awaitable;
using json = nlohmann::json;

// 1 << 20 is 1048576 bytes, sixteen times the default 64 KiB.
constexpr int PIPE_BYTES = 1 << 20;

}

// --- the SSH child -------------------------------------------------------------------------

namespace {

// A write to a child's pipe after the child went must come back as EPIPE, not end this process:
// SIGPIPE is ignored from the first child on, unless the program handles it itself.
void ignore_sigpipe()
{
    // The first call just reads the current action. A program that installed a handler, with or
    // without SA_SIGINFO, keeps it; the change is made when the signal is still at its default.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL)
        ::signal(SIGPIPE, SIG_IGN);
}

}

// Starts argv[0], looked up in PATH, with its input and output on two pipes and its errors
// discarded. The list must hold at least the program. On failure the pipe ends opened so far are
// closed and the system's error text is returned; on success the returned Child owns the process
// and this side's two ends.
std::expected<Child, std::string> Child::spawn(std::vector<std::string> const& argv)
{
    ignore_sigpipe();
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        // close may overwrite errno, so the reason is kept before the first pipe is given back.
        int const saved = errno;
        ::close(in[0]);
        ::close(in[1]);
        return std::unexpected(std::string(std::strerror(saved)));
    }
    // A roomy pipe each way: with the default 64 KiB the forwarder and ssh take turns in two
    // 32 KiB chunks, and each waits for the other instead of both working at once. The size is a
    // wish: a smaller limit of the system leaves the default.
    ::fcntl(in[1], F_SETPIPE_SZ, PIPE_BYTES);
    ::fcntl(out[1], F_SETPIPE_SZ, PIPE_BYTES);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order they are added: the pipe ends must be copied onto 0 and 1
    // before everything from 3 up is closed. The copies made by dup2 lose O_CLOEXEC, so they
    // survive the exec while the originals do not.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing else of this process reaches the child: above all no forwarded client socket, which
    // would keep a connection open after this side closed it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The attributes set around this line take effect just for the flags named here; a setting
    // without its flag would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 makes the child the leader of a new process group whose id is its pid. The
    // destructor relies on that to kill helpers the child started, through the negative pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    // A signal mask is inherited across exec, so signals blocked in the calling thread would stay
    // blocked in the child without this empty one.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The child starts with SIGPIPE at its default, whatever this process does with it.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
    // The pointers lead into the strings of `argv`, which outlive the call, and the list must end
    // with a null pointer.
    std::vector<char*> args;
    for (auto const& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // The error number is the return value, not errno: a missing program gives ENOENT, "No such
    // file or directory". The child gets this process's environment.
    int const failed = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    if (failed != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return std::unexpected(std::string(std::strerror(failed)));
    }
    // The child's own ends were closed above in this process. If out[1] stayed open here, reading
    // the child's output would never reach its end after the child exits.
    Child child;
    child.m_pid = pid;
    child.stdin_fd = in[1];
    child.stdout_fd = out[0];
    return child;
}

// The source is left with -1 in all three fields, so its destructor closes and kills nothing and
// ownership stays with one object.
Child::Child(Child&& other) noexcept
    : stdin_fd(std::exchange(other.stdin_fd, -1))
    , stdout_fd(std::exchange(other.stdout_fd, -1))
    , m_pid(std::exchange(other.m_pid, -1))
{
}

// Asks without waiting, and reaps the child if it has ended, so the call can change the object.
bool Child::running()
{
    if (m_pid <= 0)
        return false;
    pid_t const got = ::waitpid(m_pid, nullptr, WNOHANG);
    if (got == 0)
        return true;
    // Once reaped, or when the system knows no such child, the pid is forgotten: the number may be
    // given to another process, and the destructor must not signal that one.
    if (got == m_pid || (got < 0 && errno == ECHILD))
        m_pid = -1;
    return false;
}

// Closes the pipe ends still held here, then kills the child's group and the child itself.
// Descriptors handed on earlier were replaced by -1 and are left to their new owner.
Child::~Child()
{
    if (stdin_fd >= 0)
        ::close(stdin_fd);
    if (stdout_fd >= 0)
        ::close(stdout_fd);
    if (m_pid <= 0)
        return;
    ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    if (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
        // Killed, but not gone yet: reaped aside so that no caller waits for it.
        std::thread([pid = m_pid] { ::waitpid(pid, nullptr, 0); }).detach();
    }
}

// --- the carrier -------------------------------------------------------------------------

Upgraded::Upgraded(p2p::Stream stream, std::string leftover)
    : m_stream(std::move(stream))
    , m_leftover(std::move(leftover))
{
}

// The SSH form leaves `m_stream` empty. The other methods choose between the two transports by
// that.
Upgraded::Upgraded(asio::posix::stream_descriptor in, asio::posix::stream_descriptor out, std::unique_ptr<Child> child,
    std::string leftover)
    : m_in(std::move(in))
    , m_out(std::move(out))
    , m_child(std::move(child))
    , m_leftover(std::move(leftover))
{
}

Upgraded::~Upgraded()
{
    // The pipes close before the child is killed.
    m_in.reset();
    m_out.reset();
    m_child.reset();
}

// Returns the number of bytes read, where 0 means the end of the stream. The pipe reports its end
// as an error code, which is turned into that same 0 so that callers see one convention for both
// transports.
asio::awaitable<std::expected<std::size_t, std::string>> Upgraded::read(std::span<std::uint8_t> buffer)
{
    if (m_stream) {
        auto got = co_await m_stream->read(buffer);
        if (!got)
            co_return std::unexpected(got.error().message);
        co_return *got;
    }
    auto [ec, n] = co_await m_out->async_read_some(asio::buffer(buffer.data(), buffer.size()), as_tuple(use_awaitable));
    if (ec == asio::error::eof)
        co_return std::size_t(0);
    if (ec)
        co_return std::unexpected(ec.message());
    co_return n;
}

// Returns once all the data is written or an error occurred. On the SSH side a write after
// `finish` gets an error text, because `finish` closed the pipe.
asio::awaitable<std::expected<void, std::string>> Upgraded::write(std::span<std::uint8_t const> data)
{
    if (m_stream) {
        auto written = co_await m_stream->write(data);
        if (!written)
            co_return std::unexpected(written.error().message);
        co_return std::expected<void, std::string>();
    }
    if (!m_in || !m_in->is_open())
        co_return std::unexpected(std::string("the gateway's input is closed"));
    auto [ec, n] = co_await asio::async_write(*m_in, asio::buffer(data.data(), data.size()), as_tuple(use_awaitable));
    if (ec)
        co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>();
}

// Ends the sending direction alone: `m_out` stays open, so what the machine still sends can be
// read afterwards.
asio::awaitable<std::expected<void, std::string>> Upgraded::finish()
{
    if (m_stream) {
        auto finished = co_await m_stream->finish();
        if (!finished)
            co_return std::unexpected(finished.error().message);
        co_return std::expected<void, std::string>();
    }
    // The child's end of input is the client's end of stream on the machine's side.
    std::error_code ignored;
    if (m_in)
        m_in->close(ignored);
    co_return std::expected<void, std::string>();
}

// Gives up both directions of a peer-to-peer stream, `reset` for sending and `stop` for receiving.
// With an SSH child there is nothing to do here; the destructor closes the pipes and kills it.
void Upgraded::abort()
{
    if (m_stream) {
        m_stream->reset(0);
        m_stream->stop(0);
    }
}

// --- request and reply lines --------------------------------------------------------------------

std::string ssh_request(std::uint16_t port)
{
    // Doubled braces are literal braces to fmt. Port 5432 gives
    // {"id":1,"method":"net.connect","params":{"port":5432}} and a newline, which ends the
    // request.
    return fmt::format("{{\"id\":1,\"method\":\"net.connect\",\"params\":{{\"port\":{}}}}}\n", port);
}

// Builds both lines at once so that they go out in a single write, without a round trip between
// them. The replies are then told apart by their order: first auth, then net.connect.
std::string p2p_requests(std::optional<std::string> const& token, std::uint16_t port)
{
    std::string auth;
    // The token goes through the JSON writer, so quotes, backslashes or newlines in it are escaped
    // and cannot break the line.
    if (token)
        auth = "{\"id\":1,\"method\":\"auth\",\"params\":{\"token\":" + json(*token).dump() + "}}\n";
    else
        auth = "{\"id\":1,\"method\":\"auth\",\"params\":{\"account\":true}}\n";
    return auth + fmt::format("{{\"id\":2,\"method\":\"net.connect\",\"params\":{{\"port\":{}}}}}\n", port);
}

// Text that is no JSON is an error of this function, whereas a refusal by the gateway is a normal
// result with `failed` set. JSON that is not an object, or has no "error" key, gives a reply
// without a failure.
std::expected<Reply, Error> parse_reply(std::string_view line)
{
    auto value = json::parse(line, nullptr, false);
    if (value.is_discarded())
        return std::unexpected(Error("gateway sent a malformed reply"));
    Reply reply;
    if (!value.is_object())
        return reply;
    auto error = value.find("error");
    if (error == value.end())
        return reply;
    // The presence of the key decides, whatever its value. A code or message of an unexpected type
    // leaves that field at its default.
    reply.failed = true;
    if (error->is_object()) {
        if (auto code = error->find("code"); code != error->end()) {
            // The parser stores non-negative integers as unsigned: 5 takes this branch and -1 the
            // next. 9223372036854775808 is one above INT64_MAX and is not taken over.
            if (code->is_number_unsigned()) {
                if (code->get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
                    reply.code = static_cast<std::int64_t>(code->get<std::uint64_t>());
            } else if (code->is_number_integer()) {
                reply.code = code->get<std::int64_t>();
            }
        }
        if (auto message = error->find("message"); message != error->end() && message->is_string())
            reply.message = message->get<std::string>();
    }
    return reply;
}

// Takes one complete line out of the buffer. An empty optional means that more bytes must be fed
// first; an error means that the line is malformed or that too much arrived without a newline.
std::expected<std::optional<Reply>, Error> ReplyReader::next()
{
    auto const end = m_buffer.find('\n');
    if (end == std::string::npos) {
        if (m_buffer.size() > MAX_LINE)
            return std::unexpected(Error("gateway reply too long"));
        return std::optional<Reply>();
    }
    // The newline leaves the buffer with its line, so what is left starts exactly at the next
    // reply or at the first byte of the forwarded stream.
    std::string line = m_buffer.substr(0, end + 1);
    m_buffer.erase(0, end + 1);
    auto reply = parse_reply(line);
    if (!reply)
        return std::unexpected(std::move(reply).error());
    return std::optional<Reply>(std::move(*reply));
}

// Wraps the value in single quotes, inside which a shell gives no character a meaning but the
// quote itself. For that one the word is closed, an escaped quote added and the word opened again:
// it's becomes 'it'\''s'.
std::string shell_word(std::string_view value)
{
    std::string word = "'";
    for (char c : value) {
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    return word + "'";
}

// --- the dialer ---------------------------------------------------------------------------

Dialer::Dialer(asio::any_io_executor executor, forward::Source source)
    : m_executor(std::move(executor))
{
    // Either a ready endpoint is taken over or just a key is kept, from which `endpoint` makes one
    // on the first dial.
    if (auto* endpoint = std::get_if<p2p::Endpoint>(&source))
        m_endpoint = *endpoint;
    else
        m_key = std::get<p2p::SecretKey>(source);
}

// Returns the one endpoint that all machines of this dialer share, creating it if needed. The
// mutex covers the creation too, so two simultaneous first dials cannot make two. A failed
// creation stores nothing, and the next call tries again.
std::expected<p2p::Endpoint, Error> Dialer::endpoint(std::vector<p2p::RelayUrl> const& relays)
{
    std::scoped_lock lock(m_mutex);
    if (m_endpoint) {
        // A relay list may differ between machines, so those not seen before are added to the
        // existing endpoint; `m_relays` remembers them so that none is added twice.
        for (auto const& url : relays) {
            if (std::find(m_relays.begin(), m_relays.end(), url) != m_relays.end())
                continue;
            m_endpoint->add_relay(url);
            m_relays.push_back(url);
        }
        return *m_endpoint;
    }
    auto made = p2p::Endpoint::create(m_executor, *m_key, relays);
    if (!made)
        return std::unexpected(Error::wrapping("could not bind the forwarder's peer-to-peer endpoint", Error(made.error())));
    m_endpoint = *made;
    m_relays = relays;
    return *m_endpoint;
}

}

namespace gw_net::gateway {

namespace {

using asio::experimental::as_tuple;
using asio::use_awaitable;

// With port 5432, message "m" and code -1 this reads "net.connect 5432: m (-1)".
std::string connect_failure(std::uint16_t port, Reply const& reply)
{
    return fmt::format("net.connect {}: {} ({})", port, reply.message, reply.code);
}

}

Gateway::Gateway(std::string name, std::string pairing, std::optional<forward::SshHost> ssh, p2p::EndpointId id,
    std::vector<p2p::RelayUrl> relays, std::optional<std::string> token, forward::Options const& options)
    : m_name(std::move(name))
    , m_pairing(std::move(pairing))
    , m_ssh(std::move(ssh))
    , m_id(id)
    , m_relays(std::move(relays))
    , m_token(std::move(token))
    , m_options(options)
{
    // The master exists exactly when the machine has an SSH host. `open_ssh` uses it without a
    // check and is called for such machines alone.
    if (m_ssh)
        m_master = std::make_unique<SshMaster>(m_options.ssh_program, m_ssh->alias);
}

// The flag changes under the mutex that `make_spare` holds when it stores a child. A spare stored
// before the change is therefore dropped below, and one that comes later sees the flag and is not
// kept.
void Gateway::set_forwarding(bool forwarding)
{
    {
        std::scoped_lock lock(m_spare_mutex);
        m_forwarding = forwarding;
    }
    if (!forwarding)
        drop_spare();
    if (m_master)
        m_master->set_wanted(forwarding);
}

void Gateway::remove()
{
    // The flag comes first: it ends running `open` calls through `gone`, and a `make_spare` that
    // runs after the drop below sees it.
    m_removed.set();
    drop_spare();
    if (m_master)
        m_master->end();
    // Only when nobody is dialling: a dial that finishes now sees the flag and closes its own.
    if (auto guard = m_connection_lock.try_lock()) {
        std::optional<p2p::Connection> cached;
        {
            std::scoped_lock lock(m_cache_mutex);
            cached = std::exchange(m_cached, std::nullopt);
        }
        if (cached)
            cached->close(0, "machine removed");
    }
}

asio::awaitable<std::expected<Upgraded, Error>> Gateway::open(Dialer& dialer, std::uint16_t port)
{
    using namespace asio::experimental::awaitable_operators;
    using Result = std::expected<Upgraded, Error>;
    if (m_removed.is_set())
        co_return Result(std::unexpect, Error("machine removed"));
    // The first side to finish cancels the other. When removal wins, the attempt is cancelled
    // where it waits and its stream or child is released with it. Index 1 stands for `gone`.
    auto raced = co_await (open_inner(dialer, port) || gone());
    if (raced.index() == 1)
        co_return Result(std::unexpect, Error("machine removed"));
    co_return std::move(std::get<0>(raced));
}

asio::awaitable<std::expected<Upgraded, Error>> Gateway::open_inner(Dialer& dialer, std::uint16_t port)
{
    using Result = std::expected<Upgraded, Error>;
    if (m_ssh) {
        // This limit spans the whole attempt, including the wait for the master and a second try
        // after a stale spare. An empty result means that the time ran out.
        auto opened = co_await detail::within(m_options.ssh_open, open_ssh(port));
        if (!opened)
            co_return Result(std::unexpect, Error("the gateway did not answer in time"));
        co_return std::move(*opened);
    }
    // A forward opened while signed in may outlive the sign-in: the rule is asked again for every
    // connection it carries, before the relays are used, cached connection or not.
    if (m_options.p2p_refusal) {
        if (auto refusal = m_options.p2p_refusal(m_relays, m_token.has_value()))
            co_return Result(std::unexpect, Error(*refusal));
    }
    std::optional<Error> last;
    // The first attempt may use the cached connection, which can be dead without this side
    // knowing. After a failed handshake, whatever the reason, the second one dials anew. A failed
    // dial returns at once and is not repeated.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto connection = co_await this->connection(dialer, attempt == 1);
        if (!connection)
            co_return Result(std::unexpect, std::move(connection).error());
        auto const limit = m_token ? m_options.handshake_token : m_options.handshake_account;
        auto shaken = co_await detail::within(limit, handshake(*connection, port));
        if (shaken && *shaken)
            co_return std::move(**shaken);
        last = shaken ? std::move(*shaken).error() : Error("gateway did not answer in time");
        log()->debug("stream to gateway failed: {} machine={}", last->render(), m_name);
    }
    co_return Result(std::unexpect, std::move(*last));
}

// Hands out the cached connection while it is open, else dials. The asynchronous lock is held
// throughout the dial, so callers that arrive meanwhile wait and then find the new connection in
// the cache instead of dialling themselves.
asio::awaitable<std::expected<p2p::Connection, Error>> Gateway::connection(Dialer& dialer, bool redial)
{
    using Result = std::expected<p2p::Connection, Error>;
    auto guard = co_await m_connection_lock.lock();
    if (!guard)
        co_return Result(std::unexpect, Error("cancelled"));
    std::optional<p2p::Connection> cached;
    {
        // The cache has a mutex of its own, held briefly and never across a co_await. The entry is
        // taken out first and put back below if it is still usable, so a closed one does not
        // linger.
        std::scoped_lock lock(m_cache_mutex);
        cached = std::exchange(m_cached, std::nullopt);
    }
    if (cached) {
        if (redial) {
            cached->close(0, "redial");
        } else if (!cached->close_reason()) {
            std::scoped_lock lock(m_cache_mutex);
            m_cached = *cached;
            co_return *cached;
        }
        cached.reset();
    }

    auto endpoint = dialer.endpoint(m_relays);
    if (!endpoint)
        co_return Result(std::unexpect, std::move(endpoint).error());
    p2p::PeerAddr peer { m_id, m_relays };
    std::string alpn = "kestrane-gw/1";
    // Two layers of result: the outer one is empty on timeout, the inner one holds the dial's own
    // error. After a timeout, `online` decides whether the gateway or the relay is named as the
    // cause.
    auto dialled = co_await detail::within(m_options.dial, endpoint->connect(std::move(peer), std::move(alpn)));
    if (!dialled) {
        if (endpoint->online())
            co_return Result(std::unexpect, Error("dialling the gateway timed out"));
        co_return Result(std::unexpect, Error("the relay is unreachable or did not admit this device"));
    }
    if (!*dialled)
        co_return Result(std::unexpect, Error::wrapping("dialling the gateway", Error(dialled->error().message)));
    auto made = std::move(**dialled);
    if (m_removed.is_set()) {
        made.close(0, "machine removed");
        co_return Result(std::unexpect, Error("machine removed"));
    }
    log()->info("connected to gateway machine={}", m_name);
    {
        std::scoped_lock lock(m_cache_mutex);
        m_cached = made;
    }
    co_return made;
}

// Opens a new stream on the connection, sends both requests and reads until both replies are in. A
// connection thus carries many forwarded clients, one stream for each handshake that succeeds.
asio::awaitable<std::expected<Upgraded, Error>> Gateway::handshake(p2p::Connection connection, std::uint16_t port)
{
    using Result = std::expected<Upgraded, Error>;
    auto opened = co_await connection.open_bi();
    if (!opened)
        co_return Result(std::unexpect, Error(opened.error().message));
    auto stream = std::move(*opened);
    auto const requests = p2p_requests(m_token, port);
    std::span<std::uint8_t const> bytes(reinterpret_cast<std::uint8_t const*>(requests.data()), requests.size());
    if (auto written = co_await stream.write(bytes); !written)
        co_return Result(std::unexpect, Error(written.error().message));

    // A fixed point in time, not a limit per read: if 10 s were allowed and the first piece of the
    // reply took 4 s, the next read would get 6 s.
    auto const auth_deadline = std::chrono::steady_clock::now() + (m_token ? m_options.auth_token : m_options.auth_account);
    ReplyReader reader;
    std::vector<std::uint8_t> chunk(ReplyReader::READ_CHUNK);
    int taken = 0;
    // Lines already buffered are used up before the next read, since one chunk can hold both
    // replies. `taken` counts them: at 0 the auth reply is awaited, at 1 the net.connect reply.
    while (taken < 2) {
        auto line = reader.next();
        if (!line)
            co_return Result(std::unexpect, std::move(line).error());
        if (*line) {
            auto const& reply = **line;
            ++taken;
            if (taken == 1 && reply.failed) {
                if (m_token)
                    co_return Result(std::unexpect, Error("the gateway rejected the pairing token"));
                co_return Result(std::unexpect, Error(fmt::format("{} ({})", reply.message, reply.code)));
            }
            if (taken == 2 && reply.failed)
                co_return Result(std::unexpect, Error(connect_failure(port, reply)));
            continue;
        }
        std::optional<std::expected<std::size_t, p2p::Error>> got;
        if (taken == 0) {
            auto const left = auth_deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                co_return Result(std::unexpect, Error("no auth reply in time"));
            got = co_await detail::within(left, stream.read(chunk));
            if (!got)
                co_return Result(std::unexpect, Error("no auth reply in time"));
        } else {
            // The wait for the second reply has no deadline here; the handshake limit in
            // `open_inner` ends it.
            got = co_await stream.read(chunk);
        }
        // When the whole connection closed, its message stands alone; when just this stream
        // failed, the text names the request and port.
        if (!*got) {
            if (connection.close_reason())
                co_return Result(std::unexpect, Error(got->error().message));
            co_return Result(std::unexpect, Error(fmt::format("net.connect {}: {}", port, got->error().message)));
        }
        if (**got == 0)
            co_return Result(std::unexpect, Error(fmt::format("net.connect {}: stream ended before the reply", port)));
        reader.feed(std::span<std::uint8_t const>(chunk.data(), **got));
    }
    // The gateway may send the port's first bytes right behind its reply. They go along as
    // leftover, or the client would lose the start of its stream.
    co_return Upgraded(std::move(stream), reader.take_leftover());
}

std::vector<std::string> Gateway::ssh_argv(std::optional<std::string> const& control_path) const
{
    // The data folder is one quoted word of the remote shell, whatever it holds.
    auto const command = shell_word(m_ssh->data_dir + "/bin/gw") + " pipe --data-dir " + shell_word(m_ssh->data_dir);
    auto argv = ssh_base_arguments(m_options.ssh_program);
    // ControlMaster=no lets this ssh use the master's socket without becoming a master itself.
    if (control_path)
        argv.insert(argv.end(), { "-o", "ControlMaster=no", "-o", "ControlPath=" + *control_path });
    // The "--" ends the options, so an alias that begins with a dash is still read as the
    // destination.
    argv.insert(argv.end(), { "--", m_ssh->alias, command });
    return argv;
}

// Moves the spare out under the lock, so two connections cannot get the same child. An unusable
// one is killed by its destructor after the lock is released.
std::optional<Gateway::Spare> Gateway::take_spare(std::string const& control_path)
{
    std::optional<Spare> spare;
    {
        std::scoped_lock lock(m_spare_mutex);
        spare = std::exchange(m_spare, std::nullopt);
    }
    // One made for an earlier master went with it; one whose ssh ended is of no use.
    if (spare && (spare->control_path != control_path || !spare->child->running()))
        spare.reset();
    return spare;
}

void Gateway::make_spare(std::string const& control_path)
{
    auto spawned = Child::spawn(ssh_argv(control_path));
    if (!spawned) {
        log()->debug("no spare ssh session: {} machine={}", spawned.error(), m_name);
        return;
    }
    // Declared outside the locked block, so a replaced spare is killed after the mutex is free. On
    // the early return it is `spawned` that ends the new child.
    std::optional<Spare> old;
    {
        std::scoped_lock lock(m_spare_mutex);
        // Not kept once the machine has no forwards or left: nothing would end it.
        if (m_removed.is_set() || !m_forwarding)
            return;
        old = std::exchange(m_spare, Spare { std::make_unique<Child>(std::move(*spawned)), control_path });
    }
}

void Gateway::drop_spare()
{
    // Declared before the lock and so destroyed after it: the child is killed with the mutex
    // already released.
    std::optional<Spare> old;
    std::scoped_lock lock(m_spare_mutex);
    old = std::exchange(m_spare, std::nullopt);
}

asio::awaitable<std::expected<Upgraded, Error>> Gateway::open_ssh(std::uint16_t port)
{
    using Result = std::expected<Upgraded, Error>;
    // Over the machine's shared connection when there is one (no login of its own); else, or
    // when that master just died, ssh logs in as it would without it.
    auto const control_path = co_await m_master->control_path(m_options.ssh_open);
    // With a master, a session made ahead waits with `gw pipe` already running; one that went
    // stale meanwhile is given up for a fresh one.
    std::optional<Spare> spare;
    if (control_path)
        spare = take_spare(*control_path);
    // Runs at most twice. The second round has no spare, passes null for `stale` and therefore
    // returns whatever comes out.
    for (;;) {
        bool const ahead = spare.has_value();
        std::unique_ptr<Child> child;
        if (spare) {
            child = std::move(spare->child);
            spare.reset();
        } else {
            auto spawned = Child::spawn(ssh_argv(control_path));
            if (!spawned)
                co_return Result(std::unexpect, Error(spawned.error()));
            child = std::make_unique<Child>(std::move(*spawned));
        }
        bool stale = false;
        auto opened = co_await handshake_ssh(std::move(child), port, control_path, ahead ? &stale : nullptr);
        if (opened || !stale)
            co_return opened;
        log()->debug("spare ssh session had ended: {} machine={}", opened.error().render(), m_name);
    }
}

// Owns the child from here on: with each error return the pipes close and the child is killed.
// `stale` is null for a fresh child; for a spare it is set when the pipe failed or ended, which
// tells the caller to retry. A refusal or a timeout does not set it.
asio::awaitable<std::expected<Upgraded, Error>> Gateway::handshake_ssh(std::unique_ptr<Child> child, std::uint16_t port,
    std::optional<std::string> const& control_path, bool* stale)
{
    using Result = std::expected<Upgraded, Error>;
    if (child->stdin_fd < 0)
        co_return Result(std::unexpect, Error("ssh child has no stdin"));
    if (child->stdout_fd < 0)
        co_return Result(std::unexpect, Error("ssh child has no stdout"));
    auto executor = co_await asio::this_coro::executor;
    // The descriptors now belong to the asio objects. Leaving -1 in the child keeps its destructor
    // from closing the same numbers again, which might by then belong to something else.
    asio::posix::stream_descriptor in(executor, std::exchange(child->stdin_fd, -1));
    asio::posix::stream_descriptor out(executor, std::exchange(child->stdout_fd, -1));

    auto const request = ssh_request(port);
    auto [wrote, n] = co_await asio::async_write(in, asio::buffer(request), as_tuple(use_awaitable));
    if (wrote) {
        if (stale)
            *stale = true;
        co_return Result(std::unexpect, Error(wrote.message()));
    }
    // The next connection's session starts while this one's reply is on its way.
    if (control_path)
        make_spare(*control_path);

    ReplyReader reader;
    std::vector<std::uint8_t> chunk(ReplyReader::READ_CHUNK);
    for (;;) {
        auto line = reader.next();
        if (!line)
            co_return Result(std::unexpect, std::move(line).error());
        if (*line) {
            if ((*line)->failed)
                co_return Result(std::unexpect, Error(connect_failure(port, **line)));
            break;
        }
        // This limit starts anew with each read, while the one around `open_ssh` bounds them all
        // together.
        auto got = co_await detail::within(m_options.ssh_read,
            out.async_read_some(asio::buffer(chunk), as_tuple(use_awaitable)));
        if (!got)
            co_return Result(std::unexpect, Error("no reply from the gateway in time"));
        auto [ec, read] = *got;
        if (ec && stale)
            *stale = true; // a session made ahead that ended before it was used
        if (ec == asio::error::eof)
            co_return Result(std::unexpect, Error(fmt::format("net.connect {}: stream ended before the reply", port)));
        if (ec)
            co_return Result(std::unexpect, Error(ec.message()));
        reader.feed(std::span<std::uint8_t const>(chunk.data(), read));
    }
    // For input {"id":1,"result":{}}, a newline and EARLY in one chunk, the reply is consumed and
    // EARLY is handed on as leftover.
    co_return Upgraded(std::move(in), std::move(out), std::move(child), reader.take_leftover());
}

}
