// Stream throughput and round-trip latency through the peer-to-peer endpoint, on a direct path
// and through a relay, against raw TCP on loopback, printed as ratios; and the time to connect to
// a peer that was reached before. The relayed path is also set against two TCP hops through a
// plain forwarder on a thread of its own (as the relay runs): the floor of the two connections it
// takes, so that what is left is the relay's and the endpoint's own cost. Its round trips are
// compared with pings over a second two-hop connection taken in turn with its own, which meet
// the same neighbours.
//
//   bench_p2p [megabytes] [direct|relayed|all] [round trips] [one|threads] [rounds]
//
// The paths take turns for a number of rounds (3 unless told) and each keeps its best figures: on
// a virtual machine the same transfer moves by half from one run to the next with what the
// neighbours do, so one run's ratio says little. TCP on loopback is bimodal besides (its best
// round can be twice its others), so the median of the rounds' own throughput ratios is printed
// after the table too.
#include "p2p/endpoint.hpp"

#ifdef P2P_BENCH_RELAY
#include "relay_server.hpp"
#endif

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr char ALPN[] = "bench/1";
int ROUND_TRIPS = 2000;

struct Result {
    double megabytes_per_second = 0;
    double cpu_ns_per_byte = 0; // both sides' CPU time over the transfer (the relay's too)
    double round_trip_us = 0;   // median
    double alongside_round_trip_us = 0; // median of the two TCP hops' pings taken in turn, if any
};

// Each figure at its best over the rounds; a failed round keeps the failure unless another passed.
void keep_best(std::expected<Result, std::string>& best, std::expected<Result, std::string> const& round)
{
    if (!best) {
        best = round;
        return;
    }
    if (!round)
        return;
    best->megabytes_per_second = std::max(best->megabytes_per_second, round->megabytes_per_second);
    best->cpu_ns_per_byte = std::min(best->cpu_ns_per_byte, round->cpu_ns_per_byte);
    best->round_trip_us = std::min(best->round_trip_us, round->round_trip_us);
    best->alongside_round_trip_us = std::min(best->alongside_round_trip_us, round->alongside_round_trip_us);
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The process's CPU time: on a busy machine a transfer waits for the processor, and its rate says
// more about the neighbours than about the path; the time it used is steadier.
double process_cpu_ns()
{
    timespec now {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    auto const middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op)
{
    std::optional<T> result;
    auto boxed = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
        auto value = co_await std::move(inner);
        co_return std::optional<T>(std::move(value));
    };
    asio::co_spawn(io, boxed(std::move(op)), [&](std::exception_ptr error, std::optional<T> value) {
        if (error)
            std::rethrow_exception(error);
        result = std::move(value);
    });
    while (!result)
        io.run_one();
    return std::move(*result);
}

// ---- raw TCP ----

asio::awaitable<void> tcp_sink(tcp::acceptor& acceptor)
{
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
    std::vector<std::uint8_t> buffer(256 * 1024);
    // Bulk phase: read until the sender shuts its side after the byte count; then echo pings.
    std::uint64_t expected = 0;
    co_await asio::async_read(socket, asio::buffer(&expected, sizeof(expected)), as_tuple);
    while (expected > 0) {
        auto [read_error, n] = co_await socket.async_read_some(asio::buffer(buffer), as_tuple);
        if (read_error)
            co_return;
        expected -= std::min<std::uint64_t>(expected, n);
    }
    std::uint8_t done = 1;
    co_await asio::async_write(socket, asio::buffer(&done, 1), as_tuple);
    for (;;) {
        std::uint8_t byte = 0;
        auto [read_error, n] = co_await asio::async_read(socket, asio::buffer(&byte, 1), as_tuple);
        if (read_error)
            co_return;
        co_await asio::async_write(socket, asio::buffer(&byte, 1), as_tuple);
    }
}

asio::awaitable<Result> tcp_source(tcp::endpoint where, std::uint64_t bytes)
{
    Result result;
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(where, as_tuple);
    socket.set_option(tcp::no_delay(true));
    std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
    auto start = Clock::now();
    auto cpu_start = process_cpu_ns();
    co_await asio::async_write(socket, asio::buffer(&bytes, sizeof(bytes)), as_tuple);
    for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size())
        co_await asio::async_write(socket, asio::buffer(chunk.data(), std::min<std::uint64_t>(chunk.size(), bytes - sent)), as_tuple);
    std::uint8_t done = 0;
    co_await asio::async_read(socket, asio::buffer(&done, 1), as_tuple);
    result.megabytes_per_second = static_cast<double>(bytes) / 1e6 / seconds_since(start);
    result.cpu_ns_per_byte = (process_cpu_ns() - cpu_start) / static_cast<double>(bytes);
    std::vector<double> samples;
    for (int i = 0; i < ROUND_TRIPS; ++i) {
        std::uint8_t byte = static_cast<std::uint8_t>(i);
        auto t0 = Clock::now();
        co_await asio::async_write(socket, asio::buffer(&byte, 1), as_tuple);
        co_await asio::async_read(socket, asio::buffer(&byte, 1), as_tuple);
        samples.push_back(seconds_since(t0) * 1e6);
    }
    result.round_trip_us = median(samples);
    co_return result;
}

