// How a port forward compares with `ssh -L` and with raw loopback TCP: bytes per second one way
// (a client sends, the server counts and answers after the end of stream), counted from when the
// way is open (the time to open it is printed apart), and the median round trip of one byte, for
// each route, printed with the ratios of one run. The routes take turns for
// a few rounds and each keeps its best figures.
//
// The SSH forward rides an ssh session channel (`ssh box <command>`, its standard input and
// output), not a forwarding channel as `ssh -L` does; the same session with a plain `wc -c` and
// `cat` at the far end, driven straight through its pipes, is measured too: the floor for any
// forward that takes that way. So is the session to `gw pipe` and the daemon without the
// forwarder, which tells the machine's side from the forwarder's.
//
//   bench_forward [megabytes] [ssh|p2p]   (needs sshd, ssh and the built `gw` and `kest_relay`;
//                                          a route named last measures that route alone, to profile it)
#include "harness.hpp"

#include <gw_net/forward.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tied_child.hpp"

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

extern char** environ;

namespace {

using namespace forward_harness;
using Clock = std::chrono::steady_clock;
constexpr int ROUND_TRIPS = 1000;
constexpr int ROUNDS = 3;

struct Result {
    double megabytes_per_second = 0;
    double round_trip_us = 0;
    double open_ms = 0; // from connecting until the counting server's greeting came back
};

constexpr std::string_view GREETING = "ready\n";

// A way to the two servers: their ports, directly or through a tunnel or a forward; or a measure
// of its own.
struct Route {
    std::string name;
    std::uint16_t sink_port = 0;
    std::uint16_t echo_port = 0;
    std::function<std::optional<Result>(std::size_t megabytes)> measure;
    bool failed = false;
};

// Greets the client at once, so that it can tell when the way is open (an SSH forward's first
// client waits for the machine's shared ssh connection to log in, which is not what the throughput
// is about); then counts
// everything until the client's end of stream and answers "got N". Keeps nothing, so that the
// count costs no memory.
void count_only(int fd)
{
    send_all(fd, GREETING);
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

double median_of(std::vector<double> trips)
{
    std::sort(trips.begin(), trips.end());
    return trips[trips.size() / 2];
}

// Both measures through `port`, which leads to a server that counts (`sink`) or echoes (`echo`).
std::optional<Result> measure(std::uint16_t sink_port, std::uint16_t echo_port, std::size_t megabytes)
{
    Result result;
    std::string const chunk(1 << 20, 'b');
    auto const dialled = Clock::now();
    int fd = connect_to(sink_port, 60);
    if (fd < 0)
        return std::nullopt;
    char greeting[GREETING.size()];
    if (receive(fd, greeting, sizeof greeting, MSG_WAITALL) != ssize_t(sizeof greeting)) {
        ::close(fd);
        return std::nullopt;
    }
    auto const start = Clock::now();
    result.open_ms = std::chrono::duration<double, std::milli>(start - dialled).count();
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
    result.round_trip_us = median_of(std::move(trips));
    return result;
}

// `ssh box <command>` with its standard input and output as pipes of this process, as roomy as
// the forwarder makes its own.
class Session {
public:
    Session(LoopbackSshd const& sshd, std::string const& command)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        ::fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
        ::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
        kest_testing::ChildSetup setup;
        setup.open(2, "/dev/null", O_WRONLY).dup(in[0], 0).dup(out[1], 1);
        std::vector<std::string> argv { sshd.ssh().string(), "-o", "BatchMode=yes", "box", command };
        std::vector<char*> pointers;
        for (auto& arg : argv)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        m_pid = kest_testing::spawn_tied(pointers.data(), environ, setup);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~Session()
    {
        end_input();
        if (m_out >= 0)
            ::close(m_out);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;

    bool started() const { return m_pid > 0; }
    void end_input()
    {
        if (m_in >= 0)
            ::close(std::exchange(m_in, -1));
    }

    // Writes `megabytes` MiB and ends the input; false when a write failed.
    bool upload(std::size_t megabytes)
    {
        std::string const chunk(1 << 20, 'b');
        for (std::size_t i = 0; i < megabytes; ++i)
            if (!write_all(chunk))
                return false;
        end_input();
        return true;
    }

    bool write_all(std::string_view data)
    {
        while (!data.empty()) {
            auto n = ::write(m_in, data.data(), data.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data.remove_prefix(std::size_t(n));
        }
        return true;
    }

    // Up to `size` bytes, waiting at most 60 s; 0 at the end, -1 on a failure or the limit.
    ssize_t read_some(char* data, std::size_t size)
    {
        pollfd ready { m_out, POLLIN, 0 };
        if (::poll(&ready, 1, 60'000) <= 0)
            return -1;
        return ::read(m_out, data, size);
    }

    // Reads up to and including the next "\n"; false at the end or on a failure.
    bool read_line(std::string& line)
    {
        line.clear();
        char byte;
        while (read_some(&byte, 1) == 1) {
            line.push_back(byte);
            if (byte == '\n')
                return true;
        }
        return false;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

// The median of one-byte round trips through a session whose far end echoes.
std::optional<double> median_round_trip(Session& echoing)
{
    std::vector<double> trips;
    char byte = 'x';
    for (int i = 0; i < ROUND_TRIPS + 50; ++i) {
        auto const sent = Clock::now();
        if (!echoing.write_all(std::string_view(&byte, 1)) || echoing.read_some(&byte, 1) != 1)
            return std::nullopt;
        if (i >= 50) // the first trips open the way
            trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    return median_of(std::move(trips));
}

// The session channel alone: megabytes into a remote `wc -c`, and one-byte round trips through a
// remote `cat`, their standard input and output as roomy as `gw pipe` makes its own (perl sets
// the pipes' size; without perl they keep the default). The clock starts once the remote command
// runs, as the tunnels and forwards are set up before they are measured.
std::optional<Result> measure_session(LoopbackSshd const& sshd, std::size_t megabytes)
{
    std::string const roomy = "perl -e 'fcntl(STDIN, 1031, 1 << 20); fcntl(STDOUT, 1031, 1 << 20)' 2>/dev/null; echo ready; exec ";
    Result result;
    std::string line;
    {
        auto const dialled = Clock::now();
        Session counting(sshd, roomy + "wc -c");
        if (!counting.started() || !counting.read_line(line))
            return std::nullopt;
        auto const start = Clock::now();
        result.open_ms = std::chrono::duration<double, std::milli>(start - dialled).count();
        if (!counting.upload(megabytes))
            return std::nullopt;
        if (!counting.read_line(line))
            return std::nullopt;
        auto const seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (line != std::to_string(megabytes << 20) + "\n")
            return std::nullopt;
        result.megabytes_per_second = double(megabytes) / seconds;
    }
    Session echoing(sshd, roomy + "cat");
    if (!echoing.started() || !echoing.read_line(line))
        return std::nullopt;
    auto const trip = median_round_trip(echoing);
    if (!trip)
        return std::nullopt;
    result.round_trip_us = *trip;
    return result;
}

// The SSH route without the forwarder: this process speaks to `gw pipe` through the session
// itself (the same remote command, the `net.connect` line, then the bytes), so that the forward's
// figures split into what the machine's side costs and what the forwarder adds.
std::optional<Result> measure_session_to_gw(LoopbackSshd const& sshd, fs::path const& data_dir, std::uint16_t sink_port,
    std::uint16_t echo_port, std::size_t megabytes)
{
    auto const command = fmt::format("'{}/bin/gw' pipe --data-dir '{}'", data_dir.string(), data_dir.string());
    auto const connect = [&](Session& session, std::uint16_t port) {
        std::string line;
        return session.started() && session.write_all(fmt::format("{{\"id\":1,\"method\":\"net.connect\",\"params\":{{\"port\":{}}}}}\n", port))
            && session.read_line(line) && line.find("\"error\"") == std::string::npos;
    };
    Result result;
    {
        auto const dialled = Clock::now();
        Session counting(sshd, command);
        std::string greeting;
        if (!connect(counting, sink_port) || !counting.read_line(greeting) || greeting != GREETING)
            return std::nullopt;
        auto const start = Clock::now();
        result.open_ms = std::chrono::duration<double, std::milli>(start - dialled).count();
        if (!counting.upload(megabytes))
            return std::nullopt;
        std::string answer;
        char buffer[256];
        for (ssize_t n; (n = counting.read_some(buffer, sizeof buffer)) > 0;)
            answer.append(buffer, std::size_t(n));
        auto const seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (answer != "got " + std::to_string(megabytes << 20))
            return std::nullopt;
        result.megabytes_per_second = double(megabytes) / seconds;
    }
    Session echoing(sshd, command);
    if (!connect(echoing, echo_port))
        return std::nullopt;
    auto const trip = median_round_trip(echoing);
    if (!trip)
        return std::nullopt;
    result.round_trip_us = *trip;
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
    fmt::print("{:<22} {:9.1f} MB/s  {:8.1f} us  open {:6.1f} ms{}\n", name, result->megabytes_per_second, result->round_trip_us,
        result->open_ms, ratios);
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
        if (with_ssh)
            routes.push_back({ "ssh session (wc, cat)", 0, 0, [&sshd](std::size_t mb) { return measure_session(sshd, mb); } });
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
        if (ssh_daemon) {
            routes.push_back({ "ssh session to gw pipe", 0, 0, [&sshd, &ssh_daemon, &sink, &echoing](std::size_t mb) {
                                  return measure_session_to_gw(sshd, ssh_daemon->data_dir(), sink.port(), echoing.port(), mb);
                              } });
        }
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
            auto measured = routes[i].measure ? routes[i].measure(megabytes)
                                              : measure(routes[i].sink_port, routes[i].echo_port, megabytes);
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
            best[i]->open_ms = std::min(best[i]->open_ms, measured->open_ms);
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
    fmt::print("{} MB one way once the way is open, median of {} one-byte round trips, time to open the way; best of {} rounds\n",
        megabytes, ROUND_TRIPS, ROUNDS);
    print("raw loopback TCP", raw, std::nullopt, std::nullopt);
    print("ssh -L", ssh_l, raw, std::nullopt);
    auto const over_ssh_result = find("forward over SSH");
    auto const over_p2p_result = find("forward peer-to-peer");
    if (with_ssh) {
        auto const session = find("ssh session (wc, cat)");
        print("ssh session (wc, cat)", session, raw, ssh_l);
        print("ssh session to gw pipe", find("ssh session to gw pipe"), raw, ssh_l);
        print("forward over SSH", over_ssh_result, raw, ssh_l);
        if (session && over_ssh_result)
            fmt::print("{:<22} {:.0f} % of the ssh session's throughput, round trip +{:.0f} us over it\n", "", 100 * over_ssh_result->megabytes_per_second / session->megabytes_per_second,
                over_ssh_result->round_trip_us - session->round_trip_us);
    }
    if (with_p2p)
        print("forward peer-to-peer", over_p2p_result, raw, ssh_l);
    return raw && (over_ssh_result || !with_ssh) && (over_p2p_result || !with_p2p) ? 0 : 1;
}
