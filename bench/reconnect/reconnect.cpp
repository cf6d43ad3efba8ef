// bench_reconnect [rounds] [down_ms] [paired_down_ms] [local|paired|both]
//
// Two parts, each with `rounds` rounds (default 5); both run unless one is named.
//
// This computer ("local"): starts the stand-in `gw serve` as this computer's gateway (GW_DATA_DIR
// on a temporary folder) and connects the gateway client to it as the app does. Each round kills
// the daemon with SIGKILL, as a crash would, leaves it down for `down_ms` (default 4000, long
// enough for the client's back-off to have grown past a second), starts it again and measures:
//   - from the start to the moment its socket accepts a connection (the daemon's own start);
//   - from that moment to the client's "gateway.connected" (the client's part, the figure judged);
//   - for comparison, what the back-off alone would give: the wait from the socket's return to
//     the next dial of the client's back-off (500 ms doubling to 30 s, counted from the loss),
//     computed from the client's own timing.
// Goal: connected again at most 1 s after the socket is back (the median of the rounds).
//
// A paired machine: the stand-in relay `kest_relay` on loopback, the stand-in daemon paired
// (`gw p2p --enable`) and serving through it, and the client reaching it peer-to-peer through an
// endpoint of its own, found by its pairing as the "Connect" command finds it
// (`machines::connect_machine`). Each round takes the daemon down, waits until the client has seen
// the loss, leaves it down for `paired_down_ms` (default 8000: the back-off's wait has grown to
// 8 s by then), starts it again, waits until the relay has admitted it, and then presses "Connect"
// (the command's own call). The daemon goes down in two ways, `rounds` rounds each: killed with
// SIGKILL (its connections close, the relay forgets it at once), and frozen with SIGSTOP (as a
// machine that hangs or drops off the network: its relay session stays, silent, and a dial sent
// there meanwhile hears nothing), then killed and started again. Measured: from the press to
// "gateway.connected" (the figure judged); beside it how long the client took to see the loss,
// and when the back-off alone would have dialled, counted from the press.
// Goal: connected at most 2 s after "Connect" (the median of the rounds).
#include "gateway/manager.hpp"
#include "gateway/timing.hpp"
#include "logging/log.hpp"
#include "machines/connect.hpp"
#include "pairings/pairing_string.hpp"
#include "pairings/store.hpp"
#include "relay/relay.hpp"
#include "offline_services.hpp"
#include "rt/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

