// How a port forward compares with `ssh -L` and with raw loopback TCP: bytes per second one way
// (a client sends, the server counts and answers after the end of stream) and the median round
// trip of one byte, for each route, printed with the ratios of one run. The routes take turns for
// a few rounds and each keeps its best figures.
//
//   bench_forward [megabytes] [ssh|p2p]   (needs sshd, ssh and the built `gw` and `kest_relay`;
//                                          a route named last measures that route alone, to profile it)
#include "harness.hpp"

#include <gw_net/forward.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace {

using namespace forward_harness;
using Clock = std::chrono::steady_clock;
constexpr int ROUND_TRIPS = 1000;
constexpr int ROUNDS = 3;

// A way to the two servers: their ports, directly or through a tunnel or a forward.
struct Route {
    std::string name;
    std::uint16_t sink_port = 0;
    std::uint16_t echo_port = 0;
    bool failed = false;
};

// Counts everything until the client's end of stream, then answers "got N"; keeps nothing, so
// that the count costs no memory.
void count_only(int fd)
{
    std::vector<char> buffer(1 << 20);
    std::size_t total = 0;
    for (;;) {
        auto n = receive(fd, buffer.data(), buffer.size());
        if (n <= 0)
            break;
        total += std::size_t(n);
    }
    send_all(fd, "got " + std::to_string(total));
}

struct Result {
    double megabytes_per_second = 0;
    double round_trip_us = 0;
};

// Both measures through `port`, which leads to a server that counts (`sink`) or echoes (`echo`).
std::optional<Result> measure(std::uint16_t sink_port, std::uint16_t echo_port, std::size_t megabytes)
{
    Result result;
    std::string const chunk(1 << 20, 'b');
    int fd = connect_to(sink_port, 60);
    if (fd < 0)
        return std::nullopt;
    auto const start = Clock::now();
    for (std::size_t i = 0; i < megabytes; ++i)
        if (!send_all(fd, chunk))
            return std::nullopt;
    ::shutdown(fd, SHUT_WR);
    auto answer = receive_all(fd);
    auto const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    if (answer.data != "got " + std::to_string(megabytes << 20))
        return std::nullopt;
    result.megabytes_per_second = double(megabytes) / seconds;

    int echo_fd = connect_to(echo_port, 60);
    if (echo_fd < 0)
        return std::nullopt;
    std::vector<double> trips;
    char byte = 'x';
    for (int i = 0; i < ROUND_TRIPS + 50; ++i) {
        auto const sent = Clock::now();
        if (!send_all(echo_fd, std::string_view(&byte, 1)) || receive(echo_fd, &byte, 1) != 1) {
            ::close(echo_fd);
            return std::nullopt;
        }
        if (i >= 50) // the first trips open the way
            trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    ::close(echo_fd);
    std::sort(trips.begin(), trips.end());
    result.round_trip_us = trips[trips.size() / 2];
    return result;
}

std::uint16_t free_port() { return std::uint16_t(test_support::free_tcp_port()); }

// `ssh -L` from a local port to `target`, until this goes.
class SshTunnel {
public:
    SshTunnel(LoopbackSshd const& sshd, std::uint16_t target)
        : m_port(free_port())
        , m_child({ sshd.ssh().string(), "-N", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-L",
              fmt::format("127.0.0.1:{}:127.0.0.1:{}", m_port, target), "box" })
    {
        until([&] {
            int fd = connect_to(m_port);
            if (fd < 0)
                return false;
            ::close(fd);
            return true;
        });
    }
    std::uint16_t port() const { return m_port; }

private:
    std::uint16_t m_port;
    test_support::Child m_child;
};

void print(char const* name, std::optional<Result> const& result, std::optional<Result> const& raw, std::optional<Result> const& ssh_l)
{
    if (!result) {
        fmt::print("{:<22} failed\n", name);
        return;
    }
    std::string ratios;
    if (raw)
        ratios += fmt::format("  throughput {:.2f}x raw, round trip +{:.0f} us over raw", result->megabytes_per_second / raw->megabytes_per_second,
            result->round_trip_us - raw->round_trip_us);
    if (ssh_l)
        ratios += fmt::format(";  {:.0f} % of ssh -L throughput, round trip {:.2f}x ssh -L",
            100 * result->megabytes_per_second / ssh_l->megabytes_per_second, result->round_trip_us / ssh_l->round_trip_us);
    fmt::print("{:<22} {:9.1f} MB/s  {:8.1f} us{}\n", name, result->megabytes_per_second, result->round_trip_us, ratios);
}

}

