/*
 * Listens on loopback ports and copies each accepted connection to a port of a remote machine
 * through that machine's gateway. Opening a forward binds the port and starts one accept loop per
 * listener; a loop starts a task per client, which gets a stream from the gateway and pumps bytes
 * both ways until both ends finish, one fails, the forward is closed or the machine is removed.
 * The tables of machines and forwards live in a state that the running tasks also own, so it
 * outlasts the forwarder object if they do. Closing only sets a flag; the tasks see it and end on
 * their own.
 */
#include "gw_net/forward.hpp"

#include "gateway.hpp"
#include "log.hpp"
#include "sync.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gw_net::forward {

namespace {

using asio::experimental::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using gateway::Gateway;

// Each direction of a connection has its own buffer of this size, so a running copy holds 64 KiB.
constexpr std::size_t CHUNK = 32768;

// Shared by the forward's table entry, its accept loops and its connections, so a connection may
// still count here after the entry is gone. The counters are atomic so that listing can read them
// while data flows.
struct Stats {
    std::atomic<std::uint32_t> connections { 0 };
    std::atomic<std::uint64_t> bytes_up { 0 };
    std::atomic<std::uint64_t> bytes_down { 0 };
    mutable std::mutex mutex;
    // Set when a connection cannot get a stream to its machine, and emptied when a later one does.
    std::optional<std::string> last_error;

    void set_error(std::optional<std::string> error)
    {
        std::scoped_lock lock(mutex);
        last_error = std::move(error);
    }
    std::optional<std::string> error() const
    {
        std::scoped_lock lock(mutex);
        return last_error;
    }
};

// The table entry of an open forward. Its tasks hold copies of the stats pointer and of the flag,
// and setting the flag through the entry is what ends them.
struct Forward {
    std::string host_id;
    std::shared_ptr<Stats> stats;
    detail::Flag shutdown;
    std::uint16_t remote = 0;
    std::uint16_t local = 0;
};

bool cancelled(asio::cancellation_state const& state)
{
    return state.cancelled() != asio::cancellation_type::none;
}

// With a timeout of 0, lingering on makes a close drop unsent data and send a reset; lingering off
// makes it an ordinary close, with the remaining data still sent in the background.
void set_linger(tcp::socket& socket, bool on)
{
    std::error_code ignored;
    socket.set_option(asio::socket_base::linger(on, 0), ignored);
}

// Closes a connection abortively, so that the peer sees a reset.
void reset(tcp::socket& socket)
{
    set_linger(socket, true);
    std::error_code ignored;
    socket.close(ignored);
}

// Must be called before any cleanup such as ::close, which may overwrite errno; the callers below
// save the error first for this reason.
std::error_code last_error_code()
{
    return std::error_code(errno, std::system_category());
}

// A TCP socket of the address's family with the forwarder's options, bound; -1 and the error.
std::expected<int, std::error_code> bound_socket(tcp::endpoint const& address)
{
    int const fd = ::socket(address.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(last_error_code());
    int one = 1;
    // Keeps the IPv6 socket from also claiming the IPv4 port, so that both loopback addresses can
    // be bound to the same port number by separate sockets.
    if (address.protocol() == tcp::v6() && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
        auto error = last_error_code();
        ::close(fd);
        return std::unexpected(error);
    }
    // Lets a port be bound again while connections of an earlier listener still sit in TIME_WAIT;
    // otherwise reopening a forward soon after closing it could fail as in use.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        auto error = last_error_code();
        ::close(fd);
        return std::unexpected(error);
    }
    if (::bind(fd, address.data(), static_cast<socklen_t>(address.size())) != 0) {
        auto error = last_error_code();
        ::close(fd);
        return std::unexpected(error);
    }
    return fd;
}

// Binds and closes at once without listening, so it only tells whether the address and port could
// be had at that moment.
std::expected<void, std::error_code> probe(tcp::endpoint const& address)
{
    auto fd = bound_socket(address);
    if (!fd)
        return std::unexpected(fd.error());
    ::close(*fd);
    return {};
}

// Binds through the same helper as the probe, so both see the port with the same socket options,
// and then hands the descriptor to an acceptor on the given executor.
std::expected<tcp::acceptor, std::error_code> listen_on(asio::any_io_executor const& executor, tcp::endpoint const& address)
{
    auto fd = bound_socket(address);
    if (!fd)
        return std::unexpected(fd.error());
    if (::listen(*fd, 1024) != 0) {
        auto error = last_error_code();
        ::close(*fd);
        return std::unexpected(error);
    }
    tcp::acceptor acceptor(executor);
    std::error_code ec;
    acceptor.assign(address.protocol(), *fd, ec);
    if (!ec)
        acceptor.non_blocking(true, ec);
    if (ec) {
        ::close(*fd);
        return std::unexpected(ec);
    }
    return acceptor;
}

// Compares with the portable condition, so the system's own EADDRINUSE code matches it too.
bool in_use(std::error_code const& ec)
{
    return ec == std::errc::address_in_use;
}

// The running tasks of one forwarder (accept loops and connection tasks), so that the end of the
// forwarder can wait for them.
class Tasks {
public:
    // Held by a task from before it is started until its frame is gone.
    class Hold {
    public:
        // Counts up at construction, not when the task first runs, so a task that is queued but
        // not yet started is already waited for.
        explicit Hold(std::shared_ptr<Tasks> tasks) : m_tasks(std::move(tasks))
        {
            std::scoped_lock lock(m_tasks->m_mutex);
            ++m_tasks->m_running;
        }
        // The moved-from hold is left with a null pointer and its destructor does nothing, so a
        // hold passed along into a coroutine frame is counted down once.
        Hold(Hold&& other) noexcept = default;
        Hold& operator=(Hold&&) = delete;
        ~Hold()
        {
            if (!m_tasks)
                return;
            // The member pointer is released only after this body, so the mutex still exists when
            // the lock lets go of it, even if this was the last owner.
            std::scoped_lock lock(m_tasks->m_mutex);
            if (--m_tasks->m_running == 0)
                m_tasks->m_idle.notify_all();
        }

