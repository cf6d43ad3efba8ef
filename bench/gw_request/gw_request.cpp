// bench_gw_request [requests] [events]
//
// Starts the stand-in `gw serve` on a temporary data directory, then measures in one run:
//   - the same request (session.list) written straight on the daemon's socket, one at a time and
//     with 64 in flight;
//   - that request through the host's actor, one at a time and with 64 in flight, from three kinds
//     of caller: a task on the program's run time (the native callers, GatewayManager::request_from_page),
//     the page's gw_request body on the gateway client's own thread (no hand-over at all: the
//     relay's own cost), and a GLib main loop on a thread of its own that starts each request on the
//     gateway client's context and takes the answer back as an idle callback, which is the road of
//     the page's gw_request (the shell's scheme handler and its replies run in the main loop);
//   - the same request written on the socket by a caller in that main loop, woken by the loop when
//     the answer can be read: the direct counterpart of a main-thread caller;
//   - the relay with the actor and its caller on a context of one thread of the bench's own;
//   - small notifications pushed through GwEvents to a page channel that only counts;
//   - after the timed rounds, the allocations one request costs (the process's malloc is counted
//     here), all threads' and the gateway client's thread's alone.
// The relay's cost is the difference of the median latencies, and with 64 in flight the ratio of
// the rates. Goals: at most 1.25 x the direct socket both ways, and at least 100,000 small events
// per second through the batcher.
//
// Threads that hand work to each other on different cores pay for each wake-up, which on a busy
// or virtual machine costs more than the relay itself and changes from run to run with where the
// scheduler puts them; `taskset -c N bench_gw_request` runs everything on one core, which leaves
// the work per request.
#include "events/gw_events.hpp"
#include "gateway/commands.hpp"
#include "gateway/manager.hpp"
#include "rt/runtime.hpp"
#include "shell/main_queue.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <glib-unix.h>
#include <glib.h>

#include <pthread.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// Every allocation of the process passes through here, so that the bench can count those a request
// costs: all threads', and the gateway client's thread's alone.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
}

namespace {

std::atomic<bool> g_counting { false };
std::atomic<std::uint64_t> g_allocations { 0 };
std::atomic<std::uint64_t> g_gateway_allocations { 0 };
std::atomic<pthread_t> g_gateway_thread {};

void count_allocation()
{
    if (!g_counting.load(std::memory_order_relaxed))
        return;
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (pthread_equal(pthread_self(), g_gateway_thread.load(std::memory_order_relaxed)))
        g_gateway_allocations.fetch_add(1, std::memory_order_relaxed);
}

}

// (Not under AddressSanitizer, whose own allocator must see every allocation.)
#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* malloc(std::size_t size)
{
    count_allocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size)
{
    count_allocation();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size)
{
    count_allocation();
    return __libc_realloc(pointer, size);
}
}
#endif

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