int main(int argc, char** argv)
{
    std::size_t const megabytes = argc > 1 ? std::size_t(std::atoi(argv[1])) : 256;
    std::string const only = argc > 2 ? argv[2] : "";
    bool const with_ssh = only.empty() || only == "ssh";
    bool const with_p2p = only.empty() || only == "p2p";
    spdlog::set_level(spdlog::level::warn);
    Server sink(count_only);
    Server echoing(echo);
    TempDir dir;
    Runtime runtime;
    std::vector<Route> routes;
    routes.push_back({ "raw loopback TCP", sink.port(), echoing.port() });

    LoopbackSshd sshd;
    std::unique_ptr<SshTunnel> sink_tunnel;
    std::unique_ptr<SshTunnel> echo_tunnel;
    if (sshd.problem()) {
        fmt::print("no sshd: {}\n", *sshd.problem());
    } else {
        sink_tunnel = std::make_unique<SshTunnel>(sshd, sink.port());
        echo_tunnel = std::make_unique<SshTunnel>(sshd, echoing.port());
        routes.push_back({ "ssh -L", sink_tunnel->port(), echo_tunnel->port() });
    }

    std::unique_ptr<Daemon> ssh_daemon;
    std::unique_ptr<gw_net::forward::Forwarder> over_ssh;
    std::string const placeholder = unreachable_pairing();
    if (with_ssh && !sshd.problem()) {
        ssh_daemon = Daemon::start(dir.path() / "ssh-gw");
        gw_net::forward::Options options;
        options.ssh_program = sshd.ssh().string();
        over_ssh = std::make_unique<gw_net::forward::Forwarder>(runtime.executor(),
            std::vector { gw_net::forward::Host { "box", "Box", placeholder, gw_net::forward::SshHost { "box", ssh_daemon->data_dir().string() } } },
            p2p::SecretKey::generate(), options);
        auto to_sink = over_ssh->open("box", sink.port(), free_port(), true);
        auto to_echo = over_ssh->open("box", echoing.port(), free_port(), true);
        if (to_sink && to_echo)
            routes.push_back({ "forward over SSH", to_sink->local, to_echo->local });
    }

    auto const key = p2p::SecretKey::generate();
    std::unique_ptr<Relay> relay;
    std::unique_ptr<Daemon> p2p_daemon;
    std::unique_ptr<gw_net::forward::Forwarder> over_p2p;
    if (with_p2p) {
        relay = std::make_unique<Relay>(dir.path(), std::vector { key.public_key() });
        p2p_daemon = Daemon::start(dir.path() / "p2p-gw", relay->url());
        auto pairing = p2p_daemon ? gw_net::forward::check_pairing(p2p_daemon->pairing()) : std::unexpected(std::string("no daemon"));
        if (pairing) {
            relay->admit({ key.public_key(), pairing->id });
            over_p2p = std::make_unique<gw_net::forward::Forwarder>(runtime.executor(),
                std::vector { gw_net::forward::Host { "p2p", "Peer", p2p_daemon->pairing(), std::nullopt } }, key);
            auto to_sink = over_p2p->open("p2p", sink.port(), free_port(), true);
            auto to_echo = over_p2p->open("p2p", echoing.port(), free_port(), true);
            // Until the daemon is at the relay, its dials fail: wait for a first good one.
            if (to_sink && to_echo && until([&] {
                    int fd = connect_to(to_echo->local);
                    bool ok = fd >= 0 && send_all(fd, "x") && receive(fd, nullptr, 0) >= 0;
                    char byte;
                    ok = ok && receive(fd, &byte, 1) == 1;
                    if (fd >= 0)
                        ::close(fd);
                    return ok;
                }, 60s))
                routes.push_back({ "forward peer-to-peer", to_sink->local, to_echo->local });
        }
    }

    // Each route in turn, several rounds, keeping each one's best: a busy machine slows single
    // runs at random, and taking turns gives every route the same chances.
    std::vector<std::optional<Result>> best(routes.size());
    for (int round = 0; round < ROUNDS; ++round) {
        for (std::size_t i = 0; i < routes.size(); ++i) {
            auto measured = measure(routes[i].sink_port, routes[i].echo_port, megabytes);
            if (!measured) {
                best[i].reset();
                routes[i].failed = true;
            }
            if (!measured || routes[i].failed)
                continue;
            if (!best[i])
                best[i] = measured;
            best[i]->megabytes_per_second = std::max(best[i]->megabytes_per_second, measured->megabytes_per_second);
            best[i]->round_trip_us = std::min(best[i]->round_trip_us, measured->round_trip_us);
        }
    }
    if (over_ssh)
        over_ssh->close_all();
    if (over_p2p)
        over_p2p->close_all();

    auto const find = [&](std::string_view name) -> std::optional<Result> {
        for (std::size_t i = 0; i < routes.size(); ++i)
            if (routes[i].name == name)
                return best[i];
        return std::nullopt;
    };
    auto const raw = find("raw loopback TCP");
    auto const ssh_l = find("ssh -L");
    fmt::print("{} MB one way, median of {} one-byte round trips; best of {} rounds\n", megabytes, ROUND_TRIPS, ROUNDS);
    print("raw loopback TCP", raw, std::nullopt, std::nullopt);
    print("ssh -L", ssh_l, raw, std::nullopt);
    auto const over_ssh_result = find("forward over SSH");
    auto const over_p2p_result = find("forward peer-to-peer");
    if (with_ssh)
        print("forward over SSH", over_ssh_result, raw, ssh_l);
    if (with_p2p)
        print("forward peer-to-peer", over_p2p_result, raw, ssh_l);
    return raw && (over_ssh_result || !with_ssh) && (over_p2p_result || !with_p2p) ? 0 : 1;
}