int connect_to(fs::path const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Counts the connection's events with the moment each came.
class TimingSink final : public gateway::EventSink {
public:
    void emit(gateway::GwEventPayload payload) override
    {
        std::scoped_lock lock(m_mutex);
        if (payload.method == "gateway.connected")
            m_connected.push_back(Clock::now());
        else if (payload.method == "gateway.connection_error")
            m_errors.push_back(Clock::now());
    }
    std::size_t connected() const
    {
        std::scoped_lock lock(m_mutex);
        return m_connected.size();
    }
    Clock::time_point connected_at(std::size_t index) const
    {
        std::scoped_lock lock(m_mutex);
        return m_connected.at(index);
    }
    std::size_t errors() const
    {
        std::scoped_lock lock(m_mutex);
        return m_errors.size();
    }
    Clock::time_point error_at(std::size_t index) const
    {
        std::scoped_lock lock(m_mutex);
        return m_errors.at(index);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Clock::time_point> m_connected;
    std::vector<Clock::time_point> m_errors;
};

bool wait_for(std::function<bool()> const& condition, std::chrono::milliseconds limit)
{
    auto const until = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Starts `args` with its standard output and error appended to `log`.
pid_t spawn_logged(std::vector<std::string> const& args, std::string const& log)
{
    std::vector<char*> argv;
    for (auto const& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = -1;
    int const spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? child : -1;
}

void stop(pid_t child)
{
    if (child <= 0)
        return;
    int status = 0;
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
}

std::string read_text(fs::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t occurrences(std::string_view text, std::string_view needle)
{
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// The daemon's own log goes to its folder, so that the figures stay readable.
pid_t start_daemon(std::string const& data_dir)
{
    return spawn_logged({ KEST_GW, "serve", "--data-dir", data_dir }, data_dir + "/serve.log");
}

double ms(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    auto const n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// When the back-off alone would next dial after `back`: its steps double from the first, counted
// from the loss, as the client's actor waits them.
Clock::time_point backoff_dial_after(Clock::time_point lost, Clock::time_point back, gateway::Timing const& timing)
{
    auto step = timing.backoff_initial;
    auto at = lost + step;
    while (at < back) {
        step = std::min(step * 2, timing.backoff_max);
        at += step;
    }
    return at;
}

int run_local(std::size_t rounds, std::chrono::milliseconds down)
{
    char dir_template[] = "/tmp/bench-reconnect-XXXXXX";
    fs::path const dir = ::mkdtemp(dir_template);
    std::string const data_dir = dir.string();
    ::setenv("GW_DATA_DIR", data_dir.c_str(), 1);
    auto const socket = dir / "gw.sock";
    auto serving = [&] {
        int const fd = connect_to(socket);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    };

    pid_t daemon = start_daemon(data_dir);
    if (daemon < 0 || !wait_for(serving, std::chrono::seconds(30))) {
        std::fprintf(stderr, "cannot start %s\n", KEST_GW);
        return 1;
    }

    gateway::Timing const timing;
    gateway::GatewayManager manager;
    auto sink = std::make_shared<TimingSink>();
    asio::co_spawn(rt::executor(), manager.connect("local", gateway::ConnectTarget::local(), sink), asio::use_future).get();
    if (!wait_for([&] { return sink->connected() == 1; }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "the gateway client never connected to %s\n", socket.c_str());
        return 1;
    }

    std::vector<double> starts;
    std::vector<double> reconnects;
    std::vector<double> backoffs;
    int status = 0;
    for (std::size_t round = 0; round < rounds; ++round) {
        auto const errors = sink->errors();
        ::kill(daemon, SIGKILL);
        ::waitpid(daemon, &status, 0);
        if (!wait_for([&] { return sink->errors() > errors; }, std::chrono::seconds(30))) {
            std::fprintf(stderr, "the client did not see the daemon go\n");
            return 1;
        }
        auto const lost = Clock::now();
        std::this_thread::sleep_for(down);
        auto const started = Clock::now();
        daemon = start_daemon(data_dir);
        if (daemon < 0 || !wait_for(serving, std::chrono::seconds(30))) {
            std::fprintf(stderr, "cannot start %s again\n", KEST_GW);
            return 1;
        }
        auto const back = Clock::now();
        if (!wait_for([&] { return sink->connected() == round + 2; }, std::chrono::seconds(60))) {
            std::fprintf(stderr, "the client was not connected again within 60 s of the socket's return\n");
            return 1;
        }
        auto const connected = sink->connected_at(round + 1);
        starts.push_back(ms(back - started));
        reconnects.push_back(ms(std::max(connected, back) - back));
        backoffs.push_back(ms(backoff_dial_after(lost, back, timing) - back));
        std::printf("round %zu: daemon up in %.1f ms, connected %.1f ms after its socket was back (the back-off alone would wait %.0f ms)\n",
            round + 1, starts.back(), reconnects.back(), backoffs.back());
    }
    stop(daemon);
    std::error_code ignored;
    fs::remove_all(dir, ignored);

    double const reconnect = median(reconnects);
    double const worst = *std::max_element(reconnects.begin(), reconnects.end());
    double const backoff = median(backoffs);
    std::printf("daemon start (kill -9, then gw serve): %.1f ms median of %zu rounds, down %lld ms each\n", median(starts),
        rounds, static_cast<long long>(down.count()));
    std::printf("the back-off alone would dial %.0f ms after the socket is back (median), ratio %.1f to the figure below\n",
        backoff, reconnect > 0 ? backoff / reconnect : 0.0);
    std::printf("connected again after the socket is back: %.1f ms median, %.1f ms worst of %zu rounds (goal <= 1000 ms), ratio to the goal %.3f\n",
        reconnect, worst, rounds, reconnect / 1000.0);
    return 0;
}

// The stand-in relay on a free loopback port, admitting the ids in its admission file.
struct Relay {
    pid_t pid = -1;
    std::string url;
    fs::path log;
    fs::path admitted;

    // Written beside and renamed, so that the relay never reads half a list.
    void admit(std::vector<p2p::EndpointId> const& ids) const
    {
        auto const temporary = admitted.string() + ".tmp";
        {
            std::ofstream out(temporary);
            for (auto const& id : ids)
                out << id.to_string() << "\n";
        }
        fs::rename(temporary, admitted);
    }

    // How many times the relay has let `id` in.
    std::size_t admissions(p2p::EndpointId const& id) const
    {
        return occurrences(read_text(log), "admitted " + id.short_string());
    }
};

std::optional<Relay> start_relay(fs::path const& dir, std::vector<p2p::EndpointId> const& ids)
{
    Relay relay { -1, {}, dir / "relay.log", dir / "admitted" };
    relay.admit(ids);
    relay.pid = spawn_logged({ KEST_RELAY, "--listen", "127.0.0.1:0", "--admit", relay.admitted.string() }, relay.log.string());
    if (relay.pid < 0)
        return std::nullopt;
    std::string listening;
    wait_for([&] {
        auto const text = read_text(relay.log);
        auto const at = text.find("listening on ");
        if (at == std::string::npos || text.find('\n', at) == std::string::npos)
            return false;
        listening = text.substr(at, text.find('\n', at) - at);
        return true;
    }, std::chrono::seconds(30));
    if (listening.empty()) {
        stop(relay.pid);
        return std::nullopt;
    }
    relay.url = "http://127.0.0.1:" + listening.substr(listening.rfind(':') + 1);
    return relay;
}

// `gw p2p --enable` for the daemon's folder: its pairing string, the last line it prints.
std::optional<std::string> enable_pairing(fs::path const& data_dir, std::string const& relay_url)
{
    auto const out = data_dir.string() + "/enable.log";
    pid_t const child = spawn_logged({ KEST_GW, "p2p", "--enable", "--data-dir", data_dir.string(), "--relay-url", relay_url }, out);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    std::istringstream lines(read_text(out));
    std::optional<std::string> pairing;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("kestranep2p1:"))
            pairing = line;
    return pairing;
}

// When the back-off alone would dial next, from the failed attempts since the loss: the wait after
// the n-th is the n-th step of the doubling, counted from its error.
Clock::time_point backoff_dial(TimingSink const& sink, std::size_t first_error, gateway::Timing const& timing)
{
    auto step = timing.backoff_initial;
    for (auto n = first_error + 1; n < sink.errors(); ++n)
        step = std::min(step * 2, timing.backoff_max);
    return sink.error_at(sink.errors() - 1) + step;
}

// How the paired daemon goes down: killed, or frozen (SIGSTOP), as a machine that hangs or drops
// off the network leaves its connections open and silent; the relay keeps its session then.
enum class Down {
    killed,
    frozen,
};

int run_paired(std::size_t rounds, std::chrono::milliseconds down)
{
    char dir_template[] = "/tmp/bench-reconnect-paired-XXXXXX";
    fs::path const dir = ::mkdtemp(dir_template);
    auto const data_dir = dir / "gw";
    fs::create_directories(data_dir);
    fs::create_directories(dir / "client");

    auto const app = p2p::SecretKey::generate();
    auto relay = start_relay(dir, { app.public_key() });
    if (!relay) {
        std::fprintf(stderr, "cannot start %s (see %s)\n", KEST_RELAY, (dir / "relay.log").c_str());
        return 1;
    }
    auto const pairing_text = enable_pairing(data_dir, relay->url);
    auto pairing = pairing_text ? pairings::parse_pairing(*pairing_text) : std::unexpected(std::string("no pairing string"));
    if (!pairing) {
        std::fprintf(stderr, "gw p2p --enable gave no pairing: %s\n", pairing.error().c_str());
        stop(relay->pid);
        return 1;
    }
    relay->admit({ app.public_key(), pairing->id });
    std::string const host_id = "p2p:" + pairing->id.to_string();
    pairings::PairingStore const store(dir / "client" / "pairings.json");
    if (auto saved = store.save(host_id, *pairing_text); !saved) {
        std::fprintf(stderr, "cannot store the pairing: %s\n", saved.error().c_str());
        stop(relay->pid);
        return 1;
    }

    pid_t daemon = -1;
    auto at_relay = [&](std::size_t times) {
        return wait_for([&] { return relay->admissions(pairing->id) >= times; }, std::chrono::seconds(30));
    };
    daemon = start_daemon(data_dir.string());
    if (daemon < 0 || !at_relay(1)) {
        std::fprintf(stderr, "the daemon never reached the relay (see %s)\n", (data_dir / "serve.log").c_str());
        stop(daemon);
        stop(relay->pid);
        return 1;
    }

    // The client's endpoint, as the program's, with a key of its own and loopback addresses only.
    p2p::Options options;
    options.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    relay::EndpointSlot slot(rt::executor(), [app] { return std::expected<p2p::SecretKey, std::string>(app); }, options);
    gateway::install_p2p_dialer(std::make_shared<relay::GatewayDialer>(
        [&slot](std::vector<p2p::RelayUrl> relays) { return slot.endpoint(std::move(relays)); }));
    auto const services = test_support::offline_services(store.path(), dir / "client");

    gateway::Timing const timing;
    int failed = 0;
    std::vector<double> medians;
    {
        gateway::GatewayManager manager;
        auto sink = std::make_shared<TimingSink>();
        auto press_connect = [&] {
            auto done = asio::co_spawn(rt::executor(), machines::connect_machine(manager, sink, services, host_id), asio::use_future).get();
            if (!done)
                std::fprintf(stderr, "Connect failed: %s\n", done.error().text().c_str());
            return done.has_value();
        };
        // The first connect may meet the daemon before the relay routes to it; the back-off takes
        // it from there.
        if (!press_connect() || !wait_for([&] { return sink->connected() == 1; }, std::chrono::seconds(60))) {
            std::fprintf(stderr, "the client never reached the paired daemon\n");
            failed = 1;
        }

        std::size_t admitted = 1;
        for (auto const way : { Down::killed, Down::frozen }) {
            std::vector<double> losses;
            std::vector<double> connects;
            std::vector<double> backoffs;
            char const* const name = way == Down::killed ? "killed" : "frozen";
            for (std::size_t round = 0; round < rounds && !failed; ++round) {
                auto const errors = sink->errors();
                auto const connected = sink->connected();
                auto const went = Clock::now();
                if (way == Down::frozen) {
                    ::kill(daemon, SIGSTOP);
                } else {
                    stop(daemon);
                    daemon = -1;
                }
                if (!wait_for([&] { return sink->errors() > errors; }, std::chrono::seconds(60))) {
                    std::fprintf(stderr, "the client did not see the paired daemon go\n");
                    failed = 1;
                    break;
                }
                losses.push_back(ms(sink->error_at(errors) - went));
                std::this_thread::sleep_for(down);
                // A machine that hung comes back as a new process, like one that was killed.
                stop(daemon);
                daemon = start_daemon(data_dir.string());
                if (daemon < 0 || !at_relay(++admitted)) {
                    std::fprintf(stderr, "the daemon did not reach the relay again\n");
                    failed = 1;
                    break;
                }
                // The back-off's next dial as it stands at the press.
                auto const backoff_at = backoff_dial(*sink, errors, timing);
                auto const pressed = Clock::now();
                if (!press_connect() || !wait_for([&] { return sink->connected() > connected; }, std::chrono::seconds(60))) {
                    std::fprintf(stderr, "the client was not connected within 60 s of Connect\n");
                    failed = 1;
                    break;
                }
                connects.push_back(ms(sink->connected_at(connected) - pressed));
                backoffs.push_back(std::max(0.0, ms(backoff_at - pressed)));
                // A back-off that ended before the press left the actor in a dial that has not
                // failed yet.
                auto const dialling = backoff_at < pressed
                    ? fmt::format("a dial under way for {:.0f} ms", ms(pressed - backoff_at))
                    : fmt::format("the back-off alone would dial in {:.0f} ms", backoffs.back());
                std::printf("paired round %zu (%s): loss seen %.0f ms after, connected %.1f ms after Connect (%s)\n", round + 1, name,
                    losses.back(), connects.back(), dialling.c_str());
            }
            if (failed)
                break;
            double const connect = median(connects);
            double const worst = *std::max_element(connects.begin(), connects.end());
            medians.push_back(connect);
            std::printf("paired machine %s: loss seen %.0f ms after (median of %zu rounds), down %lld ms each\n", name, median(losses),
                rounds, static_cast<long long>(down.count()));
            std::printf("paired machine %s: the back-off alone would dial %.0f ms after Connect (median; 0: the actor was dialling)\n", name,
                median(backoffs));
            std::printf("paired machine %s: connected after Connect %.1f ms median, %.1f ms worst of %zu rounds (goal <= 2000 ms)\n", name,
                connect, worst, rounds);
        }
        asio::co_spawn(rt::executor(), manager.shutdown(), asio::use_future).get();
    }
    if (!failed) {
        double const worse = std::max(medians[0], medians[1]);
        std::printf("paired machine connected after Connect: %.1f ms killed, %.1f ms frozen (medians; goal <= 2000 ms), ratio to the goal %.3f\n",
            medians[0], medians[1], worse / 2000.0);
    }
    gateway::install_p2p_dialer(nullptr);
    stop(daemon);
    stop(relay->pid);
    if (!failed) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    } else {
        std::fprintf(stderr, "logs kept in %s\n", dir.c_str());
    }
    return failed;
}

}

int main(int argc, char** argv)
{
    std::size_t const rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5;
    auto const down = std::chrono::milliseconds(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4000);
    auto const paired_down = std::chrono::milliseconds(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 8000);
    std::string_view const part = argc > 4 ? argv[4] : "both";
    if (rounds == 0 || (part != "both" && part != "local" && part != "paired")) {
        std::fprintf(stderr, "usage: bench_reconnect [rounds] [down_ms] [paired_down_ms] [local|paired|both]\n");
        return 2;
    }
    // The client's log lines as the program writes them; SPDLOG_LEVEL chooses more.
    logging::install();
    if (part != "paired") {
        if (int const failed = run_local(rounds, down))
            return failed;
    }
    if (part != "local")
        return run_paired(rounds, paired_down);
    return 0;
}