// The other side's io_context, run on a thread of its own while it lives; none means both sides
// share the measuring thread.
class SideThread {
public:
    explicit SideThread(bool separate)
    {
        if (!separate)
            return;
        m_io.emplace();
        m_work.emplace(asio::make_work_guard(*m_io));
        m_thread = std::thread([this] { m_io->run(); });
    }
    SideThread(SideThread const&) = delete;
    SideThread& operator=(SideThread const&) = delete;
    ~SideThread() { stop(); }

    asio::io_context& io(asio::io_context& shared) { return m_io ? *m_io : shared; }

    // Runs `f` on the side's thread and waits for it.
    template <class F>
    void call(F f)
    {
        if (!m_io) {
            f();
            return;
        }
        std::promise<void> done;
        asio::post(*m_io, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    void stop()
    {
        if (!m_thread.joinable())
            return;
        m_work.reset();
        // What is left (closing handshakes) gets a moment, then the thread ends.
        auto until = Clock::now() + std::chrono::milliseconds(300);
        asio::post(*m_io, [this, until] { drain(until); });
        m_thread.join();
    }

private:
    void drain(Clock::time_point until)
    {
        if (Clock::now() >= until) {
            m_io->stop();
            return;
        }
        auto timer = std::make_shared<asio::steady_timer>(*m_io, std::chrono::milliseconds(10));
        timer->async_wait([this, until, timer](std::error_code) { drain(until); });
    }

    std::optional<asio::io_context> m_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    std::thread m_thread;
};

// ---- two TCP hops ----

// A plain forwarder between the source and the sink, on a thread of its own as the relay is: it
// reads what one connection brings and writes it to the other, so that the relayed path is set
// against the floor of its two connections and a thread in between, not against one connection.
class Forwarder {
public:
    Forwarder(asio::io_context& io, tcp::endpoint server)
        : m_acceptor(io, { asio::ip::make_address("127.0.0.1"), 0 })
        , m_client(io)
        , m_upstream(io)
        , m_server(server)
    {
        asio::co_spawn(io, serve(), asio::detached);
    }

    tcp::endpoint local_endpoint() const { return m_acceptor.local_endpoint(); }

    // On the forwarder's thread.
    void close()
    {
        std::error_code ignored;
        m_acceptor.close(ignored);
        m_client.close(ignored);
        m_upstream.close(ignored);
    }

private:
    asio::awaitable<void> serve()
    {
        auto [accept_error] = co_await m_acceptor.async_accept(m_client, as_tuple);
        if (accept_error)
            co_return;
        auto [connect_error] = co_await m_upstream.async_connect(m_server, as_tuple);
        if (connect_error)
            co_return;
        // As the relay's own connections.
        m_client.set_option(tcp::no_delay(true));
        m_upstream.set_option(tcp::no_delay(true));
        asio::co_spawn(m_acceptor.get_executor(), pump(m_upstream, m_client), asio::detached);
        co_await pump(m_client, m_upstream);
    }

    static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to)
    {
        std::vector<std::uint8_t> buffer(64 * 1024);
        for (;;) {
            auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), as_tuple);
            if (read_error)
                break;
            auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), as_tuple);
            if (write_error)
                break;
        }
        std::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
    }

    tcp::acceptor m_acceptor;
    tcp::socket m_client;
    tcp::socket m_upstream;
    tcp::endpoint m_server;
};