int connect_to(fs::path const& path)
{
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A plain blocking client: one line out, one line back.
class DirectClient {
public:
    explicit DirectClient(int fd)
        : m_fd(fd)
    {
    }
    ~DirectClient() { ::close(m_fd); }

    bool call(std::string const& line)
    {
        if (::write(m_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return false;
        while (true) {
            if (auto end = m_buffer.find('\n'); end != std::string::npos) {
                m_buffer.erase(0, end + 1);
                return true;
            }
            char chunk[65536];
            auto const n = ::read(m_fd, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int m_fd;
    std::string m_buffer;
};

struct Result {
    std::size_t count = 0;
    Clock::duration total {};
    std::vector<double> latencies_us;
};

void report(char const* name, Result const& result)
{
    double const seconds = std::chrono::duration<double>(result.total).count();
    std::printf("%-28s %8zu requests  %10.0f req/s  median %8.1f us\n", name, result.count, result.count / seconds,
        median(result.latencies_us));
}

Result run_direct(fs::path const& socket, std::size_t count)
{
    Result result;
    DirectClient client(connect_to(socket));
    std::string const hello = R"({"id":1,"method":"hello","params":{"client_version":"0.1.1","protocol":1}})"
                              "\n";
    client.call(hello);
    auto const start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        auto const line = R"({"id":)" + std::to_string(i + 2) + R"(,"method":"session.list","params":{}})" + "\n";
        auto const t0 = Clock::now();
        if (!client.call(line))
            break;
        result.latencies_us.push_back(micros(Clock::now() - t0));
        ++result.count;
    }
    result.total = Clock::now() - start;
    return result;
}

// Keeps `in_flight` requests written ahead of their answers on one socket, as many callers sharing
// one connection do: each request is one line and one write of its own.
Result run_direct_parallel(fs::path const& socket, std::size_t count, std::size_t in_flight)
{
    Result result;
    int const fd = connect_to(socket);
    if (fd < 0)
        return result;
    DirectClient hello(::dup(fd));
    hello.call(R"({"id":1,"method":"hello","params":{"client_version":"0.1.1","protocol":1}})"
               "\n");
    std::size_t sent = 0;
    auto write_requests = [&](std::size_t n) {
        for (std::size_t i = 0; i < n && sent < count; ++i, ++sent) {
            auto const line = R"({"id":)" + std::to_string(sent + 2) + R"(,"method":"session.list","params":{}})" + "\n";
            if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                return false;
        }
        return true;
    };
    auto const start = Clock::now();
    write_requests(in_flight);
    char chunk[65536];
    while (result.count < sent) {
        auto const n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        std::size_t answered = 0;
        for (auto i = 0; i < n; ++i)
            answered += chunk[i] == '\n';
        result.count += answered;
        if (!write_requests(answered))
            break;
    }
    result.total = Clock::now() - start;
    ::close(fd);
    return result;
}

void merge(Result& into, Result const& more)
{
    into.count += more.count;
    into.total += more.total;
    into.latencies_us.insert(into.latencies_us.end(), more.latencies_us.begin(), more.latencies_us.end());
}

double rate(Result const& result)
{
    return result.count / std::max(std::chrono::duration<double>(result.total).count(), 1e-9);
}

class NoSink final : public gateway::EventSink {
public:
    void emit(gateway::GwEventPayload) override { }
};

// Who asks: the native side, which takes the parsed result, or the page's gw_request body, which
// takes the result's text.
enum class Caller {
    native,
    page,
};

asio::awaitable<bool> ask(gateway::GatewayManager& manager, Caller caller)
{
    if (caller == Caller::page)
        co_return (co_await gateway::gw_request(manager, "local", "session.list", json::object(), "bench")).has_value();
    co_return (co_await manager.request_from_page("local", "session.list", json::object(), "bench")).has_value();
}

Result run_actor(gateway::GatewayManager& manager, std::size_t count, asio::any_io_executor executor, Caller caller)
{
    auto task = [&]() -> asio::awaitable<Result> {
        Result result;
        auto const start = Clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            auto const t0 = Clock::now();
            if (!co_await ask(manager, caller))
                break;
            result.latencies_us.push_back(micros(Clock::now() - t0));
            ++result.count;
        }
        result.total = Clock::now() - start;
        co_return result;
    };
    return asio::co_spawn(executor, task(), asio::use_future).get();
}

Result run_actor_parallel(gateway::GatewayManager& manager, std::size_t count, std::size_t in_flight,
    asio::any_io_executor executor, Caller caller)
{
    std::atomic<std::size_t> next { 0 };
    std::atomic<std::size_t> done { 0 };
    auto worker = [&]() -> asio::awaitable<void> {
        while (next.fetch_add(1) < count) {
            if (co_await ask(manager, caller))
                done.fetch_add(1);
        }
    };
    auto const start = Clock::now();
    std::vector<std::future<void>> workers;
    for (std::size_t i = 0; i < in_flight; ++i)
        workers.push_back(asio::co_spawn(executor, worker(), asio::use_future));
    for (auto& w : workers)
        w.get();
    Result result;
    result.total = Clock::now() - start;
    result.count = done.load();
    return result;
}

// A GLib main loop on a thread of its own, standing for the program's main thread: the page's
// call starts in a callback of that loop, and its answer comes back to it through the shell's own
// queue to the main thread, the way the shell's scheme handler and its replies run.
class MainLoop {
public:
    MainLoop()
        : m_context(g_main_context_new())
        , m_loop(g_main_loop_new(m_context, FALSE))
        , m_queue(std::in_place, m_context)
        , m_thread([this] {
            g_main_context_push_thread_default(m_context);
            g_main_loop_run(m_loop);
            g_main_context_pop_thread_default(m_context);
        })
    {
    }
    ~MainLoop()
    {
        run([loop = m_loop] { g_main_loop_quit(loop); });
        m_thread.join();
        m_queue.reset();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }

    // Runs `fn` in the loop, from any thread (the loop's own included).
    void run(std::function<void()> fn) { m_queue->post(std::move(fn)); }

private:
    GMainContext* m_context;
    GMainLoop* m_loop;
    std::optional<shell::MainQueue> m_queue;
    std::thread m_thread;
};

// The same request written straight on the daemon's socket by callers in the main loop: each
// writes its line and is woken by the loop when the answer can be read, as a main-thread caller
// with a socket of its own would be. `in_flight` lines are kept written ahead of their answers.
Result run_direct_from_main(MainLoop& main, fs::path const& socket, std::size_t count, std::size_t in_flight)
{
    struct Direct {
        int fd = -1;
        std::size_t count = 0;
        std::size_t sent = 0;
        std::vector<Clock::time_point> started;
        Result result;
        Clock::time_point start;
        std::promise<void> done;

        bool write_more(std::size_t n)
        {
            for (std::size_t i = 0; i < n && sent < count; ++i, ++sent) {
                auto const line = R"({"id":)" + std::to_string(sent + 2) + R"(,"method":"session.list","params":{}})" + "\n";
                started.push_back(Clock::now());
                if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                    return false;
            }
            return true;
        }
        void finish()
        {
            result.total = Clock::now() - start;
            done.set_value();
        }
    };
    Direct direct;
    direct.fd = connect_to(socket);
    if (direct.fd < 0)
        return {};
    {
        DirectClient hello(::dup(direct.fd));
        hello.call(R"({"id":1,"method":"hello","params":{"client_version":"0.1.1","protocol":1}})"
                   "\n");
    }
    g_unix_set_fd_nonblocking(direct.fd, TRUE, nullptr);
    direct.count = count;
    direct.started.reserve(count);
    main.run([&direct, in_flight] {
        auto* source = g_unix_fd_source_new(direct.fd, G_IO_IN);
        g_source_set_callback(
            source, G_SOURCE_FUNC(+[](int fd, GIOCondition, gpointer data) -> gboolean {
                auto& d = *static_cast<Direct*>(data);
                char chunk[65536];
                while (true) {
                    auto const n = ::read(fd, chunk, sizeof chunk);
                    if (n < 0 && errno == EAGAIN)
                        break;
                    if (n <= 0) {
                        d.finish();
                        return G_SOURCE_REMOVE;
                    }
                    std::size_t answered = 0;
                    for (auto i = 0; i < n; ++i) {
                        if (chunk[i] != '\n')
                            continue;
                        auto const at = d.result.count + answered;
                        d.result.latencies_us.push_back(micros(Clock::now() - d.started[at]));
                        ++answered;
                    }
                    d.result.count += answered;
                    if (d.result.count >= d.count) {
                        d.finish();
                        return G_SOURCE_REMOVE;
                    }
                    if (!d.write_more(answered)) {
                        d.finish();
                        return G_SOURCE_REMOVE;
                    }
                }
                return G_SOURCE_CONTINUE;
            }),
            &direct, nullptr);
        g_source_attach(source, g_main_context_get_thread_default());
        g_source_unref(source);
        direct.start = Clock::now();
        direct.write_more(in_flight);
    });
    direct.done.get_future().get();
    ::close(direct.fd);
    return std::move(direct.result);
}

// `chains` callers in the main loop, each making its requests one after the other: a request is
// started from the loop on the gateway client's executor, and its answer goes back to the loop.
Result run_from_main(MainLoop& main, gateway::GatewayManager& manager, std::size_t count, std::size_t chains)
{
    struct Chain {
        MainLoop& main;
        gateway::GatewayManager& manager;
        std::size_t left;
        std::size_t& ended;
        std::size_t chains;
        Result& result;
        std::promise<void>& all_done;
        std::function<void()> next;
    };
    Result result;
    std::promise<void> all_done;
    std::size_t ended = 0;
    std::vector<std::unique_ptr<Chain>> running;
    auto const start = Clock::now();
    for (std::size_t i = 0; i < chains; ++i) {
        auto chain = std::make_unique<Chain>(Chain { main, manager, count / chains, ended, chains, result, all_done, {} });
        chain->next = [c = chain.get(), start] {
            if (c->left == 0) {
                if (++c->ended == c->chains) {
                    c->result.total = Clock::now() - start;
                    c->all_done.set_value();
                }
                return;
            }
            --c->left;
            auto const t0 = Clock::now();
            auto request = gateway::gw_request(c->manager, "local", "session.list", json::object(), "bench");
            asio::co_spawn(c->manager.executor(), std::move(request),
                [c, t0](std::exception_ptr, std::expected<std::string, json> reply) {
                bool const ok = reply.has_value();
                auto answered = [c, t0, ok] {
                    if (ok) {
                        c->result.latencies_us.push_back(micros(Clock::now() - t0));
                        ++c->result.count;
                    } else {
                        c->left = 0;
                    }
                    c->next();
                };
                c->main.run(std::move(answered));
            });
        };
        running.push_back(std::move(chain));
    }
    for (auto& chain : running)
        main.run([c = chain.get()] { c->next(); });
    all_done.get_future().get();
    return result;
}

class CountingChannel final : public events::PageChannel {
public:
    std::expected<void, std::string> send(std::string json_text) override
    {
        batches.fetch_add(1);
        bytes.fetch_add(json_text.size());
        return {};
    }
    std::atomic<std::size_t> batches { 0 };
    std::atomic<std::size_t> bytes { 0 };
};

void run_events(std::size_t count)
{
    events::GwEvents events;
    auto channel = std::make_shared<CountingChannel>();
    events.register_page(channel);
    auto const start = Clock::now();
    for (std::size_t i = 0; i < count; ++i)
        events.push_payload(gateway::GwEventPayload { "local", "event", json { { "seq", i }, { "subscription_id", "sub-1" } } });
    auto const pushed = Clock::now() - start;
    // Whatever is still held leaves with the next delayed flush.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double const seconds = std::chrono::duration<double>(pushed).count();
    std::printf("%-28s %8zu events    %10.0f ev/s   %zu batches, %.1f MiB\n", "events through the batcher", count, count / seconds,
        channel->batches.load(), channel->bytes.load() / (1024.0 * 1024.0));
}

}

int main(int argc, char** argv)
{
    std::size_t const requests = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    std::size_t const event_count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000000;

    char dir_template[] = "/tmp/bench-gw-XXXXXX";
    fs::path const dir = ::mkdtemp(dir_template);
    std::string const data_dir = dir.string();
    char const* args[] = { KEST_GW, "serve", "--data-dir", data_dir.c_str(), nullptr };
    pid_t daemon = -1;
    if (::posix_spawn(&daemon, KEST_GW, nullptr, nullptr, const_cast<char**>(args), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", KEST_GW);
        return 1;
    }
    auto const socket = dir / "gw.sock";
    for (int i = 0; i < 500; ++i) {
        int const fd = connect_to(socket);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    gateway::GatewayManager manager;
    asio::co_spawn(rt::executor(), manager.connect("local", gateway::ConnectTarget::socket(socket), std::make_shared<NoSink>()),
        asio::use_future)
        .get();
    // Warm up: the first request waits for the handshake.
    for (int i = 0; i < 100; ++i)
        (void)asio::co_spawn(rt::executor(), manager.request_from_page("local", "session.list", json::object(), "bench"),
            asio::use_future)
            .get();
    // The direct and the relayed runs take turns, a few rounds of each, so that a machine whose load
    // changes during the run weighs on both alike; the goals are judged on the ratios of each round.
    constexpr std::size_t ROUNDS = 5;
    // Callers on the run time's pool (any task of the program); callers on the gateway client's
    // own thread (no hand-over at all); and callers in a main loop, as the page's gw_request runs:
    // started from the main thread on the gateway client's context, answered back to the main thread.
    Result direct, direct_parallel, actor, parallel, home_one, home_parallel, road, road_parallel;
    std::vector<double> one_ratios, parallel_ratios, home_ratios, home_parallel_ratios, road_ratios, road_parallel_ratios,
        main_ratios, main_parallel_ratios;
    Result direct_main, direct_main_parallel;
    auto const home = manager.executor();
    MainLoop main_loop;
    // Warm up every kind of caller once, untimed.
    (void)run_direct(socket, 200);
    (void)run_actor(manager, 200, home, Caller::page);
    (void)run_actor(manager, 200, rt::executor(), Caller::native);
    (void)run_direct_from_main(main_loop, socket, 200, 1);
    (void)run_from_main(main_loop, manager, 200, 1);
    for (std::size_t round = 0; round < ROUNDS; ++round) {
        auto const n = requests / ROUNDS;
        auto const d = run_direct(socket, n);
        auto const a = run_actor(manager, n, rt::executor(), Caller::native);
        auto const h = run_actor(manager, n, home, Caller::page);
        auto const dm = run_direct_from_main(main_loop, socket, n, 1);
        auto const m = run_from_main(main_loop, manager, n, 1);
        auto const dp = run_direct_parallel(socket, n, 64);
        auto const ap = run_actor_parallel(manager, n, 64, rt::executor(), Caller::native);
        auto const hp = run_actor_parallel(manager, n, 64, home, Caller::page);
        auto const dmp = run_direct_from_main(main_loop, socket, n, 64);
        auto const mp = run_from_main(main_loop, manager, n, 64);
        auto const d_median = std::max(median(d.latencies_us), 0.001);
        one_ratios.push_back(median(a.latencies_us) / d_median);
        home_ratios.push_back(median(h.latencies_us) / d_median);
        road_ratios.push_back(median(m.latencies_us) / d_median);
        main_ratios.push_back(median(m.latencies_us) / std::max(median(dm.latencies_us), 0.001));
        main_parallel_ratios.push_back(rate(dmp) / std::max(rate(mp), 1e-9));
        parallel_ratios.push_back(rate(dp) / std::max(rate(ap), 1e-9));
        home_parallel_ratios.push_back(rate(dp) / std::max(rate(hp), 1e-9));
        road_parallel_ratios.push_back(rate(dp) / std::max(rate(mp), 1e-9));
        merge(direct, d);
        merge(actor, a);
        merge(home_one, h);
        merge(road, m);
        merge(direct_main, dm);
        merge(direct_main_parallel, dmp);
        merge(direct_parallel, dp);
        merge(parallel, ap);
        merge(home_parallel, hp);
        merge(road_parallel, mp);
    }

    // Allocations per request, counted after the timed rounds so that the count costs them nothing.
    constexpr std::size_t COUNTED = 2000;
    asio::post(home, [] { g_gateway_thread.store(pthread_self()); });
    (void)run_actor(manager, 10, home, Caller::page);
    auto const count_per_request = [&](auto run) {
        g_allocations = 0;
        g_gateway_allocations = 0;
        g_counting = true;
        run();
        g_counting = false;
        return std::pair(double(g_allocations.load()) / COUNTED, double(g_gateway_allocations.load()) / COUNTED);
    };
    auto const road_allocations = count_per_request([&] { (void)run_from_main(main_loop, manager, COUNTED, 1); });
    auto const home_allocations = count_per_request([&] { (void)run_actor(manager, COUNTED, home, Caller::page); });
    auto const native_allocations = count_per_request([&] { (void)run_actor(manager, COUNTED, home, Caller::native); });
    auto const direct_main_allocations = count_per_request([&] { (void)run_direct_from_main(main_loop, socket, COUNTED, 1); });

    asio::io_context one_thread(1);
    auto guard = asio::make_work_guard(one_thread);
    std::thread runner([&] { one_thread.run(); });
    Result single;
    {
        gateway::GatewayManager own(one_thread.get_executor());
        asio::co_spawn(one_thread, own.connect("local", gateway::ConnectTarget::socket(socket), std::make_shared<NoSink>()),
            asio::use_future)
            .get();
        for (int i = 0; i < 100; ++i)
            (void)asio::co_spawn(one_thread, own.request_from_page("local", "session.list", json::object(), "bench"), asio::use_future).get();
        single = run_actor(own, requests, one_thread.get_executor(), Caller::native);
    }
    guard.reset();
    one_thread.stop();
    runner.join();

    report("direct on the socket", direct);
    std::printf("%-28s %8zu requests  %10.0f req/s  (64 in flight)\n", "direct on the socket", direct_parallel.count,
        rate(direct_parallel));
    report("through the actor", actor);
    std::printf("%-28s %8zu requests  %10.0f req/s  (64 in flight)\n", "through the actor", parallel.count, rate(parallel));
    report("  on the client's thread", home_one);
    std::printf("%-28s %8zu requests  %10.0f req/s  (64 in flight)\n", "  on the client's thread", home_parallel.count,
        rate(home_parallel));
    report("direct from a main loop", direct_main);
    std::printf("%-28s %8zu requests  %10.0f req/s  (64 in flight)\n", "direct from a main loop", direct_main_parallel.count,
        rate(direct_main_parallel));
    report("  from a main loop", road);
    std::printf("%-28s %8zu requests  %10.0f req/s  (64 in flight)\n", "  from a main loop", road_parallel.count,
        rate(road_parallel));
    report("  on a one-thread context", single);
    auto const ratio = [&](Result const& through) {
        return median(through.latencies_us) / std::max(median(direct.latencies_us), 0.001);
    };
    std::printf("relay adds %.1f us per request (median), ratio %.2f; on a one-thread context %.1f us, ratio %.2f\n",
        median(actor.latencies_us) - median(direct.latencies_us), ratio(actor),
        median(single.latencies_us) - median(direct.latencies_us), ratio(single));

    std::printf("allocations per request: as the page's gw_request runs %.1f (%.1f on the gateway client's thread); "
                "caller on the gateway client's thread %.1f (%.1f when it takes the parsed result); the bench's own direct "
                "caller in its main loop %.1f\n",
        road_allocations.first, road_allocations.second, home_allocations.second, native_allocations.second,
        direct_main_allocations.first);
    run_events(event_count);
    // The figures the goals are about, last.
    auto const added = [&](Result const& through) { return median(through.latencies_us) - median(direct.latencies_us); };
    std::printf("one at a time, as the page's gw_request runs, against the socket from the same main loop: ratio %.2f (median of %zu rounds)\n",
        median(main_ratios), ROUNDS);
    std::printf("64 in flight, as the page's gw_request runs, against the socket from the same main loop: %.0f against %.0f req/s, ratio %.2f (median of %zu rounds)\n",
        rate(road_parallel), rate(direct_main_parallel), median(main_parallel_ratios), ROUNDS);
    std::printf("one at a time, caller on the run time's pool: relay adds %.1f us, ratio %.2f (median of %zu rounds)\n",
        added(actor), median(one_ratios), ROUNDS);
    std::printf("64 in flight, callers on the run time's pool: %.0f against %.0f req/s direct, ratio %.2f (median of %zu rounds)\n",
        rate(parallel), rate(direct_parallel), median(parallel_ratios), ROUNDS);
    std::printf("one at a time, caller on the gateway client's thread: relay adds %.1f us, ratio %.2f (median of %zu rounds)\n",
        added(home_one), median(home_ratios), ROUNDS);
    std::printf("64 in flight, callers on the gateway client's thread: %.0f against %.0f req/s direct, ratio %.2f (median of %zu rounds)\n",
        rate(home_parallel), rate(direct_parallel), median(home_parallel_ratios), ROUNDS);
    std::printf("one at a time, as the page's gw_request runs: relay adds %.1f us, ratio %.2f (median of %zu rounds; goal <= 1.25)\n",
        added(road), median(road_ratios), ROUNDS);
    std::printf("64 in flight, as the page's gw_request runs: %.0f against %.0f req/s direct, ratio %.2f (median of %zu rounds; goal <= 1.25)\n",
        rate(road_parallel), rate(direct_parallel), median(road_parallel_ratios), ROUNDS);

    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