    private:
        std::shared_ptr<Tasks> m_tasks;
    };

    // True when every task ended within `limit`.
    bool wait_idle(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        // The condition is checked before the first wait and after each wake-up, so an idle set
        // returns at once and a spurious wake-up does not end the wait.
        return m_idle.wait_for(lock, limit, [this] { return m_running == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::size_t m_running = 0;
};

// Whether the forwarder's tasks can still end while this thread waits for them: not when its run
// time has stopped, nor on one of the run time's own threads, where the wait would keep them from
// running.
bool tasks_can_end_meanwhile(asio::any_io_executor const& executor)
{
    using IoExecutor = asio::io_context::executor_type;
    // Only a plain io_context executor or a strand directly over one is recognised. With another
    // kind this stays empty, the answer is true, and the caller's time limit is what bounds the
    // wait.
    std::optional<IoExecutor> io;
    if (auto const* plain = executor.target<IoExecutor>())
        io = *plain;
    else if (auto const* strand = executor.target<asio::strand<IoExecutor>>())
        io = strand->get_inner_executor();
    return !io || (!io->context().stopped() && !io->running_in_this_thread());
}

}

// Owned by the forwarder and by each running task. When locks nest, forwarding_mutex is taken
// first; forwards_mutex and gateways_mutex are never held together, which keeps the order free of
// deadlocks.
struct Shared {
    Shared(asio::any_io_executor executor_, Source source, Options options_)
        : executor(std::move(executor_))
        , options(std::move(options_))
        , dialer(executor, std::move(source))
    {
    }

    // Must stay declared before the dialer, whose initialiser reads this member.
    asio::any_io_executor executor;
    Options options;
    gateway::Dialer dialer;
    mutable std::mutex gateways_mutex;
    std::map<std::string, std::shared_ptr<Gateway>, std::less<>> gateways;
    mutable std::mutex forwards_mutex;
    std::map<std::string, Forward, std::less<>> forwards;
    // Numbers are not used again within one forwarder, so the id of a closed forward never names a
    // newer one.
    std::atomic<std::uint64_t> next_id { 1 };
    std::shared_ptr<Tasks> tasks = std::make_shared<Tasks>();
    std::mutex forwarding_mutex; // across one count and its telling, so that the last word is right

    // Tells the machine whether it has open forwards, which keeps or ends its shared SSH connection.
    void update_forwarding(std::string_view host_id)
    {
        // Without this lock, a close could count no forwards, an open could then count one and
        // tell the machine true, and the close would tell it false last, although a forward is
        // open.
        std::scoped_lock order(forwarding_mutex);
        bool any = false;
        {
            std::scoped_lock lock(forwards_mutex);
            any = std::any_of(forwards.begin(), forwards.end(), [&](auto const& entry) { return entry.second.host_id == host_id; });
        }
        // A machine that is not known has nobody to tell; set_machines repeats the call for the
        // machines it is given.
        if (auto found = gateway(host_id))
            found->set_forwarding(any);
    }

    std::shared_ptr<Gateway> gateway(std::string_view host_id) const
    {
        std::scoped_lock lock(gateways_mutex);
        auto found = gateways.find(host_id);
        // Returns a shared owner, so the gateway stays alive for the caller after the lock is
        // released, even if the machine is dropped meanwhile.
        return found == gateways.end() ? nullptr : found->second;
    }

    std::expected<std::vector<tcp::acceptor>, std::error_code> bind_loopback(std::uint16_t port) const
    {
        // On some systems a loopback address can still be bound with SO_REUSEADDR while another
        // program holds the port on all addresses. Probing the wildcard address first finds that
        // case and reports the port as taken.
        if (auto probed = probe(tcp::endpoint(asio::ip::address_v4::any(), port)); !probed)
            return std::unexpected(probed.error());
        // Other errors are passed over here, since a computer without IPv6 fails this probe for
        // reasons that say nothing about the port.
        if (auto probed = probe(tcp::endpoint(asio::ip::address_v6::any(), port)); !probed && in_use(probed.error()))
            return std::unexpected(probed.error());
        // IPv4 is required, while IPv6 may be missing. If the IPv6 port is taken instead, the
        // error return destroys the IPv4 acceptor and frees its port, so a caller can try the next
        // number for both.
        auto v4 = listen_on(executor, tcp::endpoint(asio::ip::address_v4::loopback(), port));
        if (!v4)
            return std::unexpected(v4.error());
        std::vector<tcp::acceptor> acceptors;
        acceptors.push_back(std::move(*v4));
        auto v6 = listen_on(executor, tcp::endpoint(asio::ip::address_v6::loopback(), port));
        if (v6) {
            acceptors.push_back(std::move(*v6));
        } else if (v6.error() == std::errc::address_not_available) {
            log()->debug("no IPv6 loopback: forwarding IPv4 only port={}", port);
        } else {
            return std::unexpected(v6.error());
        }
        return acceptors;
    }
};

namespace {

// Resets the client connection when it goes, unless the splice ended well. (Asio turns lingering
// off when a socket is destroyed, so the reset must be an explicit close.)
struct ResetUnlessClean {
    tcp::socket& socket;
    bool clean = false;
    ~ResetUnlessClean()
    {
        if (!clean)
            reset(socket);
    }
};

// Copies both ways until both directions ended, or one failed.
asio::awaitable<void> pump(tcp::socket& local, gateway::Upgraded& remote, Stats& stats, ResetUnlessClean& clean)
{
    using namespace asio::experimental::awaitable_operators;
    using Step = std::expected<void, std::string>;

    auto up = [&]() -> asio::awaitable<Step> {
        std::vector<std::uint8_t> buffer(CHUNK);
        for (;;) {
            // The error comes back as a value, so the client's end of stream can be told apart
            // from a failure.
            auto [ec, n] = co_await local.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
            if (ec == asio::error::eof) {
                // The client's end of stream reaches the machine's side: a finished stream, or the
                // end of the ssh child's input.
                co_return co_await remote.finish();
            }
            if (ec)
                co_return Step(std::unexpect, ec.message());
            // The next read waits until this write is done, so a slow remote side slows the client
            // down instead of filling memory. Bytes are counted only after the write succeeded.
            if (auto written = co_await remote.write(std::span<std::uint8_t const>(buffer.data(), n)); !written)
                co_return written;
            stats.bytes_up.fetch_add(n, std::memory_order_relaxed);
        }
    };
    auto down = [&]() -> asio::awaitable<Step> {
        // These bytes already belong to the stream and come before anything read later, so they
        // must reach the client first to keep the order.
        auto leftover = remote.take_leftover();
        if (!leftover.empty()) {
            auto [ec, n] = co_await asio::async_write(local, asio::buffer(leftover), as_tuple(use_awaitable));
            if (ec)
                co_return Step(std::unexpect, ec.message());
            stats.bytes_down.fetch_add(leftover.size(), std::memory_order_relaxed);
        }
        std::vector<std::uint8_t> buffer(CHUNK);
        for (;;) {
            auto got = co_await remote.read(buffer);
            if (!got)
                co_return Step(std::unexpect, got.error());
            // A read of 0 bytes is the remote end of stream. Only the sending half is shut, so the
            // client can go on sending through the other direction; a client that is already
            // disconnected is not counted as a failure.
            if (*got == 0) {
                std::error_code ec;
                local.shutdown(tcp::socket::shutdown_send, ec);
                if (ec && ec != std::errc::not_connected)
                    co_return Step(std::unexpect, ec.message());
                co_return Step();
            }
            auto [ec, n] = co_await asio::async_write(local, asio::buffer(buffer.data(), *got), as_tuple(use_awaitable));
            if (ec)
                co_return Step(std::unexpect, ec.message());
            if (n == 0)
                co_return Step(std::unexpect, std::string("write zero"));
            stats.bytes_down.fetch_add(*got, std::memory_order_relaxed);
        }
    };

    // Both directions; the first failure ends the other.
    std::optional<std::string> failure;
    // The && below cancels the other direction only when one throws. A failed result that was
    // merely returned would leave the other direction waiting, so it is turned into an exception
    // here.
    auto watch = [&](asio::awaitable<Step> direction) -> asio::awaitable<void> {
        auto result = co_await std::move(direction);
        if (!result) {
            failure = std::move(result).error();
            throw std::system_error(asio::error::operation_aborted);
        }
    };
    try {
        co_await (watch(up()) && watch(down()));
    } catch (...) {
        // A failed direction (its text is kept), or both abandoned.
    }
    // Abandoned (the machine removed, the forward closed) or failed: the client sees a reset.
    bool const abandoned = cancelled(co_await asio::this_coro::cancellation_state);
    if (failure || abandoned) {
        if (failure && !abandoned)
            log()->debug("forwarded connection reset: {}", *failure);
        remote.abort();
        reset(local);
        co_return;
    }
    // Serve turned lingering on, so it must go off again here, or closing the socket would reset
    // it and could lose the last bytes sent to the client.
    set_linger(local, false);
    clean.clean = true;
}

// Carries one client from accept to end. A missing machine or a refused open is recorded in the
// stats and resets the client; a cancelled open resets it without recording an error.
asio::awaitable<void> serve(std::shared_ptr<Shared> shared, std::string host_id, std::uint16_t remote, tcp::socket local,
    std::shared_ptr<Stats> stats)
{
    using namespace asio::experimental::awaitable_operators;
    std::error_code ignored;
    local.set_option(tcp::no_delay(true), ignored);
    // From here until the pump ends well, closing the descriptor means a reset, also when the
    // system closes it because the process ends.
    set_linger(local, true);
    // A local of the coroutine, so it is destroyed before the socket parameter it refers to.
    ResetUnlessClean clean { local };

    auto gateway = shared->gateway(host_id);
    if (!gateway) {
        stats->set_error("the machine is no longer paired");
        reset(local);
        co_return;
    }
    auto opened = co_await gateway->open(shared->dialer, remote);
    if (cancelled(co_await asio::this_coro::cancellation_state))
        co_return;
    if (!opened) {
        auto const text = opened.error().render();
        log()->debug("forward refused: {} machine={} remote={}", text, gateway->name(), remote);
        stats->set_error(text);
        reset(local);
        co_return;
    }
    stats->set_error(std::nullopt);
    auto upgraded = std::move(*opened);
    // If the machine goes first, the pump is cancelled, and it sees that in its cancellation state
    // and resets the client.
    co_await (pump(local, upgraded, *stats, clean) || gateway->gone());
}

// The unnamed hold lives in the coroutine's frame and so keeps the task counted until that frame
// is destroyed. The count of connections goes down after the catch, so an exception does not leave
// the client listed as connected.
asio::awaitable<void> connection_task(std::shared_ptr<Shared> shared, std::string host_id, std::uint16_t remote,
    tcp::socket local, std::shared_ptr<Stats> stats, detail::Flag shutdown, Tasks::Hold)
{
    using namespace asio::experimental::awaitable_operators;
    stats->connections.fetch_add(1);
    try {
        co_await (serve(shared, host_id, remote, std::move(local), stats) || shutdown.wait());
    } catch (std::exception const& e) {
        log()->debug("forwarded connection failed: {}", e.what());
    }
    stats->connections.fetch_sub(1);
}

// Runs once per listener; the IPv4 and IPv6 loops of a forward share its stats and its flag.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<Shared> shared, std::string host_id,
    std::shared_ptr<Stats> stats, detail::Flag shutdown, std::uint16_t remote, Tasks::Hold)
{
    using namespace asio::experimental::awaitable_operators;
    auto const executor = co_await asio::this_coro::executor;
    for (;;) {
        // Each client on a strand of its own: its two directions and its races never overlap.
        auto strand = asio::make_strand(shared->executor);
        // An accept error must arrive as a value: the || waits for a first success, so a thrown
        // error would leave it waiting for the shutdown alone and the loop would accept nothing
        // more.
        auto raced = co_await (acceptor.async_accept(strand, as_tuple(use_awaitable)) || shutdown.wait());
        if (raced.index() == 1)
            break;
        auto [ec, socket] = std::move(std::get<0>(raced));
        if (ec) {
            log()->debug("accept failed: {} remote={}", ec.message(), remote);
            // Errors such as running out of descriptors tend to last, and without a pause the loop
            // would spin on them. The pause is not raced against the shutdown, so the flag is
            // checked after it and a close may take up to 100 ms longer.
            asio::steady_timer pause(executor, std::chrono::milliseconds(100));
            co_await pause.async_wait(as_tuple(use_awaitable));
            if (shutdown.is_set())
                break;
            continue;
        }
        // The new hold is taken while this loop still has its own, so the number of running tasks
        // cannot touch 0 in between.
        asio::co_spawn(strand, connection_task(shared, host_id, remote, std::move(socket), stats, shutdown, Tasks::Hold(shared->tasks)),
            asio::detached);
    }
    std::error_code ignored;
    acceptor.close(ignored);
}

}

Forwarder::Forwarder(asio::any_io_executor executor, std::vector<Host> machines, Source source, Options options)
    : m_shared(std::make_shared<Shared>(std::move(executor), std::move(source), std::move(options)))
{
    // Takes the same path as later changes, so a bad pairing string is logged and left out rather
    // than failing the construction.
    set_machines(std::move(machines));
}

Forwarder::~Forwarder()
{
    // Nothing could close this forwarder's forwards any more: they stop with it, and its machines
    // count as removed, which ends every wait of its tasks. They end while the run time still runs,
    // so that none is left parked on a flag that nobody sets (its frame would never be freed, and
    // its port stay bound); a run time that cannot run them any more is not waited on past the limit.
    close_all();
    set_machines({});
    if (tasks_can_end_meanwhile(m_shared->executor) && !m_shared->tasks->wait_idle(std::chrono::seconds(5)))
        log()->warn("forwarded connections still running after the forwarder ended");
}

void Forwarder::set_machines(std::vector<Host> machines)
{
    std::map<std::string, std::shared_ptr<Gateway>, std::less<>> old;
    {
        std::scoped_lock lock(m_shared->gateways_mutex);
        // The lock is held until the new table is filled, so no lookup sees it empty. With a and b
        // known and a (unchanged) and c given, a moves over, c is made new, and b is left in the
        // old table to be removed.
        old = std::exchange(m_shared->gateways, {});
        for (auto& host : machines) {
            if (auto found = old.find(host.id); found != old.end()) {
                auto kept = std::move(found->second);
                // Taken out before the comparison, because what is left in the old table is marked
                // removed below, and a changed machine must not be.
                old.erase(found);
                if (kept->pairing() == host.pairing && kept->ssh() == host.ssh) {
                    m_shared->gateways[host.id] = std::move(kept);
                    continue;
                }
                // Changed: released, not removed; its running connections go on until they end.
            }
            auto pairing = check_pairing(host.pairing);
            if (!pairing) {
                log()->warn("not forwarding to it: {} machine={}", pairing.error(), host.name);
                continue;
            }
            m_shared->gateways[host.id] = std::make_shared<Gateway>(host.name, host.pairing, host.ssh, pairing->id,
                std::move(pairing->relays), std::move(pairing->token), m_shared->options);
        }
    }
    for (auto& [id, gateway] : old)
        gateway->remove();
    // A new or changed machine may already have forwards.
    for (auto const& host : machines)
        m_shared->update_forwarding(host.id);
}

std::expected<Opened, OpenError> Forwarder::open(std::string_view host_id, std::uint16_t remote, std::uint16_t local, bool fallback)
{
    if (!m_shared->gateway(host_id))
        return std::unexpected(OpenError { fmt::format("no paired machine {}", host_id), false });
    // Opening 5432 with fallback tries up to 5532. From 65436 on, adding 100 would pass 65535 and
    // wrap around in 16 bits, so the end is capped there.
    std::uint16_t const last = !fallback ? local : (local >= 65436 ? std::uint16_t(65535) : std::uint16_t(local + 100));
    std::uint16_t port = local;
    auto bound = m_shared->bind_loopback(port);
    // Only a taken port leads to the next one; another error ends the search at once and is
    // reported for the port that gave it.
    while (!bound && in_use(bound.error()) && port < last) {
        ++port;
        bound = m_shared->bind_loopback(port);
    }
    if (!bound) {
        if (in_use(bound.error())) {
            if (!fallback)
                return std::unexpected(OpenError { fmt::format("localhost:{} is in use", local), true });
            return std::unexpected(OpenError { fmt::format("localhost ports {}\u2013{} are all in use", local, last), true });
        }
        return std::unexpected(OpenError { fmt::format("listening on localhost:{}: {}", port, bound.error().message()), false });
    }

    // Taken only after the port is bound, so a failed open uses up no number.
    auto const id = "f" + std::to_string(m_shared->next_id.fetch_add(1));
    auto stats = std::make_shared<Stats>();
    detail::Flag shutdown;
    for (auto& acceptor : *bound) {
        asio::co_spawn(asio::make_strand(m_shared->executor),
            accept_loop(std::move(acceptor), m_shared, std::string(host_id), stats, shutdown, remote, Tasks::Hold(m_shared->tasks)),
            asio::detached);
    }
    log()->info("forward open id={} host_id={} remote={} local={}", id, host_id, remote, port);
    {
        std::scoped_lock lock(m_shared->forwards_mutex);
        m_shared->forwards[id] = Forward { std::string(host_id), stats, shutdown, remote, port };
    }
    // Must follow the insertion, since it counts the entries in the table.
    m_shared->update_forwarding(host_id);
    return Opened { id, port };
}

std::vector<ForwardInfo> Forwarder::list() const
{
    std::vector<ForwardInfo> rows;
    {
        std::scoped_lock lock(m_shared->forwards_mutex);
        // The counters of a row are read one after another while connections run, so they need not
        // belong to the same instant.
        for (auto const& [id, forward] : m_shared->forwards) {
            rows.push_back(ForwardInfo { id, forward.host_id, forward.remote, forward.local,
                forward.stats->connections.load(), forward.stats->bytes_up.load(), forward.stats->bytes_down.load(),
                forward.stats->error() });
        }
    }
    // The map orders ids as text, which puts f10 before f2; sorting by the number restores the
    // order of opening.
    std::stable_sort(rows.begin(), rows.end(), [](auto const& a, auto const& b) { return id_order(a.id) < id_order(b.id); });
    return rows;
}

void Forwarder::close(std::string_view id)
{
    std::optional<Forward> removed;
    {
        std::scoped_lock lock(m_shared->forwards_mutex);
        if (auto found = m_shared->forwards.find(id); found != m_shared->forwards.end()) {
            // Moved out so that the rest runs without forwards_mutex, which update_forwarding
            // locks itself; calling it with the lock held would deadlock.
            removed = std::move(found->second);
            m_shared->forwards.erase(found);
        }
    }
    if (!removed)
        return;
    // Returns without waiting: the port is freed when the accept loops see the flag and close
    // their acceptors, which may be a moment later.
    removed->shutdown.set();
    m_shared->update_forwarding(removed->host_id);
    log()->info("forward closed id={}", id);
}

void Forwarder::close_all()
{
    std::map<std::string, Forward, std::less<>> all;
    {
        std::scoped_lock lock(m_shared->forwards_mutex);
        // Empties the table in one step, so the counts below find none of these forwards and a
        // forward opened meanwhile goes into the new table.
        all = std::exchange(m_shared->forwards, {});
    }
    for (auto& [id, forward] : all)
        forward.shutdown.set();
    // Collected as a set, so a machine with several forwards is told once.
    std::set<std::string> hosts;
    for (auto const& [id, forward] : all)
        hosts.insert(forward.host_id);
    for (auto const& host : hosts)
        m_shared->update_forwarding(host);
}

}