// The sink behind a forwarder, each on its own thread (the sink on the caller's with one thread
// for both sides), for one connection.
class TwoHops {
public:
    TwoHops(asio::io_context& io, bool separate)
        : m_sink_side(separate)
        , m_acceptor(m_sink_side.io(io), { asio::ip::make_address("127.0.0.1"), 0 })
        , m_forwarder_side(true)
    {
        asio::co_spawn(m_sink_side.io(io), tcp_sink(m_acceptor), asio::detached);
        m_forwarder_side.call([&] { m_forwarder.emplace(m_forwarder_side.io(io), m_acceptor.local_endpoint()); });
    }
    TwoHops(TwoHops const&) = delete;
    TwoHops& operator=(TwoHops const&) = delete;
    ~TwoHops()
    {
        m_forwarder_side.call([&] { m_forwarder->close(); });
        m_forwarder_side.stop();
        m_sink_side.call([&] { m_acceptor.close(); });
        m_sink_side.stop();
    }

    tcp::endpoint entry() const { return m_forwarder->local_endpoint(); }

private:
    SideThread m_sink_side;
    tcp::acceptor m_acceptor;
    SideThread m_forwarder_side;
    std::optional<Forwarder> m_forwarder;
};

// Raw TCP from the source to the sink, straight or through a forwarder.
Result measure_tcp(std::uint64_t bytes, bool separate, bool forwarded = false)
{
    asio::io_context io;
    if (forwarded) {
        TwoHops hops(io, separate);
        return run(io, tcp_source(hops.entry(), bytes));
    }
    SideThread sink_side(separate);
    auto& sink_io = sink_side.io(io);
    tcp::acceptor acceptor(sink_io, { asio::ip::make_address("127.0.0.1"), 0 });
    asio::co_spawn(sink_io, tcp_sink(acceptor), asio::detached);
    auto result = run(io, tcp_source(acceptor.local_endpoint(), bytes));
    sink_side.call([&] { acceptor.close(); });
    sink_side.stop();
    return result;
}

// A connection through two TCP hops whose one-byte pings take turns with the endpoint's own.
asio::awaitable<std::optional<tcp::socket>> connect_alongside(tcp::endpoint where)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [connect_error] = co_await socket.async_connect(where, as_tuple);
    if (connect_error)
        co_return std::nullopt;
    socket.set_option(tcp::no_delay(true));
    // No bulk phase: the sink answers at once and echoes from then on.
    std::uint64_t none = 0;
    co_await asio::async_write(socket, asio::buffer(&none, sizeof(none)), as_tuple);
    std::uint8_t done = 0;
    auto [read_error, n] = co_await asio::async_read(socket, asio::buffer(&done, 1), as_tuple);
    if (read_error)
        co_return std::nullopt;
    co_return std::optional<tcp::socket>(std::move(socket));
}

// ---- the endpoint ----

asio::awaitable<void> p2p_sink(p2p::Endpoint listener)
{
    auto connection = co_await listener.accept();
    if (!connection)
        co_return;
    for (;;) {
        auto stream = co_await connection->accept_bi();
        if (!stream)
            co_return;
        // The first stream is the bulk transfer: read it to its end and answer one byte. The
        // others carry one byte each way.
        std::vector<std::uint8_t> buffer(256 * 1024);
        std::uint64_t total = 0;
        for (;;) {
            auto n = co_await stream->read(buffer);
            if (!n || *n == 0)
                break;
            total += *n;
            if (total == 1) {
                // A ping stream: echo until the peer finishes it.
                co_await stream->write(std::span(buffer).first(1));
                total = 0;
            }
        }
        std::uint8_t done = 1;
        co_await stream->write(std::span(&done, 1));
        co_await stream->finish();
    }
}

