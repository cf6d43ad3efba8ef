// How a port forward compares with `ssh -L` and with raw loopback TCP: bytes per second one way
// (a client sends, the server counts and answers after the end of stream) and the median round
// trip of one byte, for each route, printed with the ratios of one run.
//
//   bench_forward [megabytes]        (needs sshd, ssh and the built `gw` and `kest_relay`)
#include "harness.hpp"

#include <gw_net/forward.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace {

using namespace forward_harness;
using Clock = std::chrono::steady_clock;
constexpr int ROUND_TRIPS = 1000;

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

std::string encode(std::string const& bytes)
{
    static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (unsigned char c : bytes) {
        bits = (bits << 8) | c;
        held += 8;
        while (held >= 6) {
            held -= 6;
            out += alphabet[(bits >> held) & 63];
        }
    }
    if (held > 0)
        out += alphabet[(bits << (6 - held)) & 63];
    return out;
}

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
    spdlog::set_level(spdlog::level::warn);
    Server sink(count_then_answer);
    Server echoing(echo);
    TempDir dir;

    auto const raw = measure(sink.port(), echoing.port(), megabytes);

    LoopbackSshd sshd;
    std::optional<Result> ssh_l;
    std::optional<Result> over_ssh;
    std::unique_ptr<Daemon> ssh_daemon;
    Runtime runtime;
    std::string const placeholder = "kestranep2p1:" + encode(nlohmann::json { { "id", p2p::SecretKey::generate().public_key().to_string() },
        { "relays", { "http://127.0.0.1:9/" } } }.dump());
    if (sshd.problem()) {
        fmt::print("no sshd: {}\n", *sshd.problem());
    } else {
        SshTunnel sink_tunnel(sshd, sink.port());
        SshTunnel echo_tunnel(sshd, echoing.port());
        ssh_l = measure(sink_tunnel.port(), echo_tunnel.port(), megabytes);

        ssh_daemon = Daemon::start(dir.path() / "ssh-gw");
        gw_net::forward::Options options;
        options.ssh_program = sshd.ssh().string();
        gw_net::forward::Forwarder forwarder(runtime.executor(),
            { gw_net::forward::Host { "box", "Box", placeholder, gw_net::forward::SshHost { "box", ssh_daemon->data_dir().string() } } },
            p2p::SecretKey::generate(), options);
        auto to_sink = forwarder.open("box", sink.port(), free_port(), true);
        auto to_echo = forwarder.open("box", echoing.port(), free_port(), true);
        if (to_sink && to_echo)
            over_ssh = measure(to_sink->local, to_echo->local, megabytes);
        forwarder.close_all();
    }

    std::optional<Result> over_p2p;
    {
        auto key = p2p::SecretKey::generate();
        Relay relay(dir.path(), { key.public_key() });
        auto daemon = Daemon::start(dir.path() / "p2p-gw", relay.url());
        auto pairing = daemon ? gw_net::forward::check_pairing(daemon->pairing()) : std::unexpected(std::string("no daemon"));
        if (pairing) {
            relay.admit({ key.public_key(), pairing->id });
            gw_net::forward::Forwarder forwarder(runtime.executor(),
                { gw_net::forward::Host { "p2p", "Peer", daemon->pairing(), std::nullopt } }, key);
            auto to_sink = forwarder.open("p2p", sink.port(), free_port(), true);
            auto to_echo = forwarder.open("p2p", echoing.port(), free_port(), true);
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
                over_p2p = measure(to_sink->local, to_echo->local, megabytes);
            forwarder.close_all();
        }
    }

    fmt::print("{} MB one way, median of {} one-byte round trips\n", megabytes, ROUND_TRIPS);
    print("raw loopback TCP", raw, std::nullopt, std::nullopt);
    print("ssh -L", ssh_l, raw, std::nullopt);
    print("forward over SSH", over_ssh, raw, ssh_l);
    print("forward peer-to-peer", over_p2p, raw, ssh_l);
    return raw && over_ssh && over_p2p ? 0 : 1;
}
