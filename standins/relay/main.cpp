// `kest_relay`: the stand-in relay server for peer-to-peer tests. See cli.hpp for its command line.
#include "admission.hpp"
#include "cli.hpp"
#include "relay_server.hpp"

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

namespace {

// What is compared to notice that the admission file changed: write time, size and whether it
// could be examined.
struct FileStamp {
    std::filesystem::file_time_type written {};
    std::uintmax_t size = 0;
    bool exists = false;
    friend bool operator==(FileStamp const&, FileStamp const&) = default;
};

FileStamp stamp_of(std::filesystem::path const& path)
{
    std::error_code ec;
    FileStamp stamp;
    stamp.written = std::filesystem::last_write_time(path, ec);
    // A missing file gives the default stamp, so it equals itself from one look to the next and
    // counts as a change when the file appears or goes.
    if (ec)
        return {};
    stamp.size = std::filesystem::file_size(path, ec);
    stamp.exists = !ec;
    return stamp;
}

// Joins the ids of the command line with those of the file and hands the result to the server. It
// holds references, so the command line and the server must outlive it.
class Admissions {
public:
    Admissions(relay::CommandLine const& line, relay::RelayServer& server)
        : m_line(line)
        , m_server(server)
    {
    }

    // Reads the list again; a file that cannot be read keeps the list in force.
    bool reload(bool first)
    {
        // Starting from the command-line ids on each reload keeps them admitted whatever the file
        // says.
        std::set<p2p::EndpointId> ids(m_line.admit_ids.begin(), m_line.admit_ids.end());
        if (m_line.admit_file) {
            // The stamp is taken before the read, so a write that lands during it shows as a
            // change at the next look. It is kept even when the read fails, which stops the same
            // warning from repeating every 250 ms.
            m_stamp = stamp_of(*m_line.admit_file);
            auto admission = relay::load_admission(*m_line.admit_file);
            if (!admission) {
                spdlog::get("relay")->warn("admission list not read: {}", admission.error());
                // An unreadable file is fatal at the start, when there is no earlier list to keep.
                return !first;
            }
            for (auto const& problem : admission->problems)
                spdlog::get("relay")->warn("{}: {}", m_line.admit_file->string(), problem);
            ids.insert(admission->ids.begin(), admission->ids.end());
        }
        spdlog::get("relay")->info("admitting {} endpoints", ids.size());
        // The new set replaces the old one whole, so an id removed from the file is no longer in
        // it.
        m_server.set_admitted(std::move(ids));
        return true;
    }

    void reload_if_changed()
    {
        if (m_line.admit_file && stamp_of(*m_line.admit_file) != m_stamp)
            reload(false);
    }

private:
    relay::CommandLine const& m_line;
    relay::RelayServer& m_server;
    FileStamp m_stamp;
};

// Looks at the file every 250 ms; each completed wait starts the next. The timer and the
// admissions are captured by reference and must live as long as the io_context runs.
void watch(asio::steady_timer& timer, Admissions& admissions)
{
    timer.expires_after(std::chrono::milliseconds(250));
    timer.async_wait([&timer, &admissions](std::error_code ec) {
        if (ec)
            return;
        admissions.reload_if_changed();
        watch(timer, admissions);
    });
}

void on_signal(asio::signal_set& signals, Admissions& admissions, relay::RelayServer& server, asio::io_context& io)
{
    signals.async_wait([&](std::error_code ec, int number) {
        if (ec)
            return;
        // A signal wait fires once, so after a hangup it has to be started again; the other two
        // signals end the program.
        if (number == SIGHUP) {
            admissions.reload(false);
            on_signal(signals, admissions, server, io);
            return;
        }
        server.stop();
        io.stop();
    });
}

}

int main(int argc, char** argv)
{
    // Without this, writing to a connection the peer has closed could kill the process instead of
    // returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("kest_relay", sink));
    // The reload code looks this logger up by name, so it must be registered before the first
    // reload.
    spdlog::register_logger(std::make_shared<spdlog::logger>("relay", sink));

    std::vector<std::string> args(argv + 1, argv + argc);
    auto line = relay::parse_command_line(args);
    if (!line) {
        fmt::print(stderr, "kest_relay: {}\n\n{}", line.error(), relay::usage());
        return 2;
    }
    asio::io_context io;
    relay::Config config;
    config.listen = line->listen;
    config.authorities = line->authorities;
    config.ping_interval = line->ping_interval;
    config.silence_limit = line->silence_limit;
    auto server = relay::RelayServer::create(io, config);
    if (!server) {
        fmt::print(stderr, "kest_relay: {}\n", server.error());
        return 1;
    }
    Admissions admissions(*line, **server);
    // The first list is in place before the io_context runs any handler.
    if (!admissions.reload(true)) {
        fmt::print(stderr, "kest_relay: the admission list cannot be read\n");
        return 1;
    }
    asio::steady_timer watcher(io);
    watch(watcher, admissions);
    asio::signal_set signals(io, SIGHUP, SIGINT, SIGTERM);
    on_signal(signals, admissions, **server, io);

    auto address = line->listen.address();
    // The port comes from the server because the command line may have asked for port 0. Logs go
    // to stderr, which leaves this line easy to find on stdout.
    fmt::print("kest_relay listening on {}:{}\n", address.is_v6() ? "[" + address.to_string() + "]" : address.to_string(), (*server)->port());
    // Output to a pipe is buffered, and a parent process waiting for this line would not see it
    // without the flush.
    std::fflush(stdout);
    io.run();
    return 0;
}