asio::awaitable<std::expected<Result, std::string>> p2p_source(p2p::Connection connection, std::uint64_t bytes,
    tcp::socket* alongside = nullptr)
{
    Result result;
    auto stream = co_await connection.open_bi();
    if (!stream)
        co_return std::unexpected(stream.error().message);
    std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
    auto start = Clock::now();
    auto cpu_start = process_cpu_ns();
    for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
        auto written = co_await stream->write(std::span(chunk).first(std::min<std::uint64_t>(chunk.size(), bytes - sent)));
        if (!written)
            co_return std::unexpected(written.error().message);
    }
    co_await stream->finish();
    std::uint8_t done = 0;
    auto n = co_await stream->read(std::span(&done, 1));
    if (!n || *n != 1)
        co_return std::unexpected(std::string("no end of transfer"));
    result.megabytes_per_second = static_cast<double>(bytes) / 1e6 / seconds_since(start);
    result.cpu_ns_per_byte = (process_cpu_ns() - cpu_start) / static_cast<double>(bytes);

    auto pings = co_await connection.open_bi();
    if (!pings)
        co_return std::unexpected(pings.error().message);
    std::vector<double> samples;
    std::vector<double> alongside_samples;
    for (int i = 0; i < ROUND_TRIPS; ++i) {
        std::uint8_t byte = static_cast<std::uint8_t>(i | 1);
        auto t0 = Clock::now();
        co_await pings->write(std::span(&byte, 1));
        auto got = co_await pings->read(std::span(&byte, 1));
        if (!got || *got != 1)
            co_return std::unexpected(std::string("ping lost"));
        samples.push_back(seconds_since(t0) * 1e6);
        if (alongside) {
            t0 = Clock::now();
            co_await asio::async_write(*alongside, asio::buffer(&byte, 1), as_tuple);
            auto [read_error, n] = co_await asio::async_read(*alongside, asio::buffer(&byte, 1), as_tuple);
            if (read_error)
                co_return std::unexpected("ping over two TCP hops: " + read_error.message());
            alongside_samples.push_back(seconds_since(t0) * 1e6);
        }
    }
    co_await pings->finish();
    result.round_trip_us = median(samples);
    result.alongside_round_trip_us = median(alongside_samples);
    co_return result;
}

struct EndpointPair {
    asio::io_context io;
    std::optional<p2p::Endpoint> listener;
    std::optional<p2p::Endpoint> dialler;
};

p2p::Options bench_options(bool direct, std::vector<std::string> alpns)
{
    p2p::Options options;
    options.alpns = std::move(alpns);
    options.bind = { asio::ip::make_address("127.0.0.1"), 0 };
    options.direct_paths = direct;
    return options;
}

// With `separate`, the listener and its sink run on a thread of their own, and the dialler and the
// measuring source on this one: each side of the connection has its own io_context, as two
// peers on two computers would.
std::expected<Result, std::string> measure_endpoint(bool direct, std::vector<p2p::RelayUrl> relays, asio::io_context& io,
    std::uint64_t bytes, double* connect_ms, p2p::SecretKey const& listener_key, p2p::SecretKey const& dialler_key,
    bool separate = false, std::optional<tcp::endpoint> alongside = std::nullopt)
{
    SideThread listener_side(separate);
    auto& listener_io = listener_side.io(io);
    std::optional<std::expected<p2p::Endpoint, std::string>> listener;
    listener_side.call([&] {
        listener = p2p::Endpoint::create(listener_io.get_executor(), listener_key, relays, bench_options(direct, { ALPN }));
        if (*listener)
            asio::co_spawn(listener_io, p2p_sink(**listener), asio::detached);
    });
    auto dialler = p2p::Endpoint::create(io.get_executor(), dialler_key, relays, bench_options(direct, {}));
    if (!*listener || !dialler)
        return std::unexpected(!*listener ? listener->error() : dialler.error());
    // A listener on its own thread may not have reached its relay yet: dialling it before would
    // be refused.
    if (!relays.empty()) {
        auto until = Clock::now() + std::chrono::seconds(5);
        while (!(*listener)->online() && Clock::now() < until)
            io.run_one_for(std::chrono::milliseconds(5));
    }
    p2p::PeerAddr address { (*listener)->id(), relays };
    if (relays.empty())
        address.direct.push_back((*listener)->local_address());
    auto connection = run(io, dialler->connect(address, ALPN));
    if (!connection)
        return std::unexpected("connect: " + connection.error().message);
    if (direct) {
        auto until = Clock::now() + std::chrono::seconds(5);
        while (connection->route().kind != p2p::Route::Kind::direct && Clock::now() < until)
            io.run_one_for(std::chrono::milliseconds(5));
    }
    std::optional<tcp::socket> alongside_socket;
    if (alongside) {
        alongside_socket = run(io, connect_alongside(*alongside));
        if (!alongside_socket)
            return std::unexpected(std::string("no connection through the forwarder"));
    }
    auto result = run(io, p2p_source(*connection, bytes, alongside_socket ? &*alongside_socket : nullptr));
    alongside_socket.reset();

    if (connect_ms) {
        // Connecting again to the peer reached above: relay up, and a direct path known if any.
        std::vector<double> samples;
        for (int i = 0; i < 20; ++i) {
            listener_side.call([&] { asio::co_spawn(listener_io, p2p_sink(**listener), asio::detached); });
            auto t0 = Clock::now();
            auto again = run(io, dialler->connect(address, ALPN));
            samples.push_back(seconds_since(t0) * 1e3);
            if (!again)
                return std::unexpected("connect again: " + again.error().message);
            again->close(0, "done");
        }
        *connect_ms = median(samples);
    }
    connection->close(0, "done");
    listener_side.call([&] {
        (*listener)->close();
        listener.reset();
    });
    dialler->close();
    auto drain = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < drain && !io.stopped())
        io.run_one_for(std::chrono::milliseconds(10));
    listener_side.stop();
    return result;
}

}

