// bench_reconnect [rounds] [down_ms]
//
// Starts the stand-in `gw serve` as this computer's gateway (GW_DATA_DIR on a temporary folder)
// and connects the gateway client to it as the app does ("local"). Each round kills the daemon
// with SIGKILL, as a crash would, leaves it down for `down_ms` (default 4000, long enough for the
// client's back-off to have grown past a second), starts it again and measures:
//   - from the start to the moment its socket accepts a connection (the daemon's own start);
//   - from that moment to the client's "gateway.connected" (the client's part, the figure judged);
//   - for comparison, what the back-off alone would give: the wait from the socket's return to
//     the next dial of the client's back-off (500 ms doubling to 30 s, counted from the loss),
//     computed from the client's own timing.
// Goal: connected again at most 1 s after the socket is back (the median of the rounds).
#include "gateway/manager.hpp"
#include "gateway/timing.hpp"
#include "rt/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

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
#include <functional>
#include <mutex>
#include <optional>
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
            ++m_errors;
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
        return m_errors;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Clock::time_point> m_connected;
    std::size_t m_errors = 0;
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

pid_t start_daemon(std::string const& data_dir)
{
    char const* args[] = { KEST_GW, "serve", "--data-dir", data_dir.c_str(), nullptr };
    // The daemon's own log goes to its folder, so that the figures stay readable.
    auto const log = data_dir + "/serve.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t daemon = -1;
    int const spawned = ::posix_spawn(&daemon, KEST_GW, &actions, nullptr, const_cast<char**>(args), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? daemon : -1;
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

}

int main(int argc, char** argv)
{
    std::size_t const rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5;
    auto const down = std::chrono::milliseconds(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4000);
    if (rounds == 0) {
        std::fprintf(stderr, "usage: bench_reconnect [rounds] [down_ms]\n");
        return 2;
    }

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
    ::kill(daemon, SIGKILL);
    ::waitpid(daemon, &status, 0);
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