int main(int argc, char** argv)
{
    spdlog::set_level(std::getenv("BENCH_DEBUG") ? spdlog::level::debug : spdlog::level::warn);
    std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    std::uint64_t bytes = megabytes * 1024 * 1024;

    // An optional second argument picks one path: "direct" or "relayed".
    std::string only = argc > 2 ? argv[2] : "";
    // An optional third sets the number of round trips (many of them profile that path alone).
    if (argc > 3)
        ROUND_TRIPS = std::max(1, std::atoi(argv[3]));
    // An optional fourth picks the threads: "one" runs both sides of every path on one thread,
    // "threads" gives each side its own (the relay has its own in both), and by default both run.
    std::string threads = argc > 4 ? argv[4] : "";
    int const rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
    auto listener_key = p2p::SecretKey::generate();
    auto dialler_key = p2p::SecretKey::generate();

#ifdef P2P_BENCH_RELAY
    asio::io_context relay_io;
    auto relay_work = asio::make_work_guard(relay_io);
    relay::Config config;
    config.listen = { asio::ip::make_address("127.0.0.1"), 0 };
    config.queue_limit = 8 * 1024 * 1024;
    auto server = relay::RelayServer::create(relay_io, config);
    std::thread relay_thread;
    if (server) {
        (*server)->set_admitted({ listener_key.public_key(), dialler_key.public_key() });
        relay_thread = std::thread([&] { relay_io.run(); });
    }
#endif

    bool failed = false;
    auto measure = [&](bool separate) {
        std::expected<Result, std::string> tcp = std::unexpected(std::string("not measured"));
        std::expected<Result, std::string> forwarded = std::unexpected(std::string("not measured"));
        double connect_ms = 0;
        std::expected<Result, std::string> direct = std::unexpected(std::string("not measured"));
        std::expected<Result, std::string> relayed = std::unexpected(std::string("built without the stand-in relay"));
        double relayed_connect_ms = 0;
        std::vector<double> direct_ratios;
        std::vector<double> relayed_ratios;
        // The relayed round trip over that of two TCP hops, their pings taken in turn: a busy
        // neighbour slows both alike, where between two phases it may have slowed only one.
        std::vector<double> round_trip_ratios;
        auto keep_ratio = [](std::vector<double>& ratios, Result const& tcp_round, std::expected<Result, std::string> const& round) {
            if (round && tcp_round.megabytes_per_second > 0)
                ratios.push_back(round->megabytes_per_second / tcp_round.megabytes_per_second);
        };
        for (int round = 0; round < rounds; ++round) {
            auto const tcp_round = measure_tcp(bytes, separate);
            keep_best(tcp, tcp_round);
            double round_connect_ms = 0;
            if (only != "relayed") {
                asio::io_context direct_io;
                auto const direct_round = measure_endpoint(true, {}, direct_io, bytes, separate ? nullptr : &round_connect_ms,
                    listener_key, dialler_key, separate);
                keep_ratio(direct_ratios, tcp_round, direct_round);
                keep_best(direct, direct_round);
                connect_ms = round == 0 ? round_connect_ms : std::min(connect_ms, round_connect_ms);
            }
#ifdef P2P_BENCH_RELAY
            if (only == "direct") {
                relayed = std::unexpected(std::string("not measured"));
            } else if (server) {
                keep_best(forwarded, measure_tcp(bytes / 4, separate, true));
                asio::io_context relayed_io;
                auto url = *p2p::RelayUrl::parse("http://127.0.0.1:" + std::to_string((*server)->port()));
                round_connect_ms = 0;
                TwoHops alongside(relayed_io, separate);
                auto const relayed_round = measure_endpoint(false, { url }, relayed_io, bytes / 4, separate ? nullptr : &round_connect_ms,
                    listener_key, dialler_key, separate, alongside.entry());
                keep_ratio(relayed_ratios, tcp_round, relayed_round);
                if (relayed_round && relayed_round->alongside_round_trip_us > 0)
                    round_trip_ratios.push_back(relayed_round->round_trip_us / relayed_round->alongside_round_trip_us);
                keep_best(relayed, relayed_round);
                relayed_connect_ms = round == 0 ? round_connect_ms : std::min(relayed_connect_ms, round_connect_ms);
            } else {
                relayed = std::unexpected(server.error());
            }
#endif
        }
        fmt::print("transfer of {} MiB ({} MiB relayed and over two TCP hops), {} one-byte round trips each, loopback, {}; best of {} rounds\n", megabytes,
            megabytes / 4, ROUND_TRIPS, separate ? "a thread per side (and the relay's own)" : "both sides on one thread (the relay on its own)",
            rounds);
        fmt::print("{:<10} {:>12} {:>10} {:>12} {:>10} {:>16} {:>10}\n", "path", "MB/s", "× TCP", "CPU ns/B", "× TCP", "round trip µs",
            "× TCP");
        auto row = [&](char const* name, std::expected<Result, std::string> const& r) {
            if (!r) {
                fmt::print("{:<10} failed: {}\n", name, r.error());
                return;
            }
            fmt::print("{:<10} {:>12.1f} {:>10.3f} {:>12.3f} {:>10.2f} {:>16.1f} {:>10.2f}\n", name, r->megabytes_per_second,
                r->megabytes_per_second / tcp->megabytes_per_second, r->cpu_ns_per_byte, r->cpu_ns_per_byte / tcp->cpu_ns_per_byte,
                r->round_trip_us, r->round_trip_us / tcp->round_trip_us);
        };
        row("raw TCP", tcp);
        row("direct", direct);
        row("TCP 2 hops", forwarded);
        row("relayed", relayed);
        fmt::print("throughput against TCP in the same round, median of {} rounds: direct {:.3f}, relayed {:.3f}\n", rounds,
            median(direct_ratios), median(relayed_ratios));
        if (relayed)
            fmt::print("relayed round trip against two TCP hops through a forwarder thread, pings taken in turn: {:.2f} ({:.1f} µs "
                       "against {:.1f} µs at best), median of {} rounds' ratios {:.2f}\n",
                relayed->round_trip_us / relayed->alongside_round_trip_us, relayed->round_trip_us, relayed->alongside_round_trip_us,
                round_trip_ratios.size(), median(round_trip_ratios));
        if (!separate)
            fmt::print("connect to a known peer, the lowest of the rounds' medians of 20: {:.2f} ms on the direct path, {:.2f} ms "
                       "through the relay\n",
                connect_ms, relayed_connect_ms);
        failed = failed || !direct || !relayed;
    };
    if (threads != "threads")
        measure(false);
    if (threads != "one")
        measure(true);

#ifdef P2P_BENCH_RELAY
    relay_work.reset();
    relay_io.stop();
    if (relay_thread.joinable())
        relay_thread.join();
#endif
    return failed ? 1 : 0;
}
